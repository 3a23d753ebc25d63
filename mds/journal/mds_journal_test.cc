// Tests of the metadata journal: records, open modes, the LSN floor,
// placeholders, gathered appends, the replay rules and the checkpointer.
//
// The namespace handlers' replay functions are not part of this library;
// the tests journal a synthetic change that follows the same steps: a file
// made ahead in a staging directory under its inode number is moved to a
// name in a directory (a CREATE record naming that inode), or a name is
// unlinked (a REMOVE record). Their replay functions apply the replay rule
// and redo the change with the record's LSN.
#include "mds/journal/mds_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tuvo_fs.h"
#include "common/tuvo_test_util.h"
#include "mds/attrs.h"
#include "mds/journal/mds_journal_change.h"
#include "mds/journal/mds_journal_checkpointer.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_cache.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "mds/testing/mds_journal_env.h"

MDS_TEST_PRIVATE_MOUNTS(0);

namespace {

using Lsns = std::vector<uint64_t>;

// ---- The synthetic change ---------------------------------------------------------------

struct Synth {
  tuvo_volume *v = nullptr;
  int stage = -1;  // the staging directory
};
Synth g_synth;

const wire_credentials kCreds = {1000, 1000, {}, 0, {}};
const mds_wire_set_attrs kNoAttrs = {};

// A staged file; its inode number.
uint64_t stage_file() {
  int fd = openat(g_synth.stage, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  std::string name = std::to_string(st.st_ino);
  EXPECT_EQ(linkat(fd, "", g_synth.stage, name.c_str(), AT_EMPTY_PATH), 0);
  close(fd);
  EXPECT_EQ(fsync(g_synth.stage), 0);  // made ahead and durable, as pool entries are
  return st.st_ino;
}

// Moves the staged file `ino` to `name` in `dir` and journals it (in a
// replay: with `replay_lsn`). -ENOENT when the staged file is gone.
int synth_create(mds_fs_object *dir, const char *name, uint64_t ino, uint64_t replay_lsn) {
  std::string staged = std::to_string(ino);
  mds_fs_object_lock(dir);
  int rc = tuvo_rename_at(g_synth.stage, staged.c_str(), dir->fd, name, RENAME_NOREPLACE);
  if (rc == 0) {
    mds_jrec rec;
    int rec_rc = replay_lsn ? 0 : mds_jrec_build_create(&rec, &kCreds, &dir->fh, name, &kNoAttrs, 0644, 7, ino);
    mds_journal_change c = mds_test_change_of(dir, &rec, rec_rc, replay_lsn);
    rc = mds_journal_commit_change(g_synth.v, &c);
  }
  mds_fs_object_unlock(dir);
  return rc;
}

int synth_remove(mds_fs_object *dir, const char *name, uint64_t replay_lsn) {
  mds_fs_object_lock(dir);
  int rc = tuvo_unlink_at(dir->fd, name, 0);
  if (rc == 0) {
    mds_jrec rec;
    int rec_rc = replay_lsn ? 0 : mds_jrec_build_remove(&rec, &kCreds, &dir->fh, name);
    mds_journal_change c = mds_test_change_of(dir, &rec, rec_rc, replay_lsn);
    rc = mds_journal_commit_change(g_synth.v, &c);
  }
  mds_fs_object_unlock(dir);
  return rc;
}

int redo_synth(mds_fs_object *dir, const mds_jrec_view &view, uint64_t lsn) {
  return view.type == MDS_JREC_CREATE ? synth_create(dir, view.name, view.ino, lsn) : synth_remove(dir, view.name, lsn);
}

int replay_synth(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v) {
  return mds_test_replay_synth(rec, len, lsn, v, redo_synth);
}

const mds_replay_ops kSynthOps = {replay_synth, replay_synth, nullptr, nullptr};

// ---- Fixture --------------------------------------------------------------------------

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    mds_test_set_cluster_version(2);
    ASSERT_TRUE(jv_.ok());
    stage_ = mds_test_open_dir(jv_.tree(), "../mds/stage");
    ASSERT_GE(stage_, 0);
    g_synth = {jv_.vol(), stage_};
    mds_journal_set_replay_ops(&kSynthOps);
  }
  void TearDown() override {
    mds_journal_set_replay_ops(nullptr);
    mds_journal_checkpoint_set_hook(nullptr, nullptr);
    for (mds_fs_object *o : pinned_) mds_fs_object_unpin(o);
    pinned_.clear();
    if (stage_ >= 0) close(stage_);
  }

  // The directory `name` of the tree (made when missing), pinned until
  // the test ends.
  mds_fs_object *dir(const std::string &name) {
    mkdirat(jv_.tree(), name.c_str(), 0755);
    mds_fs_object *o = nullptr;
    EXPECT_EQ(lookup_at(jv_.vol(), jv_.tree(), name.c_str(), &o), 0);
    if (o) pinned_.push_back(o);
    return o;
  }
  bool exists(const std::string &path) { return faccessat(jv_.tree(), path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; }
  uint64_t revision(mds_fs_object *d) {
    uint64_t rev = 0;
    EXPECT_EQ(mds_read_dir_revision(d->fd, &rev), 0);
    return rev;
  }
  uint64_t append(const std::string &data) {
    uint64_t lsn = 0;
    EXPECT_EQ(mds_journal_add_record(jv_.j(), data.data(), data.size(), &lsn, nullptr), 0);
    return lsn;
  }
  // The LSNs live in the open journal.
  Lsns live() {
    Lsns r;
    EXPECT_EQ(mds_journal_replay(
                  jv_.j(),
                  [](const void *, size_t, uint64_t lsn, void *ctx) {
                    static_cast<Lsns *>(ctx)->push_back(lsn);
                    return 0;
                  },
                  &r, nullptr),
              0);
    return r;
  }
  // Closes the journal (no checkpoint), drops the cache as a restart does,
  // replays with the dispatcher and reopens for appends.
  int restart_and_replay() {
    mds_journal_stop_checkpointer(jv_.j());
    mds_journal_close(jv_.j());
    for (mds_fs_object *o : pinned_) mds_fs_object_unpin(o);
    pinned_.clear();
    jv_.DrainDirty();
    mds_cache_destroy(jv_.vol()->cache);
    mds_cache_limits limits = {0, 0};
    jv_.vol()->cache = mds_cache_create(&limits);
    int rc = jv_.open_journal(MDS_JOURNAL_READ);
    if (rc < 0) return rc;
    mds_set_crit_error_mode(MDS_CRIT_RETURN);
    rc = mds_journal_replay(jv_.j(), mds_journal_replay_record, jv_.vol(), nullptr);
    mds_set_crit_error_mode(MDS_CRIT_FATAL);
    mds_journal_close(jv_.j());
    if (rc == 0) rc = jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE);
    return rc;
  }

  MdsJournalVolume jv_;
  int stage_ = -1;
  std::vector<mds_fs_object *> pinned_;
};

// ---- Records ------------------------------------------------------------------------

// Every record type built and parsed back, field for field.
TEST(JournalRecords, BuildAndParse) {
  wire_credentials creds = {1000, 100, {}, 2, {7, 8}};
  mds_fh a{}, b{};
  a.ino = 11;
  a.type = MDS_TYPE_DIR;
  a.used = 20;
  b.ino = 12;
  b.type = MDS_TYPE_DIR;
  memset(b.data, 0x5a, sizeof b.data);
  mds_wire_set_attrs attrs{};
  attrs.mask = MDS_SET_MODE | MDS_SET_UID;
  attrs.mode = 0640;
  attrs.uid = 33;
  std::string longest(255, 'n');
  struct Case {
    const char *label;
    int (*build)(mds_jrec *, const wire_credentials *, const mds_fh *, const mds_fh *, const char *,
                 const mds_wire_set_attrs *, const std::string &);
    uint16_t type;
    uint32_t len;
  };
  const Case cases[] = {
      {"CREATE", [](mds_jrec *r, const wire_credentials *c, const mds_fh *a, const mds_fh *, const char *,
                    const mds_wire_set_attrs *at, const std::string &n) {
         return mds_jrec_build_create(r, c, a, n.c_str(), at, 0100644, 0xabcdef, 4242);
       },
       MDS_JREC_CREATE, 272 + 256},
      {"MKDIR", [](mds_jrec *r, const wire_credentials *c, const mds_fh *a, const mds_fh *, const char *,
                   const mds_wire_set_attrs *at, const std::string &n) {
         return mds_jrec_build_mkdir(r, c, a, n.c_str(), at, 0xabcdef, 4242);
       },
       MDS_JREC_MKDIR, 264 + 256},
      {"REMOVE", [](mds_jrec *r, const wire_credentials *c, const mds_fh *a, const mds_fh *, const char *,
                    const mds_wire_set_attrs *, const std::string &n) {
         return mds_jrec_build_remove(r, c, a, n.c_str());
       },
       MDS_JREC_REMOVE, 128 + 256},
      {"RENAME", [](mds_jrec *r, const wire_credentials *c, const mds_fh *a, const mds_fh *b, const char *,
                    const mds_wire_set_attrs *, const std::string &n) {
         return mds_jrec_build_rename(r, c, a, n.c_str(), b, "target");
       },
       MDS_JREC_RENAME, 168 + 256 + 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    mds_jrec rec;
    ASSERT_EQ(c.build(&rec, &creds, &a, &b, nullptr, &attrs, longest), 0);
    EXPECT_EQ(rec.len, c.len);
    std::string flat;
    for (unsigned i = 0; i < rec.nparts; i++) flat.append((const char *)rec.parts[i].iov_base, rec.parts[i].iov_len);
    ASSERT_EQ(flat.size(), c.len);
    mds_jrec_view v;
    ASSERT_EQ(mds_jrec_parse(flat.data(), flat.size(), &v), 0);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(memcmp(&v.creds, &creds, sizeof creds), 0);
    EXPECT_EQ(memcmp(&v.dir, &a, sizeof a), 0);
    EXPECT_EQ(std::string(v.name), longest);
    if (c.type == MDS_JREC_RENAME) {
      EXPECT_EQ(memcmp(&v.dir2, &b, sizeof b), 0);
      EXPECT_STREQ(v.name2, "target");
    }
    if (c.type == MDS_JREC_CREATE || c.type == MDS_JREC_MKDIR) {
      EXPECT_EQ(memcmp(&v.attrs, &attrs, sizeof attrs), 0);
      EXPECT_EQ(v.verifier, 0xabcdefu);
      EXPECT_EQ(v.ino, 4242u);
      EXPECT_EQ(v.mode, c.type == MDS_JREC_CREATE ? 0100644u : 0u);
    }
  }
  // Names that make a record longer than 1024 bytes are refused as the
  // ring journal would refuse them.
  std::string folded(500, 'x');
  mds_jrec rec;
  EXPECT_EQ(mds_jrec_build_rename(&rec, &creds, &a, folded.c_str(), &b, folded.c_str()), -E2BIG);
  EXPECT_EQ(mds_jrec_build_create(&rec, &creds, &a, std::string(751, 'y').c_str(), &attrs, 0, 1, 1), 0);
  EXPECT_EQ(mds_jrec_build_create(&rec, &creds, &a, std::string(752, 'y').c_str(), &attrs, 0, 1, 1), -E2BIG);
}

// Damaged records are refused with -EINVAL and the reason, never read
// beyond their end.
TEST(JournalRecords, MalformedRecordsAreRefused) {
  mds_fh dir{};
  dir.ino = 5;
  mds_jrec rec;
  ASSERT_EQ(mds_jrec_build_remove(&rec, &kCreds, &dir, "name"), 0);
  std::string good;
  for (unsigned i = 0; i < rec.nparts; i++) good.append((const char *)rec.parts[i].iov_base, rec.parts[i].iov_len);
  auto put16 = [](std::string &s, size_t off, uint16_t v) { memcpy(&s[off], &v, 2); };
  struct Case {
    const char *label;
    std::function<void(std::string &)> damage;
    const char *message;
  };
  const Case cases[] = {
      {"shorter than the fixed part", [](std::string &s) { s.resize(95); }, "Journal record is too small"},
      {"shorter than a header", [](std::string &s) { s.resize(7); }, "Journal record is too small"},
      {"handle beyond the end", [&](std::string &s) { put16(s, 88, uint16_t(s.size() - 8)); },
       "Invalid journal record (vardata out of bounds)"},
      {"handle longer than a handle", [&](std::string &s) { put16(s, 90, 33); },
       "Invalid journal record (vardata too big for destination)"},
      {"name beyond the end", [&](std::string &s) { put16(s, 94, 6); }, "Invalid journal record (cstr out of bounds)"},
      {"name without its NUL", [&](std::string &s) { s.back() = 'x'; }, "Invalid journal record (cstr not zero terminated)"},
      {"name of length 0", [&](std::string &s) { put16(s, 94, 0); }, "Invalid journal record (cstr not zero terminated)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    TuvoLogCapture log;
    std::string bad = good;
    c.damage(bad);
    // A copy of exactly its length: the sanitizer sees any read beyond.
    std::vector<uint8_t> exact(bad.begin(), bad.end());
    mds_jrec_view v;
    EXPECT_EQ(mds_jrec_parse(exact.data(), exact.size(), &v), -EINVAL);
    EXPECT_TRUE(log.contains(c.message)) << log.all();
  }
}

// The dispatcher: the table's functions by type, the placeholder skipped,
// anything else refused.
TEST(JournalRecords, Dispatcher) {
  static std::vector<std::string> calls;
  auto rec = [](uint16_t type, size_t len) {
    std::string s(len, '\0');
    memcpy(&s[0], &type, 2);
    return s;
  };
  mds_replay_ops ops = {
      [](const void *, size_t, uint64_t, tuvo_volume *) { return calls.push_back("create"), 0; },
      [](const void *, size_t, uint64_t, tuvo_volume *) { return calls.push_back("remove"), 0; },
      [](const void *, size_t, uint64_t, tuvo_volume *) { return calls.push_back("rename"), -EAGAIN; },
      [](const void *, size_t, uint64_t, tuvo_volume *) { return calls.push_back("mkdir"), 0; },
  };
  mds_journal_set_replay_ops(&ops);
  struct Case {
    std::string rec;
    int rc;
    const char *called;
  };
  const Case cases[] = {
      {rec(1, 300), 0, "create"},        {rec(2, 130), 0, "remove"},
      {rec(3, 200), -EAGAIN, "rename"},  {rec(4, 300), 0, "mkdir"},
      {rec(1000, 8), 0, ""},             {rec(5, 300), -EINVAL, ""},
      {rec(0, 300), -EINVAL, ""},        {rec(999, 8), -EINVAL, ""},
      {rec(1, 7), -EINVAL, ""},
  };
  for (const Case &c : cases) {
    calls.clear();
    EXPECT_EQ(mds_journal_replay_record(c.rec.data(), c.rec.size(), 50, nullptr), c.rc)
        << "type " << *(const uint16_t *)c.rec.data() << " length " << c.rec.size();
    EXPECT_EQ(calls.empty() ? "" : calls[0], std::string(c.called));
  }
  mds_journal_set_replay_ops(nullptr);
}

// ---- Open modes and the LSN floor ----------------------------------------------------------

TEST_F(JournalTest, OpenModes) {
  TuvoLogCapture log;
  mds_journal *j = jv_.j();
  EXPECT_EQ(jv_.open_journal(MDS_JOURNAL_READ), -ENOENT) << "read mode creates nothing";
  EXPECT_FALSE(mds_journal_is_open(j));
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  struct stat st;
  ASSERT_EQ(fstatat(jv_.jdir(), "mds_main.rjournal", &st, 0), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  uint64_t a = append("a"), b = append("b");
  EXPECT_EQ(b, a + 1);
  mds_journal_release_lsn(j, a);
  mds_journal_release_lsn(j, b);
  mds_journal_close(j);

  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_READ), 0);
  EXPECT_EQ(live(), (Lsns{a, b}));
  mds_journal_close(j);
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0) << "keeps the records";
  EXPECT_EQ(live(), (Lsns{a, b}));
  mds_journal_close(j);
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_RECREATE), 0);
  EXPECT_EQ(live(), Lsns{});
  mds_journal_close(j);
  ASSERT_EQ(unlinkat(jv_.jdir(), "mds_main.rjournal", 0), 0);
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_RECREATE), 0) << "a missing file is fine";
  mds_journal_close(j);

  // A journal directory that is not one fails and leaves the journal closed.
  EXPECT_EQ(mds_journal_open(j, jv_.state(), "no/such", MDS_JOURNAL_OPEN_OR_CREATE), -ENOENT);
  EXPECT_FALSE(mds_journal_is_open(j));
  EXPECT_TRUE(log.contains("Failed to open ring journal no/such.rjournal")) << log.all();
}

// A resize that the ring journal refuses while its live blocks wrap keeps
// the old size, and the journal opens.
TEST_F(JournalTest, ResizeRefusedWhileTheRingWraps) {
  TuvoLogCapture log;
  std::string base = jv_.base() + "/small";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  auto small = std::make_unique<MdsJournalVolume>(base, 4 * 4096);
  ASSERT_TRUE(small->ok());
  mds_journal *j = small->j();
  ASSERT_EQ(small->open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  // Three 1000-byte records to a block, three data blocks: with the first
  // two blocks dropped, the tenth record goes around to the first block.
  std::string rec(1000, 'r');
  uint64_t lsn = 0;
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(mds_journal_add_record(j, rec.data(), rec.size(), &lsn, nullptr), 0) << i;
    mds_journal_release_lsn(j, lsn);
    if (i == 6) {
      ASSERT_EQ(mds_journal_drop_records(j, lsn), 0);
    }
  }
  small = std::make_unique<MdsJournalVolume>(base, 8 * 4096);
  ASSERT_TRUE(small->ok());
  ASSERT_EQ(small->open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  EXPECT_TRUE(log.contains("Cannot resize journal file at the moment: file is busy")) << log.all();
  struct stat st;
  ASSERT_EQ(fstatat(small->jdir(), "mds_main.rjournal", &st, 0), 0);
  EXPECT_EQ(st.st_size, 4 * 4096);
  EXPECT_EQ(mds_journal_get_last_lsn(small->j()), lsn);
}

// A journal made anew, because its file went missing or by a reset,
// numbers its records above every LSN the old one handed out, so that the
// revisions the old one stamped never make replay skip a new record.
TEST_F(JournalTest, NewJournalStartsAboveTheFloor) {
  mds_journal *j = jv_.j();
  uint64_t highest = 0;
  struct Case {
    const char *label;
    int mode;
    bool remove_file;
  };
  const Case cases[] = {
      {"first journal", MDS_JOURNAL_OPEN_OR_CREATE, false},
      {"file missing", MDS_JOURNAL_OPEN_OR_CREATE, true},
      {"reset", MDS_JOURNAL_RECREATE, false},
      {"reset again", MDS_JOURNAL_RECREATE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.remove_file) {
      ASSERT_EQ(unlinkat(jv_.jdir(), "mds_main.rjournal", 0), 0);
    }
    ASSERT_EQ(jv_.open_journal(c.mode), 0);
    uint64_t last = mds_journal_get_last_lsn(j);
    if (highest) {
      EXPECT_GE(last, highest) << "the empty journal's last LSN is below its first";
    }
    for (int i = 0; i < 3; i++) {
      uint64_t lsn = append("x");
      EXPECT_GT(lsn, highest);
      highest = lsn;
      mds_journal_release_lsn(j, lsn);
    }
    mds_journal_close(j);
  }
  // The floor lives in the state directory as an A/B file.
  EXPECT_EQ(faccessat(jv_.state(), MDS_JOURNAL_FLOOR_NAME ".a", F_OK, 0), 0);
  EXPECT_EQ(faccessat(jv_.state(), MDS_JOURNAL_FLOOR_NAME ".b", F_OK, 0), 0);
}

// ---- Appends ----------------------------------------------------------------------------

// Appenders on many threads at once: each record once, under its own LSN.
TEST_F(JournalTest, ConcurrentAppendsGetTheirOwnLsns) {
  mds_journal *j = jv_.j();
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  const int threads = 16, each = 40;
  std::vector<std::map<uint64_t, std::string>> got(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; i++) {
        std::string data = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(size_t(t * 13 % 200), '.');
        uint64_t lsn = 0;
        ASSERT_EQ(mds_journal_add_record(j, data.data(), data.size(), &lsn, nullptr), 0);
        got[t][lsn] = data;
        mds_journal_release_lsn(j, lsn);
      }
    });
  for (auto &t : ts) t.join();
  std::map<uint64_t, std::string> all;
  for (auto &m : got)
    for (auto &[lsn, data] : m) EXPECT_TRUE(all.emplace(lsn, data).second) << "LSN " << lsn << " twice";
  ASSERT_EQ(all.size(), size_t(threads * each));
  EXPECT_EQ(all.rbegin()->first - all.begin()->first + 1, all.size()) << "no gaps";
  std::map<uint64_t, std::string> replayed;
  mds_journal_close(j);
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_READ), 0);
  ASSERT_EQ(mds_journal_replay(
                j,
                [](const void *d, size_t len, uint64_t lsn, void *ctx) {
                  (*static_cast<std::map<uint64_t, std::string> *>(ctx))[lsn] = std::string((const char *)d, len);
                  return 0;
                },
                &replayed, nullptr),
            0);
  EXPECT_EQ(replayed, all);
}

// While the cluster version is below 2 every append writes the placeholder,
// the change is synced before the answer and its LSN still stamped;
// replay skips the placeholders.
TEST_F(JournalTest, PlaceholdersBelowClusterVersionTwo) {
  mds_journal *j = jv_.j();
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  mds_fs_object *d = dir("d");
  mds_test_set_cluster_version(1);
  uint64_t lsn = 0;
  bool placeholder = false;
  ASSERT_EQ(mds_journal_add_record(j, "payload", 7, &lsn, &placeholder), 0);
  EXPECT_TRUE(placeholder);
  mds_journal_release_lsn(j, lsn);
  uint64_t ino = stage_file();
  ASSERT_EQ(synth_create(d, "f", ino, 0), 0);
  EXPECT_EQ(revision(d), lsn + 1) << "the LSN is stamped";
  mds_test_set_cluster_version(2);
  std::vector<std::string> recs;
  mds_journal_close(j);
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_READ), 0);
  ASSERT_EQ(mds_journal_replay(
                j,
                [](const void *d, size_t len, uint64_t, void *ctx) {
                  static_cast<std::vector<std::string> *>(ctx)->push_back(std::string((const char *)d, len));
                  return 0;
                },
                &recs, nullptr),
            0);
  std::string ph("\xe8\x03\0\0\0\0\0\0", 8);
  EXPECT_EQ(recs, (std::vector<std::string>{ph, ph}));
  EXPECT_EQ(mds_journal_replay(j, mds_journal_replay_record, jv_.vol(), nullptr), 0);
}

// ---- Replay -------------------------------------------------------------------------------

// A record function that answers EAGAIN is called again after doubling
// delays, up to 5000 ms, until it succeeds or the replay is cancelled.
TEST_F(JournalTest, ReplayRetryDelays) {
  mds_journal *j = jv_.j();
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  mds_journal_release_lsn(j, append("one"));
  mds_journal_close(j);
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_READ), 0);
  // The test clock: records each sleep, cancels after `cancel_at` of them.
  struct Clock {
    std::vector<uint32_t> slept;
    int again = 0;  // EAGAIN answers left
    tuvo_cancel_ctrl *cancel = nullptr;
    size_t cancel_at = 0;
  };
  auto sleep = [](void *ctx, uint32_t ms) {
    auto *c = static_cast<Clock *>(ctx);
    c->slept.push_back(ms);
    if (c->cancel && c->slept.size() == c->cancel_at) tuvo_cancel_ctrl_cancel(c->cancel);
  };
  auto fn = [](const void *, size_t, uint64_t, void *ctx) {
    auto *c = static_cast<Clock *>(ctx);
    return c->again-- > 0 ? -EAGAIN : 0;
  };
  {
    TuvoLogCapture log;
    Clock c;
    c.again = 5;
    mds_journal_set_sleep_fn(j, sleep, &c);
    EXPECT_EQ(mds_journal_replay(j, fn, &c, nullptr), 0);
    EXPECT_EQ(c.slept, (std::vector<uint32_t>{10, 20, 40, 80, 160}));
    EXPECT_TRUE(log.contains("Delay while replaying journal record at LSN 42, retrying after 10ms (attempt 2)"))
        << log.all();
    EXPECT_TRUE(log.contains("retrying after 160ms (attempt 6)"));
    EXPECT_FALSE(log.contains("(attempt 7)"));
  }
  {
    Clock c;
    c.again = 12;
    mds_journal_set_sleep_fn(j, sleep, &c);
    EXPECT_EQ(mds_journal_replay(j, fn, &c, nullptr), 0);
    EXPECT_EQ(c.slept, (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5000, 5000, 5000}));
  }
  {
    Clock c;
    c.again = 1000000;
    c.cancel = tuvo_cancel_ctrl_create();
    c.cancel_at = 3;
    mds_journal_set_sleep_fn(j, sleep, &c);
    EXPECT_EQ(mds_journal_replay(j, fn, &c, tuvo_cancel_ctrl_get_token(c.cancel)), -ECANCELED);
    EXPECT_EQ(c.slept.size(), 3u);
    tuvo_cancel_ctrl_destroy(c.cancel);
  }
  mds_journal_set_sleep_fn(j, nullptr, nullptr);
}

// The replay rule over a directory's revision: a record at or below it is
// on disk already; a directory without one has revision 0.
TEST_F(JournalTest, ReplayRule) {
  TuvoLogCapture log;
  struct Case {
    const char *label;
    const char *revision;  // the attribute's value, or nullptr for none
    uint64_t lsn;
    int rc;
    const char *message;
  };
  const Case cases[] = {
      {"no revision: never changed", nullptr, 50, 0, nullptr},
      {"revision below the LSN", "49", 50, 0, nullptr},
      {"revision equal to the LSN", "50", 50, 1, "Skipping replay: already applied (revision 50 >= LSN 50)"},
      {"revision above the LSN", "51", 50, 1, "Skipping replay: already applied (revision 51 >= LSN 50)"},
      {"revision that is no number", "5x", 50, -ENODATA, "Replay error: failed to read revision xattr"},
  };
  mds_fs_object *d = dir("d");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    xattr_remove(d->fd, MDS_REV_XATTR_NAME);
    if (c.revision) {
      ASSERT_EQ(xattr_write(d->fd, MDS_REV_XATTR_NAME, c.revision, strlen(c.revision) + 1, 0), 0);
    }
    EXPECT_EQ(mds_replay_already_applied(d, c.lsn), c.rc);
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
  }

  // A directory that is gone makes its records no-ops.
  mds_fs_object *gone = dir("gone");
  mds_fh fh = gone->fh;
  ASSERT_EQ(unlinkat(jv_.tree(), "gone", AT_REMOVEDIR), 0);
  mds_fs_object_set_flags(gone, MDS_OBJ_REMOVED);
  mds_fs_object *o = nullptr;
  EXPECT_EQ(mds_replay_lookup_dir(jv_.vol(), &fh, "parent", &o), 1);
  EXPECT_TRUE(log.contains("Skipping replay: parent directory not found"));
}

// The synthetic change through a restart without any sync: replay redoes
// what the tree lacks, skips what it has, and a second replay changes
// nothing.
TEST_F(JournalTest, ReplayRedoesOnlyWhatIsMissing) {
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  mds_fs_object *d = dir("d");
  uint64_t a = stage_file(), b = stage_file(), c = stage_file();
  ASSERT_EQ(synth_create(d, "a", a, 0), 0);
  ASSERT_EQ(synth_create(d, "b", b, 0), 0);
  ASSERT_EQ(synth_create(d, "c", c, 0), 0);
  ASSERT_EQ(synth_remove(d, "a", 0), 0);
  uint64_t last = mds_journal_get_last_lsn(jv_.j());
  // Undo what a crash could undo: "c" back to the stage and "a" back in the
  // directory, the revision back to b's record.
  ASSERT_EQ(renameat(d->fd, "c", stage_, std::to_string(c).c_str()), 0);
  int fd = openat(d->fd, "a", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  close(fd);
  ASSERT_EQ(xattr_write_revision(d->fd, last - 2), 0);
  ASSERT_EQ(restart_and_replay(), 0);
  EXPECT_FALSE(exists("d/a"));
  EXPECT_TRUE(exists("d/b"));
  EXPECT_TRUE(exists("d/c"));
  mds_fs_object *d2 = dir("d");
  EXPECT_EQ(revision(d2), last);
  ASSERT_EQ(restart_and_replay(), 0);
  EXPECT_TRUE(exists("d/b"));
  EXPECT_TRUE(exists("d/c"));
}

// ---- Checkpoints ----------------------------------------------------------------------------

// The checkpointer syncs and drops once per interval by itself, and at
// once when asked.
TEST_F(JournalTest, CheckpointPerIntervalAndOnRequest) {
  std::string base = jv_.base() + "/fast";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  MdsJournalVolume fast(base, 1 << 20, 20);
  ASSERT_TRUE(fast.ok());
  ASSERT_EQ(fast.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  mds_journal_start_checkpointer(fast.j(), fast.vol()->cache);
  mkdirat(fast.tree(), "d", 0755);
  mds_fs_object *d = nullptr;
  ASSERT_EQ(lookup_at(fast.vol(), fast.tree(), "d", &d), 0);
  uint64_t lsn = 0;
  ASSERT_EQ(mds_journal_add_record(fast.j(), "x", 1, &lsn, nullptr), 0);
  mds_journal_mark_dirty(fast.j(), fast.vol()->cache, d, lsn);
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Lsns l;
    mds_journal_replay(
        fast.j(),
        [](const void *, size_t, uint64_t lsn, void *ctx) { return static_cast<Lsns *>(ctx)->push_back(lsn), 0; },
        &l, nullptr);
    dropped = l.empty() && !(d->flags.load() & MDS_OBJ_DIRTY);
  }
  EXPECT_TRUE(dropped) << "no checkpoint within 10 s at a 20 ms interval";
  mds_fs_object_unpin(d);

  // An hour's interval: only a request takes a checkpoint.
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  mds_journal_start_checkpointer(jv_.j(), jv_.vol()->cache);
  mds_fs_object *e = dir("e");
  ASSERT_EQ(mds_journal_add_record(jv_.j(), "y", 1, &lsn, nullptr), 0);
  mds_journal_mark_dirty(jv_.j(), jv_.vol()->cache, e, lsn);
  EXPECT_EQ(live(), Lsns{lsn});
  EXPECT_EQ(mds_journal_create_checkpoint(jv_.j()), 0);
  EXPECT_EQ(live(), Lsns{});
  EXPECT_FALSE(e->flags.load() & MDS_OBJ_DIRTY);
}

// Records are dropped only below the lowest LSN appended and not yet
// marked: that change is in no dirty list, so no checkpoint syncs its
// directory, even though a later change was marked.
TEST_F(JournalTest, DropStopsBelowAnUnmarkedLsn) {
  mds_journal *j = jv_.j();
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  mds_journal_start_checkpointer(j, jv_.vol()->cache);
  mds_fs_object *a = dir("a"), *b = dir("b");
  uint64_t first = append("a1");
  mds_journal_mark_dirty(j, jv_.vol()->cache, a, first);
  uint64_t held = append("b1");  // appended, its directory not yet marked
  uint64_t later = append("a2");
  mds_journal_mark_dirty(j, jv_.vol()->cache, a, later);
  ASSERT_EQ(mds_journal_create_checkpoint(j), 0);
  EXPECT_EQ(live(), (Lsns{held, later})) << "only the record below the held one goes";
  mds_journal_mark_dirty(j, jv_.vol()->cache, b, held);
  ASSERT_EQ(mds_journal_create_checkpoint(j), 0);
  EXPECT_EQ(live(), Lsns{});
}

// A change marked while the checkpoint syncs its directory may have been
// made after the sync (a change journaled before it is made): the sync
// must not count it, so the directory stays dirty and the record live.
TEST_F(JournalTest, ChangeMarkedDuringItsDirectorysSyncStaysDirty) {
  mds_journal *j = jv_.j();
  ASSERT_EQ(jv_.open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
  mds_journal_start_checkpointer(j, jv_.vol()->cache);
  mds_fs_object *d = dir("d");
  uint64_t before = append("1");
  mds_journal_mark_dirty(j, jv_.vol()->cache, d, before);
  struct Hook {
    mds_journal *j;
    mds_cache *cache;
    uint64_t lsn;
    bool fired = false;
  } hook{j, jv_.vol()->cache, append("2")};
  mds_journal_checkpoint_set_hook(
      [](void *ctx, mds_fs_object *obj) {
        auto *h = static_cast<Hook *>(ctx);
        if (h->fired) return;
        h->fired = true;
        mds_journal_mark_dirty(h->j, h->cache, obj, h->lsn);
      },
      &hook);
  ASSERT_EQ(mds_journal_create_checkpoint(j), 0);
  mds_journal_checkpoint_set_hook(nullptr, nullptr);
  ASSERT_TRUE(hook.fired);
  EXPECT_TRUE(d->flags.load() & MDS_OBJ_DIRTY);
  EXPECT_EQ(live(), Lsns{hook.lsn});
  ASSERT_EQ(mds_journal_create_checkpoint(j), 0);
  EXPECT_FALSE(d->flags.load() & MDS_OBJ_DIRTY);
  EXPECT_EQ(live(), Lsns{});
}

// Every answered change survives a power loss (the file system shut down
// without writing its log): through its record and the replay, which finds
// the directory without a revision it never had on disk; through a sync of
// its directory when the ring is full (ENOSPC), which stamps no revision
// and marks nothing dirty; through a sync after the placeholder that a
// cluster version below 2 writes.
TEST(JournalPowerLoss, AnsweredChangesSurvive) {
  ASSERT_EQ(mds_test_ns_status(), 0);
  struct Case {
    const char *label;
    int version;
    uint64_t ring;  // bytes
    int changes;
    const char *message;  // expected in the log
  };
  const Case cases[] = {
      {"journaled", 2, 1 << 20, 12, nullptr},
      {"ring full", 2, 3 * 4096, 20, "Failed to write to journal, falling back to fsync: No space left on device"},
      {"placeholders", 1, 1 << 20, 12, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    mds_test_set_cluster_version(c.version);
    // The journal on a file system of its own: its appends commit nothing
    // of the tree's.
    MdsExt4Image img, jimg;
    ASSERT_TRUE(img.mounted() && jimg.mounted());
    TuvoLogCapture log;
    auto jv = std::make_unique<MdsJournalVolume>(img.mnt(), c.ring, 3600000, jimg.mnt());
    ASSERT_TRUE(jv->ok());
    ASSERT_EQ(jv->open_journal(MDS_JOURNAL_OPEN_OR_CREATE), 0);
    int stage = mds_test_open_dir(jv->tree(), "../mds/stage");
    g_synth = {jv->vol(), stage};
    mkdirat(jv->tree(), "d", 0755);
    ASSERT_EQ(syncfs(jv->tree()), 0);
    mds_fs_object *d = nullptr;
    ASSERT_EQ(lookup_at(jv->vol(), jv->tree(), "d", &d), 0);
    std::vector<std::string> names;
    std::vector<uint64_t> staged;  // all first: each staging syncs the file system
    for (int i = 0; i < c.changes; i++) staged.push_back(stage_file());
    int fallbacks = 0;
    for (int i = 0; i < c.changes; i++) {
      names.push_back("file-" + std::to_string(i) + std::string(200, 'x'));
      uint64_t rev_before = 0;
      mds_read_dir_revision(d->fd, &rev_before);
      bool was_dirty = d->flags.load() & MDS_OBJ_DIRTY;
      uint64_t last_before = mds_journal_get_last_lsn(jv->j());
      ASSERT_EQ(synth_create(d, names.back().c_str(), staged[i], 0), 0);
      if (mds_journal_get_last_lsn(jv->j()) == last_before) {
        fallbacks++;
        uint64_t rev = 0;
        mds_read_dir_revision(d->fd, &rev);
        EXPECT_EQ(rev, rev_before) << "a fallback stamps nothing";
        EXPECT_EQ(bool(d->flags.load() & MDS_OBJ_DIRTY), was_dirty);
      }
    }
    EXPECT_EQ(fallbacks > 0, c.message != nullptr) << fallbacks;
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
    ASSERT_EQ(img.shutdown_no_log_flush(), 0);
    ASSERT_EQ(jimg.shutdown_no_log_flush(), 0);
    mds_fs_object_unpin(d);
    jv.reset();
    close(stage);
    for (MdsExt4Image *i : {&img, &jimg}) {
      i->umount_image();
      ASSERT_TRUE(i->mount_image());
    }

    mds_test_set_cluster_version(2);
    jv = std::make_unique<MdsJournalVolume>(img.mnt(), c.ring, 3600000, jimg.mnt());
    ASSERT_TRUE(jv->ok());
    stage = mds_test_open_dir(jv->tree(), "../mds/stage");
    g_synth = {jv->vol(), stage};
    mds_journal_set_replay_ops(&kSynthOps);
    ASSERT_EQ(jv->open_journal(MDS_JOURNAL_READ), 0);
    mds_set_crit_error_mode(MDS_CRIT_RETURN);
    EXPECT_EQ(mds_journal_replay(jv->j(), mds_journal_replay_record, jv->vol(), nullptr), 0);
    mds_set_crit_error_mode(MDS_CRIT_FATAL);
    mds_journal_set_replay_ops(nullptr);
    mds_journal_close(jv->j());
    for (const std::string &n : names)
      EXPECT_EQ(faccessat(jv->tree(), ("d/" + n).c_str(), F_OK, 0), 0) << n.substr(0, 8) << " lost";
    jv.reset();
    close(stage);
  }
}

}  // namespace
