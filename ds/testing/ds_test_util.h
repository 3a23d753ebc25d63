// Test support of the data server's storage layer.
//
// DsExt4Dir: a scratch directory on ext4 (data files are opened with
//   O_DIRECT, which tmpfs refuses). Below $TUVO_TEST_DIR or /tmp when
//   that is ext4; else on a small ext4 image loop-mounted for the test
//   in a mount namespace of the test process's own, so that a crashed
//   test leaves no mount or loop device behind.
// DsVdiskTest: a loop with file-job threads, direct I/O on, a file cache
//   and a vDisk whose "ds/data" is such a directory.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ds/ds_attrs.h"
#include "ds/ds_data_path.h"
#include "ds/ds_file.h"
#include "ds/ds_file_cache.h"
#include "ds/ds_vdisk.h"
#include "platform/qov_io/testing/qov_test_loop.h"

class DsExt4Dir {
 public:
  DsExt4Dir() {
    const char *env = getenv("TUVO_TEST_DIR");
    std::string base = env && *env ? env : "/tmp";
    struct statfs st;
    if (statfs(base.c_str(), &st) == 0 && st.f_type == EXT4_SUPER_MAGIC) {
      path_ = make_dir(base + "/ds_test.XXXXXX");
    } else {
      mount_image(base);
    }
  }
  ~DsExt4Dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    if (!mnt_.empty()) {
      umount2(mnt_.c_str(), MNT_DETACH);  // the loop device clears itself
      rmdir(mnt_.c_str());
    }
    if (!image_.empty()) unlink(image_.c_str());
  }
  DsExt4Dir(const DsExt4Dir &) = delete;
  DsExt4Dir &operator=(const DsExt4Dir &) = delete;

  // Empty when no ext4 directory could be had.
  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }

 private:
  static std::string make_dir(std::string tmpl) { return mkdtemp(tmpl.data()) ? tmpl : std::string(); }

  static int run(const std::string &cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void mount_image(const std::string &base) {
    // Mounts made in a namespace of our own vanish with the process. A
    // process that already runs threads cannot have one; it mounts where
    // it is and unmounts in the destructor.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::string img = base + "/ds_ext4.XXXXXX";
    int fd = mkstemp(img.data());
    if (fd < 0) return;
    image_ = img;
    bool ok = ftruncate(fd, 256ll << 20) == 0;
    close(fd);
    mnt_ = make_dir(base + "/ds_mnt.XXXXXX");
    if (!ok || mnt_.empty() || run("mkfs.ext4 -q -F " + image_ + " >/dev/null 2>&1") != 0 ||
        run("mount -o loop,nosuid,nodev " + image_ + " " + mnt_) != 0) {
      if (!mnt_.empty()) rmdir(mnt_.c_str());
      mnt_.clear();
      return;
    }
    path_ = make_dir(mnt_ + "/ds_test.XXXXXX");
  }

  std::string path_, mnt_, image_;
};

// Attributes of a new data file: mode, link count, inode and reference.
inline ds_attrs ds_test_new_attrs(uint64_t ino, uint32_t mode = 0644) {
  ds_attrs a{};
  a.valid = DS_ATTR_INO | DS_ATTR_REF | DS_ATTR_MODE | DS_ATTR_NLINK;
  a.ino = ino;
  for (unsigned i = 0; i < DS_REF_TAIL_SIZE; i++) a.ref_tail[i] = uint8_t(ino + i);
  a.mode = mode;
  a.nlink = 1;
  return a;
}

class DsVdiskTest : public LoopTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "no ext4 scratch directory";
    LoopTest::SetUp();
    ds_file_enable_direct_io();
    ASSERT_EQ(mkdir(dir_.path("data").c_str(), 0755), 0);
    data_fd_ = open(dir_.path("data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(data_fd_, 0);
    InLoop([&] {
      mgr_ = ds_file_cache_create_mgr(limits_, &ds_file_cache_file_ops);
      vd_.id = 0x42;
      vd_.data_fd = data_fd_;
      vd_.cache = ds_file_cache_create(mgr_);
    });
  }

  void TearDown() override {
    if (p_) {
      InLoop([&] {
        ds_file_cache_co_destroy(vd_.cache);
        ds_file_cache_co_destroy_mgr(mgr_);
      });
    }
    if (data_fd_ >= 0) close(data_fd_);
    LoopTest::TearDown();
  }

  // Creates data file `id` (left open and held in *out when given).
  int Create(uint64_t id, ds_file **out = nullptr, uint32_t mode = 0644) {
    ds_attrs a = ds_test_new_attrs(id, mode);
    ds_file *f = nullptr;
    int rc = ds_vdisk_co_create_data_file(&vd_, id, &a, true, &f);
    if (rc == 0) {
      if (out)
        *out = f;
      else
        ds_vdisk_co_put_data_file(&vd_, f);
    }
    return rc;
  }

  // Runs `fn` on the loop with data file `id` created and held.
  void WithNewFile(uint64_t id, const std::function<void(ds_file *)> &fn) {
    InLoop([&] {
      ds_file *f = nullptr;
      ASSERT_EQ(Create(id, &f), 0);
      fn(f);
      ds_vdisk_co_put_data_file(&vd_, f);
    });
  }

  // The path of data file `id` below "ds/data", and on disk.
  static std::string RelPathOf(uint64_t id) {
    char rel[DS_DATA_FILE_PATH_SIZE];
    make_data_file_path_ex(id, rel, sizeof(rel), false);
    return rel;
  }
  std::string PathOf(uint64_t id) { return dir_.path("data/") + RelPathOf(id); }

  DsExt4Dir dir_;
  int data_fd_ = -1;
  ds_file_cache_limits limits_{1000, 900};
  ds_file_cache_mgr *mgr_ = nullptr;
  ds_vdisk vd_{};
};
