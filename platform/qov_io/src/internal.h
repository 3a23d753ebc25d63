// Internals shared by the loop, coroutine, synchronisation and file-job
// sources. Nothing outside platform/qov_io includes this.
#pragma once

#include <atomic>
#include <deque>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

struct qov_process {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;

  pthread_t loop_thread{};
  bool has_attr = false;
  pthread_attr_t attr{};
  unsigned file_jobs = 4;
  std::atomic<bool> started{false};
  std::atomic<bool> running{false};
  std::atomic<bool> terminated{false};
  bool joined = false;

  // Shutdown (process.h, D1-D5). `inflight` counts accepted work whose
  // completion has yet to run on the loop: file jobs with a done callback,
  // coroutines on a file-job thread, synchronous-I/O requests; the drain
  // lasts while it is above 0. `closing` stops `inflight` from rising (the
  // drain's last turn), `ended` closes the loop for good. `posting` counts
  // posts and inflight_enter() calls under way, so that the drain can wait
  // out any that read the flags before they changed.
  std::atomic<size_t> inflight{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> ended{false};
  std::atomic<int> posting{0};
  std::mutex hook_mu;
  qov_list hooks{&hooks, &hooks};  // qov_terminate_hook, newest first; guarded by hook_mu

  struct qov_job_conn *jobs = nullptr;
  std::atomic<size_t> co_count{0};

  // Fibers made runnable on the loop thread wait here and are resumed in
  // batches by one posted job: a wake-up then costs no trip through the
  // loop's poll. Loop thread only.
  std::deque<qov_co *> runq;
  bool drain_posted = false;

  // Timers: armed ones ordered by (expiry, arm order); one asio timer wakes
  // the loop for the earliest. `running_timer` is the timer whose action
  // runs now (never dereferenced: the action may free it).
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::map<std::pair<uint64_t, uint64_t>, qov_timer *> timers;
  uint64_t timer_seq = 0;
  const qov_timer *running_timer = nullptr;
  std::optional<boost::asio::steady_timer> wake;
  uint64_t wake_at = UINT64_MAX;  // expiry the asio timer is set for

  // Signals delivered through a signalfd.
  bool has_sigs = false;
  qov_signal_fn sig_fn = nullptr;
  void *sig_arg = nullptr;
  std::optional<boost::asio::posix::stream_descriptor> sigfd;
};

namespace qov_internal {

// Per-thread state. Reached only through these out-of-line functions: a
// coroutine can change threads inside one function, so no caller may keep
// a thread-local address across a switch.
qov_process *tls_process();
void tls_set_process(qov_process *p);
qov_co *tls_co();
void tls_set_co(qov_co *co);

// Blocks the asynchronous signals in the calling thread (threads of the
// library never take a signal; the loop reads them from a signalfd).
void block_async_signals();
void set_thread_name(const char *name);

// Posts `fn` to the loop unless the loop has ended (D5): the platform's own
// continuations of accepted work, which terminate does not refuse. False
// when refused (fn is dropped).
template <typename F>
bool loop_post(qov_process *p, F &&fn) {
  p->posting.fetch_add(1);
  bool ok = !p->ended.load();
  if (ok) boost::asio::post(p->io, std::forward<F>(fn));
  p->posting.fetch_sub(1);
  return ok;
}
// Counts one piece of accepted work into `inflight`; false, counting
// nothing, once the drain has closed (D4).
inline bool inflight_enter(qov_process *p) {
  p->posting.fetch_add(1);
  bool ok = !p->closing.load();
  if (ok) p->inflight.fetch_add(1);
  p->posting.fetch_sub(1);
  return ok;
}
// Takes back an inflight_enter() whose work was not queued after all, and
// wakes a drain that may be waiting for it.
inline void inflight_cancel(qov_process *p) {
  p->inflight.fetch_sub(1);
  loop_post(p, [] {});
}
// True in the loop's context of `p`: its loop thread, or a coroutine of
// `p` that holds the loop (a foreign thread that entered it included).
bool in_loop_context(qov_process *p);
// New work from outside (D1): refused once terminated, unless the caller
// is in the loop's context.
inline bool outside_work_refused(qov_process *p) { return p->terminated.load() && !in_loop_context(p); }

// Makes `co` runnable: it resumes on a later loop turn.
void co_schedule(qov_co *co);
// Suspends the running coroutine until someone calls co_schedule on it.
void co_suspend();
// Runs a fiber that was queued on a job thread (called by job threads).
void co_run_on_job_thread(qov_co *co);

}  // namespace qov_internal

// A coroutine in a wait list.
struct qov_co_waiter {
  qov_co *co;
  qov_co_waiter *prev, *next;
  qov_co_waitlist *list;  // NULL once removed
  int result;
  int mode;  // rwlock: 0 read, 1 write
  bool woken;
};

namespace qov_internal {

void waitlist_push(qov_co_waitlist *l, qov_co_waiter *w);
void waitlist_remove(qov_co_waitlist *l, qov_co_waiter *w);
// Wakes `w` once with `result`, taking it off its list.
void waiter_wake(qov_co_waiter *w, int result);
// Queues the running coroutine on `l` and suspends until woken, the time
// limit `*ms` ran out (-ETIMEDOUT; NULL = none) or, when `cancellable`, its
// context got an error. `unlock` (may be NULL) is released once queued.
// `mode` is stored in the waiter. Returns the wake result.
int co_wait(qov_co_waitlist *l, uint32_t *ms, bool cancellable, qov_co_mutex *unlock, int mode = 0);

int job_conn_submit_co(qov_job_conn *c, qov_co *co);
int job_conn_start_default(qov_process *p);

}  // namespace qov_internal
