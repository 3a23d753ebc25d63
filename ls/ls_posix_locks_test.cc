// POSIX locks, blocking locks and share-mode reservations end to end:
// tarsel-tuvo-ls in a devcluster host, run as its start program runs it,
// and the lock protocol from inside the host's network. The rules as
// tables of requests with their ls_status; free all of one host over all
// three kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/ls_test_msgs.h"
#include "ls/testing/ls_host_test.h"

namespace {

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

const uint32_t R = LS_LOCK_READ, W = LS_LOCK_WRITE;

LsLockArgs Px(const std::string &owner, uint64_t file, uint64_t start, uint64_t len, uint32_t type,
              std::vector<std::string> items = {}, uint64_t owner_id = 1) {
  return LsPosixLock(owner, file, start, len, type, std::move(items), owner_id);
}
const auto &Sh = LsShare;

const ls_addr kCallback{LS_ADDR_IPV4, 0x0100007f, 4045, {}};

LsBytes Lock(const LsLockArgs &a) { return LsLockReq(a); }
LsBytes Unlock(const LsLockArgs &a) { return LsTestReq(LS_UNLOCK_REQ, a); }
LsBytes TestReq(const LsLockArgs &a) { return LsTestReq(LS_TEST_REQ, a); }
LsBytes Blocking(const LsLockArgs &a) { return LsBlockingLockReq(a, kCallback); }
LsBytes Cancel(const LsLockArgs &a) { return LsTestReq(LS_CANCEL_REQ, a); }
LsBytes Share(const LsLockArgs &a) { return LsShareReq(LS_SHARE_REQ, a); }
LsBytes Unshare(const LsLockArgs &a) { return LsShareReq(LS_UNSHARE_REQ, a); }

class LsPosixLocksTest : public LsDaemonTestBase {
 protected:
  // At log level 4: the tests read its host-record lines.
  void StartDaemon() { LsDaemonTestBase::StartDaemon("ls.log_level = 4\n"); }

  struct Row {
    std::string what;
    LsBytes req;
    uint32_t status;
    std::vector<std::string> items = {};  // of a test reply
  };
  void RunRows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
      LsTestClient::Reply r = Call(row.req);
      EXPECT_EQ(U32At(r.bytes, 28), 0u) << row.what;
      EXPECT_EQ(U32At(r.bytes, 32), row.status) << row.what;
      if (U32At(row.req, 4) == LS_TEST_REQ) {
        EXPECT_EQ(LsTestReplyItems(r.bytes), row.items) << row.what;
      }
    }
  }
};

// One row a request, building on each other, one file per rule.
TEST_F(LsPosixLocksTest, PosixRulesAsOneTable) {
  StartDaemon();
  RunRows({
      // Owners and types.
      {"A reads 0-99", Lock(Px("A", 1, 0, 100, R)), 0},
      {"B reads 50-149", Lock(Px("B", 1, 50, 100, R)), 0},
      {"B writes 50-149", Lock(Px("B", 1, 50, 100, W)), 1},
      {"another owner of A's host writes", Lock(Px("A", 1, 120, 10, W, {}, 2)), 1},
      {"A's own lock never fails its test", TestReq(Px("A", 1, 0, 10, W)), 0},
      {"C's test names nothing for a read", TestReq(Px("C", 1, 0, 150, R)), 0},
      // Re-locking its own exact range changes the lock in place.
      {"A reads 0-99 with an item", Lock(Px("A", 2, 0, 100, R, {"old"})), 0},
      {"C's test names it", TestReq(Px("C", 2, 50, 1, W)), 1, {"old"}},
      {"A locks 0-99 again as write", Lock(Px("A", 2, 0, 100, W, {"new", "2"})), 0},
      {"C's read now conflicts", TestReq(Px("C", 2, 50, 1, R)), 1, {"new", "2"}},
      // Any other relation to its own lock is refused.
      {"A asks 0-49 (inside)", Lock(Px("A", 2, 0, 50, W)), 1},
      {"A asks 50-199 (starts inside)", Lock(Px("A", 2, 50, 150, W)), 1},
      {"A asks 0-199 (covers)", Lock(Px("A", 2, 0, 200, W)), 1},
      // A length of 0 runs to the end of the file.
      {"A reads 1000 to the end", Lock(Px("A", 3, 1000, 0, R)), 0},
      {"B writes 5000-5009", Lock(Px("B", 3, 5000, 10, W)), 1},
      {"B writes 0-999 beside it", Lock(Px("B", 3, 0, 1000, W)), 0},
      {"B's test at 2^64 - 1", TestReq(Px("B", 3, ~0ull, 1, W)), 1},
      // An unlock names a lock's exact range.
      {"unlock 0-49 of 0-99", Unlock(Px("A", 2, 0, 50, W)), 9},
      {"unlock 0-99", Unlock(Px("A", 2, 0, 100, W)), 0},
      {"unlock it again", Unlock(Px("A", 2, 0, 100, W)), 9},
      {"a host without a record", Unlock(Px("nobody", 2, 0, 100, W)), 9},
      {"nothing is left on file 2", TestReq(Px("C", 2, 0, 0, W)), 0},
  });
  ASSERT_EQ(d_->Stop(), 0);  // its log complete
  std::string log = d_->Log();
  for (int code : {2, 4, 3})
    EXPECT_TRUE(Has(log, "Complex overlap case not implemented: " + std::to_string(code))) << code << "\n" << log;
  // The update: one record, a new lock id, its old opaque block gone.
  EXPECT_TRUE(Has(log, "Updated lock: host_id=1.1, file_id=2, start=0, length=99, owner_id=1 brlock_id=1.4, "
                       "lock_type=write"))
      << log;
  EXPECT_EQ(Count(log, "Create lock: host_id=1.1, file_id=2,"), 1u) << log;
  EXPECT_TRUE(Has(log, "Create lock: host_id=1.1, file_id=3, start=1000, length=18446744073709551615")) << log;
}

// A blocking lock is granted at once without a conflict and queued with
// one; the queue neither blocks nor is granted by itself; a cancel names
// the queued request.
TEST_F(LsPosixLocksTest, BlockingLocksQueueAndCancel) {
  StartDaemon();
  RunRows({
      {"no conflict: granted", Blocking(Px("A", 5, 0, 100, W)), 0},
      {"it is a lock", TestReq(Px("B", 5, 10, 1, R)), 1},
      {"B meets it: queued", Blocking(Px("B", 5, 50, 100, W, {"cb"})), 3},
      {"the same request again", Blocking(Px("B", 5, 50, 100, W, {"cb"})), 3},
      {"a queued request holds nothing", TestReq(Px("C", 5, 120, 1, W)), 0},
      {"a new host meets it: queued", Blocking(Px("N", 5, 0, 10, R)), 3},
      {"the holder unlocks", Unlock(Px("A", 5, 0, 100, W)), 0},
      {"nothing was granted by itself", TestReq(Px("C", 5, 0, 0, W)), 0},
      {"cancel", Cancel(Px("B", 5, 50, 100, W)), 0},
      {"cancel again", Cancel(Px("B", 5, 50, 100, W)), 9},
      {"cancel of another range", Cancel(Px("N", 5, 0, 11, R)), 9},
      {"cancel of a host without a record", Cancel(Px("nobody", 5, 0, 10, R)), 9},
      {"the new host's cancel", Cancel(Px("N", 5, 0, 10, R)), 0},
      {"Windows semantics", Blocking(LsLock("A", 5, 0, 10, W)), 10},
  });
  ASSERT_EQ(d_->Stop(), 0);  // its log complete
  std::string log = d_->Log();
  EXPECT_TRUE(Has(log, "Lock already queued: host_id=1.2, file_id=5, start=50, length=149, owner_id=1")) << log;
  EXPECT_EQ(Count(log, "Queueing lock: "), 2u) << log;
  // The queue held the only references of B and N.
  EXPECT_TRUE(Has(log, "Host entry removed. name=B\n")) << log;
  EXPECT_TRUE(Has(log, "Host entry removed. name=N\n")) << log;
}

// Conflicts of access and share mode bits; an opener's own reservation is
// not exempt; one reference a reservation.
TEST_F(LsPosixLocksTest, ShareRulesAsOneTable) {
  StartDaemon();
  RunRows({
      {"A: access 1, mode 2", Share(Sh("A", "a", 1, 1, 2)), 0},
      {"B: access 1, mode 0", Share(Sh("B", "b", 1, 1, 0)), 0},
      {"B': access 1, mode 1 (meets A's access)", Share(Sh("B", "b2", 1, 1, 1)), 1},
      {"C: access 2, mode 0 (meets A's mode)", Share(Sh("C", "c", 1, 2, 0)), 1},
      {"another file", Share(Sh("C", "c", 2, 2, 0)), 0},
      // The same opener again.
      {"S: access 1, mode 0", Share(Sh("S", "s", 3, 1, 0)), 0},
      {"S again: access 3, mode 0 (update)", Share(Sh("S", "s", 3, 3, 0)), 0},
      {"S again: access 1, mode 1 (its own access)", Share(Sh("S", "s", 3, 1, 1)), 1},
      {"T: access 2, mode 0 after S's update", Share(Sh("T", "t", 3, 2, 0)), 0},
      {"S unshares", Unshare(Sh("S", "s", 3, 0, 0)), 0},
      {"S unshares again", Unshare(Sh("S", "s", 3, 0, 0)), 9},
      {"a handle never shared", Unshare(Sh("T", "never", 3, 0, 0)), 9},
      {"a host without a record", Unshare(Sh("nobody", "s", 3, 0, 0)), 9},
      // Only the low byte of each field is kept.
      {"access 256", Share(Sh("U", "u", 4, 256, 0)), 0},
      {"mode 255 meets no access", Share(Sh("V", "v", 4, 0, 255)), 0},
      {"a handle of 2048 bytes", Share(Sh("W", std::string(2048, 'h'), 5, 1, 0)), 0},
  });
  LsTestClient::Reply r = Call(Share(Sh("W", std::string(2049, 'h'), 5, 1, 0)));
  EXPECT_EQ(r.bytes.size(), 32u);
  EXPECT_EQ(U32At(r.bytes, 28), 2u) << "a handle of 2049 bytes";
  ASSERT_EQ(d_->Stop(), 0);  // its log complete
  std::string log = d_->Log();
  EXPECT_TRUE(Has(log, "Update share lock: file_id=3")) << log;
  // Share, re-share and unshare by one opener: its host record goes.
  EXPECT_TRUE(Has(log, "Host entry removed. name=S\n")) << log;
}

// Free all of host A: its POSIX locks and reservations go with its
// Windows locks, its queued blocking lock stays (and its host record with
// it), B is untouched.
TEST_F(LsPosixLocksTest, FreeAllTakesEveryKindButTheQueue) {
  StartDaemon();
  RunRows({
      {"A: POSIX write", Lock(Px("A", 1, 0, 100, W, {"x"})), 0},
      {"A: POSIX read, owner 2", Lock(Px("A", 1, 200, 100, R, {}, 2)), 0},
      {"A: Windows lock", Lock(LsLock("A", 2, 0, 100, W)), 0},
      {"A: reservation", Share(Sh("A", "a", 3, 1, 3)), 0},
      {"B: POSIX read", Lock(Px("B", 1, 200, 100, R)), 0},
      {"B: reservation", Share(Sh("B", "b", 4, 1, 3)), 0},
      {"B: held by B", Lock(Px("B", 6, 0, 10, W)), 0},
      {"A queues behind B", Blocking(Px("A", 6, 0, 10, W)), 3},
  });
  LsTestClient::Reply r = Call(LsFreeAllReq(LsLock("A", 0, 0, 0, 0)));
  EXPECT_EQ(r.bytes.size(), 32u);
  EXPECT_EQ(U32At(r.bytes, 28), 0u);
  RunRows({
      {"A's POSIX write went", TestReq(Px("C", 1, 0, 100, W)), 0},
      {"B's POSIX read stays", TestReq(Px("C", 1, 200, 1, W)), 1},
      {"A's Windows lock went", TestReq(LsLock("C", 2, 0, 100, W)), 0},
      {"A's reservation went", Share(Sh("C", "c", 3, 3, 3)), 0},
      {"B's reservation stays", Share(Sh("C", "c", 4, 3, 3)), 1},
      {"A's queued request stays", Cancel(Px("A", 6, 0, 10, W)), 0},
  });
  ASSERT_EQ(d_->Stop(), 0);  // its log complete
  std::string log = d_->Log();
  EXPECT_TRUE(Has(log, "Delete lock: host_id=1.1, file_id=1, start=0, length=99, owner_id=1")) << log;
  EXPECT_TRUE(Has(log, "Deleted share lock: host_id=1.1, file_id=3")) << log;
  EXPECT_EQ(Count(log, "Host entry removed. name=A\n"), 1u) << log;
  EXPECT_LT(log.find("Deleted share lock: host_id=1.1"), log.find("Host entry removed. name=A\n")) << log;
  EXPECT_FALSE(Has(log, "Host entry removed. name=B")) << log;
}

}  // namespace
