// Replication queues and the delayed collector.
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "common/tuvo_co_sleep.h"
#include "ds/ds_async_repl.h"
#include "ds/ds_repl_queue.h"
#include "ds/testing/ds_test_util.h"
#include "qov_io/cctx.h"
#include "qov_io/coroutine.h"

namespace {

// Only the inode and the DS_CHG_MODE mask are set; every other field stays zero, and the queue
// tests look at nothing but `ino`.
ds_replicated_change Change(uint64_t ino) {
  ds_replicated_change c{};
  c.ino = ino;
  c.mask = DS_CHG_MODE;
  return c;
}

// Reserves and queues a change of `ino`; returns its slot.
uint32_t Queue(ds_repl_queue *q, uint64_t ino) {
  uint32_t slot = UINT32_MAX;
  EXPECT_EQ(ds_repl_queue_reserve_slot(q, &slot), 0);
  ds_replicated_change c = Change(ino);
  ds_repl_queue_add_change(q, slot, &c);
  return slot;
}

// Fetches up to `n` changes without removing them. `*last` receives the slot reported by the
// fetch, which the tests pass to ds_repl_queue_discard_changes to acknowledge what was fetched.
// For example, with inos 1, 2 and 3 queued and n = 2, the fetch returns {1, 2}, and discarding
// `last` leaves only {3}.
std::vector<uint64_t> Inos(ds_repl_queue *q, uint32_t n = 100, uint32_t *last = nullptr) {
  std::vector<ds_replicated_change> out(n);
  uint32_t count = 0, l = UINT32_MAX;
  ds_repl_queue_fetch_changes(q, out.data(), n, &count, &l);
  if (last) *last = l;
  std::vector<uint64_t> inos;
  for (uint32_t i = 0; i < count; i++) inos.push_back(out[i].ino);
  return inos;
}

// Shared pool of 4 slots, with two queues limited to 3 each. Queue `a` takes 3 slots and hits its
// own limit. Queue `b` takes the fourth, which empties the pool (3 + 1 = 4), so its next reserve
// fails on the pool rather than on its limit.
TEST(DsReplQueue, LimitsOfQueueAndPool) {
  ds_repl_mgr *mgr = ds_repl_mgr_create(4);
  ds_repl_queue *a = ds_repl_queue_create(mgr, 3), *b = ds_repl_queue_create(mgr, 3);
  uint32_t s[3], x, y, z;
  for (auto &slot : s) ASSERT_EQ(ds_repl_queue_reserve_slot(a, &slot), 0);
  EXPECT_EQ(ds_repl_queue_reserve_slot(a, &z), -ENOSPC) << "queue at its limit";
  ASSERT_EQ(ds_repl_queue_reserve_slot(b, &x), 0);
  EXPECT_EQ(ds_repl_queue_reserve_slot(b, &z), -ENOSPC) << "pool empty";
  ds_repl_queue_cancel_slot(a, s[0]);
  ds_replicated_change c = Change(1);
  ds_repl_queue_add_change(a, s[1], &c);
  EXPECT_EQ(ds_repl_queue_len(a), 1u);
  ASSERT_EQ(ds_repl_queue_reserve_slot(b, &y), 0) << "a cancelled slot is free again";
  // After the manager is closed for changes, reserving fails with -EBUSY instead of -ENOSPC, even
  // though a free slot exists.
  ds_repl_mgr_close_for_changes(mgr);
  EXPECT_EQ(ds_repl_queue_reserve_slot(a, &z), -EBUSY);
  // Reserved but unqueued slots are cancelled by hand. The queued change of ino 1 is not;
  // destroying `a` returns its slot, which is what brings the count back to 4.
  ds_repl_queue_cancel_slot(a, s[2]);
  ds_repl_queue_cancel_slot(b, x);
  ds_repl_queue_cancel_slot(b, y);
  ds_repl_queue_destroy(b);
  ds_repl_queue_destroy(a);
  EXPECT_EQ(ds_repl_mgr_free_slots(mgr), 4u) << "queued changes return to the pool";
  ds_repl_mgr_destroy(mgr);
}

TEST(DsReplQueue, PullsRepeatUntilAcknowledged) {
  ds_repl_mgr *mgr = ds_repl_mgr_create(16);
  ds_repl_queue *q = ds_repl_queue_create(mgr, 10), *other = ds_repl_queue_create(mgr, 10);
  for (uint64_t ino = 1; ino <= 3; ino++) Queue(q, ino);
  uint32_t last;
  EXPECT_EQ(Inos(q, 2, &last), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Inos(q, 2), (std::vector<uint64_t>{1, 2})) << "a pull removes nothing";

  // Acknowledgements that name no queued slot of this queue change nothing.
  uint32_t reserved, elsewhere = Queue(other, 9), free_slot = 15;
  ASSERT_EQ(ds_repl_queue_reserve_slot(q, &reserved), 0);
  // Each value is refused for its own reason. `reserved` is reserved but holds no change,
  // `elsewhere` belongs to `other`, slot 15 is free, 16 is past a pool of 16, and UINT32_MAX names
  // no slot.
  for (uint32_t bad : {reserved, elsewhere, free_slot, 16u, UINT32_MAX})
    EXPECT_EQ(ds_repl_queue_discard_changes(q, bad), -EINVAL) << bad;
  EXPECT_EQ(ds_repl_queue_len(q), 3u);
  ds_repl_queue_cancel_slot(q, reserved);

  // `last` came from the fetch of two, so acknowledging it removes inos 1 and 2 together.
  ASSERT_EQ(ds_repl_queue_discard_changes(q, last), 0);
  EXPECT_EQ(Inos(q), (std::vector<uint64_t>{3}));
  ds_repl_queue_destroy(other);
  ds_repl_queue_destroy(q);
  ds_repl_mgr_destroy(mgr);
}

// A REPLICATE resent after a lost reply acknowledges the same slot again.
// If the slot had been reused, the second acknowledgement would drop a
// change the metadata server never saw.
TEST(DsReplQueue, AFreedSlotIsNotReusedBeforeOthers) {
  ds_repl_mgr *mgr = ds_repl_mgr_create(8);
  ds_repl_queue *q = ds_repl_queue_create(mgr, 8);
  uint32_t acked = Queue(q, 1);
  ASSERT_EQ(ds_repl_queue_discard_changes(q, acked), 0);
  // Both new changes get slots other than the one just freed, so a resent acknowledgement of
  // `acked` finds no change and returns -EINVAL.
  EXPECT_NE(Queue(q, 2), acked);
  EXPECT_NE(Queue(q, 3), acked);
  EXPECT_EQ(ds_repl_queue_discard_changes(q, acked), -EINVAL);
  EXPECT_EQ(Inos(q), (std::vector<uint64_t>{2, 3})) << "nothing more is discarded";
  ds_repl_queue_destroy(q);
  ds_repl_mgr_destroy(mgr);
}

TEST(DsReplQueue, DiscardModeDropsEveryChange) {
  ds_repl_mgr *mgr = ds_repl_mgr_create(4);
  ds_repl_queue *q = ds_repl_queue_create(mgr, 4);
  Queue(q, 1);
  // After this call, queued changes are dropped instead of kept. 3 free slots out of 4 shows that
  // the dropped change of ino 2 gave its slot back and only ino 1 still holds one.
  ds_repl_queue_enable_discard_mode(q);
  Queue(q, 2);
  EXPECT_EQ(Inos(q), (std::vector<uint64_t>{1})) << "what was queued before stays";
  EXPECT_EQ(ds_repl_mgr_free_slots(mgr), 3u);
  ds_repl_queue_destroy(q);
  ds_repl_mgr_destroy(mgr);
}

struct Consumer {
  ds_repl_queue *q;
  // Starts at 1, a value none of the checks expect, so a consumer whose wait never returned fails
  // them.
  int rc = 1;
};

int Consume(void *arg) {
  auto *c = static_cast<Consumer *>(arg);
  // A null time limit makes the wait unbounded. The result reaches the test through `rc` because
  // the coroutine's own return value is always 0.
  c->rc = ds_repl_co_wait_for_changes(c->q, nullptr);
  return 0;
}

TEST_F(LoopTest, ReplQueueWaitsAndDrains) {
  InLoop([&] {
    ds_repl_mgr *mgr = ds_repl_mgr_create(8);
    ds_repl_queue *q = ds_repl_queue_create(mgr, 8);
    uint32_t budget = 0;
    EXPECT_EQ(ds_repl_mgr_co_drain(mgr, &budget), 0) << "every slot free: at once";

    // A consumer wakes for a change, for a cancel of consumers, for its
    // context.
    auto consume = [&](qov_cctx *ctx, const std::function<void()> &wake) {
      Consumer c{q};
      qov_co *co;
      EXPECT_EQ(qov_co_create(p_, Consume, &c, ctx, &co), 0);
      // Lets the consumer run until it suspends in its wait, so `wake` tests waking a waiter
      // rather than a change or cancel already in place.
      qov_co_yield();
      wake();
      qov_co_join(co);
      return c.rc;
    };
    uint32_t slot = 0;
    EXPECT_EQ(consume(nullptr, [&] { slot = Queue(q, 1); }), 0);
    // Empties the queue again; otherwise the next consumer would find this change and return 0
    // without waiting for the cancel.
    ASSERT_EQ(ds_repl_queue_discard_changes(q, slot), 0);
    EXPECT_EQ(consume(nullptr, [&] { ds_repl_queue_co_cancel_waiting_consumers(q); }), -ECANCELED);
    qov_cctx *ctx = qov_cctx_create(p_, nullptr);
    EXPECT_EQ(consume(ctx, [&] { qov_cctx_cancel(ctx); }), -ECANCELED);
    qov_cctx_put(ctx);
    // A time limit that runs out is told apart from a cancel.
    uint32_t ms = 20;
    EXPECT_EQ(ds_repl_co_wait_for_changes(q, &ms), -ETIMEDOUT);
    // The remaining time is written back, so a wait that runs out leaves 0.
    EXPECT_EQ(ms, 0u);

    // A drain waits for the acknowledgement within its budget.
    slot = Queue(q, 2);
    budget = 30;
    // Nothing acknowledges slot 2, so the 30 ms budget is used up.
    EXPECT_EQ(ds_repl_mgr_co_drain(mgr, &budget), -ETIMEDOUT);
    EXPECT_EQ(budget, 0u) << "the budget is spent";
    struct Acker {
      ds_repl_queue *q;
      uint32_t slot;
    } ack{q, slot};
    // This coroutine acknowledges the change after 20 ms. The drain below therefore ends well
    // within its 10000 ms budget and leaves some of it, proving it waited for the acknowledgement
    // and not for the budget.
    ASSERT_EQ(qov_co_spawn(
                  p_,
                  [](void *a) {
                    auto *k = static_cast<Acker *>(a);
                    tuvo_co_cancelable_sleep(20);
                    return ds_repl_queue_discard_changes(k->q, k->slot);
                  },
                  &ack, nullptr),
              0);
    budget = 10000;
    ds_repl_queue_close_for_changes(q);
    EXPECT_EQ(ds_repl_mgr_co_drain(mgr, &budget), 0);
    EXPECT_GT(budget, 0u);
    ds_repl_queue_destroy(q);
    ds_repl_mgr_destroy(mgr);
  });
}

// ---- Delayed collector ------------------------------------------------------------

class DsAsyncReplTest : public DsVdiskTest {
 protected:
  // Pool and queue limit are both 16, so the slot counts checked below are out of 16.
  void SetUp() override {
    DsVdiskTest::SetUp();
    InLoop([&] {
      mgr_ = ds_repl_mgr_create(16);
      q_ = ds_repl_queue_create(mgr_, 16);
      amgr_ = ds_async_repl_mgr_create();
      ASSERT_EQ(ds_async_repl_mgr_create_replicator(amgr_, vd_.cache, q_, &r_), 0);
    });
  }
  void TearDown() override {
    if (p_) {
      // Teardown goes from consumer to provider. The replicator queues into `q_`, and `q_` takes
      // its slots from `mgr_`.
      InLoop([&] {
        ds_async_repl_co_destroy(r_);
        ds_async_repl_mgr_destroy(amgr_);
        ds_repl_queue_destroy(q_);
        ds_repl_mgr_destroy(mgr_);
      });
    }
    DsVdiskTest::TearDown();
  }

  // Polls `cond` on the loop for up to 5 s.
  static bool WaitFor(const std::function<bool()> &cond) {
    // Polls on the event loop with a cancellable 5 ms sleep, so the collector's coroutines and
    // file jobs run between checks. Returns false once 5 s have passed without the condition
    // holding.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      tuvo_co_cancelable_sleep(5);
    }
    return true;
  }

  // Writes `n` bytes at 0 and schedules the write's change.
  void Write(ds_file *f, size_t n) {
    // Every write starts at offset 0, so the file's size is that of its longest write.
    std::vector<char> data(n, 'w');
    size_t done;
    ASSERT_EQ(ds_file_co_write(f, data.data(), n, 0, &done), 0);
    ASSERT_EQ(ds_async_repl_schedule_replication(r_, f, DS_ATTR_WRITE_MASK), 0);
  }

  std::vector<ds_replicated_change> Pull() {
    std::vector<ds_replicated_change> out(16);
    uint32_t count = 0, last;
    // Fetches only when the queue holds changes; otherwise `count` stays 0 and the result is
    // empty. Nothing is acknowledged.
    if (ds_repl_queue_len(q_)) ds_repl_queue_fetch_changes(q_, out.data(), 16, &count, &last);
    out.resize(count);
    return out;
  }

  ds_repl_mgr *mgr_ = nullptr;
  ds_repl_queue *q_ = nullptr;
  ds_async_repl_mgr *amgr_ = nullptr;
  ds_async_repl *r_ = nullptr;
};

TEST_F(DsAsyncReplTest, WritesWithinTheDelayQueueOneChange) {
  InLoop([&] {
    ds_file *f;
    ASSERT_EQ(Create(21, &f), 0);
    // Ten writes of 100 to 1000 bytes within the delay merge into one change, and its size of 1000
    // comes from the last and longest write.
    for (size_t n = 1; n <= 10; n++) Write(f, n * 100);
    ds_vdisk_co_put_data_file(&vd_, f);
    ASSERT_TRUE(WaitFor([&] { return ds_async_repl_pending(r_) == 0; }));
    auto changes = Pull();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].mask, 0x78u) << "size, used, mtime, ctime";
    EXPECT_EQ(changes[0].ino, 21u);
    EXPECT_EQ(changes[0].size, 1000u);
  });
}

// The only file-job thread is held while the item reads the attributes of
// its change: a write scheduled then comes as a second change, later.
class DsAsyncReplOneThreadTest : public DsAsyncReplTest {
 public:
  // Set in the constructor so that the fixture's SetUp starts the vDisk with a single file-job
  // thread.
  DsAsyncReplOneThreadTest() { file_jobs_ = 1; }
};

TEST_F(DsAsyncReplOneThreadTest, AWriteWhileTheChangeIsQueuedComesAsASecondChange) {
  InLoop([&] {
    ds_file *f;
    ASSERT_EQ(Create(22, &f), 0);
    Write(f, 100);
    std::atomic<bool> release{false};
    ASSERT_EQ(qov_co_spawn(
                  p_,
                  [](void *a) {
                    // Occupies the single thread and spins until `release` is set, stalling the
                    // item's attribute read.
                    qov_co_migrate_to_thread(nullptr);
                    while (!static_cast<std::atomic<bool> *>(a)->load()) usleep(1000);
                    return qov_co_migrate_from_thread();
                  },
                  &release, nullptr),
              0);
    // The item holds a slot and waits for the thread to read attributes.
    ASSERT_TRUE(WaitFor([&] { return ds_repl_mgr_free_slots(mgr_) == 15; }));
    ASSERT_EQ(ds_repl_queue_len(q_), 0u);
    ASSERT_EQ(ds_async_repl_schedule_replication(r_, f, DS_ATTR_WRITE_MASK), 0);
    release = true;
    ASSERT_TRUE(WaitFor([&] { return ds_repl_queue_len(q_) == 1; }));
    // The write scheduled during the stall is not merged into the change already in progress; it
    // stays pending and is queued as a second change.
    EXPECT_EQ(ds_async_repl_pending(r_), 1u) << "the new bits wait for their own change";
    ASSERT_TRUE(WaitFor([&] { return ds_repl_queue_len(q_) == 2; }));
    EXPECT_TRUE(WaitFor([&] { return ds_async_repl_pending(r_) == 0; }));
    ds_vdisk_co_put_data_file(&vd_, f);
  });
}

// A file whose record was removed has no inode or reference: nothing is
// queued (the process does not die), and the collector tries again.
TEST_F(DsAsyncReplTest, AFileWithoutItsRecordQueuesNothingAndIsRetried) {
  InLoop([&] {
    ds_file *f;
    ASSERT_EQ(Create(23, &f), 0);
    std::string path = PathOf(23);
    uint8_t rec[DS_XATTRS_SIZE];
    // The record is saved first so it can be put back later to let the retry succeed.
    ASSERT_EQ(getxattr(path.c_str(), DS_XATTRS_NAME, rec, sizeof(rec)), ssize_t(sizeof(rec)));
    ASSERT_EQ(removexattr(path.c_str(), DS_XATTRS_NAME), 0);
    ds_file_co_close(f);  // forget the cached record
    ASSERT_EQ(ds_file_co_open(f, data_fd_, RelPathOf(23).c_str()), 0);
    Write(f, 100);
    // Three delay periods give the collector time to try and fail. It returns the slot (all 16
    // free) and keeps the change pending.
    tuvo_co_cancelable_sleep(3 * DS_ASYNC_REPL_DELAY_MS);
    EXPECT_EQ(ds_repl_queue_len(q_), 0u);
    EXPECT_EQ(ds_repl_mgr_free_slots(mgr_), 16u) << "the slot was given back";
    EXPECT_EQ(ds_async_repl_pending(r_), 1u) << "and the change is kept";
    // With the record back, the pending change is retried and queued for inode 23.
    ASSERT_EQ(setxattr(path.c_str(), DS_XATTRS_NAME, rec, sizeof(rec), 0), 0);
    ASSERT_TRUE(WaitFor([&] { return ds_repl_queue_len(q_) == 1; }));
    EXPECT_EQ(Pull()[0].ino, 23u);
    ds_vdisk_co_put_data_file(&vd_, f);
  });
}

TEST_F(DsAsyncReplTest, CancelDrainAndDestroy) {
  InLoop([&] {
    ds_file *f, *g;
    ASSERT_EQ(Create(24, &f), 0);
    ASSERT_EQ(Create(25, &g), 0);
    Write(f, 10);
    Write(g, 10);
    // Scheduling a write makes the item take a reference to `f`; cancelling the replication of
    // inode 24 drops it again.
    EXPECT_EQ(f->h.refs, 3u) << "the item holds the file";
    ds_async_repl_co_cancel_replication(r_, 24);
    EXPECT_EQ(f->h.refs, 2u);
    EXPECT_EQ(ds_async_repl_pending(r_), 1u);
    uint32_t budget = 10000;
    // The drain ends once the remaining item, file 25, has queued its change.
    EXPECT_EQ(ds_async_repl_mgr_co_drain(amgr_, &budget), 0);
    auto changes = Pull();
    ASSERT_EQ(changes.size(), 1u) << "the cancelled file queued nothing";
    EXPECT_EQ(changes[0].ino, 25u);

    // Destroyed with an item pending: it ends without a change.
    Write(f, 20);
    // The pending item of `f` is dropped without queuing a change, and its reference is released
    // (refs back to 2).
    ds_async_repl_co_destroy(r_);
    // The fixture no longer holds the replicator destroyed here.
    r_ = nullptr;
    EXPECT_EQ(ds_repl_queue_len(q_), 1u);
    EXPECT_EQ(f->h.refs, 2u);
    ds_vdisk_co_put_data_file(&vd_, f);
    ds_vdisk_co_put_data_file(&vd_, g);
  });
}

}  // namespace
