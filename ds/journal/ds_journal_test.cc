// The data journal on its own: the layouts of its records and their
// reading, the open modes, and checkpoints that fail, that race with
// appends and that the timer starts. On an ext4 scratch directory (the
// journal is O_DIRECT).
#include "ds/journal/ds_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/ring_journal/ring_journal.h"
#include "common/ring_journal/ringj_lsn_floor.h"
#include "common/tuvo_test_util.h"
#include "ds/journal/ds_journal_format.h"
#include "ds/journal/ringj_coro.h"
#include "ds/testing/ds_test_util.h"
#include "qov_io/co_file.h"

namespace {

template <typename T>
T At(const std::string &rec, size_t off) {
  T v{};
  memcpy(&v, rec.data() + off, sizeof v);
  return v;
}

// ---- Records -------------------------------------------------------------------------

TEST(DsJournalRecord, LayoutsAndReadingBack) {
  ds_wire_set_attrs set = {};
  set.mask = DS_SET_MODE | DS_SET_MTIME;
  set.mode = 0600;
  set.mtime = {1700000000, 5, 0};
  std::string r1(DS_JREC_SETATTR_SIZE, '\xff');
  ds_jrec_encode_setattr(7, &set, r1.data());
  EXPECT_EQ(r1.size(), 112u);
  EXPECT_EQ(At<uint16_t>(r1, 0), 1u);
  EXPECT_EQ(r1.substr(2, 6), std::string(6, '\0'));
  EXPECT_EQ(At<uint64_t>(r1, 8), 7u);
  EXPECT_EQ(At<uint32_t>(r1, 16), set.mask) << "the wire layout of the change at 16";
  EXPECT_EQ(At<uint32_t>(r1, 16 + 16), 0600u);

  std::string r2(DS_JREC_SETXATTR_HDR_SIZE, '\xff');
  ds_jrec_encode_setxattr_head(8, DS_XATTR_REPLACE, 6, 3, r2.data());
  r2 += std::string("color", 6) + "red";
  EXPECT_EQ(r2.size(), 26u + 6 + 3);
  EXPECT_EQ(At<uint16_t>(r2, 0), 2u);
  EXPECT_EQ(At<uint16_t>(r2, 16), DS_XATTR_REPLACE);
  EXPECT_EQ(At<uint16_t>(r2, 18), 0u) << "name offset";
  EXPECT_EQ(At<uint16_t>(r2, 20), 6u) << "name length with its NUL";
  EXPECT_EQ(At<uint16_t>(r2, 22), 6u) << "value offset";
  EXPECT_EQ(At<uint16_t>(r2, 24), 3u);

  std::string r3(DS_JREC_HDR_SIZE, '\xff');
  ds_jrec_put_header(DS_JREC_REMOVE_XATTR, 9, r3.data());
  r3 += std::string("color", 6);
  std::string r4(DS_JREC_HDR_SIZE, '\xff');
  ds_jrec_put_header(DS_JREC_REMOVE, 10, r4.data());
  EXPECT_EQ(r4.size(), 16u);

  ds_jrec j;
  ASSERT_EQ(ds_jrec_decode(r1.data(), uint32_t(r1.size()), &j), 0);
  EXPECT_EQ(j.type, DS_JREC_SET_ATTR);
  EXPECT_EQ(j.set.mask, set.mask);
  EXPECT_EQ(j.set.mtime.nsec, 5u);
  ASSERT_EQ(ds_jrec_decode(r2.data(), uint32_t(r2.size()), &j), 0);
  EXPECT_EQ(std::string(j.name), "color");
  EXPECT_EQ(std::string(static_cast<const char *>(j.value), j.value_len), "red");
  EXPECT_EQ(j.flags, DS_XATTR_REPLACE);
  ASSERT_EQ(ds_jrec_decode(r3.data(), uint32_t(r3.size()), &j), 0);
  EXPECT_EQ(std::string(j.name), "color");
  EXPECT_EQ(j.file_id, 9u);
  ASSERT_EQ(ds_jrec_decode(r4.data(), uint32_t(r4.size()), &j), 0);
  EXPECT_EQ(j.type, DS_JREC_REMOVE);

  // Damage: CRCs hold (the ring journal checked them), the bytes do not.
  std::string type9(DS_JREC_HDR_SIZE, '\0');
  ds_jrec_put_header(9, 11, type9.data());
  std::string r2_no_nul = r2;
  r2_no_nul[26 + 5] = 'x';
  std::string r2_value_past = r2;
  r2_value_past[24] = 4;
  std::string r3_no_nul = r3.substr(0, r3.size() - 1);
  struct {
    const char *what;
    std::string rec;
    int rc;
  } cases[] = {
      {"a type of a later release", type9, 1},
      {"a header cut short", r4.substr(0, 15), -EUCLEAN},
      {"type 1 a byte short", r1.substr(0, 111), -EUCLEAN},
      {"type 1 a byte long", r1 + "x", -EUCLEAN},
      {"type 2 without its fields", r2.substr(0, 25), -EUCLEAN},
      {"type 2 name without its NUL", r2_no_nul, -EUCLEAN},
      {"type 2 value past the record", r2_value_past, -EUCLEAN},
      {"type 3 name without its NUL", r3_no_nul, -EUCLEAN},
      {"type 3 empty name", r4 + std::string(1, '\0'), -EUCLEAN},
      {"type 4 with a tail", r4 + "x", -EUCLEAN},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ds_jrec_decode(c.rec.data(), uint32_t(c.rec.size()), &j), c.rc) << c.what;
  }
  EXPECT_EQ(j.type, 4u) << "type 4 cut short still tells its type";
}

// ---- The journal ------------------------------------------------------------------------

class DsJournalTest : public LoopTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ext4_.path().empty()) << "no ext4 scratch directory";
    dirfd_ = open(ext4_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd_, 0);
    LoopTest::SetUp();
  }
  void TearDown() override {
    LoopTest::TearDown();
    if (dirfd_ >= 0) close(dirfd_);
  }

  std::string File() const { return ext4_.path("ds.rjournal"); }
  // The LSN floor on disk, 0 without one.
  uint64_t Floor() {
    ringj_lsn_floor f;
    EXPECT_EQ(ringj_lsn_floor_open(&f, dirfd_, DS_JOURNAL_FLOOR_NAME, DS_JOURNAL_LSN_STEP), 0);
    ringj_lsn_floor_close(&f);
    return f.reserved;
  }
  off_t FileSize() const {
    struct stat st;
    return stat(File().c_str(), &st) == 0 ? st.st_size : -1;
  }

  // A journal opened in `mode`: 0 with *out set, or the open's error.
  int Open(uint64_t size, int mode, ds_journal **out) {
    ds_journal_params p = {size, 3600000};
    EXPECT_EQ(ds_journal_create_instance(&p, out), 0);
    int rc = ds_journal_co_open(*out, dirfd_, dirfd_, "ds", mode);
    if (rc < 0) {
      ds_journal_destroy_instance(*out);
      *out = nullptr;
    }
    return rc;
  }
  static void Close(ds_journal *j) {
    ds_journal_co_close(j);
    ds_journal_destroy_instance(j);
  }
  // Appends one remove record of file `id`; its LSN.
  static uint64_t Append(ds_journal *j, uint64_t id) {
    uint8_t rec[DS_JREC_REMOVE_SIZE];
    ds_jrec_put_header(DS_JREC_REMOVE, id, rec);
    uint64_t lsn = 0;
    EXPECT_EQ(ds_journal_co_add_record(j, rec, sizeof rec, &lsn), 0);
    return lsn;
  }
  // The file ids of the records the journal holds, in LSN order (0 for a
  // record that is none of ours). In the loop's context or outside it.
  std::vector<uint64_t> Records() {
    bool inside = qov_in_coroutine();
    if (!inside) {
      EXPECT_EQ(qov_move_to_coroutine(p_), 0);
    }
    std::vector<uint64_t> ids = ReadRecords();
    if (!inside) qov_move_from_coroutine();
    return ids;
  }
  std::vector<uint64_t> ReadRecords() {
    std::vector<uint64_t> ids;
    ds_journal *j = nullptr;
    int rc = Open(1 << 20, DS_JOURNAL_MODE_READ, &j);
    if (rc == -ENOENT) return ids;
    EXPECT_EQ(rc, 0);
    if (rc < 0) return ids;
    static std::vector<uint64_t> *sink;
    sink = &ids;
    EXPECT_EQ(ds_journal_co_replay(
                  j,
                  [](const void *rec, uint32_t len, uint64_t, ds_vdisk *) {
                    ds_jrec r;  // other bytes count as file 0
                    sink->push_back(ds_jrec_decode(rec, len, &r) == 0 ? r.file_id : 0);
                    return 0;
                  },
                  nullptr),
              0);
    Close(j);
    return ids;
  }

  DsExt4Dir ext4_;
  int dirfd_ = -1;
};

TEST_F(DsJournalTest, OpenModes) {
  InLoop([&] {
    TuvoLogCapture log(QOV_LOG_DEBUG);
    ds_journal *j = nullptr;
    EXPECT_EQ(Open(1 << 20, DS_JOURNAL_MODE_READ, &j), -ENOENT);
    EXPECT_EQ(log.all(), "") << "nothing to replay is no failure";

    // An empty file is a creation that stopped before its header.
    int fd = open(File().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(Open(1 << 20, DS_JOURNAL_MODE_READ, &j), -ENOENT);
    EXPECT_TRUE(log.contains("holds no records yet"));

    // Normal: made (size aligned down to the block), records survive it.
    ASSERT_EQ(Open((1 << 20) + 100, DS_JOURNAL_MODE_NORMAL, &j), 0);
    EXPECT_EQ(FileSize(), 1 << 20);
    EXPECT_TRUE(ds_journal_is_writable(j));
    EXPECT_EQ(ds_journal_get_last_lsn(j), 0u);
    EXPECT_EQ(Append(j, 1), 42u);
    EXPECT_EQ(Append(j, 2), 43u);
    Close(j);
    EXPECT_EQ(Records(), (std::vector<uint64_t>{1, 2}));
    ASSERT_EQ(Open(1 << 20, DS_JOURNAL_MODE_READ, &j), 0);
    EXPECT_FALSE(ds_journal_is_writable(j));
    EXPECT_EQ(ds_journal_get_last_lsn(j), 43u) << "a journal open for reading knows its last LSN";
    Close(j);

    // Reset: a new, empty journal, its old records gone.
    ASSERT_EQ(Open(1 << 20, DS_JOURNAL_MODE_RESET, &j), 0);
    EXPECT_GT(ds_journal_get_last_lsn(j), 43u) << "it goes on above the old LSNs";
    Close(j);
    EXPECT_EQ(Records(), std::vector<uint64_t>{});
    EXPECT_EQ(FileSize(), 1 << 20);

    // A size the ring journal refuses fails the open.
    log.clear();
    EXPECT_EQ(Open(8192, DS_JOURNAL_MODE_RESET, &j), -EINVAL);
    EXPECT_TRUE(log.contains("Failed to open ring journal ds.rjournal")) << log.all();
  });
}

// Files keep the LSN of the last record applied to them, and replay redoes
// only records above it. A journal made anew (reset, or its file lost)
// therefore starts above the floor, which covers every LSN handed out
// before that LSN was used: read while the journal is open, it is what a
// crash leaves.
TEST_F(DsJournalTest, JournalMadeAnewStartsAboveTheFloor) {
  InLoop([&] {
    struct {
      const char *what;
      bool lose_file;
      int mode;
    } cases[] = {
        {"reset", false, DS_JOURNAL_MODE_RESET},
        {"file lost", true, DS_JOURNAL_MODE_NORMAL},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ds_journal *j = nullptr;
      ASSERT_EQ(Open(1 << 20, DS_JOURNAL_MODE_NORMAL, &j), 0);
      uint64_t last = 0;
      for (uint64_t id : {1, 2, 3}) {
        last = Append(j, id);
        EXPECT_LE(last, Floor()) << "LSN " << last << " used before it was reserved";
      }
      const uint64_t floor = Floor();
      Close(j);
      if (c.lose_file) {
        ASSERT_EQ(unlink(File().c_str()), 0);
      }
      ASSERT_EQ(Open(1 << 20, c.mode, &j), 0);
      EXPECT_GT(ds_journal_get_last_lsn(j) + 1, floor);
      const uint64_t first = Append(j, 4);
      EXPECT_GT(first, floor);
      EXPECT_GT(first, last);
      EXPECT_LE(first, Floor());
      Close(j);
      EXPECT_EQ(Records(), std::vector<uint64_t>{4});
    }
  });
}

// A ring whose live blocks wrap around its end cannot change its size:
// the open goes on at the old size, which the next open changes.
TEST_F(DsJournalTest, ResizeOfAWrappedRingWaits) {
  InLoop([&] {
    TuvoLogCapture log;
    const uint64_t small = 4 * DS_JOURNAL_BLOCK_SIZE;  // three data blocks
    ds_journal *j = nullptr;
    ASSERT_EQ(Open(small, DS_JOURNAL_MODE_NORMAL, &j), 0);
    // Records of 1000 bytes, three to a block: blocks 1, 2 and 3 filled,
    // the first dropped, the next record wraps to block 1.
    std::string big(1000, 'r');
    uint64_t lsn = 0;
    for (int i = 0; i < 9; i++) ASSERT_EQ(ds_journal_co_add_record(j, big.data(), big.size(), &lsn), 0);
    ASSERT_EQ(ds_journal_co_start_checkpointer(j, [](const ds_dirty_set *, uint64_t, ds_vdisk *) { return 0; },
                                               nullptr),
              0);
    ds_journal_add_to_dirty_set(j, 1, 44);
    ds_journal_co_stop_checkpointer(j);  // drops the records of block 1
    ASSERT_EQ(ds_journal_co_add_record(j, big.data(), big.size(), &lsn), 0);
    Close(j);

    ASSERT_EQ(Open(2 * small, DS_JOURNAL_MODE_NORMAL, &j), 0) << log.all();
    EXPECT_TRUE(log.has("Cannot resize journal file at the moment: file is busy")) << log.all();
    EXPECT_EQ(uint64_t(FileSize()), small);
    Close(j);
    EXPECT_EQ(Records().size(), 7u) << "records 45 to 51 kept";
  });
}

// What the fsync function saw, and how it behaves.
struct FsyncProbe {
  std::vector<std::set<uint64_t>> sets;
  std::vector<uint64_t> lsns;
  uint64_t fail_for = 0;       // fail when the set holds this id
  ds_journal *append_to = nullptr;  // append a record of file 99 meanwhile
};
FsyncProbe *probe;

int ProbeFsync(const ds_dirty_set *set, uint64_t lsn, ds_vdisk *) {
  probe->sets.emplace_back(set->ids.begin(), set->ids.end());
  probe->lsns.push_back(lsn);
  if (probe->append_to) {
    // A request journals a change while the checkpoint syncs.
    uint8_t rec[DS_JREC_REMOVE_SIZE];
    ds_jrec_put_header(DS_JREC_REMOVE, 99, rec);
    uint64_t l = 0;
    EXPECT_EQ(ds_journal_co_add_record(probe->append_to, rec, sizeof rec, &l), 0);
    ds_journal_add_to_dirty_set(probe->append_to, 99, l);
    probe->append_to = nullptr;
  }
  return probe->fail_for && set->ids.count(probe->fail_for) ? -EIO : 0;
}

// A checkpoint whose fsync of one file fails keeps every id dirty and
// drops no record; the next one syncs them all and drops them, keeping the
// record a request appended while it ran.
TEST_F(DsJournalTest, FailedCheckpointKeepsEverything) {
  InLoop([&] {
    TuvoLogCapture log;
    FsyncProbe pr;
    pr.fail_for = 2;
    probe = &pr;
    ds_journal *j = nullptr;
    ASSERT_EQ(Open(1 << 20, DS_JOURNAL_MODE_NORMAL, &j), 0);
    ASSERT_EQ(ds_journal_co_start_checkpointer(j, ProbeFsync, nullptr), 0);
    for (uint64_t id : {1, 2, 3}) ds_journal_add_to_dirty_set(j, id, Append(j, id));
    ds_journal_co_stop_checkpointer(j);  // the final checkpoint; it fails
    EXPECT_TRUE(log.contains("Checkpointer fsync function failed: Input/output error")) << log.all();
    EXPECT_TRUE(log.contains("Failed to create final checkpoint before shutdown"));
    Close(j);
    EXPECT_EQ(Records(), (std::vector<uint64_t>{1, 2, 3}));
  });
  // The same through the checkpointer itself, which keeps its set.
  InLoop([&] {
    FsyncProbe pr;
    pr.fail_for = 2;
    probe = &pr;
    ringj_backend *be = nullptr;
    ASSERT_EQ(ringj_coro_backend_create(&be), 0);
    ringj *rj = nullptr;
    ASSERT_EQ(ringj_open(dirfd_, "ds.rjournal", false, nullptr, nullptr, be, &rj), 0);
    ds_checkpointer *cp = nullptr;
    ASSERT_EQ(ds_checkpointer_create(rj, ProbeFsync, nullptr, 3600000, &cp), 0);
    for (uint64_t id : {1, 2, 3}) ds_checkpointer_add_to_dirty_set(cp, id, 44);
    EXPECT_EQ(ds_checkpointer_co_create_checkpoint(cp), -EIO);
    pr.fail_for = 0;
    ds_checkpointer_add_to_dirty_set(cp, 4, 44);  // the new set holds it already
    ds_checkpointer_remove_from_dirty_set(cp, 3);
    ds_checkpointer_add_to_dirty_set(cp, 3, 42);  // a lower LSN lowers nothing
    EXPECT_EQ(ds_checkpointer_co_create_checkpoint(cp), 0);
    ASSERT_EQ(pr.sets.size(), 2u);
    EXPECT_EQ(pr.sets[0], (std::set<uint64_t>{1, 2, 3}));
    EXPECT_EQ(pr.sets[1], (std::set<uint64_t>{1, 2, 3, 4})) << "every id of the failed one, and the new";
    EXPECT_EQ(pr.lsns[1], 44u);
    EXPECT_EQ(ds_checkpointer_co_create_checkpoint(cp), 0) << "an empty set";
    EXPECT_EQ(pr.sets.size(), 2u) << "calls nothing";
    ds_checkpointer_co_destroy(cp);
    ringj_close(rj);
  });
  EXPECT_EQ(Records(), std::vector<uint64_t>{}) << "up to 44: all three";

  // Appends go on while a checkpoint syncs; their records stay.
  InLoop([&] {
    FsyncProbe pr;
    probe = &pr;
    ds_journal *j = nullptr;
    ASSERT_EQ(Open(1 << 20, DS_JOURNAL_MODE_NORMAL, &j), 0);
    ASSERT_EQ(ds_journal_co_start_checkpointer(j, ProbeFsync, nullptr), 0);
    ds_journal_add_to_dirty_set(j, 5, Append(j, 5));
    pr.append_to = j;
    ds_journal_co_stop_checkpointer(j);
    Close(j);
    ASSERT_EQ(pr.sets.size(), 1u) << "the record of 99 came into the new set, which the stop does not sync";
    EXPECT_EQ(pr.sets[0], std::set<uint64_t>{5});
  });
  EXPECT_EQ(Records(), std::vector<uint64_t>{99});
}

// The timer checkpoints every interval while files are dirty.
TEST_F(DsJournalTest, TimerCheckpoints) {
  InLoop([&] {
    FsyncProbe pr;
    probe = &pr;
    ds_journal_params p = {1 << 20, 20};
    ds_journal *j = nullptr;
    ASSERT_EQ(ds_journal_create_instance(&p, &j), 0);
    ASSERT_EQ(ds_journal_co_open(j, dirfd_, dirfd_, "ds", DS_JOURNAL_MODE_NORMAL), 0);
    ASSERT_EQ(ds_journal_co_start_checkpointer(j, ProbeFsync, nullptr), 0);
    ds_journal_add_to_dirty_set(j, 6, Append(j, 6));
    for (int i = 0; i < 500 && pr.sets.empty(); i++) qov_co_off_loop([] { return usleep(10000); });
    ASSERT_EQ(pr.sets.size(), 1u);
    EXPECT_EQ(pr.sets[0], std::set<uint64_t>{6});
    ds_journal_co_stop_checkpointer(j);
    EXPECT_EQ(pr.sets.size(), 1u) << "nothing dirty at the stop";
    Close(j);
  });
  EXPECT_EQ(Records(), std::vector<uint64_t>{});
}

}  // namespace
