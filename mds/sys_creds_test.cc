/*
 * Runs as root and checks two things: a credential switch changes only the calling thread, and the
 * wire record's group count is cut to 16. The suite saves the defaults once. Each test gets a
 * temporary directory holding "root755", writable by root only, and "open", writable by all, so
 * whether a create succeeds there shows which identity a thread used. Switches happen on spawned
 * threads, which leaves the main thread in the defaults.
 */
#include "mds/sys_creds.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

class SysCredsTest : public testing::Test {
 protected:
  // Once per suite, because saving the defaults a second time is a broken invariant.
  static void SetUpTestSuite() { ASSERT_EQ(syscreds_init(), 0); }
  static void TearDownTestSuite() { syscreds_fini(); }

  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    ASSERT_GE(dir_.fd(), 0);
    // Reachable by everyone; "root755" writable by root only, "open" by all.
    ASSERT_EQ(fchmod(dir_.fd(), 0755), 0);
    ASSERT_EQ(mkdirat(dir_.fd(), "root755", 0755), 0);
    ASSERT_EQ(mkdirat(dir_.fd(), "open", 0777), 0);
    // The mode given to mkdirat is narrowed by the umask, so 0777 is set again explicitly.
    ASSERT_EQ(fchmodat(dir_.fd(), "open", 0777, 0), 0);
  }

  // 0 or -errno of creating `name`.
  int create(const std::string &name) {
    int fd = openat(dir_.fd(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    close(fd);
    return 0;
  }

  QovTmpDir dir_;
};

// All 16 slots get 2000 + i whatever ngroups says, so a cut count leaves the first n groups,
// starting at 2000.
wire_credentials user(uint32_t uid, uint32_t gid, uint16_t ngroups) {
  wire_credentials c{};
  c.uid = uid;
  c.gid = gid;
  c.ngroups = ngroups;
  for (uint32_t i = 0; i < 16; i++) c.groups[i] = 2000 + i;
  return c;
}

// One thread acts as uid 1000 while another, at the same moment, acts as
// the server: only the first is refused.
TEST_F(SysCredsTest, SwitchesOnlyTheCallingThread) {
  std::mutex mu;
  std::condition_variable cv;
  // The server thread looks only after the user thread has switched, and the user thread creates
  // its files only after the server thread is done, so both identities exist in the process at
  // once.
  int stage = 0;  // 1: the user thread is switched; 2: the server thread is done
  auto wait_for = [&](int s) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stage >= s; });
  };
  auto advance = [&](int s) {
    std::lock_guard lk(mu);
    stage = s;
    cv.notify_all();
  };

  // Start values differ from the expected ones, so a thread that never reached its step fails the
  // checks.
  int user_rc = 1, user_open_rc = 1, server_rc = 1, after_rc = 1;
  uid_t user_euid = 0, server_euid = 1;
  std::thread as_user([&] {
    wire_credentials c = user(1000, 1000, 0);
    ASSERT_EQ(mds_set_user_creds(&c), 0);
    EXPECT_FALSE(syscreds_in_default());
    user_euid = geteuid();
    advance(1);
    wait_for(2);
    user_rc = create("root755/by_user");
    user_open_rc = create("open/by_user");
    mds_restore_default_creds();
    EXPECT_TRUE(syscreds_in_default());
    after_rc = create("root755/after_restore");
  });
  std::thread as_server([&] {
    wait_for(1);
    server_euid = geteuid();
    server_rc = create("root755/by_server");
    advance(2);
  });
  as_user.join();
  as_server.join();

  EXPECT_EQ(user_euid, 1000u);
  EXPECT_EQ(server_euid, 0u);
  // EACCES because uid 1000 has no write permission on the root-owned 0755 directory.
  EXPECT_EQ(user_rc, -EACCES);
  EXPECT_EQ(user_open_rc, 0);
  EXPECT_EQ(server_rc, 0);
  EXPECT_EQ(after_rc, 0);
  struct stat st;
  ASSERT_EQ(fstatat(dir_.fd(), "open/by_user", &st, 0), 0);
  // The new file's owner shows the effective uid and gid the thread switched to.
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(geteuid(), 0u);
}

// The record has 16 group slots; a larger count is cut to them.
TEST_F(SysCredsTest, GroupCountAboveSixteenIsCut) {
  std::thread t([&] {
    // 0 and 2 pass through, 16 is the limit, and 17 and 0xFFFF both give 16 groups.
    for (uint16_t count : {0, 2, 16, 17, 0xFFFF}) {
      wire_credentials c = user(1000, 1000, count);
      ASSERT_EQ(mds_set_user_creds(&c), 0) << count;
      gid_t groups[64];
      int n = getgroups(64, groups);
      EXPECT_EQ(n, count > 16 ? 16 : count) << count;
      for (int i = 0; i < n; i++) EXPECT_EQ(groups[i], gid_t(2000 + i)) << count;
      mds_restore_default_creds();
    }
  });
  t.join();
}

}  // namespace
