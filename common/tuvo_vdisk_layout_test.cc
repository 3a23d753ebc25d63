// Tests of the vDisk layout: mount test and internal directories.
#include "common/tuvo_vdisk_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/tuvo_test_util.h"

namespace {

// The mount point name is this id in the layout's "%016lx" form: 0xabc123 padded with zeros to 16
// hex digits.
const uint64_t kVdisk = 0xabc123;
const char *const kMountPoint = "0000000000abc123";

// SetUp points the process-wide mount directory at the fixture's directory, so every vDisk path a
// test builds or opens resolves under it.
class VdiskLayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(dir_.fd(), 0);
    tuvo_set_vdisk_mount_dir(dir_.path().c_str());
  }
  // Creates the vDisk's mount point under the fixture's directory. Without the marker it looks
  // like an unmounted vDisk; with it, the one-byte ".mounted" file makes it count as mounted.
  void make_mount_point(bool with_marker) {
    ASSERT_EQ(0, mkdirat(dir_.fd(), kMountPoint, 0755));
    if (with_marker) {
      std::string m = std::string(kMountPoint) + "/.mounted";
      int fd = openat(dir_.fd(), m.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(1, write(fd, "1", 1));
      close(fd);
    }
  }
  TuvoTestDir dir_;
};

TEST_F(VdiskLayoutTest, InternalPaths) {
  const char *const want[TUVO_VDISK_DIR_COUNT] = {
      "t",
      "mds/journals/remove",
      "mds/pools/create_ahead",
      "mds/pools/create_ahead_dirs",
      "mds/state",
      "mds/tmp",
      "ds/data",
      "ds/control",
      "ds/journal",
  };
  char buf[4096];
  for (unsigned i = 0; i < TUVO_VDISK_DIR_COUNT; i++) {
    ASSERT_EQ(0, get_vdisk_internal_path(kVdisk, i, buf, sizeof(buf))) << i;
    EXPECT_EQ(dir_.path() + "/" + kMountPoint + "/" + want[i], buf) << i;
  }
  // The exact path for index 0. A size of its length plus one leaves room for the NUL and
  // succeeds; one byte less must return -1.
  std::string full = dir_.path() + "/" + kMountPoint + "/t";
  EXPECT_EQ(0, get_vdisk_internal_path(kVdisk, 0, buf, full.size() + 1));
  EXPECT_EQ(-1, get_vdisk_internal_path(kVdisk, 0, buf, full.size()));
}

TEST_F(VdiskLayoutTest, MountedMarker) {
  // The captured log shows that the ENOENT answers stay silent and that other stat errors are
  // logged.
  TuvoLogCapture log;
  // No mount point at all, then one without the marker: not mounted.
  EXPECT_EQ(0, is_vdisk_mounted(kVdisk));
  make_mount_point(false);
  EXPECT_EQ(0, is_vdisk_mounted(kVdisk));
  std::string m = std::string(kMountPoint) + "/.mounted";
  // A marker of another file type still counts.
  ASSERT_EQ(0, mkdirat(dir_.fd(), m.c_str(), 0755));
  EXPECT_EQ(1, is_vdisk_mounted(kVdisk));
  // Missing mount point and missing marker are both plain ENOENT, so neither of the two "not
  // mounted" answers may log.
  EXPECT_FALSE(log.contains("Cannot stat"));
  // A mount point that is a regular file: neither yes nor no.
  const uint64_t other = 0x77;
  int fd = openat(dir_.fd(), "0000000000000077", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(-ENOTDIR, is_vdisk_mounted(other));
  EXPECT_TRUE(log.contains("Cannot stat " + dir_.path() + "/0000000000000077/.mounted: "));
}

TEST_F(VdiskLayoutTest, OpenRequiresMarkerAndCreatesNothingWithoutIt) {
  TuvoLogCapture log;
  make_mount_point(false);
  int fd = -1;
  EXPECT_EQ(-ENODEV, open_vdisk_dir(kVdisk, TUVO_VDISK_DIR_MDS_CREATE_AHEAD, &fd));
  struct stat st;
  std::string mds = std::string(kMountPoint) + "/mds";
  // The parent "mds" must not exist afterwards: the mount test runs before any directory is
  // created.
  EXPECT_EQ(-1, fstatat(dir_.fd(), mds.c_str(), &st, 0));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(VdiskLayoutTest, OpenCreatesOrFindsDirectories) {
  TuvoLogCapture log;
  make_mount_point(true);
  int fd = -1;
  // Before any create, the journal directory does not exist, so the non-creating open fails with
  // -ENOENT and logs it.
  EXPECT_EQ(-ENOENT, open_existing_vdisk_dir(kVdisk, TUVO_VDISK_DIR_DS_JOURNAL, &fd));
  EXPECT_TRUE(log.contains("Cannot open directory"));
  // umask can only be read by setting it, so it is set to 0 and restored at once. mkdir applies it
  // to the 0755 request.
  mode_t um = umask(0);
  umask(um);
  for (unsigned i = 0; i < TUVO_VDISK_DIR_COUNT; i++) {
    ASSERT_EQ(0, open_vdisk_dir(kVdisk, i, &fd)) << i;
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // For example a umask of 022 leaves 0755, and 077 leaves 0700.
    EXPECT_EQ(0755u & ~um, st.st_mode & 07777) << i;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    // Once open_vdisk_dir has created the directory, the non-creating variant must find it.
    ASSERT_EQ(0, open_existing_vdisk_dir(kVdisk, i, &fd)) << i;
    close(fd);
  }
}

}  // namespace
