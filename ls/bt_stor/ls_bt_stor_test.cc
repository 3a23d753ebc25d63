// The lock store's open, start-up commit and close: a missing directory is
// made and a new store created in it, the store is found again, a
// directory holding only the index is a new store, a second opener of the
// directory is refused, and a start-up that does not complete the store
// leaves it not ready (and still closable).
#include "ls/bt_stor/ls_bt_stor.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_stats.h"
#include "platform/qov_io/testing/qov_test_log.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "stor/testing/stor_test_util.h"

namespace {

class LsBtStorTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    stor_dir_ = dir_.path("stor");
  }
  void TearDown() override {
    for (auto &s : srvs_) {
      Close(s.get());
      ls_statistics_destroy(s->stats);
      delete s->cfg;
    }
    LoopTest::TearDown();
  }

  // A server object for the store in stor_dir_.
  ls_srv *NewSrv() {
    auto s = std::make_unique<ls_srv>();
    s->p = p_;
    s->cfg = new ls_config;
    ls_config_merge_defaults(s->cfg);
    s->cfg->stor_dir = stor_dir_;
    EXPECT_EQ(ls_statistics_create(p_, dir_.path("run").c_str(), "share1", &s->stats), 0);
    srvs_.push_back(std::move(s));
    return srvs_.back().get();
  }
  int Open(ls_srv *s, const qov_stor_files *files = qov_stor_files_local()) {
    return RunCo([&] { return ls_init_bt_storage_files(s, files); });
  }
  int WaitStartup(ls_srv *s) {
    return RunCo([&] { return ls_bt_stor_wait_startup(s); });
  }
  // Closes, retrying while the engine is busy, as the shutdown does.
  void Close(ls_srv *s) {
    RunCo([&] {
      while (ls_bt_storage_fini(s) < 0) qov_co_yield();
      return 0;
    });
  }

  QovTmpDir dir_;
  std::string stor_dir_;
  std::vector<std::unique_ptr<ls_srv>> srvs_;
};

TEST_F(LsBtStorTest, CreatesInAMissingDirectoryAndFindsTheStoreAgain) {
  ls_srv *s = NewSrv();
  {
    QovLogCapture log;
    ASSERT_EQ(Open(s), 0) << log.all();
    EXPECT_TRUE(log.has("Creating new lock server bt storage at " + stor_dir_)) << log.all();
    struct stat st;
    ASSERT_EQ(stat(stor_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ls_bt_stor_btree_stor(s)->nindex, uint32_t(LS_BT_NTREES));
    ASSERT_EQ(WaitStartup(s), 0);
    EXPECT_TRUE(log.contains("ls bt storage startup completed")) << log.all();
  }
  // A second opener of the directory while the store is open.
  ls_srv *other = NewSrv();
  {
    QovLogCapture log;
    EXPECT_EQ(Open(other), -1);
    EXPECT_TRUE(log.contains("Failed to initialize lock server bt storage")) << log.all();
    EXPECT_EQ(other->stor, nullptr);
  }
  Close(s);
  EXPECT_EQ(s->stor, nullptr);
  {
    QovLogCapture log;
    ASSERT_EQ(Open(s), 0) << log.all();
    EXPECT_TRUE(log.has("Using old lock server bt storage at " + stor_dir_)) << log.all();
    ASSERT_EQ(WaitStartup(s), 0);
  }
  Close(s);
  // Only the index (its data path gone): a new store over it.
  ASSERT_EQ(unlink((stor_dir_ + "/" LS_BT_STOR_DATA).c_str()), 0);
  QovLogCapture log;
  ASSERT_EQ(Open(s), 0) << log.all();
  EXPECT_TRUE(log.has("Creating new lock server bt storage at " + stor_dir_)) << log.all();
  EXPECT_EQ(WaitStartup(s), 0);
}

TEST_F(LsBtStorTest, StorageDirectoryThatIsAFile) {
  std::ofstream(stor_dir_) << "x";
  ls_srv *s = NewSrv();
  QovLogCapture log;
  EXPECT_EQ(Open(s), -1);
  EXPECT_TRUE(log.has(stor_dir_ + " exists but is not a directory")) << log.all();
  EXPECT_TRUE(log.has("Failed to prepare storage directory: " + stor_dir_)) << log.all();
}

// A start-up that does not complete the store leaves it not ready (and
// closable), so the server must not serve: the start-up commit's journal
// write fails, or the commit is durable but the store's link cannot be
// made (the directory went away under it).
TEST_F(LsBtStorTest, StartupThatDoesNotCompleteTheStoreIsNotReady) {
  for (bool write_fails : {true, false}) {
    SCOPED_TRACE(write_fails ? "journal write fails" : "directory gone");
    ASSERT_EQ(mkdir(stor_dir_.c_str(), 0700), 0);
    MemFs fs;
    bool committing = false;
    const std::string journal = stor_dir_ + "/" LS_BT_STOR_LOG ".j0";
    fs.before_op = [&](const char *op, const std::string &path, uint64_t off) {
      if (path != journal) return;
      if (!strcmp(op, "write") && off >= 4096 && !committing) {  // behind the journal's header
        committing = true;
        if (write_fails) fs.FailWritesFrom(1, EIO);
      }
      if (!strcmp(op, "sync") && committing && !write_fails) rmdir(stor_dir_.c_str());
    };
    ls_srv *s = NewSrv();
    QovLogCapture log;
    ASSERT_EQ(Open(s, fs.files()), 0) << log.all();
    EXPECT_EQ(WaitStartup(s), -1);
    EXPECT_TRUE(log.contains("ls bt storage startup failed")) << log.all();
    EXPECT_FALSE(log.contains("ls bt storage startup completed")) << log.all();
    fs.before_op = nullptr;
    Close(s);
    EXPECT_EQ(s->stor, nullptr);
    rmdir(stor_dir_.c_str());
  }
}

}  // namespace
