// Test support of the client library: the stand-in key-value service of
// the cluster "devc" (a child process, whose key every engine of the test
// uses), a started loop for the client, a discovery client without
// namespace, and a scripted metadata server (testing/fake_mds.h) for the
// share "share1".
//
// MdsEnvTest adds the client's inner parts without a file system: a
// resolver, a connection factory and pool, and metadata-server clients
// made on demand. ClientTest opens the share through the public interface.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "client/testing/fake_mds.h"
#include "client/tuvo_client.h"
#include "client/tuvo_client_internal.h"
#include "client/tuvo_handle.h"
#include "client/tuvo_mds_client.h"
#include "client/tuvo_mds_resolver.h"
#include "common/tuvo_conn.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "discovery/discov.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

// A handle as the library gives it out, for a file of `type` whose
// attributes name `vdisk_index`.
inline std::vector<uint8_t> opaque_handle(const mds_fh &fh, uint16_t type, uint16_t vdisk_index) {
  mds_wire_attrs a{};
  a.type = type;
  a.vdisk_index = vdisk_index;
  tuvo_handle h;
  tuvo_handle_init(&h, &fh, &a);
  std::vector<uint8_t> b(TUVO_HANDLE_MAX);
  tuvo_buf buf = {b.data(), 0, b.size()};
  EXPECT_EQ(tuvo_handle_to_opaque(&h, &buf), 0);
  b.resize(buf.len);
  return b;
}

// Virtual milliseconds per real one in the tests that run the back-off
// schedule: 15 s of retries take 0.15 s.
constexpr uint32_t kFastTime = 100;

class FakeMdsTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(kv_.Start(), 0);
    kv_.Use();
    discov_create("devc", nullptr, 0, p_, &d_);
    fake_ = std::make_unique<FakeMds>(fake_opts_);
    ASSERT_EQ(fake_->Start(), 0);
    if (register_fake_) {
      ASSERT_EQ(fake_->Register(), 0);
    }
  }

  void TearDown() override {
    if (fake_) fake_->Stop();
    fake_.reset();
    if (d_) InLoop([&] { discov_destroy(d_); });
    KvDaemon::Unuse();
    kv_.Stop();
    LoopTest::TearDown();
  }

  QovTmpDir dir_;
  KvDaemon kv_{TUVO_KVSTORE_BIN, dir_.path(), "devc"};
  discov *d_ = nullptr;
  FakeMds::options fake_opts_;
  bool register_fake_ = true;
  std::unique_ptr<FakeMds> fake_;
};

class MdsEnvTest : public FakeMdsTest {
 protected:
  void SetUp() override {
    FakeMdsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mds_resolver_create(d_, p_, &resolver_), 0);
    // The watch fills the map in the background: a call with deadline 0
    // made before it did fails at once, so wait for the fake's record.
    if (register_fake_) {
      ASSERT_TRUE(WaitResolved("share1"));
    }
    ASSERT_EQ(tuvo_conn_factory_create(client_id_, p_, &factory_), 0);
    ASSERT_EQ(tuvo_conn_pool_create(1, factory_, create_rpc_conn, &pool_), 0);
  }

  void TearDown() override {
    for (tuvo_mds_client *c : clients_) mds_client_destroy(c);
    tuvo_conn_pool_destroy(pool_);
    tuvo_conn_factory_destroy(factory_);
    mds_resolver_destroy(resolver_);
    FakeMdsTest::TearDown();
  }

  bool WaitResolved(const char *share) {
    for (int i = 0; i < 1000; i++) {
      uint64_t id;
      if (mds_resolver_find_fs(resolver_, share, &id) == 0) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  static int EpochOf(void *ctx, uint32_t *epoch) {
    auto *t = static_cast<MdsEnvTest *>(ctx);
    if (t->epoch_fails_) return -EIO;
    *epoch = t->epoch_;
    return 0;
  }

  // A metadata-server client of `share` on the fixture's pool and resolver
  // whose epoch provider answers epoch_; owned by the fixture.
  tuvo_mds_client *NewClient(const char *share = "share1", uint32_t time_scale = 1) {
    tuvo_mds_client *c = nullptr;
    EXPECT_EQ(mds_client_create(share, pool_, client_id_, EpochOf, this, resolver_, p_, &c), 0);
    c->time_scale = time_scale;
    clients_.push_back(c);
    return c;
  }

  uint64_t client_id_ = 0xc1;
  uint32_t epoch_ = 7;
  bool epoch_fails_ = false;  // the provider's answer from now on
  mds_resolver *resolver_ = nullptr;
  tuvo_conn_factory *factory_ = nullptr;
  tuvo_conn_pool *pool_ = nullptr;
  std::vector<tuvo_mds_client *> clients_;
};

class ClientTest : public FakeMdsTest {
 protected:
  void SetUp() override {
    FakeMdsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(tuvo_client_create(&cfg_, d_, p_, &client_), 0);
    client_->time_scale = time_scale_;
    if (open_fs_) {
      ASSERT_EQ(tuvo_client_open_fs(client_, "share1", &fs_), 0);
    }
    ctx_.fs = fs_;
  }

  void TearDown() override {
    tuvo_client_close_fs(fs_);
    tuvo_client_destroy(client_);
    FakeMdsTest::TearDown();
  }

  tuvo_client_config cfg_ = {0xc1, 7, 1, 0, 0, 0};
  uint32_t time_scale_ = 1;
  bool open_fs_ = true;
  tuvo_client *client_ = nullptr;
  tuvo_fs *fs_ = nullptr;
  tuvo_fs_ctx ctx_ = {};  // the superuser
};
