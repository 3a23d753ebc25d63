// Stackful coroutines on the event loop.
//
// A coroutine runs on the loop thread of its process and gives the loop up
// only where it waits (a synchronisation primitive, qov_co_yield, a
// migration). Stacks come from a pool of guard-paged stacks.
//
// Three kinds of execution count as "a coroutine" here:
//  - a fiber made with qov_co_create / qov_co_spawn;
//  - a foreign thread between qov_move_to_coroutine(p) and
//    qov_move_from_coroutine(): it owns the loop (the loop thread is parked)
//    and may call every coroutine operation; a wait hands the loop back;
//  - either of them migrated to a file-job thread does NOT count as inside
//    a coroutine on the loop until it migrates back, but keeps every
//    coroutine lock it holds.
//
// Thread-local state and errno: a migrated coroutine changes threads inside
// one function call. Never keep the address of a thread_local (errno
// included) across qov_co_migrate_to_thread / _from_thread; the file calls
// return -errno for that reason.
#pragma once

#include <stdbool.h>
#include <stddef.h>

struct qov_process;
struct qov_job_conn;
struct qov_cctx;
struct qov_co;

typedef int (*qov_co_fn)(void *arg);

// Creates a joinable coroutine that starts on a later loop turn. It runs
// under `ctx` (a reference is taken; NULL = the calling coroutine's context,
// or none). Safe from any thread. 0 or -errno (-ESHUTDOWN when refused,
// process.h D1 and D5).
int qov_co_create(struct qov_process *p, qov_co_fn fn, void *arg, struct qov_cctx *ctx,
                  struct qov_co **out);
// As qov_co_create, but nobody joins it: it frees itself when fn returns.
int qov_co_spawn(struct qov_process *p, qov_co_fn fn, void *arg, struct qov_cctx *ctx);
// Waits until `co` has ended, frees it and returns fn's result. Must be
// called inside a coroutine of the same process; may suspend.
int qov_co_join(struct qov_co *co);
// Lets every job and coroutine that is ready run first; may suspend.
void qov_co_yield(void);

// The running coroutine (on its loop or migrated), or NULL.
struct qov_co *qov_co_self(void);
// True when the caller runs inside a coroutine on its loop (see above).
bool qov_in_coroutine(void);
// The cancellable context of the running coroutine, or NULL.
struct qov_cctx *qov_co_cctx(void);

// Moves the running coroutine to a thread of `conn` (NULL: the process's
// default file-job connection); returns there. Calling it while already
// migrated does nothing. 0, or -ESHUTDOWN when the loop has ended or the
// connection stops: the coroutine then goes on where it was.
int qov_co_migrate_to_thread(struct qov_job_conn *conn);
// Moves a migrated coroutine back to its loop; returns there. Does nothing
// when not migrated. 0, or -ESHUTDOWN for a foreign thread whose loop was
// terminated meanwhile.
int qov_co_migrate_from_thread(void);

// A foreign thread enters the loop's context of `p`: when it returns, the
// caller owns the loop and runs as a coroutine of `p`. A no-op on the loop
// thread itself and when already inside. 0 or -errno (-ESHUTDOWN once the
// loop was terminated).
int qov_move_to_coroutine(struct qov_process *p);
// Leaves the loop's context entered with qov_move_to_coroutine.
void qov_move_from_coroutine(void);

// In the loop thread's main context (a job, a timer action, an I/O
// completion): resumes the coroutines that are ready now, in order, instead
// of on a later loop turn. Call it last in a completion that woke a
// coroutine, to save that turn. Does nothing anywhere else.
void qov_co_run_ready(void);

// Coroutines currently alive in the process (created, not yet freed).
size_t qov_co_count(const struct qov_process *p);
