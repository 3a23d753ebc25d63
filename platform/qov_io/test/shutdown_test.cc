// Terminate with work in flight: coroutines on file-job threads, file jobs
// with done callbacks and synchronous-I/O requests finish on the loop after
// terminate; new work from outside is refused; terminate hooks run first.
// Each case is a process of its own under ctest, so a leak (LSan) or an
// abort fails it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/filejob.h"
#include "qov_io/file.h"
#include "qov_io/process.h"
#include "qov_io/sio.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

template <typename Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 5000 && !pred(); i++) usleep(1000);
  return pred();
}

// A pipe that blocking readers on other threads sit on until the test
// lets `n` of them through.
struct gate {
  int fd[2] = {-1, -1};
  gate() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~gate() {
    close(fd[0]);
    close(fd[1]);
  }
  void release(size_t n) {
    std::string bytes(n, 'x');
    EXPECT_EQ(write(fd[1], bytes.data(), n), ssize_t(n));
  }
  // Blocks the calling thread for one byte: 1, or -errno.
  ssize_t pass() {
    char c;
    ssize_t n;
    while ((n = read(fd[0], &c, 1)) < 0 && errno == EINTR) {
    }
    return n < 0 ? -errno : n;
  }
};

void noop(void *) {}
int noop_co(void *) { return 0; }

// Everything outside the loop's context is refused once terminated (D1).
void expect_outside_work_refused(qov_process *p) {
  EXPECT_EQ(qov_call_in_job(p, noop, nullptr), -ESHUTDOWN);
  EXPECT_EQ(qov_co_spawn(p, noop_co, nullptr, nullptr), -ESHUTDOWN);
  EXPECT_EQ(qov_job_conn_submit(qov_process_job_conn(p), noop, noop, nullptr), -ESHUTDOWN);
  std::thread t([p] { EXPECT_EQ(qov_move_to_coroutine(p), -ESHUTDOWN); });
  t.join();
}

class ShutdownTest : public LoopTest {
 protected:
  void TearDown() override {
    qov_process_wait(p_);
    LoopTest::TearDown();  // no coroutine left behind, then free
  }
};

struct slow_reader {
  qov_process *p;
  qov_job_conn *conn;
  gate *g;
  std::atomic<int> *on_thread;
  int back_on_loop;  // loop-owned: touched only back on the loop
  ssize_t got = 0;
};

// A slow file call, spelled out so that the test knows when the coroutine
// sits on its thread.
int slow_reader_co(void *arg) {
  auto *r = static_cast<slow_reader *>(arg);
  std::string owned(64, 'k');  // freed only when the coroutine unwinds
  EXPECT_EQ(qov_co_migrate_to_thread(r->conn), 0);
  ++*r->on_thread;
  r->got = r->g->pass();
  EXPECT_EQ(qov_co_migrate_from_thread(), 0);
  if (qov_process_on_loop_thread(r->p)) r->back_on_loop++;
  return int(owned.size());
}

}  // namespace

TEST_F(ShutdownTest, CoroutinesOnFileJobThreadsComeBackAfterTerminate) {
  constexpr int kCos = 64;  // the file-job threads of a data server
  qov_job_conn *conn = nullptr;
  ASSERT_EQ(qov_job_conn_create(p_, "slow-jobs", kCos, &conn), 0);
  gate g;
  std::atomic<int> on_thread{0};
  std::vector<slow_reader> rs(kCos, slow_reader{p_, conn, &g, &on_thread, 0});
  for (auto &r : rs) ASSERT_EQ(qov_co_spawn(p_, slow_reader_co, &r, nullptr), 0);
  ASSERT_TRUE(wait_until([&] { return on_thread.load() == kCos; }));

  qov_process_terminate(p_);
  expect_outside_work_refused(p_);
  g.release(kCos);
  qov_process_wait(p_);
  for (const auto &r : rs) {
    EXPECT_EQ(r.got, 1);
    EXPECT_EQ(r.back_on_loop, 1) << "the rest of the coroutine ran on the loop";
  }
  EXPECT_EQ(qov_co_count(p_), 0u);
  qov_job_conn_destroy(conn);
}

namespace {

struct job {
  qov_process *p;
  gate *g;
  std::atomic<int> *started;
  int *done_on_loop;  // loop-owned
  ssize_t got = 0;
};

void job_work(void *arg) {
  auto *j = static_cast<job *>(arg);
  ++*j->started;
  j->got = j->g->pass();
}

// Owns the job: frees it, as a service's done callback frees its request.
void job_done(void *arg) {
  auto *j = static_cast<job *>(arg);
  EXPECT_EQ(j->got, 1);
  if (qov_process_on_loop_thread(j->p)) ++*j->done_on_loop;
  // The loop's own context may still post while it drains (D1).
  EXPECT_EQ(qov_call_in_job(j->p, noop, nullptr), 0);
  delete j;
}

void sio_done(qov_sio_req *r) {
  EXPECT_EQ(r->result, 1);
  ++*static_cast<int *>(r->priv);
}

}  // namespace

// Jobs running and jobs queued behind them (more jobs than threads), and
// synchronous-I/O requests whose completions reach a loop that terminated
// meanwhile: every completion runs once, on the loop.
TEST_F(ShutdownTest, FileJobsAndSyncIoCompleteOnTheLoopAfterTerminate) {
  constexpr int kJobs = 24, kSio = 4;
  gate g;
  std::atomic<int> started{0};
  int done_on_loop = 0, sio_completed = 0;
  for (int i = 0; i < kJobs; i++)
    ASSERT_EQ(qov_job_conn_submit(qov_process_job_conn(p_), job_work, job_done,
                                  new job{p_, &g, &started, &done_on_loop}),
              0);
  ASSERT_TRUE(wait_until([&] { return started.load() == int(file_jobs_); }));

  QovTmpDir dir;
  int fd = qov_open(dir.path("f").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(qov_pwrite_all(fd, "abcd", 4, 0), 4);
  qov_sio_service *sio = nullptr;
  ASSERT_EQ(qov_sio_service_create(p_, 2, &sio), 0);
  std::vector<char> bytes(kSio);
  std::vector<qov_sio_req> reqs(kSio);
  for (int i = 0; i < kSio; i++)
    reqs[i] = qov_sio_req{&bytes[i], 1, uint64_t(i), fd, QOV_SIO_READ, sio_done, 0, &sio_completed, nullptr};
  // Submitted and terminated in one turn of the loop: every completion
  // arrives after the terminate.
  InLoop([&] {
    for (auto &r : reqs) ASSERT_EQ(qov_sio_submit(sio, &r), 0);
    qov_process_terminate(p_);
  });
  expect_outside_work_refused(p_);
  qov_sio_req late{&bytes[0], 1, 0, fd, QOV_SIO_READ, sio_done, 0, &sio_completed, nullptr};
  EXPECT_EQ(qov_sio_submit(sio, &late), -ESHUTDOWN);
  g.release(kJobs);
  qov_process_wait(p_);
  EXPECT_EQ(done_on_loop, kJobs);
  EXPECT_EQ(sio_completed, kSio);
  for (int i = 0; i < kSio; i++) EXPECT_EQ(bytes[i], "abcd"[i]);
  qov_sio_service_destroy(sio);
  qov_close(fd);
}

namespace {

struct hook_log {
  qov_process *p;
  std::vector<std::string> ran;  // loop-owned
  qov_terminate_hook a, b, c, d;
  qov_co_event release;          // what hook "a" holds for a coroutine
  bool waiter_done = false;
  int jobs_run = 0;
};

void hook_a(void *arg) {
  auto *h = static_cast<hook_log *>(arg);
  h->ran.push_back("a");
  qov_co_event_set(&h->release);  // fails back what it holds: the waiter ends
}
void hook_b(void *arg) { static_cast<hook_log *>(arg)->ran.push_back("b"); }
void hook_d(void *arg) { static_cast<hook_log *>(arg)->ran.push_back("d"); }
void hook_c(void *arg) {
  auto *h = static_cast<hook_log *>(arg);
  h->ran.push_back("c");
  EXPECT_TRUE(qov_process_on_loop_thread(h->p));
  EXPECT_FALSE(qov_in_coroutine());
  qov_process_add_terminate_hook(h->p, &h->d);  // added late: runs on the next turn
}

int hook_waiter_co(void *arg) {
  auto *h = static_cast<hook_log *>(arg);
  qov_co_event_wait(&h->release);
  h->waiter_done = true;
  return 0;
}

void count_job(void *arg) { static_cast<hook_log *>(arg)->jobs_run++; }

}  // namespace

TEST_F(ShutdownTest, HooksRunOnceNewestFirstAndWhatTheyWakeRuns) {
  hook_log h{p_, {}, {}, {}, {}, {}, {}};
  qov_terminate_hook_init(&h.a, hook_a, &h);
  qov_terminate_hook_init(&h.b, hook_b, &h);
  qov_terminate_hook_init(&h.c, hook_c, &h);
  qov_terminate_hook_init(&h.d, hook_d, &h);
  qov_co_event_init(&h.release);
  qov_process_add_terminate_hook(p_, &h.a);
  qov_process_add_terminate_hook(p_, &h.b);
  qov_process_add_terminate_hook(p_, &h.c);
  qov_process_del_terminate_hook(p_, &h.b);
  ASSERT_EQ(qov_co_spawn(p_, hook_waiter_co, &h, nullptr), 0);
  InLoop([&] {
    qov_co_yield();  // the waiter waits now
    // Posted in the turn that terminates: they still run (D2).
    for (int i = 0; i < 3; i++) ASSERT_EQ(qov_call_in_job(p_, count_job, &h), 0);
    qov_process_terminate(p_);
    EXPECT_TRUE(h.ran.empty()) << "hooks run after the current job";
  });
  qov_process_wait(p_);
  EXPECT_EQ(h.ran, (std::vector<std::string>{"c", "d", "a"}));
  EXPECT_TRUE(h.waiter_done);
  EXPECT_EQ(h.jobs_run, 3);
  qov_process_del_terminate_hook(p_, &h.a);  // ran already: nothing happens
  qov_co_event_fini(&h.release);
}

namespace {

struct race_counts {
  std::atomic<int> accepted{0}, done{0}, posted{0}, ran{0};
};

void race_done(void *arg) { static_cast<race_counts *>(arg)->done++; }
void race_ran(void *arg) { static_cast<race_counts *>(arg)->ran++; }

}  // namespace

// Threads keep submitting file jobs and posting jobs while the loop is
// terminated: each is either refused (and never runs) or runs exactly once.
TEST_F(ShutdownTest, WorkRacingTerminateRunsOnceOrIsRefused) {
  race_counts n;
  std::atomic<bool> go{true};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      while (go) {
        if (qov_job_conn_submit(qov_process_job_conn(p_), noop, race_done, &n) == 0) n.accepted++;
        if (qov_call_in_job(p_, race_ran, &n) == 0) n.posted++;
      }
    });
  ASSERT_TRUE(wait_until([&] { return n.accepted >= 1000; }));
  qov_process_terminate(p_);
  qov_process_wait(p_);
  go = false;
  for (auto &t : ts) t.join();
  EXPECT_EQ(n.done.load(), n.accepted.load());
  EXPECT_EQ(n.ran.load(), n.posted.load());
}
