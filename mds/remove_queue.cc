// The removal queue (see remove_queue.h).
#include "mds/remove_queue.h"

#include <pthread.h>
#include <time.h>

#include "common/tuvo_tpool.h"
#include "common/tuvo_utils.h"
#include "qov_io/assert.h"

struct rm_queue {
  // Immutable after create.
  tuvo_tpool *pool;
  rm_item_fn fn;
  void *ctx;
  tuvo_cancel_ctrl *cancel;

  pthread_mutex_t mu;
  pthread_cond_t cond;  // a submission, a cancellation, the worker's end
  // Guarded by mu.
  qov_list items;
  bool running = false;  // (Q1)
  // Read under mu each time the worker arms a wait, so rm_queue_set_retry_ms applies from the next
  // wait.
  uint32_t retry_ms = RM_QUEUE_RETRY_MS;
};

namespace {

// Moves nodes from the front of `from` to the end of `to` and keeps their order: to [a] and from
// [b, c] give to [a, b, c], with from left empty.
void splice_tail(qov_list *to, qov_list *from) {
  while (!qov_list_empty(from)) {
    qov_list *n = from->next;
    qov_list_del(n);
    qov_list_add_tail(to, n);
  }
}

bool cancelled(rm_queue *q) { return tuvo_cancel_token_is_cancelled(tuvo_cancel_ctrl_get_token(q->cancel)); }

void queue_task(void *arg) {
  auto *q = static_cast<rm_queue *>(arg);
  const tuvo_cancel_token *token = tuvo_cancel_ctrl_get_token(q->cancel);
  pthread_mutex_lock(&q->mu);
  while (!cancelled(q)) {
    qov_list retry;
    qov_list_init(&retry);
    while (!qov_list_empty(&q->items) && !cancelled(q)) {
      // The item leaves the list before the mutex is dropped, so while fn runs neither submit nor
      // destroy can see it (Q2).
      qov_list *n = q->items.next;
      qov_list_del(n);
      pthread_mutex_unlock(&q->mu);
      int rc = q->fn(qov_list_entry(n, rm_item, link), token, q->ctx);
      pthread_mutex_lock(&q->mu);
      if (rc < 0) qov_list_add_tail(&retry, n);
    }
    // The inner loop stops only on an empty list or a cancellation, so items still queued here
    // mean the queue was cancelled; both lists empty ends the worker.
    bool idle = qov_list_empty(&q->items);
    if (idle && qov_list_empty(&retry)) break;
    // Retries go after anything already queued; on cancellation this hands them back to the list
    // for rm_queue_destroy to pass on.
    splice_tail(&q->items, &retry);
    // A timeout, a submission's signal or destroy's broadcast all lead back to a new pass over
    // every queued item.
    if (idle && !cancelled(q)) {
      // Only retries are left: wait for their time, or for new items.
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      tuvo_add_duration(&deadline, q->retry_ms);
      pthread_cond_timedwait(&q->cond, &q->mu, &deadline);
    }
  }
  // Cleared under mu with a broadcast, so rm_queue_destroy's wait returns and the next submission
  // queues a fresh worker.
  q->running = false;
  pthread_cond_broadcast(&q->cond);
  pthread_mutex_unlock(&q->mu);
}

}  // namespace

int rm_queue_create(struct tuvo_tpool *pool, rm_item_fn fn, void *ctx, struct rm_queue **out) {
  auto *q = new rm_queue;
  q->pool = pool;
  q->fn = fn;
  q->ctx = ctx;
  q->cancel = tuvo_cancel_ctrl_create();
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  QOV_ASSERT(pthread_mutex_init(&q->mu, nullptr) == 0);
  QOV_ASSERT(pthread_cond_init(&q->cond, &ca) == 0);
  pthread_condattr_destroy(&ca);
  qov_list_init(&q->items);
  *out = q;
  return 0;
}

void rm_queue_destroy(struct rm_queue *q, struct qov_list *remaining) {
  if (!q) return;
  pthread_mutex_lock(&q->mu);
  tuvo_cancel_ctrl_cancel(q->cancel);
  pthread_cond_broadcast(&q->cond);
  while (q->running) pthread_cond_wait(&q->cond, &q->mu);
  if (remaining)
    splice_tail(remaining, &q->items);
  else
    QOV_ASSERT(qov_list_empty(&q->items));
  pthread_mutex_unlock(&q->mu);
  pthread_cond_destroy(&q->cond);
  pthread_mutex_destroy(&q->mu);
  tuvo_cancel_ctrl_destroy(q->cancel);
  delete q;
}

void rm_queue_submit(struct rm_queue *q, struct qov_list *items) {
  pthread_mutex_lock(&q->mu);
  QOV_ASSERT(!cancelled(q));
  splice_tail(&q->items, items);
  if (q->running) {
    pthread_cond_signal(&q->cond);
  } else if (!qov_list_empty(&q->items)) {
    q->running = true;
    tuvo_tpool_enqueue(q->pool, queue_task, q);
  }
  pthread_mutex_unlock(&q->mu);
}

void rm_queue_set_retry_ms(struct rm_queue *q, uint32_t ms) {
  pthread_mutex_lock(&q->mu);
  q->retry_ms = ms;
  pthread_mutex_unlock(&q->mu);
}
