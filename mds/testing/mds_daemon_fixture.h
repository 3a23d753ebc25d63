// Test support: tarsel-tuvo-mds in a simulated host with its peers
// (mds_daemon_env.h), as a GoogleTest fixture.
//
// A case written as
//   TEST_F(MdsDaemonTest, Name) {
//     if (!InHost()) return RunInHost();
//     ASSERT_TRUE(StartDaemon());
//     EXPECT_EQ(Call("get_fs_info").status(), 0u);
//   }
// runs twice. Outside, it makes a cluster with host "mds1" running
// tuvo-kvstore and runs this test binary inside the host, filtered to the
// one case; the inner run's result is the case's. Inside, SetUp makes the
// volume, the data servers and their records (mds_daemon_env::Init).
#pragma once

#include <gtest/gtest.h>

#include "mds/testing/mds_daemon_env.h"
#include "platform/qov_io/testing/qov_test_loop.h"

class MdsDaemonTest : public LoopTest, public mds_daemon_env {
 public:
  void SetUp() override {
    if (!InHost()) return;
    file_jobs_ = 16;
    LoopTest::SetUp();
    std::string why;
    ASSERT_EQ(Init(p_, &why), 0) << why;
  }

  void TearDown() override {
    if (!InHost()) return;
    Fini();
    LoopTest::TearDown();
  }

  // The outer half of a case (see the head of this file).
  void RunInHost() {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    DevHostResult r = RunSelfInHost({std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  }

  // A simulated power loss of the metadata vDisk (nothing more reaches the
  // image), the daemon killed, the image mounted again as after a reboot.
  void PowerLossAndRemount() {
    ASSERT_EQ(Sh(bin_ + "/tuvo-fs-shutdown " + MountPoint()), 0);
    KillDaemon();
    ASSERT_EQ(Sh("umount " + MountPoint()), 0);
    ASSERT_EQ(MountVolume(), 0);
  }

  // Starts the daemon as its start program does and waits until
  // ".service_port" is locked; the client then talks to it.
  bool StartDaemon() {
    DevHostProcess *d = Spawn();
    if (!d) return false;
    int port = WaitPort(d);
    EXPECT_NE(port, 0) << d->Output();
    return port && Connect(port);
  }
  // Signals the last daemon and waits for its exit status.
  int StopDaemon(int sig = SIGTERM) {
    client_.reset();
    if (daemon()->Signal(sig) < 0) return -1;
    return daemon()->Wait(kStartMs);
  }

  // One request of the test client to the volume.
  mdscall_result Call(const std::string &type, std::vector<std::string> fields = {}, uint32_t timeout_ms = 30000) {
    std::string err;
    mdscall_result r = CallVolume(type, std::move(fields), timeout_ms, &err);
    EXPECT_EQ(err, "");
    return r;
  }
  // Repeats the request while it answers "try again later" (status 10).
  mdscall_result CallReady(const std::string &type, std::vector<std::string> fields = {}) {
    mdscall_result r;
    WaitUntil([&] { return (r = Call(type, fields)).status() != MDS_ERR_DELAY; });
    return r;
  }

  // The handle text of an object found by LOOKUP of an absolute path
  // ("/" the root); empty when it is not there.
  std::string Fh(const std::string &path, mds_wire_attrs *attrs = nullptr) {
    mdscall_result r = Call("lookup", {"path=" + path});
    if (r.status() != MDS_OK) return "";
    if (attrs) *attrs = r.at<mds_wire_attrs>(offsetof(mds_lookup_reply, attrs));
    return FhText(r.at<mds_fh>(offsetof(mds_lookup_reply, fh)));
  }
  mds_wire_attrs Attrs(const std::string &path) {
    mds_wire_attrs a{};
    EXPECT_NE(Fh(path, &a), "") << path;
    return a;
  }

  void ExpectDataMatchesTree() {
    std::string why;
    EXPECT_TRUE(WaitUntil([&] { return DataMatchesTree(); })) << (DataMatchesTree(&why), why);
  }
};
