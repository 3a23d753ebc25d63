// The event-loop process: one loop thread that runs posted jobs, timers,
// signal handlers and coroutines, plus a pool of file-job threads that
// coroutines migrate to for blocking work.
//
// Life cycle:  qov_process_alloc_ -> [set up, post jobs] -> qov_process_start
//              -> ... -> qov_process_terminate -> qov_process_wait
//              -> qov_process_fini (or qov_process_free for all of it).
//
// Ordering guarantees:
//  (O1) Jobs run one at a time on the loop thread, in the order they were
//       posted by any one thread; jobs posted before the start run first.
//  (O2) Timers run in order of expiry; timers armed for the same delay run
//       in the order they were armed. mod_timer(t, 0) runs the action on a later loop turn,
//       never inside the caller.
//  (O3) A timer action never runs after del_timer_sync() returned, and
//       del_timer_sync() called off the loop waits for a running action.
//
// Data owned by the loop is touched only from the loop thread, from a
// coroutine on the loop, or from a foreign thread between
// qov_move_to_coroutine() and qov_move_from_coroutine() ("the loop's
// context"); once qov_process_wait() has returned, by the thread that
// waited.
//
// Shutdown. qov_process_terminate() ends the loop after the job it runs
// now; the loop then drains before its thread ends:
//  (D1) New work from outside the loop's context is refused with
//       -ESHUTDOWN from the call on, and nothing of it runs: qov_call_in_job,
//       qov_co_create/_spawn, qov_move_to_coroutine, qov_job_conn_submit,
//       qov_sio_submit. The loop's own context may still post, spawn and
//       submit while it drains.
//  (D2) Work accepted before is never dropped and never aborts the
//       process: posted jobs run; a file job's work runs and then its done
//       callback on the loop; a synchronous-I/O request completes on the
//       loop; a coroutine on a file-job thread comes back to the loop when
//       its call returns and goes on; coroutines these wake run.
//  (D3) First the terminate hooks run, newest first, on the loop (outside
//       any coroutine), so that services fail what they hold back to its
//       owners (the RPC engine ends its connections: calls complete with
//       QOV_RPC_EABORTED).
//  (D4) The thread ends once no posted job, file job or synchronous-I/O
//       request of (D2) is left and no coroutine is ready to run. A
//       coroutine still suspended then (on I/O, a timer, a wake-up that
//       never comes) is never resumed and what it holds is not freed: its
//       owner ends it before terminating, or from a terminate hook.
//  (D5) From the end on everything is refused, the loop's own jobs too.
// A daemon's orderly shutdown tears its services down in the loop's
// context first and terminates last; the drain is what makes an early
// terminate (a second signal, a fatal path) safe as well.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>

#include "qov_io/list.h"

struct qov_process;
struct qov_job_conn;

typedef void (*qov_job_fn)(void *arg);
typedef void (*qov_job2_fn)(void *arg1, void *arg2);

// Checks that the program was built against this library. Always 0 here;
// kept so that the start-up order of the programs reads as intended.
int qov_check_build_version(const char *build);

// Allocates and initialises a process object. 0 or -errno.
int qov_process_alloc_(struct qov_process **out);
// Number of file-job threads of the process's default job connection
// (default 4). Only before qov_process_start().
void qov_process_set_file_jobs(struct qov_process *p, unsigned nthreads);
// Thread attributes (stack size) of the loop thread. Only before start.
int qov_process_set_thread_attr(struct qov_process *p, const pthread_attr_t *attr);
// Starts the file-job threads and the loop thread, named `name` (at most
// 15 characters are kept). 0 or -errno; -EALREADY when started before.
// The file-job threads are named "file-jobs-N".
int qov_process_start(struct qov_process *p, const char *name);
// The name of the thread the caller runs on, into `buf` (returned). It is
// read afresh on every call, so a coroutine that migrates gets the thread
// it is on now: pthread_self() is a "const" function to the compiler, which
// may reuse its value from before a migration (see coroutine.h).
const char *qov_thread_name(char buf[16]);
// Asks the loop to end after the job it runs now and to drain (see above).
// Does not wait. Safe from any thread, the loop's own included, and more
// than once.
void qov_process_terminate(struct qov_process *p);
// True once qov_process_terminate() was called.
bool qov_process_terminated(const struct qov_process *p);
// Blocks until the loop thread has ended (drained). 0, or -EINVAL when
// never started.
int qov_process_wait(struct qov_process *p);
// Stops the file-job threads and frees what the process holds; the object
// itself stays allocated (free it with qov_process_free). The loop must
// have ended (or never started).
void qov_process_fini(struct qov_process *p);
// Terminates and waits for a running loop, then fini and free. NULL is a
// no-op.
void qov_process_free(struct qov_process *p);
// True from a successful start until the loop thread ends (drain included).
bool qov_process_is_running(const struct qov_process *p);

// Terminate hooks: embedded by their owner, run once when the loop starts
// to drain (D3). A hook must not wait; it may delete hooks, itself
// included. Adding one after the hooks ran runs it on the next drain turn.
// Any thread; the owner deletes its hook before freeing it (a hook that
// ran is deleted already; deleting it again does nothing).
struct qov_terminate_hook {
  void (*fn)(void *arg);
  void *arg;
  struct qov_list priv_link;  // guarded by the process's hook lock
};
void qov_terminate_hook_init(struct qov_terminate_hook *h, void (*fn)(void *arg), void *arg);
void qov_process_add_terminate_hook(struct qov_process *p, struct qov_terminate_hook *h);
void qov_process_del_terminate_hook(struct qov_process *p, struct qov_terminate_hook *h);

// The process whose loop, job thread or coroutine the caller runs on, or
// NULL on a thread that belongs to none.
struct qov_process *qov_current_process(void);
// True on the loop thread of `p` itself.
bool qov_process_on_loop_thread(const struct qov_process *p);

// Posts a job to the loop. Safe from any thread. 0, or -ESHUTDOWN when the
// job is refused (D1, D5): it then never runs and `arg` stays the caller's.
int qov_call_in_job(struct qov_process *p, qov_job_fn fn, void *arg);
int qov_call_in_job2(struct qov_process *p, qov_job2_fn fn, void *arg1, void *arg2);

// ---- Timers ----------------------------------------------------------------
// A timer is embedded by its user; init_timer binds it to a process and an
// action that runs on the loop. All timer calls are safe from any thread.
struct qov_timer {
  struct qov_process *process;
  qov_job_fn fn;
  void *arg;
  // Private to the implementation, guarded by the process's timer lock.
  uint64_t priv_expires;  // monotonic microseconds
  uint64_t priv_seq;      // arm order, for equal expiry times
  bool priv_pending;
};

void init_timer(struct qov_timer *t, struct qov_process *p, qov_job_fn fn, void *arg);
// (Re)arms the timer to fire `ms` milliseconds from now; 0 = at once (on a
// later loop turn). Returns 1 when it was pending before, else 0.
int mod_timer(struct qov_timer *t, uint32_t ms);
bool timer_pending(const struct qov_timer *t);
// Disarms the timer; off the loop thread it also waits until a running
// action has returned. Returns 1 when the timer was pending, else 0.
int del_timer_sync(struct qov_timer *t);

// ---- Signals ---------------------------------------------------------------
typedef void (*qov_signal_fn)(struct qov_process *p, int signo, void *arg);
// Blocks `sigs` in the calling thread (threads created afterwards inherit
// the mask; the process's own threads block them too) and delivers them to
// `fn` on the loop through a signalfd. Call once, before qov_process_start.
int qov_process_set_signal_handler(struct qov_process *p, const sigset_t *sigs,
                                   qov_signal_fn fn, void *arg);
// Blocks `sigs` in the calling thread. 0 or -errno.
int qov_block_signals(const sigset_t *sigs);
