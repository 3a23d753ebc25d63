// The lock operations against the real tarsel-tuvo-ls (every request type
// with the statuses it gives) and against a scripted lock server (the
// bytes of each request, and replies that break the protocol).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "client/ls_client_ops.h"
#include "client/testing/ls_client_test_env.h"

namespace {

// Builds a share-mode owner whose handle is the bytes of `handle` without its NUL; the address is
// fixed, and the search test expects it formatted as the owner address of every lock that
// `LsOwner` made.
ls_share_owner ShareOwner(const char *host, const char *handle) {
  ls_share_owner o = {};
  o.addr.kind = LS_ADDR_IPV4;
  o.addr.ip = htonl(0xc6120007);
  o.addr.port = 445;
  o.host_name = host;
  o.handle_len = strlen(handle);
  o.handle = handle;
  return o;
}

// What the search callback received, batch by batch.
struct Batches {
  // One callback run: the error, the counts, and the locks and cookie copied out so they outlive
  // the result freed in the callback.
  struct One {
    int err = 0;
    uint32_t count = 0, more = 0;
    std::vector<ls_client_brlock_info> locks;  // owner_host copied below
    std::vector<std::string> hosts;
    std::string cookie;
  };
  std::vector<One> got;

  // Copies each batch into `got`, then frees the result, since what the record points to belongs
  // to the callback; with a NULL result only the error is kept and the counts stay 0.
  static void Cb(void *ctx, ls_client_search_result *res, int err) {
    One o;
    o.err = err;
    if (res) {
      o.count = res->count;
      o.more = res->more;
      for (uint32_t i = 0; i < res->count; i++) {
        o.locks.push_back(res->locks[i]);
        // The host is copied into a string before the result is freed, and a NULL host is recorded
        // as "(none)".
        o.hosts.push_back(res->locks[i].owner_host ? res->locks[i].owner_host : "(none)");
        // The copied lock's host pointer would dangle after `ls_client_search_result_free`, so it
        // is cleared.
        o.locks.back().owner_host = nullptr;
      }
      if (res->cookie_len) o.cookie.assign(static_cast<char *>(res->cookie), res->cookie_len);
      ls_client_search_result_free(res);
    }
    static_cast<Batches *>(ctx)->got.push_back(std::move(o));
  }
};

// Runs one search batch; a `file` of 0 means no file filter, and an empty cookie passes NULL so
// the search starts from the beginning.
int Search(ls_client *lc, uint64_t fs_id, uint32_t batch, const std::string &cookie, Batches *b,
           uint64_t file = 0) {
  ls_search_filter f = {file ? LS_SEARCH_FILTER_BY_FILE : 0u, file};
  ls_search_cookie ck = {cookie.size(), cookie.data()};
  return ls_ctrl_search_win_brlocks(lc, fs_id, &f, batch, cookie.empty() ? nullptr : &ck, Batches::Cb, b);
}

class LsOpsTest : public LsClusterTest {
 protected:
  static constexpr uint64_t kFs = 0x5f5;
};

TEST_F(LsOpsTest, EveryOperationAgainstTheServer) {
  StartLs("share1", kFs);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, kFs));
  ls_lock_owner a = LsOwner("host-a", 1), b = LsOwner("host-b", 2);
  // 99 is not a status the server gives back, so a status that is never written shows up as a
  // mismatch.
  uint32_t st = 99;

  // Windows locks with opaque items; a test hands back the holder's.
  std::string o1 = "o1", o2 = "opaque-two";
  ls_opaque items[] = {{o1.size(), o1.data()}, {o2.size(), o2.data()}};
  ls_lock_range r5 = LsRange(5, 0, 100);
  ASSERT_EQ(ls_brlock_take(lc, kFs, &a, &r5, 2, items, &st), 0) << LsLogCapture::All();
  EXPECT_EQ(st, LS_STATUS_OK);
  ASSERT_EQ(ls_brlock_take(lc, kFs, &b, &r5, 0, nullptr, &st), 0);
  EXPECT_EQ(st, LS_STATUS_CONFLICT);
  lock_test_res res;
  uint32_t n = 99;
  ls_opaque *got = nullptr;
  ASSERT_EQ(ls_brlock_test(lc, kFs, &b, &r5, &res, &n, &got), 0);
  EXPECT_EQ(res.free, 0);
  // The conflict fields are always 0 in a test result, so their sum must be 0 as well.
  EXPECT_EQ(res.conflict_start + res.conflict_len + res.conflict_type + res.conflict_epoch, 0u);
  ASSERT_EQ(n, 2u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(static_cast<char *>(got[0].data), got[0].len), o1);
  EXPECT_EQ(std::string(static_cast<char *>(got[1].data), got[1].len), o2);
  // The items and the array are malloc'd copies owned by the caller, so each one is freed with
  // free().
  for (uint32_t i = 0; i < n; i++) free(got[i].data);
  free(got);
  ls_lock_range r6 = LsRange(6, 0, 100);
  // File 6 holds no lock: the range is free, and no items are handed back even though `n` and
  // `got` were passed.
  ASSERT_EQ(ls_brlock_test(lc, kFs, &b, &r6, &res, &n, &got), 0);
  EXPECT_EQ(res.free, 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(got, nullptr);
  // A NULL `res` is refused before anything is sent, with the logged reason.
  EXPECT_EQ(ls_brlock_test(lc, kFs, &b, &r6, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(LsLogCapture::Count("Can't process test lock request without lock_test_res"), 1u);
  ASSERT_EQ(ls_brlock_free(lc, kFs, &a, &r5, &st), 0);
  EXPECT_EQ(st, LS_STATUS_OK);
  // A second free of the same range finds nothing, which comes back as a status, not as a failed
  // call.
  ASSERT_EQ(ls_brlock_free(lc, kFs, &a, &r5, &st), 0);
  EXPECT_EQ(st, LS_STATUS_NOT_FOUND);

  // POSIX: take or queue, cancel.
  ls_addr cb = {LS_ADDR_IPV4, htonl(INADDR_LOOPBACK), 4045, {}};
  ls_lock_range p7 = LsRange(7, 0, 10, LS_LOCK_WRITE, LS_SEM_POSIX);
  // The first POSIX writer gets the lock at once; the second, which conflicts, is queued (status
  // 3) and waits for a grant at `cb`.
  ASSERT_EQ(ls_blocking_brlock_take(lc, kFs, &cb, &a, &p7, 0, nullptr, &st), 0);
  EXPECT_EQ(st, LS_STATUS_OK);
  ASSERT_EQ(ls_blocking_brlock_take(lc, kFs, &cb, &b, &p7, 1, items, &st), 0);
  EXPECT_EQ(st, LS_STATUS_QUEUED);
  ASSERT_EQ(ls_blocking_brlock_cancel(lc, kFs, &b, &p7, &st), 0);
  EXPECT_EQ(st, LS_STATUS_OK);
  // Cancelling a queued request that is already gone gives NOT_FOUND.
  ASSERT_EQ(ls_blocking_brlock_cancel(lc, kFs, &b, &p7, &st), 0);
  EXPECT_EQ(st, LS_STATUS_NOT_FOUND);

  // Share-mode reservations.
  ls_share_owner sa = ShareOwner("host-a", "handle-a"), sb = ShareOwner("host-b", "handle-b");
  ls_share_mode m_a = {8, 2, 1}, m_b = {8, 0, 2};  // A denies writers; B writes
  ASSERT_EQ(ls_sharemode_lock_take(lc, kFs, &sa, &m_a, &st), 0);
  EXPECT_EQ(st, LS_STATUS_OK);
  ASSERT_EQ(ls_sharemode_lock_take(lc, kFs, &sb, &m_b, &st), 0);
  EXPECT_EQ(st, LS_STATUS_CONFLICT);
  ASSERT_EQ(ls_sharemode_lock_free(lc, kFs, &sa, &m_a, &st), 0);
  EXPECT_EQ(st, LS_STATUS_OK);
  // Once A's reservation is released, B's conflicting mode is accepted.
  ASSERT_EQ(ls_sharemode_lock_take(lc, kFs, &sb, &m_b, &st), 0);
  EXPECT_EQ(st, LS_STATUS_OK);
  ASSERT_EQ(ls_sharemode_lock_free(lc, kFs, &sa, &m_a, &st), 0);
  EXPECT_EQ(st, LS_STATUS_NOT_FOUND);
}

TEST_F(LsOpsTest, SearchPagesAndRemovalAgainstTheServer) {
  StartLs("share1", kFs);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, kFs));
  ls_lock_owner a = LsOwner("host-a", 1);
  uint32_t st = 99;
  // Seven Windows locks by one owner: even `i` gives a write lock on file 20 and odd `i` a read
  // lock on file 21, with starts 0, 10, …, 60 and length 5.
  for (uint64_t i = 0; i < 7; i++) {
    ls_lock_range r = LsRange(20 + i % 2, i * 10, 5, i % 2 ? LS_LOCK_READ : LS_LOCK_WRITE);
    ASSERT_EQ(ls_brlock_take(lc, kFs, &a, &r, 0, nullptr, &st), 0);
    ASSERT_EQ(st, LS_STATUS_OK);
  }
  Batches b;
  std::string cookie;
  // The search is paged with the cookie of each batch until `more` is 0; with batches of 3, the
  // seven locks come back as 3 + 3 + 1.
  do {
    ASSERT_EQ(Search(lc, kFs, 3, cookie, &b), 0) << LsLogCapture::All();
    ASSERT_EQ(b.got.back().err, 0);
    cookie = b.got.back().cookie;
  } while (b.got.back().more);
  ASSERT_EQ(b.got.size(), 3u);
  std::vector<ls_client_brlock_info> all;
  for (const auto &o : b.got) {
    for (size_t i = 0; i < o.locks.size(); i++) {
      all.push_back(o.locks[i]);
      EXPECT_EQ(o.hosts[i], "host-a");
    }
  }
  ASSERT_EQ(all.size(), 7u);
  // Only a batch that has more to follow carries a full-size cookie; the last batch has none.
  EXPECT_EQ(b.got[0].cookie.size(), LS_SEARCH_COOKIE_SIZE);
  EXPECT_TRUE(b.got[2].cookie.empty());
  for (const auto &l : all) {
    // Each lock's loop index is recovered from its start (start 30 gives i 3), so its file and
    // type can be checked.
    uint64_t i = l.start / 10;
    EXPECT_EQ(l.file_id, 20 + i % 2);
    EXPECT_EQ(l.len, 5u);
    EXPECT_EQ(l.type, i % 2 ? LS_LOCK_READ : LS_LOCK_WRITE);
    EXPECT_EQ(l.semantics, LS_SEM_WINDOWS);
    EXPECT_EQ(l.owner_id, 1u);
    EXPECT_EQ(l.refcnt, 1u);
    EXPECT_NE(l.lock_id, 0u);
    EXPECT_GE(l.updated_us, l.acquired_us);
    char text[32];
    EXPECT_STREQ(ls_addr_format(&l.owner_addr, text, sizeof text), "198.18.0.7:445");
  }
  // By file: the locks of file 21.
  Batches f;
  // Filtered by file 21, one batch holds the three odd-index locks (1, 3, 5).
  ASSERT_EQ(Search(lc, kFs, 50, "", &f, 21), 0);
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].count, 3u);

  const ls_client_brlock_info &first = all[0];
  // A lock is named for removal by the server epoch it was made under, its id and its semantics;
  // removing it twice gives NOT_FOUND.
  ASSERT_EQ(ls_ctrl_remove_brlock(lc, kFs, first.ls_epoch, first.lock_id, LS_SEM_WINDOWS, &st), 0);
  EXPECT_EQ(st, LS_STATUS_OK);
  ASSERT_EQ(ls_ctrl_remove_brlock(lc, kFs, first.ls_epoch, first.lock_id, LS_SEM_WINDOWS, &st), 0);
  EXPECT_EQ(st, LS_STATUS_NOT_FOUND);
  // The server refuses POSIX semantics for a removal: a failed call.
  EXPECT_EQ(ls_ctrl_remove_brlock(lc, kFs, first.ls_epoch, first.lock_id, LS_SEM_POSIX, &st), -1);
  EXPECT_EQ(LsLogCapture::Count("Failed to send control remove brlock request"), 1u);
  Batches after;
  ASSERT_EQ(Search(lc, kFs, 50, "", &after), 0);
  // Seven locks less the one removed leaves 6.
  EXPECT_EQ(after.got.at(0).count, 6u);
}

TEST_F(LsOpsTest, FreeAllReachesEveryKnownServer) {
  ls_client *lc = NewClient();
  // No lock server known: nothing is sent.
  EXPECT_EQ(ls_free_all_locks(lc, "host-a", 3), 0);
  EXPECT_EQ(LsLogCapture::Count("Free all locks for fs_id"), 0u);

  StartLs("share1", 0x5f5);
  StartLs("share2", 0x5f6);
  ASSERT_TRUE(WaitResolved(lc, 0x5f5) && WaitResolved(lc, 0x5f6));
  ls_lock_owner a = LsOwner("host-a", 1), b = LsOwner("host-b", 2);
  ls_lock_range r = LsRange(5, 0, 100);
  uint32_t st = 99;
  for (uint64_t fs : {0x5f5, 0x5f6}) {
    ASSERT_EQ(ls_brlock_take(lc, fs, &a, &r, 0, nullptr, &st), 0);
    ASSERT_EQ(st, LS_STATUS_OK);
  }
  EXPECT_EQ(ls_free_all_locks(lc, "host-a", 3), 0);
  // One response is logged for each of the two servers.
  EXPECT_EQ(LsLogCapture::Count("Free all response for fs_id"), 2u) << LsLogCapture::All();
  for (uint64_t fs : {0x5f5, 0x5f6}) {
    // Host B can take the range on both servers, which shows that host A's locks were released on
    // each.
    ASSERT_EQ(ls_brlock_take(lc, fs, &b, &r, 0, nullptr, &st), 0);
    EXPECT_EQ(st, LS_STATUS_OK) << std::hex << fs;
  }
}

// Each request as sent: the server's own validator accepts it, and the
// fields the validators do not judge are where they belong.
TEST_F(LsOpsTest, RequestsAreLaidOutAsTheServerReadsThem) {
  // From here on a scripted server records every request so that its bytes can be checked.
  FakeLs *f = StartFake(0x41);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x41));
  // The search needs a well-formed reply for the callback to run, and the test request needs a
  // reply of the full test-reply size.
  f->SetHandler(CTRL_SEARCH_BRLOCKS_REQ, [](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
    return fake_ls_search_reply({}, false, "");
  });
  f->SetHandler(LS_TEST_REQ, [](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
    return fake_ls_status_reply(0, LS_TEST_REPLY_SIZE);
  });
  ls_lock_owner a = LsOwner("host-a", 9);
  ls_lock_range r = LsRange(5, 100, 50, LS_LOCK_READ);
  std::string o1 = "first", o2 = "2nd";
  ls_opaque items[] = {{o1.size(), o1.data()}, {o2.size(), o2.data()}};
  ls_addr cb = {LS_ADDR_IPV4, htonl(INADDR_LOOPBACK), 4045, {}};
  ls_share_owner so = ShareOwner("host-a", "the-handle");
  ls_share_mode sm = {8, 1, 2};
  uint32_t st;
  lock_test_res res;
  Batches b;
  // A cookie of full size, so that the test can look for its bytes at the end of the search
  // request.
  std::string cookie(LS_SEARCH_COOKIE_SIZE, 'k');
  ASSERT_EQ(ls_brlock_test(lc, 0x41, &a, &r, &res, nullptr, nullptr), 0);
  ASSERT_EQ(ls_brlock_take(lc, 0x41, &a, &r, 2, items, &st), 0);
  ASSERT_EQ(ls_blocking_brlock_take(lc, 0x41, &cb, &a, &r, 2, items, &st), 0);
  ASSERT_EQ(ls_brlock_free(lc, 0x41, &a, &r, &st), 0);
  ASSERT_EQ(ls_blocking_brlock_cancel(lc, 0x41, &a, &r, &st), 0);
  ASSERT_EQ(ls_sharemode_lock_take(lc, 0x41, &so, &sm, &st), 0);
  ASSERT_EQ(ls_sharemode_lock_free(lc, 0x41, &so, &sm, &st), 0);
  ASSERT_EQ(ls_free_all_locks(lc, "host-a", 3), 0);
  ASSERT_EQ(Search(lc, 0x41, 7, cookie, &b, 5), 0);
  ASSERT_EQ(ls_ctrl_remove_brlock(lc, 0x41, 0x77, 0x1234, LS_SEM_WINDOWS, &st), 0);

  auto view = [](const fake_ls_bytes &m) { return static_cast<const void *>(m.data()); };
  auto size = [](const fake_ls_bytes &m) { return uint32_t(m.size()); };
  auto lock_info = [](const fake_ls_bytes &m) {
    ls_lock_info li;
    // The lock fields of a lock request are read from byte 32 on.
    memcpy(&li, m.data() + 32, sizeof li);
    return li;
  };
  for (uint32_t type : {LS_TEST_REQ, LS_UNLOCK_REQ, LS_CANCEL_REQ}) {
    fake_ls_bytes m = f->Last(type);
    EXPECT_TRUE(ls_test_req_valid(static_cast<const ls_test_req *>(view(m)), size(m))) << type;
    // Test, unlock and cancel requests carry no items: a 120-byte fixed part followed by the host
    // name and its NUL.
    EXPECT_EQ(m.size(), 120 + strlen("host-a") + 1) << type;
  }
  fake_ls_bytes lk = f->Last(LS_LOCK_REQ);
  ASSERT_TRUE(ls_lock_req_valid(static_cast<const ls_lock_req *>(view(lk)), size(lk)));
  ls_lock_info li = lock_info(lk);
  EXPECT_EQ(li.fs_id, 0x41u);
  EXPECT_EQ(li.file_id, 5u);
  EXPECT_EQ(li.owner_id, 9u);
  EXPECT_EQ(li.start, 100u);
  EXPECT_EQ(li.len, 50u);
  EXPECT_EQ(li.type, LS_LOCK_READ);
  EXPECT_EQ(li.semantics, LS_SEM_WINDOWS);
  // The name starts 16 bytes past the 120-byte fixed part, which leaves room for the two 8-byte
  // item descriptors.
  EXPECT_EQ(li.name_off, 120u + 16);
  // The last of these five bytes, at offset 116, is the item count: 2 here, 255 in the refusal
  // test.
  EXPECT_EQ(fake_ls_bytes(lk.begin() + 112, lk.begin() + 117), (fake_ls_bytes{3, 0, 0, 0, 2}));
  // The items follow the name, in order.
  EXPECT_EQ(std::string(lk.end() - 8, lk.end()), "first2nd");
  fake_ls_bytes bl = f->Last(LS_BLOCKING_LOCK_REQ);
  ASSERT_TRUE(ls_blocking_lock_req_valid(static_cast<const ls_blocking_lock_req *>(view(bl)), size(bl)));
  ls_addr got_cb;
  // A blocking request carries the callback address from byte 112, copied exactly as it was given.
  memcpy(&got_cb, bl.data() + 112, sizeof got_cb);
  EXPECT_EQ(memcmp(&got_cb, &cb, sizeof cb), 0);
  fake_ls_bytes sh = f->Last(LS_SHARE_REQ);
  ASSERT_TRUE(ls_share_req_valid(static_cast<const ls_share_req *>(view(sh)), size(sh)));
  fake_ls_bytes un = f->Last(LS_UNSHARE_REQ);
  // Apart from the first 24 bytes, the unshare request is identical to the share request.
  EXPECT_EQ(fake_ls_bytes(un.begin() + 24, un.end()), fake_ls_bytes(sh.begin() + 24, sh.end()));
  // The handle is the last field of a share request, sent without its NUL.
  EXPECT_EQ(std::string(sh.end() - 10, sh.end()), "the-handle");
  // The eight bytes at offset 64 of the share request must be zero.
  EXPECT_EQ(fake_ls_bytes(sh.begin() + 64, sh.begin() + 72), fake_ls_bytes(8, 0));
  fake_ls_bytes fa = f->Last(LS_FREE_ALL_REQ);
  EXPECT_TRUE(ls_free_all_req_valid(static_cast<const ls_free_all_req *>(view(fa)), size(fa)));
  fake_ls_bytes se = f->Last(CTRL_SEARCH_BRLOCKS_REQ);
  ASSERT_TRUE(ls_ctrl_search_req_valid(static_cast<const ls_ctrl_search_req *>(view(se)), size(se)));
  ls_ctrl_search_req sr;
  memcpy(&sr, se.data(), sizeof sr);
  EXPECT_EQ(sr.filter.flags, LS_SEARCH_FILTER_BY_FILE);
  EXPECT_EQ(sr.filter.file_id, 5u);
  EXPECT_EQ(sr.semantics, LS_SEM_WINDOWS);
  EXPECT_EQ(sr.batch, 7u);
  // The cookie is sent as the last bytes of the search request, from byte 64.
  EXPECT_EQ(std::string(se.begin() + 64, se.end()), cookie);
  fake_ls_bytes rm = f->Last(LS_CTRL_REMOVE_BRLOCK_REQ);
  ls_ctrl_remove_req rr;
  ASSERT_EQ(rm.size(), sizeof rr);
  memcpy(&rr, rm.data(), sizeof rr);
  EXPECT_EQ(rr.epoch, 0x77u);
  EXPECT_EQ(rr.lock_id, 0x1234u);
  EXPECT_EQ(rr.semantics, LS_SEM_WINDOWS);
  for (uint32_t type : {LS_TEST_REQ, LS_LOCK_REQ, CTRL_SEARCH_BRLOCKS_REQ}) {
    fake_ls_bytes m = f->Last(type);
    // The 32-bit value at offset 24 is 2 in each of these three request types.
    EXPECT_EQ(fake_ls_get<uint32_t>(m, 24), 2u) << "cluster version of " << type;
  }
}

// The count of opaque items travels as one byte and a message has at most
// LS_MAX_MSG_SIZE bytes: requests beyond either are refused unsent.
TEST_F(LsOpsTest, RequestsThatCannotBeSentAreRefusedUnsent) {
  FakeLs *f = StartFake(0x41);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x41));
  ls_lock_owner a = LsOwner("host-a");
  ls_lock_range r = LsRange(5, 0, 10);
  char byte = 'x';
  // 256 items is one more than the single count byte can carry.
  std::vector<ls_opaque> items(256, ls_opaque{1, &byte});
  uint32_t st = 99;
  EXPECT_EQ(ls_brlock_take(lc, 0x41, &a, &r, 256, items.data(), &st), -1);
  EXPECT_EQ(LsLogCapture::Count("Too many opaque items: 256 (at most 255)"), 1u) << LsLogCapture::All();
  // A host name of LS_MAX_MSG_SIZE bytes makes the request larger than the limit all by itself.
  std::string big(LS_MAX_MSG_SIZE, 'b');
  ls_lock_owner huge = LsOwner(big.c_str());
  EXPECT_EQ(ls_brlock_free(lc, 0x41, &huge, &r, &st), -1);
  ls_search_cookie ck = {LS_MAX_MSG_SIZE, big.data()};
  ls_search_filter none = {};
  Batches b;
  EXPECT_EQ(ls_ctrl_search_win_brlocks(lc, 0x41, &none, 10, &ck, Batches::Cb, &b), -1);
  // A request refused before it is sent never runs the search callback, unlike a reply that breaks
  // the protocol.
  EXPECT_TRUE(b.got.empty());
  // None of the refused requests reached the scripted server.
  EXPECT_EQ(f->Count(LS_LOCK_REQ) + f->Count(LS_UNLOCK_REQ) + f->Count(CTRL_SEARCH_BRLOCKS_REQ), 0u);
  // 255 items go out.
  EXPECT_EQ(ls_brlock_take(lc, 0x41, &a, &r, 255, items.data(), &st), 0);
  // 255 items are accepted, and the count byte at offset 116 holds 255.
  EXPECT_EQ(fake_ls_get<uint8_t>(f->Last(LS_LOCK_REQ), 116), 255);
}

// Free all asks every known server and goes on past one that fails.
TEST_F(LsOpsTest, FreeAllGoesOnPastAServerThatFails) {
  FakeLs *bad = StartFake(1, "bad");
  FakeLs *good = StartFake(2, "good");
  // The bad server gives no reply to a free-all request.
  bad->SetHandler(LS_FREE_ALL_REQ, [](const fake_ls_bytes &) { return std::optional<fake_ls_bytes>(); });
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 1) && WaitResolved(lc, 2));
  // A failing server is only logged; the call still returns 0 and goes on to the next server.
  EXPECT_EQ(ls_free_all_locks(lc, "host-a", 7), 0);
  EXPECT_EQ(bad->Count(LS_FREE_ALL_REQ), 1u);
  ASSERT_EQ(good->Count(LS_FREE_ALL_REQ), 1u);
  fake_ls_bytes m = good->Last(LS_FREE_ALL_REQ);
  // The epoch is at offset 32 of a free-all request, and the host name with its NUL runs from byte
  // 48 to the end.
  EXPECT_EQ(fake_ls_get<uint32_t>(m, 32), 7u);
  EXPECT_EQ(std::string(m.begin() + 48, m.end()), std::string("host-a", 7));
}

// Replies read past their end would be a fault: each of these fails the
// call (and gives the search callback no result).
TEST_F(LsOpsTest, RepliesThatBreakTheProtocolFailTheCall) {
  FakeLs *f = StartFake(0x41);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x41));
  // Builds a test reply with the count byte at 120 and 8-byte descriptors from 124, then cuts it
  // to `size`, so a descriptor can end up past the end of the reply.
  auto test_reply = [](uint8_t n, std::vector<ls_opaque_desc> d, size_t size) {
    fake_ls_bytes b = fake_ls_status_reply(LS_STATUS_CONFLICT, size);
    // The reply is first made long enough to hold the descriptors, so the memcpy stays in bounds
    // before the reply is cut.
    b.resize(std::max<size_t>(size, 124 + 8 * d.size()));
    b[120] = n;
    if (!d.empty()) memcpy(b.data() + 124, d.data(), 8 * d.size());
    b.resize(size);
    return b;
  };
  ls_ctrl_search_entry e{};
  e.lock_id = 1;
  e.file_id = 5;
  fake_ls_bytes one = fake_ls_search_reply({{e, "host-a"}}, true, std::string(48, 'c'));
  auto with = [](fake_ls_bytes b, size_t off, uint32_t v) {
    memcpy(b.data() + off, &v, 4);
    return b;
  };
  // The single entry starts at byte 64; its name length is at entry + 16 and its name offset at
  // entry + 20.
  const uint32_t name_at = 64 + 20, name_len_at = 64 + 16;
  struct Case {
    const char *what;
    uint32_t type;
    fake_ls_bytes reply;
    int search_err;  // what the callback gets
  };
  // Descriptors are {len, off}. Examples: {8, 130} ends at 138, past a 136-byte reply; count
  // 0x2222223 times 120 would wrap 32 bits to 104; a name length of 6 for "host-a" leaves its NUL
  // outside; a cookie length of 49 exceeds the 48 bytes present.
  const Case cases[] = {
      {"test: no room for the count", LS_TEST_REQ, test_reply(0, {}, 120), 0},
      {"test: status 9", LS_TEST_REQ, with(test_reply(0, {}, 128), 32, 9), 0},
      {"test: status 10", LS_TEST_REQ, with(test_reply(0, {}, 128), 32, 10), 0},
      {"test: descriptors outside", LS_TEST_REQ, test_reply(2, {{1, 132}}, 132), 0},
      {"test: item outside", LS_TEST_REQ, test_reply(1, {{8, 130}}, 136), 0},
      {"test: item offset wraps", LS_TEST_REQ, test_reply(1, {{8, 0xfffffffc}}, 140), 0},
      {"search: shorter than its fields", CTRL_SEARCH_BRLOCKS_REQ, fake_ls_status_reply(0, 56), -EPROTO},
      {"search: entries outside", CTRL_SEARCH_BRLOCKS_REQ, with(one, 36, 2), -EPROTO},
      {"search: a huge count", CTRL_SEARCH_BRLOCKS_REQ, with(one, 36, 0x2222223), -EPROTO},
      {"search: name outside", CTRL_SEARCH_BRLOCKS_REQ, with(one, name_at, uint32_t(one.size())), -EPROTO},
      {"search: name without its NUL", CTRL_SEARCH_BRLOCKS_REQ, with(one, name_len_at, 6), -EPROTO},
      {"search: cookie outside", CTRL_SEARCH_BRLOCKS_REQ, with(one, 52, 49), -EPROTO},
      {"search: cookie offset outside", CTRL_SEARCH_BRLOCKS_REQ, with(one, 56, 0xffffffff), -EPROTO},
  };
  ls_lock_owner a = LsOwner("host-a");
  ls_lock_range r = LsRange(5, 0, 10);
  for (const Case &k : cases) {
    // The handler captures the case by reference; this is fine because `cases` outlives the loop.
    f->SetHandler(k.type, [&k](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> { return k.reply; });
    if (k.type == LS_TEST_REQ) {
      lock_test_res res;
      uint32_t n = 0;
      ls_opaque *got = nullptr;
      EXPECT_EQ(ls_brlock_test(lc, 0x41, &a, &r, &res, &n, &got), -1) << k.what;
      // On failure no item array is handed back.
      EXPECT_EQ(got, nullptr) << k.what;
    } else {
      Batches b;
      EXPECT_EQ(Search(lc, 0x41, 10, "", &b), -1) << k.what;
      // Even when the call fails on a malformed reply, the callback runs exactly once, with no
      // result and the error.
      ASSERT_EQ(b.got.size(), 1u) << k.what;
      EXPECT_EQ(b.got[0].err, k.search_err) << k.what;
      EXPECT_EQ(b.got[0].count, 0u) << k.what;
    }
  }
  // The well-formed ones pass, and a status other than 0 reaches the
  // callback as -EIO with the call itself done.
  f->SetHandler(CTRL_SEARCH_BRLOCKS_REQ, [&](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> { return one; });
  Batches b;
  ASSERT_EQ(Search(lc, 0x41, 10, "", &b), 0);
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].hosts, std::vector<std::string>{"host-a"});
  EXPECT_EQ(b.got[0].cookie, std::string(48, 'c'));
  // Offsets of absent entries and cookie are not read.
  fake_ls_bytes empty = with(with(fake_ls_search_reply({}, false, ""), 48, 0xffffffff), 56, 0xffffffff);
  f->SetHandler(CTRL_SEARCH_BRLOCKS_REQ, [&](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
    return empty;
  });
  ASSERT_EQ(Search(lc, 0x41, 10, "", &b), 0);
  EXPECT_EQ(b.got.back().err, 0);
  EXPECT_EQ(b.got.back().count, 0u);
  EXPECT_TRUE(b.got.back().cookie.empty());
  // A reply with a failure status has a valid layout: the call returns 0 and the callback gets
  // -EIO.
  fake_ls_bytes failed = fake_ls_search_reply({}, false, "", LS_STATUS_FAILED);
  f->SetHandler(CTRL_SEARCH_BRLOCKS_REQ, [&](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
    return failed;
  });
  ASSERT_EQ(Search(lc, 0x41, 10, "", &b), 0);
  EXPECT_EQ(b.got.back().err, -EIO);
  EXPECT_EQ(LsLogCapture::Count("Control search Windows brlocks failed with status: 10"), 1u);
}

}  // namespace
