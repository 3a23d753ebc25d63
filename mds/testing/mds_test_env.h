// Test support of the metadata server (header-only; the tests and the
// benchmarks; no test framework needed).
//
// The metadata server needs root (open_by_handle_at) and ext4 (kernel
// handles, extended attributes, FS_IOC_SHUTDOWN). The tests run as root:
//
//   MDS_TEST_PRIVATE_MOUNTS(flags)  at file scope: the test process enters
//       its own mount namespace (and, with CLONE_NEWNET, its own network
//       namespace with loopback up) before any thread starts. Every mount
//       the test makes then dies with the process, also when it is killed,
//       and loop devices made by "mount -o loop" detach with their mount.
//   MdsExt4Image  a small ext4 image mounted on a loop device, which can be
//       shut down without flushing its log (a simulated power loss) and
//       mounted again.
//   MdsExt4Dir    a scratch directory on ext4: below TUVO_TEST_DIR (or
//       /var/tmp) when that is ext4, else on an MdsExt4Image.
//   MdsTestVolume a volume record over the tree directory "t" of an
//       MdsExt4Dir, with its object cache.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "mds/mds_cache.h"
#include "mds/volume/tuvo_volume.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif
#define MDS_TEST_SHUTDOWN_NOLOGFLUSH 0x2u  // EXT4_GOING_FLAGS_NOLOGFLUSH
#define MDS_TEST_EXT4_MAGIC 0xEF53

// 0, or the -errno of entering the namespaces (the tests that need them
// fail with it).
inline int &mds_test_ns_status() {
  static int status = -ENOSYS;
  return status;
}

inline int mds_test_enter_namespaces(int flags) {
  int rc = 0;
  if (unshare(CLONE_NEWNS | flags) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    rc = -errno;
  if (rc == 0 && (flags & CLONE_NEWNET)) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) rc = -errno;
    ifr.ifr_flags |= IFF_UP;
    if (rc == 0 && ioctl(s, SIOCSIFFLAGS, &ifr) != 0) rc = -errno;
    if (s >= 0) close(s);
  }
  mds_test_ns_status() = rc;
  return rc;
}

#define MDS_TEST_PRIVATE_MOUNTS(flags) \
  [[maybe_unused]] static const int mds_test_ns_entered = mds_test_enter_namespaces(flags)

// A tmpfs of the process's own on /run (the daemons' run directories and
// the key files of the benchmarks), inside the private mount namespace; a
// failure becomes the namespaces' status.
inline void mds_test_private_run() {
  if (mds_test_ns_status() == 0 && mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    mds_test_ns_status() = -errno;
}

// Runs argv (no shell), its output to /dev/null; the exit status, or -1.
inline int mds_test_run(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool mds_test_is_ext4(const std::string &path) {
  struct statfs sf;
  return statfs(path.c_str(), &sf) == 0 && sf.f_type == MDS_TEST_EXT4_MAGIC;
}

// An ext4 image on a loop device (64 MiB unless given; sparse), mounted at
// mnt(), made with `mkfs_opts` added to mkfs.ext4's. Needs the private
// mount namespace.
class MdsExt4Image {
 public:
  explicit MdsExt4Image(uint64_t size = 64ull << 20, const std::vector<std::string> &mkfs_opts = {}) {
    if (dir_.fd() < 0 || mds_test_ns_status() != 0) return;
    img_ = dir_.path("fs.img");
    mnt_ = dir_.path("mnt");
    int fd = open(img_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ftruncate(fd, off_t(size)) == 0 && mkdir(mnt_.c_str(), 0755) == 0;
    if (fd >= 0) close(fd);
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
    mkfs.insert(mkfs.end(), mkfs_opts.begin(), mkfs_opts.end());
    mkfs.push_back(img_);
    ok = ok && mds_test_run(mkfs) == 0;
    if (ok) mount_image();
  }
  ~MdsExt4Image() { umount_image(); }
  MdsExt4Image(const MdsExt4Image &) = delete;
  MdsExt4Image &operator=(const MdsExt4Image &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &mnt() const { return mnt_; }

  bool mount_image() {
    // The default ext4 commit interval would sync on its own within 5 s.
    mounted_ = mds_test_run({"mount", "-o", "loop,commit=600", img_, mnt_}) == 0;
    return mounted_;
  }
  void umount_image() {
    if (mounted_) umount2(mnt_.c_str(), 0);
    mounted_ = false;
  }
  // Stops the file system at once, without writing its log: what is not
  // durable by now is lost, as in a power loss. 0 or -errno.
  int shutdown_no_log_flush() {
    int fd = open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    uint32_t how = MDS_TEST_SHUTDOWN_NOLOGFLUSH;
    int rc = fd >= 0 && ioctl(fd, FS_IOC_SHUTDOWN, &how) == 0 ? 0 : -errno;
    if (fd >= 0) close(fd);
    return rc;
  }

 private:
  QovTmpDir dir_;
  std::string img_, mnt_;
  bool mounted_ = false;
};

// A scratch directory on ext4 (see the head of this file).
class MdsExt4Dir {
 public:
  MdsExt4Dir() {
    if (tmp_.fd() >= 0 && mds_test_is_ext4(tmp_.path())) {
      path_ = tmp_.path();
    } else {
      image_ = std::make_unique<MdsExt4Image>();
      if (image_->mounted()) path_ = image_->mnt();
    }
    if (!path_.empty()) fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~MdsExt4Dir() {
    if (fd_ >= 0) close(fd_);
  }
  MdsExt4Dir(const MdsExt4Dir &) = delete;
  MdsExt4Dir &operator=(const MdsExt4Dir &) = delete;

  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }
  int fd() const { return fd_; }  // -1 when no ext4 directory could be made

 private:
  QovTmpDir tmp_;
  std::unique_ptr<MdsExt4Image> image_;
  std::string path_;
  int fd_ = -1;
};

// A volume over "t" of a scratch ext4 directory. ok() says whether it
// could be made.
class MdsTestVolume {
 public:
  explicit MdsTestVolume(mds_cache_limits limits = {0, 0}) {
    vol_.tree_fd = -1;
    if (dir_.fd() < 0 || mkdirat(dir_.fd(), "t", 0777) != 0) return;
    vol_.tree_fd = openat(dir_.fd(), "t", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (vol_.tree_fd < 0 || fstat(vol_.tree_fd, &st) != 0) return;
    vol_.tree_dev = st.st_dev;
    vol_.tree_ino = st.st_ino;
    vol_.cache = mds_cache_create(&limits);
  }
  ~MdsTestVolume() { close_cache(); }
  MdsTestVolume(const MdsTestVolume &) = delete;
  MdsTestVolume &operator=(const MdsTestVolume &) = delete;

  bool ok() const { return vol_.cache != nullptr; }
  tuvo_volume *vol() { return &vol_; }
  int tree() const { return vol_.tree_fd; }
  std::string tree_path(const std::string &name = "") const {
    return dir_.path("t") + (name.empty() ? "" : "/" + name);
  }
  MdsExt4Dir &dir() { return dir_; }

  // Drops every cached object (all must be unpinned and clean) and starts
  // with an empty cache, as after a restart.
  void restart_cache(mds_cache_limits limits = {0, 0}) {
    mds_cache_destroy(vol_.cache);
    vol_.cache = mds_cache_create(&limits);
  }
  void close_cache() {
    mds_cache_destroy(vol_.cache);
    vol_.cache = nullptr;
    if (vol_.tree_fd >= 0) close(vol_.tree_fd);
    vol_.tree_fd = -1;
  }

 private:
  MdsExt4Dir dir_;
  tuvo_volume vol_ = {};
};
