// Event loop: job order, timers and signals.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "qov_io/process.h"
#include "platform/qov_io/testing/qov_test_loop.h"

namespace {

// Records values in call order under a mutex, because jobs append on the loop thread while the
// test thread reads seen.
struct recorder {
  std::mutex mu;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard lk(mu);
    seen.push_back(v);
  }
};

// One job callback can record a different value per post. Each job_arg must stay alive until its
// job has run.
struct job_arg {
  recorder *r;
  int v;
};

void record_job(void *arg) {
  auto *a = static_cast<job_arg *>(arg);
  a->r->add(a->v);
}

// Used as a timer action; storing through the atomic lets the test thread poll it.
void set_flag(void *arg) { static_cast<std::atomic<bool> *>(arg)->store(true); }

template <typename Pred>
bool wait_until(Pred pred) {
  // Polls up to 5000 times at 1 ms, about 5 s, then checks once more so that a success on the last
  // try still counts.
  for (int i = 0; i < 5000 && !pred(); i++) usleep(1000);
  return pred();
}

}  // namespace

// Jobs posted before start must run before those posted after it, all in post order, and posting
// after terminate is refused.
TEST(Loop, JobsPostedBeforeStartRunFirstInOrder) {
  qov_process *p;
  ASSERT_EQ(qov_process_alloc_(&p), 0);
  recorder r;
  // The vector is sized once before any post, so the pointers handed to jobs never move.
  std::vector<job_arg> args(200);
  for (int i = 0; i < 200; i++) args[i] = {&r, i};
  for (int i = 0; i < 100; i++) ASSERT_EQ(qov_call_in_job(p, record_job, &args[i]), 0);
  ASSERT_EQ(qov_process_start(p, "order-evloop"), 0);
  for (int i = 100; i < 200; i++) ASSERT_EQ(qov_call_in_job(p, record_job, &args[i]), 0);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(r.mu);
    return r.seen.size() == 200;
  }));
  for (int i = 0; i < 200; i++) EXPECT_EQ(r.seen[i], i);
  qov_process_terminate(p);
  EXPECT_EQ(qov_call_in_job(p, record_job, &args[0]), -ESHUTDOWN);
  qov_process_wait(p);
  EXPECT_FALSE(qov_process_is_running(p));
  qov_process_free(p);
}

TEST(Loop, JobsOfEachThreadKeepTheirOrder) {
  qov_process *p;
  ASSERT_EQ(qov_process_alloc_(&p), 0);
  ASSERT_EQ(qov_process_start(p, "fifo-evloop"), 0);
  constexpr int kThreads = 4, kJobs = 2000;
  recorder r;
  std::vector<job_arg> args(kThreads * kJobs);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kJobs; i++) {
        // Each thread fills only its own slice of args, so the threads never write the same
        // element.
        args[t * kJobs + i] = {&r, t * kJobs + i};
        qov_call_in_job(p, record_job, &args[t * kJobs + i]);
      }
    });
  for (auto &t : ts) t.join();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(r.mu);
    return r.seen.size() == size_t(kThreads * kJobs);
  }));
  std::vector<int> last(kThreads, -1);
  for (int v : r.seen) {
    // v / kJobs is the posting thread and v % kJobs its sequence number. For example, v=4005 is
    // thread 2, job 5, which must exceed the last job seen from thread 2. Interleaving across
    // threads is unconstrained.
    EXPECT_GT(v % kJobs, last[v / kJobs]) << "thread " << v / kJobs;
    last[v / kJobs] = v % kJobs;
  }
  qov_process_free(p);
}

// The expected order is td (0 ms), then tb and tc (both 200 ms, in arm order), then ta (400 ms).
// tn is deleted before it fires, so -1 must never appear.
TEST_F(LoopTest, TimersFireInExpiryThenArmOrder) {
  recorder r;
  job_arg a{&r, 30}, b{&r, 10}, c{&r, 11}, d{&r, 0}, never{&r, -1};
  qov_timer ta, tb, tc, td, tn;
  init_timer(&ta, p_, record_job, &a);
  init_timer(&tb, p_, record_job, &b);
  init_timer(&tc, p_, record_job, &c);
  init_timer(&td, p_, record_job, &d);
  init_timer(&tn, p_, record_job, &never);
  InLoop([&] {
    // tc is armed after tb for the same delay, so it runs after it. The
    // gaps are wide so that a loaded machine cannot reorder them.
    EXPECT_EQ(mod_timer(&ta, 400), 0);
    EXPECT_EQ(mod_timer(&tb, 200), 0);
    EXPECT_EQ(mod_timer(&tc, 200), 0);
    EXPECT_EQ(mod_timer(&tn, 5), 0);
    EXPECT_EQ(mod_timer(&td, 0), 0);
    EXPECT_TRUE(timer_pending(&tn));
    // The first delete returns 1 because it removed a pending timer; the second finds nothing and
    // returns 0.
    EXPECT_EQ(del_timer_sync(&tn), 1);
    EXPECT_FALSE(timer_pending(&tn));
    EXPECT_EQ(del_timer_sync(&tn), 0);
    // Nothing fires inside the caller, not even a timer of 0 ms.
    EXPECT_TRUE(r.seen.empty());
  });
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(r.mu);
    return r.seen.size() == 4;
  }));
  EXPECT_EQ(r.seen, (std::vector<int>{0, 10, 11, 30}));
  EXPECT_FALSE(timer_pending(&ta));
}

TEST_F(LoopTest, ModTimerMovesAPendingTimer) {
  std::atomic<bool> fired{false};
  qov_timer t;
  init_timer(&t, p_, set_flag, &fired);
  // mod_timer returns 0 when the timer was idle and 1 when it re-arms a pending one, so the 60 s
  // expiry is replaced by 1 ms.
  EXPECT_EQ(mod_timer(&t, 60000), 0);
  EXPECT_EQ(mod_timer(&t, 1), 1);  // was pending
  EXPECT_TRUE(wait_until([&] { return fired.load(); }));
}

namespace {

struct slow_action {
  std::atomic<bool> started{false}, finished{false};
};

void slow_job(void *arg) {
  auto *s = static_cast<slow_action *>(arg);
  s->started = true;
  // The 100 ms sleep keeps the action running while the test thread calls del_timer_sync.
  usleep(100 * 1000);
  s->finished = true;
}

}  // namespace

TEST_F(LoopTest, DelTimerSyncWaitsForARunningAction) {
  slow_action s;
  qov_timer t;
  init_timer(&t, p_, slow_job, &s);
  mod_timer(&t, 0);
  ASSERT_TRUE(wait_until([&] { return s.started.load(); }));
  // The timer is no longer pending, so the result is 0, yet the call must block until slow_job
  // returns; finished being true shows it did.
  EXPECT_EQ(del_timer_sync(&t), 0);  // no longer pending, but running
  EXPECT_TRUE(s.finished.load());
}

namespace {

struct self_freeing {
  qov_timer t;
  std::atomic<int> *count;
};

void free_self(void *arg) {
  auto *s = static_cast<self_freeing *>(arg);
  // count is read before the delete, since s is gone afterwards.
  std::atomic<int> *count = s->count;
  delete s;  // the action may free its own timer
  (*count)++;
}

}  // namespace

TEST_F(LoopTest, TimerActionMayFreeItsTimer) {
  std::atomic<int> count{0};
  for (int i = 0; i < 50; i++) {
    auto *s = new self_freeing;
    s->count = &count;
    init_timer(&s->t, p_, free_self, s);
    // i % 3 mixes delays of 0, 1 and 2 ms.
    mod_timer(&s->t, i % 3);
  }
  EXPECT_TRUE(wait_until([&] { return count.load() == 50; }));
}

TEST(LoopSignals, HandlerRunsOnTheLoop) {
  qov_process *p;
  ASSERT_EQ(qov_process_alloc_(&p), 0);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGUSR2);
  struct seen_t {
    std::atomic<int> signo{0};
    std::atomic<bool> on_loop{false};
  } seen;
  ASSERT_EQ(qov_process_set_signal_handler(
                p, &sigs,
                [](qov_process *pp, int signo, void *arg) {
                  auto *s = static_cast<seen_t *>(arg);
                  // This records whether the handler ran on the loop thread.
                  s->on_loop = qov_process_on_loop_thread(pp);
                  s->signo = signo;
                },
                &seen),
            0);
  ASSERT_EQ(qov_process_start(p, "sig-evloop"), 0);
  // kill targets the whole process; the handler must still be delivered on the loop.
  kill(getpid(), SIGUSR2);
  EXPECT_TRUE(wait_until([&] { return seen.signo.load() == SIGUSR2; }));
  EXPECT_TRUE(seen.on_loop.load());
  qov_process_free(p);
}

TEST(Loop, EnteringATerminatedLoopFails) {
  qov_process *p;
  ASSERT_EQ(qov_process_alloc_(&p), 0);
  ASSERT_EQ(qov_process_start(p, "gone-evloop"), 0);
  qov_process_terminate(p);
  qov_process_wait(p);
  // The call runs on a separate thread because entering the loop is tried from outside it, and
  // after terminate and wait it returns -ESHUTDOWN.
  std::thread t([&] { EXPECT_EQ(qov_move_to_coroutine(p), -ESHUTDOWN); });
  t.join();
  qov_process_free(p);
}
