// Transaction commit: group commit and merging, callbacks, compression
// choice, transaction sizes, preexpansion and syncs, failures, abort, and
// crash safety of every acknowledged commit.
#include <set>

#include "stor/journal.h"
#include "stor/journal_format.h"
#include "stor/testing/journal_test_util.h"
#include "stor/testing/stor_test_util.h"

namespace {

class CommitTest : public JournalTest {
 protected:
  void TearDown() override {
    journal_set_default_version(20);
    JournalTest::TearDown();
  }
  journal *Fresh(uint32_t version, const char *lz4, const std::string &path = "j") {
    Lz4Env env(lz4);
    journal_set_default_version(version);
    journal *j = OpenJournal(fs_.mgr(), path, true);
    fs_.counters = {};  // the header block is not counted
    return j;
  }
  const uint8_t *At(uint64_t off, const std::string &path = "j") { return fs_.Bytes(path).data() + off; }
  MemFs fs_;
};

TEST_F(CommitTest, CommitsWhileOneIsInFlightMergeIntoOneWrite) {
  journal *j = Fresh(20, "0");
  InLoop([&] {
    CommitLog log;
    journal_commit(j);  // nothing open, nothing queued: no write
    EXPECT_EQ(fs_.counters.writes, 0);
    journal_add(j, "first", 5, CommitLog::Cb, &log);
    journal_commit(j);  // written at once
    std::string big = Bytes(300, 7);  // leaves the transaction's inline area
    journal_add(j, "second", 6, CommitLog::Cb, &log);
    journal_commit(j);
    journal_add(j, "unheard", 7, nullptr, nullptr);  // written, no callback
    journal_add(j, big.data(), big.size(), CommitLog::Cb, &log);
    journal_commit(j);
    journal_add(j, "fourth", 6, CommitLog::Cb, &log);
    journal_add(j, "fifth", 5, CommitLog::Cb, &log);
    journal_add(j, "sixth", 5, CommitLog::Cb, &log);  // more entries than the inline two
    journal_commit(j);
    log.Wait(6);
    std::vector<std::string> bodies;
    for (auto &e : log.got) {
      EXPECT_EQ(e.status, 0);
      bodies.push_back(e.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", big, "fourth", "fifth", "sixth"}));
  });
  EXPECT_EQ(fs_.counters.writes, 3);  // 16 KiB of zeros, "first", then the three merged commits
  EXPECT_EQ(j->finished, 2u);
  EXPECT_EQ(journal_get_mem_used(j), 0u);
  Close(j);
  EXPECT_EQ(Replay(fs_.mgr(), "j").recs,
            (std::vector<std::string>{"first", "second", "unheard", Bytes(300, 7), "fourth", "fifth", "sixth"}));
}

// Where a payload is stored raw (clen 0) and where it is compressed. The
// payload is one record: 4 bytes of length word plus the body.
TEST_F(CommitTest, CompressOptionalStoresSmallPayloadsRaw) {
  struct Case {
    uint32_t version;
    uint32_t payload;
    bool disabled;
    bool raw;
  } cases[] = {
      {20, 4020, false, true},    // with its two length words it fits one unit
      {20, 4021, false, false},
      {20, 20000, true, true},    // compression disabled: always raw
      {19, 100, false, false},    // not compress-optional: always compressed
      {19, 100, true, false},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    std::string path = "c" + std::to_string(n++);
    journal *j = Fresh(c.version, "1", path);
    if (c.disabled) journal_disable_compression(j);
    std::string body = Bytes(c.payload - 4, 9);
    for (int s : CommitEach(j, {{body}})) EXPECT_EQ(s, 0);
    Close(j);
    uint32_t clen = journal_get32(At(4096 + 12, path));
    EXPECT_EQ(clen == 0, c.raw) << clen;
    EXPECT_EQ(journal_get32(At(4096 + 16, path)), c.payload);
    EXPECT_EQ(Replay(fs_.mgr(), path).recs, std::vector<std::string>{body});
  }
}

TEST_F(CommitTest, TransactionLengthFollowsThePayload) {
  struct Case {
    uint32_t version;
    uint32_t payload;  // uncompressed: the record bytes
    uint32_t len;
  } cases[] = {
      {16, 500, 512},    // one sector: 504 bytes less the length word
      {16, 501, 1024},
      {20, 500, 4096},
      {20, 4028, 4096},  // 8 sectors of a page-aligned unit
      {20, 4029, 8192},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    std::string path = "l" + std::to_string(n++);
    journal *j = Fresh(c.version, "0", path);
    std::string body = Bytes(c.payload - 4, 3);
    for (int s : CommitEach(j, {{body}})) EXPECT_EQ(s, 0);
    Close(j);
    EXPECT_EQ(journal_get32(At(journal_data_start(c.version) + 8, path)), c.len);
    EXPECT_EQ(Replay(fs_.mgr(), path).recs, std::vector<std::string>{body});
  }
}

// The file grows in steps ahead of the log so that most syncs are
// fdatasync; the sync after growth is an fsync. Every version grows by
// writing zeros (a file flagged for it by truncation). Async mode does
// neither.
TEST_F(CommitTest, PreexpansionAndSyncChoice) {
  struct Case {
    uint32_t version;
    bool async;
    uint32_t file_flags;
    MemCounters after_two;  // writes, truncates, fsyncs, fdatasyncs
  } cases[] = {
      {20, false, 0, {3, 0, 1, 1}},  // one zero write of 16 KiB
      {18, false, 0, {3, 0, 1, 1}},
      {20, false, QOV_GIO_FILE_TRUNC_PREEXPAND, {2, 1, 1, 1}},
      {20, true, 0, {2, 0, 0, 0}},  // two data writes; the empty "sync" writes count nothing
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    std::string path = "p" + std::to_string(n++);
    journal *j = Fresh(c.version, "0", path);
    j->file->flags |= c.file_flags;
    if (c.async) journal_set_async_mode(j, true);
    for (int s : CommitEach(j, {{"a"}, {"b"}})) EXPECT_EQ(s, 0);
    EXPECT_EQ(fs_.counters.writes, c.after_two.writes);
    EXPECT_EQ(fs_.counters.truncates, c.after_two.truncates);
    EXPECT_EQ(fs_.counters.fsyncs, c.after_two.fsyncs);
    EXPECT_EQ(fs_.counters.fdatasyncs, c.after_two.fdatasyncs);
    if (!c.async) {
      EXPECT_EQ(fs_.Bytes(path).size(), journal_data_start(c.version) + 16384u);  // 16 KiB past the first transaction
    }
    Close(j);
  }
}

// After a failed write the transaction in flight, everything queued behind
// it and everything committed later complete with the same status, and
// nothing more is written. A short write is a failed one.
TEST_F(CommitTest, FailedWriteFailsEverythingAfterIt) {
  struct Case {
    int err;  // 0: the write is short
    int status;
  } cases[] = {{ENOSPC, 5}, {EIO, 6}, {0, 6}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.err);
    std::string path = "f" + std::to_string(n++);
    journal *j = Fresh(20, "0", path);
    fs_.FailWritesFrom(1, c.err);
    InLoop([&] {
      CommitLog log;
      journal_add(j, "in flight", 9, CommitLog::Cb, &log);
      journal_commit(j);
      journal_add(j, "queued 1", 8, CommitLog::Cb, &log);
      journal_commit(j);
      journal_add(j, "queued 2", 8, CommitLog::Cb, &log);
      journal_commit(j);
      log.Wait(3);  // no further commit needed for the queued ones
      int writes = fs_.counters.writes;
      journal_add(j, "later", 5, CommitLog::Cb, &log);
      journal_commit(j);
      log.Wait(4);
      for (auto &e : log.got) EXPECT_EQ(e.status, c.status) << e.body;
      EXPECT_EQ(fs_.counters.writes, writes);
    });
    EXPECT_EQ(j->status, uint32_t(c.status));
    Close(j);
    fs_.FailWritesFrom(0, 0);
  }
}

TEST_F(CommitTest, AbortDeliversStatus9ToQueuedAndStopped) {
  journal *j = Fresh(20, "0");
  InLoop([&] {
    CommitLog log;
    journal_stop(j);
    journal_add(j, "stopped", 7, CommitLog::Cb, &log);
    journal_commit(j);
    journal_add(j, "open", 4, CommitLog::Cb, &log);
    EXPECT_EQ(fs_.counters.writes, 0);
    journal_abort(j);
    ASSERT_EQ(log.got.size(), 2u);
    EXPECT_EQ(log.got[0].status, 9);
    EXPECT_EQ(log.got[1].status, 9);
    EXPECT_EQ(j->long_commits, 0u);  // never written: no latency from time 0
    journal_unstop(j);
  });
  Close(j);
}

TEST_F(CommitTest, UnstopWritesTheStoppedTransactionsInOrder) {
  journal *j = Fresh(20, "1");
  InLoop([&] {
    CommitLog log;
    journal_stop(j);
    journal_add(j, "s1", 2, CommitLog::Cb, &log);
    journal_commit(j);
    journal_add(j, "s2", 2, CommitLog::Cb, &log);
    journal_commit(j);
    EXPECT_EQ(fs_.counters.writes, 0);
    journal_unstop(j);
    log.Wait(2);
    EXPECT_EQ(log.got[0].body, "s1");
    EXPECT_EQ(log.got[1].body, "s2");
  });
  Close(j);
  EXPECT_EQ(Replay(fs_.mgr(), "j").recs, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(CommitTest, MoveHandsStoppedTransactionsToAnotherJournal) {
  journal *a = Fresh(20, "1", "a");
  journal *b = Fresh(20, "1", "b");
  InLoop([&] {
    CommitLog log;
    journal_stop(a);
    journal_add(a, "m1", 2, CommitLog::Cb, &log);
    journal_commit(a);
    journal_add(a, "m2", 2, CommitLog::Cb, &log);  // still open: move ends it
    journal_move(a, b);
    log.Wait(2);
    EXPECT_EQ(log.got[0].status, 0);
    EXPECT_EQ(log.got[1].body, "m2");
    EXPECT_EQ(journal_get_mem_used(a), 0u);
    journal_unstop(a);
  });
  Close(a);
  Close(b);
  EXPECT_TRUE(Replay(fs_.mgr(), "a").recs.empty());
  EXPECT_EQ(Replay(fs_.mgr(), "b").recs, (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(CommitTest, AutoCommitWritesWithoutACommitCall) {
  journal *j = Fresh(20, "1");
  journal_set_auto_commit(j, 1);
  InLoop([&] {
    CommitLog log;
    journal_add(j, "timed", 5, CommitLog::Cb, &log);
    log.Wait(1);
    EXPECT_EQ(log.got[0].status, 0);
  });
  Close(j);
}

// Many committers, crashes at many points: every transaction whose commit
// completed before the crash is replayed, and what is replayed is exactly
// a prefix of the records in commit order.
TEST_F(CommitTest, EveryAcknowledgedCommitSurvivesACrash) {
  struct Case {
    uint32_t version;
    const char *lz4;
  } cases[] = {{20, "1"}, {19, "1"}, {18, "1"}, {16, "0"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.version);
    MemFs fs;
    Lz4Env env(c.lz4);
    journal_set_default_version(c.version);
    ASSERT_EQ(journal_create(fs.mgr(), "j", p_, nullptr, nullptr), 0);
    journal *j = journal_allocate(p_);
    ASSERT_EQ(journal_open(j, fs.mgr(), "j", false, 0, nullptr, nullptr), 0);
    std::vector<std::string> order;
    struct Snap {
      std::unique_ptr<MemFs> fs;
      size_t acked;
    };
    std::vector<Snap> snaps;
    struct Ctx {
      MemFs *fs;
      std::vector<Snap> *snaps;
      size_t acked = 0;
      uint32_t seed = 1;
    } ctx{&fs, &snaps};
    auto cb = [](journal *, void *arg, int status, const void *, uint32_t) {
      auto *x = static_cast<Ctx *>(arg);
      EXPECT_EQ(status, 0);
      x->acked++;
      if (x->acked % 11 == 0) x->snaps->push_back({x->fs->Crash(x->seed++), x->acked});
    };
    InLoop([&] {
      for (int i = 0; i < 200; i++) {
        std::string r = "r" + std::to_string(i) + Bytes(size_t(i * 37 % 2000), uint32_t(i), i % 3 != 0);
        order.push_back(r);
        journal_add(j, r.data(), r.size(), cb, &ctx);
        if (i % 9 == 0) {
          // A crash while requests are in flight, too.
          snaps.push_back({fs.Crash(1000u + uint32_t(i)), ctx.acked});
        }
        if (i % 3 != 1) journal_commit(j);
        if (i % 4 == 0) qov_co_yield();
      }
      journal_commit(j);
      while (ctx.acked < order.size()) qov_co_yield();
    });
    Close(j);
    for (size_t s = 0; s < snaps.size(); s++) {
      ReplayOut out = Replay(snaps[s].fs->mgr(), "j", s % 2 == 0);
      ASSERT_EQ(out.rc, 0) << "snapshot " << s;
      ASSERT_GE(out.recs.size(), snaps[s].acked) << "snapshot " << s;
      ASSERT_LE(out.recs.size(), order.size());
      for (size_t i = 0; i < out.recs.size(); i++) ASSERT_EQ(out.recs[i], order[i]) << "snapshot " << s << " rec " << i;
    }
  }
}

}  // namespace
