// Test support: a fixture of one devcluster host, "ls1" (host id 0xa7),
// with the mount directory of lock vDisks made and the cluster key set for
// this process's engines; clients reach a server there on the host's
// loopback (ls_test_client.h).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ls/testing/ls_daemon_runner.h"
#include "ls/testing/ls_test_client.h"
#include "qov_auth/auth.h"

class LsHostTest : public ::testing::Test {
 protected:
  static constexpr const char *kHost = "ls1";

  void SetUp() override {
    ASSERT_EQ(c_.Create(), 0);
    ASSERT_EQ(c_.Up(kHost, 0xa7), 0);
    // The storage directory in it is made by the server (or is the mount
    // point of a test's image).
    ASSERT_EQ(c_.Run(kHost, {"mkdir", "-p", "/mnt/vdisks/tarsel/tuvo/ls"}).status, 0);
    qov_auth_set_key_file(c_.KeyFile().c_str());
  }
  void TearDown() override { qov_auth_set_key_file(nullptr); }

  // A client of `d` on the host's loopback, with `n` connections.
  void Connect(const LsDaemon &d, LsTestClient *cl, int n = 1) {
    qov_netaddr a{};
    ASSERT_EQ(qov_parse_netaddr("127.0.0.1", d.port(), &a), 0);
    ASSERT_EQ(cl->Start(c_.cluster(), a, n, d.pid()), 0);
  }
  // Waits for `text` in the server's log.
  bool WaitLog(LsDaemon &d, const std::string &text) {
    for (int i = 0; i < 3000; i++) {
      if (d.Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  DevCluster c_;
};

// A fixture with one lock server in the host and a client of it; the
// reply's words read with U32At.
class LsDaemonTestBase : public LsHostTest {
 protected:
  void TearDown() override {
    cl_.Stop();
    LsHostTest::TearDown();
  }
  // Starts the daemon (again), with `config` as its configuration file
  // when not empty, and connects the client.
  void StartDaemon(const std::string &config = "") {
    cl_.Stop();
    if (!config.empty()) {
      ASSERT_EQ(c_.WriteFile(kHost, "/etc/tarsel/tuvo/ls.config", config), 0);
    }
    d_ = std::make_unique<LsDaemon>(c_, kHost);
    ASSERT_EQ(d_->Start(), 0) << d_->Log();
    Connect(*d_, &cl_);
  }
  LsTestClient::Reply Call(const std::vector<uint8_t> &req) {
    LsTestClient::Reply r = cl_.Call(req);
    EXPECT_EQ(r.error, 0u);
    return r;
  }
  uint32_t Status(const std::vector<uint8_t> &req) { return U32At(Call(req).bytes, 32); }
  static uint32_t U32At(const std::vector<uint8_t> &b, size_t off) {
    uint32_t v = UINT32_MAX;
    if (b.size() >= off + 4) memcpy(&v, b.data() + off, 4);
    return v;
  }

  std::unique_ptr<LsDaemon> d_;
  LsTestClient cl_;
};
