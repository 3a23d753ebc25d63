// Coroutine synchronisation. Every wait goes through co_wait: the waiter
// node lives on the waiting coroutine's stack, and waiter_wake takes it off
// its list exactly once, whoever wakes it first (a signal, the time limit
// or the cancellable context).
#include <errno.h>

#include <chrono>

#include "internal.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"

using namespace qov_internal;

namespace {

// Uses the steady clock, so changes to the wall clock cannot stretch or shrink the time a wait has
// left.
uint64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every blocking primitive starts here, because co_wait suspends the calling coroutine and then
// relies on co_schedule to run it again.
qov_co *self_on_loop() {
  qov_co *co = qov_co_self();
  QOV_ASSERT(co && qov_in_coroutine());
  return co;
}

// The timer's argument is the waiter on the waiting coroutine's stack; if a signal or cancel got
// there first, waiter_wake ignores this call.
void timeout_fired(void *arg) { waiter_wake(static_cast<qov_co_waiter *>(arg), -ETIMEDOUT); }

// The error from the cancellable context becomes the wait's result as it stands.
void cancel_fired(qov_cctx_waiter *cw, int err) { waiter_wake(static_cast<qov_co_waiter *>(cw->arg), err); }

}  // namespace

namespace qov_internal {

// Appends at the tail, and wakers take the head, so waiters are served first-come, first-served;
// `list` is recorded so waiter_wake can unlink without knowing which primitive owns the list.
void waitlist_push(qov_co_waitlist *l, qov_co_waiter *w) {
  w->list = l;
  w->next = nullptr;
  w->prev = l->tail;
  if (l->tail)
    l->tail->next = w;
  else
    l->head = w;
  l->tail = w;
}

// Clearing `list` marks the waiter as off every list, so waiter_wake never unlinks it twice.
void waitlist_remove(qov_co_waitlist *l, qov_co_waiter *w) {
  if (w->prev)
    w->prev->next = w->next;
  else
    l->head = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else
    l->tail = w->prev;
  w->prev = w->next = nullptr;
  w->list = nullptr;
}

// The first wake decides the result; later ones, such as a timer firing after a signal, return
// here, so the coroutine is never scheduled twice.
void waiter_wake(qov_co_waiter *w, int result) {
  if (w->woken) return;
  w->woken = true;
  w->result = result;
  if (w->list) waitlist_remove(w->list, w);
  co_schedule(w->co);
}

// Returns 0 when signalled, -ETIMEDOUT, or the cancel error; `ms` is the remaining budget in and
// out (nullptr means no limit), and `unlock` is released on every return path because cond_wait
// relocks it unconditionally.
int co_wait(qov_co_waitlist *l, uint32_t *ms, bool cancellable, qov_co_mutex *unlock, int mode) {
  qov_co *co = self_on_loop();
  qov_co_waiter w{};
  w.co = co;
  w.mode = mode;

  qov_cctx_waiter cw{};
  qov_cctx *ctx = cancellable ? qov_co_cctx() : nullptr;
  if (ctx) {
    cw.fn = cancel_fired;
    cw.arg = &w;
    // A nonzero result ends the wait at once with that code, before the waiter is queued.
    int err = qov_cctx_register(ctx, &cw);
    if (err) {
      if (unlock) qov_co_mutex_unlock(unlock);
      return err;
    }
  }
  // A zero budget fails at once without queuing; the cancel registration is withdrawn first so
  // nothing keeps a pointer to this stack frame.
  if (ms && *ms == 0) {
    if (ctx) qov_cctx_unregister(ctx, &cw);
    if (unlock) qov_co_mutex_unlock(unlock);
    return -ETIMEDOUT;
  }
  // Queued before the mutex is released, so a signal sent as soon as the lock is free still finds
  // this waiter.
  waitlist_push(l, &w);
  if (unlock) qov_co_mutex_unlock(unlock);

  qov_timer timer;
  uint64_t start = 0;
  if (ms) {
    start = mono_ms();
    init_timer(&timer, qov_current_process(), timeout_fired, &w);
    mod_timer(&timer, *ms);
  }
  // Returns only after waiter_wake has called co_schedule for this coroutine.
  co_suspend();
  if (ms) {
    // The timer's callback holds &w, so it is deleted before w goes out of scope.
    del_timer_sync(&timer);
    // Example: with *ms = 500 and a signal after 120 ms, *ms becomes 380; after a timeout, or 500
    // ms or more, it becomes 0.
    uint64_t waited = mono_ms() - start;
    *ms = (w.result == -ETIMEDOUT || waited >= *ms) ? 0 : uint32_t(*ms - waited);
  }
  // A cancel that fires between the wake and this line finds `woken` set and does nothing.
  if (ctx) qov_cctx_unregister(ctx, &cw);
  return w.result;
}

}  // namespace qov_internal

// ---- Mutex --------------------------------------------------------------------------

void qov_co_mutex_init(qov_co_mutex *m) { *m = {}; }

void qov_co_mutex_fini(qov_co_mutex *m) { QOV_ASSERT(!m->owner && !m->waiters.head); }

// Not recursive: the owner locking again trips the assertion.
static int mutex_lock(qov_co_mutex *m, bool cancellable) {
  qov_co *co = self_on_loop();
  QOV_ASSERT(m->owner != co);
  if (!m->owner) {
    m->owner = co;
    return 0;
  }
  // Unlock hands the mutex over before it wakes us.
  int rc = co_wait(&m->waiters, nullptr, cancellable, nullptr);
  // A cancelled waiter was unlinked by waiter_wake before any unlock could pick it, so a negative
  // rc means the mutex was never handed to it.
  QOV_ASSERT(rc < 0 || m->owner == co);
  return rc;
}

void qov_co_mutex_lock(qov_co_mutex *m) { mutex_lock(m, false); }

int qov_co_mutex_lock_cancellable(qov_co_mutex *m) { return mutex_lock(m, true); }

// Fails with -EBUSY even when the caller already owns the mutex.
int qov_co_mutex_trylock(qov_co_mutex *m) {
  qov_co *co = qov_co_self();
  QOV_ASSERT(co);
  if (m->owner) return -EBUSY;
  m->owner = co;
  return 0;
}

// Ownership passes straight to the oldest waiter, so a coroutine that arrives before that waiter
// runs finds the mutex taken and queues behind it.
void qov_co_mutex_unlock(qov_co_mutex *m) {
  QOV_ASSERT(m->owner && m->owner == qov_co_self());
  qov_co_waiter *w = m->waiters.head;
  m->owner = w ? w->co : nullptr;
  if (w) waiter_wake(w, 0);
}

bool qov_co_mutex_held(const qov_co_mutex *m) { return m->owner && m->owner == qov_co_self(); }

// ---- Read/write lock -------------------------------------------------------------------

enum { RW_READ = 0, RW_WRITE = 1 };

void qov_co_rwlock_init(qov_co_rwlock *l) { *l = {}; }

void qov_co_rwlock_fini(qov_co_rwlock *l) { QOV_ASSERT(!l->readers && !l->writer && !l->waiters.head); }

// Grants the lock to the waiters at the head: one writer, or every reader
// up to the first writer.
static void rwlock_grant(qov_co_rwlock *l) {
  // Example: with the queue R, R, W, R and the lock free, two readers are granted and the loop
  // stops at W; W is granted when the last reader's unlock calls this again.
  while (qov_co_waiter *w = l->waiters.head) {
    if (w->mode == RW_WRITE) {
      if (l->readers == 0 && !l->writer) {
        l->writer = w->co;
        waiter_wake(w, 0);
      }
      return;
    }
    if (l->writer) return;
    l->readers++;
    waiter_wake(w, 0);
  }
}

// When woken, the reader already counts in `readers`, because rwlock_grant increments it before
// the wake.
void qov_co_rwlock_rdlock(qov_co_rwlock *l) {
  if (qov_co_rwlock_tryrdlock(l) == 0) return;
  co_wait(&l->waiters, nullptr, false, nullptr, RW_READ);
}

int qov_co_rwlock_tryrdlock(qov_co_rwlock *l) {
  // Failing while anyone waits keeps new readers from overtaking a queued writer.
  if (l->writer || l->waiters.head) return -EBUSY;
  l->readers++;
  return 0;
}

void qov_co_rwlock_wrlock(qov_co_rwlock *l) {
  if (qov_co_rwlock_trywrlock(l) == 0) return;
  co_wait(&l->waiters, nullptr, false, nullptr, RW_WRITE);
  // rwlock_grant sets `writer` before the wake, so the lock is already held on return.
  QOV_ASSERT(l->writer == qov_co_self());
}

int qov_co_rwlock_trywrlock(qov_co_rwlock *l) {
  qov_co *co = qov_co_self();
  QOV_ASSERT(co);
  if (l->writer || l->readers || l->waiters.head) return -EBUSY;
  l->writer = co;
  return 0;
}

// A set `writer` means this is the writer's unlock; otherwise a reader is releasing.
void qov_co_rwlock_unlock(qov_co_rwlock *l) {
  if (l->writer) {
    QOV_ASSERT(l->writer == qov_co_self());
    l->writer = nullptr;
  } else {
    QOV_ASSERT(l->readers > 0);
    l->readers--;
  }
  rwlock_grant(l);
}

// ---- Condition -------------------------------------------------------------------------

void qov_co_cond_init(qov_co_cond *c, qov_co_mutex *m) {
  c->mutex = m;
  c->waiters = {};
}

void qov_co_cond_fini(qov_co_cond *c) { QOV_ASSERT(!c->waiters.head); }

// Always returns holding the mutex, whether signalled, timed out or cancelled, so callers must
// recheck their predicate.
static int cond_wait(qov_co_cond *c, uint32_t *ms, bool cancellable) {
  QOV_ASSERT(qov_co_mutex_held(c->mutex));
  int rc = co_wait(&c->waiters, ms, cancellable, c->mutex);
  qov_co_mutex_lock(c->mutex);
  return rc;
}

void qov_co_cond_wait(qov_co_cond *c) { cond_wait(c, nullptr, false); }

int qov_co_cond_timedwait(qov_co_cond *c, uint32_t *ms) { return cond_wait(c, ms, false); }

int qov_co_cond_wait_cancellable(qov_co_cond *c, uint32_t *ms) { return cond_wait(c, ms, true); }

// Wakes the oldest waiter; with none waiting, the signal is not remembered.
void qov_co_cond_signal(qov_co_cond *c) {
  if (c->waiters.head) waiter_wake(c->waiters.head, 0);
}

// Each wake unlinks the head, so the loop ends once the list is empty.
void qov_co_cond_broadcast(qov_co_cond *c) {
  while (c->waiters.head) waiter_wake(c->waiters.head, 0);
}

// ---- Event -----------------------------------------------------------------------------

void qov_co_event_init(qov_co_event *e) { *e = {}; }

void qov_co_event_fini(qov_co_event *e) { QOV_ASSERT(!e->waiters.head); }

// The event stays set, so later waits return at once until it is reset.
void qov_co_event_set(qov_co_event *e) {
  e->set = true;
  while (e->waiters.head) waiter_wake(e->waiters.head, 0);
}

void qov_co_event_reset(qov_co_event *e) { e->set = false; }

bool qov_co_event_is_set(const qov_co_event *e) { return e->set; }

void qov_co_event_wait(qov_co_event *e) {
  if (!e->set) co_wait(&e->waiters, nullptr, false, nullptr);
}

// When already set, it returns 0 and leaves *ms unchanged.
int qov_co_event_timedwait(qov_co_event *e, uint32_t *ms) {
  return e->set ? 0 : co_wait(&e->waiters, ms, false, nullptr);
}

int qov_co_event_wait_cancellable(qov_co_event *e, uint32_t *ms) {
  return e->set ? 0 : co_wait(&e->waiters, ms, true, nullptr);
}

// ---- Wait queue ------------------------------------------------------------------------

void qov_co_waitq_init(qov_co_waitq *q) { *q = {}; }

void qov_co_waitq_fini(qov_co_waitq *q) { QOV_ASSERT(!q->waiters.head); }

// Waits unconditionally; a wake sent before this call is not remembered.
void qov_co_waitq_wait(qov_co_waitq *q) { co_wait(&q->waiters, nullptr, false, nullptr); }

int qov_co_waitq_wait_cancellable(qov_co_waitq *q, uint32_t *ms) {
  return co_wait(&q->waiters, ms, true, nullptr);
}

bool qov_co_waitq_wake_one(qov_co_waitq *q) {
  if (!q->waiters.head) return false;
  waiter_wake(q->waiters.head, 0);
  return true;
}

void qov_co_waitq_wake_all(qov_co_waitq *q) {
  while (q->waiters.head) waiter_wake(q->waiters.head, 0);
}

// ---- Wait group ------------------------------------------------------------------------

void qov_co_wg_init(qov_co_wg *g) { *g = {}; }

void qov_co_wg_fini(qov_co_wg *g) { QOV_ASSERT(!g->waiters.head); }

// `n` may be negative; when the count reaches zero, every waiter is woken. For example, count 2
// followed by two done calls wakes them all.
void qov_co_wg_add(qov_co_wg *g, int64_t n) {
  g->count += n;
  QOV_ASSERT(g->count >= 0);
  if (g->count == 0)
    while (g->waiters.head) waiter_wake(g->waiters.head, 0);
}

void qov_co_wg_done(qov_co_wg *g) { qov_co_wg_add(g, -1); }

void qov_co_wg_wait(qov_co_wg *g) {
  // Returns at once when the count is already zero.
  if (g->count) co_wait(&g->waiters, nullptr, false, nullptr);
}

int qov_co_wg_wait_cancellable(qov_co_wg *g, uint32_t *ms) {
  return g->count ? co_wait(&g->waiters, ms, true, nullptr) : 0;
}
