// The remove manager and its queue against a stand-in data server, on a
// volume tree of the test's own ext4 image.
#include "mds/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "mds/attrs.h"
#include "mds/mds_cache.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/testing/mds_ds_env.h"
#include "mds/testing/mds_rm_env.h"
#include "mds/testing/mds_test_env.h"

MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

namespace {

class RemoveTest : public MdsRmTest {
 protected:
  void SetUp() override {
    MdsRmTest::SetUp();
    StartManager();
  }

  // The file's entries in "q".
  int QueueCount() {
    int n = 0;
    DIR *d = fdopendir(openat(rm_mgr_queue_dir(rm_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (dirent *de = readdir(d))
      if (de->d_name[0] != '.') n++;
    closedir(d);
    return n;
  }
  bool WaitQueueEmpty() {
    return WaitUntil([&] { return QueueCount() == 0; });
  }
  bool Removed(uint64_t ino) {
    mds_fs_object *o = mds_cache_lookup(vol_.cache, ino);
    bool removed = o && (o->flags.load() & MDS_OBJ_REMOVED);
    if (o) mds_fs_object_unpin(o);
    return removed;
  }
  // Caches the object of `name` (as a handler that looked it up would).
  void Cache(const std::string &name) {
    mds_fs_object *o;
    ASSERT_EQ(lookup_at(&vol_, vol_.tree_fd, name.c_str(), &o), 0);
    mds_fs_object_unpin(o);
  }
};

// Two names of one file: the first removal lowers the data server's link
// count and keeps the data, the second (the last) removes the data, whether
// the first was worked off before the second came or not.
TEST_F(RemoveTest, TwoLinksRemovedSlowlyAndQuickly) {
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "slow");
    uint64_t ino = MakeFile("a", 1);
    ASSERT_EQ(linkat(vol_.tree_fd, "a", vol_.tree_fd, "b", 0), 0);
    Cache("a");
    ASSERT_EQ(rm_mgr_unlink_sync(rm_, vol_.tree_fd, "a"), 0);
    EXPECT_FALSE(Removed(ino));
    if (!quick) {
      ASSERT_TRUE(WaitQueueEmpty());
      EXPECT_EQ(DataFile(1, ino).value().nlink, 1u);
    }
    ASSERT_EQ(rm_mgr_unlink_sync(rm_, vol_.tree_fd, "b"), 0);
    EXPECT_TRUE(Removed(ino) || !quick);
    ASSERT_TRUE(WaitQueueEmpty());
    EXPECT_FALSE(DataFile(1, ino).has_value());
    EXPECT_EQ(Count(DS_SETATTR), 1u);
    ForgetCounts();
  }
}

// A data server that fails keeps the entry (the name is gone from the tree
// and the object flagged removed at once); it drains once the server
// answers again.
TEST_F(RemoveTest, DataServerDownKeepsTheEntry) {
  uint64_t ino = MakeFile("f", 0);
  Cache("f");
  Fail(DS_REMOVE, DS_ERR_IO);
  ASSERT_EQ(rm_mgr_unlink_sync(rm_, vol_.tree_fd, "f"), 0);
  EXPECT_TRUE(Removed(ino));
  EXPECT_NE(faccessat(vol_.tree_fd, "f", F_OK, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_TRUE(WaitUntil([&] { return Count(DS_REMOVE) >= 3; }));
  EXPECT_EQ(QueueCount(), 1);
  EXPECT_TRUE(DataFile(0, ino).has_value());
  Heal(DS_REMOVE);
  ASSERT_TRUE(WaitQueueEmpty());
  EXPECT_FALSE(DataFile(0, ino).has_value());
}

// A data server's "not found" counts as done, for the last name's REMOVE
// and for another name's link-count SETATTR; symbolic links and other
// objects need no data server at all.
TEST_F(RemoveTest, NotFoundCountsAsDone) {
  uint64_t one = MakeFile("one", 0, false);
  uint64_t two = MakeFile("two", 0, false);
  ASSERT_EQ(linkat(vol_.tree_fd, "two", vol_.tree_fd, "two.b", 0), 0);
  ASSERT_EQ(symlinkat("one", vol_.tree_fd, "ln"), 0);
  ASSERT_EQ(mkfifoat(vol_.tree_fd, "fifo", 0644), 0);
  for (const char *n : {"one", "two", "ln", "fifo"}) ASSERT_EQ(rm_mgr_unlink_sync(rm_, vol_.tree_fd, n), 0) << n;
  ASSERT_TRUE(WaitQueueEmpty());
  EXPECT_EQ(Count(DS_REMOVE), 1u);
  EXPECT_EQ(Count(DS_SETATTR), 1u);
  (void)one;
  struct stat st;
  ASSERT_EQ(fstatat(vol_.tree_fd, "two.b", &st, 0), 0);
  EXPECT_EQ(st.st_ino, two);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A restart finds the entries the last run left in "q": each is
// resubmitted (the two names of one file with its link count), and a name
// longer than 16 characters is left alone.
TEST_F(RemoveTest, RestartResubmitsEveryEntry) {
  uint64_t single = MakeFile("s", 0);
  uint64_t pair = MakeFile("p", 1);
  ASSERT_EQ(linkat(vol_.tree_fd, "p", vol_.tree_fd, "p2", 0), 0);
  Fail(DS_REMOVE, DS_ERR_IO);
  Fail(DS_SETATTR, DS_ERR_IO);
  for (const char *n : {"s", "p", "p2"}) ASSERT_EQ(rm_mgr_unlink_sync(rm_, vol_.tree_fd, n), 0) << n;
  int qfd = rm_mgr_queue_dir(rm_);
  int fd = openat(qfd, "0123456789abcdef0", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  StopManager();
  RestartCache();
  Heal(DS_REMOVE);
  Heal(DS_SETATTR);
  StartManager();
  ASSERT_TRUE(WaitUntil([&] { return QueueCount() == 1; }));
  EXPECT_FALSE(DataFile(0, single).has_value());
  EXPECT_FALSE(DataFile(1, pair).has_value());
  struct stat st;
  EXPECT_EQ(fstatat(rm_mgr_queue_dir(rm_), "0123456789abcdef0", &st, 0), 0);
}

// A name not the last of its inode, retried after the inode's last name
// went first, finds one link: it is the only name left and is handled as
// the last.
TEST_F(RemoveTest, RetriedNameAfterTheLastIsHandledAsLast) {
  uint64_t ino = MakeFile("a", 0);
  ASSERT_EQ(linkat(vol_.tree_fd, "a", vol_.tree_fd, "b", 0), 0);
  rm_mgr_set_retry_ms(rm_, 600000);
  Fail(DS_SETATTR, DS_ERR_IO, 2);
  ASSERT_EQ(rm_mgr_unlink_sync(rm_, vol_.tree_fd, "a"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Count(DS_SETATTR) == 1; }));
  // "a" waits for its retry (or is about to); "b", the last name, goes
  // first or after a second failure of "a".
  ASSERT_EQ(rm_mgr_unlink_sync(rm_, vol_.tree_fd, "b"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !DataFile(0, ino).has_value(); }));
  EXPECT_EQ(QueueCount(), 1);
  rm_mgr_set_retry_ms(rm_, 10);
  qov_list none;
  qov_list_init(&none);
  rm_mgr_finish_unlink(rm_, &none);  // wakes the worker
  ASSERT_TRUE(WaitQueueEmpty());
  // "a" failed once or twice ("b" may have come before its first retry);
  // its last try was a REMOVE, answered "not found".
  EXPECT_GE(Count(DS_SETATTR), 1u);
  EXPECT_LE(Count(DS_SETATTR), 2u);
  EXPECT_EQ(Count(DS_REMOVE), 2u);
}

// Every entry of a directory: subdirectories go at once (an empty one; a
// full one stops the walk), everything else is queued.
TEST_F(RemoveTest, UnlinkAllReturnsTheCount) {
  ASSERT_EQ(mkdirat(vol_.tree_fd, "d", 0755), 0);
  int d = openat(vol_.tree_fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  for (const char *n : {"d/x", "d/y", "d/z"}) MakeFile(n, 0);
  ASSERT_EQ(mkdirat(d, "sub", 0755), 0);
  EXPECT_EQ(rm_mgr_unlink_all_sync(rm_, d), 4);
  ASSERT_TRUE(WaitQueueEmpty());
  EXPECT_EQ(Count(DS_REMOVE), 3u);
  ASSERT_EQ(mkdirat(d, "full", 0755), 0);
  MakeFile("d/full/f", 0);
  EXPECT_EQ(rm_mgr_unlink_all_sync(rm_, d), -ENOTEMPTY);
  EXPECT_EQ(rm_mgr_unlink_sync(rm_, d, "full"), -ENOTEMPTY);
  EXPECT_EQ(rm_mgr_unlink_sync(rm_, d, "missing"), -ENOENT);
  close(d);
}

}  // namespace
