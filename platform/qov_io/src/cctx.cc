// Cancellable contexts: a tree of contexts, each with registered waiters.
#include <errno.h>

#include <atomic>

#include "internal.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"

// The context is reference counted. The parent holds a reference through `parent`, and each child
// is on its parent's list of children. The first error recorded in `err` is kept for good, and the
// `deadline` timer's action runs on the loop.
struct qov_cctx {
  qov_process *p;
  std::atomic<int> refs{1};
  int err = 0;
  qov_cctx *parent = nullptr;  // holds a reference
  qov_cctx *first_child = nullptr, *prev_sibling = nullptr, *next_sibling = nullptr;
  qov_cctx_waiter *waiters = nullptr;
  qov_timer deadline{};
};

namespace {

// Records the error only once, then takes each waiter off the list before calling it. It recurses
// into every child; a child that has already failed returns at once, because its own subtree got
// that error when it failed.
void cctx_fail(qov_cctx *c, int err) {
  if (c->err) return;
  c->err = err;
  // A waiter's callback only schedules its coroutine; none of them can
  // change this list or the tree while we walk them.
  while (qov_cctx_waiter *w = c->waiters) {
    // Unlinking first leaves `w` detached, so a later qov_cctx_unregister() from the waiter's
    // owner finds nothing and does nothing.
    qov_cctx_unregister(c, w);
    w->fn(w, err);
  }
  for (qov_cctx *ch = c->first_child; ch; ch = ch->next_sibling) cctx_fail(ch, err);
}

void deadline_fired(void *arg) { cctx_fail(static_cast<qov_cctx *>(arg), -ETIMEDOUT); }

// Drops the reference that qov_cctx_cancel_async() took, which may free `c` here.
void cancel_job(void *arg) {
  auto *c = static_cast<qov_cctx *>(arg);
  qov_cctx_cancel(c);
  qov_cctx_put(c);
}

}  // namespace

// A child created under a failed parent starts with the parent's error. New children go to the
// head of the parent's list.
qov_cctx *qov_cctx_create(qov_process *p, qov_cctx *parent) {
  auto *c = new qov_cctx;
  c->p = p;
  init_timer(&c->deadline, p, deadline_fired, c);
  if (parent) {
    qov_cctx_get(parent);
    c->parent = parent;
    c->next_sibling = parent->first_child;
    if (parent->first_child) parent->first_child->prev_sibling = c;
    parent->first_child = c;
    c->err = parent->err;
  }
  return c;
}

void qov_cctx_get(qov_cctx *c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

// Only the last reference gets past this line. It stops the deadline timer before the object goes,
// unlinks it from its siblings and then releases the parent, which may free the parent in turn.
void qov_cctx_put(qov_cctx *c) {
  if (!c || c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  QOV_ASSERT(!c->waiters && !c->first_child);
  del_timer_sync(&c->deadline);
  if (qov_cctx *parent = c->parent) {
    if (c->prev_sibling)
      c->prev_sibling->next_sibling = c->next_sibling;
    else
      parent->first_child = c->next_sibling;
    if (c->next_sibling) c->next_sibling->prev_sibling = c->prev_sibling;
    qov_cctx_put(parent);
  }
  delete c;
}

void qov_cctx_cancel(qov_cctx *c) { cctx_fail(c, -ECANCELED); }

// The extra reference keeps `c` alive until the job runs. If the job is refused, the reference is
// dropped at once and no cancel happens.
void qov_cctx_cancel_async(qov_cctx *c) {
  qov_cctx_get(c);
  if (qov_call_in_job(c->p, cancel_job, c) < 0) qov_cctx_put(c);
}

void qov_cctx_set_timeout(qov_cctx *c, uint32_t ms) {
  if (!c->err) mod_timer(&c->deadline, ms);
}

int qov_cctx_err(const qov_cctx *c) { return c->err; }

// On a failed context this returns its error instead of registering, so the caller never waits on
// something already cancelled.
int qov_cctx_register(qov_cctx *c, qov_cctx_waiter *w) {
  if (c->err) return c->err;
  w->priv_prev = nullptr;
  w->priv_next = c->waiters;
  if (c->waiters) c->waiters->priv_prev = w;
  c->waiters = w;
  return 0;
}

void qov_cctx_unregister(qov_cctx *c, qov_cctx_waiter *w) {
  // Already taken off by cctx_fail.
  if (!w->priv_prev && c->waiters != w) return;
  if (w->priv_prev)
    w->priv_prev->priv_next = w->priv_next;
  else
    c->waiters = w->priv_next;
  if (w->priv_next) w->priv_next->priv_prev = w->priv_prev;
  w->priv_prev = w->priv_next = nullptr;
}
