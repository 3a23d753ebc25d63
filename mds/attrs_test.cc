/*
 * Exercises the attribute layer of mds/attrs.h on real objects in an ext4 scratch directory, run
 * as root so owners and device nodes can be set. The fixture creates each object by name and
 * records every descriptor it opens, so all are closed after each test; FIFOs, devices, sockets
 * and links are opened with O_PATH | O_NOFOLLOW as the attribute code expects. Tests check the own
 * attribute's byte layout and accepted lengths, which whole group a read refreshes, the order and
 * refusals of attrs_write, the per-type skips, the wire conversions, the revision and
 * original-name attributes, and the fingerprint read through a directory descriptor.
 */
#include "mds/attrs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mds/testing/mds_test_env.h"
#include "platform/qov_io/testing/qov_test_log.h"

MDS_TEST_PRIVATE_MOUNTS(0);

namespace {

// Fixture over one ext4 scratch directory: the helpers create objects in it by name and record
// each descriptor they return, so TearDown closes them whatever the test's outcome.
class AttrsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    ASSERT_GE(dir_.fd(), 0) << "no ext4 scratch directory";
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  // Returns fd unchanged, so a failed open's negative value reaches the caller's ASSERT_GE; only
  // valid descriptors are recorded.
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  int make_file(const char *name) {
    return keep(openat(dir_.fd(), name, O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  }
  int make_dir(const char *name) {
    if (mkdirat(dir_.fd(), name, 0755) != 0) return -1;
    return keep(openat(dir_.fd(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // Objects other than files and directories are held by O_PATH.
  int open_path(const char *name) {
    return keep(openat(dir_.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  // AT_SYMLINK_NOFOLLOW reports a link's own owner and mode; a failed fstatat returns the zeroed
  // record.
  struct stat stat_of(const char *name) {
    struct stat st {};
    fstatat(dir_.fd(), name, &st, AT_SYMLINK_NOFOLLOW);
    return st;
  }

  MdsExt4Dir dir_;
  std::vector<int> fds_;
};

// A regular file's record with the whole own-xattr group.
mds_attrs own_record() {
  mds_attrs a{};
  // Only the own-xattr group is held, so attrs_write with any mask writes just the own attribute
  // and leaves mode, owner and times alone.
  a.mask = MDS_OWN_GROUP_REG;
  a.vdisk_index = 0x0102;
  a.verifier = 0x1122334455667788;
  a.size = 1 << 20;
  a.used = 8192;
  a.ctime = {1700000000, 123456789};
  a.own_flags = MDS_OWN_FLAG_DS_XATTRS;
  return a;
}

TEST_F(AttrsTest, OwnAttributeRoundTripAndLayout) {
  int fd = make_file("f");
  mds_attrs a = own_record();
  ASSERT_EQ(attrs_write(fd, &a, MDS_ATTR_ALL, false, MDS_TYPE_REG), 0);

  // Big-endian fields at their offsets.
  uint8_t raw[64];
  // The stored value is exactly 56 bytes even though the buffer allows 64.
  ASSERT_EQ(fgetxattr(fd, MDS_OWN_XATTRS_NAME, raw, sizeof raw), 56);
  // Bytes 0-1 are the vDisk index 0x0102, bytes 2-7 zero, bytes 8-15 the verifier, most
  // significant byte first.
  const uint8_t expect_head[] = {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(memcmp(raw, expect_head, sizeof expect_head), 0);
  // Own flags sit at offset 48: MDS_OWN_FLAG_DS_XATTRS (1) as a big-endian u16 is 00 01.
  EXPECT_EQ(raw[48], 0);
  EXPECT_EQ(raw[49], 1);

  mds_attrs b{};
  ASSERT_EQ(attrs_read(fd, MDS_ATTR_ALL, MDS_TYPE_REG, &b), 0);
  // MDS_ATTR_ALL touches both groups, so the mask is exactly their union and no other bit is set.
  EXPECT_EQ(b.mask, uint32_t(MDS_STAT_GROUP_REG | MDS_OWN_GROUP_REG));
  // attrs_diff keeps only bits of a, all of them own-group bits, so 0 means every written field
  // came back equal.
  EXPECT_EQ(attrs_diff(&a, &b), 0u);
  // Size and change time follow the data: never taken from the inode.
  EXPECT_EQ(b.size, a.size);
  EXPECT_EQ(b.ctime.nsec, a.ctime.nsec);
}

TEST_F(AttrsTest, FileWithoutOwnAttributeReadsZeros) {
  int fd = make_file("f");
  ASSERT_EQ(pwrite(fd, "data", 4, 0), 4);  // the inode's own size is not the file's
  mds_attrs a;
  // Filling with 0xFF and clearing the mask shows that each own field below was written as zero
  // rather than left over.
  memset(&a, 0xFF, sizeof a);
  a.mask = 0;
  QovLogCapture log(QOV_LOG_WARN);
  // Only MDS_ATTR_VDISK is asked for; the absent attribute is logged at warning level and the read
  // still returns 0.
  ASSERT_EQ(attrs_read(fd, MDS_ATTR_VDISK, MDS_TYPE_REG, &a), 0);
  EXPECT_TRUE(log.contains("No xattrs found for fd="));
  // Asking for one own bit refreshes the whole group.
  EXPECT_EQ(a.mask, uint32_t(MDS_OWN_GROUP_REG));
  EXPECT_EQ(a.vdisk_index, 0);
  // Zero, not the 4 bytes the inode holds after the pwrite.
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(a.used, 0u);
  EXPECT_EQ(a.ctime.sec, 0u);
  EXPECT_EQ(a.ctime.nsec, 0u);
  EXPECT_EQ(a.verifier, 0u);
  EXPECT_EQ(a.own_flags, 0);
}

TEST_F(AttrsTest, OwnAttributeLengths) {
  struct Case {
    size_t len;
    int rc;
  };
  // Lengths below MDS_OWN_XATTRS_MIN fail, a present but empty value included; 48 bytes and more
  // are read, and a value longer than 56 bytes is accepted too.
  const Case cases[] = {{0, -EIO}, {47, -EIO}, {48, 0}, {55, 0}, {56, 0}, {64, 0}};
  uint8_t value[64];
  memset(value, 0, sizeof value);
  // Offset 16 holds the big-endian u64 size, so setting its last byte at 23 to 42 gives size 42;
  // even a 48-byte value covers it.
  value[16 + 7] = 42;  // size 42
  for (const Case &c : cases) {
    int fd = make_file(("f" + std::to_string(c.len)).c_str());
    ASSERT_EQ(fsetxattr(fd, MDS_OWN_XATTRS_NAME, value, c.len, 0), 0);
    mds_attrs a{};
    EXPECT_EQ(attrs_read(fd, MDS_ATTR_SIZE, MDS_TYPE_REG, &a), c.rc) << c.len;
    if (c.rc == 0) {
      EXPECT_EQ(a.size, 42u) << c.len;
    }
  }
}

TEST_F(AttrsTest, DirectoryKeepsOnlyItsVerifier) {
  int fd = make_dir("d");
  mds_attrs a{};
  a.mask = MDS_ATTR_VERIFIER | MDS_ATTR_SIZE | MDS_ATTR_MODE;
  a.verifier = 99;
  a.size = 12345;
  a.mode = 0711;
  // A directory's own group holds only the verifier, so the size is not stored anywhere, while the
  // mode goes through the stat-side write.
  ASSERT_EQ(attrs_write(fd, &a, a.mask, false, MDS_TYPE_DIR), 0);
  mds_attrs b{};
  // Asking for the mode alone refreshes every stat-derived attribute.
  ASSERT_EQ(attrs_read(fd, MDS_ATTR_MODE, MDS_TYPE_DIR, &b), 0);
  // The directory's stat group is MDS_STAT_GROUP_OTHER; b's mask started empty, so it ends as
  // exactly that group.
  EXPECT_EQ(b.mask, uint32_t(MDS_STAT_GROUP_OTHER));
  EXPECT_EQ(b.mode, 0711u);
  EXPECT_NE(b.size, 12345u);  // a directory's size is its own
  // Reusing b: this read adds only the directory's own group, the verifier, and keeps the stat
  // fields.
  ASSERT_EQ(attrs_read(fd, MDS_ATTR_VERIFIER, MDS_TYPE_DIR, &b), 0);
  EXPECT_EQ(b.verifier, 99u);
}

TEST_F(AttrsTest, IncompleteOwnAttributeIsRefusedAndChangesNothing) {
  int fd = make_file("f");
  mds_attrs a = own_record();
  ASSERT_EQ(attrs_write(fd, &a, MDS_ATTR_ALL, false, MDS_TYPE_REG), 0);
  struct stat before = stat_of("f");

  mds_attrs part = own_record();
  // The mask becomes 0x898a: the own group without the verifier (0xa982 & ~0x2000 = 0x8982) plus
  // the mode bit.
  part.mask &= ~MDS_ATTR_VERIFIER;
  part.mask |= MDS_ATTR_MODE;
  part.size = 7;
  part.mode = 0600;
  uint32_t missing = 0;
  // Writing only the size still needs the whole own group, because the own attribute is always
  // written whole.
  EXPECT_FALSE(attrs_test_write(&part, MDS_ATTR_SIZE, MDS_TYPE_REG, &missing));
  EXPECT_EQ(missing, uint32_t(MDS_ATTR_VERIFIER));
  {
    QovLogCapture log(QOV_LOG_WARN);
    // The completeness check runs before anything is written, although the mode comes first in
    // write order.
    EXPECT_EQ(attrs_write(fd, &part, MDS_ATTR_SIZE | MDS_ATTR_MODE, false, MDS_TYPE_REG), -EINVAL);
    // The logged "got" value is the record's mask restricted to the own group, so the mode bit
    // does not appear in it.
    EXPECT_TRUE(log.contains("Cannot write incomplete xattrs: expected mask a982, got 8982"))
        << log.all();
  }
  mds_attrs b{};
  ASSERT_EQ(attrs_read(fd, MDS_ATTR_ALL, MDS_TYPE_REG, &b), 0);
  EXPECT_EQ(b.size, a.size);
  EXPECT_EQ(b.verifier, a.verifier);
  EXPECT_EQ(stat_of("f").st_mode, before.st_mode) << "mode written before the refusal";

  // The create-ahead pools write partial records on purpose: missing fields
  // are stored as 0.
  EXPECT_EQ(attrs_write(fd, &part, MDS_ATTR_SIZE, true, MDS_TYPE_REG), 0);
  ASSERT_EQ(attrs_read(fd, MDS_ATTR_ALL, MDS_TYPE_REG, &b), 0);
  EXPECT_EQ(b.size, 7u);
  // The verifier the partial record lacked is now stored as 0, replacing the one written at the
  // start.
  EXPECT_EQ(b.verifier, 0u);
}

TEST_F(AttrsTest, SymlinkModeIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(symlinkat("target", dir_.fd(), "l"), 0);
  int fd = open_path("l");
  ASSERT_GE(fd, 0);
  struct stat before = stat_of("l");
  mds_attrs a{};
  a.mask = MDS_ATTR_MODE | MDS_ATTR_UID | MDS_ATTR_GID;
  a.mode = 0600;
  a.uid = 4321;
  a.gid = 4321;
  // With the mode bit in the mask the call fails for a link before the owner is touched, so the
  // uid stays as it was.
  EXPECT_EQ(attrs_write(fd, &a, a.mask, false, MDS_TYPE_LNK), -EINVAL);
  EXPECT_EQ(stat_of("l").st_uid, before.st_uid);
  // The owner alone is written on the link itself.
  EXPECT_EQ(attrs_write(fd, &a, MDS_ATTR_UID | MDS_ATTR_GID, false, MDS_TYPE_LNK), 0);
  // Running as root allows any uid; stat_of does not follow the link, so this is the link's own
  // owner.
  EXPECT_EQ(stat_of("l").st_uid, 4321u);
}

// FIFOs, sockets and devices are never opened for I/O: their mode, owner
// and times are written through the O_PATH descriptor.
TEST_F(AttrsTest, SpecialFilesThroughPathDescriptors) {
  ASSERT_EQ(mkfifoat(dir_.fd(), "fifo", 0644), 0);
  ASSERT_EQ(mknodat(dir_.fd(), "chr", S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknodat(dir_.fd(), "sock", S_IFSOCK | 0600, 0), 0);
  int fifo = open_path("fifo"), chr = open_path("chr"), sock = open_path("sock");
  ASSERT_GE(fifo, 0);
  ASSERT_GE(chr, 0);
  ASSERT_GE(sock, 0);

  mds_attrs a{};
  a.mask = MDS_ATTR_MODE | MDS_ATTR_UID | MDS_ATTR_GID | MDS_ATTR_ATIME | MDS_ATTR_MTIME;
  a.mode = 0640;
  a.uid = 1234;
  a.gid = 5678;
  a.atime = {1000000000, 5};
  a.mtime = {1100000000, 6};

  // A FIFO takes every bit: mode, owner and both times through its O_PATH descriptor.
  ASSERT_EQ(attrs_write(fifo, &a, a.mask, false, MDS_TYPE_FIFO), 0);
  struct stat st = stat_of("fifo");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 6);

  // Devices and sockets: the mode is written; owner and times are skipped.
  struct stat chr_before = stat_of("chr");
  // The same record on a character device returns 0 even though owner and times are skipped.
  ASSERT_EQ(attrs_write(chr, &a, a.mask, false, MDS_TYPE_CHR), 0);
  st = stat_of("chr");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, chr_before.st_uid);
  EXPECT_EQ(st.st_mtim.tv_sec, chr_before.st_mtim.tv_sec);
  // Writing the mode leaves the device number as created.
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  // A socket's owner write is skipped and still reports success; both nodes were made by the same
  // process, so the device's earlier uid is the socket's too.
  ASSERT_EQ(attrs_write(sock, &a, MDS_ATTR_UID, false, MDS_TYPE_SOCK), 0);
  EXPECT_EQ(stat_of("sock").st_uid, chr_before.st_uid);

  mds_attrs r{};
  // Asking for the device bit reads the whole stat group of a non-regular type, which also fills
  // the type.
  ASSERT_EQ(attrs_read(chr, MDS_ATTR_DEV, MDS_TYPE_CHR, &r), 0);
  EXPECT_EQ(r.type, MDS_TYPE_CHR);
  EXPECT_EQ(r.dev_major, 1u);
  EXPECT_EQ(r.dev_minor, 3u);
}

TEST_F(AttrsTest, SetRecordTimesNowTakeTheServersClock) {
  mds_wire_set_attrs in{};
  // ATIME together with ATIME_NOW: the clock wins over the given 5; MTIME alone keeps its 6.
  in.mask = MDS_SET_ATIME | MDS_SET_ATIME_NOW | MDS_SET_MTIME | MDS_SET_MODE;
  in.atime = {5, 5, 0};
  in.mtime = {6, 6, 0};
  // The mode carries S_IFREG, but the record keeps only the permission bits, so 0640 is expected.
  in.mode = S_IFREG | 0640;
  timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  mds_attrs a{};
  wire2mds_attrs(&in, &a);
  EXPECT_EQ(a.mask, uint32_t(MDS_ATTR_ATIME | MDS_ATTR_MTIME | MDS_ATTR_MODE));
  EXPECT_GE(a.atime.sec, uint64_t(before.tv_sec)) << "given time won over the clock";
  EXPECT_EQ(a.mtime.sec, 6u);
  EXPECT_EQ(a.mode, 0640u);

  in.mask = MDS_SET_ATIME_NOW | MDS_SET_MTIME_NOW;
  mds_attrs b{};
  wire2mds_attrs(&in, &b);
  // Both times "now" come from a single clock read, so seconds and nanoseconds must be equal.
  EXPECT_EQ(b.atime.sec, b.mtime.sec);
  EXPECT_EQ(b.atime.nsec, b.mtime.nsec) << "the clock is read once";
}

TEST_F(AttrsTest, WireRecordsNeedAllTheirBits) {
  mds_attrs a{};
  a.mask = MDS_ATTR_SIZE | MDS_ATTR_MTIME;
  a.size = 5;
  mds_wire_pre_op_attrs pre;
  // The 0xFF fill shows the converter clears the whole record when bits are missing.
  memset(&pre, 0xFF, sizeof pre);
  mds2wire_pre_op_attrs(&a, &pre);
  // Size and mtime only: MDS_ATTR_PRE_OP also needs ctime, so present is 0 and the size is zeroed.
  EXPECT_EQ(pre.present, 0u);
  EXPECT_EQ(pre.size, 0u);
  a.mask |= MDS_ATTR_CTIME;
  // Size, mtime and ctime now form the full pre-op set.
  mds2wire_pre_op_attrs(&a, &pre);
  EXPECT_EQ(pre.present, 1u);
  EXPECT_EQ(pre.size, 5u);
  mds_wire_post_op_attrs post;
  // Post-op also needs bytes used and atime, which the record lacks.
  mds2wire_post_op_attrs(&a, &post);
  EXPECT_EQ(post.present, 0u);
}

TEST_F(AttrsTest, RevisionAndOriginalName) {
  int fd = make_dir("d");
  uint64_t rev = 0;
  EXPECT_EQ(xattr_read_revision(fd, &rev), -ENODATA);
  // The largest u64 round-trips through its decimal text.
  ASSERT_EQ(xattr_write_revision(fd, 18446744073709551615ull), 0);
  ASSERT_EQ(xattr_read_revision(fd, &rev), 0);
  EXPECT_EQ(rev, 18446744073709551615ull);
  // Trailing characters, an empty value, a sign and a value one past the u64 maximum all read as
  // absent.
  for (const char *bad : {"12x", "", "-1", "18446744073709551616"}) {
    ASSERT_EQ(fsetxattr(fd, MDS_REV_XATTR_NAME, bad, strlen(bad) + 1, 0), 0);
    EXPECT_EQ(xattr_read_revision(fd, &rev), -ENODATA) << bad;
  }

  // Eight bytes fit "MiXeD" and its NUL.
  char name[8];
  EXPECT_EQ(xattr_read_original_filename(fd, name, sizeof name), -ENODATA);
  ASSERT_EQ(xattr_write_original_filename(fd, "MiXeD"), 0);
  ASSERT_EQ(xattr_read_original_filename(fd, name, sizeof name), 0);
  EXPECT_STREQ(name, "MiXeD");
  // Four bytes cannot hold the six-byte value, so the read fails with -ERANGE.
  EXPECT_EQ(xattr_read_original_filename(fd, name, 4), -ERANGE);

  // Mode 3 is above MDS_XATTR_REPLACE and refused; replace-only fails on an absent name;
  // create-only succeeds once and fails on the second call.
  EXPECT_EQ(xattr_write(fd, "user.x", "v", 1, 3), -EINVAL);
  EXPECT_EQ(xattr_write(fd, "user.x", "v", 1, MDS_XATTR_REPLACE), -ENODATA);
  EXPECT_EQ(xattr_write(fd, "user.x", "v", 1, MDS_XATTR_CREATE), 0);
  EXPECT_EQ(xattr_write(fd, "user.x", "v", 1, MDS_XATTR_CREATE), -EEXIST);
}

TEST_F(AttrsTest, FingerprintReadsThroughTheDirectoryDescriptor) {
  int d = make_dir("d");
  int fd = keep(openat(d, "f", O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  mds_attrs a = own_record();
  ASSERT_EQ(attrs_write(fd, &a, MDS_ATTR_ALL, false, MDS_TYPE_REG), 0);
  // Moving the directory, and putting a link where it was, does not matter:
  // the read follows the descriptor, not a path from the top.
  ASSERT_EQ(renameat(dir_.fd(), "d", dir_.fd(), "moved"), 0);
  // The link now at the old path points at "/", so resolving "d/f" from the top would go through
  // it instead of the real directory.
  ASSERT_EQ(symlinkat("/", dir_.fd(), "d"), 0);
  mds_fingerprint_attrs fp{};
  // Only the name "f" is resolved, relative to d, which was opened before the move.
  ASSERT_EQ(attrs_read_fingerprint_attrs("f", d, &fp), 0);
  EXPECT_EQ(fp.ctime_sec, a.ctime.sec);
  EXPECT_EQ(fp.ctime_nsec, a.ctime.nsec);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(fp.mtime_sec, uint64_t(st.st_mtim.tv_sec));
  EXPECT_EQ(fp.mtime_nsec, uint64_t(st.st_mtim.tv_nsec));
  EXPECT_TRUE(fp.has_vdisk);
  EXPECT_EQ(fp.vdisk_index, a.vdisk_index);

  // Without the own attribute the read still succeeds, with the change time from the attribute 0
  // and no index.
  ASSERT_EQ(fremovexattr(fd, MDS_OWN_XATTRS_NAME), 0);
  ASSERT_EQ(attrs_read_fingerprint_attrs("f", d, &fp), 0);
  EXPECT_EQ(fp.ctime_sec, 0u);
  EXPECT_FALSE(fp.has_vdisk);
  // A name absent from the directory fails with -ENOENT.
  EXPECT_EQ(attrs_read_fingerprint_attrs("missing", d, &fp), -ENOENT);
}

}  // namespace
