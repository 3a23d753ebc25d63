// Cancellable contexts.
//
// A context carries an error: 0 while live, then -ECANCELED (cancelled) or
// -ETIMEDOUT (its deadline passed); the first error sticks. Cancelling a
// context cancels its children with the same error. Cancellable waits of
// the coroutine primitives return the error of the waiting coroutine's
// context as soon as it is set.
//
// Contexts are reference counted and are used on their process's loop
// only (from coroutines, jobs and timer actions), except
// qov_cctx_cancel_async which is safe from any thread.
#pragma once

#include <stdint.h>

struct qov_process;
struct qov_cctx;

// A new live context; `parent` may be NULL. A child of a context that has
// an error starts with that error. The caller holds one reference.
struct qov_cctx *qov_cctx_create(struct qov_process *p, struct qov_cctx *parent);
void qov_cctx_get(struct qov_cctx *c);
void qov_cctx_put(struct qov_cctx *c);

// Sets -ECANCELED (when live) and wakes every cancellable wait under it.
void qov_cctx_cancel(struct qov_cctx *c);
// Posts qov_cctx_cancel to the loop. Safe from any thread.
void qov_cctx_cancel_async(struct qov_cctx *c);
// Sets -ETIMEDOUT `ms` milliseconds from now unless an error comes first.
// A later call replaces an earlier deadline.
void qov_cctx_set_timeout(struct qov_cctx *c, uint32_t ms);
// 0, -ECANCELED or -ETIMEDOUT.
int qov_cctx_err(const struct qov_cctx *c);

// A registration for the wake-up of a waiter. `fn` runs once, on the loop,
// when the context gets its error while registered.
struct qov_cctx_waiter {
  void (*fn)(struct qov_cctx_waiter *w, int err);
  void *arg;
  struct qov_cctx_waiter *priv_prev, *priv_next;
};
// Registers `w`. Returns the context's error without registering when it
// already has one, else 0.
int qov_cctx_register(struct qov_cctx *c, struct qov_cctx_waiter *w);
void qov_cctx_unregister(struct qov_cctx *c, struct qov_cctx_waiter *w);
