// Data-server protocol records and the receiver-side request readers.
#include <errno.h>
#include <string.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "qov_io/crc.h"
#include "common/tuvo_ds_proto.h"

namespace {

// Copies eight bytes with memcpy, which avoids an unaligned load and reads in host byte order. It
// does no bounds check, so off + 8 must lie inside b.
uint64_t at64(const std::vector<uint8_t> &b, size_t off) {
  uint64_t v;
  memcpy(&v, b.data() + off, 8);
  return v;
}
uint32_t at32(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

// Each time built here carries junk in its third word. So zero ranges such as [52, 56) in
// ds_wire_attrs, right after atime's nanoseconds at 48, show that the encoder writes zeros there
// instead of copying the word.
ds_wire_time t(uint64_t s, uint32_t ns) { return {s, ns, 0xdeadbeef /* junk in the reserved word */}; }

// One record type: fill it with distinct values (and junk in reserved
// places), encode, check fields at their documented offsets and that
// reserved bytes went out as zero, decode and re-encode to the same bytes.
struct record_case {
  const char *name;
  // Encoded length of the record; the test buffer adds eight guard bytes past it.
  size_t size;
  std::function<void(std::vector<uint8_t> &)> encode;  // encodes a filled record
  std::function<void(const std::vector<uint8_t> &, std::vector<uint8_t> &)> roundtrip;  // decode + encode
  // Pairs of (byte offset, expected value) read back with at64; u32_at does the same with at32.
  std::vector<std::pair<size_t, uint64_t>> u64_at;
  std::vector<std::pair<size_t, uint32_t>> u32_at;
  std::vector<std::pair<size_t, size_t>> zero_ranges;  // [from, to)
};

// Builds the decode-then-encode step from a matching decoder and encoder pair, so every case can
// share one round-trip check.
template <typename T>
std::function<void(const std::vector<uint8_t> &, std::vector<uint8_t> &)> rt(void (*dec)(const void *, T *),
                                                                              void (*enc)(const T *, void *)) {
  return [dec, enc](const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
    T v;
    // Poisons the struct with 0x5a so that any field the decoder fails to fill re-encodes as 0x5a
    // bytes and breaks the byte comparison.
    memset(&v, 0x5a, sizeof(v));
    dec(in.data(), &v);
    enc(&v, out.data());
  };
}

}  // namespace

// Drives each record_case through the same checks: encode into a buffer, check the expected fields
// and zeroed ranges, check the guard bytes, then decode and re-encode to the same bytes.
TEST(DsProtoTest, RecordsRoundTripAtTheirOffsets) {
  const std::vector<record_case> cases = {
      {"wire_credentials", DS_WIRE_CREDENTIALS_SIZE,
       [](std::vector<uint8_t> &b) {
         wire_credentials c;
         // With ngroups 2, only groups[0] and groups[1] are expected, at offsets 16 and 20. Bytes
         // 24 to 80 must still come out zero despite the 0x77 fill.
         memset(&c, 0x77, sizeof(c));  // junk in the zero bytes and unused group slots
         c.uid = 1001;
         c.gid = 1002;
         c.ngroups = 2;
         c.groups[0] = 7;
         c.groups[1] = 8;
         wire_credentials_encode(&c, b.data());
       },
       rt(wire_credentials_decode, wire_credentials_encode),
       {},
       {{0, 1001}, {4, 1002}, {16, 7}, {20, 8}},
       {{8, 14}, {24, 80}}},
      {"ds_wire_attrs", DS_WIRE_ATTRS_SIZE,
       [](std::vector<uint8_t> &b) {
         // Fields are initialized in declaration order. ino 11 is expected at offset 0, mode 0644
         // at 8, and the three times at 40, 56 and 72, each with seconds then nanoseconds.
         ds_wire_attrs a{11, 0644, 2, 3, 4, 5000, 8192, t(21, 22), t(31, 32), t(41, 42)};
         ds_wire_attrs_encode(&a, b.data());
       },
       rt(ds_wire_attrs_decode, ds_wire_attrs_encode),
       {{0, 11}, {24, 5000}, {32, 8192}, {40, 21}, {56, 31}, {72, 41}},
       {{8, 0644}, {12, 2}, {16, 3}, {20, 4}, {48, 22}, {64, 32}, {80, 42}},
       {{52, 56}, {68, 72}, {84, 88}}},
      {"ds_wire_set_attrs", DS_WIRE_SET_ATTRS_SIZE,
       [](std::vector<uint8_t> &b) {
         ds_wire_set_attrs s;
         memset(&s, 0x66, sizeof(s));
         s.mask = DS_SET_MODE | DS_SET_SIZE | DS_SET_MTIME;
         s.mode = 0600;
         s.nlink = 1;
         s.uid = 5;
         s.gid = 6;
         s.size = 1 << 20;
         s.atime = t(7, 8);
         s.mtime = t(9, 10);
         ds_wire_set_attrs_encode(&s, b.data());
       },
       rt(ds_wire_set_attrs_decode, ds_wire_set_attrs_encode),
       {{32, 1 << 20}, {48, 7}, {64, 9}},
       {{0, DS_SET_MODE | DS_SET_SIZE | DS_SET_MTIME}, {16, 0600}, {20, 1}, {24, 5}, {28, 6}, {56, 8}, {72, 10}},
       {{4, 16}, {40, 48}, {60, 64}, {76, 96}}},
      {"ds_wcc_data both valid", DS_WCC_DATA_SIZE,
       [](std::vector<uint8_t> &b) {
         // The 99 in each half is expected nowhere. Bytes 4 to 8 and 52 to 56 must be zero on the
         // wire.
         ds_wcc_data w{{1, 99, 100, t(1, 2), t(3, 4)}, {1, 99, 200, 300, t(5, 6), t(7, 8), t(9, 10)}};
         ds_wcc_data_encode(&w, b.data());
       },
       rt(ds_wcc_data_decode, ds_wcc_data_encode),
       {{8, 100}, {16, 1}, {32, 3}, {56, 200}, {64, 300}, {72, 5}, {88, 7}, {104, 9}},
       {{0, 1}, {24, 2}, {40, 4}, {48, 1}, {80, 6}, {96, 8}, {112, 10}},
       {{4, 8}, {52, 56}}},
      {"ds_wcc_data pre invalid is all zero", DS_WCC_DATA_SIZE,
       [](std::vector<uint8_t> &b) {
         // The pre half starts with 0, and its 100 and times are expected to vanish: bytes 0 to 48
         // must all be zero. The post half still encodes from 48.
         ds_wcc_data w{{0, 1, 100, t(1, 2), t(3, 4)}, {1, 0, 200, 300, t(5, 6), t(7, 8), t(9, 10)}};
         ds_wcc_data_encode(&w, b.data());
       },
       rt(ds_wcc_data_decode, ds_wcc_data_encode),
       {{56, 200}},
       {{48, 1}},
       {{0, 48}}},
      {"ds_vdisk_usage", DS_USAGE_SIZE,
       [](std::vector<uint8_t> &b) {
         ds_vdisk_usage u{1000, 900, 800, 70, 60, 50, 4096, 1024, 4194304, 4194304, 1000000000};
         ds_vdisk_usage_encode(&u, b.data());
       },
       rt(ds_vdisk_usage_decode, ds_vdisk_usage_encode),
       {{0, 1000}, {8, 900}, {16, 800}, {24, 70}, {32, 60}, {40, 50}, {56, 4194304}, {72, 1000000000}},
       {{48, 4096}, {52, 1024}},
       {}},
      {"ds_replicated_change", DS_REPLICATED_CHANGE_SIZE,
       [](std::vector<uint8_t> &b) {
         // Zero-initialized first, so only the fields set below carry values. The 0xab fill of
         // ref_tail is expected to start at offset 8.
         ds_replicated_change c{};
         c.ino = 77;
         memset(c.ref_tail, 0xab, sizeof(c.ref_tail));
         c.mask = DS_CHG_SIZE | DS_CHG_MTIME;
         c.mode = 0755;
         c.uid = 1;
         c.gid = 2;
         c.size = 12345;
         c.used = 16384;
         c.mtime = t(100, 200);
         c.ctime = t(300, 400);
         ds_replicated_change_encode(&c, b.data());
       },
       rt(ds_replicated_change_decode, ds_replicated_change_encode),
       {{0, 77}, {8, 0xabababababababab}, {48, 12345}, {56, 16384}, {64, 100}, {80, 300}},
       {{32, DS_CHG_SIZE | DS_CHG_MTIME}, {36, 0755}, {40, 1}, {44, 2}, {72, 200}, {88, 400}},
       {{76, 80}, {92, 96}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The whole buffer starts as 0xee, so the guard bytes past c.size catch any write beyond the
    // record.
    std::vector<uint8_t> b(c.size + 8, 0xee);  // 8 guard bytes past the record
    c.encode(b);
    for (auto [off, v] : c.u64_at) EXPECT_EQ(at64(b, off), v) << "u64 at " << off;
    for (auto [off, v] : c.u32_at) EXPECT_EQ(at32(b, off), v) << "u32 at " << off;
    for (auto [from, to] : c.zero_ranges)
      for (size_t i = from; i < to; i++) EXPECT_EQ(b[i], 0) << "reserved byte " << i;
    // ASSERT_EQ returns from the whole test, so an overrun skips the cases after this one.
    for (size_t i = c.size; i < b.size(); i++) ASSERT_EQ(b[i], 0xee) << "wrote past the record at " << i;
    // Also filled with 0xee. The comparison then passes only if the round trip writes every record
    // byte and leaves the guard bytes alone.
    std::vector<uint8_t> again(b.size(), 0xee);
    c.roundtrip(b, again);
    EXPECT_EQ(again, b) << "decode + encode changed the bytes";
  }
}

TEST(DsProtoTest, CookieRecoveryHeaderAndFingerprint) {
  // An epoch of 0xffffffff reads back as 0x3fffffff: the epoch keeps 30 bits. The position keeps
  // the full low 32 bits.
  uint64_t c = ds_cookie_make(0xfffffffe, 0xffffffff, true, false);
  EXPECT_EQ(ds_cookie_pos(c), 0xfffffffeu);
  EXPECT_EQ(ds_cookie_epoch(c), 0x3fffffffu) << "the epoch keeps its low 30 bits only";
  EXPECT_TRUE(c & DS_COOKIE_ACK);
  EXPECT_FALSE(c & DS_COOKIE_RECOVERY);
  // This shows the layout: position 1 in the low 32 bits and epoch 5 from bit 32. Here the fourth
  // argument alone sets bit 63.
  EXPECT_EQ(ds_cookie_make(1, 5, false, true), (1ull << 63) | (5ull << 32) | 1);

  uint8_t h[DS_RECOVERY_HEADER_SIZE];
  ds_recovery_header_encode(0x1122334455667788ull, h);
  ds_recovery_header r;
  ASSERT_EQ(ds_recovery_header_decode(h, sizeof(h), &r), 0);
  EXPECT_EQ(r.vdisk_id, 0x1122334455667788ull);
  // The header is 16 bytes, and its CRC covers the first 12 of them. So any change in those bytes
  // makes decoding fail, as the flip of h[3] below shows.
  EXPECT_EQ(r.hdr_len, 16u);
  EXPECT_EQ(r.crc, qov_crc32(0, h, 12));
  // Fifteen bytes is one short of the header, so decoding must refuse it rather than read past the
  // end.
  EXPECT_EQ(ds_recovery_header_decode(h, 15, &r), -EBADMSG) << "truncated header";
  h[3] ^= 1;
  EXPECT_EQ(ds_recovery_header_decode(h, sizeof(h), &r), -EBADMSG) << "flipped id byte";

  // Big-endian feed: seconds then nanoseconds, mtime then ctime.
  ds_wire_time m{0x0102030405060708ull, 0x0a0b0c0d, 0}, ct{0x1112131415161718ull, 0x1a1b1c1d, 0};
  const uint8_t feed[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x0a, 0x0b, 0x0c, 0x0d,
                          0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1a, 0x1b, 0x1c, 0x1d};
  // The fingerprint must equal qov_crc64 seeded with 0 over exactly these 24 bytes. The third word
  // of each time is not part of the feed.
  EXPECT_EQ(ds_recovery_fingerprint(&m, &ct), qov_crc64(0, feed, sizeof(feed)));
  ds_wire_time m2 = m;
  // A change of one nanosecond in mtime must change the fingerprint.
  m2.nsec++;
  EXPECT_NE(ds_recovery_fingerprint(&m2, &ct), ds_recovery_fingerprint(&m, &ct));
}

TEST(DsProtoTest, StatusTextsAndErrnos) {
  EXPECT_STREQ(ds_status_text(8), "File not found");
  // Status 16 is outside the known table, so the fallback text is expected.
  EXPECT_STREQ(ds_status_text(16), "Unknown error code");
  EXPECT_EQ(ds_status_errno(8), ENOENT);
  EXPECT_EQ(ds_status_errno(10), EREMCHG);
  EXPECT_EQ(ds_status_errno(15), ERANGE);
  EXPECT_EQ(ds_status_errno(99), EIO) << "a status from a newer server is an I/O error, not a crash";
}

namespace {

// Builds a zero-filled message of len bytes with the length at offset 0 and the type at offset 4,
// both in host byte order.
std::vector<uint8_t> msg_of(uint32_t type, uint32_t len) {
  std::vector<uint8_t> m(len, 0);
  memcpy(m.data(), &len, 4);
  memcpy(m.data() + 4, &type, 4);
  return m;
}
void set32(std::vector<uint8_t> &m, size_t off, uint32_t v) { memcpy(m.data() + off, &v, 4); }

}  // namespace

// Declared sizes never lead a receiver past the message.
TEST(DsProtoTest, RequestReadersStayInsideTheMessage) {
  struct mount_case {
    const char *name;
    uint32_t len, n;
    int rc;
  };
  // Ids are eight bytes each from offset 56, so 56 + 8 * 3 holds exactly three. With 0x20000000
  // ids, 8 * n is 2^32, which wraps to 0 in 32-bit arithmetic and would look like it fits in 512.
  const mount_case mounts[] = {
      {"n ids fill the message exactly", 56 + 8 * 3, 3, 0},
      {"one id more than carried", 56 + 8 * 3, 4, -EINVAL},
      {"count that wraps 32 bits", 512, 0x20000000, -EINVAL},
      {"n = 0 passes to the handler", 512, 0, 0},
      {"shorter than the mount head", 52, 0, -EINVAL},
  };
  for (const auto &c : mounts) {
    // The vector is at least 52 bytes so that the count at 48 can be written, while the reader is
    // given c.len as the message length.
    auto m = msg_of(DS_MOUNT, std::max<uint32_t>(c.len, 52));
    if (c.len >= 52) set32(m, 48, c.n);
    uint32_t n = 0;
    const uint8_t *ids = nullptr;
    EXPECT_EQ(ds_req_mount_ids(m.data(), c.len, &n, &ids), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(n, c.n) << c.name;
    }
  }

  // GETXATTR name: its NUL must lie inside the message.
  auto g = msg_of(DS_GETXATTR, 152);
  // The name starts at 148, and "abc" with its NUL fills bytes 148 to 152 exactly.
  memcpy(g.data() + 148, "abc", 4);
  const char *name = nullptr;
  EXPECT_EQ(ds_req_xattr_name(g.data(), 152, 148, &name), 0);
  EXPECT_STREQ(name, "abc");
  // With length 151, the NUL at byte 151 lies outside the message.
  EXPECT_EQ(ds_req_xattr_name(g.data(), 151, 148, &name), -EINVAL) << "NUL just past the end";
  EXPECT_EQ(ds_req_xattr_name(g.data(), 148, 148, &name), -EINVAL) << "no name at all";
  memset(g.data() + 148, 0, 4);
  EXPECT_EQ(ds_req_xattr_name(g.data(), 152, 148, &name), -EINVAL) << "empty name";

  struct setx_case {
    const char *name;
    uint32_t len, name_len, value_len;
    int rc;
  };
  // The name length is at 148, the value length at 152, and the name starts at 156 with the value
  // after it: 156 + 4 + 10 = 170. A value length of 0xffffffff makes 156 + 4 + 0xffffffff wrap to
  // 159 in 32 bits.
  const setx_case setx[] = {
      {"name and value fill the message", 156 + 4 + 10, 4, 10, 0},
      {"value one byte past the end", 156 + 4 + 10, 4, 11, -EINVAL},
      {"value length that wraps 32 bits", 1024, 4, 0xffffffff, -EINVAL},
      {"name over 256", 1024, 257, 0, -EINVAL},
  };
  for (const auto &c : setx) {
    auto m = msg_of(DS_SETXATTR, c.len);
    set32(m, 148, c.name_len);
    set32(m, 152, c.value_len);
    // Writes a name of name_len - 1 'n' bytes plus a NUL only where it fits. Every case has
    // name_len of at least 4, so name_len - 1 cannot underflow.
    if (c.name_len <= 256 && 156 + c.name_len <= c.len) {
      memset(m.data() + 156, 'n', c.name_len - 1);
      m[156 + c.name_len - 1] = 0;
    }
    uint16_t fl;
    const char *nm;
    const void *val;
    uint32_t vl;
    EXPECT_EQ(ds_req_setxattr(m.data(), c.len, &fl, &nm, &val, &vl), c.rc) << c.name;
  }
  // A NUL inside the declared name is no name of that length.
  auto m = msg_of(DS_SETXATTR, 512);
  set32(m, 148, 4);
  // The declared length is 4, but the first NUL is at byte 157, so the name is shorter than
  // declared.
  memcpy(m.data() + 156, "a\0b", 4);
  uint16_t fl;
  const void *val;
  uint32_t vl;
  EXPECT_EQ(ds_req_setxattr(m.data(), 512, &fl, &name, &val, &vl), -EINVAL);

  // WRITE / REPL_RECOVERY: the declared data must be carried.
  auto w = msg_of(DS_WRITE, 1024);
  // The WRITE data size sits at 160, while REPL_RECOVERY's sits at 72. So ds_req_bulk chooses the
  // size field by the type at offset 4.
  set32(w, 160, 512);
  const void *data;
  uint32_t size;
  EXPECT_EQ(ds_req_bulk(w.data(), 1024, &data, &size), 0);
  EXPECT_EQ(size, 512u);
  set32(w, 160, 513);
  EXPECT_EQ(ds_req_bulk(w.data(), 1024, &data, &size), -EINVAL);
  auto r = msg_of(DS_REPL_RECOVERY, 1024);
  // 0xffffffff added to any data start wraps in 32 bits, so the reader must reject it rather than
  // accept a small sum.
  set32(r, 72, 0xffffffff);
  EXPECT_EQ(ds_req_bulk(r.data(), 1024, &data, &size), -EINVAL);
}
