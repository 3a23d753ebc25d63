// File-job connections: a FIFO of work items served by a set of threads.
// An item is either a function (with an optional completion posted to the
// loop) or a migrated coroutine to resume.
//
// Waking a sleeping thread costs the waker a futex call, and the pusher is
// usually the loop thread, which would pay for every migration in turn.
// So a thread that runs out of work polls the queue for a short while
// before it sleeps, a push wakes nobody while some thread polls, and a
// thread that takes an item wakes the next sleeper itself when more are
// queued.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "qov_io/assert.h"
#include "qov_io/filejob.h"

using namespace qov_internal;

namespace {

struct job_item {
  void (*work)(void *);
  void (*done)(void *);
  void *arg;
  qov_co *co;
};

}  // namespace

struct qov_job_conn {
  qov_process *p;
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<job_item> queue;  // guarded by mu
  bool stopping = false;       // guarded by mu
  std::atomic<size_t> queued{0};   // queue.size(), readable without mu
  std::atomic<int> polling{0};     // threads polling for work; changed under mu
  std::vector<std::thread> threads;
};

namespace {

constexpr auto kPoll = std::chrono::microseconds(20);

// The done callback of a job counts in the process's `inflight` from the
// submit until it has run on the loop, so the loop is still there to take
// it, even after terminate (D2).
void job_done_post(qov_process *p, const job_item &it) {
  bool posted = loop_post(p, [p, done = it.done, arg = it.arg] {
    done(arg);
    p->inflight--;
  });
  QOV_ASSERT(posted);
}

void job_thread(qov_job_conn *c, unsigned index) {
  block_async_signals();
  set_thread_name((c->name.substr(0, 11) + "-" + std::to_string(index)).c_str());
  tls_set_process(c->p);
  std::unique_lock lk(c->mu);
  for (;;) {
    if (c->queue.empty() && !c->stopping) {
      c->polling++;
      lk.unlock();
      auto until = std::chrono::steady_clock::now() + kPoll;
      while (c->queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
        __builtin_ia32_pause();
      lk.lock();
      c->polling--;
    }
    c->cv.wait(lk, [c] { return c->stopping || !c->queue.empty(); });
    if (c->queue.empty()) return;  // stopping and drained
    job_item it = c->queue.front();
    c->queue.pop_front();
    c->queued--;
    bool more = !c->queue.empty() && c->polling.load() == 0;
    lk.unlock();
    if (more) c->cv.notify_one();
    if (it.co) {
      co_run_on_job_thread(it.co);
    } else {
      it.work(it.arg);
      if (it.done) job_done_post(c->p, it);
    }
    lk.lock();
  }
}

int conn_push(qov_job_conn *c, const job_item &it) {
  bool wake;
  {
    std::lock_guard lk(c->mu);
    if (c->stopping) return -ESHUTDOWN;
    c->queue.push_back(it);
    c->queued++;
    wake = c->polling.load() == 0;
  }
  if (wake) c->cv.notify_one();
  return 0;
}

}  // namespace

int qov_job_conn_create(qov_process *p, const char *name, unsigned nthreads, qov_job_conn **out) {
  if (nthreads == 0) return -EINVAL;
  auto *c = new (std::nothrow) qov_job_conn;
  if (!c) return -ENOMEM;
  c->p = p;
  c->name = name ? name : "jobs";
  int rc = qov_job_conn_grow(c, nthreads);
  if (rc < 0) {
    qov_job_conn_destroy(c);
    return rc;
  }
  *out = c;
  return 0;
}

int qov_job_conn_grow(qov_job_conn *c, unsigned nthreads) {
  try {
    while (c->threads.size() < nthreads) {
      unsigned index = unsigned(c->threads.size());
      c->threads.emplace_back(job_thread, c, index);
    }
  } catch (const std::system_error &e) {
    return -e.code().value();
  }
  return 0;
}

void qov_job_conn_destroy(qov_job_conn *c) {
  if (!c) return;
  {
    std::lock_guard lk(c->mu);
    c->stopping = true;
  }
  c->cv.notify_all();
  for (auto &t : c->threads) t.join();
  delete c;
}

qov_job_conn *qov_process_job_conn(qov_process *p) { return p->jobs; }

int qov_job_conn_submit(qov_job_conn *c, void (*work)(void *), void (*done)(void *), void *arg) {
  qov_process *p = c->p;
  if (outside_work_refused(p)) return -ESHUTDOWN;  // (D1)
  if (done && !inflight_enter(p)) return -ESHUTDOWN;  // nobody would run `done` (D5)
  int rc = conn_push(c, job_item{work, done, arg, nullptr});
  if (rc < 0 && done) inflight_cancel(p);
  return rc;
}

namespace qov_internal {

int job_conn_submit_co(qov_job_conn *c, qov_co *co) { return conn_push(c, job_item{nullptr, nullptr, nullptr, co}); }

int job_conn_start_default(qov_process *p) {
  return qov_job_conn_create(p, "file-jobs", p->file_jobs, &p->jobs);
}

}  // namespace qov_internal
