#include "mds/mds_fs_object.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mds/mds_lookup.h"
#include "mds/testing/mds_test_env.h"

MDS_TEST_PRIVATE_MOUNTS(0);

namespace {

class FsObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    ASSERT_TRUE(v_.ok()) << "no ext4 scratch volume";
  }
  void TearDown() override {
    for (mds_fs_object *o : held_) mds_fs_object_unpin(o);
  }

  // The object of `name` in the tree, pinned until the end of the test.
  mds_fs_object *find(const std::string &name) {
    mds_fs_object *o = nullptr;
    EXPECT_EQ(lookup_at(v_.vol(), v_.tree(), name.c_str(), &o), 0) << name;
    if (o) held_.push_back(o);
    return o;
  }
  void make_file(const std::string &name) {
    int fd = openat(v_.tree(), name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }

  MdsTestVolume v_;
  std::vector<mds_fs_object *> held_;
};

// Link count, size, bytes used and times of a directory change with its
// entries: every call reads them afresh.
TEST_F(FsObjectTest, DirectoriesKeepNoVolatileAttributes) {
  ASSERT_EQ(mkdirat(v_.tree(), "d", 0755), 0);
  mds_fs_object *d = find("d");
  mds_attrs a{};
  mds_fs_object_lock(d);
  ASSERT_EQ(mds_fs_object_attr_get(d, &a, MDS_ATTR_BELOW_OWN_FLAGS), 0);
  EXPECT_EQ(d->attrs.mask & MDS_ATTR_DIR_VOLATILE, 0u);
  mds_fs_object_unlock(d);
  EXPECT_EQ(a.nlink, 2u);

  ASSERT_EQ(mkdirat(v_.tree(), "d/sub", 0755), 0);
  mds_attrs b{};
  mds_fs_object_lock(d);
  ASSERT_EQ(mds_fs_object_attr_get(d, &b, MDS_ATTR_NLINK | MDS_ATTR_MTIME), 0);
  mds_wire_post_op_attrs post;
  ASSERT_EQ(attrs_get_wire_post_op(d, &post), 0);
  EXPECT_EQ(d->attrs.mask & MDS_ATTR_DIR_VOLATILE, 0u);
  mds_fs_object_unlock(d);
  EXPECT_EQ(b.nlink, 3u);
  EXPECT_EQ(post.present, 1u);
}

// Writing part of a file's own attribute rewrites the whole record from
// what is on disk: the verifier and vDisk index survive a size change.
TEST_F(FsObjectTest, PartialOwnAttributeWritesKeepTheRest) {
  make_file("f");
  mds_fs_object *f = find("f");
  mds_attrs init{};
  init.mask = MDS_OWN_GROUP_REG;
  init.verifier = 77;
  init.vdisk_index = 3;
  init.size = 10;
  mds_fs_object_lock(f);
  ASSERT_EQ(mds_fs_object_attr_set(f, &init, MDS_ATTR_ALL), 0);
  // Forget the cache, as after a restart.
  mds_fs_object_attr_invalidate_cache(f, MDS_ATTR_ALL);
  mds_attrs size{};
  size.mask = MDS_ATTR_SIZE;
  size.size = 4096;
  ASSERT_EQ(mds_fs_object_attr_set(f, &size, MDS_ATTR_SIZE), 0);
  mds_fs_object_unlock(f);

  mds_attrs disk{};
  ASSERT_EQ(attrs_read(f->fd, MDS_ATTR_ALL, MDS_TYPE_REG, &disk), 0);
  EXPECT_EQ(disk.size, 4096u);
  EXPECT_EQ(disk.verifier, 77u);
  EXPECT_EQ(disk.vdisk_index, 3);
}

// A write that fails part-way leaves nothing cached that could be stale.
TEST_F(FsObjectTest, FailedWriteDropsTheCache) {
  ASSERT_EQ(mkdirat(v_.tree(), "d", 0755), 0);
  mds_fs_object *d = find("d");
  mds_attrs a{};
  mds_fs_object_lock(d);
  ASSERT_EQ(mds_fs_object_attr_get(d, &a, MDS_ATTR_BELOW_OWN_FLAGS), 0);
  ASSERT_NE(d->attrs.mask & MDS_ATTR_MODE, 0u);
  int flags = FS_IMMUTABLE_FL;
  ASSERT_EQ(ioctl(d->fd, FS_IOC_SETFLAGS, &flags), 0);
  mds_attrs mode{};
  mode.mask = MDS_ATTR_MODE;
  mode.mode = 0700;
  EXPECT_EQ(mds_fs_object_attr_set(d, &mode, MDS_ATTR_MODE), -EPERM);
  EXPECT_EQ(d->attrs.mask & MDS_ATTR_BELOW_OWN_FLAGS, 0u);
  flags = 0;
  ASSERT_EQ(ioctl(d->fd, FS_IOC_SETFLAGS, &flags), 0);
  mds_fs_object_unlock(d);
}

// Objects held by O_PATH (which fsync refuses) are synced all the same,
// and their attributes are written through the path descriptor.
TEST_F(FsObjectTest, PathObjectsSyncAndTakeAttributes) {
  ASSERT_EQ(mkfifoat(v_.tree(), "p", 0644), 0);
  mds_fs_object *p = find("p");
  mds_attrs mode{};
  mode.mask = MDS_ATTR_MODE;
  mode.mode = 0600;
  mds_fs_object_lock(p);
  ASSERT_EQ(mds_fs_object_attr_set(p, &mode, MDS_ATTR_MODE), 0);
  EXPECT_EQ(p->attrs.mask & MDS_ATTR_CTIME, 0u) << "the system set a new change time";
  mds_fs_object_unlock(p);
  EXPECT_EQ(mds_fs_object_sync(p), 0);
  struct stat st;
  ASSERT_EQ(fstatat(v_.tree(), "p", &st, 0), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Two threads locking the same two objects in opposite orders, and an
// array that names one object twice: no deadlock.
TEST_F(FsObjectTest, LockAllSharesOneOrder) {
  ASSERT_EQ(mkdirat(v_.tree(), "a", 0755), 0);
  ASSERT_EQ(mkdirat(v_.tree(), "b", 0755), 0);
  mds_fs_object *a = find("a"), *b = find("b");
  auto run = [](mds_fs_object *x, mds_fs_object *y) {
    for (int i = 0; i < 20000; i++) {
      mds_fs_object *objs[2] = {x, y};
      mds_fs_object_lock_all(objs, 2);
      mds_fs_object_unlock_all(objs, 2);
    }
  };
  std::thread t1(run, a, b), t2(run, b, a);
  t1.join();
  t2.join();
  mds_fs_object *same[2] = {a, a};
  mds_fs_object_lock_all(same, 2);
  mds_fs_object_unlock_all(same, 2);
}

}  // namespace
