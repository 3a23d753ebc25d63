// A pool of N permits that bounds how many coroutines run a costly step at
// once (the metadata server's recovery-snapshot builds, the data server's
// pre-heating). Coroutines of one loop only; no fini.
#pragma once

#include <stdint.h>

#include "qov_io/co_sync.h"

struct tuvo_co_permit_pool {
  int32_t total;
  int32_t available;
  int32_t all_waiters;  // coroutines waiting in acquire_all
  qov_co_mutex mutex;
  qov_co_cond cond;  // bound to mutex; signalled when permits come back
};

// total = available = n; n < 1 is a broken invariant.
void tuvo_co_permit_pool_init(tuvo_co_permit_pool *pool, int32_t n);
// Takes one permit, waiting while none is free. 0, or the negative error
// of the cancelled wait with no permit taken. May suspend.
int tuvo_co_permit_pool_acquire_cancelable(tuvo_co_permit_pool *pool);
// Gives one permit back and wakes one waiter. More than N available is a
// broken invariant.
void tuvo_co_permit_pool_release(tuvo_co_permit_pool *pool);
// As acquire, but waits until all N are free and takes them all.
int tuvo_co_permit_pool_acquire_all_cancelable(tuvo_co_permit_pool *pool);
// Gives all N back: wakes one waiter when N = 1, else all.
void tuvo_co_permit_pool_release_all(tuvo_co_permit_pool *pool);
