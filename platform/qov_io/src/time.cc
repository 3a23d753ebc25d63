// Time in microseconds (see time.h).
#include "qov_io/time.h"

#include <time.h>

// For example, 2 s and 1,500,999 ns give 2,001,500 µs. Any sub-microsecond part is dropped.
static uint64_t clock_us(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t qov_time_mono_us(void) { return clock_us(CLOCK_MONOTONIC); }

uint64_t qov_time_real_us(void) { return clock_us(CLOCK_REALTIME); }
