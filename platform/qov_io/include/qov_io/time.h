// Time in microseconds.
#pragma once

#include <stdint.h>

// CLOCK_MONOTONIC, for intervals and deadlines.
uint64_t qov_time_mono_us(void);
// CLOCK_REALTIME since the Unix epoch, for stamps that leave the process.
uint64_t qov_time_real_us(void);
