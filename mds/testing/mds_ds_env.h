// Test support of the metadata server's data side (header-only,
// GoogleTest): stand-in data servers (devcluster/fakeds) on a loop of
// their own, and on the test's loop the volume's data side as the life
// cycle makes it: the data vDisk list, the "mds/state" directory with the
// epoch and "vdisk_map", the client factory, the vDisk manager with its
// "mds-aux" pool, and the data-server client; the volume record carries
// them (tuvo_volume's data-side fields).
//
// Fakes listen on 127.0.0.1 with ephemeral ports, host ids 0xa1, 0xa2, ...
// in the order they are added. The client's retry clock runs 100 times
// faster, so that retried calls do not hold a test up.
//
// mds_ds_side holds all of it for a fixture that has its own loop (the
// metadata server's, MdsServerTest); MdsDsTest is the plain fixture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tuvo_ds_client.h"
#include "common/tuvo_tpool.h"
#include "devcluster/fakeds/fake_ds.h"
#include "mds/ds_tracker.h"
#include "mds/mds_epoch.h"
#include "mds/vdisk_list.h"
#include "mds/vdisk_mgr.h"
#include "mds/volume/tuvo_volume.h"
#include "platform/qov_io/testing/qov_test_keyed_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

class mds_ds_side {
 public:
  // The data side's loop is `p` (the client's); the cluster key must be set.
  void Init(qov_process *p) {
    p_ = p;
    ASSERT_EQ(qov_process_alloc_(&fake_p_), 0);
    ASSERT_EQ(qov_process_start(fake_p_, "fake-ds-loop"), 0);
    ASSERT_EQ(mkdirat(dir_.fd(), "state", 0755), 0);
    state_fd_ = openat(dir_.fd(), "state", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(state_fd_, 0);
    ASSERT_EQ(tuvo_tpool_create("mds-aux", 2, &aux_), 0);
  }

  void Fini() {
    StopVolumeSide();
    tuvo_tpool_shutdown(aux_);
    if (qov_move_to_coroutine(fake_p_) == 0) {
      for (fake_ds *f : fakes_) fake_ds_destroy(f);
      qov_move_from_coroutine();
    }
    qov_process_free(fake_p_);
    close(state_fd_);
  }

  // Starts a fake data server; its index among the fakes.
  size_t AddFake(const fake_ds_config &base = {}) {
    fake_ds_config cfg = base;
    EXPECT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &cfg.listen), 0);
    cfg.host_id = 0xa1 + fakes_.size();
    fake_ds *f = nullptr;
    EXPECT_EQ(qov_move_to_coroutine(fake_p_), 0);
    EXPECT_EQ(fake_ds_create(fake_p_, cfg, &f), 0);
    qov_move_from_coroutine();
    fakes_.push_back(f);
    return fakes_.size() - 1;
  }

  // The data-server list of the fakes `which`.
  tuvo_ds_list Servers(std::initializer_list<size_t> which) {
    tuvo_ds_list l;
    for (size_t i : which) {
      tuvo_rpc_addr a = fake_ds_addr(fakes_.at(i));
      l.entries.push_back({a.host_id, a.ip, a.port, {}});
    }
    tuvo_ds_list_sort(&l);
    return l;
  }

  // The volume's data side over `count` data vDisks 0x1000, 0x1001, ...
  void StartVolumeSide(uint32_t count) {
    list_.ids.clear();
    for (uint32_t i = 0; i < count; i++) list_.ids.push_back(0x1000 + i);
    ASSERT_EQ(mds_epoch_storage_open(state_fd_, "mds_epoch", &epoch_), 0);
    uint32_t e;
    ASSERT_EQ(mds_epoch_start_new(epoch_, &e), 0);
    ASSERT_EQ(vdisk_mgr_create(&list_, state_fd_, aux_, OnRelocated, this, &mgr_), 0);
    ASSERT_EQ(ds_client_factory_create(p_, DS_CONNS_PER_ADDRESS, &factory_), 0);
    ASSERT_EQ(ds_client_factory_create_client(factory_, mgr_, 0x5eed, epoch_, &client_), 0);
    client_->time_scale = 100;
    vdisk_mgr_activate(mgr_, client_);
    vol_.vdisks = &list_;
    vol_.loop = p_;
    vol_.ds_client = client_;
    vol_.vdisk_mgr = mgr_;
  }

  void StopVolumeSide() {
    if (mgr_) vdisk_mgr_destroy(mgr_);
    mgr_ = nullptr;
    InLoop([&] {
      ds_client_destroy(client_);
      ds_client_factory_destroy(factory_);
    });
    client_ = nullptr;
    factory_ = nullptr;
    mds_epoch_storage_close(epoch_);
    epoch_ = nullptr;
    vol_.ds_client = nullptr;
    vol_.vdisk_mgr = nullptr;
  }

  // Places the vDisks on the fakes `which` and waits until they are mounted.
  void Place(std::initializer_list<size_t> which) {
    vdisk_mgr_start_remount_all(mgr_);
    tuvo_ds_list l = Servers(which);
    vdisk_mgr_start_migration(mgr_, &l);
    vdisk_mgr_wait_for_completion(mgr_);
    ASSERT_TRUE(vdisk_mgr_get_map(mgr_));
  }

  // vDisk id -> host id of the published map.
  std::map<uint64_t, uint64_t> MapHosts() {
    std::map<uint64_t, uint64_t> r;
    auto m = vdisk_mgr_get_map(mgr_);
    if (m)
      for (uint32_t i = 0; i < m->vdisks.size(); i++) r[m->vdisks[i]] = vdisk_map_server(m.get(), i)->host_id;
    return r;
  }

  // Every vDisk of the map is mounted on its data server, and on no other.
  void ExpectMountedAsMapped() {
    auto hosts = MapHosts();
    ASSERT_EQ(hosts.size(), list_.ids.size());
    for (fake_ds *f : fakes_) {
      std::vector<uint64_t> mounted;
      fake_ds_with(f, [&](fake_ds_model &m) { mounted = m.mounted(); });
      std::vector<uint64_t> want;
      for (auto [id, host] : hosts)
        if (host == fake_ds_host_id(f)) want.push_back(id);
      EXPECT_EQ(mounted, want) << "on data server " << std::hex << fake_ds_host_id(f);
    }
  }

  std::vector<fake_ds_mount_call> MountCalls(size_t fake) {
    std::vector<fake_ds_mount_call> r;
    fake_ds_with(fakes_.at(fake), [&](fake_ds_model &m) { r = m.mount_calls; });
    return r;
  }
  void ForgetMountCalls() {
    for (fake_ds *f : fakes_) fake_ds_with(f, [](fake_ds_model &m) { m.mount_calls.clear(); });
  }

  // Waits (at most 20 s) until `pred` holds.
  static bool WaitUntil(const std::function<bool()> &pred) {
    for (int i = 0; i < 2000 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }

  static void OnRelocated(void *ctx, uint64_t id) {
    auto *t = static_cast<mds_ds_side *>(ctx);
    std::lock_guard<std::mutex> g(t->relocated_mu_);
    t->relocated_.push_back(id);
  }

  // Runs fn in the data side's loop context.
  void InLoop(const std::function<void()> &fn) {
    ASSERT_EQ(qov_move_to_coroutine(p_), 0);
    fn();
    qov_move_from_coroutine();
  }

  qov_process *p_ = nullptr;
  QovTmpDir dir_;
  qov_process *fake_p_ = nullptr;
  std::vector<fake_ds *> fakes_;
  int state_fd_ = -1;
  tuvo_tpool *aux_ = nullptr;
  tuvo_vdisk_list list_;
  mds_epoch *epoch_ = nullptr;
  vdisk_mgr *mgr_ = nullptr;
  ds_client_factory *factory_ = nullptr;
  ds_client *client_ = nullptr;
  tuvo_volume vol_ = {};
  std::mutex relocated_mu_;
  std::vector<uint64_t> relocated_;
};

class MdsDsTest : public KeyedLoopTest, public mds_ds_side {
 protected:
  void SetUp() override {
    KeyedLoopTest::SetUp();
    Init(KeyedLoopTest::p_);
  }
  void TearDown() override {
    Fini();
    KeyedLoopTest::TearDown();
  }
  using mds_ds_side::InLoop;
  using mds_ds_side::p_;
  using mds_ds_side::dir_;
};
