// The vDisk manager's worker against stand-in data servers: what it asks
// each data server to mount and unmount, and in which batches.
#include "mds/vdisk_mgr.h"

#include <gtest/gtest.h>

#include "common/tuvo_test_util.h"
#include "mds/attrs.h"
#include "mds/testing/mds_ds_env.h"

namespace {

class VdiskMgrTest : public MdsDsTest {};

std::set<uint64_t> as_set(const std::vector<uint64_t> &v) { return {v.begin(), v.end()}; }

}  // namespace

// First placement: every vDisk mounted where the map says, in batches of
// at most 32 mount-list entries with one MOUNT call per data server of a
// batch; the relocation callback hears every vDisk, in mount-list order.
TEST_F(VdiskMgrTest, FirstPlacementMountsInBatches) {
  for (int i = 0; i < 3; i++) AddFake();
  StartVolumeSide(70);
  Place({0, 1, 2});
  ExpectMountedAsMapped();
  auto hosts = MapHosts();
  // The calls each batch of the index-ordered mount list must have made.
  std::multiset<std::pair<uint64_t, std::set<uint64_t>>> want, got;
  for (size_t b = 0; b < list_.ids.size(); b += VDISK_MOUNT_BATCH) {
    std::map<uint64_t, std::set<uint64_t>> per_host;
    for (size_t i = b; i < std::min<size_t>(b + VDISK_MOUNT_BATCH, list_.ids.size()); i++)
      per_host[hosts[list_.ids[i]]].insert(list_.ids[i]);
    for (auto &[h, ids] : per_host) want.insert({h, ids});
  }
  for (size_t f = 0; f < 3; f++)
    for (const auto &c : MountCalls(f)) {
      EXPECT_EQ(c.type, uint32_t(DS_MOUNT));
      got.insert({fake_ds_host_id(fakes_[f]), as_set(c.ids)});
    }
  EXPECT_EQ(got, want);
  EXPECT_EQ(relocated_, list_.ids);
  EXPECT_EQ(vdisk_mgr_get_state(mgr_), uint32_t(VDISK_STATE_MOUNTED));
}

// A fourth data server: the vDisks the plan moves are unmounted from their
// old servers first and then mounted on the new one; nothing else is
// touched.
TEST_F(VdiskMgrTest, NewServerMovesOnlyWhatThePlanMoves) {
  for (int i = 0; i < 4; i++) AddFake();
  StartVolumeSide(10);
  Place({0, 1, 2});
  auto before = MapHosts();
  ForgetMountCalls();
  relocated_.clear();
  tuvo_ds_list l = Servers({0, 1, 2, 3});
  vdisk_mgr_start_migration(mgr_, &l);
  vdisk_mgr_wait_for_completion(mgr_);
  ExpectMountedAsMapped();
  auto after = MapHosts();
  std::vector<uint64_t> moved;
  for (auto [id, host] : after)
    if (host != before[id]) moved.push_back(id);
  EXPECT_EQ(moved.size(), 2u);
  std::vector<fake_ds_mount_call> new_calls = MountCalls(3);
  ASSERT_EQ(new_calls.size(), 1u);
  EXPECT_EQ(new_calls[0].type, uint32_t(DS_MOUNT));
  EXPECT_EQ(as_set(new_calls[0].ids), as_set(moved));
  for (size_t f = 0; f < 3; f++)
    for (const auto &c : MountCalls(f)) {
      EXPECT_EQ(c.type, uint32_t(DS_UNMOUNT)) << "old servers only unmount";
      EXPECT_LT(c.seq, new_calls[0].seq) << "unmounted before mounted elsewhere";
      for (uint64_t id : c.ids) EXPECT_NE(std::find(moved.begin(), moved.end(), id), moved.end()) << id;
    }
  EXPECT_EQ(as_set(relocated_), as_set(moved));
}

// A data server that answers "not mounted" for one vDisk: the client's
// report remounts that vDisk there, and only it; the call then succeeds.
TEST_F(VdiskMgrTest, NotMountedRemountsThatVdisk) {
  for (int i = 0; i < 3; i++) AddFake();
  StartVolumeSide(9);
  Place({0, 1, 2});
  ForgetMountCalls();
  const uint16_t idx = 4;
  uint64_t id = list_.ids[idx], host = MapHosts()[id];
  size_t f = host - 0xa1;
  fake_ds_with(fakes_[f], [&](fake_ds_model &m) { m.unmount(id); });
  ds_call call;
  ds_call_target t{};
  t.kind = DS_TARGET_VDISK;
  t.vdisk_index = idx;
  ds_call_init(&call, client_, DS_RETRY_FOREVER, &t);
  ds_vdisk_usage u;
  bool none;
  ds_vdisk_usage_ctl_async(&call, id, nullptr, &u, &none);
  ds_call_wait_for_result(&call);
  EXPECT_EQ(call.state, uint32_t(DS_CALL_DONE));
  ds_call_fini(&call);
  vdisk_mgr_wait_for_completion(mgr_);
  for (size_t k = 0; k < 3; k++) {
    std::vector<fake_ds_mount_call> calls = MountCalls(k);
    if (k != f) {
      EXPECT_TRUE(calls.empty()) << k;
      continue;
    }
    ASSERT_GE(calls.size(), 1u);
    for (const auto &c : calls) {
      EXPECT_EQ(c.type, uint32_t(DS_MOUNT));
      EXPECT_EQ(c.ids, std::vector<uint64_t>{id});
    }
  }
  ExpectMountedAsMapped();
}

// A wish that arrives while a transition mounts cancels it; the next
// transition does its work and the new wish, and nothing is lost.
TEST_F(VdiskMgrTest, ChangeMidTransitionLosesNoWork) {
  for (int i = 0; i < 4; i++) AddFake();
  StartVolumeSide(12);
  fake_ds_step busy;
  busy.status = DS_ERR_DELAY;  // retried without end
  busy.times = 0;
  fake_ds_push(fakes_[1], DS_MOUNT, busy);
  TuvoLogCapture log;
  vdisk_mgr_start_remount_all(mgr_);
  tuvo_ds_list three = Servers({0, 1, 2});
  vdisk_mgr_start_migration(mgr_, &three);
  ASSERT_TRUE(WaitUntil([&] {
    uint64_t n = 0;
    fake_ds_with(fakes_[1], [&](fake_ds_model &m) { n = m.counts[DS_MOUNT]; });
    return n >= 2;
  }));
  tuvo_ds_list four = Servers({0, 1, 2, 3});
  vdisk_mgr_start_migration(mgr_, &four);
  ASSERT_TRUE(log.wait_for("Vdisk transition cancelled"));
  fake_ds_clear(fakes_[1], DS_MOUNT);
  vdisk_mgr_wait_for_completion(mgr_);
  EXPECT_EQ(vdisk_mgr_get_state(mgr_), uint32_t(VDISK_STATE_MOUNTED));
  ExpectMountedAsMapped();
  std::set<uint64_t> hosts;
  for (auto [id, host] : MapHosts()) hosts.insert(host);
  EXPECT_EQ(hosts.size(), 4u) << "the newest list is the one served";
}

// A MOUNT that fails for good stops the process.
TEST_F(VdiskMgrTest, FinalMountFailureStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddFake();
  StartVolumeSide(3);
  fake_ds_step bad;
  bad.status = DS_ERR_INVAL;
  bad.times = 0;
  fake_ds_push(fakes_[0], DS_MOUNT, bad);
  EXPECT_EXIT(Place({0}), testing::ExitedWithCode(1), "failed to mount vdisks: Invalid argument \\(errno 22\\)");
}

// After a restart the placement comes from "vdisk_map": every vDisk is
// mounted again where it was, nothing is unmounted.
TEST_F(VdiskMgrTest, RestartKeepsThePlacement) {
  for (int i = 0; i < 3; i++) AddFake();
  StartVolumeSide(11);
  Place({0, 1, 2});
  auto before = MapHosts();
  for (int round = 0; round < 3; round++) {
    StopVolumeSide();
    ForgetMountCalls();
    StartVolumeSide(11);
    Place({2, 0, 1});
    EXPECT_EQ(MapHosts(), before) << "round " << round;
    size_t mounted = 0;
    for (size_t f = 0; f < 3; f++)
      for (const auto &c : MountCalls(f)) {
        EXPECT_EQ(c.type, uint32_t(DS_MOUNT));
        mounted += c.ids.size();
      }
    EXPECT_EQ(mounted, 11u) << "a remount of every vDisk";
  }
}

// The calls on one regular file's data file go to the data server of the
// vDisk its attributes record: the link count set, the file removed, a
// missing file reported, an index the volume does not have refused.
TEST_F(VdiskMgrTest, DataFileCalls) {
  for (int i = 0; i < 2; i++) AddFake();
  StartVolumeSide(4);
  Place({0, 1});
  const uint64_t file = 77;
  uint64_t id = list_.ids[3];
  fake_ds *f = fakes_[MapHosts()[id] - 0xa1];
  fake_ds_with(f, [&](fake_ds_model &m) { m.vdisk(id).files[file] = fake_ds_file{}; });
  mds_attrs a{};
  a.mask = MDS_ATTR_VDISK | MDS_ATTR_NLINK;
  a.vdisk_index = 3;
  a.nlink = 5;
  wire_credentials cr{};
  cr.uid = 1000;
  cr.ngroups = 20;  // more than fit: cut to 16
  tuvo_cancel_ctrl *ctrl = tuvo_cancel_ctrl_create();
  EXPECT_EQ(update_nlinks_on_ds(&vol_, file, &a, &cr, 0, tuvo_cancel_ctrl_get_token(ctrl)), 0);
  uint32_t nlink = 0;
  fake_ds_with(f, [&](fake_ds_model &m) {
    nlink = m.vdisk(id).files[file].nlink;
    const auto &req = m.requests.back().bytes;
    wire_credentials sent;
    wire_credentials_decode(req.data() + DS_OFF_CREDS, &sent);
    EXPECT_EQ(sent.uid, 1000u);
    EXPECT_EQ(sent.ngroups, 16u);
  });
  EXPECT_EQ(nlink, 5u);
  EXPECT_EQ(remove_on_ds(&vol_, file, &a, nullptr, 0, nullptr), 0);
  fake_ds_with(f, [&](fake_ds_model &m) { EXPECT_EQ(m.vdisk(id).files.count(file), 0u); });
  EXPECT_EQ(remove_on_ds(&vol_, file, &a, nullptr, 0, nullptr), -ENOENT);
  a.vdisk_index = 4;
  EXPECT_EQ(remove_on_ds(&vol_, file, &a, nullptr, 0, nullptr), -EINVAL);
  // An unreachable data server, retried without end until cancelled.
  a.vdisk_index = 3;
  fake_ds_step busy;
  busy.status = DS_ERR_DELAY;
  busy.times = 0;
  fake_ds_push(f, DS_SETATTR, busy);
  std::thread canceller([&] {
    WaitUntil([&] {
      uint64_t n = 0;
      fake_ds_with(f, [&](fake_ds_model &m) { n = m.counts[DS_SETATTR]; });
      return n >= 3;
    });
    tuvo_cancel_ctrl_cancel(ctrl);
  });
  EXPECT_EQ(update_nlinks_on_ds(&vol_, file, &a, nullptr, DS_RETRY_FOREVER, tuvo_cancel_ctrl_get_token(ctrl)),
            -ECANCELED);
  canceller.join();
  tuvo_cancel_ctrl_destroy(ctrl);
}
