// Tests of the small utilities.
#include "common/tuvo_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/tuvo_test_util.h"

namespace {

TEST(Utils, RevisionCmp) {
  struct Case {
    uint32_t a, b;
    int want;
  };
  // The cases straddle the half-range boundary from both sides: 0x7ffffffe is still ahead, while
  // 0x7fffffff and above count as wrapped.
  const Case cases[] = {
      {5, 5, 0},
      {6, 5, 1},
      {5, 6, -1},
      {1, 0xffffffffu, 1},  // wrapped: 1 is newer
      {0xffffffffu, 1, -1},
      {0x7ffffffeu, 0, 1},  // one below the wrap distance
      {0, 0x7ffffffeu, -1},
      {0x7fffffffu, 0, -1},  // exactly 0x7fffffff counts as wrapped
      {0, 0x7fffffffu, 1},
      {0x80000000u, 0, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, tuvo_revision_cmp_u32(c.a, c.b)) << std::hex << c.a << " vs " << c.b;
}

TEST(Utils, HexToBin) {
  struct Case {
    const char *text;
    size_t n;
    int rc;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"aBcD", 2, 0, {0xab, 0xcd}}, {"00ff", 2, 0, {0x00, 0xff}}, {"", 0, 0, {}},
      {"abc", 2, -EINVAL, {}},                                 // too few digits
      {"abcde", 2, -EINVAL, {}},                               // too many
      {"abcdef", 2, -EINVAL, {}},   {"abxd", 2, -EINVAL, {}},  // not a digit
      {"ab d", 2, -EINVAL, {}},
  };
  for (const Case &c : cases) {
    // Prefilled with 0x55 so that a write on the -EINVAL path is visible in out[0].
    uint8_t out[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(c.rc, tuvo_hex_to_bin(c.text, out, c.n)) << '"' << c.text << '"';
    if (c.rc == 0) {
      EXPECT_EQ(c.want, std::vector<uint8_t>(out, out + c.n)) << c.text;
    } else {
      EXPECT_EQ(0x55, out[0]) << "written on error: " << c.text;
    }
  }
  const uint8_t bytes[] = {0x01, 0xab, 0xff};
  char hex[7];
  ASSERT_EQ(sizeof(hex), tuvo_hex_str_size(sizeof(bytes)));
  tuvo_bin_to_hex(bytes, sizeof(bytes), hex, sizeof(hex));
  EXPECT_STREQ("01abff", hex);
}

TEST(Utils, FmtBytes) {
  std::vector<uint8_t> b(40);
  // Bytes 0 to 39, so the 40-byte case shows 00 to 0f, then "...", then the last sixteen bytes,
  // 0x18 to 0x27.
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)i;
  char buf[80];
  // 32 bytes is still the full form (2 × 32 + 1); 33 bytes switches to the shortened form's fixed
  // 68.
  EXPECT_EQ(65u, tuvo_fmt_bytes_str_size(32));
  EXPECT_EQ(68u, tuvo_fmt_bytes_str_size(33));
  EXPECT_STREQ("000102", tuvo_fmt_bytes(buf, 7, b.data(), 3));
  std::string all32 = tuvo_fmt_bytes(buf, 65, b.data(), 32);
  EXPECT_EQ(64u, all32.size());
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f...18191a1b1c1d1e1f2021222324252627",
            std::string(tuvo_fmt_bytes(buf, 68, b.data(), 40)));
}

TEST(Utils, FmtFdPath) {
  TuvoTestDir dir;
  ASSERT_GE(dir.fd(), 0);
  char buf[4096];
  // The path of the scratch directory comes back through /proc/self/fd and must match the
  // directory's own path text.
  EXPECT_EQ(dir.path(), tuvo_fmt_fd_path(buf, sizeof(buf), dir.fd()));
  // With descriptor 987654 the readlink of /proc/self/fd/987654 fails with ENOENT, which is errno
  // 2.
  EXPECT_STREQ("<Error finding path: No such file or directory (errno 2)>",
               tuvo_fmt_fd_path(buf, sizeof(buf), 987654));
  // A path that fills the buffer is an overflow, not a cut path; the
  // message does not fit either.
  ASSERT_GT(dir.path().size(), 21u);
  // A size equal to the path length makes readlink fill the buffer, which gives EOVERFLOW. The
  // long message cannot fit, and the assert above leaves at least 21 bytes for the short one.
  EXPECT_STREQ("<Error finding path>", tuvo_fmt_fd_path(buf, dir.path().size(), dir.fd()));
  // Exactly 21 bytes: the 20-character short message and its NUL.
  EXPECT_STREQ("<Error finding path>", tuvo_fmt_fd_path(buf, 21, 987654));
}

TEST(Utils, Timespec) {
  struct Case {
    struct timespec start;
    uint32_t ms;
    struct timespec want;
  };
  // Last case: ms % 1000 is 295, so 295000000 plus 999000000 gives 1294000000 ns. That carries 1
  // second, so tv_sec is 4294967 + 1 and tv_nsec is 294000000.
  const Case cases[] = {
      {{1, 0}, 0, {1, 0}},
      {{1, 999999999}, 1, {2, 999999}},
      {{1, 500000000}, 2500, {4, 0}},
      {{0, 999000000}, 4294967295u, {4294968, 294000000}},
  };
  for (const Case &c : cases) {
    struct timespec t = c.start;
    tuvo_add_duration(&t, c.ms);
    EXPECT_EQ(c.want.tv_sec, t.tv_sec) << c.ms;
    EXPECT_EQ(c.want.tv_nsec, t.tv_nsec) << c.ms;
  }
  struct timespec a = {5, 10}, b = {5, 20}, c = {6, 0};
  EXPECT_EQ(-1, tuvo_timespec_cmp(&a, &b));
  EXPECT_EQ(1, tuvo_timespec_cmp(&c, &b));
  EXPECT_EQ(0, tuvo_timespec_cmp(&a, &a));
  struct timespec t;
  // 12345678901 ns splits into 12 s and 345678901 ns, and converting back gives the same count.
  tuvo_timespec_from_ns(&t, 12345678901ULL);
  EXPECT_EQ(12, t.tv_sec);
  EXPECT_EQ(345678901, t.tv_nsec);
  EXPECT_EQ(12345678901ULL, tuvo_timespec_to_ns(&t));
}

TEST(Utils, ThreadName) {
  std::string got;
  // Runs on a thread of its own, so the name of the test runner's thread stays unchanged.
  std::thread([&] {
    // "worker-15" is 9 characters, well within the 15-character limit.
    tuvo_set_current_thread_name("%s-%u", "worker", 15u);
    char name[16];
    pthread_getname_np(pthread_self(), name, sizeof(name));
    got = name;
  }).join();
  EXPECT_EQ("worker-15", got);
}

// Through the held descriptor: closing any other descriptor of the file
// would drop this process's lock.
std::string read_fd(int fd) {
  char buf[128];
  ssize_t n = pread(fd, buf, sizeof(buf), 0);
  return std::string(buf, n < 0 ? 0 : n);
}

// The pid file replaces a longer stale content completely; a second
// instance (another process: the locks are per process) fails with the
// "another instance" message and leaves the file as it is.
TEST(Utils, LockedPidFile) {
  TuvoTestDir dir;
  ASSERT_GE(dir.fd(), 0);
  std::string path = dir.path("daemon.pid");
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Twelve bytes of stale content, longer than this pid's text, so any digit left behind by a
    // missing truncation would show.
    ASSERT_EQ(12, write(fd, "99999999999\n", 12));
    close(fd);
  }
  int fd = -1;
  ASSERT_EQ(0, tuvo_create_locked_pidfile(path.c_str(), &fd));
  const std::string mine = std::to_string(getpid()) + "\n";
  EXPECT_EQ(mine, read_fd(fd));
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  int pipefd[2];
  ASSERT_EQ(0, pipe2(pipefd, O_CLOEXEC));
  // The child is a separate process, so its F_SETLK conflicts with the lock this process holds.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TuvoLogCapture log;
    int cfd;
    int rc = tuvo_create_locked_pidfile(path.c_str(), &cfd);
    bool logged = log.contains("Cannot lock " + path + ", another instance is running? Error: ");
    // The result goes back through the pipe, because expectations checked in the child would not
    // reach the parent's report.
    int report[2] = {rc, logged};
    (void)!write(pipefd[1], report, sizeof(report));
    // _exit skips the child's atexit handlers and test-framework teardown.
    _exit(0);
  }
  // With the parent's write end closed, read sees end of file if the child dies without writing.
  close(pipefd[1]);
  int report[2] = {0, 0};
  ASSERT_EQ((ssize_t)sizeof(report), read(pipefd[0], report, sizeof(report)));
  close(pipefd[0]);
  int status;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // POSIX allows either EAGAIN or EACCES for a conflicting F_SETLK.
  EXPECT_TRUE(report[0] == -EAGAIN || report[0] == -EACCES) << report[0];
  EXPECT_TRUE(report[1]);
  // The child failed before truncating, so the file still holds this process's pid.
  EXPECT_EQ(mine, read_fd(fd));
  close(fd);
}

}  // namespace
