// The usage monitors against stand-in data servers, and the requests that
// read them and the vDisk map: GET_FS_INFO, GET_VDISK_MAP, REPORT_VDISK.
#include "mds/volume_usage.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "common/tuvo_test_util.h"
#include "mds/inode_usage.h"
#include "mds/testing/mds_ds_env.h"
#include "mds/testing/mds_server_env.h"

MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

namespace {

constexpr uint32_t kFrag = 4096;
// R is the reserve floor, which applies to any total below 5242900 blocks.
constexpr uint64_t R = VUSAGE_MIN_RESERVE;

// The usage figures of the vDisk of index `i`, at the data server the map
// puts it on.
void set_usage(mds_ds_side *s, uint32_t i, uint64_t blocks, uint64_t bfree, uint32_t frsize = kFrag) {
  uint64_t id = s->list_.ids[i];
  fake_ds *f = s->fakes_.at(s->MapHosts()[id] - 0xa1);
  // frsize defaults to kFrag. Only a caller that passes another value, as the differing-size test
  // does, makes the vDisks disagree.
  fake_ds_with(f, [&](fake_ds_model &m) { m.vdisk(id).usage = {blocks, bfree, bfree, 100, 50, 50, kFrag, frsize, 0, 0, 0}; });
}

fake_ds_vdisk vdisk_at(mds_ds_side *s, uint32_t i) {
  uint64_t id = s->list_.ids[i];
  fake_ds_vdisk v;
  // This reads a copy of the vDisk's state, taken inside fake_ds_with, so later checks do not race
  // with the server.
  fake_ds_with(s->fakes_.at(s->MapHosts()[id] - 0xa1), [&](fake_ds_model &m) { v = m.vdisk(id); });
  return v;
}

class VolumeUsageTest : public MdsDsTest {
 protected:
  void SetUp() override {
    MdsDsTest::SetUp();
    for (int i = 0; i < 3; i++) AddFake();
    StartVolumeSide(3);
    Place({0, 1, 2});
  }
  void TearDown() override {
    // A test may end with a monitor still polling, so it is destroyed before the data side is torn
    // down.
    StopMonitor();
    MdsDsTest::TearDown();
  }
  void StartMonitor(uint64_t volume_blocks) {
    InLoop([&] {
      ASSERT_EQ(vusage_mon_create(volume_blocks * kFrag, &list_, client_, &mon_), 0);
      // A 20 ms period lets the polls and the resends of limits happen quickly enough for
      // WaitUntil.
      vusage_mon_set_period(mon_, 20);
    });
  }
  void StopMonitor() {
    // vusage_mon_co_destroy may suspend, so it must run in a coroutine.
    if (mon_) RunCo([&] {
        vusage_mon_co_destroy(mon_);
        return 0;
      });
    mon_ = nullptr;
  }
  int Usage(vusage_totals *t, vusage_vdisk_stat *st = nullptr) {
    int rc;
    vusage_vdisk_stat dummy;
    InLoop([&] {
      rc = vusage_mon_get_usage(mon_, t);
      // The stat is read only once the usage is known. dummy absorbs it when the caller does not
      // want it.
      if (rc == 0) rc = vusage_mon_get_vdisk_stat(mon_, st ? st : &dummy);
    });
    return rc;
  }
  // Until every data server holds the limits `want` (soft, hard per vDisk).
  bool LimitsAre(const std::vector<std::pair<uint64_t, uint64_t>> &want) {
    // The limits reach the servers only through polls, so the check repeats until every vDisk
    // holds the expected pair or WaitUntil gives up.
    return WaitUntil([&] {
      for (uint32_t i = 0; i < want.size(); i++) {
        fake_ds_vdisk v = vdisk_at(this, i);
        if (!v.has_limits || v.limits.soft != want[i].first || v.limits.hard != want[i].second) return false;
      }
      return true;
    });
  }

  vusage_mon *mon_ = nullptr;
};

}  // namespace

TEST(VolumeUsageFigures, ReserveAndLimit) {
  struct figure_case {
    uint64_t total, reserve, limit;
  };
  const figure_case cases[] = {
      {0, R, 0},
      {R, R, 0},
      {R + 1, R, 1},
      {20 * R, R, 19 * R},             // five times the hundredth: 262140, less
      {20 * R + 99, R + 1, 4980834},   // 5 x 52429: the first above
      {5243099, 262150, 4980949},      // 5 x 52430, not five percent (262154)
      {10000099, 500000, 9500099},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vusage_reserve(c.total), c.reserve) << c.total;
    EXPECT_EQ(vusage_limit(c.total), c.limit) << c.total;
  }
}

// The totals and every vDisk's limits from the data servers' figures, on
// both sides of the 262144-block reserve, and for a full volume.
TEST_F(VolumeUsageTest, TotalsAndLimits) {
  struct usage_case {
    const char *name;
    uint64_t total;
    uint64_t used[3];
  };
  const usage_case cases[] = {
      {"small: the reserve is 262144", 1000000, {1000, 2000, 3000}},
      {"twenty times the reserve", 20 * R, {R, 0, 7}},
      {"large: five percent", 10000099, {4000000, 1, 2}},
      {"over full: no free space", 1000000, {600000, 500000, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t used_sum = 0, min_free = UINT64_MAX;
    for (uint32_t i = 0; i < 3; i++) {
      // Each vDisk's own free count is 8000000 minus its use, so the expected min_bfree belongs to
      // the vDisk with the largest use.
      uint64_t disk = 8000000;  // each vDisk's own file system
      set_usage(this, i, disk, disk - c.used[i]);
      used_sum += c.used[i];
      min_free = std::min(min_free, disk - c.used[i]);
    }
    // This mirrors recompute. In the small case, for example, total 1000000 with 6000 used leaves
    // free 994000 and reserve 262144, so vDisk 0 expects hard 995000 and soft 732856.
    uint64_t free = c.total > used_sum ? c.total - used_sum : 0, reserve = vusage_reserve(c.total);
    std::vector<std::pair<uint64_t, uint64_t>> want;
    // In the over-full case free is 0, so each hard limit equals the vDisk's own use. vDisk 2 gets
    // hard 1 and soft 0.
    for (uint64_t u : c.used) want.push_back({free + u > reserve ? free + u - reserve : 0, free + u});
    // The monitor starts only after the figures are set, so its first polls already see them.
    StartMonitor(c.total);
    // Matching limits on every server shows that each vDisk has answered and a recompute has run.
    ASSERT_TRUE(LimitsAre(want));
    vusage_totals t;
    vusage_vdisk_stat st;
    ASSERT_EQ(Usage(&t, &st), 0);
    EXPECT_EQ(t.blocks, c.total);
    EXPECT_EQ(t.bfree, free);
    EXPECT_EQ(t.bavail, free);
    EXPECT_EQ(t.frsize, kFrag);
    EXPECT_EQ(st.count, 3u);
    EXPECT_EQ(st.min_bfree, min_free);
    // Each case gets a new monitor, so no figures carry over from the previous case.
    StopMonitor();
  }
}

// A data server that lost its limits (it restarted) reports none; its next
// poll carries the limits again although they did not change.
TEST_F(VolumeUsageTest, LimitsAreResentToAServerThatHasNone) {
  for (uint32_t i = 0; i < 3; i++) set_usage(this, i, 8000000, 7000000);
  StartMonitor(5000000);
  // With total 5000000 and 1000000 used on each vDisk, free is 2000000. Each vDisk therefore
  // expects hard 3000000 and soft 2737856.
  std::vector<std::pair<uint64_t, uint64_t>> want(3, {5000000 - 3000000 + 1000000 - R, 5000000 - 3000000 + 1000000});
  ASSERT_TRUE(LimitsAre(want));
  // The count of limit sets is taken before the server drops its limits, so the resend can be
  // detected.
  uint32_t sets = vdisk_at(this, 1).limit_sets;
  uint64_t id = list_.ids[1];
  // Without limits, this vDisk's next answer reports none, which sets no_limits and makes the
  // following poll carry the unchanged limits.
  fake_ds_with(fakes_[MapHosts()[id] - 0xa1], [&](fake_ds_model &m) { m.vdisk(id).has_limits = false; });
  ASSERT_TRUE(LimitsAre(want));
  // The values are the same as before, so only a higher set count proves that they were sent
  // again.
  EXPECT_GT(vdisk_at(this, 1).limit_sets, sets);
}

// Usage stays unknown until every vDisk has answered; differing fragment
// sizes report the volume full.
TEST_F(VolumeUsageTest, UnknownUntilAllAnswerAndFullOnDifferingSizes) {
  for (uint32_t i = 0; i < 3; i++) set_usage(this, i, 8000000, 7000000);
  uint64_t id2 = list_.ids[2];
  size_t f2 = MapHosts()[id2] - 0xa1;
  fake_ds_step busy;
  busy.status = DS_ERR_DELAY;
  busy.times = 0;
  // vDisk 2's server answers DS_ERR_DELAY. The test relies on that answer lasting until
  // fake_ds_clear, so vDisk 2's entry never becomes valid.
  fake_ds_push(fakes_[f2], DS_VDISK_USAGE_CTL, busy);
  StartMonitor(5000000);
  auto answered = [&](size_t f) {
    uint64_t n = 0;
    fake_ds_with(fakes_[f], [&](fake_ds_model &m) { n = m.counts[DS_VDISK_USAGE_CTL]; });
    // After three polls on each server, vDisk 2 has failed repeatedly, and the usage must still be
    // unknown.
    return n >= 3;
  };
  ASSERT_TRUE(WaitUntil([&] { return answered(0) && answered(1) && answered(2); }));
  vusage_totals t;
  EXPECT_EQ(Usage(&t), -EAGAIN);
  fake_ds_clear(fakes_[f2], DS_VDISK_USAGE_CTL);
  ASSERT_TRUE(WaitUntil([&] { return Usage(&t) == 0; }));
  // 5000000 total minus 3 × 1000000 used leaves 2000000.
  EXPECT_EQ(t.bfree, 2000000u);

  TuvoLogCapture log;
  // vDisk 1 now reports an 8192-byte fragment against vDisk 0's 4096, so the next recompute sets
  // free to 0.
  set_usage(this, 1, 8000000, 7000000, 2 * kFrag);
  ASSERT_TRUE(WaitUntil([&] { return Usage(&t) == 0 && t.bfree == 0; }));
  EXPECT_TRUE(log.contains("has different block/fragment size: block size: 4096, fragment size: 8192")) << log.all();
  // With free at 0, each hard limit is the vDisk's own use of 1000000, and soft is 1000000 −
  // 262144.
  std::vector<std::pair<uint64_t, uint64_t>> full(3, {1000000 - R, 1000000});
  EXPECT_TRUE(LimitsAre(full)) << "no vDisk may grow";
}

namespace {

// A metadata server with the volume's data side and its usage monitors.
class VolumeStateTest : public MdsServerTest {
 protected:
  void SetUp() override {
    MdsServerTest::SetUp();
    ds_.Init(p_);
    for (int i = 0; i < 3; i++) ds_.AddFake();
    ds_.StartVolumeSide(3);
    ds_.Place({0, 1, 2});
    ASSERT_TRUE(image_.mounted());
    StartServer(image_.mnt());
    // The volume's vDisk list, loop, client and manager point at the data side here. The request
    // handlers reach the monitors through the volume once StartMonitors sets them.
    vol_->vdisks = &ds_.list_;
    vol_->loop = p_;
    vol_->ds_client = ds_.client_;
    vol_->vdisk_mgr = ds_.mgr_;
  }
  void TearDown() override {
    client_.reset();
    // The server stops before the monitors are destroyed, because its requests read them through
    // vol_.
    StopServer();
    if (usage_) RunCo([&] {
        vusage_mon_co_destroy(usage_);
        return 0;
      });
    inode_usage_mon_destroy(inode_);
    ds_.Fini();
    MdsServerTest::TearDown();
  }
  void StartMonitors() {
    ASSERT_EQ(inode_usage_mon_create(vol_->tree_fd, &inode_), 0);
    InLoop([&] {
      // The volume holds 4000000 fragments of kFrag bytes.
      ASSERT_EQ(vusage_mon_create(uint64_t(4000000) * kFrag, &ds_.list_, ds_.client_, &usage_), 0);
      vusage_mon_set_period(usage_, 20);
    });
    vol_->inode_usage = inode_;
    vol_->usage = usage_;
  }

  MdsExt4Image image_;  // its own file system: the free inodes change only here
  mds_ds_side ds_;
  inode_usage_mon *inode_ = nullptr;
  vusage_mon *usage_ = nullptr;
};

}  // namespace

// GET_FS_INFO answers 10 until every vDisk has answered once, then the
// volume's figures, the free files counting the pre-created entries.
TEST_F(VolumeStateTest, FsInfo) {
  EXPECT_EQ(Call("get_fs_info").status(), uint32_t(MDS_ERR_DELAY)) << "no monitors yet";
  // The vDisks use 1000000, 999999 and 999998 blocks, which is 2999997 in all.
  for (uint32_t i = 0; i < 3; i++) set_usage(&ds_, i, 8000000, 7000000 + i);
  fake_ds_step busy;
  busy.status = DS_ERR_DELAY;
  busy.times = 0;
  fake_ds_push(ds_.fakes_[0], DS_VDISK_USAGE_CTL, busy);
  StartMonitors();
  // These 7 extra free inodes appear in ffree and favail on top of the file system's own counts.
  inode_usage_mon_add_vfree_inodes(inode_, 7);
  EXPECT_EQ(Call("get_fs_info").status(), uint32_t(MDS_ERR_DELAY)) << "one vDisk has not answered";
  fake_ds_clear(ds_.fakes_[0], DS_VDISK_USAGE_CTL);
  mdscall_result r;
  ASSERT_TRUE(mds_ds_side::WaitUntil([&] { return (r = Call("get_fs_info")).status() == 0; }));
  struct statvfs sv;
  ASSERT_EQ(fstatvfs(vol_->tree_fd, &sv), 0);
  auto fi = r.at<mds_fs_info_reply>(0);
  EXPECT_EQ(r.reply.size(), MDS_FS_INFO_REPLY_SIZE);
  EXPECT_EQ(fi.fs_id, MDS_TEST_FS_ID);
  EXPECT_EQ(fi.blocks, 4000000u);
  // 4000000 − 2999997 leaves 1000003 free.
  EXPECT_EQ(fi.bfree, 4000000u - 2999997u);
  EXPECT_EQ(fi.bavail, fi.bfree);
  EXPECT_EQ(fi.files, sv.f_files);
  EXPECT_EQ(fi.ffree, sv.f_ffree + 7);
  EXPECT_EQ(fi.favail, sv.f_favail + 7);
  EXPECT_EQ(fi.frsize, kFrag);
  EXPECT_EQ(fi.max_read, MDS_FS_INFO_MAX_IO);
  EXPECT_EQ(fi.time_res, MDS_FS_INFO_TIME_RES);
  EXPECT_EQ(fi.flags, 0u);
  EXPECT_EQ(fi.vdisk_count, 3u);
  // vDisk 0 has the smallest free count, 7000000, because it uses the most.
  EXPECT_EQ(fi.min_vdisk_bfree, 7000000u);

  tuvo_volume_update_flags(vol_, TUVO_VOLUME_RECOVERY_FAILED, 0);
  // The volume's recovery-failed flag shows up in the reply's flags.
  EXPECT_EQ(Call("get_fs_info").at<mds_fs_info_reply>(0).flags, MDS_FS_INFO_RECOVERY_FAILED);
}

// GET_VDISK_MAP lists the map in index order; REPORT_VDISK remounts a
// vDisk only when the report names the data server that serves it.
TEST_F(VolumeStateTest, VdiskMapAndReports) {
  mdscall_result r = Call("get_vdisk_map");
  ASSERT_EQ(r.status(), 0u);
  ASSERT_EQ(r.reply.size(), MDS_VDISK_MAP_HEAD_SIZE + 3 * MDS_VDISK_MAP_ENTRY_SIZE);
  EXPECT_EQ(r.at<uint32_t>(offsetof(mds_vdisk_map_reply, count)), 3u);
  auto hosts = ds_.MapHosts();
  for (uint32_t i = 0; i < 3; i++) {
    auto e = r.at<mds_vdisk_map_entry>(MDS_VDISK_MAP_HEAD_SIZE + i * MDS_VDISK_MAP_ENTRY_SIZE);
    EXPECT_EQ(e.vdisk_id, ds_.list_.ids[i]);
    EXPECT_EQ(e.host_id, hosts[e.vdisk_id]);
    // Each entry's host id selects the fake whose address should appear in the map.
    tuvo_rpc_addr a = fake_ds_addr(ds_.fakes_[e.host_id - 0xa1]);
    EXPECT_EQ(e.ip, 0x7f000001u);
    EXPECT_EQ(e.port, a.port);
  }

  auto host_hex = [&](uint32_t i) {
    char b[32];
    // The host id is written in decimal, as the report field expects.
    snprintf(b, sizeof b, "%lu", (unsigned long)hosts[ds_.list_.ids[i]]);
    return std::string(b);
  };
  struct report_case {
    const char *name;
    std::vector<std::string> fields;
    uint32_t status;
    std::vector<uint32_t> remounted;  // vDisk indexes
  };
  const report_case cases[] = {
      {"the serving host: remounted", {"report=1:1:" + host_hex(1)}, 0, {1}},
      {"another host: stale", {"report=1:1:" + host_hex(2)}, 0, {}},
      {"unknown type skipped", {"report=9:0:" + host_hex(0), "report=1:2:" + host_hex(2)}, 0, {2}},
      {"count 2 in 160 bytes", {"report=1:0:" + host_hex(0), "report=1:1:" + host_hex(1), "length=160"},
       uint32_t(MDS_ERR_INVAL), {}},
      {"a bad index stops, earlier ones stand", {"report=1:0:" + host_hex(0), "report=1:3:1"},
       uint32_t(MDS_ERR_INVAL), {0}},
  };
  for (const auto &c : cases) {
    // The recorded mount calls are cleared so that each case sees only the remounts it caused.
    ds_.ForgetMountCalls();
    EXPECT_EQ(Call("report_vdisk", c.fields).status(), c.status) << c.name;
    // Waits for the vDisk manager's outstanding work, so any remount is recorded before the calls
    // are read.
    vdisk_mgr_wait_for_completion(ds_.mgr_);
    std::vector<uint64_t> mounted;
    for (size_t f = 0; f < 3; f++)
      for (const auto &call : ds_.MountCalls(f)) mounted.insert(mounted.end(), call.ids.begin(), call.ids.end());
    std::vector<uint64_t> want;
    for (uint32_t i : c.remounted) want.push_back(ds_.list_.ids[i]);
    // The remounted ids are compared in order, from the first fake to the third.
    EXPECT_EQ(mounted, want) << c.name;
  }
}
