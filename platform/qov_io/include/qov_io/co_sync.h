// Synchronisation of coroutines on one loop.
//
// Every primitive here is embedded by its user, used only from coroutines
// of one process (fibers on the loop or foreign threads that entered it),
// and is not thread-safe: the loop serialises its users. Waiters are served
// first come, first served; unlock hands a lock straight to the first
// waiter, so a stream of new lockers cannot starve it.
//
// Timed waits take the time limit by reference, in milliseconds, and lower
// it by the time they waited (0 when they timed out), so that successive
// waits can share one budget. Cancellable waits end with the error of the
// calling coroutine's cancellable context (-ECANCELED or -ETIMEDOUT); a
// context that already has an error ends them at once.
//
// Holding a lock across a migration to a file-job thread is allowed: locks
// belong to coroutines, not to threads.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct qov_co_waiter;  // private: a suspended coroutine in a wait list

struct qov_co_waitlist {
  struct qov_co_waiter *head, *tail;
};

// ---- Mutex ------------------------------------------------------------------
struct qov_co_mutex {
  struct qov_co *owner;
  struct qov_co_waitlist waiters;
};
void qov_co_mutex_init(struct qov_co_mutex *m);
void qov_co_mutex_fini(struct qov_co_mutex *m);  // must be unlocked
void qov_co_mutex_lock(struct qov_co_mutex *m);
// 0 with the lock held, or the context's error without it.
int qov_co_mutex_lock_cancellable(struct qov_co_mutex *m);
// 0 with the lock held, -EBUSY without waiting.
int qov_co_mutex_trylock(struct qov_co_mutex *m);
void qov_co_mutex_unlock(struct qov_co_mutex *m);
bool qov_co_mutex_held(const struct qov_co_mutex *m);  // by the caller

// ---- Read/write lock --------------------------------------------------------
// Writers are preferred: a reader queues behind a waiting writer.
struct qov_co_rwlock {
  int readers;             // holders in read mode
  struct qov_co *writer;   // holder in write mode
  struct qov_co_waitlist waiters;
};
void qov_co_rwlock_init(struct qov_co_rwlock *l);
void qov_co_rwlock_fini(struct qov_co_rwlock *l);
void qov_co_rwlock_rdlock(struct qov_co_rwlock *l);
// Never waits: 0 with a read hold, -EBUSY when a writer holds or waits.
int qov_co_rwlock_tryrdlock(struct qov_co_rwlock *l);
void qov_co_rwlock_wrlock(struct qov_co_rwlock *l);
int qov_co_rwlock_trywrlock(struct qov_co_rwlock *l);
// Releases the caller's hold, read or write.
void qov_co_rwlock_unlock(struct qov_co_rwlock *l);

// ---- Condition --------------------------------------------------------------
struct qov_co_cond {
  struct qov_co_mutex *mutex;  // the mutex every wait holds
  struct qov_co_waitlist waiters;
};
void qov_co_cond_init(struct qov_co_cond *c, struct qov_co_mutex *m);
void qov_co_cond_fini(struct qov_co_cond *c);
// All waits release the bound mutex while waiting and hold it again when
// they return, whatever the result.
void qov_co_cond_wait(struct qov_co_cond *c);
// 0 when signalled, -ETIMEDOUT when *ms ran out.
int qov_co_cond_timedwait(struct qov_co_cond *c, uint32_t *ms);
// ms NULL = no time limit. 0, -ETIMEDOUT or the context's error.
int qov_co_cond_wait_cancellable(struct qov_co_cond *c, uint32_t *ms);
void qov_co_cond_signal(struct qov_co_cond *c);
void qov_co_cond_broadcast(struct qov_co_cond *c);

// ---- Event ------------------------------------------------------------------
// Stays set once set (until reset); setting wakes every waiter.
struct qov_co_event {
  bool set;
  struct qov_co_waitlist waiters;
};
void qov_co_event_init(struct qov_co_event *e);
void qov_co_event_fini(struct qov_co_event *e);
void qov_co_event_set(struct qov_co_event *e);
void qov_co_event_reset(struct qov_co_event *e);
bool qov_co_event_is_set(const struct qov_co_event *e);
void qov_co_event_wait(struct qov_co_event *e);
// ms NULL = no time limit. 0 once set, -ETIMEDOUT, or (cancellable) the
// context's error.
int qov_co_event_timedwait(struct qov_co_event *e, uint32_t *ms);
int qov_co_event_wait_cancellable(struct qov_co_event *e, uint32_t *ms);

// ---- Wait queue -------------------------------------------------------------
// Plain FIFO of waiting coroutines; a wake-up before anyone waits is lost.
struct qov_co_waitq {
  struct qov_co_waitlist waiters;
};
void qov_co_waitq_init(struct qov_co_waitq *q);
void qov_co_waitq_fini(struct qov_co_waitq *q);
void qov_co_waitq_wait(struct qov_co_waitq *q);
int qov_co_waitq_wait_cancellable(struct qov_co_waitq *q, uint32_t *ms);
// Wakes the first waiter; true when there was one.
bool qov_co_waitq_wake_one(struct qov_co_waitq *q);
void qov_co_waitq_wake_all(struct qov_co_waitq *q);

// ---- Wait group -------------------------------------------------------------
struct qov_co_wg {
  int64_t count;
  struct qov_co_waitlist waiters;
};
void qov_co_wg_init(struct qov_co_wg *g);
void qov_co_wg_fini(struct qov_co_wg *g);
void qov_co_wg_add(struct qov_co_wg *g, int64_t n);
void qov_co_wg_done(struct qov_co_wg *g);  // count below 0 is a broken invariant
void qov_co_wg_wait(struct qov_co_wg *g);  // until the count is 0
int qov_co_wg_wait_cancellable(struct qov_co_wg *g, uint32_t *ms);
