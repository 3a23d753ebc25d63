// Log manager: the control block and its faults, reset at open, replay
// order and failures, the checkpoint switch, and the state a crash leaves at
// each step of a checkpoint.
#include "stor/qov_stor_log.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qov_io/co_sync.h"
#include "stor/qov_stor_log_format.h"
#include "stor/journal_format.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "stor/testing/stor_test_util.h"

namespace {

// One log record: header + body.
std::string Rec(uint16_t type, const std::string &body) {
  qov_stor_rec_hdr h{type, 0, uint32_t(body.size())};
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

struct Replayed {
  std::vector<std::string> recs;
  int fail_at = -1;  // the callback refuses this record (index)
  static int Cb(void *arg, const void *rec, uint32_t len) {
    auto *r = static_cast<Replayed *>(arg);
    r->recs.emplace_back(static_cast<const char *>(rec), len);
    return int(r->recs.size()) - 1 == r->fail_at ? 1 : 0;
  }
};

class StorLogTest : public LoopTest {
 protected:
  void TearDown() override {
    if (open_) qov_stor_log_close(&log_);
    LoopTest::TearDown();
  }
  int Open(bool create) {
    int rc = qov_stor_log_open_fm(&log_, p_, "s", create, fs_->mgr());
    open_ = rc == 0;
    return rc;
  }
  void Close() {
    qov_stor_log_close(&log_);
    open_ = false;
  }
  int Replay(Replayed *out, MemFs *fs = nullptr) {
    return qov_stor_log_replay_fm(p_, "s", Replayed::Cb, out, (fs ? fs : fs_.get())->mgr());
  }
  // Adds one record per string and commits them as one transaction;
  // waits until they are durable.
  void Commit(const std::vector<std::string> &recs) {
    InLoop([&] {
      struct W {
        qov_co_event ev;
        size_t left;
      } w;
      qov_co_event_init(&w.ev);
      w.left = recs.size();
      for (auto &r : recs) {
        journal_piece pc = {r.data(), r.size()};
        qov_stor_log_add(&log_, &pc, 1,
                         [](journal *, void *arg, int status, const void *, uint32_t) {
                           auto *ww = static_cast<W *>(arg);
                           EXPECT_EQ(status, 0);
                           if (--ww->left == 0) qov_co_event_set(&ww->ev);
                         },
                         &w);
      }
      qov_stor_log_commit(&log_);
      qov_co_event_wait(&w.ev);
      qov_co_event_fini(&w.ev);
    });
  }
  // Completes a checkpoint and returns its status.
  int Complete() {
    int status = -100;
    InLoop([&] {
      struct W {
        qov_co_event ev;
        int *status;
      } w{{}, &status};
      qov_co_event_init(&w.ev);
      qov_stor_log_chkpt_complete(&log_,
                                  [](void *arg, int st) {
                                    auto *ww = static_cast<W *>(arg);
                                    *ww->status = st;
                                    qov_co_event_set(&ww->ev);
                                  },
                                  &w);
      qov_co_event_wait(&w.ev);
      qov_co_event_fini(&w.ev);
    });
    return status;
  }
  void SetCtl(MemFs *fs, int32_t head) {
    auto &b = fs->Bytes("s.j");
    ASSERT_GE(b.size(), 16u);
    memcpy(b.data() + 12, &head, 4);
  }

  std::unique_ptr<MemFs> fs_ = std::make_unique<MemFs>();
  qov_stor_log log_{};
  bool open_ = false;
};

TEST_F(StorLogTest, NewLogResetsToTwoEmptyJournalsWithHeadZero) {
  ASSERT_EQ(Open(true), 0);
  EXPECT_EQ(qov_stor_log_head(&log_), 0);
  EXPECT_EQ(log_.active, 0u);
  ASSERT_TRUE(fs_->Exists("s.j0") && fs_->Exists("s.j1"));
  auto &ctl = fs_->Bytes("s.j");
  ASSERT_EQ(ctl.size(), 64u);
  EXPECT_EQ(qov_stor_get64(ctl.data()), QOV_STOR_LOG_MAGIC);
  EXPECT_EQ(journal_get32(ctl.data() + 8), 1u);
  Close();
  Replayed r;
  EXPECT_EQ(Replay(&r), 0);
  EXPECT_TRUE(r.recs.empty());
}

TEST_F(StorLogTest, ReopenDropsWhatTheLogHeld) {
  ASSERT_EQ(Open(true), 0);
  Commit({Rec(1, "a"), Rec(1, "b")});
  Close();
  Replayed before;
  ASSERT_EQ(Replay(&before), 0);
  EXPECT_EQ(before.recs, (std::vector<std::string>{Rec(1, "a"), Rec(1, "b")}));
  ASSERT_EQ(Open(false), 0);  // the store has applied and synced the replay
  Close();
  Replayed after;
  EXPECT_EQ(Replay(&after), 0);
  EXPECT_TRUE(after.recs.empty());
}

TEST_F(StorLogTest, BadControlBlockFailsReplayAndOpenWithEinval) {
  struct Case {
    const char *name;
    size_t off;
    std::vector<uint8_t> bytes;  // written at off; empty: truncate the file to off
    int rc;
    const char *says;  // in the log
  } cases[] = {
      {"wrong magic", 0, {0x01}, -EINVAL, "invalid control block: bad magic"},
      {"version 2", 8, {2, 0, 0, 0}, -EINVAL, "invalid control block: bad version"},
      {"head 2", 12, {2, 0, 0, 0}, -EINVAL, "invalid control block: bad head"},
      {"short control block", 40, {}, -EINVAL, "failed to read control block: 40 bytes read"},
      {"head -1 replays nothing", 12, {0xff, 0xff, 0xff, 0xff}, 0, "empty control block"},
  };
  for (auto &c : cases) {
    fs_ = std::make_unique<MemFs>();
    ASSERT_EQ(Open(true), 0) << c.name;
    Commit({Rec(1, "x")});
    Close();
    auto &b = fs_->Bytes("s.j");
    if (c.bytes.empty())
      b.resize(c.off);
    else
      memcpy(b.data() + c.off, c.bytes.data(), c.bytes.size());
    Replayed r;
    LogCapture log;
    EXPECT_EQ(Replay(&r), c.rc) << c.name;
    EXPECT_TRUE(r.recs.empty()) << c.name;
    EXPECT_TRUE(log.contains(c.says)) << c.name;
  }
}

TEST_F(StorLogTest, ReplayToleratesAMissingOtherJournalButNotAMissingHead) {
  struct Case {
    const char *name;
    const char *remove;
    int rc;
    size_t recs;
  } cases[] = {
      {"other journal missing", "s.j1", 0, 1},
      {"head journal missing", "s.j0", -ENOENT, 0},
      {"control block missing", "s.j", -ENOENT, 0},
  };
  for (auto &c : cases) {
    fs_ = std::make_unique<MemFs>();
    ASSERT_EQ(Open(true), 0) << c.name;
    Commit({Rec(1, "x")});
    Close();
    qov_gio_fop *op = fs_->mgr()->ops->op_alloc(fs_->mgr(), c.remove);
    ASSERT_EQ(qov_gio_co_remove(op), 0);
    fs_->mgr()->ops->op_free(op);
    Replayed r;
    EXPECT_EQ(Replay(&r), c.rc) << c.name;
    EXPECT_EQ(r.recs.size(), c.recs) << c.name;
  }
}

TEST_F(StorLogTest, FailedOrMalformedRecordFailsReplayButTheRestIsDelivered) {
  ASSERT_EQ(Open(true), 0);
  std::string bad_zero = Rec(1, "zz");
  bad_zero[2] = 1;  // the zero field
  std::string bad_len = Rec(1, "ll");
  bad_len[4] = 9;  // length field != record length - 8
  Commit({Rec(1, "a"), bad_zero, Rec(1, "b"), bad_len, "short", Rec(16, "c")});
  Close();
  Replayed ok;
  EXPECT_EQ(Replay(&ok), -1);  // malformed records are not delivered
  EXPECT_EQ(ok.recs, (std::vector<std::string>{Rec(1, "a"), Rec(1, "b"), Rec(16, "c")}));
  Replayed refusing;
  refusing.fail_at = 0;
  EXPECT_EQ(Replay(&refusing), -1);
  EXPECT_EQ(refusing.recs.size(), 3u);
}

TEST_F(StorLogTest, CheckpointsAlternateJournalsAndReplayReadsHeadFirst) {
  ASSERT_EQ(Open(true), 0);
  Commit({Rec(1, "g0")});
  struct Step {
    int active_after_start, head_after_complete;
  } steps[] = {{1, 1}, {0, 0}, {1, 1}};
  int n = 0;
  for (auto &s : steps) {
    Commit({Rec(16, "ck" + std::to_string(n))});
    InLoop([&] { qov_stor_log_chkpt_start(&log_); });
    EXPECT_EQ(int(log_.active), s.active_after_start) << n;
    EXPECT_NE(qov_stor_log_head(&log_), int(log_.active)) << n;  // (L1)
    Commit({Rec(1, "after" + std::to_string(n))});
    EXPECT_EQ(Complete(), 0) << n;
    EXPECT_EQ(qov_stor_log_head(&log_), s.head_after_complete) << n;
    EXPECT_EQ(int(log_.active), s.head_after_complete) << n;
    n++;
  }
  EXPECT_GT(qov_stor_log_total_size(&log_), 0u);
  Close();
  // Only what followed the last checkpoint's switch is left.
  Replayed r;
  EXPECT_EQ(Replay(&r), 0);
  EXPECT_EQ(r.recs, (std::vector<std::string>{Rec(1, "after2")}));
}

// The state a crash leaves at each step of the checkpoint routine, built on
// the files as they stood when the routine started; replay must give the
// history in order (old journal: everything up to its checkpoint record;
// new: what followed), or, once the head names the new journal, the new
// journal first and then whatever of the old one is still readable.
TEST_F(StorLogTest, CrashAtEachStepOfTheCheckpointRoutine) {
  ASSERT_EQ(Open(true), 0);
  Commit({Rec(1, "old-blk")});
  Commit({Rec(16, "ckpt")});
  InLoop([&] { qov_stor_log_chkpt_start(&log_); });
  Commit({Rec(1, "new-blk")});
  // Everything committed is synced; a crash keeps it whatever the seed.
  std::unique_ptr<MemFs> at_start = fs_->Crash(1);
  std::vector<std::string> old_recs = {Rec(1, "old-blk"), Rec(16, "ckpt")};
  std::vector<std::string> new_recs = {Rec(1, "new-blk")};
  auto cat = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char *name;
    int head;                    // control block after the crash
    int old_state;               // 0 intact, 1 missing, 2 empty, 3 torn header
    std::vector<std::string> want;
  } cases[] = {
      {"before the control block write", 0, 0, cat(old_recs, new_recs)},
      {"after the control block write", 1, 0, cat(new_recs, old_recs)},
      {"old journal removed", 1, 1, new_recs},
      {"old journal created empty", 1, 2, new_recs},
      {"old journal header torn", 1, 3, new_recs},
  };
  for (auto &c : cases) {
    std::unique_ptr<MemFs> fs = at_start->Crash(2);
    SetCtl(fs.get(), c.head);
    if (c.old_state == 1) {
      qov_gio_fop *op = fs->mgr()->ops->op_alloc(fs->mgr(), "s.j0");
      ASSERT_EQ(qov_gio_co_remove(op), 0);
      fs->mgr()->ops->op_free(op);
    } else if (c.old_state == 2) {
      fs->Bytes("s.j0").clear();
    } else if (c.old_state == 3) {
      fs->Bytes("s.j0")[100] ^= 0xff;
    }
    Replayed r;
    EXPECT_EQ(Replay(&r, fs.get()), 0) << c.name;
    EXPECT_EQ(r.recs, c.want) << c.name;
  }
  EXPECT_EQ(Complete(), 0);
  Replayed done;
  Close();
  EXPECT_EQ(Replay(&done), 0);
  EXPECT_EQ(done.recs, new_recs);
}

TEST_F(StorLogTest, FailedCheckpointStepReachesTheCompletionAsItsStatus) {
  struct Case {
    const char *name;
    int failing_write;  // 1: control block, 2: header of the recreated journal
    int err, status, head;
  } cases[] = {
      {"control block write, no space", 1, ENOSPC, 5, 0},
      {"control block write, I/O error", 1, EIO, 6, 0},
      {"journal header write, no memory", 2, ENOMEM, 33, 1},
  };
  for (auto &c : cases) {
    fs_ = std::make_unique<MemFs>();
    ASSERT_EQ(Open(true), 0) << c.name;
    Commit({Rec(16, "ckpt")});
    InLoop([&] { qov_stor_log_chkpt_start(&log_); });
    fs_->FailWritesFrom(c.failing_write, c.err);
    EXPECT_EQ(Complete(), c.status) << c.name;
    fs_->FailWritesFrom(0, 0);
    EXPECT_EQ(qov_stor_log_head(&log_), c.head) << c.name;
    Close();  // also releases the prepared journal
  }
}

// Production file manager on a real directory: files are 0600, and every
// journal creation and removal and the control block's creation sync the
// directory.
TEST_F(StorLogTest, RealFilesSyncTheirDirectory) {
  QovTmpDir dir;
  std::string base = dir.path() + "/ls_btstor";
  qov_local_file_mgr m;
  ASSERT_EQ(qov_local_file_mgr_init(&m, p_, 1), 0);
  static int syncs;
  syncs = 0;
  m.sync_dir = [](const char *path) {
    syncs++;
    return qov_local_file_sync_dir(path);
  };
  qov_stor_log log{};
  ASSERT_EQ(qov_stor_log_open_fm(&log, p_, base.c_str(), true, &m.gio), 0);
  // create B.j; remove + create of B.j0 and B.j1 (no removal of a missing file)
  EXPECT_EQ(syncs, 3);
  struct stat st;
  ASSERT_EQ(stat((base + ".j0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  qov_stor_log_close(&log);
  qov_local_file_mgr_fini(&m);

  ASSERT_EQ(qov_stor_log_open(&log, p_, base.c_str(), false), 0);
  InLoop([&] { qov_stor_log_chkpt_start(&log); });
  int status = -100;
  InLoop([&] {
    qov_co_event ev;
    qov_co_event_init(&ev);
    std::pair<int *, qov_co_event *> w{&status, &ev};
    qov_stor_log_chkpt_complete(&log,
                                [](void *arg, int s) {
                                  auto *ww = static_cast<std::pair<int *, qov_co_event *> *>(arg);
                                  *ww->first = s;
                                  qov_co_event_set(ww->second);
                                },
                                &w);
    qov_co_event_wait(&ev);
    qov_co_event_fini(&ev);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qov_stor_log_head(&log), 1);
  qov_stor_log_close(&log);
  Replayed r;
  EXPECT_EQ(qov_stor_log_replay(p_, base.c_str(), Replayed::Cb, &r), 0);
}

}  // namespace
