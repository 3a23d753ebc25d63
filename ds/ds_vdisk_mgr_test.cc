// The vDisk manager in a simulated host, with the stand-in mount hooks and
// real ext4 images: what a mount builds and an unmount leaves, failing
// hooks, a failure after the hook, mounts of one id at once, unmount
// waiting for held references, pre-heating and its cancellation, shutdown,
// and a power loss right after a mount.
#include "ds/ds_vdisk_mgr.h"

#include <endian.h>
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "common/tuvo_test_util.h"
#include "ds/ds_data_path.h"
#include "ds/ds_file.h"
#include "ds/ds_repl_recovery.h"
#include "ds/ds_vdisk.h"
#include "ds/testing/ds_host_test.h"
#include "ds/testing/ds_test_util.h"

namespace {

constexpr uint64_t kA = 0xa1, kB = 0xb2;
const std::pair<std::string, std::string> kPreheated = {"ds/control/preheated", ""};
const std::pair<std::string, std::string> kReplicated = {"ds/control/replicated", ""};

using DsVdiskMgrTest = DsMgrHostTest;

std::string Calls(std::initializer_list<std::pair<const char *, uint64_t>> calls) {
  std::string s;
  for (auto &[hook, id] : calls) s += std::string(hook) + " " + DsHostTest::Id(id) + " ds1\n";
  return s;
}

TEST_F(DsVdiskMgrTest, MountBuildsTheInstanceAndUnmountLeavesTheMarker) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  TuvoLogCapture log;
  ASSERT_EQ(Mount(kA), 0) << log.all();
  EXPECT_TRUE(Mounted(kA));
  EXPECT_EQ(ReadText(Control(kA, "vdisk_epoch")), "1\n") << "a missing epoch starts at 1";
  EXPECT_NE(access(Control(kA, "replicated").c_str(), F_OK), 0) << "the marker goes at the mount";
  InLoop([&] {
    ds_vdisk *v = ds_vdisk_mgr_get_vdisk(mgr_, kA);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->epoch, 1u);
    EXPECT_EQ(std::string(v->data_path), MountPoint(kA) + "/ds/data");
    EXPECT_EQ(v->repl_incomplete, 0);
    EXPECT_EQ(v->journal_state, uint32_t(DS_JOURNAL_NONE));
    EXPECT_EQ(v->journal_fd, -1);
    EXPECT_TRUE(ds_vdisk_try_write_lock(v));
    ds_vdisk_write_unlock(v);
    ds_vdisk_mgr_put_vdisk(v);
    EXPECT_EQ(ds_vdisk_mgr_get_vdisk(mgr_, kB), nullptr);
  });
  EXPECT_TRUE(log.has("vDisk 00000000000000b2 is not mounted"));
  EXPECT_TRUE(log.has("Journal is not enabled for vDisk 00000000000000a1"));
  EXPECT_FALSE(log.contains("Cannot open directory")) << "no journal is no error";
  EXPECT_EQ(Mount(kA), 0);
  EXPECT_TRUE(log.has("vDisk 00000000000000a1 is already mounted"));

  ASSERT_EQ(Unmount(kA), 0) << log.all();
  EXPECT_FALSE(Mounted(kA));
  EXPECT_TRUE(log.has("vDisk is fully replicated"));
  // Mounted again: the marker was made at the unmount, the epoch goes on.
  ASSERT_EQ(Mount(kA), 0);
  EXPECT_EQ(ReadText(Control(kA, "vdisk_epoch")), "2\n");
  EXPECT_FALSE(log.contains("vDisk 00000000000000a1 is not fully replicated")) << log.all();
  ASSERT_EQ(Unmount(kA), 0);
  // An id not mounted here is unmounted all the same.
  EXPECT_EQ(Unmount(kB), 0);
  EXPECT_EQ(CallsLog(), Calls({{"mount", kA}, {"umount", kA}, {"mount", kA}, {"umount", kA}, {"umount", kB}}));
}

// Without the marker a mount starts the replication recovery, which
// REPLICATE and REPL_RECOVERY find on the vDisk; with "ds/journal" the
// journal is open for writing. An unmount while the recovery waits for the
// metadata server's snapshot ends it, and no marker is made.
TEST_F(DsVdiskMgrTest, MountWithoutReplicatedMarkerRunsRecovery) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated});
  MakeJournal(kA);
  TuvoLogCapture log;
  ASSERT_EQ(Mount(kA), 0) << log.all();
  EXPECT_TRUE(log.has("vDisk 00000000000000a1 is not fully replicated, starting replication recovery"));
  ASSERT_TRUE(log.wait_for("Replication recovery: waiting for MDS snapshot")) << log.all();
  InLoop([&] {
    ds_vdisk *v = ds_vdisk_mgr_get_vdisk(mgr_, kA);
    ASSERT_NE(v, nullptr);
    EXPECT_GE(v->journal_fd, 0);
    EXPECT_EQ(v->journal_state, uint32_t(DS_JOURNAL_OPEN));
    EXPECT_NE(v->recovery, nullptr);
    ds_vdisk_mgr_put_vdisk(v);
  });
  EXPECT_EQ(access(JournalFile(kA).c_str(), F_OK), 0) << "made at the first mount";
  ASSERT_EQ(Unmount(kA), 0);
  EXPECT_TRUE(log.contains("Replication recovery for vDisk 00000000000000a1 failed")) << log.all();
  EXPECT_FALSE(log.contains("vDisk is fully replicated")) << "no marker without a recovery";
  log.clear();
  ASSERT_EQ(Mount(kA), 0);
  EXPECT_TRUE(log.has("vDisk 00000000000000a1 is not fully replicated, starting replication recovery"))
      << "the next mount runs it again";
  ASSERT_EQ(Unmount(kA), 0);
}

// The snapshot a metadata server could send, checked before the
// comparison: another vDisk's, one with a damaged header or with none
// fail the recovery (and the next mount runs it again); one that knows
// every file queues nothing, and the unmount makes the marker.
TEST_F(DsVdiskMgrTest, RecoveryChecksTheSnapshot) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated});
  ASSERT_EQ(Mount(kA), 0);
  InLoop([&] {
    ds_vdisk *v = ds_vdisk_mgr_get_vdisk(mgr_, kA);
    ASSERT_NE(v, nullptr);
    for (uint64_t id : {1, 2, 3}) {
      ds_attrs attrs = ds_test_new_attrs(id);
      ds_file *f = nullptr;
      ASSERT_EQ(ds_vdisk_co_create_data_file(v, id, &attrs, true, &f), 0);
      ds_vdisk_co_put_data_file(v, f);
    }
    ds_vdisk_mgr_put_vdisk(v);
  });
  ASSERT_EQ(Unmount(kA), 0);  // its recovery never got a snapshot
  ASSERT_EQ(Hook("ds-vdisk-mount", kA), 0);
  // A snapshot named for `vdisk` of the files as they are.
  auto snapshot = [&](uint64_t vdisk) {
    std::vector<uint8_t> s(DS_RECOVERY_HEADER_SIZE);
    ds_recovery_header_encode(vdisk, s.data());
    for (uint64_t id : {1, 2, 3}) {
      char rel[DS_DATA_FILE_PATH_SIZE];
      make_data_file_path_ex(id, rel, sizeof rel, false);
      struct stat st;
      EXPECT_EQ(stat((MountPoint(kA) + "/ds/data/" + rel).c_str(), &st), 0);
      ds_wire_time m = {uint64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec), 0};
      ds_wire_time c = {uint64_t(st.st_ctim.tv_sec), uint32_t(st.st_ctim.tv_nsec), 0};
      uint64_t fp = htole64(ds_recovery_fingerprint(&m, &c));
      s.insert(s.end(), reinterpret_cast<uint8_t *>(&fp), reinterpret_cast<uint8_t *>(&fp) + 8);
    }
    return s;
  };
  const std::vector<uint8_t> good = snapshot(kA), other = snapshot(kB);
  ASSERT_EQ(Hook("ds-vdisk-umount", kA), 0);
  std::vector<uint8_t> damaged = good;
  damaged[DS_RECOVERY_HEADER_OFF_CRC] ^= 1;
  struct {
    const char *what;
    std::vector<uint8_t> snap;
    const char *log;
    int rc;
  } cases[] = {
      {"another vDisk's", other,
       "Failed to read MDS snapshot: vDisk ID mismatch (expected 00000000000000a1, got 00000000000000b2)", -EINVAL},
      {"a damaged header", damaged, "Failed to read MDS snapshot: invalid CRC32 in the header", -EINVAL},
      {"no header", std::vector<uint8_t>(good.begin(), good.begin() + 8),
       "Failed to read MDS snapshot: no header (file is 8 bytes)", -EINVAL},
      {"every file known", good, "Found 3 file(s) in vDisk snapshot, 0 inconsistent file(s)", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TuvoLogCapture log;
    ASSERT_EQ(Mount(kA), 0);
    ASSERT_TRUE(log.wait_for("Replication recovery: waiting for MDS snapshot")) << log.all();
    InLoop([&] {
      ds_vdisk *v = ds_vdisk_mgr_get_vdisk(mgr_, kA);
      ASSERT_NE(v, nullptr);
      ASSERT_NE(v->recovery, nullptr);
      EXPECT_EQ(ds_repl_recovery_co_process_mds_snapshot(v->recovery, 0, c.snap.data(), uint32_t(c.snap.size()), true),
                0);
      ds_vdisk_mgr_put_vdisk(v);
    });
    ASSERT_TRUE(log.wait_for("Replication recovery: completed with rc=" + std::to_string(c.rc))) << log.all();
    EXPECT_TRUE(log.contains(c.log)) << log.all();
    InLoop([&] {
      ds_vdisk *v = ds_vdisk_mgr_get_vdisk(mgr_, kA);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(ds_repl_queue_len(v->queue), 0u);
      ds_vdisk_mgr_put_vdisk(v);
    });
    ASSERT_EQ(Unmount(kA), 0);
    EXPECT_EQ(log.contains("vDisk is fully replicated"), c.rc == 0) << log.all();
  }
}

TEST_F(DsVdiskMgrTest, FailingHooks) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  // The hook fails: its standard error in the log, -EIO, no unmount.
  Knob(kA, "mount.fail", "3\nfirst line\nsecond line\nthird line\n");
  {
    TuvoLogCapture log(QOV_LOG_WARN);
    EXPECT_EQ(Mount(kA), -EIO);
    for (const char *line : {"first line", "second line", "third line"})
      EXPECT_TRUE(log.has(std::string("ds-vdisk-mount: ") + line)) << log.all();
    EXPECT_TRUE(log.has("Subprocess ds-vdisk-mount exited with code 3")) << log.all();
  }
  EXPECT_FALSE(Mounted(kA));
  EXPECT_EQ(CallsLog(), Calls({{"mount", kA}}));
  unlink((images_ + "/" + Id(kA) + ".mount.fail").c_str());

  // The unmount hook fails: the instance is gone, the vDisk stays mounted.
  ASSERT_EQ(Mount(kA), 0);
  Knob(kA, "umount.fail", "1\n");
  {
    TuvoLogCapture log(QOV_LOG_ERROR);
    EXPECT_EQ(Unmount(kA), -EIO);
    EXPECT_TRUE(log.has("Cannot unmount vDisk 00000000000000a1, leaving it mounted")) << log.all();
  }
  EXPECT_TRUE(Mounted(kA));
  InLoop([&] { EXPECT_EQ(ds_vdisk_mgr_get_vdisk(mgr_, kA), nullptr); });

  // No hook at all: -EIO as well.
  ASSERT_EQ(tuvo_subprocess_set_program_dir("/nonexistent"), 0);
  TuvoLogCapture log(QOV_LOG_WARN);
  EXPECT_EQ(Mount(kB), -EIO);
  EXPECT_TRUE(log.has("ds-vdisk-mount: execve: No such file or directory")) << log.all();
}

// Hooks that only make a mount point (a tmpfs) and its marker: the data
// server makes its own directories, "ds" closed to others.
TEST_F(DsVdiskMgrTest, DataServerMakesItsDirectories) {
  if (!InHost()) return RunInHost();
  QovTmpDir hooks;
  std::string mp = "/mnt/vdisks/tarsel/tuvo/ds/$VDISK_ID";
  std::ofstream(hooks.path("ds-vdisk-mount"))
      << "#!/bin/sh\nmkdir -p " << mp << " && mount -t tmpfs tmpfs " << mp << " && printf 1 >" << mp << "/.mounted\n";
  std::ofstream(hooks.path("ds-vdisk-umount")) << "#!/bin/sh\numount " << mp << " && rmdir " << mp << "\n";
  for (const char *h : {"ds-vdisk-mount", "ds-vdisk-umount"}) ASSERT_EQ(chmod(hooks.path(h).c_str(), 0755), 0);
  ASSERT_EQ(tuvo_subprocess_set_program_dir(hooks.path().c_str()), 0);
  ASSERT_EQ(Mount(kA), 0);
  struct {
    const char *dir;
    mode_t mode;
  } dirs[] = {{"ds", 0700}, {"ds/control", 0755}, {"ds/data", 0755}};
  for (const auto &d : dirs) {
    struct stat st;
    ASSERT_EQ(stat((MountPoint(kA) + "/" + d.dir).c_str(), &st), 0) << d.dir;
    EXPECT_EQ(st.st_mode & 07777, d.mode) << d.dir;
  }
  EXPECT_EQ(ReadText(Control(kA, "vdisk_epoch")), "1\n");
  ASSERT_EQ(Unmount(kA), 0);
  EXPECT_FALSE(Mounted(kA));
}

// The hook mounted the vDisk but the instance cannot be built on it: the
// unmount hook runs.
TEST_F(DsVdiskMgrTest, FailureAfterTheHookUnmounts) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {{"ds/control", "a plain file"}});
  TuvoLogCapture log;
  EXPECT_LT(Mount(kA), 0);
  EXPECT_FALSE(Mounted(kA));
  EXPECT_EQ(CallsLog(), Calls({{"mount", kA}, {"umount", kA}}));
  InLoop([&] { EXPECT_EQ(ds_vdisk_mgr_get_vdisk(mgr_, kA), nullptr); });
}

// Two mounts of one id at once: one runs the hook, the other waits and
// finds it mounted.
TEST_F(DsVdiskMgrTest, ConcurrentMountsOfOneId) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  Knob(kA, "mount.delay", "0.3\n");
  TuvoLogCapture log;
  struct arg {
    ds_vdisk_mgr *mgr;
    int rc;
  } args[2] = {{mgr_, 1}, {mgr_, 1}};
  auto mount_co = [](void *p) {
    auto *a = static_cast<arg *>(p);
    a->rc = ds_vdisk_mgr_co_mount_vdisk(a->mgr, kA);
    return 0;
  };
  InLoop([&] {
    qov_co *co[2];
    for (int i = 0; i < 2; i++) ASSERT_EQ(qov_co_create(p_, mount_co, &args[i], nullptr, &co[i]), 0);
    for (auto *c : co) qov_co_join(c);
  });
  EXPECT_EQ(args[0].rc, 0);
  EXPECT_EQ(args[1].rc, 0);
  EXPECT_EQ(CallsLog(), Calls({{"mount", kA}}));
  EXPECT_TRUE(log.has("vDisk 00000000000000a1 is already mounted"));
}

TEST_F(DsVdiskMgrTest, UnmountWaitsForHeldReferences) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  ASSERT_EQ(Mount(kA), 0);
  TuvoLogCapture log;
  ds_vdisk *held = nullptr;
  struct arg {
    ds_vdisk_mgr *mgr;
    int rc;
    bool done;
  } a = {mgr_, 1, false};
  qov_co *co = nullptr;
  InLoop([&] {
    held = ds_vdisk_mgr_get_vdisk(mgr_, kA);
    ASSERT_NE(held, nullptr);
    auto unmount_co = [](void *p) {
      auto *a = static_cast<arg *>(p);
      a->rc = ds_vdisk_mgr_co_unmount_vdisk(a->mgr, kA);
      a->done = true;
      return 0;
    };
    ASSERT_EQ(qov_co_create(p_, unmount_co, &a, nullptr, &co), 0);
  });
  ASSERT_TRUE(log.wait_for("Waiting for vDisk 00000000000000a1 to be idle")) << log.all();
  InLoop([&] {
    EXPECT_FALSE(a.done);
    EXPECT_EQ(ds_vdisk_mgr_get_vdisk(mgr_, kA), nullptr) << "out of the map while it drains";
    EXPECT_FALSE(ds_vdisk_try_write_lock(held)) << "read-only";
    ds_vdisk_mgr_put_vdisk(held);
    qov_co_join(co);
  });
  EXPECT_EQ(a.rc, 0);
  EXPECT_FALSE(Mounted(kA));
}

TEST_F(DsVdiskMgrTest, PreheatingMakesEveryDirectoryAndUnmountCancelsIt) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kReplicated}, "2G");
  MakeImage(kB, {kReplicated}, "2G");
  TuvoLogCapture log;
  ASSERT_EQ(Mount(kA), 0);
  ASSERT_TRUE(log.wait_for("Pre-heating done, vDisk 00000000000000a1", std::chrono::minutes(2))) << log.all();
  std::string data = MountPoint(kA) + "/ds/data";
  EXPECT_EQ(ReadText(Control(kA, "preheated")), "");
  // 256 x 256 directories, each 0755 whatever the umask.
  FILE *f = popen(("find " + data + " -mindepth 2 -maxdepth 2 -type d | wc -l; find " + data +
                   " -mindepth 1 -type d ! -perm 0755 | wc -l")
                      .c_str(),
                  "r");
  char out[64] = {};
  size_t n = fread(out, 1, sizeof out - 1, f);
  pclose(f);
  EXPECT_EQ(std::string(out, n), "65536\n0\n");

  // Unmounted while it runs: cancelled, no marker.
  ASSERT_EQ(Mount(kB), 0);
  ASSERT_TRUE(log.wait_for("Pre-heating DS vDisk 00000000000000b2")) << log.all();
  ASSERT_EQ(Unmount(kB), 0);
  EXPECT_TRUE(log.has("Pre-heating cancelled, vDisk 00000000000000b2")) << log.all();
  ASSERT_EQ(Hook("ds-vdisk-mount", kB), 0);
  EXPECT_NE(access(Control(kB, "preheated").c_str(), F_OK), 0);
  ASSERT_EQ(Hook("ds-vdisk-umount", kB), 0);
}

// The service's shutdown: replication disabled (TEST opcode 1) or not,
// every vDisk made read-only, then the manager destroyed.
TEST_F(DsVdiskMgrTest, ShutdownLeavesVdisksMounted) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  ASSERT_EQ(Mount(kA), 0);
  TuvoLogCapture log;
  InLoop([&] {
    ds_vdisk_mgr_disable_replication(mgr_);
    ds_vdisk *v = ds_vdisk_mgr_get_vdisk(mgr_, kA);
    ASSERT_NE(v, nullptr);
    uint32_t slot;
    ASSERT_EQ(ds_repl_queue_reserve_slot(v->queue, &slot), 0);
    ds_replicated_change change{};
    ds_repl_queue_add_change(v->queue, slot, &change);
    EXPECT_EQ(ds_repl_queue_len(v->queue), 0u) << "a change of a vDisk with replication disabled is dropped";
    ds_vdisk_mgr_co_make_vdisks_read_only(mgr_);
    EXPECT_FALSE(ds_vdisk_try_write_lock(v));
    ds_vdisk_mgr_put_vdisk(v);
    ds_vdisk_mgr_co_destroy(mgr_);
  });
  mgr_ = nullptr;
  EXPECT_TRUE(log.has("Deactivating vDisks - done")) << log.all();
  EXPECT_TRUE(Mounted(kA));
  EXPECT_EQ(ReadText(Control(kA, "replicated")), "") << "a clean deactivation leaves the marker";
  EXPECT_EQ(CallsLog(), Calls({{"mount", kA}}));
}

// A change the delayed replicator still held when it went is lost with it:
// then no "replicated" marker, so that the next mount's recovery finds it.
TEST_F(DsVdiskMgrTest, ChangesDroppedAtShutdownLeaveNoMarker) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated});
  ASSERT_EQ(Mount(kA), 0);
  InLoop([&] {
    ds_vdisk *v = ds_vdisk_mgr_get_vdisk(mgr_, kA);
    ASSERT_NE(v, nullptr);
    ds_attrs attrs = ds_test_new_attrs(7);
    ds_file *f = nullptr;
    ASSERT_EQ(ds_vdisk_co_create_data_file(v, 7, &attrs, true, &f), 0);
    ASSERT_EQ(ds_async_repl_schedule_replication(v->async_repl, f, DS_ATTR_WRITE_MASK), 0);
    ds_vdisk_co_put_data_file(v, f);
    ds_vdisk_mgr_put_vdisk(v);
    // Before the replicator's 100 ms are up: nothing yields until then.
    ds_vdisk_mgr_co_destroy(mgr_);
  });
  mgr_ = nullptr;
  EXPECT_TRUE(Mounted(kA));
  EXPECT_NE(access(Control(kA, "replicated").c_str(), F_OK), 0);
}

// Power loss (file system shut down without flushing its log) right after
// a mount: the new epoch is there whole, and the "replicated" marker that
// the mount removed does not come back.
TEST_F(DsVdiskMgrTest, PowerLossRightAfterMount) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {kPreheated, kReplicated, {"ds/control/vdisk_epoch", "41\n"}});
  ASSERT_EQ(Mount(kA), 0);
  int rc = Sh(bin_ + "/tuvo-fs-shutdown " + MountPoint(kA));
  if (rc == 3) GTEST_SKIP() << "the file system cannot be shut down here";
  ASSERT_EQ(rc, 0);
  InLoop([&] { ds_vdisk_mgr_co_destroy(mgr_); });  // the marker it tries to make is lost
  mgr_ = nullptr;
  ASSERT_EQ(Hook("ds-vdisk-umount", kA), 0);
  ASSERT_EQ(Hook("ds-vdisk-mount", kA), 0);
  EXPECT_EQ(ReadText(Control(kA, "vdisk_epoch")), "42\n");
  EXPECT_NE(access(Control(kA, "replicated").c_str(), F_OK), 0) << "the marker came back";
  ASSERT_EQ(Hook("ds-vdisk-umount", kA), 0);
}

}  // namespace
