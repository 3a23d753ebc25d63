// Inode usage with pre-created entries counted as free, on a file system
// of the test's own (so that nothing else uses its inodes meanwhile).
#include "mds/inode_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>

#include "mds/testing/mds_test_env.h"

MDS_TEST_PRIVATE_MOUNTS(0);

TEST(InodeUsageTest, BatchesAreCountedAsFree) {
  MdsExt4Image img;
  ASSERT_TRUE(img.mounted());
  int dir = open(img.mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  inode_usage_mon *m;
  ASSERT_EQ(inode_usage_mon_create(dir, &m), 0);

  inode_usage_mon_lock_usage(m);
  inode_usage u;
  EXPECT_EQ(inode_usage_mon_get_usage(m, &u), -EAGAIN) << "a batch under way and nothing stored yet";
  inode_usage_mon_unlock_usage(m);

  inode_usage before;
  ASSERT_EQ(inode_usage_mon_get_usage(m, &before), 0);
  struct statvfs sv;
  ASSERT_EQ(fstatvfs(dir, &sv), 0);
  EXPECT_EQ(before.files, sv.f_files);
  EXPECT_EQ(before.ffree, sv.f_ffree);

  // A batch of five pool entries: while it is made, the values from before
  // it; afterwards its entries count as free again.
  inode_usage_mon_lock_usage(m);
  for (int i = 0; i < 5; i++) {
    int fd = openat(dir, ("entry" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(inode_usage_mon_get_usage(m, &u), 0);
  EXPECT_EQ(u.ffree, before.ffree);
  inode_usage_mon_add_vfree_inodes(m, 5);
  inode_usage_mon_unlock_usage(m);
  ASSERT_EQ(inode_usage_mon_get_usage(m, &u), 0);
  ASSERT_EQ(fstatvfs(dir, &sv), 0);
  EXPECT_EQ(sv.f_ffree, before.ffree - 5) << "the entries hold inodes";
  EXPECT_EQ(u.ffree, before.ffree) << "yet are free for the clients";
  EXPECT_EQ(u.favail, sv.f_favail + 5);

  // One entry taken by a CREATE: it is a file now.
  inode_usage_mon_add_vfree_inodes(m, -1);
  ASSERT_EQ(inode_usage_mon_get_usage(m, &u), 0);
  EXPECT_EQ(u.ffree, before.ffree - 1);
  inode_usage_mon_destroy(m);
  close(dir);
}
