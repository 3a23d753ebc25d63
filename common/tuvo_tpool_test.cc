// Tests of the thread pool.
#include "common/tuvo_tpool.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/tuvo_test_util.h"

namespace {

// A latch the test and the work items wait on.
struct Gate {
  // Counts arrive() calls. open is set once by release(). One condition variable serves both kinds
  // of wait.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool open = false;
  std::set<std::string> thread_names;

  void arrive() {
    char name[16] = {};
    // The name is read before mu is taken; 16 bytes hold the longest Linux thread name and its
    // NUL.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> g(mu);
    count++;
    thread_names.insert(name);
    cv.notify_all();
  }
  void wait_count(int n) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return count >= n; });
  }
  void wait_open() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Tpool, RunsEveryItemOnNamedWorkers) {
  tuvo_tpool *pool = nullptr;
  ASSERT_EQ(0, tuvo_tpool_create("tp", 4, &pool));
  EXPECT_EQ(4u, tuvo_tpool_get_thread_count(pool));
  Gate gate;
  const int kItems = 200;
  for (int i = 0; i < kItems; i++)
    tuvo_tpool_enqueue(
        pool, [](void *arg) { ((Gate *)arg)->arrive(); }, &gate);
  // Waits until all 200 items have run before shutdown, since shutdown would drop any still
  // queued.
  gate.wait_count(kItems);
  tuvo_tpool_shutdown(pool);
  EXPECT_EQ(kItems, gate.count);
  // The set keeps only the distinct names; each must be one of the four workers "tp-0" to "tp-3".
  for (const auto &n : gate.thread_names)
    EXPECT_TRUE(n == "tp-0" || n == "tp-1" || n == "tp-2" || n == "tp-3") << n;
}

// Shutdown waits for the item that runs and drops the queued ones.
TEST(Tpool, ShutdownDropsQueuedItems) {
  TuvoLogCapture log(QOV_LOG_DEBUG);
  tuvo_tpool *pool = nullptr;
  ASSERT_EQ(0, tuvo_tpool_create("tpq", 1, &pool));
  Gate running, dropped;
  struct Blocker {
    Gate *started;
    Gate *release;
    bool finished = false;
  } blocker{&running, &running};
  tuvo_tpool_enqueue(
      pool,
      [](void *arg) {
        Blocker *b = (Blocker *)arg;
        b->started->arrive();
        b->release->wait_open();
        b->finished = true;
      },
      &blocker);
  // From here the pool's only worker is blocked inside this item, so the next five items stay
  // queued.
  running.wait_count(1);
  for (int i = 0; i < 5; i++)
    tuvo_tpool_enqueue(
        pool, [](void *arg) { ((Gate *)arg)->arrive(); }, &dropped);

  // Shutdown blocks on joining the worker until the gate opens, so it must run on another thread.
  std::thread stopper([&] { tuvo_tpool_shutdown(pool); });
  // Once the line is out no worker takes another item.
  ASSERT_TRUE(log.wait_for("Stopping thread pool tpq"));
  // Opened only after stop is set: the worker finishes the blocker, sees stop and exits without
  // taking a queued item.
  running.release();
  stopper.join();
  EXPECT_TRUE(blocker.finished);
  EXPECT_EQ(0, dropped.count);
  EXPECT_TRUE(log.contains("Stopped thread pool tpq"));
}

}  // namespace
