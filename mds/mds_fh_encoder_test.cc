/*
 * Checks the packing of kernel handles into mds_fh and into the reference tail through case
 * tables. Each build case gives the expected tag and used length, or a refusal. Each malformed
 * case gives the reason number that decode_kernel_fh must log. Kernel handles carry known bytes,
 * so the unpacked bytes can be compared with the originals.
 */
#include "mds/mds_fh_encoder.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qov_io/testing/qov_test_log.h"

namespace {

// A kernel handle of `type` with bytes 1, 2, 3, ...
mds_kernel_fh make_kfh(int type, unsigned n) {
  mds_kernel_fh k{};
  k.fh.handle_type = type;
  k.fh.handle_bytes = n;
  // Distinct bytes make any shift or truncation of the handle fail the memcmp after unpacking.
  for (unsigned i = 0; i < n; i++) k.bytes[i] = uint8_t(i + 1);
  return k;
}

TEST(MdsFhEncoder, BuildAndUnpackRoundTrips) {
  struct Case {
    const char *name;
    int type;
    unsigned n;
    uint8_t tag;
    uint8_t used;  // 0: refused with -EOVERFLOW
  };
  const Case cases[] = {
      {"ext4 handle, type in 1 byte", 1, 8, 0x40, 22},
      {"largest 1-byte type", 255, 8, 0x40, 22},
      {"type 256 takes 2 bytes", 256, 8, 0x80, 23},
      {"type 300 with 12 bytes fills 15 of 16", 300, 12, 0x80, 27},
      {"type 300 with 13 bytes fills all 16", 300, 13, 0x80, 28},
      {"type 300 with 14 bytes does not fit", 300, 14, 0, 0},
      {"negative type keeps its sign in 2 bytes", -5, 8, 0x80, 23},
      {"type beyond 16 bits takes 4 bytes", 70000, 8, 0xC0, 25},
      {"4-byte type, 11 bytes fill all 16", 70000, 11, 0xC0, 28},
      {"4-byte type, 12 bytes do not fit", 70000, 12, 0, 0},
  };
  for (const Case &c : cases) {
    mds_kernel_fh k = make_kfh(c.type, c.n);
    mds_fh fh;
    // The 0xAA fill shows that init_mds_fh clears every field and every data byte past the handle
    // instead of leaving old memory.
    memset(&fh, 0xAA, sizeof fh);
    int rc = init_mds_fh(77, &k.fh, MDS_TYPE_REG, &fh);
    if (c.used == 0) {
      EXPECT_EQ(rc, -EOVERFLOW) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name;
    EXPECT_EQ(fh.ino, 77u) << c.name;
    EXPECT_EQ(fh.type, MDS_TYPE_REG) << c.name;
    EXPECT_EQ(fh.flags, 0) << c.name;
    EXPECT_EQ(fh.zero, 0) << c.name;
    EXPECT_EQ(fh.data[0], c.tag) << c.name;
    EXPECT_EQ(fh.used, c.used) << c.name;
    // Starts at the first unused data byte: used 22 means data[10] onward must be zero.
    for (unsigned i = c.used - MDS_FH_DATA_OFF; i < sizeof fh.data; i++)
      EXPECT_EQ(fh.data[i], 0) << c.name << ": byte " << i + MDS_FH_DATA_OFF << " after the handle";

    mds_kernel_fh back;
    // Full capacity of 128, so none of the accepted cases is refused by the capacity check.
    mds_kernel_fh_init(&back);
    ASSERT_EQ(decode_kernel_fh(&fh, &back.fh), 0) << c.name;
    EXPECT_EQ(back.fh.handle_type, c.type) << c.name;
    ASSERT_EQ(back.fh.handle_bytes, c.n) << c.name;
    EXPECT_EQ(memcmp(back.bytes, k.bytes, c.n), 0) << c.name;
  }
}

TEST(MdsFhEncoder, MalformedHandlesAreRefusedWithTheirReason) {
  struct Case {
    const char *name;
    uint8_t tag;
    uint8_t used;
    unsigned capacity;
    int reason;  // 0: accepted
  };
  // Traced with n = used - 13 - width: used 16 with a 1-byte type leaves 2 bytes; used 28 leaves
  // 14, which is too many for a 13-byte buffer but fits a 14-byte one; used 3 gives a negative n
  // and reason 3.
  const Case cases[] = {
      {"used 12: nothing packed", 0x40, 12, 128, 1},
      {"used 15: too short for tag, type and handle", 0x40, 15, 128, 1},
      {"1-byte type, used 16", 0x40, 16, 128, 0},
      {"4-byte tag, used 16: type cut", 0xC0, 16, 128, 4},
      {"4-byte tag, used 17: no handle bytes", 0xC0, 17, 128, 2},
      {"no tag bits", 0x00, 20, 128, 5},
      {"used 28, the largest", 0x40, 28, 128, 0},
      {"used 29", 0x40, 29, 128, 3},
      {"used 255", 0x40, 255, 128, 3},
      {"used below 12", 0x40, 3, 128, 3},
      {"handle longer than the buffer", 0x40, 28, 13, 3},
      {"handle exactly the buffer", 0x40, 28, 14, 0},
  };
  for (const Case &c : cases) {
    mds_fh fh{};
    fh.ino = 5;
    fh.type = MDS_TYPE_DIR;
    fh.data[0] = c.tag;
    fh.used = c.used;
    // Only handle_bytes is set, because that is the capacity decode_kernel_fh checks n against.
    mds_kernel_fh k;
    k.fh.handle_bytes = c.capacity;
    // Captures error-level log lines so the logged reason number can be checked for each case.
    QovLogCapture log(QOV_LOG_ERROR);
    int rc = decode_kernel_fh(&fh, &k.fh);
    if (c.reason == 0) {
      EXPECT_EQ(rc, 0) << c.name;
      continue;
    }
    EXPECT_EQ(rc, -EINVAL) << c.name;
    EXPECT_TRUE(log.contains("Cannot unpack file handle, reason=" + std::to_string(c.reason)))
        << c.name << ": " << log.all();
  }
}

TEST(MdsFhEncoder, ReferenceRoundTrip) {
  mds_kernel_fh k = make_kfh(1, 8);
  mds_fh fh;
  ASSERT_EQ(init_mds_fh(123456789, &k.fh, MDS_TYPE_REG, &fh), 0);
  fh.flags = MDS_FH_FLAG_DS_XATTRS;  // not part of a reference

  uint8_t tail[MDS_REF_TAIL_SIZE];
  // The 0xEE fill shows that encode_mds_ref zeroes the tail after the n handle bytes.
  memset(tail, 0xEE, sizeof tail);
  encode_mds_ref(&fh, tail);
  EXPECT_EQ(tail[0], fh.used - MDS_FH_DATA_OFF);
  for (unsigned i = 1 + tail[0]; i < MDS_REF_TAIL_SIZE; i++) EXPECT_EQ(tail[i], 0) << i;

  mds_fh back;
  ASSERT_EQ(decode_mds_ref(tail, fh.ino, &back), 0);
  // decode_mds_ref zeroes the whole record and carries no flags, so the records match byte for
  // byte only once the flags are cleared.
  fh.flags = 0;
  EXPECT_EQ(memcmp(&back, &fh, sizeof fh), 0);
}

TEST(MdsFhEncoder, ReferenceTailLengths) {
  uint8_t tail[MDS_REF_TAIL_SIZE] = {};
  mds_fh fh;
  // 17 is one past the 16 packed bytes an mds_fh can hold.
  tail[0] = 17;
  EXPECT_EQ(decode_mds_ref(tail, 9, &fh), -EINVAL);

  // An empty reference decodes, into a handle that cannot be unpacked.
  tail[0] = 0;
  ASSERT_EQ(decode_mds_ref(tail, 9, &fh), 0);
  EXPECT_EQ(fh.used, MDS_FH_DATA_OFF);
  EXPECT_EQ(fh.type, MDS_TYPE_REG);
  mds_kernel_fh k;
  mds_kernel_fh_init(&k);
  QovLogCapture log(QOV_LOG_ERROR);
  // Used 12 hits the first check of decode_kernel_fh, so reason 1 is logged before the zero tag
  // could give reason 5.
  EXPECT_EQ(decode_kernel_fh(&fh, &k.fh), -EINVAL);
  EXPECT_TRUE(log.contains("reason=1"));
}

}  // namespace
