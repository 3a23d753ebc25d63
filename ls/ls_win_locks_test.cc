// Windows byte-range locks end to end: tarsel-tuvo-ls in a devcluster host,
// run as its start program runs it, and the lock protocol from inside the
// host's network. The rules as one table of requests with their ls_status;
// a test naming the holder's items; locks and host ids across a restart
// after SIGKILL; free all of one host.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/ls_test_msgs.h"
#include "ls/testing/ls_host_test.h"

namespace {

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Lock arguments with the items before the owner id.
LsLockArgs Lk(const std::string &owner, uint64_t file, uint64_t start, uint64_t len, uint32_t type,
              std::vector<std::string> items = {}, uint64_t owner_id = 1) {
  return LsLock(owner, file, start, len, type, owner_id, std::move(items));
}

class LsWinLocksTest : public LsDaemonTestBase {};

// One row a request: the status it gets and, for a test, the holder's
// items it names. The rows build on each other, one file per rule.
TEST_F(LsWinLocksTest, RulesAsOneTable) {
  StartDaemon();
  struct Row {
    std::string what;
    LsBytes req;
    uint32_t status;
    std::vector<std::string> items;  // of a test reply
  };
  auto lock = [](const LsLockArgs &a) { return LsLockReq(a); };
  auto unlock = [](const LsLockArgs &a) { return LsTestReq(LS_UNLOCK_REQ, a); };
  auto test = [](const LsLockArgs &a) { return LsTestReq(LS_TEST_REQ, a); };
  const uint32_t R = LS_LOCK_READ, W = LS_LOCK_WRITE;
  std::vector<Row> rows = {
      // Identical reads of one owner stack, each reference with its items;
      // a test names the last reference's, an unlock drops the last one.
      {"A reads 0-99", lock(Lk("A", 11, 0, 100, R, {"a-1"})), 0, {}},
      {"A reads 0-99 again", lock(Lk("A", 11, 0, 100, R, {"a-2", "x"})), 0, {}},
      {"B's test names the second reference", test(Lk("B", 11, 0, 100, W)), 1, {"a-2", "x"}},
      {"A unlocks once", unlock(Lk("A", 11, 0, 100, R)), 0, {}},
      {"the first reference is left", test(Lk("B", 11, 0, 100, W)), 1, {"a-1"}},
      {"A unlocks again", unlock(Lk("A", 11, 0, 100, R)), 0, {}},
      {"nothing is left", test(Lk("B", 11, 0, 100, W)), 0, {}},
      // Owners and types.
      {"A reads 0-99", lock(Lk("A", 12, 0, 100, R)), 0, {}},
      {"A's own write over its read", lock(Lk("A", 12, 50, 100, W)), 1, {}},
      {"A's own read over its read", lock(Lk("A", 12, 50, 100, R)), 0, {}},
      {"B reads over A's read", lock(Lk("B", 12, 50, 100, R)), 0, {}},
      {"B writes over A's read", lock(Lk("B", 12, 50, 100, W)), 1, {}},
      {"another owner of A's host writes", lock(Lk("A", 12, 90, 5, W, {}, 2)), 1, {}},
      // Start 0 and length 0: never conflicts, never blocks.
      {"A writes 0/0", lock(Lk("A", 13, 0, 0, W)), 0, {}},
      {"B writes 0-999 beside it", lock(Lk("B", 13, 0, 1000, W)), 0, {}},
      {"C writes 0/0 under B's write", lock(Lk("C", 13, 0, 0, W)), 0, {}},
      {"C tests 0/0", test(Lk("C", 13, 0, 0, W)), 0, {}},
      // A length of 0 at 100 meets a lock that covers 99 and 100.
      {"A writes 50-149", lock(Lk("A", 14, 50, 100, W)), 0, {}},
      {"B, length 0 at 100, against 50-149", lock(Lk("B", 14, 100, 0, R)), 1, {}},
      {"A unlocks 50-149", unlock(Lk("A", 14, 50, 100, W)), 0, {}},
      {"A writes 100-149", lock(Lk("A", 14, 100, 50, W)), 0, {}},
      {"B, length 0 at 100, against 100-149", lock(Lk("B", 14, 100, 0, R)), 0, {}},
      // Unlock names a range: the write lock goes before the read lock.
      {"A writes 0-99", lock(Lk("A", 16, 0, 100, W)), 0, {}},
      {"A reads 0-99 under its write", lock(Lk("A", 16, 0, 100, R)), 0, {}},
      {"B's read meets the write", test(Lk("B", 16, 0, 100, R)), 1, {}},
      {"A unlocks (asking for read)", unlock(Lk("A", 16, 0, 100, R)), 0, {}},
      {"the write went", test(Lk("B", 16, 0, 100, R)), 0, {}},
      {"the read is left", test(Lk("B", 16, 0, 100, W)), 1, {}},
      {"A unlocks (asking for write)", unlock(Lk("A", 16, 0, 100, W)), 0, {}},
      {"nothing is left", test(Lk("B", 16, 0, 100, W)), 0, {}},
      // Not found.
      {"an unknown lock", unlock(Lk("A", 16, 500, 100, R)), 9, {}},
      {"a host without a record", unlock(Lk("nobody", 12, 0, 100, R)), 9, {}},
  };
  // 64 references at most; after one unlock a new one is taken.
  for (int i = 1; i <= 64; i++)
    rows.push_back({"reference " + std::to_string(i), lock(Lk("A", 15, 0, 10, R, {"r" + std::to_string(i)})), 0, {}});
  rows.push_back({"the 65th reference", lock(Lk("A", 15, 0, 10, R, {"r65"})), 2, {}});
  rows.push_back({"its test names the 64th", test(Lk("B", 15, 0, 10, W)), 1, {"r64"}});
  rows.push_back({"one unlock", unlock(Lk("A", 15, 0, 10, R)), 0, {}});
  rows.push_back({"a new reference", lock(Lk("A", 15, 0, 10, R, {"new"})), 0, {}});
  rows.push_back({"its test names it", test(Lk("B", 15, 0, 10, W)), 1, {"new"}});
  rows.push_back({"one more is refused", lock(Lk("A", 15, 0, 10, R)), 2, {}});

  for (const Row &row : rows) {
    LsTestClient::Reply r = Call(row.req);
    EXPECT_EQ(U32At(r.bytes, 32), row.status) << row.what;
    if (U32At(row.req, 4) == LS_TEST_REQ) {
      EXPECT_EQ(LsTestReplyItems(r.bytes), row.items) << row.what;
    }
  }
}

// A test against a lock whose last reference carries three items: status
// 1, count 3 at 120, the descriptors at 124 and the items' bytes behind
// them, as they were sent.
TEST_F(LsWinLocksTest, TestHandsBackTheHoldersItems) {
  StartDaemon();
  const std::vector<std::string> items = {std::string("\0\1\2\3", 4), std::string(3000, 'x'), "z"};
  ASSERT_EQ(Status(LsLockReq(Lk("A", 20, 100, 50, LS_LOCK_WRITE, {"earlier"}))), 0u);
  ASSERT_EQ(Status(LsLockReq(Lk("A", 20, 0, 1000, LS_LOCK_READ, {"first ref"}))), 0u);
  ASSERT_EQ(Status(LsLockReq(Lk("A", 20, 0, 1000, LS_LOCK_READ, items))), 0u);
  // Keys in order of their starts: the read on 0-999 comes first.
  LsTestClient::Reply r = Call(LsTestReq(LS_TEST_REQ, Lk("B", 20, 120, 1, LS_LOCK_WRITE)));
  EXPECT_EQ(U32At(r.bytes, 32), 1u);
  ASSERT_EQ(r.bytes.size(), 128u + 8 * 3 + 4 + 3000 + 1);
  EXPECT_EQ(r.bytes[120], 3u);
  EXPECT_EQ(U32At(r.bytes, 124), 4u);
  EXPECT_EQ(U32At(r.bytes, 128), 128u + 24) << "the first item right behind the descriptors";
  EXPECT_EQ(LsTestReplyItems(r.bytes), items);
  for (size_t off = 36; off < 120; off++) EXPECT_EQ(r.bytes[off], 0) << off;
}

// The server killed with SIGKILL and started again: every lock is there
// with its items; a host first seen now gets a host id of the new epoch
// with sequence 1, the hosts known before keep theirs.
TEST_F(LsWinLocksTest, RestartKeepsLocksAndHostIds) {
  StartDaemon();
  ASSERT_EQ(Status(LsLockReq(Lk("A", 30, 0, 100, LS_LOCK_WRITE, {"held by A"}))), 0u);
  ASSERT_EQ(Status(LsLockReq(Lk("B", 31, 0, 100, LS_LOCK_READ))), 0u);
  ASSERT_EQ(Status(LsLockReq(Lk("B", 31, 0, 100, LS_LOCK_READ))), 0u);
  ASSERT_EQ(d_->Stop(SIGKILL), 128 + SIGKILL);  // its log complete
  EXPECT_TRUE(Has(d_->Log(), "Create lock entry: host_id=1.1, file_id=30")) << d_->Log();
  EXPECT_TRUE(Has(d_->Log(), "Create lock entry: host_id=1.2, file_id=31")) << d_->Log();
  StartDaemon();
  LsTestClient::Reply r = Call(LsTestReq(LS_TEST_REQ, Lk("C", 30, 50, 1, LS_LOCK_READ)));
  EXPECT_EQ(U32At(r.bytes, 32), 1u);
  EXPECT_EQ(LsTestReplyItems(r.bytes), std::vector<std::string>{"held by A"});
  EXPECT_EQ(Status(LsTestReq(LS_TEST_REQ, Lk("C", 31, 50, 1, LS_LOCK_WRITE))), 1u);
  ASSERT_EQ(Status(LsLockReq(Lk("C", 32, 0, 100, LS_LOCK_WRITE))), 0u);
  ASSERT_EQ(Status(LsLockReq(Lk("A", 33, 0, 100, LS_LOCK_WRITE))), 0u);
  // B's two references survived too: two unlocks, then none.
  for (uint32_t want : {0u, 0u, 9u}) EXPECT_EQ(Status(LsTestReq(LS_UNLOCK_REQ, Lk("B", 31, 0, 100, LS_LOCK_READ))), want);
  EXPECT_EQ(d_->Stop(), 0) << d_->Log();
  std::string log = d_->Log();
  EXPECT_TRUE(Has(log, "Create lock entry: host_id=2.1, file_id=32")) << log;
  EXPECT_TRUE(Has(log, "Create lock entry: host_id=1.1, file_id=33")) << log;
}

// Free all of host A: its Windows locks and its host record go, B's locks
// stay. Free all of a host without a record logs its Windows part's
// failure and is answered all the same.
TEST_F(LsWinLocksTest, FreeAllDropsOneHostsLocks) {
  StartDaemon("ls.log_level = 4\n");
  for (const LsLockArgs &a : {Lk("A", 40, 0, 100, LS_LOCK_READ, {"1"}), Lk("A", 40, 0, 100, LS_LOCK_READ),
                              Lk("A", 41, 0, 100, LS_LOCK_WRITE, {"2", "3"}), Lk("B", 40, 0, 100, LS_LOCK_READ),
                              Lk("B", 42, 0, 100, LS_LOCK_WRITE)})
    ASSERT_EQ(Status(LsLockReq(a)), 0u);
  LsTestClient::Reply r = Call(LsFreeAllReq(Lk("A", 0, 0, 0, 0)));
  EXPECT_EQ(r.bytes.size(), 32u);
  EXPECT_EQ(U32At(r.bytes, 28), 0u);
  const struct {
    uint64_t file;
    uint32_t want;
  } after[] = {{40, 1}, {41, 0}, {42, 1}};  // B's read on 40 and write on 42 stay
  for (const auto &a : after) EXPECT_EQ(Status(LsTestReq(LS_TEST_REQ, Lk("C", a.file, 0, 100, LS_LOCK_WRITE))), a.want);
  EXPECT_EQ(Status(LsTestReq(LS_UNLOCK_REQ, Lk("A", 40, 0, 100, LS_LOCK_READ))), 9u) << "no host record";

  r = Call(LsFreeAllReq(Lk("nobody", 0, 0, 0, 0)));
  EXPECT_EQ(r.bytes.size(), 32u);
  // A's next lock makes a new host record.
  ASSERT_EQ(Status(LsLockReq(Lk("A", 43, 0, 100, LS_LOCK_WRITE))), 0u);
  EXPECT_EQ(d_->Stop(), 0) << d_->Log();  // its log complete
  std::string log = d_->Log();
  EXPECT_TRUE(Has(log, "Deleted lock: host_id=1.1, file_id=40, start=0, length=100, owner_id=1, lock_type=read "
                       "brlock_id=1.1, refcnt=2"))
      << log;
  EXPECT_TRUE(Has(log, "Deleted lock: host_id=1.1, file_id=41")) << log;
  EXPECT_TRUE(Has(log, "Host entry removed. name=A\n")) << log;
  EXPECT_FALSE(Has(log, "Host entry removed. name=B")) << log;
  EXPECT_TRUE(Has(log, "Failed to free all win brlocks: Not found")) << log;
  EXPECT_TRUE(Has(log, "Create lock entry: host_id=1.3, file_id=43")) << log;
}

}  // namespace
