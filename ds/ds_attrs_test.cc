// Placement of data files and the attribute conversions.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include "ds/ds_attrs.h"
#include "ds/ds_data_path.h"

namespace {

// Each id must round-trip: the full path, the directory form, and the name parsed back to the id.
TEST(DsDataPath, FileIdsMapToTheirHashedPathsAndBack) {
  // Directories from XXH3_64bits of the id's 8 big-endian bytes: a byte
  // order mistake moves every file.
  struct {
    uint64_t id;
    const char *path;
  } cases[] = {
      {1, "f3/8b/0000000000000001"},
      {2, "1c/51/0000000000000002"},
      {UINT64_MAX, "13/44/ffffffffffffffff"},
  };
  for (const auto &c : cases) {
    char path[DS_DATA_FILE_PATH_SIZE], dir[DS_DATA_FILE_PATH_SIZE];
    make_data_file_path_ex(c.id, path, sizeof(path), false);
    make_data_file_path_ex(c.id, dir, sizeof(dir), true);
    EXPECT_STREQ(path, c.path) << c.id;
    // The directory form is the first five characters of the path: the two hashed levels, without
    // the trailing slash or the name.
    EXPECT_EQ(std::string(dir), std::string(c.path, 5)) << c.id;
    uint64_t back = 0;
    // path + 6 skips both directory levels and their slashes, leaving the sixteen-hex-digit name.
    EXPECT_EQ(ds_vdisk_data_file_name2file_id(path + 6, &back), 0) << c.id;
    EXPECT_EQ(back, c.id);
  }
}

TEST(DsDataPath, BadNamesAreRefused) {
  // Names of fifteen and seventeen digits, a non-hex digit, a suffix, a path prefix and a leading
  // space must each be refused.
  const char *bad[] = {"", "000000000000001", "00000000000000001", "000000000000000g", "0000000000000001.tmp",
                       "../0000000000001", " 000000000000001"};
  for (const char *name : bad) {
    uint64_t id = 7;
    EXPECT_EQ(ds_vdisk_data_file_name2file_id(name, &id), -EINVAL) << '"' << name << '"';
    // A refused name leaves the output untouched, so 7 must survive.
    EXPECT_EQ(id, 7u) << name;
  }
}

// Covers each listed errno once, EAGAIN and EBUSY both as DS_ERR_DELAY, plus a sample of unlisted
// errnos for the default.
TEST(DsAttrs, ErrnoToStatus) {
  struct {
    int rc;
    uint32_t status;
  } cases[] = {
      {0, DS_OK},           {-EPERM, DS_ERR_PERM},    {-ENOENT, DS_ERR_NOENT},  {-EIO, DS_ERR_IO},
      {-E2BIG, DS_ERR_2BIG}, {-EAGAIN, DS_ERR_DELAY}, {-EBUSY, DS_ERR_DELAY},   {-EEXIST, DS_ERR_EXIST},
      {-EINVAL, DS_ERR_INVAL}, {-EFBIG, DS_ERR_FBIG}, {-ENOSPC, DS_ERR_NOSPC},  {-ERANGE, DS_ERR_RANGE},
      // everything else is a server fault
      {-ENODATA, DS_ERR_SERVER_FAULT}, {-ESTALE, DS_ERR_SERVER_FAULT}, {-EOPNOTSUPP, DS_ERR_SERVER_FAULT},
      {-ECANCELED, DS_ERR_SERVER_FAULT},
  };
  for (const auto &c : cases) EXPECT_EQ(rc2ds_error(c.rc), c.status) << c.rc;
}

TEST(DsAttrs, ReplicatedMaskOfChangedAttributes) {
  struct {
    const char *what;
    // Expected values are sums of DS_ATTR_* bits. Mode is 0x002 plus inode 0x001, ctime 0x200 and
    // reference 0x400, giving 0x603. Everything keeps the replicated 0x37a and adds inode and
    // reference, giving 0x77b.
    uint32_t changed, want;
  } cases[] = {
      {"nothing", 0, 0},
      {"atime and link count are never replicated", DS_ATTR_ATIME | DS_ATTR_NLINK, 0},
      {"inode and reference alone are no change", DS_ATTR_INO | DS_ATTR_REF, 0},
      {"mode", DS_ATTR_MODE, 0x603},
      {"a size brings the used bytes", DS_ATTR_SIZE, 0x661},
      {"used bytes alone", DS_ATTR_USED, 0x641},
      {"a write", DS_ATTR_WRITE_MASK, 0x761},
      {"range allocation", DS_ATTR_SIZE | DS_ATTR_USED, 0x661},
      {"everything", DS_ATTR_ALL, 0x77b},
  };
  for (const auto &c : cases) EXPECT_EQ(ds_get_replicated_attrs_mask(c.changed), c.want) << c.what;
}

// Every bit is valid and each field holds a distinct value, so a field copied into the wrong slot
// shows in a comparison.
ds_attrs FullAttrs() {
  ds_attrs a{};
  a.valid = DS_ATTR_ALL;
  a.ino = 77;
  for (unsigned i = 0; i < DS_REF_TAIL_SIZE; i++) a.ref_tail[i] = uint8_t(0xa0 + i);
  a.mode = 0640;
  a.nlink = 3;
  a.uid = 1001;
  a.gid = 1002;
  a.size = 40960;
  a.used = 45056;
  a.atime = {100, 1};
  a.mtime = {200, 2};
  a.ctime = {300, 3};
  return a;
}

TEST(DsAttrs, ReplicatedChangeCarriesExactlyTheMaskedAttributes) {
  ds_attrs a = FullAttrs();
  ds_replicated_change c;
  // A write: size, used, mtime and ctime, the wire mask 0x78.
  ds_replicated_change_init(&a, ds_get_replicated_attrs_mask(DS_ATTR_WRITE_MASK), &c);
  EXPECT_EQ(c.mask, 0x78u);
  EXPECT_EQ(c.ino, 77u);
  EXPECT_EQ(memcmp(c.ref_tail, a.ref_tail, DS_REF_TAIL_SIZE), 0);
  EXPECT_EQ(c.size, 40960u);
  EXPECT_EQ(c.used, 45056u);
  EXPECT_EQ(c.mtime.sec, 200u);
  EXPECT_EQ(c.mtime.nsec, 2u);
  EXPECT_EQ(c.ctime.sec, 300u);
  EXPECT_EQ(c.mode, 0u);  // not in the mask: zero
  EXPECT_EQ(c.uid, 0u);

  // Mode, uid and gid bring ctime along but not size or used, so size stays zero in the change.
  ds_replicated_change_init(&a, ds_get_replicated_attrs_mask(DS_ATTR_MODE | DS_ATTR_UID | DS_ATTR_GID), &c);
  EXPECT_EQ(c.mask, unsigned(DS_CHG_MODE | DS_CHG_UID | DS_CHG_GID | DS_CHG_CTIME));
  EXPECT_EQ(c.mode, 0640u);
  EXPECT_EQ(c.uid, 1001u);
  EXPECT_EQ(c.gid, 1002u);
  EXPECT_EQ(c.size, 0u);
}

TEST(DsAttrs, WireSetAttrsConversion) {
  ds_wire_set_attrs w{};
  w.mask = DS_SET_MODE | DS_SET_NLINK | DS_SET_SIZE | DS_SET_ATIME | DS_SET_ATIME_NOW | DS_SET_MTIME;
  w.mode = 0104755;  // file type bits are not ours
  w.nlink = 2;
  w.size = 12345;
  w.atime = {5, 6, 0};
  w.mtime = {7, 8, 0};
  ds_attrs a;
  wire2ds_attrs(&w, &a);
  EXPECT_EQ(a.valid, DS_ATTR_MODE | DS_ATTR_NLINK | DS_ATTR_SIZE | DS_ATTR_ATIME | DS_ATTR_MTIME);
  EXPECT_EQ(a.mode, 04755u);
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_EQ(a.size, 12345u);
  // A clock reading past 1e9 seconds shows the now-value replaced the given atime of 5 seconds.
  EXPECT_GT(a.atime.tv_sec, 1000000000) << "atime := now wins over the given atime";
  EXPECT_EQ(a.mtime.tv_sec, 7);
  EXPECT_EQ(a.mtime.tv_nsec, 8);
}

TEST(DsAttrs, WccBlocksOnlyWhenComplete) {
  ds_attrs a = FullAttrs();
  ds_wcc_pre pre;
  ds_wcc_post post;
  ds2wire_pre_op_attrs(&a, &pre);
  ds2wire_post_op_attrs(&a, &post);
  EXPECT_EQ(pre.valid, 1u);
  EXPECT_EQ(pre.size, 40960u);
  EXPECT_EQ(post.valid, 1u);
  EXPECT_EQ(post.used, 45056u);
  EXPECT_EQ(post.atime.sec, 100u);

  // Dropping ctime alone empties both blocks, since each of them needs it.
  a.valid &= ~DS_ATTR_CTIME;
  ds2wire_pre_op_attrs(&a, &pre);
  ds2wire_post_op_attrs(&a, &post);
  static const uint8_t zero[DS_WCC_POST_SIZE] = {};
  EXPECT_EQ(memcmp(&pre, zero, sizeof(pre)), 0);
  EXPECT_EQ(memcmp(&post, zero, sizeof(post)), 0);

  ds_wire_attrs w;
  // ds2wire_attrs asserts all eleven bits, so the full set is restored first.
  a = FullAttrs();
  ds2wire_attrs(&a, &w);
  EXPECT_EQ(w.ino, 77u);
  EXPECT_EQ(w.nlink, 3u);
  EXPECT_EQ(w.ctime.nsec, 3u);
}

TEST(DsAttrs, WriteOfAnIncompleteRecordIsTested) {
  ds_attrs a{};
  // Link count belongs to the xattr group 0x405 with inode and reference; mode does not.
  a.valid = DS_ATTR_NLINK | DS_ATTR_MODE;
  uint32_t missing = 0;
  EXPECT_EQ(ds_attr_test_write(&a, DS_ATTR_MODE, &missing), 1) << "mode alone needs no record";
  // Writing the link count alone is refused while inode and reference are invalid, and both come
  // back as missing.
  EXPECT_EQ(ds_attr_test_write(&a, DS_ATTR_NLINK, &missing), 0);
  EXPECT_EQ(missing, DS_ATTR_INO | DS_ATTR_REF);
  a.valid |= DS_ATTR_INO | DS_ATTR_REF;
  // With the whole group valid, any mask passes.
  EXPECT_EQ(ds_attr_test_write(&a, DS_ATTR_ALL, &missing), 1);
}

}  // namespace
