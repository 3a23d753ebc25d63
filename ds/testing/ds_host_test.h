// Test support: cases of the data server that run inside a simulated host
// (devcluster/host/devhost.h), where the vDisks are loop-mounted ext4
// images mounted by the stand-in hooks and "/run", "/mnt/vdisks" belong to
// the host.
//
// A case written as
//   TEST_F(SomeFixture, Name) {       // SomeFixture derives from DsHostTest
//     if (!InHost()) return RunInHost();
//     ... the body, in host "ds1" ...
//   }
// runs twice. Outside (the test process ctest starts), it makes a cluster
// with host "ds1", the link "/run/tarsel/tuvo/ds/scripts" to the stand-in
// hooks and an image directory, and runs this same test binary inside the
// host, filtered to this one case; the inner run's exit status is the
// case's result, its output is shown on failure. Inside, SetUp starts an
// event loop and the body runs as root in the host. The cluster ends with
// the case (also when the test process dies): no mount, loop device or
// process stays behind.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/tuvo_co_permit.h"
#include "common/tuvo_subprocess.h"
#include "common/tuvo_vdisk_layout.h"
#include "devcluster/host/devhost.h"
#include "ds/ds_async_repl.h"
#include "ds/ds_file.h"
#include "ds/ds_file_cache.h"
#include "ds/ds_repl_queue.h"
#include "ds/ds_repl_recovery.h"
#include "ds/ds_vdisk_mgr.h"
#include "ds/handlers/ds_handlers.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

class DsHostTest : public LoopTest {
 protected:
  static constexpr const char *kHost = "ds1";
  static constexpr const char *kImagesEnv = "TUVO_DS_HOST_IMAGES";
  static constexpr const char *kBinEnv = "TUVO_DS_HOST_BIN";

  static bool InHost() { return getenv(kImagesEnv) != nullptr; }

  void SetUp() override {
    if (!InHost()) return;
    images_ = getenv(kImagesEnv);
    bin_ = getenv(kBinEnv) ? getenv(kBinEnv) : "";
    file_jobs_ = 16;
    LoopTest::SetUp();
  }
  void TearDown() override {
    if (InHost()) LoopTest::TearDown();
  }

  // The outer half of a case (see the head of this file).
  void RunInHost() {
    DevCluster cluster;
    ASSERT_EQ(cluster.Create(), 0);
    ASSERT_EQ(cluster.Up(kHost), 0);
    ASSERT_EQ(cluster.LinkDsScripts(kHost), 0);
    QovTmpDir tmp;
    std::string images = tmp.path("images");
    ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
    ASSERT_EQ(cluster.WriteFile(kHost, "/etc/tarsel/devcluster/vdisk_image_dir", images + "\n"), 0);
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    DevHostResult r = cluster.Run(kHost, {"env", std::string(kImagesEnv) + "=" + images,
                                          std::string(kBinEnv) + "=" + cluster.Bin(""), self,
                                          std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    EXPECT_EQ(cluster.Down(kHost), 0);  // before the images go
  }

  // ---- Inside the host ----------------------------------------------------------
 public:
  static std::string Id(uint64_t id) {
    char b[17];
    snprintf(b, sizeof b, "%016lx", (unsigned long)id);
    return b;
  }
 protected:
  static std::string MountPoint(uint64_t id) { return "/mnt/vdisks/tarsel/tuvo/ds/" + Id(id); }
  std::string Image(uint64_t id) const { return images_ + "/" + Id(id) + ".img"; }

  // Runs `cmd` with sh; its exit status.
  static int Sh(const std::string &cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The image of vDisk `id` (sparse ext4 of `size`), holding the files of
  // `files` ({path, text}; "ds/control/preheated" and the like), made with
  // tuvo-devhost. A full pre-heating needs more than 1G: ext4 gives such an
  // image 65536 inodes, and the data directories alone take 65792.
  void MakeImage(uint64_t id, const std::vector<std::pair<std::string, std::string>> &files,
                 const std::string &size = "1G") {
    QovTmpDir tree;
    for (const auto &[path, text] : files) {
      std::filesystem::path p = tree.path(path);
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
    std::string from = files.empty() ? "" : " --from " + tree.path();
    ASSERT_EQ(Sh(bin_ + "/tuvo-devhost mkimage " + Image(id) + " --size " + size + from + " >/dev/null"), 0);
  }
  // The journal directory of vDisk `id` as the vDisk tool links it:
  // "<id>.journal" in the image directory (the stand-in hook links
  // "ds/journal" to it when it exists).
  std::string JournalDir(uint64_t id) const { return images_ + "/" + Id(id) + ".journal"; }
  std::string JournalImage(uint64_t id) const { return images_ + "/" + Id(id) + ".journal.img"; }
  // Makes that directory the root of an ext4 image of its own, mounted: the
  // journal is opened O_DIRECT (which tmpfs refuses), and a power loss can
  // hit its file system apart from the vDisk's. The host's end unmounts it.
  void MakeJournal(uint64_t id) {
    ASSERT_EQ(Sh(bin_ + "/tuvo-devhost mkimage " + JournalImage(id) + " --size 64M >/dev/null"), 0);
    ASSERT_EQ(mkdir(JournalDir(id).c_str(), 0700), 0);
    ASSERT_EQ(MountJournal(id), 0);
  }
  int MountJournal(uint64_t id) { return Sh("mount -o loop " + JournalImage(id) + " " + JournalDir(id)); }
  int UnmountJournal(uint64_t id) { return Sh("umount " + JournalDir(id)); }
  // The journal file itself.
  std::string JournalFile(uint64_t id) const { return JournalDir(id) + "/ds.rjournal"; }
  // A knob of the stand-in hooks (ds-vdisk-common.sh).
  void Knob(uint64_t id, const std::string &name, const std::string &text) {
    std::ofstream(images_ + "/" + Id(id) + "." + name) << text;
  }
  std::string CallsLog() const { return ReadText(images_ + "/calls.log"); }
  static std::string ReadText(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool Mounted(uint64_t id) { return Sh("mountpoint -q " + MountPoint(id)) == 0; }

  std::string images_, bin_;
};

// A vDisk manager inside the host (with its file cache, replication
// managers and permits), hooks and mount directory as in production.
class DsMgrHostTest : public DsHostTest {
 protected:
  void SetUp() override {
    DsHostTest::SetUp();
    if (!InHost()) return;
    BeforeManager();
    ASSERT_EQ(tuvo_subprocess_set_program_dir(DS_SCRIPTS_DIR), 0);
    tuvo_set_vdisk_mount_dir(DS_VDISK_MOUNT_DIR);
    ds_file_enable_direct_io();
    tuvo_co_permit_pool_init(&permits_, 4);
    ds_repl_recovery_init(&permits_);
    InLoop([&] {
      cache_mgr_ = ds_file_cache_create_mgr({1000, 900}, &ds_file_cache_file_ops);
      repl_mgr_ = ds_repl_mgr_create(1000);
      async_mgr_ = ds_async_repl_mgr_create();
      ASSERT_EQ(ds_vdisk_mgr_co_create(&params_, cache_mgr_, repl_mgr_, async_mgr_, &permits_, &mgr_), 0);
    });
  }
  // What a case needs in place before the manager is made (the service's
  // start order: metrics first; other parameters).
  virtual void BeforeManager() {}

  void TearDown() override {
    if (InHost()) {
      InLoop([&] {
        ds_vdisk_mgr_co_destroy(mgr_);
        ds_async_repl_mgr_destroy(async_mgr_);
        ds_repl_mgr_destroy(repl_mgr_);
        ds_file_cache_co_destroy_mgr(cache_mgr_);
      });
    }
    DsHostTest::TearDown();
  }

  int Mount(uint64_t id) {
    int rc = 0;
    InLoop([&] { rc = ds_vdisk_mgr_co_mount_vdisk(mgr_, id); });
    return rc;
  }
  int Unmount(uint64_t id) {
    int rc = 0;
    InLoop([&] { rc = ds_vdisk_mgr_co_unmount_vdisk(mgr_, id); });
    return rc;
  }
  std::string Control(uint64_t id, const std::string &name) { return MountPoint(id) + "/ds/control/" + name; }
  // Runs a stand-in hook the way the data server does, outside the manager.
  int Hook(const char *hook, uint64_t id) { return Sh("VDISK_ID=" + Id(id) + " " DS_SCRIPTS_DIR "/" + hook); }

  // Queues of 100 changes, journals of 1 MiB checkpointed every 2 s,
  // damaged journals make the vDisk read-only, the handlers' replay.
  ds_vdisk_mgr_params params_ = {100, 1 << 20, 2000, DS_JOURNAL_READ_ONLY, 64, ds_co_replay};
  tuvo_co_permit_pool permits_;
  ds_file_cache_mgr *cache_mgr_ = nullptr;
  ds_repl_mgr *repl_mgr_ = nullptr;
  ds_async_repl_mgr *async_mgr_ = nullptr;
  ds_vdisk_mgr *mgr_ = nullptr;
};
