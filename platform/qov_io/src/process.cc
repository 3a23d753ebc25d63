// The event-loop process: loop thread, posted jobs, timers and signals.
#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <boost/asio/post.hpp>

#include "internal.h"
#include "qov_io/asio.h"
#include "qov_io/assert.h"
#include "qov_io/filejob.h"

namespace asio = boost::asio;
using namespace qov_internal;

namespace {

uint64_t mono_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

thread_local qov_process *t_process;
thread_local qov_co *t_co;

}  // namespace

namespace qov_internal {

__attribute__((noinline)) qov_process *tls_process() { return t_process; }
__attribute__((noinline)) void tls_set_process(qov_process *p) { t_process = p; }
__attribute__((noinline)) qov_co *tls_co() { return t_co; }
__attribute__((noinline)) void tls_set_co(qov_co *co) { t_co = co; }

void block_async_signals() {
  sigset_t all;
  sigfillset(&all);
  // Faults stay with the thread that caused them.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
    sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void set_thread_name(const char *name) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%s", name);
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace qov_internal

const char *qov_thread_name(char buf[16]) {
  buf[0] = '\0';
  prctl(PR_GET_NAME, buf, 0, 0, 0);
  buf[15] = '\0';
  return buf;
}

int qov_check_build_version(const char *build) {
  (void)build;
  return 0;
}

int qov_process_alloc_(qov_process **out) {
  auto *p = new (std::nothrow) qov_process;
  if (!p) return -ENOMEM;
  p->guard.emplace(p->io.get_executor());
  p->wake.emplace(p->io);
  *out = p;
  return 0;
}

void qov_process_set_file_jobs(qov_process *p, unsigned nthreads) {
  QOV_ASSERT(!p->started);
  p->file_jobs = nthreads ? nthreads : 1;
}

int qov_process_set_thread_attr(qov_process *p, const pthread_attr_t *attr) {
  QOV_ASSERT(!p->started);
  size_t stack = 0;
  int rc = pthread_attr_getstacksize(attr, &stack);
  if (rc) return -rc;
  if (!p->has_attr) {
    rc = pthread_attr_init(&p->attr);
    if (rc) return -rc;
    p->has_attr = true;
  }
  rc = pthread_attr_setstacksize(&p->attr, stack);
  return -rc;
}

namespace {

struct loop_start {
  qov_process *p;
  std::string name;
};

void start_signal_read(qov_process *p);

// Runs the hooks registered now, newest first, each taken off the list
// before it runs (so that it may delete any hook, itself included).
void run_terminate_hooks(qov_process *p) {
  for (;;) {
    qov_terminate_hook *h;
    {
      std::lock_guard lk(p->hook_mu);
      if (qov_list_empty(&p->hooks)) return;
      h = qov_list_entry(p->hooks.next, qov_terminate_hook, priv_link);
      qov_list_del(&h->priv_link);
    }
    h->fn(h->arg);
  }
}

// After terminate (D2-D5): runs what is ready until no accepted work is
// in flight and nothing is ready, waiting for completions while work is
// out on other threads. The work guard still holds, so run_one() sleeps
// until a completion is posted instead of returning at once.
void loop_drain(qov_process *p) {
  auto quiesce = [p] {
    while (p->posting.load() != 0) __builtin_ia32_pause();
  };
  for (;;) {
    run_terminate_hooks(p);
    p->io.restart();
    if (p->io.poll() > 0) continue;
    // Completions decrement `inflight` only after they ran: 0 here means
    // every one of them has run, and any job it posted was polled above.
    if (p->inflight.load() == 0) {
      if (p->closing) break;
      // A thread may have passed the terminate check just before it and
      // be about to count a job in: close, wait it out, look again.
      p->closing = true;
      quiesce();
      continue;
    }
    p->io.restart();
    p->io.run_one();
  }
  // Closed from here on (D5); posts that got in before run now.
  p->ended = true;
  quiesce();
  do p->io.restart();
  while (p->io.poll() > 0);
  p->guard.reset();
}

void *loop_main(void *arg) {
  std::unique_ptr<loop_start> ls(static_cast<loop_start *>(arg));
  qov_process *p = ls->p;
  block_async_signals();
  set_thread_name(ls->name.c_str());
  tls_set_process(p);
  if (p->sigfd) start_signal_read(p);
  p->io.run();  // until terminate stops it
  loop_drain(p);
  p->running = false;
  return nullptr;
}

}  // namespace

int qov_process_start(qov_process *p, const char *name) {
  if (p->started.exchange(true)) return -EALREADY;
  int rc = job_conn_start_default(p);
  if (rc < 0) {
    p->started = false;
    return rc;
  }
  auto *ls = new loop_start{p, name ? name : "eventloop"};
  p->running = true;
  rc = pthread_create(&p->loop_thread, p->has_attr ? &p->attr : nullptr, loop_main, ls);
  if (rc) {
    delete ls;
    p->running = false;
    p->started = false;
    qov_job_conn_destroy(p->jobs);
    p->jobs = nullptr;
    return -rc;
  }
  return 0;
}

void qov_process_terminate(qov_process *p) {
  if (p->terminated.exchange(true)) return;
  p->io.stop();
}

bool qov_process_terminated(const qov_process *p) { return p->terminated; }

int qov_process_wait(qov_process *p) {
  if (!p->started) return -EINVAL;
  if (!p->joined) {
    QOV_ASSERT(!pthread_equal(pthread_self(), p->loop_thread));
    pthread_join(p->loop_thread, nullptr);
    p->joined = true;
  }
  return 0;
}

void qov_process_fini(qov_process *p) {
  QOV_ASSERT(!p->running || !p->started);
  qov_job_conn_destroy(p->jobs);
  p->jobs = nullptr;
  p->sigfd.reset();
  p->wake.reset();
  {
    std::lock_guard lk(p->timer_mu);
    for (auto &[key, t] : p->timers) t->priv_pending = false;
    p->timers.clear();
  }
  if (p->has_attr) {
    pthread_attr_destroy(&p->attr);
    p->has_attr = false;
  }
}

void qov_process_free(qov_process *p) {
  if (!p) return;
  if (p->started) {
    qov_process_terminate(p);
    qov_process_wait(p);
  }
  qov_process_fini(p);
  delete p;
}

bool qov_process_is_running(const qov_process *p) { return p->running; }

qov_process *qov_current_process(void) { return tls_process(); }

bool qov_process_on_loop_thread(const qov_process *p) {
  return p->running && pthread_equal(pthread_self(), p->loop_thread);
}

int qov_call_in_job(qov_process *p, qov_job_fn fn, void *arg) {
  if (outside_work_refused(p)) return -ESHUTDOWN;
  return loop_post(p, [fn, arg] { fn(arg); }) ? 0 : -ESHUTDOWN;
}

int qov_call_in_job2(qov_process *p, qov_job2_fn fn, void *arg1, void *arg2) {
  if (outside_work_refused(p)) return -ESHUTDOWN;
  return loop_post(p, [fn, arg1, arg2] { fn(arg1, arg2); }) ? 0 : -ESHUTDOWN;
}

// ---- Terminate hooks ------------------------------------------------------------

void qov_terminate_hook_init(qov_terminate_hook *h, void (*fn)(void *), void *arg) {
  h->fn = fn;
  h->arg = arg;
  qov_list_init(&h->priv_link);
}

void qov_process_add_terminate_hook(qov_process *p, qov_terminate_hook *h) {
  std::lock_guard lk(p->hook_mu);
  QOV_ASSERT(qov_list_empty(&h->priv_link));
  qov_list_add_head(&p->hooks, &h->priv_link);
}

void qov_process_del_terminate_hook(qov_process *p, qov_terminate_hook *h) {
  std::lock_guard lk(p->hook_mu);
  qov_list_del(&h->priv_link);
}

// ---- Timers -------------------------------------------------------------------

namespace {

void timers_fire(qov_process *p);

// Points the asio timer at the earliest expiry. Loop thread only.
void timers_rearm(qov_process *p) {
  uint64_t next;
  {
    std::lock_guard lk(p->timer_mu);
    next = p->timers.empty() ? UINT64_MAX : p->timers.begin()->first.first;
    if (next == p->wake_at) return;
    p->wake_at = next;
  }
  if (next == UINT64_MAX) {
    p->wake->cancel();
    return;
  }
  p->wake->expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(next)));
  p->wake->async_wait([p](const boost::system::error_code &ec) {
    if (!ec) timers_fire(p);
  });
}

void timers_fire(qov_process *p) {
  std::unique_lock lk(p->timer_mu);
  p->wake_at = UINT64_MAX;
  uint64_t now = mono_us();
  while (!p->timers.empty() && p->timers.begin()->first.first <= now) {
    qov_timer *t = p->timers.begin()->second;
    p->timers.erase(p->timers.begin());
    t->priv_pending = false;
    p->running_timer = t;
    qov_job_fn fn = t->fn;
    void *arg = t->arg;
    lk.unlock();
    fn(arg);  // may free, re-arm or delete `t`
    lk.lock();
    p->running_timer = nullptr;
    p->timer_cv.notify_all();
  }
  lk.unlock();
  timers_rearm(p);
}

void timers_kick(void *arg) { timers_rearm(static_cast<qov_process *>(arg)); }

// Called with timer_mu held after the earliest expiry may have moved
// earlier. Returns true when the loop must re-arm its asio timer.
bool timers_need_rearm_locked(qov_process *p) {
  return !p->timers.empty() && p->timers.begin()->first.first < p->wake_at;
}

}  // namespace

void init_timer(qov_timer *t, qov_process *p, qov_job_fn fn, void *arg) {
  t->process = p;
  t->fn = fn;
  t->arg = arg;
  t->priv_expires = 0;
  t->priv_seq = 0;
  t->priv_pending = false;
}

int mod_timer(qov_timer *t, uint32_t ms) {
  qov_process *p = t->process;
  bool was, kick;
  {
    std::lock_guard lk(p->timer_mu);
    was = t->priv_pending;
    if (was) p->timers.erase({t->priv_expires, t->priv_seq});
    t->priv_expires = mono_us() + uint64_t(ms) * 1000;
    t->priv_seq = ++p->timer_seq;
    t->priv_pending = true;
    p->timers.emplace(std::make_pair(t->priv_expires, t->priv_seq), t);
    kick = timers_need_rearm_locked(p);
  }
  if (kick) {
    if (qov_process_on_loop_thread(p))
      timers_rearm(p);
    else
      loop_post(p, [p] { timers_kick(p); });  // a loop that has ended fires nothing
  }
  return was ? 1 : 0;
}

bool timer_pending(const qov_timer *t) {
  std::lock_guard lk(t->process->timer_mu);
  return t->priv_pending;
}

int del_timer_sync(qov_timer *t) {
  qov_process *p = t->process;
  std::unique_lock lk(p->timer_mu);
  bool was = t->priv_pending;
  if (was) {
    p->timers.erase({t->priv_expires, t->priv_seq});
    t->priv_pending = false;
  }
  // Off the loop, wait for a running action; on it, the action either is
  // the caller itself or is not running.
  if (!qov_process_on_loop_thread(p))
    p->timer_cv.wait(lk, [&] { return p->running_timer != t; });
  // The asio timer may still be set for this expiry; it then finds nothing
  // due and re-arms for the next one.
  return was ? 1 : 0;
}

// ---- Signals ------------------------------------------------------------------

int qov_block_signals(const sigset_t *sigs) { return -pthread_sigmask(SIG_BLOCK, sigs, nullptr); }

namespace {

struct sig_read {
  signalfd_siginfo info;
};

void start_signal_read(qov_process *p) {
  auto buf = std::make_shared<sig_read>();
  p->sigfd->async_read_some(asio::buffer(&buf->info, sizeof(buf->info)),
                            [p, buf](const boost::system::error_code &ec, size_t n) {
                              if (ec) return;
                              if (n == sizeof(buf->info)) p->sig_fn(p, int(buf->info.ssi_signo), p->sig_arg);
                              start_signal_read(p);
                            });
}

}  // namespace

int qov_process_set_signal_handler(qov_process *p, const sigset_t *sigs, qov_signal_fn fn, void *arg) {
  QOV_ASSERT(!p->started && !p->has_sigs);
  int rc = qov_block_signals(sigs);
  if (rc < 0) return rc;
  int fd = signalfd(-1, sigs, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return -errno;
  p->has_sigs = true;
  p->sig_fn = fn;
  p->sig_arg = arg;
  p->sigfd.emplace(p->io, fd);
  return 0;
}

boost::asio::io_context &qov_process_io(qov_process *p) { return p->io; }
