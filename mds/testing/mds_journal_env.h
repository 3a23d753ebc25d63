// Test support of the metadata journal (header-only, GoogleTest): a test
// volume with its "mds/state" directory, a journal directory and a
// journal, and the cluster version the journal reads.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/tuvo_cluster_version.h"
#include "mds/journal/mds_journal.h"
#include "mds/journal/mds_journal_change.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_fs_object.h"
#include "mds/testing/mds_test_env.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

// Sets the process's cluster version (2: journals write records, below
// 2: placeholders).
inline void mds_test_set_cluster_version(int v) {
  QovTmpDir dir;
  std::string path = dir.path("cluster_version");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  std::string text = std::to_string(v) + "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  ASSERT_EQ(tuvo_load_cluster_version(path.c_str()), 0);
}

// The journal steps of a synthetic change in `dir` (a record to append, or
// in a replay its LSN); syncing `dir` stands in for the journal.
inline mds_journal_change mds_test_change_of(mds_fs_object *dir, const mds_jrec *rec, int rec_rc,
                                             uint64_t replay_lsn) {
  mds_journal_change c{};
  c.rec = replay_lsn ? nullptr : rec;
  c.rec_rc = rec_rc;
  c.replay_lsn = replay_lsn;
  c.dir = dir;
  c.sync[0] = dir;
  c.append_failed = "Failed to write to journal, falling back to fsync: %s (errno %d)";
  c.sync_failed[0] = "Failed to sync parent: %s (errno %d)";
  c.revision_failed = "Failed to update revision xattr: %s (errno %d)";
  return c;
}

// The replay rule for a synthetic CREATE or REMOVE record, then
// redo(dir, record, lsn); a gone directory makes the record a no-op, and
// so does -ENOENT from redo (the change reached the disk before).
using mds_test_redo_fn = int (*)(mds_fs_object *dir, const mds_jrec_view &view, uint64_t lsn);
inline int mds_test_replay_synth(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v, mds_test_redo_fn redo) {
  mds_jrec_view view;
  int rc = mds_jrec_parse(rec, len, &view);
  if (rc < 0) return rc;
  mds_fs_object *dir = nullptr;
  rc = mds_replay_lookup_dir(v, &view.dir, "parent", &dir);
  if (rc != 0) return rc > 0 ? 0 : rc;
  rc = mds_replay_already_applied(dir, lsn);
  if (rc == 0) rc = redo(dir, view, lsn);
  mds_fs_object_unpin(dir);
  return rc == -ENOENT || rc > 0 ? 0 : rc;
}

// Opens (making it and its parents) the directory `rel` below `dirfd`.
inline int mds_test_open_dir(int dirfd, const std::string &rel) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = rel.find('/', pos + 1);
    mkdirat(dirfd, rel.substr(0, pos).c_str(), 0755);
  }
  return openat(dirfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A volume over "t" of a base directory on ext4 (a scratch directory of
// its own, or one the test gives, such as an MdsExt4Image's), with
// "mds/state" beside it, a journal directory "j" (in the base, or in
// `jbase` when given: a file system of its own) and a journal instance;
// the volume's journal pointer is set. ok() says whether all of it could
// be made. Reopen() starts again with an empty cache, as after a restart.
class MdsJournalVolume {
 public:
  explicit MdsJournalVolume(const std::string &base = "", uint64_t size = 1 << 20,
                            uint32_t interval_ms = 3600000, const std::string &jbase = "")
      : jbase_(jbase), size_(size), interval_ms_(interval_ms) {
    if (base.empty()) {
      own_ = std::make_unique<MdsExt4Dir>();
      base_ = own_->path();
    } else {
      base_ = base;
    }
    if (!base_.empty()) Open();
  }
  ~MdsJournalVolume() { Close(); }
  MdsJournalVolume(const MdsJournalVolume &) = delete;
  MdsJournalVolume &operator=(const MdsJournalVolume &) = delete;

  void Open() {
    int base_fd = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) return;
    vol_.tmp_fd = -1;
    vol_.tree_fd = mds_test_open_dir(base_fd, "t");
    state_fd_ = mds_test_open_dir(base_fd, "mds/state");
    int jbase_fd = jbase_.empty() ? -1 : open(jbase_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    jdir_fd_ = mds_test_open_dir(jbase_.empty() ? base_fd : jbase_fd, "j");
    if (jbase_fd >= 0) close(jbase_fd);
    close(base_fd);
    struct stat st;
    if (vol_.tree_fd < 0 || state_fd_ < 0 || jdir_fd_ < 0 || fstat(vol_.tree_fd, &st) != 0) return;
    vol_.tree_dev = st.st_dev;
    vol_.tree_ino = st.st_ino;
    mds_cache_limits limits = {0, 0};
    vol_.cache = mds_cache_create(&limits);
    mds_journal_config cfg = {size_, interval_ms_, state_fd_};
    if (mds_journal_create_instance(&cfg, &j_) != 0) j_ = nullptr;
    vol_.journal = j_;
  }
  void Close() {
    DrainDirty();
    if (j_) {
      mds_journal_stop_checkpointer(j_);
      mds_journal_close(j_);
      mds_journal_destroy_instance(j_);
    }
    j_ = nullptr;
    mds_cache_destroy(vol_.cache);
    vol_.cache = nullptr;
    for (int *fd : {&vol_.tree_fd, &state_fd_, &jdir_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  void Reopen() {
    Close();
    Open();
  }

  bool ok() const { return j_ != nullptr && vol_.cache != nullptr; }
  mds_journal *j() { return j_; }
  tuvo_volume *vol() { return &vol_; }
  int tree() const { return vol_.tree_fd; }
  int jdir() const { return jdir_fd_; }
  int state() const { return state_fd_; }
  const std::string &base() const { return base_; }
  int open_journal(int mode) { return mds_journal_open(j_, jdir_fd_, MDS_JOURNAL_NAME, mode); }

  // Forgets every dirty mark (the cache must be clean before it goes).
  void DrainDirty() {
    mds_cache *c = vol_.cache;
    if (!c) return;
    uint64_t largest;
    mds_dset_snapshot_create(c, &largest);
    mds_dset_entry e[16];
    size_t n;
    while ((n = mds_dset_snapshot_read(c, e, 16)) > 0)
      for (size_t i = 0; i < n; i++)
        if (mds_fs_object *o = mds_cache_lookup(c, e[i].ino)) {
          mds_cache_mark_clean(c, o, UINT64_MAX);
          mds_fs_object_unpin(o);
        }
  }

 private:
  std::unique_ptr<MdsExt4Dir> own_;
  std::string base_, jbase_;
  uint64_t size_;
  uint32_t interval_ms_;
  tuvo_volume vol_ = {};
  int state_fd_ = -1;
  int jdir_fd_ = -1;
  mds_journal *j_ = nullptr;
};
