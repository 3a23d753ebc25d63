// Coroutines: life cycle, migration, foreign threads, synchronisation and
// cancellable contexts.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "qov_io/cctx.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/filejob.h"
#include "platform/qov_io/testing/qov_test_loop.h"

namespace {

// Spawns `n` joinable fibers running `fn(i)` and joins them all. Must run
// inside the loop's context.
struct fibers {
  explicit fibers(qov_process *pp) : p(pp) {}
  qov_process *p;
  // start() passes &fns[i] to each fiber, so fns must not grow after start(), or reallocation
  // leaves those pointers dangling.
  std::vector<std::function<int()>> fns;
  // Filled by start(); join() waits on the fibers in the order they were added.
  std::vector<qov_co *> cos;

  void add(std::function<int()> fn) { fns.push_back(std::move(fn)); }
  void start() {
    cos.resize(fns.size());
    for (size_t i = 0; i < fns.size(); i++)
      ASSERT_EQ(qov_co_create(p, LoopTest::Trampoline, &fns[i], nullptr, &cos[i]), 0);
  }
  // Results are collected in add order, whatever order the fibers finish in.
  std::vector<int> join() {
    std::vector<int> r;
    for (auto *co : cos) r.push_back(qov_co_join(co));
    return r;
  }
};

std::string thread_name() {
  // Linux limits thread names to 16 bytes, including the terminator. The "" start gives an empty
  // name if the call fails.
  char n[16] = "";
  pthread_getname_np(pthread_self(), n, sizeof(n));
  return n;
}

}  // namespace

// Each fiber appends one letter and then yields, so "ababab" shows the loop alternating the two
// fibers. join() returns 7 and -5 in add order.
TEST_F(LoopTest, JoinReturnsResultAndYieldInterleaves) {
  std::string trace;
  InLoop([&] {
    fibers f{p_};
    for (char c : {'a', 'b'})
      f.add([&trace, c] {
        for (int i = 0; i < 3; i++) {
          trace += c;
          qov_co_yield();
        }
        return c == 'a' ? 7 : -5;
      });
    f.start();
    EXPECT_EQ(f.join(), (std::vector<int>{7, -5}));
  });
  EXPECT_EQ(trace, "ababab");
}

// Inside the loop a coroutine reports true. Once migrated to a "file-jobs-" worker it reports
// false, yet still has a qov_co_self. Migrating back returns it to the loop's thread, which has
// the same name.
TEST_F(LoopTest, InCoroutineTestFollowsMigration) {
  EXPECT_FALSE(qov_in_coroutine());
  EXPECT_EQ(RunCo([] {
              std::string loop = thread_name();
              EXPECT_TRUE(qov_in_coroutine());
              qov_co_migrate_to_thread(nullptr);
              EXPECT_FALSE(qov_in_coroutine());
              EXPECT_NE(qov_co_self(), nullptr);
              // rfind with position 0 matches only at the start, so it tests for the prefix.
              EXPECT_EQ(thread_name().rfind("file-jobs-", 0), 0u) << thread_name();
              qov_co_migrate_to_thread(nullptr);  // already there: nothing
              qov_co_migrate_from_thread();
              EXPECT_TRUE(qov_in_coroutine());
              EXPECT_EQ(thread_name(), loop);
              return 0;
            }),
            0);
  InLoop([] { EXPECT_TRUE(qov_in_coroutine()); });
  EXPECT_FALSE(qov_in_coroutine());
}

// Fiber a holds m while it sits on a worker thread. Fiber b then runs on the loop, fails trylock
// with -EBUSY and blocks in lock until a unlocks after coming back.
TEST_F(LoopTest, MigrationKeepsHeldLocks) {
  qov_co_mutex m;
  std::vector<std::string> order;
  InLoop([&] {
    qov_co_mutex_init(&m);
    fibers f{p_};
    f.add([&] {
      qov_co_mutex_lock(&m);
      order.push_back("a locked");
      qov_co_migrate_to_thread(nullptr);
      // The sleep blocks only the worker thread, so the loop is free to run b.
      usleep(30 * 1000);  // the loop runs b meanwhile
      qov_co_migrate_from_thread();
      order.push_back("a unlocks");
      qov_co_mutex_unlock(&m);
      return 0;
    });
    f.add([&] {
      order.push_back("b tries");
      EXPECT_EQ(qov_co_mutex_trylock(&m), -EBUSY);
      qov_co_mutex_lock(&m);
      order.push_back("b locked");
      qov_co_mutex_unlock(&m);
      return 0;
    });
    f.start();
    f.join();
    qov_co_mutex_fini(&m);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a locked", "b tries", "a unlocks", "b locked"}));
}

// 300 fibers each migrate 10 times. concurrent counts the fibers on worker threads at one moment,
// and peak keeps its maximum. The test expects the peak to be no more than file_jobs_ and expects
// more than one worker name.
TEST_F(LoopTest, ManyCoroutinesMigrateAtOnce) {
  constexpr int kCos = 300, kRounds = 10;
  std::mutex mu;
  std::set<std::string> workers;
  std::atomic<int> concurrent{0}, peak{0};
  InLoop([&] {
    fibers f{p_};
    for (int i = 0; i < kCos; i++)
      f.add([&, i] {
        for (int r = 0; r < kRounds; r++) {
          qov_co_migrate_to_thread(nullptr);
          int now = ++concurrent;
          int seen = peak.load();
          // On failure compare_exchange_weak reloads seen. The loop ends when now is stored or
          // when another thread has stored something larger: with now 5 and seen 3, a racing store
          // of 6 makes seen 6 and the loop stops.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          // Only the first round records the worker name. The 2 ms sleep keeps this fiber counted
          // as concurrent while others arrive.
          if (r == 0) {
            std::lock_guard lk(mu);
            workers.insert(thread_name());
            usleep(2000);
          }
          // It decrements before migrating back, so concurrent counts only fibers that are on
          // worker threads.
          --concurrent;
          qov_co_migrate_from_thread();
        }
        return i;
      });
    f.start();
    auto results = f.join();
    for (int i = 0; i < kCos; i++) EXPECT_EQ(results[i], i);
  });
  EXPECT_GT(workers.size(), 1u);
  EXPECT_LE(peak.load(), int(file_jobs_));
}

TEST_F(LoopTest, ForeignThreadWaitsLikeACoroutine) {
  // The test thread itself waits on an event that a fiber sets.
  InLoop([&] {
    qov_co_event ev;
    qov_co_event_init(&ev);
    qov_co *co;
    ASSERT_EQ(qov_co_create(p_,
                            [](void *arg) {
                              qov_co_event_set(static_cast<qov_co_event *>(arg));
                              return 0;
                            },
                            &ev, nullptr, &co),
              0);
    // This returns only after the fiber has run and set the event, so the join that follows finds
    // it done.
    qov_co_event_wait(&ev);
    EXPECT_TRUE(qov_co_event_is_set(&ev));
    EXPECT_EQ(qov_co_join(co), 0);
    qov_co_event_fini(&ev);
  });
}

// A spawned coroutine has no handle to join. It ends while still on a worker, and the test sees it
// freed when qov_co_count drops to zero.
TEST_F(LoopTest, SpawnedCoroutineFreesItself) {
  std::atomic<bool> ran{false};
  InLoop([&] {
    ASSERT_EQ(qov_co_spawn(
                  p_,
                  [](void *arg) {
                    qov_co_migrate_to_thread(nullptr);
                    static_cast<std::atomic<bool> *>(arg)->store(true);
                    return 0;  // ends while migrated: goes back first
                  },
                  &ran, nullptr),
              0);
  });
  // This polls for at most 2000 × 1 ms, about two seconds.
  for (int i = 0; i < 2000 && qov_co_count(p_) != 0; i++) usleep(1000);
  EXPECT_TRUE(ran.load());
}

// The loop holds two read locks taken by trylock. The writer fiber then blocks, and with a writer
// waiting, a new reader's tryrdlock fails at once and rdlock queues behind the writer.
TEST_F(LoopTest, RwLockTryReadNeverWaitsAndWritersAreNotStarved) {
  qov_co_rwlock l;
  std::vector<std::string> order;
  InLoop([&] {
    qov_co_rwlock_init(&l);
    ASSERT_EQ(qov_co_rwlock_tryrdlock(&l), 0);
    ASSERT_EQ(qov_co_rwlock_tryrdlock(&l), 0);  // readers share
    EXPECT_EQ(qov_co_rwlock_trywrlock(&l), -EBUSY);
    fibers f{p_};
    f.add([&] {
      qov_co_rwlock_wrlock(&l);
      order.push_back("writer");
      qov_co_rwlock_unlock(&l);
      return 0;
    });
    f.add([&] {
      // A writer waits: a new reader neither gets in nor waits in trylock.
      EXPECT_EQ(qov_co_rwlock_tryrdlock(&l), -EBUSY);
      qov_co_rwlock_rdlock(&l);
      order.push_back("late reader");
      qov_co_rwlock_unlock(&l);
      return 0;
    });
    f.start();
    // Two yields give the writer and the late reader a turn to reach their blocking calls before
    // the read locks are dropped.
    qov_co_yield();
    qov_co_yield();
    order.push_back("readers release");
    qov_co_rwlock_unlock(&l);
    qov_co_rwlock_unlock(&l);
    f.join();
    qov_co_rwlock_fini(&l);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"readers release", "writer", "late reader"}));
}

// The budget is in-out. A timeout leaves it at 0 with the mutex held again. An early signal leaves
// what was not waited, here between 4000 and 5000.
TEST_F(LoopTest, ConditionTimedWaitSharesOneBudget) {
  InLoop([&] {
    qov_co_mutex m;
    qov_co_cond c;
    qov_co_mutex_init(&m);
    qov_co_cond_init(&c, &m);
    qov_co_mutex_lock(&m);
    uint32_t budget = 60;
    EXPECT_EQ(qov_co_cond_timedwait(&c, &budget), -ETIMEDOUT);
    EXPECT_EQ(budget, 0u);
    EXPECT_TRUE(qov_co_mutex_held(&m));
    // Signalled early: the remaining budget is what was not waited.
    budget = 5000;
    fibers f{p_};
    f.add([&] {
      qov_co_mutex_lock(&m);
      qov_co_cond_signal(&c);
      qov_co_mutex_unlock(&m);
      return 0;
    });
    f.start();
    // The fiber must take m before it signals, and m is held here, so the timed wait has to
    // release m while it waits.
    EXPECT_EQ(qov_co_cond_timedwait(&c, &budget), 0);
    EXPECT_GT(budget, 4000u);
    EXPECT_LE(budget, 5000u);
    qov_co_mutex_unlock(&m);
    f.join();
    qov_co_cond_fini(&c);
    qov_co_mutex_fini(&m);
  });
}

TEST_F(LoopTest, WaitQueueWakesOneInArrivalOrderAndWaitGroupWaitsForAll) {
  std::vector<int> woken;
  InLoop([&] {
    qov_co_waitq q;
    qov_co_waitq_init(&q);
    qov_co_wg wg;
    qov_co_wg_init(&wg);
    // It returns false because no fiber waits yet, and the wake is not kept for later.
    EXPECT_FALSE(qov_co_waitq_wake_one(&q));  // lost: nobody waits yet
    fibers f{p_};
    for (int i = 0; i < 3; i++)
      f.add([&, i] {
        qov_co_waitq_wait(&q);
        woken.push_back(i);
        qov_co_wg_done(&wg);
        return 0;
      });
    // The count is 3 before any fiber can call done, so wg_wait cannot see zero early.
    qov_co_wg_add(&wg, 3);
    f.start();
    // This yield lets all three fibers reach waitq_wait in order 0, 1, 2, which wake_one then
    // follows.
    qov_co_yield();
    EXPECT_TRUE(qov_co_waitq_wake_one(&q));
    qov_co_yield();
    EXPECT_EQ(woken, std::vector<int>{0});
    qov_co_waitq_wake_all(&q);
    qov_co_wg_wait(&wg);
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
    f.join();
    qov_co_wg_fini(&wg);
    qov_co_waitq_fini(&q);
  });
}

// A fiber under `ctx` that waits on an event that is never set.
static int wait_forever(void *arg) {
  (void)arg;
  qov_co_event ev;
  qov_co_event_init(&ev);
  // With no timeout of its own, the wait ends only through the coroutine's context. Its -ETIMEDOUT
  // or -ECANCELED becomes the join result below.
  int rc = qov_co_event_wait_cancellable(&ev, nullptr);
  qov_co_event_fini(&ev);
  return rc;
}

// root has two children, child and timed, and only timed has a timeout. The timeout ends only
// timed. Cancelling root reaches child, while timed keeps -ETIMEDOUT. A context created under a
// cancelled root reports -ECANCELED from the start.
TEST_F(LoopTest, CancellationAndDeadlinesReachWaitsThroughChildren) {
  InLoop([&] {
    qov_cctx *root = qov_cctx_create(p_, nullptr);
    qov_cctx *child = qov_cctx_create(p_, root);
    qov_cctx *timed = qov_cctx_create(p_, root);
    qov_cctx_set_timeout(timed, 20);

    qov_co *in_child, *in_timed;
    ASSERT_EQ(qov_co_create(p_, wait_forever, nullptr, child, &in_child), 0);
    ASSERT_EQ(qov_co_create(p_, wait_forever, nullptr, timed, &in_timed), 0);

    // The deadline ends only its own context.
    EXPECT_EQ(qov_co_join(in_timed), -ETIMEDOUT);
    EXPECT_EQ(qov_cctx_err(timed), -ETIMEDOUT);
    EXPECT_EQ(qov_cctx_err(root), 0);

    qov_cctx_cancel(root);
    EXPECT_EQ(qov_co_join(in_child), -ECANCELED);
    EXPECT_EQ(qov_cctx_err(child), -ECANCELED);
    EXPECT_EQ(qov_cctx_err(timed), -ETIMEDOUT);  // the first error sticks

    // A child of a cancelled context starts cancelled; its waits end at once.
    qov_cctx *late = qov_cctx_create(p_, root);
    EXPECT_EQ(qov_cctx_err(late), -ECANCELED);
    ASSERT_EQ(qov_co_create(p_, wait_forever, nullptr, late, &in_child), 0);
    EXPECT_EQ(qov_co_join(in_child), -ECANCELED);

    // Each context from qov_cctx_create is released by one put, children before root.
    qov_cctx_put(late);
    qov_cctx_put(timed);
    qov_cctx_put(child);
    qov_cctx_put(root);
  });
}

// The loop holds m while a fiber under ctx blocks in lock_cancellable. After cancel_async, join
// gives -ECANCELED, m is still held by the loop and the wait queue is empty.
TEST_F(LoopTest, CancelledLockWaitLeavesTheMutexConsistent) {
  InLoop([&] {
    qov_co_mutex m;
    qov_co_mutex_init(&m);
    qov_co_mutex_lock(&m);
    qov_cctx *ctx = qov_cctx_create(p_, nullptr);
    qov_co *co;
    ASSERT_EQ(qov_co_create(
                  p_, [](void *arg) { return qov_co_mutex_lock_cancellable(static_cast<qov_co_mutex *>(arg)); }, &m,
                  ctx, &co),
              0);
    // This yield lets the fiber reach its lock wait before the cancel.
    qov_co_yield();
    qov_cctx_cancel_async(ctx);
    EXPECT_EQ(qov_co_join(co), -ECANCELED);
    EXPECT_TRUE(qov_co_mutex_held(&m));
    EXPECT_EQ(m.waiters.head, nullptr);
    qov_co_mutex_unlock(&m);
    qov_cctx_put(ctx);
    qov_co_mutex_fini(&m);
  });
}

// The job's first function does the work and the second is the completion. The completion records
// whether it ran on the loop thread and whether the work had already run.
TEST_F(LoopTest, FileJobCompletionRunsOnTheLoop) {
  struct job_t {
    qov_process *p;
    std::atomic<bool> worked{false}, done_on_loop{false}, done{false};
  } j{p_};
  ASSERT_EQ(qov_job_conn_submit(
                qov_process_job_conn(p_), [](void *a) { static_cast<job_t *>(a)->worked = true; },
                [](void *a) {
                  auto *jj = static_cast<job_t *>(a);
                  jj->done_on_loop = qov_process_on_loop_thread(jj->p);
                  jj->done = jj->worked.load();
                },
                &j),
            0);
  // This waits for at most 5000 × 1 ms.
  for (int i = 0; i < 5000 && !j.done; i++) usleep(1000);
  EXPECT_TRUE(j.done.load());
  EXPECT_TRUE(j.done_on_loop.load());
}

TEST_F(LoopTest, CoroutineOutlivesTheThreadThatCreatedIt) {
  // The creating thread is gone before the coroutine first runs; nothing
  // of the coroutine may live on that thread's stacks.
  std::atomic<int> ran{0};
  // Each thread spawns a coroutine and is joined before that coroutine can run. Up to 5 s of
  // polling then expects all 20 to finish and be freed.
  for (int i = 0; i < 20; i++) {
    std::thread t([&] {
      ASSERT_EQ(qov_co_spawn(
                    p_,
                    [](void *arg) {
                      qov_co_yield();
                      ++*static_cast<std::atomic<int> *>(arg);
                      return 0;
                    },
                    &ran, nullptr),
                0);
    });
    t.join();
  }
  for (int i = 0; i < 5000 && (ran < 20 || qov_co_count(p_) != 0); i++) usleep(1000);
  EXPECT_EQ(ran.load(), 20);
}

// A job sets the event and calls qov_co_run_ready, which must run the woken coroutine before the
// job reads woke. That makes seen_in_job 1 rather than 0, and -1 means the job has not run yet.
TEST_F(LoopTest, RunReadyResumesWokenCoroutinesInsideTheJob) {
  struct state_t {
    qov_co_event ev;
    std::atomic<bool> woke{false};
    std::atomic<int> seen_in_job{-1};
  } st;
  // co is declared outside both InLoop blocks, since the second one joins it.
  qov_co *co;
  InLoop([&] {
    qov_co_event_init(&st.ev);
    ASSERT_EQ(qov_co_create(
                  p_,
                  [](void *a) {
                    auto *s = static_cast<state_t *>(a);
                    qov_co_event_wait(&s->ev);
                    s->woke = true;
                    return 0;
                  },
                  &st, nullptr, &co),
              0);
    // This yield lets the coroutine start and block on the event before InLoop returns.
    qov_co_yield();  // it waits now
  });
  // A job on the loop's main context wakes it and runs it at once.
  ASSERT_EQ(qov_call_in_job(
                p_,
                [](void *a) {
                  auto *s = static_cast<state_t *>(a);
                  qov_co_event_set(&s->ev);
                  qov_co_run_ready();
                  s->seen_in_job = s->woke ? 1 : 0;
                },
                &st),
            0);
  for (int i = 0; i < 5000 && st.seen_in_job < 0; i++) usleep(1000);
  EXPECT_EQ(st.seen_in_job.load(), 1);
  InLoop([&] {
    EXPECT_EQ(qov_co_join(co), 0);
    qov_co_run_ready();  // in a coroutine: does nothing
    qov_co_event_fini(&st.ev);
  });
}
