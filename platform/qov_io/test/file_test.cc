/*
 * Checks the qov file wrappers inside a fresh temporary directory per test. Opening sets
 * close-on-exec and returns a negative errno on failure. Positional reads and writes cover the
 * full length, including vectored writes longer than IOV_MAX. Anonymous temp files are covered,
 * and so is directory iteration through a callback that can stop the walk. FileTest gives each
 * test its own QovTmpDir, and path() names files inside it.
 */
#include "qov_io/file.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  std::string path(const char *name) { return tmp_.path(name); }
  QovTmpDir tmp_;
  // This reference binds to tmp_.path(), so it must stay declared after tmp_; members initialise
  // in declaration order.
  const std::string &dir_ = tmp_.path();
};

TEST_F(FileTest, OpenSetsCloexecAndReportsErrno) {
  int fd = qov_open(path("a").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(qov_close(fd), 0);
  EXPECT_EQ(qov_open(path("missing").c_str(), O_RDONLY, 0), -ENOENT);
}

// The file holds 10000 bytes. Reading 20000 bytes at offset 9000 returns the 1000 that remain. At
// offset 20000 it returns 0. After close, the same call returns -EBADF.
TEST_F(FileTest, PreadAllIsShortOnlyAtEof) {
  int fd = qov_open(path("a").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string data(10000, 'x');
  ASSERT_EQ(qov_pwrite_all(fd, data.data(), data.size(), 0), 10000);
  std::vector<char> buf(20000);
  EXPECT_EQ(qov_pread_all(fd, buf.data(), 4000, 0), 4000);
  EXPECT_EQ(qov_pread_all(fd, buf.data(), buf.size(), 9000), 1000);
  EXPECT_EQ(qov_pread_all(fd, buf.data(), buf.size(), 20000), 0);
  qov_close(fd);
  EXPECT_EQ(qov_pread_all(fd, buf.data(), 1, 0), -EBADF);
}

// More vectors than one pwritev() takes, so the batching and the trimming
// of a partly written vector both run.
TEST_F(FileTest, PwritevAllWritesEveryVectorInOrder) {
  int fd = qov_open(path("v").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Part i has length 1 + i % 7 and letter 'a' + i % 26, so any lost, repeated or reordered part
  // changes the bytes read back from offset 5.
  const int n = IOV_MAX + 500;
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < n; i++) {
    parts.push_back(std::string(1 + i % 7, (char)('a' + i % 26)));
    want += parts.back();
  }
  std::vector<struct iovec> iov;
  for (auto &p : parts) iov.push_back({p.data(), p.size()});
  ASSERT_EQ(qov_pwritev_all(fd, iov.data(), n, 5), (ssize_t)want.size());
  std::string got(want.size(), '\0');
  ASSERT_EQ(qov_pread_all(fd, got.data(), got.size(), 5), (ssize_t)want.size());
  EXPECT_EQ(got, want);
  qov_close(fd);
}

TEST_F(FileTest, TmpfileIsAnonymousAndPrivate) {
  int fd = qov_tmpfile(dir_.c_str());
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(qov_pwrite_all(fd, "abc", 3, 0), 3);
  char b[3];
  EXPECT_EQ(qov_pread_all(fd, b, 3, 0), 3);
  qov_close(fd);
  EXPECT_EQ(qov_tmpfile(path("missing").c_str()), -ENOENT);
}

struct walk {
  std::set<std::string> names;
  // -1 never equals a set size, so a walk with the default runs to the end and returns 0.
  int stop_after = -1;
};

int collect(void *arg, const char *name, uint64_t, unsigned char) {
  auto *w = (walk *)arg;
  w->names.insert(name);
  // The nonzero 42 is returned once the fifth distinct name arrives; the test expects
  // qov_dir_iterate to pass that value back.
  return (int)w->names.size() == w->stop_after ? 42 : 0;
}

TEST_F(FileTest, DirIterateListsEntriesAndStopsOnNonZero) {
  std::set<std::string> want;
  // Each name is about 90 characters, so 300 of them fill many kilobytes of directory entries.
  for (int i = 0; i < 300; i++) {  // more than one getdents64 buffer of names
    std::string name = "entry-with-a-longish-name-" + std::to_string(i) + std::string(60, 'n');
    int fd = qov_open(path(name.c_str()).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    qov_close(fd);
    want.insert(name);
  }
  int dfd = qov_open(dir_.c_str(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(dfd, 0);
  walk all;
  EXPECT_EQ(qov_dir_iterate(dfd, collect, &all), 0);
  EXPECT_EQ(all.names, want);  // no "." or ".."
  walk some;
  some.stop_after = 5;
  EXPECT_EQ(qov_dir_iterate(dfd, collect, &some), 42);
  EXPECT_EQ(some.names.size(), 5u);
  walk again;  // a second walk of the same descriptor starts over
  EXPECT_EQ(qov_dir_iterate(dfd, collect, &again), 0);
  EXPECT_EQ(again.names.size(), want.size());
  qov_close(dfd);
}

}  // namespace
