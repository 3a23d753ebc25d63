/*
 * Tests the request-label table, the status texts and two bounds-checking decoders. Each request
 * type must map to its own label index and name, and any other number must map to -1. Status codes
 * without a text must fall back to one generic string. The REPORT_VDISK and SET_XATTR decoders
 * must refuse records or values that reach past the given message length. Each bounds test
 * rewrites header fields of one zeroed buffer in place, then checks the return code and, on
 * success, the decoded outputs.
 */
#include "common/tuvo_mds_proto.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(MdsProto, RequestLabelsFollowTheTypes) {
  // Listed in label order: entry i is the type whose label index must be i, and whose name is
  // mds_req_name[i].
  const uint32_t types[MDS_REQ_COUNT] = {
      MDS_NOOP_REQ,        MDS_LOOKUP_REQ,       MDS_READDIR_REQ,      MDS_READ_LINK_REQ,
      MDS_GET_ATTR_REQ,    MDS_SET_ATTR_REQ,     MDS_CREATE_REQ,       MDS_MKDIR_REQ,
      MDS_LINK_REQ,        MDS_SYMLINK_REQ,      MDS_RENAME_REQ,       MDS_REMOVE_REQ,
      MDS_GET_FS_INFO_REQ, MDS_GET_VDISK_MAP_REQ, MDS_REPORT_VDISK_REQ, MDS_LIST_XATTRS_REQ,
      MDS_GET_XATTR_REQ,   MDS_SET_XATTR_REQ,    MDS_RM_XATTR_REQ,     MDS_TEST_REQ,
      MDS_SYNC_REQ};
  for (int i = 0; i < MDS_REQ_COUNT; i++) EXPECT_EQ(mds_req_label_index(types[i]), i) << types[i];
  EXPECT_STREQ(mds_req_name[mds_req_label_index(MDS_GET_FS_INFO_REQ)], "get_fs_info");
  // These numbers are not request types, and zero is among them, so each must map to -1.
  for (uint32_t t : {4200u, 4203u, 4214u, 4228u, 4247u, 4248u, 0u})
    EXPECT_EQ(mds_req_label_index(t), -1) << t;
}

TEST(MdsProto, StatusTexts) {
  // Codes without a text, 0 and 18 here, share the same fallback string.
  EXPECT_STREQ(mds_status_text(0), "Unknown error code");
  EXPECT_STREQ(mds_status_text(MDS_ERR_NOENT), "Not found");
  EXPECT_STREQ(mds_status_text(MDS_ERR_ROFS), "File system is read-only");
  EXPECT_STREQ(mds_status_text(18), "Unknown error code");
}

// REPORT_VDISK: the records must lie inside the message, the sum formed in
// 64 bits (in 32 bits, 16 x 2^28 wraps to 0 and the count passes).
TEST(MdsProto, ReportVdiskRecordsLieInsideTheMessage) {
  struct {
    const char *what;
    uint32_t count, len;
    int rc;
  } cases[] = {
      {"none", 0, 144, 0},
      {"two in 176 bytes", 2, 176, 0},
      {"two in 175", 2, 175, -EINVAL},
      {"two in 160", 2, 160, -EINVAL},
      {"a count that wraps in 32 bits", 1u << 28, 144, -EINVAL},
      {"the largest count", 0xffffffffu, 4096, -EINVAL},
      {"a message shorter than its head", 0, 143, -EINVAL},
  };
  // One zeroed buffer serves every case, and only the count field is rewritten, so len alone
  // bounds what the decoder may use. The cases imply a 144-byte head and 16-byte records: 144 + 2
  // x 16 = 176 passes, and 175 does not.
  std::vector<uint8_t> msg(4096);
  for (const auto &c : cases) {
    memcpy(msg.data() + offsetof(mds_report_vdisk_req, count), &c.count, 4);
    // Sentinels: on success n must be overwritten with the count (0 in the first case) and at set
    // to the entries' position.
    uint32_t n = 7;
    const uint8_t *at = nullptr;
    EXPECT_EQ(mds_req_report_vdisk(msg.data(), c.len, &n, &at), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(n, c.count) << c.what;
      EXPECT_EQ(at, msg.data() + MDS_REPORT_VDISK_ENTRIES_OFF) << c.what;
    }
  }
}

// SET_XATTR: the value at its offset, offset + size against the length in
// 64 bits.
TEST(MdsProto, SetXattrValueLiesInsideTheMessage) {
  struct {
    const char *what;
    uint16_t off;
    uint32_t size, len;
    int rc;
  } cases[] = {
      {"right after a name", 178, 10, 188, 0},
      {"ends one byte late", 178, 11, 188, -EINVAL},
      {"empty at the end", 188, 0, 188, 0},
      {"a size that wraps in 32 bits", 178, 0xffffffffu - 100, 188, -EINVAL},
      {"the largest offset", 65535, 1, 188, -EINVAL},
  };
  // Wrap case: 178 + (2^32 - 101) is 2^32 + 77, which in 32 bits is 77 and would pass a check
  // against 188. The largest offset, 65535 + 1, lies past 188 even without a wrap.
  std::vector<uint8_t> msg(256);
  for (const auto &c : cases) {
    memcpy(msg.data() + offsetof(mds_set_xattr_req, value_off), &c.off, 2);
    memcpy(msg.data() + offsetof(mds_set_xattr_req, value_size), &c.size, 4);
    const void *value = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(mds_req_setxattr_value(msg.data(), c.len, &value, &size), c.rc) << c.what;
    if (c.rc == 0) {
      // On success the value pointer points into the message at value_off.
      EXPECT_EQ(value, msg.data() + c.off) << c.what;
      EXPECT_EQ(size, c.size) << c.what;
    }
  }
}

}  // namespace
