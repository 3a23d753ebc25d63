// Tests of the ring journal with the thread backend, on a real disk
// (O_DIRECT).
#include "common/ring_journal/ring_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qov_io/crc.h"
#include "common/ring_journal/backends/ringj_sync.h"
#include "common/ring_journal/ringj_format.h"
#include "common/ring_journal/ringj_test_util.h"

namespace {

const uint32_t kBs = 4096;
const uint32_t kMaxRec = kBs - 48;  // one such record fills a block

using Records = std::vector<ringj_test_record>;

// A backend that forwards to the thread backend and can be told to fail
// writes, as a full or failing disk would.
struct FailingBackend {
  ringj_backend base;
  ringj_backend *inner;
  bool fail_writes = false;
  int writes = 0;      // block and header writes that reached the file
  int fail_at = -1;    // >= 0: writes fail once `writes` reaches it
  int open_flags = 0;  // of the last open

  static FailingBackend *of(ringj_backend *be) { return (FailingBackend *)be; }
  static const ringj_backend_ops *ops() {
    static const ringj_backend_ops k = {
        [](ringj_backend *be) {
          ringj_backend_destroy(of(be)->inner);
          delete of(be);
        },
        [](ringj_backend *be, int d, const char *n, int f, mode_t m) {
          of(be)->open_flags = f;
          return of(be)->inner->ops->open(of(be)->inner, d, n, f, m);
        },
        [](ringj_backend *be) { return of(be)->inner->ops->close(of(be)->inner); },
        [](ringj_backend *be, void *b, size_t l, uint64_t o) {
          return of(be)->inner->ops->read(of(be)->inner, b, l, o);
        },
        [](ringj_backend *be, const void *b, size_t l, uint64_t o) -> ssize_t {
          FailingBackend *f = of(be);
          if (f->fail_writes || (f->fail_at >= 0 && f->writes >= f->fail_at)) return -EIO;
          f->writes++;
          return f->inner->ops->write(f->inner, b, l, o);
        },
        [](ringj_backend *be, uint64_t s) {
          return of(be)->inner->ops->allocate(of(be)->inner, s);
        },
        [](ringj_backend *be, uint64_t s) {
          return of(be)->inner->ops->truncate(of(be)->inner, s);
        },
        [](ringj_backend *be, int d, const char *n, int f) {
          return of(be)->inner->ops->unlink(of(be)->inner, d, n, f);
        },
        [](ringj_backend *be) { of(be)->inner->ops->lock(of(be)->inner); },
        [](ringj_backend *be) { of(be)->inner->ops->unlock(of(be)->inner); },
    };
    return &k;
  }
  static FailingBackend *create() {
    FailingBackend *f = new FailingBackend;
    f->base.ops = ops();
    EXPECT_EQ(0, ringj_sync_backend_create(&f->inner));
    return f;
  }
};

class RingJournalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(dir_.fd(), 0);
    if (!ringj_test_direct_io_ok(dir_.fd()))
      GTEST_SKIP() << "O_DIRECT refused in " << dir_.path() << "; set TUVO_TEST_DIR to a disk";
  }
  void TearDown() override { ringj_close(j_); }

  int open(uint64_t blocks = 16, uint32_t max_record = 0, bool read_only = false) {
    ringj_create_params p = {kBs, blocks * kBs, 0644};
    ringj_options o = {max_record};
    return ringj_test_open(dir_.fd(), "j", read_only, &p, &o, &j_);
  }
  void close_journal() {
    ringj_close(j_);
    j_ = nullptr;
  }
  void remove_journal() {
    close_journal();
    unlinkat(dir_.fd(), "j", 0);
  }
  int reopen(bool read_only = false) {
    close_journal();
    return ringj_test_open(dir_.fd(), "j", read_only, nullptr, nullptr, &j_);
  }
  uint64_t add(const std::string &data) {
    uint64_t lsn = 0;
    EXPECT_EQ(0, ringj_add_record(j_, data.data(), data.size(), &lsn));
    return lsn;
  }
  Records replay() {
    Records r;
    EXPECT_EQ(0, ringj_replay(j_, ringj_test_collect, &r));
    return r;
  }
  std::string raw(uint64_t off, size_t len) {
    std::string s(len, '\0');
    int fd = openat(dir_.fd(), "j", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ((ssize_t)len, pread(fd, s.data(), len, (off_t)off));
    close(fd);
    return s;
  }
  void put_raw(uint64_t off, const std::string &s) {
    int fd = openat(dir_.fd(), "j", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ((ssize_t)s.size(), pwrite(fd, s.data(), s.size(), (off_t)off));
    fsync(fd);
    close(fd);
  }
  uint64_t hdr_u64(int off) { return ringj_get_u64((const uint8_t *)raw(off, 8).data()); }

  TuvoTestDir dir_;
  ringj *j_ = nullptr;
};

TEST_F(RingJournalTest, NewJournalAppendReopen) {
  ASSERT_EQ(0, open());
  EXPECT_EQ(0u, ringj_get_last_lsn(j_));
  EXPECT_EQ(Records{}, replay());
  EXPECT_EQ(42u, add("first"));
  EXPECT_EQ(43u, add("second"));
  EXPECT_EQ(43u, ringj_get_last_lsn(j_));
  EXPECT_EQ((Records{{42, "first"}, {43, "second"}}), replay());

  // The header is written at creation only: on disk it still says empty.
  ASSERT_EQ(0, reopen());
  EXPECT_EQ(41u, hdr_u64(RINGJ_HDR_OFF_LAST_LSN));
  EXPECT_EQ(43u, ringj_get_last_lsn(j_));
  EXPECT_EQ((Records{{42, "first"}, {43, "second"}}), replay());

  // After a reopen the next record starts a new block though the tail
  // block had room.
  EXPECT_EQ(44u, add("third"));
  std::string blk = raw(2 * kBs, RINGJ_BLK_HDR_LEN + RINGJ_DESC_SIZE);
  const uint8_t *b = (const uint8_t *)blk.data();
  EXPECT_EQ(2 * kBs, ringj_get_u64(b + RINGJ_BLK_OFF_SELF));
  EXPECT_EQ(1u, ringj_get_u32(b + RINGJ_BLK_OFF_NREC));
  EXPECT_EQ(44u, ringj_get_u64(ringj_desc(b, 0) + RINGJ_DESC_OFF_LSN));

  ASSERT_EQ(0, reopen(true));
  EXPECT_EQ(44u, ringj_get_last_lsn(j_));
  EXPECT_EQ((Records{{42, "first"}, {43, "second"}, {44, "third"}}), replay());
}

// A journal made with a start LSN numbers its records from there. Its first
// record goes into the first block even after a reopen of the empty
// journal: were it put into a fresh block, the head would stay on a block
// without data and the next open would find the journal empty.
TEST_F(RingJournalTest, StartLsn) {
  ringj_create_params p = {kBs, 8 * kBs, 0644, 1000};
  ASSERT_EQ(0, ringj_test_open(dir_.fd(), "j", false, &p, nullptr, &j_));
  EXPECT_EQ(999u, ringj_get_last_lsn(j_));
  EXPECT_EQ(Records{}, replay());
  ASSERT_EQ(0, reopen());
  EXPECT_EQ(999u, ringj_get_last_lsn(j_));
  EXPECT_EQ(Records{}, replay());
  EXPECT_EQ(1000u, add("first"));
  ASSERT_EQ(0, reopen());
  EXPECT_EQ(1000u, ringj_get_last_lsn(j_));
  EXPECT_EQ((Records{{1000, "first"}}), replay());
  EXPECT_EQ(1001u, add("second"));
  EXPECT_EQ(0, ringj_drop_records(j_, 1001));
  ASSERT_EQ(0, reopen(true));
  EXPECT_EQ(Records{}, replay());
  EXPECT_EQ(1001u, ringj_get_last_lsn(j_));

  // An existing journal keeps its numbers: create parameters do not apply.
  close_journal();
  ringj_create_params other = {kBs, 8 * kBs, 0644, 5000};
  ASSERT_EQ(0, ringj_test_open(dir_.fd(), "j", false, &other, nullptr, &j_));
  EXPECT_EQ(1002u, add("third"));
}

// A batch costs one block write per block it fills; its records replay in
// order with consecutive LSNs.
TEST_F(RingJournalTest, BatchSharesBlockWrites) {
  FailingBackend *fb = FailingBackend::create();
  ringj_create_params p = {kBs, 16 * kBs, 0644};
  ASSERT_EQ(0, ringj_open(dir_.fd(), "j", false, &p, nullptr, &fb->base, &j_));
  const int writes_at_open = fb->writes;
  // 300 bytes take 304 of data and a 24-byte descriptor: 12 to a block.
  std::vector<std::string> data;
  for (int i = 0; i < 40; i++) data.push_back(std::string(300, char('a' + i % 26)));
  std::vector<iovec> iov(data.size());
  std::vector<ringj_record> recs(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    iov[i] = {data[i].data(), data[i].size()};
    recs[i] = {&iov[i], 1};
  }
  std::vector<uint64_t> lsns(data.size());
  unsigned int appended = 0;
  ASSERT_EQ(0, ringj_add_records(j_, 40, recs.data(), lsns.data(), &appended));
  EXPECT_EQ(40u, appended);
  EXPECT_EQ(4, fb->writes - writes_at_open) << "blocks of 12, 12, 12 and 4 records";
  Records want;
  for (size_t i = 0; i < data.size(); i++) {
    EXPECT_EQ(42 + i, lsns[i]);
    want.push_back({42 + i, data[i]});
  }
  EXPECT_EQ(want, replay());
  // The next batch goes on in the tail block first.
  ASSERT_EQ(0, ringj_add_records(j_, 9, recs.data(), lsns.data(), &appended));
  EXPECT_EQ(6, fb->writes - writes_at_open) << "9 more fill the last block and start one";
  ASSERT_EQ(0, reopen());
  EXPECT_EQ(90u, ringj_get_last_lsn(j_));
}

// A batch stops at the first record that cannot be appended: the records
// before it are durable, nothing after it is, and its LSN goes to the next
// record appended.
TEST_F(RingJournalTest, BatchStopsAtTheFirstFailure) {
  struct Case {
    const char *label;
    uint64_t blocks;   // file size in blocks
    size_t bad;        // the record that fails (made too long in "E2BIG")
    int fail_at;       // block writes before the write that fails, or -1
    int rc;
    unsigned int appended;
  };
  // 2000-byte records: two to a block.
  const Case cases[] = {
      {"a record too long", 16, 3, -1, -E2BIG, 3},
      {"the ring full", 3, 4, -1, -ENOSPC, 4},  // two data blocks
      {"the second block's write fails", 16, 2, 1, -EIO, 2},
      {"the first block's write fails", 16, 0, 0, -EIO, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    remove_journal();
    FailingBackend *fb = FailingBackend::create();
    ringj_create_params p = {kBs, c.blocks * kBs, 0644};
    ASSERT_EQ(0, ringj_open(dir_.fd(), "j", false, &p, nullptr, &fb->base, &j_));
    std::vector<std::string> data;
    for (int i = 0; i < 6; i++) data.push_back(std::string(2000, char('a' + i)));
    if (c.rc == -E2BIG) data[c.bad] = std::string(kMaxRec + 1, 'x');
    std::vector<iovec> iov(data.size());
    std::vector<ringj_record> recs(data.size());
    for (size_t i = 0; i < data.size(); i++) {
      iov[i] = {data[i].data(), data[i].size()};
      recs[i] = {&iov[i], 1};
    }
    if (c.fail_at >= 0) fb->fail_at = fb->writes + c.fail_at;
    std::vector<uint64_t> lsns(data.size());
    unsigned int appended = 99;
    EXPECT_EQ(c.rc, ringj_add_records(j_, data.size(), recs.data(), lsns.data(), &appended));
    EXPECT_EQ(c.appended, appended);
    fb->fail_at = -1;
    Records want;
    for (unsigned int i = 0; i < appended; i++) want.push_back({42 + i, data[i]});
    EXPECT_EQ(want, replay());
    EXPECT_EQ(0, ringj_drop_records(j_, 41 + appended));
    EXPECT_EQ(42u + appended, add("next"));
    ASSERT_EQ(0, reopen());
    EXPECT_EQ((Records{{42 + appended, "next"}}), replay());
  }
}

TEST_F(RingJournalTest, RecordSizeLimits) {
  struct Case {
    const char *label;
    uint32_t max_record;
    uint32_t fits;  // the longest record taken; one more byte is -E2BIG
  };
  const Case cases[] = {
      {"block limit", 0, kMaxRec},
      {"option below the block limit", 1024, 1024},
      {"option rounded down to 8", 1020, 1016},
      {"option above the block limit", 10000, kMaxRec},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    remove_journal();
    ASSERT_EQ(0, open(16, c.max_record));
    std::string exact(c.fits, 'x'), over(c.fits + 1, 'y');
    uint64_t lsn = 0;
    EXPECT_EQ(-E2BIG, ringj_add_record(j_, over.data(), over.size(), &lsn));
    EXPECT_EQ(0, ringj_add_record(j_, exact.data(), exact.size(), &lsn));
    EXPECT_EQ(42u, lsn);  // the refused record used no LSN
    EXPECT_EQ((Records{{42, exact}}), replay());
  }
}

TEST_F(RingJournalTest, RecordFromSeveralBuffers) {
  ASSERT_EQ(0, open());
  struct iovec iov[3] = {{(void *)"abc", 3}, {(void *)"", 0}, {(void *)"defgh", 5}};
  uint64_t lsn = 0;
  ASSERT_EQ(0, ringj_add_recordv(j_, 3, iov, &lsn));
  EXPECT_EQ((Records{{42, "abcdefgh"}}), replay());
}

// Two data blocks: a third full-block record finds the ring full until a
// drop moves the head.
TEST_F(RingJournalTest, FullRing) {
  TuvoLogCapture log;
  ASSERT_EQ(0, open(3));
  std::string a(kMaxRec, 'a'), b(kMaxRec, 'b'), c(kMaxRec, 'c');
  EXPECT_EQ(42u, add(a));
  EXPECT_EQ(43u, add(b));
  uint64_t lsn = 0;
  EXPECT_EQ(-ENOSPC, ringj_add_record(j_, c.data(), c.size(), &lsn));
  EXPECT_TRUE(log.contains("Not enough space in journal to add new record"));
  EXPECT_EQ(43u, ringj_get_last_lsn(j_));
  EXPECT_EQ(0, ringj_drop_records(j_, 42));
  EXPECT_EQ(44u, add(c));
  EXPECT_EQ((Records{{43, b}, {44, c}}), replay());
  ASSERT_EQ(0, reopen());
  EXPECT_EQ((Records{{43, b}, {44, c}}), replay());
  EXPECT_EQ(-EINVAL, ringj_drop_records(j_, 45));
  EXPECT_TRUE(log.contains("Cannot drop records up to LSN 45, only up to LSN 44"));
}

// Append and drop cycles with records of every size over many laps of a
// small ring, reopening now and then: replay always gives exactly the
// records not dropped, and a resize is refused while the ring wraps.
TEST_F(RingJournalTest, WrapAround) {
  ASSERT_EQ(0, open(8));
  uint64_t first = 42, next = 42;
  bool saw_wrapped = false;
  for (int i = 0; i < 600; i++) {
    uint64_t lsn = add(ringj_test_payload(next, 1500));
    ASSERT_EQ(next, lsn);
    next++;
    if (next - first > 6) {  // keep a few records live
      first = next - 3;
      ASSERT_EQ(0, ringj_drop_records(j_, first - 1));
    }
    if (i % 41 == 40) {
      ASSERT_EQ(0, reopen());
    }
    if (i % 13 == 0) {
      Records want;
      for (uint64_t l = first; l < next; l++) want.push_back({l, ringj_test_payload(l, 1500)});
      ASSERT_EQ(want, replay()) << "after LSN " << lsn;
    }
    int rc = ringj_resize(j_, 8 * kBs + kBs);
    if (rc == -EBUSY) {
      saw_wrapped = true;
    } else {
      ASSERT_EQ(0, rc);
      ASSERT_EQ(0, ringj_resize(j_, 8 * kBs));  // back: the tail is far enough in
    }
  }
  EXPECT_TRUE(saw_wrapped);
}

// A journal whose records are all dropped, over and over, must never
// report a full ring.
TEST_F(RingJournalTest, DroppingEverythingKeepsRoom) {
  ASSERT_EQ(0, open(4));
  std::string big(kMaxRec, 'z');
  for (int i = 0; i < 40; i++) {
    uint64_t lsn = 0;
    ASSERT_EQ(0, ringj_add_record(j_, big.data(), big.size(), &lsn)) << "round " << i;
    ASSERT_EQ(0, ringj_drop_records(j_, lsn));
    if (i % 7 == 6) {
      ASSERT_EQ(0, reopen());
      EXPECT_EQ(Records{}, replay());
    }
  }
}

// A writer that keeps the newest 20 records and is restarted now and then
// (reopen: the old tail block is left part-filled) never fills a ring that
// holds its live records: drops free the blocks written before the reopen
// just as they free those written after it.
TEST_F(RingJournalTest, DropsFreeBlocksWrittenBeforeReopen) {
  const uint32_t kRec = 1024;  // three records and their descriptors fill a block
  const uint64_t kKeep = 20;
  struct Case {
    const char *label;
    int run;  // appends between reopens
  };
  // Long runs: the blocks of the previous run plus the 21 appends up to the
  // first drop that reaches this run's records need 16 blocks if only the
  // blocks written since the reopen can be freed. Short runs: such a head
  // would never move at all.
  const Case cases[] = {{"long runs", 40}, {"short runs", 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    remove_journal();
    ASSERT_EQ(0, open(12));
    const std::string rec(kRec, 'q');
    uint64_t first = 42;
    for (int i = 0; i < 150; i++) {
      if (i % c.run == c.run - 1) {
        ASSERT_EQ(0, reopen());
      }
      uint64_t lsn = 0;
      ASSERT_EQ(0, ringj_add_record(j_, rec.data(), rec.size(), &lsn)) << "append " << i;
      if (lsn % 5 == 0 && lsn >= 42 + kKeep) {
        first = lsn - kKeep + 1;
        ASSERT_EQ(0, ringj_drop_records(j_, first - 1));
      }
    }
    Records want;
    for (uint64_t l = first; l <= ringj_get_last_lsn(j_); l++) want.push_back({l, rec});
    ASSERT_EQ(0, reopen());
    EXPECT_EQ(want, replay());
  }
}

// Files from writers that listed only the blocks written since opening can
// carry a head on blocks whose records are all dropped: such a file opens,
// replays from its first LSN, and the next drop moves the head up to it.
TEST_F(RingJournalTest, HeadLeftOnDroppedBlocks) {
  ASSERT_EQ(0, open(6));  // five data blocks, one record each
  const std::string a(kMaxRec, 'a'), b(kMaxRec, 'b'), c(kMaxRec, 'c'), d(kMaxRec, 'd'),
      e(kMaxRec, 'e'), f(kMaxRec, 'f');
  for (const std::string *r : {&a, &b, &c, &d}) add(*r);
  ASSERT_EQ(0, ringj_drop_records(j_, 42));
  ASSERT_EQ(2 * kBs, hdr_u64(RINGJ_HDR_OFF_HEAD));
  std::string hdr = raw(0, RINGJ_HDR_IO_SIZE);
  uint8_t *h = (uint8_t *)hdr.data();
  ringj_put_u64(h + RINGJ_HDR_OFF_HEAD, kBs);  // back on the block of LSN 42
  ringj_put_u32(h + RINGJ_HDR_OFF_CRC, 0);
  ringj_put_u32(h + RINGJ_HDR_OFF_CRC, qov_crc32(0, h, RINGJ_HDR_LEN));
  put_raw(0, hdr);

  ASSERT_EQ(0, reopen());
  EXPECT_EQ((Records{{43, b}, {44, c}, {45, d}}), replay());
  EXPECT_EQ(46u, add(e));
  uint64_t lsn = 0;
  EXPECT_EQ(-ENOSPC, ringj_add_record(j_, f.data(), f.size(), &lsn));
  ASSERT_EQ(0, ringj_drop_records(j_, 43));  // frees the blocks of 42 and 43
  EXPECT_EQ(3 * kBs, hdr_u64(RINGJ_HDR_OFF_HEAD));
  EXPECT_EQ(47u, add(f));
  ASSERT_EQ(0, reopen());
  EXPECT_EQ((Records{{44, c}, {45, d}, {46, e}, {47, f}}), replay());
}

// A failed block write leaves the journal usable and the LSN unused, and
// a journal in which everything is then dropped still opens.
TEST_F(RingJournalTest, FailedWrite) {
  struct Case {
    const char *label;
    uint32_t first_len;  // kMaxRec: the failed record needs a fresh block
  };
  const Case cases[] = {{"into the tail block", 100}, {"into a fresh block", kMaxRec}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    TuvoLogCapture log;
    remove_journal();
    FailingBackend *fb = FailingBackend::create();
    ringj_create_params p = {kBs, 4 * kBs, 0644};
    ASSERT_EQ(0, ringj_open(dir_.fd(), "j", false, &p, nullptr, &fb->base, &j_));
    std::string one(c.first_len, '1'), two(200, '2');
    EXPECT_EQ(42u, add(one));
    fb->fail_writes = true;
    uint64_t lsn = 0;
    EXPECT_EQ(-EIO, ringj_add_record(j_, two.data(), two.size(), &lsn));
    EXPECT_TRUE(log.contains("Failed to write journal block at offset "));
    fb->fail_writes = false;
    EXPECT_EQ(42u, ringj_get_last_lsn(j_));
    EXPECT_EQ(0, ringj_drop_records(j_, 42));
    ASSERT_EQ(0, reopen()) << log.all();
    EXPECT_EQ(Records{}, replay());
    EXPECT_EQ(43u, add(two));
    ASSERT_EQ(0, reopen());
    EXPECT_EQ((Records{{43, two}}), replay());
  }
}

// A drop whose header write fails frees nothing: the header on disk still
// names the old head, so the ring must not reuse its blocks, or a restart
// would find an overwritten block where the live region starts.
TEST_F(RingJournalTest, FailedDropKeepsTheHead) {
  FailingBackend *fb = FailingBackend::create();
  ringj_create_params p = {kBs, 4 * kBs, 0644};  // three data blocks
  ASSERT_EQ(0, ringj_open(dir_.fd(), "j", false, &p, nullptr, &fb->base, &j_));
  std::string a(kMaxRec, 'a'), b(kMaxRec, 'b'), c(kMaxRec, 'c'), d(kMaxRec, 'd');
  EXPECT_EQ(42u, add(a));
  EXPECT_EQ(43u, add(b));
  fb->fail_writes = true;
  EXPECT_EQ(-EIO, ringj_drop_records(j_, 42));
  fb->fail_writes = false;
  EXPECT_EQ(44u, add(c));
  uint64_t lsn = 0;
  EXPECT_EQ(-ENOSPC, ringj_add_record(j_, d.data(), d.size(), &lsn));
  ASSERT_EQ(0, reopen());
  EXPECT_EQ((Records{{42, a}, {43, b}, {44, c}}), replay());
  // Once a drop succeeds the block is free again.
  EXPECT_EQ(0, ringj_drop_records(j_, 42));
  EXPECT_EQ(45u, add(d));
  ASSERT_EQ(0, reopen());
  EXPECT_EQ((Records{{43, b}, {44, c}, {45, d}}), replay());
}

// Every append is one O_DIRECT write that is durable when it returns:
// without O_DSYNC a write into allocated but unwritten space waits for the
// next file-system commit.
TEST_F(RingJournalTest, OpenFlags) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    FailingBackend *fb = FailingBackend::create();
    ringj_create_params p = {kBs, 4 * kBs, 0644};
    ASSERT_EQ(0, ringj_open(dir_.fd(), "j", read_only, &p, nullptr, &fb->base, &j_));
    EXPECT_EQ(O_DIRECT, fb->open_flags & O_DIRECT);
    EXPECT_EQ(read_only ? 0 : O_DSYNC, fb->open_flags & O_DSYNC);
    EXPECT_EQ(read_only ? O_RDONLY : O_RDWR, fb->open_flags & O_ACCMODE);
    close_journal();
  }
}

// Shrinking cuts blocks written on an earlier lap; growing again brings
// them back as zeros, which must read as free space, not as damage.
TEST_F(RingJournalTest, ShrinkThenGrow) {
  ASSERT_EQ(0, open(10));  // data blocks at 1..9
  std::string big(kMaxRec, 'q');
  for (int i = 0; i < 9; i++) add(big);  // LSNs 42..50 in blocks 1..9
  ASSERT_EQ(0, ringj_drop_records(j_, 49));
  EXPECT_EQ(51u, add(big));  // block 1: the ring wraps
  EXPECT_EQ(-EBUSY, ringj_resize(j_, 4 * kBs));
  EXPECT_EQ(52u, add(big));                  // block 2
  ASSERT_EQ(0, ringj_drop_records(j_, 51));  // head and tail at block 2
  ASSERT_EQ(0, ringj_resize(j_, 3 * kBs));
  ASSERT_EQ(0, ringj_resize(j_, 10 * kBs));
  EXPECT_EQ(53u, add(big));  // block 3; block 4 is a zero block again
  ASSERT_EQ(0, reopen());
  EXPECT_EQ(53u, ringj_get_last_lsn(j_));
  EXPECT_EQ((Records{{52, big}, {53, big}}), replay());
}

// A file cut short loses blocks the header counts on. Opened, it would
// replay only the records before the cut and hand their LSNs out again;
// it must be refused, read-only and read-write (with create parameters
// too: it must not be taken for a new file either).
TEST_F(RingJournalTest, FileShorterThanItsHeaderIsDamage) {
  const uint64_t kBlocks = 13, kEnd = kBlocks * kBs;  // records in blocks 1..8
  struct Case {
    const char *label;
    uint64_t size;
    bool header_current;  // a drop rewrote the header after the records
    int rc;
  };
  const Case cases[] = {
      {"only the main header", RINGJ_HDR_IO_SIZE, true, -ENOTRECOVERABLE},
      {"the header block, header lagging", kBs, false, -ENOTRECOVERABLE},
      {"into the first data block", kBs + 100, true, -ENOTRECOVERABLE},
      {"inside the live region, header lagging", 5 * kBs, false, -ENOTRECOVERABLE},
      {"the live region's last block", 8 * kBs, true, -ENOTRECOVERABLE},
      {"only free blocks", 12 * kBs, true, -ENOTRECOVERABLE},
      {"one byte short", kEnd - 1, true, -ENOTRECOVERABLE},
      {"whole", kEnd, true, 0},
      {"longer: a resize cut short", kEnd + kBs, false, 0},
  };
  std::string big(kMaxRec, 'x');
  Records all;
  for (uint64_t lsn = 42; lsn < 50; lsn++) all.push_back({lsn, big});
  for (const Case &c : cases) {
    for (bool read_only : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (read_only ? ", read-only" : ", read-write"));
      TuvoLogCapture log;
      remove_journal();
      ASSERT_EQ(0, open(kBlocks));
      for (int i = 0; i < 8; i++) add(big);
      if (c.header_current) {
        ASSERT_EQ(0, ringj_drop_records(j_, 42));
      }
      close_journal();
      ASSERT_EQ(0, truncate((dir_.path() + "/j").c_str(), (off_t)c.size));
      ASSERT_EQ(c.rc, open(kBlocks, 0, read_only));
      if (c.rc == 0) {
        EXPECT_EQ(49u, ringj_get_last_lsn(j_));
        EXPECT_EQ(Records(all.begin() + (c.header_current ? 1 : 0), all.end()), replay());
      } else {
        EXPECT_TRUE(log.contains("Invalid journal file: shorter than its header says")) << log.all();
      }
    }
  }
}

// Creation allocates the file and writes the header last. Cut short
// before the header, the file holds a zero header over zero blocks: a
// read-write open with create parameters initialises it again; without
// them nothing can tell it from a damaged header. A zero header over
// records is damage.
TEST_F(RingJournalTest, CreationCutShortBeforeTheHeader) {
  struct Case {
    const char *label;
    bool records;  // a record in the first data block
    bool read_only;
    bool create;
    int rc;
  };
  const Case cases[] = {
      {"read-write with create parameters", false, false, true, 0},
      {"read-write without them", false, false, false, -ENOTRECOVERABLE},
      {"read-only", false, true, true, -ENOTRECOVERABLE},
      {"records under the zero header", true, false, true, -ENOTRECOVERABLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    remove_journal();
    ASSERT_EQ(0, open(4));
    if (c.records) add("r");
    close_journal();
    put_raw(0, std::string(RINGJ_HDR_IO_SIZE, '\0'));
    ringj_create_params p = {kBs, 4 * kBs, 0644};
    ASSERT_EQ(c.rc, ringj_test_open(dir_.fd(), "j", c.read_only, c.create ? &p : nullptr, nullptr, &j_));
    if (c.rc == 0) {
      EXPECT_EQ(Records{}, replay());
      EXPECT_EQ(42u, add("x"));
      ASSERT_EQ(0, reopen());
      EXPECT_EQ((Records{{42, "x"}}), replay());
    }
  }
}

// A shrink whose header write fails leaves the file as it was: the journal
// still opens with every record. (Truncating first would leave a file
// shorter than its header.)
TEST_F(RingJournalTest, FailedShrinkKeepsTheFileWhole) {
  FailingBackend *fb = FailingBackend::create();
  ringj_create_params p = {kBs, 8 * kBs, 0644};
  ASSERT_EQ(0, ringj_open(dir_.fd(), "j", false, &p, nullptr, &fb->base, &j_));
  std::string a(kMaxRec, 'a');
  EXPECT_EQ(42u, add(a));
  fb->fail_writes = true;
  EXPECT_EQ(-EIO, ringj_resize(j_, 4 * kBs));
  fb->fail_writes = false;
  ASSERT_EQ(0, reopen());
  EXPECT_EQ((Records{{42, a}}), replay());
  EXPECT_EQ(43u, add(a));
  ASSERT_EQ(0, ringj_resize(j_, 4 * kBs));
  ASSERT_EQ(0, reopen());
  EXPECT_EQ((Records{{42, a}, {43, a}}), replay());
}

TEST_F(RingJournalTest, ResizeChecks) {
  TuvoLogCapture log;
  ASSERT_EQ(0, open(4));
  EXPECT_EQ(-EINVAL, ringj_resize(j_, 5 * kBs + 512));
  EXPECT_TRUE(log.contains("must be a multiple of block size 4096"));
  EXPECT_EQ(-EINVAL, ringj_resize(j_, 2 * kBs));
  EXPECT_TRUE(log.contains("Invalid journal size 8192, must be at least 12288"));
  EXPECT_EQ(0, ringj_resize(j_, 4 * kBs));
  add(std::string(kMaxRec, 'a'));
  add(std::string(kMaxRec, 'b'));
  add(std::string(kMaxRec, 'c'));                // tail at block 3
  EXPECT_EQ(-EBUSY, ringj_resize(j_, 3 * kBs));  // would cut the tail block
  EXPECT_EQ(0, ringj_resize(j_, 6 * kBs));
  EXPECT_EQ(6u * kBs, hdr_u64(RINGJ_HDR_OFF_DATA_END));
  struct stat st;
  ASSERT_EQ(0, fstatat(dir_.fd(), "j", &st, 0));
  EXPECT_EQ(6 * kBs, st.st_size);
}

TEST_F(RingJournalTest, CreateAndOpenErrors) {
  TuvoLogCapture log;
  struct Case {
    const char *label;
    ringj_create_params params;
    const char *message;
  };
  const Case cases[] = {
      {"block size not a multiple of 512",
       {1000, 10000, 0644},
       "Invalid journal block size 1000, must be a non-zero multiple of 512"},
      {"size not a multiple of the block size",
       {kBs, 5 * kBs + 512, 0644},
       "Invalid journal size 20992, must be a multiple of block size 4096"},
      {"fewer than three blocks",
       {kBs, 2 * kBs, 0644},
       "Invalid journal size 8192, must be at least 12288"},
      {"start below the first LSN",
       {kBs, 4 * kBs, 0644, 41},
       "Invalid journal start LSN 41, must be at least 42"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(-EINVAL, ringj_test_open(dir_.fd(), "bad", false, &c.params, nullptr, &j_));
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_NE(0, faccessat(dir_.fd(), "bad", F_OK, 0)) << "created file left behind";
  }

  // Missing file without create parameters: nothing is created.
  EXPECT_EQ(-ENOENT, ringj_test_open(dir_.fd(), "none", false, nullptr, nullptr, &j_));
  EXPECT_TRUE(log.contains("Failed to open journal file none: "));
  EXPECT_NE(0, faccessat(dir_.fd(), "none", F_OK, 0));

  // An empty file (creation cut short): an error without parameters,
  // initialised with them.
  close(openat(dir_.fd(), "empty", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  EXPECT_EQ(-ENODATA, ringj_test_open(dir_.fd(), "empty", true, nullptr, nullptr, &j_));
  EXPECT_EQ(-ENODATA, ringj_test_open(dir_.fd(), "empty", false, nullptr, nullptr, &j_));
  ringj_create_params p = {kBs, 4 * kBs, 0644};
  ASSERT_EQ(0, ringj_test_open(dir_.fd(), "empty", false, &p, nullptr, &j_));
  EXPECT_EQ(42u, add("x"));
}

// Damage to the main header.
TEST_F(RingJournalTest, DamagedHeader) {
  struct Case {
    const char *label;
    int off;
    std::string bytes;
    const char *message;
    bool fix_crc = false;
  };
  const Case cases[] = {
      {"bad magic", 0, "X", "Invalid journal file: bad magic"},
      {"header length above 512", RINGJ_HDR_OFF_HDR_LEN, std::string("\x01\x02\0\0", 4),
       "Invalid journal file: bad header size"},
      {"flipped head byte", RINGJ_HDR_OFF_HEAD + 1, "\x7f", "Journal header checksum mismatch"},
      // Values no writer makes, under a matching CRC: an error, not a crash.
      {"block size 0", RINGJ_HDR_OFF_BLOCK_SIZE, std::string(4, '\0'),
       "Invalid journal file: bad layout", true},
      {"head off a block boundary", RINGJ_HDR_OFF_HEAD, std::string("\x01\x10\0\0", 4),
       "Invalid journal file: bad layout", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    TuvoLogCapture log;
    remove_journal();
    ASSERT_EQ(0, open());
    add("r");
    std::string hdr = raw(0, RINGJ_HDR_IO_SIZE);
    hdr.replace(c.off, c.bytes.size(), c.bytes);
    if (c.fix_crc) {
      uint8_t *h = (uint8_t *)hdr.data();
      ringj_put_u32(h + RINGJ_HDR_OFF_CRC, 0);
      ringj_put_u32(h + RINGJ_HDR_OFF_CRC, qov_crc32(0, h, RINGJ_HDR_LEN));
    }
    put_raw(0, hdr);
    EXPECT_EQ(-ENOTRECOVERABLE, reopen());
    EXPECT_TRUE(log.contains(c.message)) << log.all();
  }
}

// Five blocks of records; one kind of damage to the middle block per case.
TEST_F(RingJournalTest, DamagedBlock) {
  const uint64_t kMid = 3 * kBs;  // blocks at 1..5, records 42..51
  auto recrc_desc = [](uint8_t *blk, uint32_t i) {
    uint8_t *d = ringj_desc(blk, i);
    ringj_put_u32(d + RINGJ_DESC_OFF_CRC, 0);
    uint32_t crc =
        qov_crc32(qov_crc32(0, d, RINGJ_DESC_SIZE), blk + ringj_get_u32(d + RINGJ_DESC_OFF_DATA),
                  ringj_get_u32(d + RINGJ_DESC_OFF_LEN));
    ringj_put_u32(d + RINGJ_DESC_OFF_CRC, crc);
  };
  auto recrc_hdr = [](uint8_t *blk) {
    ringj_put_u32(blk + RINGJ_BLK_OFF_CRC, 0);
    ringj_put_u32(blk + RINGJ_BLK_OFF_CRC, qov_crc32(0, blk, RINGJ_BLK_HDR_LEN));
  };
  struct Case {
    const char *label;
    std::function<void(uint8_t *blk)> damage;
    const char *reason;
    bool invalid_block;           // also "Journal is corrupted, block at offset ... is invalid"
    bool header_current = false;  // drop a record first, so the header is rewritten
  };
  const Case cases[] = {
      {"flipped byte in record data", [](uint8_t *b) { b[kBs - 10] ^= 1; },
       "Record 0 CRC32 checksum mismatch", true},
      {"flipped byte in a descriptor",
       [](uint8_t *b) { ringj_desc(b, 0)[RINGJ_DESC_OFF_LEN] ^= 1; },
       "Record 0 CRC32 checksum mismatch", true},
      {"flipped record count", [](uint8_t *b) { b[RINGJ_BLK_OFF_NREC] ^= 1; },
       "Invalid block header checksum", true},
      // The high-water mark on disk lags like the tail: only a header
      // written after the block tells a zero block from free space.
      {"zeroed block below the high-water mark", [](uint8_t *b) { memset(b, 0, kBs); },
       "Invalid block header checksum", true, true},
      {"wrong own offset",
       [&](uint8_t *b) {
         ringj_put_u64(b + RINGJ_BLK_OFF_SELF, 2 * kBs);
         recrc_hdr(b);
       },
       "Invalid offset in block header", true},
      {"too many records",
       [&](uint8_t *b) {
         ringj_put_u32(b + RINGJ_BLK_OFF_NREC, kBs / RINGJ_DESC_SIZE);
         recrc_hdr(b);
       },
       "Invalid number of records in block header", true},
      {"record data beyond the block",
       [](uint8_t *b) { ringj_put_u32(ringj_desc(b, 1) + RINGJ_DESC_OFF_DATA, kBs - 4); },
       "Record data is beyond block size", true},
      {"LSNs not consecutive in the block",
       [&](uint8_t *b) {
         uint8_t *d = ringj_desc(b, 1);
         ringj_put_u64(d + RINGJ_DESC_OFF_LSN, ringj_get_u64(d + RINGJ_DESC_OFF_LSN) + 1);
         recrc_desc(b, 1);
       },
       "Record 1 LSN is not consecutive", true},
      {"gap in LSNs between blocks",
       [&](uint8_t *b) {
         for (uint32_t i = 0; i < 2; i++) {
           uint8_t *d = ringj_desc(b, i);
           ringj_put_u64(d + RINGJ_DESC_OFF_LSN, ringj_get_u64(d + RINGJ_DESC_OFF_LSN) + 1);
           recrc_desc(b, i);
         }
       },
       "Ring journal block at offset 12288 starts from LSN 47, expected 46", false},
  };
  const std::string rec(1900, 'r');  // two records per block
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    remove_journal();
    ASSERT_EQ(0, open());
    for (int i = 0; i < 10; i++) add(rec);
    if (c.header_current) {
      ASSERT_EQ(0, ringj_drop_records(j_, 42));
    }
    std::string blk = raw(kMid, kBs);
    c.damage((uint8_t *)blk.data());
    put_raw(kMid, blk);

    // Replay of the open journal refuses it, and so does a fresh open (it
    // walks the live region) or else the replay after it.
    TuvoLogCapture log;
    Records got;
    EXPECT_EQ(-ENOTRECOVERABLE, ringj_replay(j_, ringj_test_collect, &got));
    int rc = reopen();
    if (rc == 0) rc = ringj_replay(j_, ringj_test_collect, &got);
    EXPECT_EQ(-ENOTRECOVERABLE, rc);
    EXPECT_TRUE(log.contains(c.reason)) << log.all();
    EXPECT_EQ(c.invalid_block,
              log.contains("Journal is corrupted, block at offset 12288 is invalid"));
  }
}

}  // namespace
