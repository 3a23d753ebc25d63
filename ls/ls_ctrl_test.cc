// The control search and removal of Windows locks end to end, as an
// operator's tool pages through them: pages and cookies, the file filter,
// the limits of a page, bad cookies; removal by brlock id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/ls_test_msgs.h"
#include "ls/testing/ls_host_test.h"

namespace {

// A search reply, decoded.
struct Page {
  uint32_t status = UINT32_MAX, count = 0, more = 0, entries_off = 0;
  std::vector<ls_ctrl_search_entry> entries;
  std::vector<std::string> names;  // "" for an entry without one
  std::string cookie;
};

Page Decode(const std::vector<uint8_t> &b) {
  Page p;
  if (b.size() < LS_SEARCH_REPLY_SIZE) return p;
  ls_ctrl_search_reply h;
  memcpy(&h, b.data(), sizeof h);
  p.status = h.status;
  p.count = h.count;
  p.more = h.more;
  p.entries_off = h.entries_off;
  EXPECT_EQ(h.entries_size, 120 * h.count);
  for (uint32_t i = 0; i < h.count; i++) {
    ls_ctrl_search_entry e;
    EXPECT_LE(h.entries_off + 120 * (i + 1), b.size());
    if (h.entries_off + 120 * (i + 1) > b.size()) break;
    memcpy(&e, b.data() + h.entries_off + 120 * i, sizeof e);
    p.entries.push_back(e);
    std::string name;
    if (e.name_len) {
      EXPECT_LE(uint64_t(e.name_off) + e.name_len, b.size());
      name.assign(reinterpret_cast<const char *>(b.data() + e.name_off), e.name_len);
    }
    p.names.push_back(name);
  }
  if (h.cookie_len) {
    EXPECT_EQ(uint64_t(h.cookie_off) + h.cookie_len, b.size()) << "the cookie comes last";
    p.cookie.assign(reinterpret_cast<const char *>(b.data() + h.cookie_off), h.cookie_len);
  }
  return p;
}

class LsCtrlTest : public LsDaemonTestBase {
 protected:
  Page Search(uint64_t file, uint32_t batch, const std::string &cookie = "") {
    LsTestClient::Reply r = Call(LsSearchReq(file, batch, cookie));
    EXPECT_EQ(U32At(r.bytes, 28), 0u);
    return Decode(r.bytes);
  }
  void LockAll(const std::vector<LsLockArgs> &locks) {
    for (const LsLockArgs &a : locks) ASSERT_EQ(Status(LsLockReq(a)), 0u) << a.owner << " " << a.start;
  }
};

// 120 locks of one file page as 50, 50, 20; every lock once, in key
// order, with its owner's name and address; the last page carries no
// cookie.
TEST_F(LsCtrlTest, PagesThroughTheLocksWithCookies) {
  StartDaemon();
  std::vector<LsLockArgs> locks;
  for (uint64_t i = 0; i < 120; i++) locks.push_back(LsLock(i % 2 ? "host-odd" : "host-even", 7, 100 * i, 10, 1));
  LockAll(locks);
  LockAll({LsLock("host-odd", 7, 100, 10, 1)});  // a second reference of the lock at 100
  struct {
    uint32_t count, more;
    bool cookie;
  } want[] = {{50, 1, true}, {50, 1, true}, {20, 0, false}};
  std::string cookie;
  uint64_t next_start = 0;
  for (const auto &w : want) {
    Page p = Search(0, 50, cookie);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.count, w.count);
    EXPECT_EQ(p.more, w.more);
    EXPECT_EQ(!p.cookie.empty(), w.cookie);
    for (size_t i = 0; i < p.entries.size(); i++) {
      const ls_ctrl_search_entry &e = p.entries[i];
      uint64_t n = e.start / 100;
      EXPECT_EQ(e.start, next_start);
      next_start += 100;
      EXPECT_EQ(p.names[i], std::string(n % 2 ? "host-odd" : "host-even") + '\0');
      EXPECT_EQ(e.file_id, 7u);
      EXPECT_EQ(e.len, 10u);
      EXPECT_EQ(e.type, 1u);
      EXPECT_EQ(e.semantics, 2u);
      EXPECT_EQ(e.refcnt, n == 1 ? 2u : 1u);
      EXPECT_EQ(e.epoch, 1u);
      EXPECT_EQ(e.lock_id, n + 1);
      EXPECT_EQ(e.owner_addr.kind, LS_ADDR_IPV4);
      EXPECT_EQ(e.client_epoch, 1u);
      EXPECT_NE(e.acquired_us, 0u);
    }
    cookie = p.cookie;
  }
  EXPECT_EQ(next_start, 12000u);
  EXPECT_EQ(d_->Stop(), 0) << d_->Log();
}

// The limits and the filter, on 50 locks of file 8 and 10 of file 9.
TEST_F(LsCtrlTest, FilterLimitsAndBadCookies) {
  StartDaemon();
  std::vector<LsLockArgs> locks;
  for (uint64_t i = 0; i < 50; i++) locks.push_back(LsLock("h", 8, 10 * i, 5, 1));
  for (uint64_t i = 0; i < 10; i++) locks.push_back(LsLock("h", 9, 10 * i, 5, 1));
  LockAll(locks);

  // Exactly a page: a cookie but "more" 0 when nothing follows.
  Page p = Search(8, 50);
  EXPECT_EQ(p.count, 50u);
  EXPECT_FALSE(p.cookie.empty());
  EXPECT_EQ(p.more, 1u) << "file 9's locks follow in the tree";
  Page next = Search(8, 50, p.cookie);
  EXPECT_EQ(next.count, 0u) << "the rest of the tree is file 9";
  EXPECT_EQ(next.more, 0u);
  EXPECT_TRUE(next.cookie.empty());
  EXPECT_EQ(next.entries_off, 0u);
  Page f9 = Search(9, 10);
  EXPECT_EQ(f9.count, 10u);
  EXPECT_EQ(f9.more, 0u);
  EXPECT_EQ(Search(9, 10, f9.cookie).count, 0u);
  for (const auto &e : f9.entries) EXPECT_EQ(e.file_id, 9u);

  // A file without locks: an empty page.
  Page none = Search(1234, 50);
  EXPECT_EQ(none.status, 0u);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.more, 0u);
  EXPECT_TRUE(none.cookie.empty());
  EXPECT_EQ(none.entries_off, 0u);

  // At most 55 a page.
  Page big = Search(0, 100);
  EXPECT_EQ(big.count, 55u);
  EXPECT_EQ(big.more, 1u);

  // A cookie that is not one: logged, the page starts at the first lock.
  std::string bad_len = p.cookie.substr(0, 47);
  std::string bad_key = p.cookie;
  bad_key[44] = 40;
  for (const std::string &c : {bad_len, bad_key}) {
    Page q = Search(0, 5, c);
    ASSERT_EQ(q.count, 5u);
    EXPECT_EQ(q.entries[0].file_id, 8u);
    EXPECT_EQ(q.entries[0].start, 0u);
  }
  // Batch size 0 would page forever: refused.
  LsTestClient::Reply r = Call(LsSearchReq(0, 0));
  EXPECT_EQ(U32At(r.bytes, 28), 2u);
  ASSERT_EQ(d_->Stop(), 0);  // its log complete
  std::string log = d_->Log();
  EXPECT_NE(log.find("Invalid cookie size: 47, expected: 48"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid key size in cookie: 40, expected: 41"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to parse search cookie"), std::string::npos) << log;
}

// Removal by brlock id: a lock of three references drops three host
// references (the host record goes with them) and the lock; an unknown id
// answers 9, as the tool reads it.
TEST_F(LsCtrlTest, RemovalByBrlockId) {
  StartDaemon("ls.log_level = 4\n");
  LockAll({LsLock("A", 3, 0, 100, 1, 1, {"one"}), LsLock("A", 3, 0, 100, 1, 1, {"two"}),
           LsLock("A", 3, 0, 100, 1, 1, {"three"}), LsLock("B", 3, 500, 100, 2)});
  Page p = Search(0, 55);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.entries[0].refcnt, 3u);
  EXPECT_EQ(Status(LsRemoveReq(p.entries[0].epoch, p.entries[0].lock_id)), 0u);
  EXPECT_EQ(Status(LsRemoveReq(p.entries[0].epoch, p.entries[0].lock_id)), 9u) << "gone";
  EXPECT_EQ(Status(LsRemoveReq(7, 1)), 9u) << "an epoch that never was";
  EXPECT_EQ(Status(LsTestReq(LS_TEST_REQ, LsLock("C", 3, 0, 100, 2))), 0u);
  p = Search(0, 55);
  ASSERT_EQ(p.count, 1u);
  EXPECT_EQ(p.names[0], std::string("B") + '\0');
  ASSERT_EQ(d_->Stop(), 0);  // its log complete
  std::string log = d_->Log();
  EXPECT_NE(log.find("Deleting lock via control command: host_id=1.1, file_id=3, start=0, length=100, owner_id=1, "
                     "lock_type=read"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Host entry removed. name=A\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Lock not found: epoch=7, lock_id=1"), std::string::npos) << log;
}

}  // namespace
