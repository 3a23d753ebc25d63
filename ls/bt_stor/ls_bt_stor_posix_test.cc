// POSIX locks, blocking locks, reservations, free all and the control
// operations on an in-process lock store (ls/testing/ls_store_fixture.h),
// for what a daemon cannot be made to show: every operation on a cold
// cache over trees of two levels waits only before its first change (the
// engine stops the process otherwise), free all included; a commit that
// fails answers 10; a lock whose host record is gone is listed as orphaned
// and removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/testing/ls_store_fixture.h"
#include "platform/qov_io/testing/qov_test_log.h"
#include "stor/qov_btree.h"
#include "stor/qov_stor_data.h"

namespace {

const uint32_t R = LS_LOCK_READ, W = LS_LOCK_WRITE;
const ls_addr kCallback{LS_ADDR_IPV4, 0x0100007f, 4045, {}};

LsLockArgs Px(const std::string &owner, uint64_t file, uint64_t start, uint64_t len, uint32_t type,
              std::vector<std::string> items = {}, uint64_t owner_id = 1) {
  return LsPosixLock(owner, file, start, len, type, std::move(items), owner_id);
}
const auto &Sh = LsShare;

// A long owner handle: few reservations fill a leaf.
std::string Handle(int i) { return std::to_string(i) + std::string(1000, 'h'); }

class LsPosixStoreTest : public LsStoreTest {
 protected:
  void DoAll(const std::vector<LsBytes> &reqs, uint32_t want) {
    std::vector<std::unique_ptr<Call>> calls;
    for (const LsBytes &q : reqs) calls.push_back(Start(q));
    for (auto &c : calls) ASSERT_EQ(Wait(std::move(c)).status(), want);
  }
  // Host h0 holds records of every kind over several leaves of each tree;
  // h1 holds the write lock h0's queued requests wait for, and some of
  // each kind beside them.
  void FillTwoLevels() {
    std::vector<LsBytes> ok, queued;
    for (uint64_t i = 0; i < 700; i++) ok.push_back(LsLockReq(Px(i % 7 ? "h0" : "h1", 7, 100 * i, 50, R)));
    for (uint64_t i = 0; i < 60; i++) ok.push_back(LsLockReq(LsLock(i % 6 ? "h0" : "h1", 8, 100 * i, 50, R)));
    for (int i = 0; i < 90; i++) ok.push_back(LsShareReq(LS_SHARE_REQ, Sh(i % 9 ? "h0" : "h1", Handle(i), 9, 1, 0)));
    ok.push_back(LsLockReq(Px("h1", 10, 0, 0, W)));
    for (uint64_t i = 0; i < 300; i++)
      queued.push_back(LsBlockingLockReq(Px("h0", 10, 10 * i, 5, W, {"q" + std::to_string(i)}), kCallback));
    DoAll(ok, 0);
    DoAll(queued, LS_STATUS_QUEUED);
  }
};

// Each case on a store just reopened: every block it needs is read first.
TEST_F(LsPosixStoreTest, OperationsOnAColdCacheWaitOnlyBeforeTheirFirstChange) {
  Open();
  FillTwoLevels();
  DoAll({LsLockReq(Px("h0", 7, 200005, 10, W, {"held", "items"}))}, 0);
  const struct {
    const char *what;
    LsBytes req;
    uint32_t want;
  } cases[] = {
      {"new host, POSIX lock in the file's middle", LsLockReq(Px("n1", 7, 35060, 10, W)), 0},
      {"new host, POSIX lock past the file's end", LsLockReq(Px("n2", 7, 1ull << 40, 10, W)), 0},
      {"new host, POSIX conflict", LsLockReq(Px("n3", 7, 35000, 10, W)), 1},
      {"known host re-locks its range", LsLockReq(Px("h0", 7, 35100, 50, W)), 0},
      {"POSIX unlock in the middle", LsTestReq(LS_UNLOCK_REQ, Px("h0", 7, 20100, 50, R)), 0},
      {"new host, blocking lock queued", LsBlockingLockReq(Px("n4", 10, 5000, 1, W), kCallback), 3},
      {"new host, blocking lock granted", LsBlockingLockReq(Px("n5", 11, 0, 1, W), kCallback), 0},
      {"cancel of a queued request", LsTestReq(LS_CANCEL_REQ, Px("h0", 10, 1500, 5, W)), 0},
      {"new host, reservation", LsShareReq(LS_SHARE_REQ, Sh("n6", Handle(1000), 9, 1, 0)), 0},
      {"reservation updated", LsShareReq(LS_SHARE_REQ, Sh("h0", Handle(44), 9, 3, 0)), 0},
      {"unshare", LsShareReq(LS_UNSHARE_REQ, Sh("h0", Handle(46), 9, 0, 0)), 0},
  };
  for (const auto &c : cases) {
    Restart();
    EXPECT_EQ(Do(c.req).status(), c.want) << c.what;
  }
  Restart();
  Reply r = Do(LsTestReq(LS_TEST_REQ, Px("n7", 7, 200010, 1, R)));
  EXPECT_EQ(r.status(), 1u);
  EXPECT_EQ(LsTestReplyItems(r.bytes), (std::vector<std::string>{"held", "items"}));
  Restart();
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, Px("n7", 7, 20100, 1, W))).status(), 0u) << "unlocked";
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, Px("n7", 7, 35100, 1, R))).status(), 1u) << "re-locked as write";
  EXPECT_EQ(Do(LsTestReq(LS_CANCEL_REQ, Px("h0", 10, 1500, 5, W))).status(), 9u) << "cancelled";
}

// Free all of h0 on a cold cache over trees of two levels: every lock and
// reservation of h0 goes in one collection and one commit; its queued
// requests stay; h1 keeps all it has.
TEST_F(LsPosixStoreTest, FreeAllOnAColdCacheOverEveryKind) {
  Open();
  FillTwoLevels();
  Restart();
  QovLogCapture log;
  EXPECT_EQ(Do(LsFreeAllReq(LsLock("h0", 0, 0, 0, 0))).bytes.size(), 32u);
  EXPECT_FALSE(log.contains("Failed to free all")) << log.all().substr(0, 2000);
  Restart(/*power_loss=*/true);
  const struct {
    const char *what;
    LsBytes req;
    uint32_t want;
  } after[] = {
      {"h0's POSIX lock went", LsTestReq(LS_TEST_REQ, Px("x", 7, 100, 1, W)), 0},
      {"h1's POSIX lock stays", LsTestReq(LS_TEST_REQ, Px("x", 7, 0, 1, W)), 1},
      {"h0's Windows lock went", LsTestReq(LS_TEST_REQ, LsLock("x", 8, 100, 1, W)), 0},
      {"h1's Windows lock stays", LsTestReq(LS_TEST_REQ, LsLock("x", 8, 0, 1, W)), 1},
      {"h0's reservations went", LsShareReq(LS_UNSHARE_REQ, Sh("h0", Handle(1), 9, 0, 0)), 9},
      {"h1's reservation stays", LsShareReq(LS_UNSHARE_REQ, Sh("h1", Handle(9), 9, 0, 0)), 0},
      {"h0's queued request stays", LsTestReq(LS_CANCEL_REQ, Px("h0", 10, 2990, 5, W)), 0},
  };
  for (const auto &a : after) EXPECT_EQ(Do(a.req).status(), a.want) << a.what;
}

// Requests whose commit fails answer 10 and leave nothing durable.
TEST_F(LsPosixStoreTest, CommitThatFailsAnswers10) {
  Open();
  ASSERT_EQ(Do(LsLockReq(Px("a", 5, 0, 100, W))).status(), 0u);
  ASSERT_EQ(Do(LsBlockingLockReq(Px("q", 5, 0, 100, W), kCallback)).status(), LS_STATUS_QUEUED);
  ASSERT_EQ(Do(LsShareReq(LS_SHARE_REQ, Sh("s", "s", 6, 1, 0))).status(), 0u);
  fs_->FailWritesFrom(1, EIO);
  const struct {
    const char *what;
    LsBytes req;
  } rows[] = {
      {"POSIX lock", LsLockReq(Px("b", 5, 200, 100, W))},
      {"queueing", LsBlockingLockReq(Px("c", 5, 0, 100, W), kCallback)},
      {"cancel", LsTestReq(LS_CANCEL_REQ, Px("q", 5, 0, 100, W))},
      {"share", LsShareReq(LS_SHARE_REQ, Sh("t", "t", 7, 1, 0))},
      {"unshare", LsShareReq(LS_UNSHARE_REQ, Sh("s", "s", 6, 0, 0))},
      {"POSIX unlock", LsTestReq(LS_UNLOCK_REQ, Px("a", 5, 0, 100, W))},
  };
  for (const auto &row : rows) EXPECT_EQ(Do(row.req).status(), LS_STATUS_FAILED) << row.what;
  EXPECT_EQ(Do(LsFreeAllReq(LsLock("a", 0, 0, 0, 0))).bytes.size(), 32u);
  Restart(/*power_loss=*/true);
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, Px("x", 5, 250, 1, R))).status(), 0u) << "b's lock";
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, Px("x", 5, 50, 1, R))).status(), 1u) << "a's lock";
  EXPECT_EQ(Do(LsTestReq(LS_CANCEL_REQ, Px("c", 5, 0, 100, W))).status(), 9u) << "c's queueing";
  EXPECT_EQ(Do(LsTestReq(LS_CANCEL_REQ, Px("q", 5, 0, 100, W))).status(), 0u) << "q's queued request";
  EXPECT_EQ(Do(LsShareReq(LS_UNSHARE_REQ, Sh("t", "t", 7, 0, 0))).status(), 9u) << "t's reservation";
  EXPECT_EQ(Do(LsShareReq(LS_UNSHARE_REQ, Sh("s", "s", 6, 0, 0))).status(), 0u) << "s's reservation";
}

// Opaque blocks follow their records: a POSIX re-lock of its own range
// releases the old block for the new one; an unlock, a cancel, a free all
// and a removal of a lock of three references release theirs.
TEST_F(LsPosixStoreTest, OpaqueBlocksGoWithTheirRecords) {
  Open();
  auto blocks = [&] {
    uint64_t n = 0;
    InLoop([&] { n = qov_stor_data_blocks_allocated(&srv_.stor->bts.data); });
    return n;
  };
  const uint64_t base = blocks();
  const struct {
    const char *what;
    LsBytes req;
    uint32_t want;
    uint64_t held;  // opaque blocks held after it
  } rows[] = {
      {"POSIX lock with items", LsLockReq(Px("a", 5, 0, 100, R, {"one"})), 0, 1},
      {"re-lock with new items", LsLockReq(Px("a", 5, 0, 100, W, {"two", "2"})), 0, 1},
      {"re-lock without items", LsLockReq(Px("a", 5, 0, 100, R)), 0, 0},
      {"re-lock with items again", LsLockReq(Px("a", 5, 0, 100, W, {"three"})), 0, 1},
      {"queued with items", LsBlockingLockReq(Px("b", 5, 0, 100, W, {"q"}), kCallback), 3, 2},
      {"cancelled", LsTestReq(LS_CANCEL_REQ, Px("b", 5, 0, 100, W)), 0, 1},
      {"unlocked", LsTestReq(LS_UNLOCK_REQ, Px("a", 5, 0, 100, W)), 0, 0},
      {"POSIX lock for free all", LsLockReq(Px("c", 6, 0, 100, W, {"f"})), 0, 1},
      {"Windows lock of c", LsLockReq(LsLock("c", 7, 0, 100, W, 1, {"w"})), 0, 2},
      {"reservation of c", LsShareReq(LS_SHARE_REQ, Sh("c", "h", 8, 1, 0)), 0, 2},
      {"first reference of d", LsLockReq(LsLock("d", 9, 0, 100, R, 1, {"r1"})), 0, 3},
      {"second reference of d", LsLockReq(LsLock("d", 9, 0, 100, R, 1, {"r2"})), 0, 4},
      {"third reference of d", LsLockReq(LsLock("d", 9, 0, 100, R, 1, {"r3"})), 0, 5},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(Do(row.req).status(), row.want) << row.what;
    EXPECT_EQ(blocks() - base, row.held) << row.what;
  }
  EXPECT_EQ(Do(LsFreeAllReq(LsLock("c", 0, 0, 0, 0))).bytes.size(), 32u);
  EXPECT_EQ(blocks() - base, 3u) << "c's POSIX and Windows blocks";
  Reply page = Do(LsSearchReq(9, 55));
  ls_ctrl_search_entry e;
  ASSERT_EQ(page.bytes.size(), 64u + 120 + 2);
  memcpy(&e, page.bytes.data() + 64, sizeof e);
  EXPECT_EQ(e.refcnt, 3u);
  EXPECT_EQ(Do(LsRemoveReq(e.epoch, e.lock_id)).status(), 0u);
  EXPECT_EQ(blocks(), base) << "the three references' blocks";
}

// A lock whose host record is gone (deleted here behind the server's
// back): the search lists it without name, address or client epoch, and
// the removal deletes it (no host reference to drop) with 0.
TEST_F(LsPosixStoreTest, OrphanedLockIsListedAndRemoved) {
  Open();
  ASSERT_EQ(Do(LsLockReq(LsLock("gone", 3, 0, 100, W, 1, {"item"}))).status(), 0u);
  ASSERT_EQ(Do(LsLockReq(LsLock("kept", 3, 500, 100, W))).status(), 0u);
  int rc = RunCo([&] {
    qov_co_event ev;
    qov_co_event_init(&ev);
    qov_stor_clnt c;
    qov_stor_clnt_init(&c, nullptr, nullptr);  // synchronous reads
    int rc = qov_btree_delete_vkey(ls_bt_stor_hosts_btree(&srv_), &c, "gone", 5);
    c.cb = [](qov_stor_clnt *, void *ev) { qov_co_event_set(static_cast<qov_co_event *>(ev)); };
    c.cb_arg = &ev;
    if (qov_stor_blk_cache_commit(&srv_.stor->bts.cache, &c) == QOV_STOR_CLNT_PENDING) qov_co_event_wait(&ev);
    qov_stor_clnt_fini(&c);
    qov_co_event_fini(&ev);
    return rc;
  });
  ASSERT_EQ(rc, 0);
  Restart();
  QovLogCapture log;
  Reply r = Do(LsSearchReq(0, 55));
  ASSERT_EQ(r.status(), 0u);
  ls_ctrl_search_reply head;
  memcpy(&head, r.bytes.data(), sizeof head);
  ASSERT_EQ(head.count, 2u);
  ls_ctrl_search_entry orphan, kept;
  memcpy(&orphan, r.bytes.data() + 64, sizeof orphan);
  memcpy(&kept, r.bytes.data() + 64 + 120, sizeof kept);
  EXPECT_EQ(orphan.name_len, 0u);
  EXPECT_EQ(orphan.name_off, 0u);
  EXPECT_EQ(orphan.owner_addr.kind, 0u);
  EXPECT_EQ(orphan.client_epoch, 0u);
  EXPECT_EQ(kept.name_len, 5u);
  EXPECT_EQ(r.bytes.size(), 64u + 240 + 5);
  EXPECT_TRUE(log.contains("Found orphaned Windows BRLock without host name: host_id=1.1, file_id=3, start=0, "
                           "length=100, owner_id=1, lock_type=write"))
      << log.all();
  EXPECT_EQ(Do(LsRemoveReq(orphan.epoch, orphan.lock_id)).status(), 0u);
  EXPECT_TRUE(log.contains("Host not found for epoch=1, id=1")) << log.all();
  Restart(/*power_loss=*/true);
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, LsLock("x", 3, 0, 100, W))).status(), 0u) << "the range is free";
  EXPECT_EQ(Do(LsTestReq(LS_TEST_REQ, LsLock("x", 3, 500, 100, W))).status(), 1u);
}

}  // namespace
