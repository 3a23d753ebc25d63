// Test support: a started loop, the stand-in key-value service of the
// cluster "devc" as a child process (with its key and cluster
// configuration in a scratch directory), and a discovery handle on the
// namespace "tuvo" with write access.
#pragma once

#include "discovery/discov.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

class DiscovStoreTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(kv_.Start(), 0);
    kv_.Use();
    discov_create("devc", "tuvo", 1, p_, &d_);
  }

  void TearDown() override {
    // After a terminate the loop's data is ours once it has ended.
    if (qov_process_terminated(p_)) {
      qov_process_wait(p_);
      discov_destroy(d_);
    } else {
      InLoop([&] { discov_destroy(d_); });
    }
    KvDaemon::Unuse();
    kv_.Stop();
    LoopTest::TearDown();
  }

  QovTmpDir dir_;
  KvDaemon kv_{TUVO_KVSTORE_BIN, dir_.path(), "devc"};
  discov *d_ = nullptr;
};
