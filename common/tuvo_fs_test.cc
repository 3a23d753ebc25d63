// Tests of the file-system wrappers and the directory reader.
#include "common/tuvo_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/tuvo_test_util.h"

namespace {

// Each test works below dir_.fd() and dir_.path(). SetUp stops a test whose directory descriptor
// is negative.
class FsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(dir_.fd(), 0); }
  bool is_dir(const std::string &rel) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory also counts as one here.
    return stat(dir_.path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  TuvoTestDir dir_;
};

TEST_F(FsTest, MkpathAt) {
  struct Case {
    const char *label;
    std::vector<std::string> dirs_before;
    std::vector<std::string> files_before;
    const char *path;
    bool ignore_existing;
    int rc;
  };
  // All cases share one directory, so each case uses its own top-level name. In "a parent is a
  // regular file", mkdirat fails with ENOTDIR, which is not ENOENT, so no parents are tried and
  // the error comes back even though ignore_existing is set.
  const Case cases[] = {
      {"only first of three levels exists", {"a"}, {}, "a/b/c", false, 0},
      {"no level exists", {}, {}, "x/y/z", false, 0},
      {"full path exists, ignore-existing", {"e", "e/f"}, {}, "e/f", true, 0},
      {"full path exists, no ignore-existing", {"g", "g/h"}, {}, "g/h", false, -EEXIST},
      {"trailing slash", {}, {}, "t/u/", false, 0},
      {"a parent is a regular file", {}, {"file"}, "file/sub/leaf", true, -ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Listed parents first ("e" before "e/f"), because each mkdirat makes only one level.
    for (const auto &d : c.dirs_before) ASSERT_EQ(0, mkdirat(dir_.fd(), d.c_str(), 0755));
    for (const auto &f : c.files_before) {
      int fd = openat(dir_.fd(), f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    EXPECT_EQ(c.rc, tuvo_mkpath_at(dir_.fd(), c.path, 0755, c.ignore_existing));
    // Only successful cases are checked for the directory; failing ones must leave only the error
    // code.
    if (c.rc == 0) {
      EXPECT_TRUE(is_dir(c.path));
    }
  }
}

// Threads making overlapping paths: each must succeed although another
// thread makes a shared parent, or the path itself, between its two
// mkdirat calls.
TEST_F(FsTest, MkpathConcurrentSharedParents) {
  // 8 threads times 200 rounds. In each round all threads race to make "r<N>", "r<N>/p" and
  // "r<N>/p/q", and four threads share each leaf. A loser must still get 0.
  const int kThreads = 8, kRounds = 200;
  std::atomic<int> failures{0};
  std::atomic<int> last_error{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        // Half the threads make the same leaf, the others a sibling.
        std::string p = "r" + std::to_string(r) + "/p/q/" + (t % 2 ? "leaf" : "other");
        // ignore_existing must be true. Without it, a thread whose leaf was made first by another
        // thread gets -EEXIST.
        int rc = tuvo_mkpath_at(dir_.fd(), p.c_str(), 0755, true);
        if (rc != 0) {
          // Atomics, because all threads update them. last_error keeps one failing code for the
          // failure message.
          failures++;
          last_error = rc;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, failures.load()) << "last error " << last_error.load();
}

TEST_F(FsTest, ReadlinkFdBufferLimits) {
  char buf[16];
  struct Case {
    const char *label;
    size_t target_len;
    int rc;
  };
  // With a 16-byte buffer: a 15-byte target fits with its NUL (len 16). Targets of 16 or 21 bytes
  // fill the buffer, which readlink cannot tell apart from a cut, so both give -EOVERFLOW.
  const Case cases[] = {
      {"target one below the buffer", sizeof(buf) - 1, 0},
      {"target fills the buffer", sizeof(buf), -EOVERFLOW},
      {"target longer than the buffer", sizeof(buf) + 5, -EOVERFLOW},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string target(c.target_len, 'x');
    std::string name = "link" + std::to_string(i++);
    ASSERT_EQ(0, tuvo_symlink_at(target.c_str(), dir_.fd(), name.c_str()));
    int fd;
    // O_PATH|O_NOFOLLOW opens the link itself, as tuvo_readlink_fd() expects.
    ASSERT_EQ(0, tuvo_open_at(dir_.fd(), name.c_str(), O_PATH | O_NOFOLLOW, &fd));
    // The sentinel 999 shows that out_len stays untouched when the call fails.
    size_t len = 999;
    EXPECT_EQ(c.rc, tuvo_readlink_fd(fd, buf, sizeof(buf), &len));
    if (c.rc == 0) {
      EXPECT_EQ(target, std::string(buf));
      EXPECT_EQ(c.target_len + 1, len);
    } else {
      EXPECT_EQ(999u, len);
    }
    close(fd);
  }
}

TEST_F(FsTest, GetxattrFoundConvention) {
  int fd;
  ASSERT_EQ(0, tuvo_create_at(dir_.fd(), "f", O_CREAT | O_RDWR, 0644, &fd));
  ASSERT_EQ(0, tuvo_setxattr_fd(fd, "user.present", "val", 3, 0));
  ASSERT_EQ(0, tuvo_symlink_at("f", dir_.fd(), "link"));
  char buf[16];
  size_t len = 0;
  // `found` starts true, so the check below proves that false was written.
  bool found = true;

  EXPECT_EQ(0, tuvo_getxattr_fd(fd, "user.missing", buf, sizeof(buf), &len, &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(-ENODATA, tuvo_getxattr_fd(fd, "user.missing", buf, sizeof(buf), &len, NULL));
  EXPECT_EQ(0, tuvo_getxattr_fd(fd, "user.present", buf, sizeof(buf), &len, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(3u, len);
  // A 1-byte buffer is too small for the 3-byte value. The kernel's ERANGE is not ENODATA, so it
  // is returned as an error even with `found` given.
  EXPECT_EQ(-ERANGE, tuvo_getxattr_fd(fd, "user.present", buf, 1, &len, &found));

  // lgetxattr stays on the link: the target's attribute is not seen.
  EXPECT_EQ(0,
            tuvo_lgetxattr(dir_.path("f").c_str(), "user.present", buf, sizeof(buf), &len, &found));
  EXPECT_TRUE(found);
  // Through the link's path lgetxattr reads the link, which does not carry the file's attribute,
  // so found is false.
  EXPECT_EQ(
      0, tuvo_lgetxattr(dir_.path("link").c_str(), "user.present", buf, sizeof(buf), &len, &found));
  EXPECT_FALSE(found);

  EXPECT_EQ(0, tuvo_removexattr_fd(fd, "user.present"));
  // Removing carries no found convention: a missing attribute is -ENODATA.
  EXPECT_EQ(-ENODATA, tuvo_removexattr_fd(fd, "user.present"));
  close(fd);
}

// Every descriptor the wrappers hand out is close-on-exec.
TEST_F(FsTest, DescriptorsAreCloseOnExec) {
  int base;
  ASSERT_EQ(0, tuvo_create_at(dir_.fd(), "f", O_CREAT | O_RDWR, 0644, &base));
  struct Case {
    const char *label;
    // A plain function pointer, which is why the lambdas below capture nothing. base is passed in
    // instead.
    int (*open_fn)(int dirfd, int base, int *out);
  };
  const Case cases[] = {
      {"create_at",
       [](int d, int, int *o) { return tuvo_create_at(d, "g", O_CREAT | O_RDWR, 0644, o); }},
      {"open_at", [](int d, int, int *o) { return tuvo_open_at(d, "f", O_RDONLY, o); }},
      {"dup_fd", [](int, int b, int *o) { return tuvo_dup_fd(b, o); }},
      {"open_by_handle_at",
       [](int d, int, int *o) {
         // Room for the header plus the largest handle, aligned for the cast to file_handle.
         alignas(struct file_handle) char space[sizeof(struct file_handle) + MAX_HANDLE_SZ];
         struct file_handle *h = (struct file_handle *)space;
         // Tells the kernel how many handle bytes it may write.
         h->handle_bytes = MAX_HANDLE_SZ;
         int rc = tuvo_name_to_handle_at(d, "f", h);
         if (rc < 0) return rc;
         // dir_.fd() serves as the mount descriptor, since it is on the same file system as "f".
         return tuvo_open_by_handle_at(d, h, O_RDONLY, o);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    int fd = -1;
    ASSERT_EQ(0, c.open_fn(dir_.fd(), base, &fd));
    // F_GETFD reads the descriptor flags, where close-on-exec lives.
    int fl = fcntl(fd, F_GETFD);
    EXPECT_TRUE(fl & FD_CLOEXEC);
    EXPECT_EQ(0, tuvo_close_fd(fd));
  }
  close(base);
}

TEST_F(FsTest, LinkAtNamesAnOpenTmpfile) {
  int fd;
  // O_TMPFILE with "." creates a file with no name in the test directory. It is named later by
  // tuvo_link_at().
  int rc = tuvo_create_at(dir_.fd(), ".", O_TMPFILE | O_RDWR, 0644, &fd);
  if (rc == -EOPNOTSUPP) GTEST_SKIP() << "no O_TMPFILE here";
  ASSERT_EQ(0, rc);
  ASSERT_EQ(5, pwrite(fd, "hello", 5, 0));
  rc = tuvo_link_at(fd, dir_.fd(), "named");
  // These errors are read as the missing privilege for linkat with AT_EMPTY_PATH, so the test is
  // skipped instead of failed.
  if (rc == -ENOENT || rc == -EPERM) GTEST_SKIP() << "linkat(AT_EMPTY_PATH) needs privilege";
  ASSERT_EQ(0, rc);
  struct stat st;
  ASSERT_EQ(0, tuvo_stat_at(dir_.fd(), "named", &st, 0));
  EXPECT_EQ(5, st.st_size);
  // The name now exists, so a second link to it fails.
  EXPECT_EQ(-EEXIST, tuvo_link_at(fd, dir_.fd(), "named"));
  close(fd);
}

// Enough long names that the entries span several 16 KiB getdents64
// batches; a seek to an entry's cookie resumes right after it.
TEST_F(FsTest, ReaddirBatchesAndSeek) {
  // Names of 101 to 103 bytes take records of roughly 128 bytes. 600 of them come to about 76800
  // bytes, which is more than four 16 KiB batches.
  const int kFiles = 600;
  for (int i = 0; i < kFiles; i++) {
    std::string name = std::string(100, 'n') + std::to_string(i);
    int fd = openat(dir_.fd(), name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  int dfd;
  // Opened afresh so the reader has its own position; seeking it moves no other descriptor.
  ASSERT_EQ(0, tuvo_open_at(AT_FDCWD, dir_.path().c_str(), O_RDONLY | O_DIRECTORY, &dfd));
  struct tuvo_readdir rd;
  tuvo_readdir_init(&rd, dfd);
  ASSERT_EQ(0, tuvo_readdir_seek(&rd, 0));
  std::vector<std::pair<std::string, int64_t>> seen;  // name, cookie of the next
  const struct dirent64 *d;
  for (;;) {
    ASSERT_EQ(0, tuvo_readdir_next(&rd, &d));
    if (!d) break;
    std::string name = d->d_name;
    // getdents64 also returns "." and "..", which were not created here.
    if (name == "." || name == "..") continue;
    seen.emplace_back(name, d->d_off);
  }
  // As many entries as distinct names: none is lost or repeated across the batch boundaries.
  ASSERT_EQ((size_t)kFiles, seen.size());
  std::map<std::string, int> count;
  for (auto &s : seen) count[s.first]++;
  EXPECT_EQ((size_t)kFiles, count.size());
  // Stays at the end.
  ASSERT_EQ(0, tuvo_readdir_next(&rd, &d));
  EXPECT_EQ(nullptr, d);

  const size_t k = kFiles / 2;
  // seen[300].second is the cookie after entry 300, so the next entry read must be seen[301].
  ASSERT_EQ(0, tuvo_readdir_seek(&rd, seen[k].second));
  ASSERT_EQ(0, tuvo_readdir_next(&rd, &d));
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(seen[k + 1].first, d->d_name);
  tuvo_readdir_fini(&rd);
  close(dfd);
}

}  // namespace
