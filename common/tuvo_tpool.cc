// Thread pool (see tuvo_tpool.h).
#include "common/tuvo_tpool.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "common/tuvo_utils.h"

namespace {

// One queued call. tuvo_tpool_enqueue allocates it; a worker frees it after fn returns, or
// tpool_free frees it unrun if it is still queued.
struct tpool_item {
  tuvo_tpool_fn fn;
  void *arg;
  tpool_item *next;
};

// Worker slot in the pool's trailing array. thread_main gets a pointer to it, so the slot must
// stay in place until that worker is joined.
struct tpool_thread {
  tuvo_tpool *pool;
  uint32_t index;
  pthread_t handle;
};

}  // namespace

// mu guards the FIFO list from head to tail and both flags. Enqueue and pop keep tail NULL exactly
// when head is NULL.
struct tuvo_tpool {
  // Immutable after create.
  char *name;
  uint32_t nthreads;

  pthread_mutex_t mu;
  pthread_cond_t cond;  // signalled on new work and on stop
  // Guarded by mu.
  tpool_item *head;  // oldest item
  tpool_item *tail;
  bool accepting;
  bool stop;

  // Flexible array sized by the calloc in tuvo_tpool_create; slot i belongs to worker i.
  tpool_thread threads[];  // nthreads slots, allocated with the pool
};

namespace {

void *thread_main(void *p) {
  tpool_thread *t = (tpool_thread *)p;
  tuvo_tpool *pool = t->pool;
  tuvo_set_current_thread_name("%s-%u", pool->name, t->index);
  qov_log(QOV_LOG_DEBUG, "Thread pool worker started");
  pthread_mutex_lock(&pool->mu);
  for (;;) {
    // Checked before the queue on each pass, so once stop is set the worker leaves even with items
    // queued. An item already running is not interrupted, because fn runs with the lock released.
    if (pool->stop) break;
    tpool_item *it = pool->head;
    if (!it) {
      // A spurious wake-up or broadcast loops back to the stop and head checks.
      pthread_cond_wait(&pool->cond, &pool->mu);
      continue;
    }
    pool->head = it->next;
    if (!pool->head) pool->tail = NULL;
    // Unlocked while fn runs, so enqueue and the other workers can proceed, and fn may itself
    // enqueue without deadlock.
    pthread_mutex_unlock(&pool->mu);
    it->fn(it->arg);
    qov_free(it);
    pthread_mutex_lock(&pool->mu);
  }
  pthread_mutex_unlock(&pool->mu);
  qov_log(QOV_LOG_DEBUG, "Cancelled");
  qov_log(QOV_LOG_DEBUG, "Thread pool worker stopped");
  return NULL;
}

// Sets the stop flag, wakes every worker and joins the first `started`.
void tpool_stop_and_join(tuvo_tpool *pool, uint32_t started) {
  pthread_mutex_lock(&pool->mu);
  pool->stop = true;
  pthread_cond_broadcast(&pool->cond);
  pthread_mutex_unlock(&pool->mu);
  // Joins only the threads actually created; the broadcast above already woke every waiting
  // worker.
  for (uint32_t i = 0; i < started; i++) {
    int err = pthread_join(pool->threads[i].handle, NULL);
    if (err)
      qov_log(QOV_LOG_ERROR, "Cannot join thread #%u of thread pool %s: %s (errno %d)", i,
              pool->name, strerror(err), err);
  }
}

void tpool_free(tuvo_tpool *pool) {
  // Queued items are freed without calling fn; their arg is left to the caller.
  while (tpool_item *it = pool->head) {
    pool->head = it->next;
    qov_free(it);
  }
  pthread_cond_destroy(&pool->cond);
  pthread_mutex_destroy(&pool->mu);
  qov_free(pool->name);
  qov_free(pool);
}

}  // namespace

int tuvo_tpool_create(const char *name, uint32_t nthreads, struct tuvo_tpool **out) {
  // Header plus nthreads worker slots in one zeroed block, so head, tail and stop start as NULL
  // and false.
  tuvo_tpool *pool =
      (tuvo_tpool *)qov_calloc(1, sizeof(tuvo_tpool) + nthreads * sizeof(tpool_thread));
  pool->name = qov_strdup(name);
  pool->nthreads = nthreads;
  pthread_mutex_init(&pool->mu, NULL);
  pthread_cond_init(&pool->cond, NULL);
  pool->accepting = true;

  qov_log(QOV_LOG_DEBUG, "Starting thread pool %s", name);
  for (uint32_t i = 0; i < nthreads; i++) {
    tpool_thread *t = &pool->threads[i];
    t->pool = pool;
    t->index = i;
    // The worker may run before this loop ends; it reads only pool->name and its own slot, both
    // set before this call.
    int err = pthread_create(&t->handle, NULL, thread_main, t);
    if (err) {
      qov_log(QOV_LOG_ERROR, "Cannot create thread #%u of thread pool %s: %s (errno %d)", i, name,
              strerror(err), err);
      // Workers 0 to i-1 were started; they are stopped and joined before the pool memory is
      // freed.
      tpool_stop_and_join(pool, i);
      tpool_free(pool);
      // pthread_create returns a positive error number, negated here; *out is not written on
      // failure.
      return -err;
    }
  }
  qov_log(QOV_LOG_DEBUG, "Started thread pool %s", name);
  *out = pool;
  return 0;
}

void tuvo_tpool_enqueue(struct tuvo_tpool *pool, tuvo_tpool_fn fn, void *arg) {
  tpool_item *it = (tpool_item *)qov_malloc(sizeof(*it));
  it->fn = fn;
  it->arg = arg;
  it->next = NULL;
  pthread_mutex_lock(&pool->mu);
  QOV_ASSERT(pool->accepting);
  if (pool->tail)
    pool->tail->next = it;
  else
    pool->head = it;
  pool->tail = it;
  // Wakes one waiting worker; a busy worker finds the item on its next pass anyway.
  pthread_cond_signal(&pool->cond);
  pthread_mutex_unlock(&pool->mu);
}

void tuvo_tpool_shutdown(struct tuvo_tpool *pool) {
  pthread_mutex_lock(&pool->mu);
  QOV_ASSERT(pool->accepting);
  pool->accepting = false;
  // The stop flag is set before the log line below, so anyone who sees
  // the line knows no worker takes another item.
  pool->stop = true;
  pthread_cond_broadcast(&pool->cond);
  pthread_mutex_unlock(&pool->mu);
  qov_log(QOV_LOG_DEBUG, "Stopping thread pool %s", pool->name);
  // Sets stop again and broadcasts, which changes nothing here, then joins all nthreads workers.
  tpool_stop_and_join(pool, pool->nthreads);
  qov_log(QOV_LOG_DEBUG, "Stopped thread pool %s", pool->name);
  // After this the pool pointer is dangling; no further call may use it.
  tpool_free(pool);
}

uint32_t tuvo_tpool_get_thread_count(const struct tuvo_tpool *pool) { return pool->nthreads; }
