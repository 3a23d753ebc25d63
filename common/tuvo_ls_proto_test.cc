// Validators of the lock protocol: every request type at its boundaries
// (exact length one byte off, names of 2048 and 2049 bytes, 8192 opaque
// bytes and one more, ranges that just do or do not wrap), the 32-bit
// wrap of item lengths, and names, handles, cookies and items pointing
// outside the message. Then the opaque copy and the address record.
#include "common/tuvo_ls_proto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/testing/ls_test_msgs.h"
#include "platform/qov_io/testing/qov_test_log.h"

namespace {

// Runs the validator of the request's type, as the server's handler does.
bool Valid(LsBytes &b) {
  // The validators judge the buffer's real size. They do not read the header's length word.
  uint32_t size = uint32_t(b.size());
  // The type is read from the header, just as the server dispatches.
  switch (LsReq<ls_hdr>(b)->type) {
    case LS_TEST_REQ:
    case LS_UNLOCK_REQ:
    // All three types share the ls_test_req layout, and ls_test_req_valid picks the log text from
    // the type.
    case LS_CANCEL_REQ: return ls_test_req_valid(LsReq<ls_test_req>(b), size);
    case LS_LOCK_REQ: return ls_lock_req_valid(LsReq<ls_lock_req>(b), size);
    case LS_BLOCKING_LOCK_REQ: return ls_blocking_lock_req_valid(LsReq<ls_blocking_lock_req>(b), size);
    case LS_SHARE_REQ:
    case LS_UNSHARE_REQ: return ls_share_req_valid(LsReq<ls_share_req>(b), size);
    case LS_FREE_ALL_REQ: return ls_free_all_req_valid(LsReq<ls_free_all_req>(b), size);
    case CTRL_SEARCH_BRLOCKS_REQ: return ls_ctrl_search_req_valid(LsReq<ls_ctrl_search_req>(b), size);
    case LS_CTRL_REMOVE_BRLOCK_REQ:
      // The remove request has no names or items, so its size validator is the whole check.
      return ls_ctrl_remove_brlock_msg_size_valid(LsReq<ls_ctrl_remove_req>(b), size);
  }
  // An unknown type fails the test instead of passing silently.
  ADD_FAILURE() << "no validator";
  return false;
}

// Starts from the builders' default arguments and applies f, so each case states only what
// differs.
LsLockArgs Args(std::function<void(LsLockArgs &)> f = nullptr) {
  LsLockArgs a;
  if (f) f(a);
  return a;
}

// Grows the message by `n` zero bytes and says so in its length word.
void Grow(LsBytes &b, int n) {
  // A negative n truncates the tail; resize keeps the front of the message.
  b.resize(size_t(int(b.size()) + n));
  uint32_t size = uint32_t(b.size());
  // Keeps the header's length word in step with the new size. The word is copied in host byte
  // order.
  memcpy(b.data(), &size, 4);
}

struct Case {
  const char *name;
  std::function<LsBytes()> make;
  bool valid;
  // The expected log text is searched for as a substring of the captured log.
  const char *why = "";  // in the log when refused
};

// A name of `len` bytes with its NUL.
std::string NameOf(size_t len) { return std::string(len - 1, 'h'); }

TEST(LsProtoTest, Validators) {
  const Case cases[] = {
      {"lock, no items", [] { return LsLockReq(Args()); }, true},
      {"lock with three items", [] { return LsLockReq(Args([](auto &a) { a.items = {"a", "bb", "ccc"}; })); }, true},
      {"lock one byte longer", [] { auto b = LsLockReq(Args()); Grow(b, 1); return b; }, false, "Invalid lock msg size"},
      {"lock one byte shorter", [] { auto b = LsLockReq(Args()); Grow(b, -1); return b; }, false, "Invalid lock msg size"},
      {"file id 0", [] { return LsLockReq(Args([](auto &a) { a.file_id = 0; })); }, false, "Invalid file handle in lock info"},
      {"start 1, length 2^64-1: last byte 2^64-1",
       [] { return LsLockReq(Args([](auto &a) { a.start = 1, a.len = UINT64_MAX; })); }, true},
      {"start 2, length 2^64-1 wraps",
       [] { return LsLockReq(Args([](auto &a) { a.start = 2, a.len = UINT64_MAX; })); }, false, "Invalid lock range: start 2"},
      {"length 0 at the last offset",
       [] { return LsLockReq(Args([](auto &a) { a.start = UINT64_MAX, a.len = 0; })); }, true},
      {"name of 2048 bytes", [] { return LsLockReq(Args([](auto &a) { a.owner = NameOf(2048); })); }, true},
      {"name of 2049 bytes", [] { return LsLockReq(Args([](auto &a) { a.owner = NameOf(2049); })); }, false, "Host name too long: 2049 bytes"},
      {"name of length 0 (no NUL)",
       [] {
         // An empty owner gives a 1-byte name (just its NUL). Setting name_len to 0 and dropping
         // that byte leaves an exact size of 120, so only the name check can refuse.
         auto b = LsLockReq(Args([](auto &a) { a.owner = ""; }));
         LsReq<ls_lock_req>(b)->li.name_len = 0;
         Grow(b, -1);
         return b;
       },
       false, "Host name without its NUL"},
      {"name without its NUL",
       [] {
         auto b = LsLockReq(Args());
         // Overwrites the name's last byte, which is its NUL.
         b[LsReq<ls_lock_req>(b)->li.name_off + LsReq<ls_lock_req>(b)->li.name_len - 1] = 'x';
         return b;
       },
       false, "Host name not terminated"},
      {"name behind the message",
       [] {
         auto b = LsLockReq(Args());
         // The offset equals the size, so any name of one byte or more runs outside.
         LsReq<ls_lock_req>(b)->li.name_off = uint32_t(b.size());
         return b;
       },
       false, "Host name outside the message"},
      {"name offset near 2^32 (wraps in 32 bits)",
       [] {
         auto b = LsLockReq(Args());
         // In 32 bits, UINT32_MAX - 3 plus the name length would wrap to a small offset.
         // ls_msg_bytes sums in 64 bits and refuses it.
         LsReq<ls_lock_req>(b)->li.name_off = UINT32_MAX - 3;
         return b;
       },
       false, "Host name outside the message"},
      {"item of length 0", [] { return LsLockReq(Args([](auto &a) { a.items = {"a", ""}; })); }, false, "Invalid opaque data length: 0"},
      {"items of 8192 bytes with descriptors",
       [] { return LsLockReq(Args([](auto &a) { a.items = {std::string(4000, 'x'), std::string(4176, 'y')}; })); },
       true},
      {"items of 8193 bytes with descriptors",
       [] { return LsLockReq(Args([](auto &a) { a.items = {std::string(4000, 'x'), std::string(4177, 'y')}; })); },
       false, "Total opaque data size exceeds limit"},
      {"item of 0xFFFFFFF8 bytes in a message sized to match in 32 bits",
       [] {
         // 120 + 8 + 0xFFFFFFF8 + N is 120 + N modulo 2^32, and
         // (0xFFFFFFF8 + 8) is 0: both checks pass in 32 bits.
         auto b = LsLockReq(Args([](auto &a) { a.items = {"z"}; }));
         auto *m = LsReq<ls_lock_req>(b);
         // Replaces the 1-byte item's length with 0xFFFFFFF8 and points the item at the name.
         m->opaque[0] = {0xFFFFFFF8u, m->li.name_off};
         // Dropping 9 bytes makes the size equal the 32-bit wrapped total. In 64 bits the expected
         // length is 2^32 + 120 + N, so the size check refuses before the opaque limit is ever
         // tested.
         Grow(b, -(8 + 1));
         return b;
       },
       false, "Invalid lock msg size"},
      {"item behind the message",
       [] {
         auto b = LsLockReq(Args([](auto &a) { a.items = {"abc"}; }));
         // The 3-byte item starts two bytes before the end, so it runs one byte past.
         LsReq<ls_lock_req>(b)->opaque[0].off = uint32_t(b.size()) - 2;
         return b;
       },
       false, "Opaque item 0 outside the message"},
      {"255 descriptors the message cannot hold",
       [] {
         auto b = LsLockReq(Args());
         // 255 descriptors need 2040 bytes from offset 120, which the message lacks. descs_of
         // returns null and the size check refuses.
         LsReq<ls_lock_req>(b)->opaque_cnt = 255;
         return b;
       },
       false, "Invalid lock msg size"},
      {"blocking lock", [] { return LsBlockingLockReq(Args(), ls_addr{}); }, true},
      {"blocking lock one byte longer",
       [] { auto b = LsBlockingLockReq(Args(), ls_addr{}); Grow(b, 1); return b; }, false, "Invalid blocking lock msg size"},
      {"blocking lock with an item of length 0",
       [] { return LsBlockingLockReq(Args([](auto &a) { a.items = {""}; }), ls_addr{}); }, false, "Invalid opaque data length"},
      {"test", [] { return LsTestReq(LS_TEST_REQ, Args()); }, true},
      {"unlock with an item", [] { return LsTestReq(LS_UNLOCK_REQ, Args([](auto &a) { a.items = {"q"}; })); }, true},
      {"unlock whose item lies behind the message",
       [] {
         auto b = LsTestReq(LS_UNLOCK_REQ, Args([](auto &a) { a.items = {"q"}; }));
         // 2^20 lies beyond LS_MAX_MSG_SIZE, yet the size still matches because the item's length
         // is unchanged. So the refusal comes from ls_opaque_inside.
         LsReq<ls_test_req>(b)->opaque[0].off = 1u << 20;
         return b;
       },
       false, "Opaque item 0 outside the message"},
      {"cancel one byte shorter", [] { auto b = LsTestReq(LS_CANCEL_REQ, Args()); Grow(b, -1); return b; }, false, "Invalid lock cancel msg size"},
      {"test of an empty range at 0", [] { return LsTestReq(LS_TEST_REQ, Args([](auto &a) { a.len = 0; })); }, true},
      {"share", [] { return LsShareReq(LS_SHARE_REQ, Args()); }, true},
      {"share, handle of 2048 bytes",
       [] { return LsShareReq(LS_SHARE_REQ, Args([](auto &a) { a.handle = std::string(2048, 'k'); })); }, true},
      {"share, handle of 2049 bytes",
       [] { return LsShareReq(LS_SHARE_REQ, Args([](auto &a) { a.handle = std::string(2049, 'k'); })); }, false, "Owner handle too long: 2049 bytes"},
      {"unshare, handle behind the message",
       [] {
         auto b = LsShareReq(LS_UNSHARE_REQ, Args());
         // The handle now starts at the last byte, so the rest of it runs past the end.
         LsReq<ls_share_req>(b)->si.handle_off = uint32_t(b.size()) - 1;
         return b;
       },
       false, "Owner handle outside the message"},
      {"share, file id 0", [] { return LsShareReq(LS_SHARE_REQ, Args([](auto &a) { a.file_id = 0; })); }, false, "Invalid file handle in share info"},
      {"share one byte longer", [] { auto b = LsShareReq(LS_SHARE_REQ, Args()); Grow(b, 1); return b; }, false, "Invalid share msg size"},
      {"free all", [] { return LsFreeAllReq(Args()); }, true},
      {"free all, name of 2048 bytes", [] { return LsFreeAllReq(Args([](auto &a) { a.owner = NameOf(2048); })); }, true},
      {"free all, name of 2049 bytes", [] { return LsFreeAllReq(Args([](auto &a) { a.owner = NameOf(2049); })); },
       false, "Host name too long: 2049 bytes"},
      {"free all, name without its NUL",
       [] {
         auto b = LsFreeAllReq(Args());
         // In a free-all request the name comes last, so the final byte is its NUL.
         b.back() = 'x';
         return b;
       },
       false, "Host name not terminated"},
      {"search without a cookie", [] { return LsSearchReq(0, 50); }, true},
      {"search with a cookie at 64", [] { return LsSearchReq(7, 50, std::string(48, 'c')); }, true},
      {"search, cookie at 32",
       [] {
         auto b = LsSearchReq(7, 50, std::string(48, 'c'));
         // Offset 32 lies inside the message but before the end of the 64-byte fixed part.
         LsReq<ls_ctrl_search_req>(b)->cookie_off = 32;
         return b;
       },
       false, "Cookie tag offset/length out of bounds"},
      {"search, cookie running past the end",
       [] {
         auto b = LsSearchReq(7, 50, std::string(48, 'c'));
         // A 48-byte cookie at 65 ends at 113, one byte past the 112-byte message.
         LsReq<ls_ctrl_search_req>(b)->cookie_off = 65;
         return b;
       },
       false, "Cookie tag offset/length out of bounds"},
      {"search by file with file id 0",
       [] {
         auto b = LsSearchReq(7, 50);
         // The request carries the by-file flag, so a file id of 0 is refused.
         LsReq<ls_ctrl_search_req>(b)->filter.file_id = 0;
         return b;
       },
       false, "Invalid file handle in control search filter"},
      {"search one byte longer", [] { auto b = LsSearchReq(0, 50); Grow(b, 1); return b; }, false, "Invalid lock ctrl search msg size"},
      {"remove", [] { return LsRemoveReq(3, 9); }, true},
      {"remove of 57 bytes", [] { auto b = LsRemoveReq(3, 9); Grow(b, 1); return b; }, false, "Invalid lock ctrl remove msg size: 57, expected: 56"},
  };
  for (const auto &c : cases) {
    LsBytes b = c.make();
    // A fresh capture per case keeps one case's log text from satisfying another case's check.
    QovLogCapture log;
    EXPECT_EQ(Valid(b), c.valid) << c.name;
    if (!c.valid) {
      // The reason is checked only for refused requests; valid ones log nothing that is checked.
      EXPECT_TRUE(log.contains(c.why)) << c.name << ": " << log.all();
    }
  }
}

TEST(LsProtoTest, CopyOpaquePacksItemsBehindTheirDescriptors) {
  LsBytes req = LsLockReq(Args([](auto &a) { a.items = {"first", "2", "third item"}; }));
  const auto *m = LsReq<ls_lock_req>(req);
  // An opaque block: descriptors first, then the bytes.
  std::vector<uint8_t> block(8 * 3 + ls_opaque_bytes(m->opaque, 3), 0xee);
  // The descriptors are written at the start of the same block, so out lies inside dst.
  auto *out = reinterpret_cast<ls_opaque_desc *>(block.data());
  // Items are copied from offsets relative to the request and land from offset 24. The returned
  // end, 40, equals the block size.
  EXPECT_EQ(ls_copy_opaque(block.data(), out, 24, m->opaque, m, 3), block.size());
  const char *want[] = {"first", "2", "third item"};
  uint32_t off = 24;
  for (int i = 0; i < 3; i++) {
    // Each item must start exactly where the previous one ended.
    EXPECT_EQ(out[i].off, off) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block.data()) + out[i].off, out[i].len), want[i]) << i;
    off += out[i].len;
  }
}

TEST(LsProtoTest, AddressRecord) {
  qov_netaddr a{};
  // Port 4001 is 0x0FA1 in hex, the value checked in the bytes below.
  ASSERT_EQ(qov_parse_netaddr("198.18.0.7:4001", 0, &a), 0);
  ls_addr r = ls_addr_from_netaddr(&a);
  EXPECT_EQ(r.kind, LS_ADDR_IPV4);
  // u32 kind, the address in network order, u16 port, 14 zero bytes.
  const auto *p = reinterpret_cast<const uint8_t *>(&r);
  // The kind 2 is four bytes, low byte first. Then come the address octets in network order, then
  // the port 0x0FA1, low byte first.
  EXPECT_EQ(std::vector<uint8_t>(p, p + 10), (std::vector<uint8_t>{2, 0, 0, 0, 198, 18, 0, 7, 0xa1, 0x0f}));
  // The trailing 14 bytes must be zero.
  EXPECT_EQ(std::vector<uint8_t>(p + 10, p + 24), std::vector<uint8_t>(14, 0));
  char buf[QOV_NETADDR_STRLEN];
  EXPECT_STREQ(ls_addr_format(&r, buf, sizeof buf), "198.18.0.7:4001");
  qov_netaddr back{};
  EXPECT_EQ(ls_addr_to_netaddr(&r, &back), 0);
  EXPECT_EQ(back.ip, a.ip);
  EXPECT_EQ(back.port, a.port);
  ls_addr none{};
  // A zeroed record has kind LS_ADDR_NONE and does not convert.
  EXPECT_EQ(ls_addr_to_netaddr(&none, &back), -EAFNOSUPPORT);
  EXPECT_STREQ(ls_addr_format(&none, buf, sizeof buf), "none");
}

}  // namespace
