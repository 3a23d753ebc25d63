// Permit pool, cluster version and cancellable sleep.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "qov_io/cctx.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "common/tuvo_cancel.h"
#include "common/tuvo_cluster_version.h"
#include "common/tuvo_co_permit.h"
#include "common/tuvo_co_sleep.h"

// Two permits are taken, so a third acquire must wait; cancelling that waiter's context ends its
// wait with -ECANCELED and the count stays at 0, which shows that the cancelled wait took no
// permit.
TEST_F(LoopTest, PermitPoolBoundsHoldersAndCancelledWaitTakesNothing) {
  tuvo_co_permit_pool pool;
  InLoop([&] {
    tuvo_co_permit_pool_init(&pool, 2);
    ASSERT_EQ(tuvo_co_permit_pool_acquire_cancelable(&pool), 0);
    ASSERT_EQ(tuvo_co_permit_pool_acquire_cancelable(&pool), 0);
    EXPECT_EQ(pool.available, 0);

    // The waiter runs under this context so that it can be cancelled. The holders below get no
    // context and cannot be cancelled.
    qov_cctx *ctx = qov_cctx_create(p_, nullptr);
    qov_co *waiter;
    ASSERT_EQ(qov_co_create(
                  p_, [](void *a) { return tuvo_co_permit_pool_acquire_cancelable(static_cast<tuvo_co_permit_pool *>(a)); },
                  &pool, ctx, &waiter),
              0);
    // Yielding lets the waiter start and suspend in its acquire, because no permit is free.
    // Cancelling before it runs would test the already-cancelled path instead.
    qov_co_yield();
    qov_cctx_cancel(ctx);
    // The join returns the coroutine's result, which is the acquire's error.
    EXPECT_EQ(qov_co_join(waiter), -ECANCELED);
    EXPECT_EQ(pool.available, 0);

    // A waiter for all permits gets them once both come back; a single
    // waiter queued behind it is not lost.
    qov_co *all, *one;
    // This waiter needs both permits, and none is free until the two releases at the bottom. If it
    // succeeds, it gives both back with release_all, and with N = 2 that wakes every waiter.
    ASSERT_EQ(qov_co_create(
                  p_,
                  [](void *a) {
                    auto *pl = static_cast<tuvo_co_permit_pool *>(a);
                    int rc = tuvo_co_permit_pool_acquire_all_cancelable(pl);
                    if (rc == 0) tuvo_co_permit_pool_release_all(pl);
                    return rc;
                  },
                  &pool, nullptr, &all),
              0);
    // This single-permit waiter queues while the all-waiter waits. If it were lost, its join would
    // never return.
    ASSERT_EQ(qov_co_create(
                  p_,
                  [](void *a) {
                    auto *pl = static_cast<tuvo_co_permit_pool *>(a);
                    int rc = tuvo_co_permit_pool_acquire_cancelable(pl);
                    if (rc == 0) tuvo_co_permit_pool_release(pl);
                    return rc;
                  },
                  &pool, nullptr, &one),
              0);
    // Both coroutines start and suspend before any permit comes back.
    qov_co_yield();
    tuvo_co_permit_pool_release(&pool);
    tuvo_co_permit_pool_release(&pool);
    // Both joins succeed and the count ends at 2, so each waiter got its permits and returned
    // them.
    EXPECT_EQ(qov_co_join(all), 0);
    EXPECT_EQ(qov_co_join(one), 0);
    EXPECT_EQ(pool.available, 2);
    qov_cctx_put(ctx);
  });
}

TEST_F(LoopTest, PermitReleasedTwiceIsABrokenInvariant) {
  // The threadsafe style re-runs the test binary for the death test, because the loop's threads
  // are running in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(InLoop([&] {
                 tuvo_co_permit_pool pool;
                 tuvo_co_permit_pool_init(&pool, 1);
                 // The fresh pool already has available == total == 1, so one more release breaks
                 // the checked invariant.
                 tuvo_co_permit_pool_release(&pool);
               }),
               "available < pool->total");
}

// The loaded version is process-wide state, so the cases are run in order and each expectation
// depends on the one before it. For example, "garbage" fails and keeps the 2 loaded just before
// it.
TEST(ClusterVersion, LoadKeepsTheLastGoodValue) {
  char dir[] = "/tmp/tuvo-cv-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/cluster_version";
  auto put = [&](const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  };
  struct {
    const char *what;
    const char *text;  // nullptr: no file
    int rc;
    int32_t version;
  } cases[] = {
      {"missing file leaves 0", nullptr, -ENOENT, 0},
      {"version and newline", "2\n", 0, 2},
      {"text without a number keeps it", "garbage\n", -EINVAL, 2},
      {"empty file keeps it", "", -EINVAL, 2},
      {"white space and sign", "  -7 trailing", 0, -7},
      {"out of range keeps it", "99999999999\n", -EINVAL, -7},
      {"back to 3", "3", 0, 3},
  };
  // A null text deletes the file, which gives the missing-file case.
  for (const auto &c : cases) {
    if (c.text)
      put(c.text);
    else
      unlink(path.c_str());
    EXPECT_EQ(tuvo_load_cluster_version(path.c_str()), c.rc) << c.what;
    EXPECT_EQ(tuvo_get_cluster_version(), c.version) << c.what;
  }
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(LoopTest, CancelableSleepEndsEarlyWhenCancelled) {
  InLoop([&] {
    qov_cctx *ctx = qov_cctx_create(p_, nullptr);
    qov_co *sleeper;
    auto t0 = std::chrono::steady_clock::now();
    // The sleep is one minute long, so only the cancellation can end it within the 10-second bound
    // checked below.
    ASSERT_EQ(qov_co_create(p_, [](void *) { return tuvo_co_cancelable_sleep(60000); }, nullptr, ctx, &sleeper), 0);
    qov_co_yield();
    qov_cctx_cancel(ctx);
    EXPECT_EQ(qov_co_join(sleeper), -ECANCELED);
    // The loose bound only shows that the sleep did not run its full minute.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // An already cancelled context returns at once; a plain sleep runs out.
    EXPECT_EQ(qov_co_create(p_, [](void *) { return tuvo_co_cancelable_sleep(60000); }, nullptr, ctx, &sleeper), 0);
    EXPECT_EQ(qov_co_join(sleeper), -ECANCELED);
    // Without a cancelled context the 5 ms sleep runs out and gives -ETIMEDOUT, which is its
    // normal end.
    EXPECT_EQ(tuvo_co_cancelable_sleep(5), -ETIMEDOUT);
    qov_cctx_put(ctx);
  });
}

// The token follows its controller's state: cancel sets it and reset clears it again.
TEST(CancelCtrl, TokenSeesCancelAndReset) {
  tuvo_cancel_ctrl *c = tuvo_cancel_ctrl_create();
  const tuvo_cancel_token *t = tuvo_cancel_ctrl_get_token(c);
  EXPECT_FALSE(tuvo_cancel_token_is_cancelled(t));
  tuvo_cancel_ctrl_cancel(c);
  EXPECT_TRUE(tuvo_cancel_token_is_cancelled(t));
  tuvo_cancel_ctrl_reset(c);
  EXPECT_FALSE(tuvo_cancel_token_is_cancelled(t));
  tuvo_cancel_ctrl_destroy(c);
}
