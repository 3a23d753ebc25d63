#include "common/tuvo_co_permit.h"

#include "qov_io/assert.h"

void tuvo_co_permit_pool_init(tuvo_co_permit_pool *pool, int32_t n) {
  QOV_ASSERT(n >= 1);
  pool->total = n;
  pool->available = n;
  pool->all_waiters = 0;
  qov_co_mutex_init(&pool->mutex);
  qov_co_cond_init(&pool->cond, &pool->mutex);
}

// Waits under the mutex until `want` permits are free, then takes them.
static int permit_acquire(tuvo_co_permit_pool *pool, int32_t want) {
  int rc = 0;
  bool all = want > 1;
  qov_co_mutex_lock(&pool->mutex);
  if (all) pool->all_waiters++;
  while (pool->available < want) {
    rc = qov_co_cond_wait_cancellable(&pool->cond, nullptr);
    if (rc < 0) break;
  }
  if (all) pool->all_waiters--;
  if (rc == 0) pool->available -= want;
  qov_co_mutex_unlock(&pool->mutex);
  return rc;
}

int tuvo_co_permit_pool_acquire_cancelable(tuvo_co_permit_pool *pool) { return permit_acquire(pool, 1); }

int tuvo_co_permit_pool_acquire_all_cancelable(tuvo_co_permit_pool *pool) {
  return permit_acquire(pool, pool->total);
}

void tuvo_co_permit_pool_release(tuvo_co_permit_pool *pool) {
  qov_co_mutex_lock(&pool->mutex);
  QOV_ASSERT(pool->available < pool->total);
  pool->available++;
  // One permit satisfies any single waiter, but a waiter for all of them
  // may be the one signalled and go back to sleep: then the wake-up would
  // be lost for the single waiters behind it, so wake everyone.
  if (pool->all_waiters)
    qov_co_cond_broadcast(&pool->cond);
  else
    qov_co_cond_signal(&pool->cond);
  qov_co_mutex_unlock(&pool->mutex);
}

void tuvo_co_permit_pool_release_all(tuvo_co_permit_pool *pool) {
  qov_co_mutex_lock(&pool->mutex);
  QOV_ASSERT(pool->available + pool->total <= pool->total);
  pool->available += pool->total;
  if (pool->total == 1)
    qov_co_cond_signal(&pool->cond);
  else
    qov_co_cond_broadcast(&pool->cond);
  qov_co_mutex_unlock(&pool->mutex);
}
