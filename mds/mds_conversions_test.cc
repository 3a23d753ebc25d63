/*
 * Checks the errno-to-status table through both entry points, the split and rejoin of stat modes,
 * and that credentials for a data server carry at most 16 groups.
 */
#include "mds/mds_conversions.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

TEST(MdsConversions, ErrnoToStatus) {
  struct Case {
    int rc;
    uint32_t status;
  };
  const Case cases[] = {
      {0, MDS_OK},
      {-EPERM, MDS_ERR_PERM},
      // A namespace change refused under the caller's identity is the
      // caller's fault, not the server's.
      {-EACCES, MDS_ERR_PERM},
      {-ENOENT, MDS_ERR_NOENT},
      {-ESTALE, MDS_ERR_NOENT},
      {-EIO, MDS_ERR_IO},
      {-EAGAIN, MDS_ERR_DELAY},
      {-EEXIST, MDS_ERR_EXIST},
      {-ENOTDIR, MDS_ERR_NOTDIR},
      {-EINVAL, MDS_ERR_INVAL},
      {-ENOSPC, MDS_ERR_NOSPC},
      {-ENOTEMPTY, MDS_ERR_NOTEMPTY},
      // Handlers that expect these map them themselves.
      {-ENODATA, MDS_ERR_SERVER_FAULT},
      {-E2BIG, MDS_ERR_SERVER_FAULT},
      {-EOVERFLOW, MDS_ERR_SERVER_FAULT},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(rc2mds_error(c.rc), c.status) << strerror(-c.rc);
    // posix2mds_error takes the positive errno; the 0 case is left out because posix2mds_error(0)
    // falls to MDS_ERR_SERVER_FAULT.
    if (c.rc) {
      EXPECT_EQ(posix2mds_error(-c.rc), c.status) << strerror(-c.rc);
    }
  }
  // A negated errno passed to posix2mds_error matches no case and so reads as a server fault.
  EXPECT_EQ(posix2mds_error(-EEXIST), MDS_ERR_SERVER_FAULT);
}

TEST(MdsConversions, ModeAndType) {
  EXPECT_EQ(posix2mds_type(S_IFREG | 0644), MDS_TYPE_REG);
  EXPECT_EQ(posix2mds_type(S_IFDIR | 0755), MDS_TYPE_DIR);
  EXPECT_EQ(posix2mds_type(S_IFBLK), MDS_TYPE_BLK);
  EXPECT_EQ(posix2mds_type(S_IFCHR), MDS_TYPE_CHR);
  EXPECT_EQ(posix2mds_type(S_IFLNK | 0777), MDS_TYPE_LNK);
  EXPECT_EQ(posix2mds_type(S_IFSOCK), MDS_TYPE_SOCK);
  EXPECT_EQ(posix2mds_type(S_IFIFO), MDS_TYPE_FIFO);
  // Only the low 12 bits survive: setuid and the rwx bits stay, and the file type is dropped.
  EXPECT_EQ(posix2mds_mode(S_IFREG | 04755), 04755u);
  // The first argument's permission bits are replaced by the second's, not merged with them.
  EXPECT_EQ(mds2stat_mode(S_IFDIR | 0700, 0755), mode_t(S_IFDIR | 0755));
}

// The record holds 16 group slots; a larger count must not reach past them.
TEST(MdsConversions, CredentialsToDataServerCutsTheGroupCount) {
  wire_credentials in;
  // Filling with 0xAB marks every byte, so any field that mds2ds_cred leaves unset would show as
  // non-zero.
  memset(&in, 0xAB, sizeof in);
  in.uid = 1000;
  in.gid = 100;
  for (uint32_t i = 0; i < 16; i++) in.groups[i] = 500 + i;
  // Counts below, at and above the limit; 0xFFFF is the largest a uint16_t holds.
  for (uint16_t count : {0, 3, 16, 17, 0xFFFF}) {
    in.ngroups = count;
    wire_credentials out;
    mds2ds_cred(&in, &out);
    // 17 and 0xFFFF are both expected to be cut to 16.
    uint16_t kept = count > 16 ? 16 : count;
    EXPECT_EQ(out.uid, 1000u);
    EXPECT_EQ(out.gid, 100u);
    EXPECT_EQ(out.ngroups, kept) << count;
    // The six zero words must be 0 even though the input's were 0xAB.
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(out.zero[i], 0) << count;
    for (uint32_t i = 0; i < 16; i++)
      EXPECT_EQ(out.groups[i], i < kept ? 500 + i : 0) << count << " slot " << i;
  }
}

}  // namespace
