// A sleep that the running coroutine's cancellable context cuts short.
#pragma once

#include <stdint.h>

// In a coroutine: waits `ms` milliseconds, or less when its cancellable
// context gets an error. -ETIMEDOUT after the full time (the normal end),
// or the context's error (-ECANCELED or its own -ETIMEDOUT), at once when
// the context already has one. May suspend.
int tuvo_co_cancelable_sleep(uint32_t ms);
