// Small helpers of the client library.
#pragma once

#include <stdint.h>

// A random non-zero u64 from the kernel's random source: the verifier of
// creates whose caller gave none.
uint64_t tuvo_make_default_verifier(void);
