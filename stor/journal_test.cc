// Journal format and replay: round trips over every version and layout,
// torn and damaged tails, header faults, sealing, and use before the loop.
#include "stor/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stor/journal_format.h"
#include "qov_io/file.h"
#include "qov_io/lz4.h"
#include "stor/qov_local_file.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "stor/testing/journal_test_util.h"
#include "stor/testing/stor_test_util.h"

namespace {

// Fixture that runs journals over real files in a temporary directory through a local file
// manager. Its helpers read the raw bytes back, so tests can check header words and transaction
// boundaries directly rather than only through replay.
class JournalFileTest : public JournalTest {
 protected:
  void SetUp() override {
    // The base fixture runs first because the manager is bound to its process p_; a failed init
    // ends the test here.
    JournalTest::SetUp();
    ASSERT_EQ(qov_local_file_mgr_init(&mgr_, p_, 1), 0);
  }
  void TearDown() override {
    // Teardown runs in reverse order of setup. The default version goes back to 20 because cases
    // change it process-wide, and later tests assume 20.
    qov_local_file_mgr_fini(&mgr_);
    journal_set_default_version(20);
    JournalTest::TearDown();
  }
  // The generic manager interface embedded in mgr_, which is what the journal and test helpers
  // take.
  qov_gio_fmgr *m() { return &mgr_.gio; }
  std::string ReadFile(const std::string &path) {
    std::string s;
    int fd = qov_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    struct stat st;
    // The size comes from fstat, so the result reflects any truncation a writable replay did. A
    // short read fails the expectation rather than the test.
    fstat(fd, &st);
    s.resize(size_t(st.st_size));
    EXPECT_EQ(qov_pread_all(fd, s.data(), s.size(), 0), ssize_t(s.size()));
    qov_close(fd);
    return s;
  }
  // File offsets of the transactions, from the length words.
  std::vector<uint64_t> TxOffsets(const std::string &path, uint32_t version) {
    std::string f = ReadFile(path);
    std::vector<uint64_t> offs;
    // The walk starts at the data start and steps by each transaction's length word at +8. It
    // stops at a zero sequence byte (never written) or when fewer than 12 bytes remain. For
    // version 20 it starts at 4096; a one-unit transaction of length 4096 puts the next at 8192.
    for (uint64_t o = journal_data_start(version); o + 12 <= f.size() && f[o] != 0;) {
      offs.push_back(o);
      o += journal_get32(f.data() + o + 8);
    }
    return offs;
  }

  qov_local_file_mgr mgr_;
  // Every path in these tests is made inside this directory through dir_.path.
  QovTmpDir dir_;
};

// Records that cross sectors, end exactly on a sector boundary (a 496-byte
// body fills the first sector's 500 bytes), exceed the inline compression
// limit, and do not compress.
std::vector<Tx> SampleTxs() {
  return {
      {"a", Bytes(496, 1)},
      {Bytes(503, 2), Bytes(504, 3), "", Bytes(1500, 4, false)},
      {Bytes(9000, 5), Bytes(20000, 6, false)},
      {"last"},
  };
}

// Each case writes the same sample transactions under a chosen default version and QOV_JOURNAL_LZ4
// value. It checks the header's version word at offset 20 and flag word at offset 24, then
// replays.
TEST_F(JournalFileTest, RoundTripEveryVersionAndLayout) {
  struct Case {
    uint32_t version;
    const char *lz4;  // QOV_JOURNAL_LZ4 at creation
    uint32_t flags;   // expected in the header
  } cases[] = {
      {16, nullptr, 0},                           // 512-byte units, plain
      {17, nullptr, 0},                           // page-aligned, plain
      {18, nullptr, 0x01},                        // compressed, plain layout
      {19, "1", 0x11},                            // compressed, packed
      {20, nullptr, 0x13},                        // compress-optional, packed
      {20, "0", 0},                               // compression turned off
      {18, "yes", 0},                             // anything but "1" turns it off
  };
  for (auto &c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " lz4 " + (c.lz4 ? c.lz4 : "unset"));
    Lz4Env env(c.lz4);
    journal_set_default_version(c.version);
    // The path carries both version and lz4 value, so cases sharing a version get distinct files,
    // for example "j20" and "j200", or "j18yes".
    std::string path = dir_.path("j" + std::to_string(c.version) + (c.lz4 ? c.lz4 : ""));
    WriteJournal(m(), path, SampleTxs());
    std::string f = ReadFile(path);
    EXPECT_EQ(journal_get32(f.data() + 20), c.version);
    // Flags decode per the format: 0x11 is compressed plus packed; 0x13 adds compress-optional
    // (0x02).
    EXPECT_EQ(journal_get32(f.data() + 24), c.flags);
    ReplayOut out = Replay(m(), path);
    EXPECT_EQ(out.rc, 0);
    std::vector<std::string> want;
    for (auto &r : Flatten(SampleTxs()))
      if (!r.empty()) want.push_back(r);  // empty records are skipped on replay
    EXPECT_EQ(out.recs, want);
  }
}

// The file is written with compression on and reopened with it off. The header's flags, not the
// environment, decide how the journal works, and a later commit must still replay alongside the
// earlier one.
TEST_F(JournalFileTest, ExistingJournalKeepsItsFlags) {
  std::string path = dir_.path("j");
  {
    Lz4Env env("1");
    WriteJournal(m(), path, {{"compressed one"}});
  }
  Lz4Env off("0");
  journal *j = OpenJournal(m(), path, false);
  ASSERT_NE(j, nullptr);
  EXPECT_TRUE(j->g.compressed);
  ReplayOut out;
  // The commit below follows a replay of the existing transaction. Its records land in out, but
  // only the final read-back is checked.
  ASSERT_EQ(journal_replay(j, ReplayOut::Cb, &out, nullptr, nullptr), 0);
  for (int s : CommitEach(j, {{"second"}})) EXPECT_EQ(s, 0);
  Close(j);
  EXPECT_EQ(Replay(m(), path).recs, (std::vector<std::string>{"compressed one", "second"}));
}

// The damage done to the last of three transactions, what replay logs and
// where a writable replay leaves the end of the log.
TEST_F(JournalFileTest, TornAndDamagedTails) {
  enum Damage { TRUNCATE_MID, ZERO_LATER_SECTOR, FLIP_PAYLOAD_BYTE };
  struct Case {
    uint32_t version;
    const char *lz4;
    Damage damage;
    const char *line;  // printf form, filled with the offsets below
    int rc;
  } cases[] = {
      {16, "0", TRUNCATE_MID, "journal: abort partial transaction at %lld", 0},
      {20, "1", TRUNCATE_MID, "journal: abort partial transaction at %lld", 0},
      {16, "0", ZERO_LATER_SECTOR, "journal: abort last transaction at %lld+%u", 0},
      {19, "1", ZERO_LATER_SECTOR, "journal: abort last transaction at %lld+%u", 0},
      {17, "0", FLIP_PAYLOAD_BYTE, "journal: sector checksum mismatch at %lld", -EINVAL},
      {20, "1", FLIP_PAYLOAD_BYTE, "journal: sector checksum mismatch at %lld", -EINVAL},
  };
  // The third transaction's 3000-byte incompressible record makes it span several sectors. For
  // version 16 its stream of 3004 + 9 = 3013 bytes needs ceil(3017 / 504) = 6 sectors, 3072 bytes.
  // So last + 612 and last + 1024 both fall inside it.
  std::vector<Tx> txs = {{"one", Bytes(700, 1)}, {"two"}, {Bytes(3000, 3, false), "three"}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    Lz4Env env(c.lz4);
    journal_set_default_version(c.version);
    std::string path = dir_.path("t" + std::to_string(n++));
    WriteJournal(m(), path, txs);
    std::vector<uint64_t> offs = TxOffsets(path, c.version);
    // Exactly three offsets confirm the length-word walk found every transaction before damaging
    // the last one.
    ASSERT_EQ(offs.size(), 3u);
    uint64_t last = offs[2];
    int fd = qov_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    char line[128];
    switch (c.damage) {
      case TRUNCATE_MID:
        // The file is cut to last + 612, leaving the first sector whole and the second cut
        // mid-way. Replay sees a transaction whose sectors are not all present.
        ASSERT_EQ(qov_ftruncate(fd, off_t(last + 512 + 100)), 0);
        snprintf(line, sizeof line, c.line, (long long)last);
        break;
      case ZERO_LATER_SECTOR: {
        std::string z(512, '\0');
        // The third sector of the last transaction is zeroed in place, with the file length
        // unchanged. Under (F2) the whole transaction fails to check against its first sector, and
        // the log names the transaction and the sector offset.
        ASSERT_EQ(qov_pwrite_all(fd, z.data(), 512, off_t(last + 1024)), 512);
        snprintf(line, sizeof line, c.line, (long long)last, 1024u);
        break;
      }
      case FLIP_PAYLOAD_BYTE: {
        char b;
        ASSERT_EQ(qov_pread_all(fd, &b, 1, off_t(last + 512 + 100)), 1);
        // One bit of a payload byte in the second sector is flipped. Sequence and epoch still
        // match, but the sector crc does not, so replay reports corruption at that sector's start,
        // last + 512, and returns -EINVAL.
        b ^= 0x40;
        ASSERT_EQ(qov_pwrite_all(fd, &b, 1, off_t(last + 512 + 100)), 1);
        snprintf(line, sizeof line, c.line, (long long)(last + 512));
        break;
      }
    }
    qov_close(fd);
    // The first two transactions are delivered in every case, whichever damage the third took.
    std::vector<std::string> first_two = {"one", Bytes(700, 1), "two"};
    {
      LogCapture logs;
      ReplayOut out = Replay(m(), path);
      EXPECT_EQ(out.rc, c.rc);
      EXPECT_EQ(out.recs, first_two);
      EXPECT_TRUE(logs.has(line)) << line << "\n" << logs.all();
    }
    if (c.rc < 0) continue;  // a corrupt journal is not sealed
    // Writable: the second transaction is recommitted with a new epoch and
    // the file ends where the third began; new commits follow it.
    journal *j = OpenJournal(m(), path, false);
    ReplayOut out;
    ASSERT_EQ(journal_replay(j, ReplayOut::Cb, &out, nullptr, nullptr), 0);
    // Sealing truncated the torn tail, so the file size and the next append offset are both the
    // third transaction's start.
    EXPECT_EQ(ReadFile(path).size(), last);
    EXPECT_EQ(j->append_off, last);
    for (int s : CommitEach(j, {{"after"}})) EXPECT_EQ(s, 0);
    Close(j);
    first_two.push_back("after");
    EXPECT_EQ(Replay(m(), path).recs, first_two);
  }
}

// A freshly created journal with no transactions: a read-only replay delivers nothing and logs a
// version-specific line. A writable replay then seals it by appending one empty unit after the
// data start: 4096 + 4096 for version 20, 512 + 512 for version 16.
TEST_F(JournalFileTest, EmptyJournalsAndTheirSealing) {
  struct Case {
    uint32_t version;
    const char *line;
    uint64_t end;  // file size after a writable replay: one empty unit
  } cases[] = {
      {20, "journal: replay done at 4096", 4096 + 4096},
      {16, "journal: finish replay at 512", 512 + 512},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.version);
    journal_set_default_version(c.version);
    std::string path = dir_.path("e" + std::to_string(c.version));
    ASSERT_EQ(journal_create(m(), path.c_str(), nullptr, nullptr, nullptr), 0);
    {
      LogCapture logs;
      ReplayOut out = Replay(m(), path);
      EXPECT_EQ(out.rc, 0);
      EXPECT_TRUE(out.recs.empty());
      EXPECT_TRUE(logs.has(c.line)) << logs.all();
    }
    // The third argument false makes this replay writable, so it performs the sealing whose size
    // is checked next.
    EXPECT_EQ(Replay(m(), path, false).rc, 0);
    EXPECT_EQ(ReadFile(path).size(), c.end);
    // The sealed file replays to its end, and a second sealing keeps it valid.
    EXPECT_EQ(Replay(m(), path, false).rc, 0);
    ReplayOut again = Replay(m(), path);
    EXPECT_EQ(again.rc, 0);
    EXPECT_TRUE(again.recs.empty());
  }
}

// Each case damages a freshly created file in one way. The magic lives at bytes 4..19, the
// version's low byte at 20, and byte 300 lies in the zero area covered by the header crc. The cut
// leaves 100 bytes, short of the 512-byte header.
TEST_F(JournalFileTest, HeaderFaultsFailTheOpen) {
  struct Case {
    const char *name;
    size_t off;  // byte changed, or the length the file is cut to
    bool cut;
    const char *line;
  } cases[] = {
      {"magic", 6, false, "journal: incorrect header signature"},
      {"version", 20, false, "journal: incorrect or unsupported journal version 64"},
      {"checksum", 300, false, "journal: incorrect header checksum"},
      {"short", 100, true, "journal: failed to read 512 header bytes - got 100"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path(c.name);
    ASSERT_EQ(journal_create(m(), path.c_str(), nullptr, nullptr, nullptr), 0);
    int fd = qov_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (c.cut) {
      ASSERT_EQ(qov_ftruncate(fd, off_t(c.off)), 0);
    } else {
      char b = 0x40;  // version 20 becomes 64
      ASSERT_EQ(qov_pwrite_all(fd, &b, 1, off_t(c.off)), 1);
    }
    // Each byte change also breaks the header crc; the test only requires the case's own line to
    // appear.
    qov_close(fd);
    LogCapture logs;
    journal *j = journal_allocate(p_);
    EXPECT_EQ(journal_open(j, m(), path.c_str(), true, 0, nullptr, nullptr), -EINVAL);
    // A failed open leaves status 29 and no file, yet the journal still has to be released.
    EXPECT_EQ(j->status, 29u);
    EXPECT_EQ(j->file, nullptr);
    journal_release(j);
    EXPECT_TRUE(logs.has(c.line)) << logs.all();
  }
}

// Header flags no writer makes: the reader replays their layouts, the
// commit path could not write them (packed without compression), or would
// write what the reader refuses (raw transactions outside the packed
// layout). Such a journal opens read-only only.
TEST_F(JournalFileTest, LayoutsNoWriterMakesOpenReadOnly) {
  struct Case {
    const char *name;
    uint32_t flags;
    bool writable;
  } cases[] = {
      {"plain", 0, true},
      {"compressed", JOURNAL_F_COMPRESSED, true},
      {"compressed packed", JOURNAL_F_COMPRESSED | JOURNAL_F_PACKED, true},
      {"compress-optional packed", JOURNAL_F_COMPRESSED | JOURNAL_F_COMPRESS_OPT | JOURNAL_F_PACKED, true},
      {"packed without compression", JOURNAL_F_PACKED, false},
      {"compress-optional not packed", JOURNAL_F_COMPRESSED | JOURNAL_F_COMPRESS_OPT, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path(c.name);
    // The created file's header is overwritten with one for version 20 and the chosen flags,
    // leaving an otherwise empty log. journal_header_fill produces a header the reader accepts, so
    // only the flags differ between cases.
    ASSERT_EQ(journal_create(m(), path.c_str(), nullptr, nullptr, nullptr), 0);
    uint8_t hdr[JOURNAL_HDR_SIZE] = {};
    journal_header_fill(hdr, 20, c.flags);
    int fd = qov_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_EQ(qov_pwrite_all(fd, hdr, sizeof hdr, 0), ssize_t(sizeof hdr));
    qov_close(fd);
    // A read-only replay succeeds for every combination, including the two that cannot be opened
    // writable.
    EXPECT_EQ(Replay(m(), path, true).rc, 0);
    LogCapture logs;
    journal *j = journal_allocate(p_);
    // The false argument asks for a writable open, which the two layouts no writer makes refuse
    // with -EINVAL.
    EXPECT_EQ(journal_open(j, m(), path.c_str(), false, 0, nullptr, nullptr), c.writable ? 0 : -EINVAL);
    if (c.writable) {
      EXPECT_EQ(journal_close(j, nullptr, nullptr), 0);
    } else {
      EXPECT_EQ(j->status, 29u);
      EXPECT_TRUE(logs.contains("journal: layout cannot be written")) << logs.all();
    }
    journal_release(j);
  }
}

// Sequences start at 1 and advance per transaction. Transaction 254 (zero-based) carries 255, and
// under (F1) transaction 255 carries 1, never 0.
TEST_F(JournalFileTest, SequenceWrapsFrom255To1) {
  std::vector<Tx> txs;
  for (int i = 0; i < 300; i++) txs.push_back({"tx" + std::to_string(i)});
  std::string path = dir_.path("wrap");
  WriteJournal(m(), path, txs);
  std::string f = ReadFile(path);
  std::vector<uint64_t> offs = TxOffsets(path, 20);
  ASSERT_EQ(offs.size(), 300u);
  // The byte at each transaction's offset is its first sector's sequence.
  EXPECT_EQ(uint8_t(f[offs[254]]), 255);
  EXPECT_EQ(uint8_t(f[offs[255]]), 1);
  EXPECT_EQ(Replay(m(), path).recs, Flatten(txs));
}

// A journal replayed read-only is sealed when reopened writable, once: a
// second writable reopen must not truncate what was committed in between.
TEST_F(JournalFileTest, DeferredSealingRunsOnce) {
  std::string path = dir_.path("d");
  WriteJournal(m(), path, {{"r1"}, {"r2"}});
  journal *j = OpenJournal(m(), path, false, true);
  ReplayOut out;
  ASSERT_EQ(journal_replay(j, ReplayOut::Cb, &out, nullptr, nullptr), 0);
  ASSERT_EQ(journal_close(j, nullptr, nullptr), 0);
  // The first writable reopen performs the sealing deferred from the read-only replay before r3 is
  // committed.
  ASSERT_EQ(journal_reopen(j, m(), path.c_str(), false, 0, nullptr, nullptr), 0);
  for (int s : CommitEach(j, {{"r3"}})) EXPECT_EQ(s, 0);
  ASSERT_EQ(journal_close(j, nullptr, nullptr), 0);
  // Sealing here again from the earlier replay's end would cut off r3, and the final replay would
  // miss it.
  ASSERT_EQ(journal_reopen(j, m(), path.c_str(), false, 0, nullptr, nullptr), 0);
  for (int s : CommitEach(j, {{"r4"}})) EXPECT_EQ(s, 0);
  Close(j);
  EXPECT_EQ(Replay(m(), path).recs, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
}

TEST_F(JournalFileTest, CompletionModeReportsStatusCodes) {
  std::string path = dir_.path("c");
  WriteJournal(m(), path, {{"x"}});
  // Completion-mode helper: the callback stores the status and sets the event. Wait then blocks,
  // resets the event and returns the status, so one Done serves each call in turn.
  struct Done {
    int status = -1;
    qov_co_event ev;
    static void Cb(void *, void *arg, int status) {
      auto *d = static_cast<Done *>(arg);
      d->status = status;
      qov_co_event_set(&d->ev);
    }
    int Wait() {
      qov_co_event_wait(&ev);
      qov_co_event_reset(&ev);
      return status;
    }
  } d;
  // The event lives outside the loop, so it is initialised before InLoop and finalised after.
  qov_co_event_init(&d.ev);
  InLoop([&] {
    journal *j = journal_allocate(p_);
    ASSERT_EQ(journal_open(j, m(), dir_.path("missing").c_str(), true, 0, Done::Cb, &d), 0);
    // The call itself returns 0; the failure arrives only through the callback as the journal's
    // status 8, which is not the errno value of ENOENT.
    EXPECT_EQ(d.Wait(), 8);  // ENOENT
    EXPECT_EQ(j->status, 8u);
    // The failed journal is released and a new one allocated for the existing file.
    journal_release(j);
    j = journal_allocate(p_);
    ReplayOut out;
    ASSERT_EQ(journal_open(j, m(), path.c_str(), false, 0, Done::Cb, &d), 0);
    EXPECT_EQ(d.Wait(), 0);
    ASSERT_EQ(journal_replay(j, ReplayOut::Cb, &out, Done::Cb, &d), 0);
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(out.recs, std::vector<std::string>{"x"});
    ASSERT_EQ(journal_close(j, Done::Cb, &d), 0);
    EXPECT_EQ(d.Wait(), 0);
    journal_release(j);
  });
  qov_co_event_fini(&d.ev);
}

TEST_F(JournalFileTest, CreatingAJournalFailsWithItsDirectorySync) {
  // The directory sync is forced to fail, so creation must return its -EIO and log errno 5.
  mgr_.sync_dir = [](const char *) { return -EIO; };
  LogCapture logs;
  EXPECT_EQ(journal_create(m(), dir_.path("j").c_str(), nullptr, nullptr, nullptr), -EIO);
  EXPECT_TRUE(logs.has("journal: create file failed with err=5")) << logs.all();
}

// Replay and the log reset run before the loop does: everything works
// synchronously on the calling thread with a process that has not started.
TEST(JournalBeforeLoop, SynchronousUseThenCommitOnTheLoop) {
  // No fixture here: the process is allocated but not started. Create, open and replay get no
  // callbacks and must finish synchronously on this thread.
  QovTmpDir dir;
  std::string path = dir.path("j");
  qov_process *p = nullptr;
  ASSERT_EQ(qov_process_alloc_(&p), 0);
  qov_local_file_mgr mgr;
  ASSERT_EQ(qov_local_file_mgr_init(&mgr, p, 1), 0);
  ASSERT_EQ(journal_create(&mgr.gio, path.c_str(), p, nullptr, nullptr), 0);
  journal *j = journal_allocate(p);
  ASSERT_EQ(journal_open(j, &mgr.gio, path.c_str(), false, 0, nullptr, nullptr), 0);
  ReplayOut out;
  ASSERT_EQ(journal_replay(j, ReplayOut::Cb, &out, nullptr, nullptr), 0);
  // Only the commit needs the running loop. The test starts the process and moves onto a coroutine
  // for it, then moves back before closing synchronously.
  ASSERT_EQ(qov_process_start(p, "test-evloop"), 0);
  ASSERT_EQ(qov_move_to_coroutine(p), 0);
  {
    CommitLog log;
    journal_add(j, "rec", 3, CommitLog::Cb, &log);
    journal_commit(j);
    log.Wait(1);
    EXPECT_EQ(log.got[0].status, 0);
  }
  qov_move_from_coroutine();
  ASSERT_EQ(journal_close(j, nullptr, nullptr), 0);
  journal_release(j);
  // A journal with no process reads the file back, showing the commit made on the loop is durable.
  j = journal_allocate(nullptr);
  ASSERT_EQ(journal_open(j, &mgr.gio, path.c_str(), true, 0, nullptr, nullptr), 0);
  ReplayOut again;
  ASSERT_EQ(journal_replay(j, ReplayOut::Cb, &again, nullptr, nullptr), 0);
  EXPECT_EQ(again.recs, std::vector<std::string>{"rec"});
  ASSERT_EQ(journal_close(j, nullptr, nullptr), 0);
  journal_release(j);
  // The manager was initialised with p, so it is finalised before p is freed.
  qov_local_file_mgr_fini(&mgr);
  qov_process_free(p);
}

}  // namespace

namespace {

// Hand-built transactions of one 4096-byte unit with one record, to put
// chosen sequences, epochs and payloads in front of the sector checks.
struct RawTx {
  // Every sector of the transaction gets this sequence through journal_sector_seal.
  uint8_t seq;
  uint32_t epoch;
  std::string rec;
  uint32_t later_epoch = UINT32_MAX;  // epoch of sectors 1..7 (default: epoch)
  uint32_t len = 4096;                // the length word
  int32_t rawlen_delta = 0;           // compressed: rawlen written minus the true one
  uint32_t zero_tail = 0;             // compressed: zero bytes after the record
};

// Lays out one 4096-byte unit: the length word at 8, then either the record at 12, or clen at 12,
// rawlen at 16 and the LZ4 block at 20. The stream stays within the first sector, so the later
// sector-start bytes and their packed-layout slots are all zeros, and leaving out the exchange
// gives the same bytes.
std::string BuildTx(const RawTx &t, bool compressed) {
  std::string b(4096, '\0');
  uint8_t *p = reinterpret_cast<uint8_t *>(b.data());
  journal_put32(p + 8, t.len);
  std::string recs(4, '\0');
  journal_put32(recs.data(), uint32_t(4 + t.rec.size()));
  recs += t.rec + std::string(t.zero_tail, '\0');
  if (!compressed) {
    memcpy(p + 12, recs.data(), recs.size());
  } else {
    char block[512];
    int clen = LZ4_compress_default(recs.data(), block, int(recs.size()), int(sizeof block));
    journal_put32(p + 12, uint32_t(clen));
    // rawlen_delta shifts the written rawlen. The record "b" gives 5 raw bytes; with a delta of
    // -0x40000000 the word becomes 0xC0000005, which is 3221225477, the value in the expected log
    // line.
    journal_put32(p + 16, uint32_t(int32_t(recs.size()) + t.rawlen_delta));
    memcpy(p + 20, block, size_t(clen));
  }
  // All eight sectors are sealed. Sector 0 always takes epoch, and the later ones take later_epoch
  // when it is set, including 0 for the legacy-sector case.
  for (uint32_t o = 0; o < 4096; o += 512)
    journal_sector_seal(p + o, t.seq, o && t.later_epoch != UINT32_MAX ? t.later_epoch : t.epoch, 20);
  return b;
}

class JournalSectorTest : public JournalTest {};

// Transactions sit at 4096 * (i + 1): the first at 4096, the second at 8192, the third at 12288,
// the fifth at 20480. 4608 is the first transaction's second sector; these offsets match the
// expected log lines.
TEST_F(JournalSectorTest, SequencesEpochsAndPayloadChecks) {
  struct Case {
    const char *name;
    bool compressed;
    std::vector<RawTx> txs;
    std::vector<std::string> recs;  // delivered
    int rc;
    const char *line;               // logged, when given
  } cases[] = {
      {"in order", false, {{1, 1, "a"}, {2, 1, "b"}, {3, 1, "c"}}, {"a", "b", "c"}, 0, nullptr},
      {"newer epoch raises the current one", false, {{1, 1, "a"}, {2, 5, "b"}, {3, 5, "c"}}, {"a", "b", "c"}, 0,
       "journal: epoch #1 -> #5 at 8192"},
      {"older epoch ends the log", false, {{1, 1, "a"}, {2, 5, "b"}, {3, 1, "c"}}, {"a", "b"}, 0,
       "journal: epoch #1 overwritten by #5 at 12288"},
      {"newer epoch inside a transaction", false, {{1, 1, "a", 2}, {2, 2, "b"}}, {"a", "b"}, 0, nullptr},
      {"epoch wraps to 1",
       false,
       {{1, 0x400000, "a"}, {2, 0x800000, "b"}, {3, 0xC00000, "c"}, {4, 0xFFFFFF, "d"}, {5, 1, "e"}},
       {"a", "b", "c", "d", "e"},
       0,
       "journal: epoch #16777215 -> #1 at 20480"},
      {"legacy sectors", false, {{1, 0, "a"}, {2, 0, "b"}}, {"a", "b"}, 0, "journal: legacy sector at 4096"},
      {"legacy sector with a wrong sequence ends the log", false, {{1, 0, "a"}, {3, 0, "b"}}, {"a"}, 0,
       "journal: bad commit seq 3 at 8192, expected 2"},
      {"legacy sector after a current first sector", false, {{1, 1, "a", 0}}, {}, 0,
       "journal: epoch #0 overwritten by #1 at 4608"},
      {"wrong sequence with an epoch is corruption", false, {{1, 1, "a"}, {3, 1, "b"}}, {"a"}, -EINVAL,
       "journal: corrupted commit seq 3 at 8192, expected 2, epoch #1"},
      {"zero sequence with a non-zero epoch", false, {{1, 1, "a"}, {0, 1, "b"}}, {"a"}, -EINVAL,
       "journal: invalid zero sector at 8192"},
      {"length not a multiple of the unit", false, {{1, 1, "a"}, {2, 1, "b", UINT32_MAX, 4000}}, {"a"}, -EINVAL,
       nullptr},
      {"compressed", true, {{1, 1, "a"}, {2, 1, "b"}}, {"a", "b"}, 0, nullptr},
      {"rawlen above the decompressed length", true, {{1, 1, "a"}, {2, 1, "b", UINT32_MAX, 4096, 1}}, {"a"},
       -EINVAL, nullptr},
      {"records short of rawlen", true, {{1, 1, "a"}, {2, 1, "b", UINT32_MAX, 4096, 0, 4}}, {"a"}, -EINVAL,
       nullptr},
      {"rawlen no block of that size gives", true, {{1, 1, "a"}, {2, 1, "b", UINT32_MAX, 4096, -0x40000000}},
       {"a"}, -EINVAL, "journal: 6 compressed bytes cannot give 3221225477 at 8192"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    MemFs fs;
    ASSERT_EQ(journal_create(fs.mgr(), "j", nullptr, nullptr, nullptr), 0);
    std::vector<uint8_t> &bytes = fs.Bytes("j");
    // The new file is exactly the 4096-byte header block, so the appended units start at the
    // version-20 data start. Compressed cases also set packed, since a compressed layout without
    // it is one no writer makes.
    journal_header_fill(bytes.data(), 20, c.compressed ? JOURNAL_F_COMPRESSED | JOURNAL_F_PACKED : 0);
    for (auto &t : c.txs) {
      std::string b = BuildTx(t, c.compressed);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    LogCapture logs;
    ReplayOut out = Replay(fs.mgr(), "j");
    EXPECT_EQ(out.rc, c.rc);
    EXPECT_EQ(out.recs, c.recs);
    if (c.line) {
      EXPECT_TRUE(logs.has(c.line)) << logs.all();
    }
  }
}

}  // namespace

namespace {

// Sealing after the epoch 0xFFFFFF gives epoch 1, and the sealed file
// still replays whole.
TEST_F(JournalSectorTest, SealingWrapsTheEpoch) {
  MemFs fs;
  ASSERT_EQ(journal_create(fs.mgr(), "j", nullptr, nullptr, nullptr), 0);
  std::vector<uint8_t> &bytes = fs.Bytes("j");
  journal_header_fill(bytes.data(), 20, 0);
  for (RawTx t : {RawTx{1, 0x400000, "a"}, RawTx{2, 0x800000, "b"}, RawTx{3, 0xC00000, "c"}, RawTx{4, 0xFFFFFF, "d"}}) {
    std::string b = BuildTx(t, false);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  // The writable replay seals, which recommits the last transaction with the epoch after 0xFFFFFF.
  EXPECT_EQ(Replay(fs.mgr(), "j", false).rc, 0);
  // The final sector of the fourth transaction: it spans 16384..20479, so 20480 - 512 = 19968.
  const uint8_t *last = fs.Bytes("j").data() + 4 * 4096 + 4096 - 512;
  EXPECT_EQ(last[0], 4);
  // Bytes 1..3 are the little-endian 24-bit epoch; its sequence stays 4.
  EXPECT_EQ(last[1] | last[2] << 8 | last[3] << 16, 1);
  EXPECT_EQ(Replay(fs.mgr(), "j").recs, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Many megabytes and a transaction larger than the read size: the replay
// buffers grow, switch and carry a partial transaction over.
TEST_F(JournalSectorTest, ReplayAcrossBufferSwitches) {
  std::vector<Tx> txs;
  // Thirty 100000-byte records, every other one incompressible, then one 3 MiB incompressible
  // record larger than the read size, then short tails, so replay must switch buffers and carry a
  // partial transaction over.
  for (int i = 0; i < 30; i++) txs.push_back({Bytes(100000, uint32_t(i), i % 2 == 0), "s" + std::to_string(i)});
  txs.push_back({Bytes(3 << 20, 99, false)});
  for (int i = 0; i < 10; i++) txs.push_back({"tail" + std::to_string(i)});
  struct Case {
    uint32_t version;
    const char *lz4;
  } cases[] = {{16, "0"}, {20, "1"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.version);
    MemFs fs;
    Lz4Env env(c.lz4);
    journal_set_default_version(c.version);
    WriteJournal(fs.mgr(), "j", txs);
    LogCapture logs;
    ReplayOut out = Replay(fs.mgr(), "j");
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(out.recs == Flatten(txs)) << out.recs.size();
    EXPECT_NE(logs.all().find("journal: buff #1 0 -> "), std::string::npos) << "no switch to the second buffer";
  }
  // This fixture derives from JournalTest, not JournalFileTest, so no teardown resets the default
  // version; it is reset here.
  journal_set_default_version(20);
}

}  // namespace
