#include "mds/mds_epoch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/tuvo_ab_file.h"
#include "mds/testing/mds_test_env.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

MDS_TEST_PRIVATE_MOUNTS(0);

namespace {

int open_dir(const std::string &path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(MdsEpoch, EveryStartIsHigher) {
  QovTmpDir dir;
  ASSERT_GE(dir.fd(), 0);
  mds_epoch *e = nullptr;
  ASSERT_EQ(mds_epoch_storage_open(dir.fd(), "mds_epoch", &e), 0);
  uint32_t v = 0;
  ASSERT_EQ(mds_epoch_read(e, &v), 0);
  EXPECT_EQ(v, 1u) << "a fresh file";
  ASSERT_EQ(mds_epoch_start_new(e, &v), 0);
  EXPECT_EQ(v, 2u);
  ASSERT_EQ(mds_epoch_read(e, &v), 0);
  EXPECT_EQ(v, 2u);
  mds_epoch_storage_close(e);

  ASSERT_EQ(mds_epoch_storage_open(dir.fd(), "mds_epoch", &e), 0);
  ASSERT_EQ(mds_epoch_read(e, &v), 0);
  EXPECT_EQ(v, 2u);
  ASSERT_EQ(mds_epoch_start_new(e, &v), 0);
  EXPECT_EQ(v, 3u);
  mds_epoch_storage_close(e);
}

TEST(MdsEpoch, ShortCopyIsAnError) {
  QovTmpDir dir;
  ASSERT_GE(dir.fd(), 0);
  tuvo_ab_file *f = nullptr;
  ASSERT_EQ(tuvo_ab_file_open_at(dir.fd(), "mds_epoch", O_RDWR | O_CREAT, 0644, &f), 0);
  ASSERT_EQ(tuvo_ab_file_allocate(f, 4), 0);
  ASSERT_EQ(tuvo_ab_file_write_sync(f, "\x07\x00", 2), 0);
  tuvo_ab_file_close(f);

  mds_epoch *e = nullptr;
  ASSERT_EQ(mds_epoch_storage_open(dir.fd(), "mds_epoch", &e), 0);
  uint32_t v = 0;
  EXPECT_EQ(mds_epoch_read(e, &v), -EIO);
  EXPECT_EQ(mds_epoch_start_new(e, &v), -EIO);
  mds_epoch_storage_close(e);
}

// ---- Crash test ---------------------------------------------------------------------
// A child starts epochs in a loop and reports each one it was given over a
// pipe; it is killed at a random moment, in the power-loss form after the
// file system was shut down without writing its log. "Nothing lost": the
// epoch read afterwards is at least the last one reported (an epoch handed
// out is never handed out again), and at most one more (the start that was
// running when the child died).

// Runs the child in `dir`; returns its pid and the pipe's read end.
pid_t start_writer(const std::string &dir, int *rfd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    int dfd = open_dir(dir);
    mds_epoch *e = nullptr;
    if (dfd < 0 || mds_epoch_storage_open(dfd, "mds_epoch", &e) != 0) _exit(2);
    for (;;) {
      uint32_t v = 0;
      if (mds_epoch_start_new(e, &v) != 0) _exit(3);
      if (write(p[1], &v, sizeof v) != sizeof v) _exit(4);
    }
  }
  close(p[1]);
  *rfd = p[0];
  return pid;
}

// Reads reports until `n` arrived (or the pipe ends); the last one, or 0.
uint32_t read_reports(int rfd, int n) {
  uint32_t last = 0, v;
  for (int i = 0; (n < 0 || i < n) && read(rfd, &v, sizeof v) == sizeof v; i++) last = v;
  return last;
}

uint32_t reopen_and_read(const std::string &dir) {
  int dfd = open_dir(dir);
  mds_epoch *e = nullptr;
  uint32_t v = 0;
  EXPECT_EQ(mds_epoch_storage_open(dfd, "mds_epoch", &e), 0);
  if (e) {
    EXPECT_EQ(mds_epoch_read(e, &v), 0);
  }
  mds_epoch_storage_close(e);
  close(dfd);
  return v;
}

int crash_rounds() {
  const char *env = getenv("MDS_CRASH_ROUNDS");
  return env && atoi(env) > 0 ? atoi(env) : 3;
}

class MdsEpochCrash : public testing::TestWithParam<bool> {};

TEST_P(MdsEpochCrash, NoEpochIsHandedOutTwice) {
  const bool power_loss = GetParam();
  ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
  MdsExt4Image img;
  ASSERT_TRUE(img.mounted());
  std::mt19937 rnd(power_loss ? 7 : 11);
  uint32_t floor = 1;
  for (int round = 0; round < crash_rounds(); round++) {
    int rfd = -1;
    pid_t pid = start_writer(img.mnt(), &rfd);
    ASSERT_GT(pid, 0);
    uint32_t last = read_reports(rfd, 1 + int(rnd() % 50));
    if (power_loss) {
      ASSERT_EQ(img.shutdown_no_log_flush(), 0);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    uint32_t drained = read_reports(rfd, -1);
    close(rfd);
    if (drained) last = drained;
    ASSERT_GT(last, floor) << "round " << round << ": the child reported nothing new";
    if (power_loss) {
      img.umount_image();
      ASSERT_TRUE(img.mount_image());
    }
    uint32_t now = reopen_and_read(img.mnt());
    EXPECT_GE(now, last) << "round " << round << ": an epoch handed out was lost";
    EXPECT_LE(now, last + 1) << "round " << round;
    floor = now;
  }
}

INSTANTIATE_TEST_SUITE_P(Kill, MdsEpochCrash, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(PowerLoss, MdsEpochCrash, testing::Values(true));

}  // namespace
