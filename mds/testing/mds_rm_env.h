// Test support of the remove manager and the create-ahead pools
// (header-only, GoogleTest): a volume on an ext4 image of its own (tree
// "t" and the internal directories "mds/..."), its data side on one
// stand-in data server holding two data vDisks, the "mds-aux" pool and the
// remove manager. Needs MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mds/attrs.h"
#include "mds/remove.h"
#include "mds/testing/mds_ds_env.h"
#include "mds/testing/mds_journal_env.h"
#include "mds/testing/mds_test_env.h"

#define MDS_RM_TEST_VDISKS 2u

class MdsRmTest : public MdsDsTest {
 protected:
  explicit MdsRmTest(const std::vector<std::string> &mkfs_opts = {}) : img_(64ull << 20, with_inode_size(mkfs_opts)) {}
  static std::vector<std::string> with_inode_size(std::vector<std::string> opts) {
    opts.insert(opts.begin(), {"-I", "512"});
    return opts;
  }

  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    MdsDsTest::SetUp();
    ASSERT_TRUE(img_.mounted());
    base_fd_ = open(img_.mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base_fd_, 0);
    vol_.tree_fd = mds_test_open_dir(base_fd_, "t");
    remove_fd_ = mds_test_open_dir(base_fd_, "mds/journals/remove");
    ASSERT_GE(vol_.tree_fd, 0);
    ASSERT_GE(remove_fd_, 0);
    struct stat st;
    ASSERT_EQ(fstat(vol_.tree_fd, &st), 0);
    vol_.tree_dev = st.st_dev;
    vol_.tree_ino = st.st_ino;
    vol_.id = 7;
    vol_.name = const_cast<char *>("vol");
    vol_.aux = aux_;
    vol_.tmp_fd = -1;
    mds_cache_limits limits{0, 0};
    vol_.cache = mds_cache_create(&limits);
    AddFake();
    StartVolumeSide(MDS_RM_TEST_VDISKS);
    Place({0});
  }

  void TearDown() override {
    StopManager();
    mds_cache_destroy(vol_.cache);
    vol_.cache = nullptr;
    for (int *fd : {&vol_.tree_fd, &remove_fd_, &base_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    vol_.name = nullptr;
    MdsDsTest::TearDown();
  }

  void StartManager() {
    ASSERT_EQ(rm_mgr_create(remove_fd_, &vol_, &rm_), 0);
    rm_mgr_set_retry_ms(rm_, 20);
    ASSERT_EQ(rm_mgr_recover(rm_), 0);
    vol_.rm = rm_;
  }
  void StopManager() {
    rm_mgr_destroy(rm_);
    rm_ = nullptr;
    vol_.rm = nullptr;
  }
  // An empty cache, as after a restart (every object unpinned).
  void RestartCache() {
    mds_cache_destroy(vol_.cache);
    mds_cache_limits limits{0, 0};
    vol_.cache = mds_cache_create(&limits);
  }

  // A regular file of the tree whose own record names `vdisk_index`, with
  // a data file on the fake unless `with_data` is false; its inode.
  uint64_t MakeFile(const std::string &name, uint16_t vdisk_index, bool with_data = true) {
    int fd = openat(vol_.tree_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << name;
    mds_attrs a = {};
    a.mask = MDS_ATTR_VDISK;
    a.vdisk_index = vdisk_index;
    EXPECT_EQ(attrs_write(fd, &a, MDS_ATTR_VDISK, true, MDS_TYPE_REG), 0);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    close(fd);
    if (with_data)
      fake_ds_with(fakes_[0], [&](fake_ds_model &m) { m.vdisk(list_.ids[vdisk_index]).files[st.st_ino].ino = st.st_ino; });
    return st.st_ino;
  }

  std::optional<fake_ds_file> DataFile(uint16_t vdisk_index, uint64_t ino) {
    std::optional<fake_ds_file> r;
    fake_ds_with(fakes_[0], [&](fake_ds_model &m) {
      auto &files = m.vdisk(list_.ids[vdisk_index]).files;
      auto it = files.find(ino);
      if (it != files.end()) r = it->second;
    });
    return r;
  }
  size_t DataFileCount() {
    size_t n = 0;
    fake_ds_with(fakes_[0], [&](fake_ds_model &m) {
      for (uint64_t id : list_.ids) n += m.vdisk(id).files.size();
    });
    return n;
  }

  // Requests of `type` the fake received.
  uint64_t Count(uint32_t type) {
    uint64_t n = 0;
    fake_ds_with(fakes_[0], [&](fake_ds_model &m) { n = m.counts[type]; });
    return n;
  }
  void ForgetCounts() {
    fake_ds_with(fakes_[0], [](fake_ds_model &m) { m.counts.clear(); });
  }
  // The next `times` requests of `type` (0: all, until Heal) get `status`.
  void Fail(uint32_t type, uint32_t status, uint32_t times = 0) {
    fake_ds_step s;
    s.status = status;
    s.times = times;
    fake_ds_push(fakes_[0], type, s);
  }
  void Heal(uint32_t type) { fake_ds_clear(fakes_[0], type); }

  MdsExt4Image img_;
  int base_fd_ = -1;
  int remove_fd_ = -1;
  rm_mgr *rm_ = nullptr;
};
