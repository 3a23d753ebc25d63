// Windows locks on an in-process lock store (ls/testing/ls_store_fixture.h),
// for what a daemon cannot be made to show: a commit whose journal write
// fails answers 10; operations on a cold cache wait only before their first
// change, wherever their own key lands; the walk bounded by the request's
// file and range answers as a check of every lock would, over random
// requests across restarts; the checkpoint timer.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/testing/ls_store_fixture.h"
#include "platform/qov_io/testing/qov_test_log.h"
#include "qov_io/time.h"

namespace {

class LsWinStoreTest : public LsStoreTest {
 protected:
  // Locks of host h0 on file 7 over many leaves, and the store reopened:
  // every walk of the file has to read them.
  void FillFile7AndRestart() {
    std::vector<std::unique_ptr<Call>> calls;
    for (uint64_t i = 0; i < 300; i++) calls.push_back(Start(LsLockReq(LsLock("h0", 7, 1000 * i, 100, LS_LOCK_READ))));
    for (auto &c : calls) ASSERT_EQ(Wait(std::move(c)).status(), 0u);
    Restart();
  }
};

// The Part answered a lock or unlock whose commit failed with the status
// its operation set (0), though nothing of it became durable.
TEST_F(LsWinStoreTest, CommitThatFailsAnswers10AndLeavesNothingDurable) {
  Open();
  ASSERT_EQ(Do(LsLockReq(LsLock("a", 5, 0, 100, LS_LOCK_READ))).status(), 0u);
  fs_->FailWritesFrom(1, EIO);
  QovLogCapture log;
  const struct {
    const char *what;
    LsBytes req;
    uint32_t want;
  } rows[] = {
      {"lock", LsLockReq(LsLock("b", 5, 200, 100, LS_LOCK_WRITE)), LS_STATUS_FAILED},
      {"lock that changes nothing (conflict)", LsLockReq(LsLock("c", 5, 0, 100, LS_LOCK_WRITE)), LS_STATUS_CONFLICT},
      {"unlock", LsTestReq(LS_UNLOCK_REQ, LsLock("a", 5, 0, 100, LS_LOCK_READ)), LS_STATUS_FAILED},
      {"lock after the journal failed", LsLockReq(LsLock("d", 5, 400, 100, LS_LOCK_WRITE)), LS_STATUS_FAILED},
  };
  for (const auto &row : rows) EXPECT_EQ(Do(row.req).status(), row.want) << row.what;
  EXPECT_TRUE(log.contains("Failed to handle bt storage req: 6 (I/O error)")) << log.all();
  Restart(/*power_loss=*/true);
  // Only what was acknowledged: a's lock, and neither b's nor d's.
  for (const auto &[start, want] : std::vector<std::pair<uint64_t, uint32_t>>{{0, 1}, {200, 0}, {400, 0}})
    EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, LsLock("e", 5, start, 100, LS_LOCK_WRITE))).status(), want) << start;
}

// Each case runs on a store just reopened, so that every block it needs is
// read first. File 7 holds locks over several leaves, zero-length ones among
// them. A lock that created its host record and then had to wait for the
// leaf of its own key would stop the process in the engine.
TEST_F(LsWinStoreTest, OperationsOnAColdCacheWaitOnlyBeforeTheirFirstChange) {
  Open();
  std::vector<std::unique_ptr<Call>> calls;
  for (uint64_t f : {6, 7, 8})
    for (uint64_t i = 0; i < (f == 7 ? 150u : 40u); i++)
      calls.push_back(Start(LsLockReq(LsLock("h0", f, 1000 * i, 100, LS_LOCK_READ, 1 + i % 2))));
  calls.push_back(Start(LsLockReq(LsLock("h0", 7, 60000, 0, LS_LOCK_WRITE, 1))));
  calls.push_back(Start(LsLockReq(LsLock("h1", 7, 60000, 0, LS_LOCK_WRITE, 1))));
  calls.push_back(Start(LsLockReq(LsLock("h0", 7, 200500, 10, LS_LOCK_WRITE, 3, {"one", "two!", "three"}))));
  for (auto &c : calls) ASSERT_EQ(Wait(std::move(c)).status(), 0u);

  const struct {
    const char *what;
    LsBytes req;
    uint32_t want;
  } cases[] = {
      {"new host, between two locks", LsLockReq(LsLock("n1", 7, 60500, 100, LS_LOCK_READ)), 0},
      {"new host, past the file's last lock", LsLockReq(LsLock("n1", 7, 1ull << 40, 100, LS_LOCK_WRITE)), 0},
      {"new host, start 0 length 0", LsLockReq(LsLock("n2", 7, 0, 0, LS_LOCK_WRITE)), 0},
      {"new host, length 0 where locks start", LsLockReq(LsLock("n3", 7, 60000, 0, LS_LOCK_WRITE)), 0},
      {"new host, a file without locks", LsLockReq(LsLock("n4", 9, 5, 5, LS_LOCK_WRITE)), 0},
      {"new host, conflict in the file's middle", LsLockReq(LsLock("n5", 7, 75050, 10, LS_LOCK_WRITE)), 1},
      {"conflict with a lock that starts before the request",
       LsLockReq(LsLock("n5", 7, 149090, 1000, LS_LOCK_WRITE)), 1},
      {"known host, a second reference", LsLockReq(LsLock("h0", 7, 90000, 100, LS_LOCK_READ, 1)), 0},
      {"unlock in the file's middle", LsTestReq(LS_UNLOCK_REQ, LsLock("h0", 7, 30000, 100, LS_LOCK_READ, 1)), 0},
      {"free all of a host over every leaf", LsFreeAllReq(LsLock("h1", 0, 0, 0, 0)), UINT32_MAX},
  };
  for (const auto &c : cases) {
    Restart();
    EXPECT_EQ(Do(c.req).status(), c.want) << c.what;
  }
  // A test meets the lock whose opaque block is not in memory.
  Restart();
  Reply r = Do(LsTestReq(LS_TEST_REQ, LsLock("n6", 7, 200505, 1, LS_LOCK_READ)));
  EXPECT_EQ(r.status(), 1u);
  EXPECT_EQ(LsTestReplyItems(r.bytes), (std::vector<std::string>{"one", "two!", "three"}));
  Restart();
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, LsLock("n6", 7, 60000, 0, LS_LOCK_WRITE))).status(), 0u);  // h1's went
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, LsLock("n6", 7, 30050, 1, LS_LOCK_WRITE))).status(), 0u);  // unlocked
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, LsLock("n6", 7, 31050, 1, LS_LOCK_WRITE))).status(), 1u);
}

// A walk on a cold tree reads it leaf by leaf and goes on where it waited:
// free all of h0 gathers its list twice (one pass that waited, one that
// did not), not once for every leaf it had to read. Each pass logs the
// line for its Windows and its share-mode part.
TEST_F(LsWinStoreTest, ColdWalkGoesOnWhereItWaited) {
  Open();
  FillFile7AndRestart();
  QovLogCapture log(QOV_LOG_DEBUG);
  EXPECT_EQ(Do(LsFreeAllReq(LsLock("h0", 0, 0, 0, 0))).bytes.size(), 32u);
  std::string all = log.all();
  size_t passes = 0;
  for (size_t at = all.find("Prepare free all list"); at != std::string::npos;
       at = all.find("Prepare free all list", at + 1))
    passes++;
  EXPECT_EQ(passes, 2u * 2) << all.substr(0, 2000);
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, LsLock("n1", 7, 0, 0 - 1ull, LS_LOCK_WRITE))).status(), 0u);
}

// While a long walk waits for its leaves, another request takes a lock in
// the part it has passed. The walk answers from a pass that sees it: of two
// conflicting locks only one is granted.
TEST_F(LsWinStoreTest, WalkThatWaitedSeesWhatChangedMeanwhile) {
  Open();
  FillFile7AndRestart();
  // A reads over the whole file (no conflict with h0's reads); B writes a
  // gap of the first leaf, which A's read covers.
  auto a = Start(LsLockReq(LsLock("A", 7, 0, 400000, LS_LOCK_READ)));
  auto b = Start(LsLockReq(LsLock("B", 7, 500, 10, LS_LOCK_WRITE)));
  // Usually the short walk ends first and B's lock comes in behind A's
  // position; on a busy machine A's reads may all complete first.
  uint32_t sb = Wait(std::move(b)).status(), sa = Wait(std::move(a)).status();
  EXPECT_EQ(sa + sb, 1u) << "A " << sa << ", B " << sb << ": exactly one is granted";
}

// The Windows rules checked over every lock, as the model of the test.
class Model {
 public:
  using Key = std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t>;  // host owner file start len type

  uint32_t LsLock(const LsLockArgs &a) {
    if (Conflict(a)) return LS_STATUS_CONFLICT;
    int &n = recs_[KeyOf(a, a.type)];
    if (n >= 64) return LS_STATUS_REF_LIMIT;
    n++;
    return LS_STATUS_OK;
  }
  uint32_t Unlock(const LsLockArgs &a) {
    for (uint32_t t : {LS_LOCK_WRITE, LS_LOCK_READ}) {
      auto it = recs_.find(KeyOf(a, t));
      if (it == recs_.end()) continue;
      if (--it->second == 0) recs_.erase(it);
      return LS_STATUS_OK;
    }
    return LS_STATUS_NOT_FOUND;
  }
  uint32_t Test(const LsLockArgs &a) const { return Conflict(a) ? LS_STATUS_CONFLICT : LS_STATUS_OK; }

 private:
  static Key KeyOf(const LsLockArgs &a, uint32_t type) { return {a.owner, a.owner_id, a.file_id, a.start, a.len, type}; }
  static bool Zero(uint64_t start, uint64_t len) { return start == 0 && len == 0; }
  bool Conflict(const LsLockArgs &a) const {
    for (const auto &[k, n] : recs_) {
      const auto &[host, owner, file, start, len, type] = k;
      if (file != a.file_id || Zero(start, len) || Zero(a.start, a.len)) continue;
      if (start > a.start + a.len - 1 || a.start > start + len - 1) continue;
      bool mine = host == a.owner && owner == a.owner_id;
      if (mine ? a.type != LS_LOCK_READ : (a.type != LS_LOCK_READ || type != LS_LOCK_READ)) return true;
    }
    return false;
  }
  std::map<Key, int> recs_;
};

// Random locks, unlocks and tests of three hosts on three files; file ids
// and starts chosen so that their byte order differs from their order as
// numbers. Every answer must be the model's, on a warm and on a cold cache.
TEST_F(LsWinStoreTest, BoundedWalkAnswersAsEveryLockWould) {
  Open();
  Model model;
  std::mt19937_64 rng(20261214);
  const uint64_t files[] = {1, 256, 257};
  const uint64_t starts[] = {0, 1, 100, 255, 256, 300, 511, 512, 1000, 65536, 1ull << 40};
  const uint64_t lens[] = {0, 1, 50, 256, 1000, 0 /* to the end */};
  const char *hosts[] = {"h1", "h2", "h3"};
  auto pick = [&](auto &arr) { return arr[rng() % (sizeof arr / sizeof arr[0])]; };
  for (int i = 0; i < 1200; i++) {
    if (i == 400 || i == 800) Restart();
    uint64_t start = pick(starts);
    size_t li = rng() % (sizeof lens / sizeof lens[0]);
    uint64_t len = li == 5 ? 0 - start : lens[li];
    LsLockArgs a = LsLock(pick(hosts), pick(files), start, len, rng() % 3 ? LS_LOCK_READ : LS_LOCK_WRITE, 1 + rng() % 2);
    uint32_t op = uint32_t(rng() % 4), want, got;
    if (op < 2) {
      want = model.LsLock(a);
      got = Do(LsLockReq(a)).status();
    } else if (op == 2) {
      want = model.Unlock(a);
      got = Do(LsTestReq(LS_UNLOCK_REQ, a)).status();
    } else {
      want = model.Test(a);
      got = Do(LsTestReq(LS_TEST_REQ, a)).status();
    }
    ASSERT_EQ(got, want) << "step " << i << " op " << op << " " << a.owner << "/" << a.owner_id << " file "
                         << a.file_id << " " << a.start << "+" << a.len << " type " << a.type;
  }
}

// The timer after a commit with `modified` blocks (threshold 4000, timeout
// 10 s): armed for the timeout unless armed already, at once from the
// threshold on, untouched with none.
TEST_F(LsWinStoreTest, CheckpointTimerFollowsTheModifiedBlocks) {
  Open();
  ls_bt_stor *st = srv_.stor;
  ASSERT_EQ(st->chkpt_threshold, 4000u);
  ASSERT_EQ(st->chkpt_timeout_ms, 10000u);
  const struct {
    const char *what;
    uint32_t modified;
    bool pending;
    int64_t min_ms, max_ms;  // when it fires, from now
    bool same_expiry;        // as before the call
  } rows[] = {
      {"none: left alone", 0, false, 0, 0, false},
      {"3999: armed for the timeout", 3999, true, 9000, 10000, false},
      {"3999 again: keeps its expiry", 3999, true, 0, 10000, true},
      {"none while armed: keeps its expiry", 0, true, 0, 10000, true},
      {"4000: at once", 4000, true, -1000, 0, false},
  };
  for (const auto &row : rows) {
    InLoop([&] {
      uint64_t before = st->chkpt_timer.priv_expires;
      ls_bt_stor_chkpt_timer_arm(st, row.modified);
      EXPECT_EQ(timer_pending(&st->chkpt_timer), row.pending) << row.what;
      if (!row.pending) return;
      int64_t in_ms = (int64_t(st->chkpt_timer.priv_expires) - int64_t(qov_time_mono_us())) / 1000;
      EXPECT_GE(in_ms, row.min_ms) << row.what;
      EXPECT_LE(in_ms, row.max_ms) << row.what;
      if (row.same_expiry) {
        EXPECT_EQ(st->chkpt_timer.priv_expires, before) << row.what;
      }
    });
  }
  // A lock's commit arms it.
  InLoop([&] { del_timer_sync(&st->chkpt_timer); });
  ASSERT_EQ(Do(LsLockReq(LsLock("a", 5, 0, 100, LS_LOCK_READ))).status(), 0u);
  InLoop([&] { EXPECT_TRUE(timer_pending(&st->chkpt_timer)); });
}

}  // namespace
