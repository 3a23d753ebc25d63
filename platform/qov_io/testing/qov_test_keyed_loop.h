// Test support: a started loop plus a fresh cluster key that every RPC
// engine made in the test authenticates with. Link qov_auth to use it.
#pragma once

#include <string>

#include "qov_auth/auth.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

class KeyedLoopTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    key_ = dir_.path("cluster.key");
    ASSERT_EQ(qov_auth_write_key_file(key_.c_str()), 0);
    qov_auth_set_key_file(key_.c_str());
  }

  void TearDown() override {
    qov_auth_set_key_file(nullptr);
    LoopTest::TearDown();
  }

  QovTmpDir dir_;
  std::string key_;
};
