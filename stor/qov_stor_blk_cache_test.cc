// Block cache over a fake store of block files (in-memory files with crash
// simulation) and the real log manager: identifiers to offsets, replay
// rules, shared reads and re-entering clients, group commit, checkpoints
// (postponed, sorted rounds, blocks changed meanwhile), the LRU limits, and
// a crash before every file operation of a run of commits and checkpoints.
#include "stor/qov_stor_blk_cache.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qov_io/co_sync.h"
#include "qov_stats/stats.h"
#include "stor/qov_stor_log.h"
#include "stor/qov_stor_log_format.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "stor/testing/stor_test_util.h"

namespace {

constexpr uint32_t kBlk = 4096;
constexpr uint64_t kPoolBit = 1ull << 63;
uint64_t PoolId(unsigned pool, uint64_t pos) { return kPoolBit | uint64_t(pool) << 56 | pos; }

// The store's files as the cache sees them: "index" and pool 3 "pool.3".
class FakeStore {
 public:
  FakeStore(MemFs *fs, uint32_t index_blocks, uint32_t pool_blocks) : fs_(fs) {
    Open(&index_, "index", index_blocks);
    Open(&pool_, "pool.3", pool_blocks);
  }
  ~FakeStore() {
    Close(&index_);
    Close(&pool_);
  }
  qov_stor_blk_cache_fops Fops() { return {GetFile, Notify, this}; }
  // The bytes of block `id` in the file now.
  std::string Block(uint64_t id, uint32_t len = kBlk) {
    uint64_t off = 0;
    EXPECT_EQ(qov_stor_blk_id_offset(id, &off), 0);
    auto &b = fs_->Bytes(qov_stor_blk_id_is_pool(id) ? "pool.3" : "index");
    if (off + len > b.size()) return "";
    return std::string(reinterpret_cast<const char *>(b.data() + off), len);
  }
  uint64_t notified = 0;

 private:
  struct File {
    qov_stor_bfile bf{};
    qov_gio_fop *op = nullptr;
  };
  static qov_stor_bfile *GetFile(void *s, uint64_t id) {
    auto *st = static_cast<FakeStore *>(s);
    if (!qov_stor_blk_id_is_pool(id)) return &st->index_.bf;
    return qov_stor_blk_id_pool(id) == 3 ? &st->pool_.bf : nullptr;
  }
  static void Notify(void *s, uint64_t gen) { static_cast<FakeStore *>(s)->notified = gen; }
  // Opens (creating and zero-filling when missing) a file of `blocks`.
  void Open(File *f, const char *path, uint32_t blocks) {
    qov_gio_fmgr *m = fs_->mgr();
    bool exists = fs_->Exists(path);
    f->op = m->ops->op_alloc(m, path);
    ASSERT_GE(exists ? qov_gio_co_open(f->op, false) : qov_gio_co_create(f->op), 0);
    f->bf.io = f->op->file;
    qov_list_init(&f->bf.chkpt_link);
    if (exists) return;
    std::string zeros(size_t(blocks) * kBlk, '\0');
    qov_gio_req *r = f->bf.io->ops->req_alloc(f->bf.io);
    EXPECT_EQ(qov_gio_co_write(r, zeros.data(), zeros.size(), 0), int64_t(zeros.size()));
    EXPECT_EQ(qov_gio_co_fsync(r), 0);
    f->bf.io->ops->req_free(r);
  }
  void Close(File *f) {
    EXPECT_EQ(qov_gio_co_close(f->op), 0);
    fs_->mgr()->ops->op_free(f->op);
  }
  MemFs *fs_;
  File index_, pool_;
};

std::string Img(uint8_t v, uint32_t len = kBlk) { return std::string(len, char(v)); }

int ReplayCb(void *arg, const void *rec, uint32_t len) {
  return qov_stor_blk_cache_replay(static_cast<qov_stor_blk_cache *>(arg), rec, len);
}

class BlkCacheTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    store_ = std::make_unique<FakeStore>(fs_.get(), index_blocks_, 4);
    auto fops = store_->Fops();
    ASSERT_EQ(qov_stor_blk_cache_init(&c_, &fops, reg_, false), 0);
    ASSERT_EQ(qov_stor_log_open_fm(&log_, p_, "s", true, fs_->mgr()), 0);
    InLoop([&] { qov_stor_blk_cache_start(&c_, &log_); });
  }
  void TearDown() override {
    fs_->before_op = nullptr;
    InLoop([&] { qov_stor_blk_cache_stop(&c_); });
    qov_stor_blk_cache_fini(&c_);
    qov_stor_log_close(&log_);
    store_.reset();
    LoopTest::TearDown();
  }

  // A lock request: reads its blocks (re-entering after each pending
  // read), writes `val` into all of them and commits.
  struct Writer {
    BlkCacheTest *t;
    std::vector<uint64_t> ids;
    uint8_t val;
    qov_stor_clnt cl;
    bool committing = false, done = false;
    int err = 0, runs = 0, commit_rc = -1;
    qov_co_event ev;
    Writer(BlkCacheTest *tt, std::vector<uint64_t> i, uint8_t v) : t(tt), ids(std::move(i)), val(v) {
      qov_stor_clnt_init(&cl, Cb, this);
      qov_co_event_init(&ev);
    }
    ~Writer() {
      qov_stor_clnt_fini(&cl);
      qov_co_event_fini(&ev);
    }
    static void Cb(qov_stor_clnt *, void *a) { static_cast<Writer *>(a)->Run(); }
    void Finish(int e) {
      err = e;
      done = true;
      for (uint64_t id : ids) {
        if (!e) t->acked_[id] = val;
        t->inflight_.erase(id);
      }
      qov_co_event_set(&ev);
    }
    void Run() {
      runs++;
      if (cl.status == QOV_STOR_CLNT_ERROR) return Finish(cl.error);
      if (committing) return Finish(0);
      std::vector<qov_stor_blk *> bs;
      for (uint64_t id : ids) {
        qov_stor_blk *b = qov_stor_clnt_get_blk(&cl, &t->c_.ops, id, kBlk, QOV_STOR_GET_READ);
        if (!b) {
          if (cl.status == QOV_STOR_CLNT_ERROR) Finish(cl.error);
          return;  // pending: the continuation repeats everything
        }
        bs.push_back(b);
      }
      for (qov_stor_blk *b : bs) {
        t->c_.ops.dirty(&t->c_.ops, b);
        memset(b->image, val, b->len);
        qov_stor_clnt_data_dirty(&cl, b->sn);
        t->inflight_[b->id] = val;
      }
      qov_stor_clnt_release_blks(&cl);
      committing = true;
      commit_rc = qov_stor_blk_cache_commit(&t->c_, &cl);
      if (commit_rc != QOV_STOR_CLNT_PENDING) Finish(commit_rc == 0 ? 0 : cl.error);
    }
    void Wait() {
      if (!done) qov_co_event_wait(&ev);
    }
  };

  // Inside the loop: runs writers concurrently and waits for all.
  void RunWriters(std::vector<std::unique_ptr<Writer>> &ws) {
    for (auto &w : ws) w->Run();
    for (auto &w : ws) w->Wait();
  }
  void Write(std::vector<uint64_t> ids, uint8_t val) {
    InLoop([&] {
      Writer w(this, ids, val);
      w.Run();
      w.Wait();
      EXPECT_EQ(w.err, 0);
    });
  }
  // Inside the loop: waits until no commit or checkpoint runs or is asked.
  void WaitIdle() {
    struct Idle {
      qov_stor_clnt cl;
      qov_co_event ev;
    } idle;
    qov_co_event_init(&idle.ev);
    while (c_.chkpt_state || c_.recs_in_flight || c_.chkpt_requested || c_.commit_requested) {
      qov_stor_clnt_init(&idle.cl, [](qov_stor_clnt *, void *a) { qov_co_event_set(static_cast<qov_co_event *>(a)); },
                         &idle.ev);
      qov_co_event_reset(&idle.ev);
      qov_stor_clnt_queue_sn(&idle.cl, &c_.idle_waiters, 0);
      qov_co_event_wait(&idle.ev);
    }
    qov_co_event_fini(&idle.ev);
  }
  void Checkpoint() {
    InLoop([&] {
      qov_stor_blk_cache_chkpoint(&c_);
      WaitIdle();
    });
  }

  uint32_t index_blocks_ = 16;
  qov_stats_registry *reg_ = nullptr;
  std::unique_ptr<MemFs> fs_ = std::make_unique<MemFs>();
  std::unique_ptr<FakeStore> store_;
  qov_stor_blk_cache c_{};
  qov_stor_log log_{};
  std::map<uint64_t, uint8_t> acked_, inflight_;
};

TEST(BlkIdTest, IdentifiersMapToOffsetsOrAreRefused) {
  struct Case {
    const char *name;
    uint64_t id;
    int rc;
    uint64_t off;
  } cases[] = {
      {"superblock", 0, 0, 0},
      {"index block 9", 9, 0, 9 * 4096ull},
      {"last index position that fits", (1ull << 52) - 1, 0, ((1ull << 52) - 1) * 4096},
      {"index position whose offset overflows", 1ull << 52, -EINVAL, 0},
      {"pool 3 block 2", PoolId(3, 2), 0, 2 * 4096ull},
      {"pool 63, last position", PoolId(63, (1ull << 52) - 1), 0, ((1ull << 52) - 1) * 4096},
      {"pool position in bits 52-55", PoolId(3, 1ull << 52), -EINVAL, 0},
      {"bit 62 set (pool 64)", PoolId(64, 1), -EINVAL, 0},
      {"no block", QOV_STOR_BLK_NONE, -EINVAL, 0},
  };
  for (auto &c : cases) {
    uint64_t off = 0;
    EXPECT_EQ(qov_stor_blk_id_offset(c.id, &off), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(off, c.off) << c.name;
    }
  }
}

std::string BlkRec(uint64_t id, uint64_t gen, uint8_t fill, uint32_t len = kBlk) {
  std::string img(len, char(fill));
  qov_stor_rec_hdr h{QOV_STOR_REC_BLK, 0, uint32_t(QOV_STOR_REC_BLK_FIXED + len)};
  qov_stor_rec_blk r{id, 1, gen, 1, len, 1};
  return std::string(reinterpret_cast<char *>(&h), sizeof h) + std::string(reinterpret_cast<char *>(&r), sizeof r) +
         img;
}
std::string ChkRec(uint64_t gen) {
  qov_stor_rec_hdr h{QOV_STOR_REC_CHKPT, 0, 8};
  return std::string(reinterpret_cast<char *>(&h), sizeof h) + std::string(reinterpret_cast<char *>(&gen), 8);
}

TEST(BlkCacheReplayTest, GenerationRules) {
  std::string bad_len = BlkRec(1, 1, 9);
  bad_len[4] ^= 1;
  std::string short_chk = ChkRec(2).substr(0, 12);
  short_chk[4] = 4;
  struct Case {
    const char *name;
    std::vector<std::string> recs;
    int rc_of_last;       // replay result of the last record
    uint64_t gen;         // generation after
    uint8_t blk1, blk2;   // contents of blocks 1 and 2 after
  } cases[] = {
      {"older journal then newer", {BlkRec(1, 4, 1), ChkRec(5), BlkRec(2, 5, 2)}, 0, 5, 1, 2},
      {"older generation skipped", {BlkRec(1, 5, 1), BlkRec(1, 4, 7)}, 0, 5, 1, 0},
      // Head moved, old journal read last: its records are older and its
      // checkpoint record is the current generation.
      {"old journal after the new one", {BlkRec(2, 5, 2), BlkRec(1, 4, 7), ChkRec(5)}, 0, 5, 0, 2},
      {"checkpoint record below current", {BlkRec(1, 6, 1), ChkRec(4)}, 0, 6, 1, 0},
      {"checkpoint generation gap", {BlkRec(1, 4, 1), ChkRec(6)}, -1, 4, 1, 0},
      {"block generation above current", {BlkRec(1, 4, 1), BlkRec(2, 5, 2)}, -1, 4, 1, 0},
      {"first checkpoint record sets the generation", {ChkRec(9), BlkRec(1, 9, 3)}, 0, 9, 3, 0},
      {"unknown type", {BlkRec(1, 1, 1), std::string("\x20\0\0\0\0\0\0\0", 8)}, -1, 1, 1, 0},
      {"block length does not match the image", {bad_len}, -1, 0, 0, 0},
      {"short checkpoint record", {short_chk}, -1, 0, 0, 0},
  };
  for (auto &c : cases) {
    MemFs fs;
    FakeStore st(&fs, 4, 1);
    qov_stor_blk_cache cache;
    auto fops = st.Fops();
    ASSERT_EQ(qov_stor_blk_cache_init(&cache, &fops, nullptr, false), 0);
    int rc = 0;
    for (size_t i = 0; i < c.recs.size(); i++) {
      rc = qov_stor_blk_cache_replay(&cache, c.recs[i].data(), uint32_t(c.recs[i].size()));
      if (i + 1 < c.recs.size()) {
        EXPECT_EQ(rc, 0) << c.name << " record " << i;
      }
    }
    EXPECT_EQ(rc, c.rc_of_last) << c.name;
    EXPECT_EQ(cache.gen, c.gen) << c.name;
    EXPECT_EQ(st.Block(1), Img(c.blk1)) << c.name;
    EXPECT_EQ(st.Block(2), Img(c.blk2)) << c.name;
    qov_stor_blk_cache_fini(&cache);
  }
}

TEST(BlkCacheReplayTest, SuperblockGenerationMayLeadByOneAtMost) {
  struct Case {
    uint64_t replayed, superblock;
    int rc;
    uint64_t gen;
  } cases[] = {{0, 7, 0, 7}, {5, 6, 0, 6}, {5, 3, 0, 5}, {5, 7, -1, 5}};
  for (auto &c : cases) {
    qov_stor_blk_cache cache{};
    cache.gen = c.replayed;
    EXPECT_EQ(qov_stor_blk_cache_set_chkpt_sn(&cache, c.superblock), c.rc) << c.replayed << "/" << c.superblock;
    EXPECT_EQ(cache.gen, c.gen) << c.replayed << "/" << c.superblock;
  }
}

TEST_F(BlkCacheTest, ReadersOfOneBlockShareOneReadAndReenterTogether) {
  InLoop([&] {
    auto a = std::make_unique<Writer>(this, std::vector<uint64_t>{5}, 0xa);
    auto b = std::make_unique<Writer>(this, std::vector<uint64_t>{5, PoolId(3, 1)}, 0xb);
    a->Run();
    b->Run();
    qov_stor_blk *blk = qov_stor_blk_cache_lookup(&c_, 5);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk->state, uint32_t(QOV_BLK_UNREAD));
    EXPECT_EQ(c_.nunread, 1u);  // one read for both
    a->Wait();
    b->Wait();
    EXPECT_EQ(a->err, 0);
    EXPECT_EQ(b->err, 0);
    // a: read, commit; b: read of 5, read of the pool block, commit.
    EXPECT_EQ(a->runs, 3);
    EXPECT_EQ(b->runs, 4);
    WaitIdle();
  });
  EXPECT_EQ(acked_[5], 0xb);
}

TEST_F(BlkCacheTest, FailedReadWakesEveryReaderWithTheErrorAndARetryReadsAgain) {
  // Block 40 lies beyond the end of the index file: a short read.
  InLoop([&] {
    auto a = std::make_unique<Writer>(this, std::vector<uint64_t>{40}, 1);
    auto b = std::make_unique<Writer>(this, std::vector<uint64_t>{40}, 2);
    a->Run();
    b->Run();
    a->Wait();
    b->Wait();
    EXPECT_EQ(a->err, QOV_STOR_ERR_IO);
    EXPECT_EQ(b->err, QOV_STOR_ERR_IO);
    EXPECT_EQ(qov_stor_blk_cache_lookup(&c_, 40), nullptr);
    // A client that repeats its operation starts a fresh read.
    Writer retry(this, {40}, 3);
    retry.Run();
    EXPECT_EQ(retry.cl.status, QOV_STOR_CLNT_PENDING);
    EXPECT_EQ(qov_stor_blk_cache_lookup(&c_, 40)->state, uint32_t(QOV_BLK_UNREAD));
    retry.Wait();
    EXPECT_EQ(retry.err, QOV_STOR_ERR_IO);
    EXPECT_EQ(c_.nblocks, 0u);
  });
}

TEST_F(BlkCacheTest, GroupCommit) {
  InLoop([&] {
    auto w1 = std::make_unique<Writer>(this, std::vector<uint64_t>{1}, 1);
    auto w2 = std::make_unique<Writer>(this, std::vector<uint64_t>{2}, 2);
    auto w3 = std::make_unique<Writer>(this, std::vector<uint64_t>{3}, 3);
    // Read everything first so the commits run back to back.
    for (uint64_t id : {1, 2, 3}) {
      qov_stor_clnt cl;
      qov_stor_clnt_init(&cl, nullptr, nullptr);  // synchronous read
      ASSERT_NE(qov_stor_clnt_get_blk(&cl, &c_.ops, id, kBlk, QOV_STOR_GET_READ), nullptr);
      qov_stor_clnt_fini(&cl);
    }
    uint64_t commits = c_.commits;
    w1->Run();  // commit 1 in flight
    EXPECT_EQ(w1->commit_rc, 1);
    w2->Run();  // asks for the next commit
    EXPECT_EQ(w2->commit_rc, 1);
    EXPECT_EQ(c_.commit_requested, 1u);
    w3->Run();  // carried by the same next commit
    EXPECT_EQ(c_.commits, commits + 1);
    w1->Wait();
    w2->Wait();
    w3->Wait();
    EXPECT_EQ(c_.commits, commits + 2);  // 2 and 3 went together
    EXPECT_EQ(c_.committed_sn, c_.next_sn - 1);
    // Already committed by someone else's commit: no wait.
    Writer late(this, {}, 0);
    qov_stor_clnt_data_dirty(&late.cl, c_.committed_sn);
    EXPECT_EQ(qov_stor_blk_cache_commit(&c_, &late.cl), 0);
    EXPECT_EQ(late.cl.data_state, QOV_STOR_CLNT_COMMITTED);
    WaitIdle();
  });
}

TEST_F(BlkCacheTest, CheckpointWaitsForDirtyBlocksAndWritesImagesAsOfItsStart) {
  Write({1, 2, PoolId(3, 2)}, 0x11);
  InLoop([&] {
    // Blocks 1, 2 and the pool block are modified; block 1 held by a reader.
    qov_stor_clnt holder;
    qov_stor_clnt_init(&holder, nullptr, nullptr);
    qov_stor_blk *b1 = qov_stor_clnt_get_blk(&holder, &c_.ops, 1, kBlk, QOV_STOR_GET_READ);
    ASSERT_NE(b1, nullptr);
    Writer w(this, {2}, 0x22);  // dirties block 2 while the checkpoint starts
    c_.ops.dirty(&c_.ops, b1);  // dirty during the checkpoint's first state
    qov_stor_blk_cache_chkpoint(&c_);
    EXPECT_EQ(c_.chkpt_requested, 1u);  // "dirty nodes, postponed"
    EXPECT_EQ(c_.chkpt_state, 0u);
    memset(b1->image, 0x99, kBlk);
    qov_stor_clnt_data_dirty(&holder, b1->sn);
    qov_stor_clnt_release_blks(&holder);
    qov_stor_blk_cache_commit_dirty(&c_);  // logs block 1, then the checkpoint starts
    EXPECT_EQ(c_.chkpt_state, 1u);
    w.Run();  // block 2 changes after the checkpoint took it
    w.Wait();
    WaitIdle();
    qov_stor_clnt_fini(&holder);
  });
  EXPECT_EQ(store_->notified, 1u);
  EXPECT_EQ(store_->Block(1), Img(0x99));
  EXPECT_EQ(store_->Block(2), Img(0x11));  // as of the checkpoint's start
  EXPECT_EQ(store_->Block(PoolId(3, 2)), Img(0x11));
  qov_stor_blk *b2 = qov_stor_blk_cache_lookup(&c_, 2);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->state, uint32_t(QOV_BLK_MODIFIED));
  EXPECT_EQ(b2->image[0], 0x22);
  Checkpoint();
  EXPECT_EQ(store_->Block(2), Img(0x22));
  EXPECT_EQ(store_->notified, 2u);
  EXPECT_EQ(qov_stor_log_head(&log_), 0);  // two switches: 0 -> 1 -> 0
}

class BlkCacheBigTest : public BlkCacheTest {
 protected:
  BlkCacheBigTest() { index_blocks_ = 701; }
};

TEST_F(BlkCacheBigTest, CheckpointWritesInSortedRoundsOf512) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 700; i++) ids.push_back((i * 389) % 700 + 1);
  qov_stor_clnt cl;
  qov_stor_clnt_init(&cl, nullptr, nullptr);
  InLoop([&] {
    for (uint64_t id : ids) {
      qov_stor_blk *b = qov_stor_clnt_get_blk(&cl, &c_.ops, id, kBlk, QOV_STOR_GET_READ);
      ASSERT_NE(b, nullptr);
      c_.ops.dirty(&c_.ops, b);
      b->image[0] = 1;
      qov_stor_clnt_data_dirty(&cl, b->sn);
    }
    qov_stor_clnt_release_blks(&cl);
    qov_stor_blk_cache_commit_dirty(&c_);
    WaitIdle();
  });
  std::vector<uint64_t> order;
  std::vector<uint32_t> outstanding;
  fs_->before_op = [&](const char *op, const std::string &path, uint64_t off) {
    if (path != "index" || strcmp(op, "write") != 0) return;
    order.push_back(off / kBlk);
    outstanding.push_back(c_.chkpt_outstanding);
  };
  Checkpoint();
  fs_->before_op = nullptr;
  ASSERT_EQ(order.size(), 700u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // The writes of a round are all submitted before any completes: the 512th
  // sees 512 outstanding plus the round's own; the 513th opens a new round
  // once all of the first have completed.
  EXPECT_EQ(outstanding[511], 513u);
  EXPECT_EQ(outstanding[512], 2u);
  EXPECT_EQ(c_.chkpt_blocks, 700u);
  qov_stor_clnt_fini(&cl);
}

TEST_F(BlkCacheTest, LruStaysWithinItsLimits) {
  struct Case {
    const char *name;
    int mode;           // of the last get
    uint64_t hard;      // hard limit in blocks
    uint32_t reads;     // blocks read and put, in order 1..reads
    std::vector<uint64_t> left;  // cached afterwards, oldest first
  } cases[] = {
      {"under the limit", QOV_STOR_GET_READ, 4, 3, {1, 2, 3}},
      {"one over: the oldest goes", QOV_STOR_GET_READ, 3, 4, {2, 3, 4}},
      {"scan at the limit is dropped instead", QOV_STOR_GET_SCAN, 3, 4, {1, 2, 3}},
      {"scan under the limit stays", QOV_STOR_GET_SCAN, 4, 4, {1, 2, 3, 4}},
  };
  for (auto &cs : cases) {
    qov_stor_blk_cache c;
    auto fops = store_->Fops();
    ASSERT_EQ(qov_stor_blk_cache_init(&c, &fops, nullptr, false), 0);
    c.hard_limit = cs.hard * kBlk;
    qov_stor_clnt cl;
    qov_stor_clnt_init(&cl, nullptr, nullptr);
    for (uint64_t id = 1; id <= cs.reads; id++) {
      int mode = id == cs.reads ? cs.mode : QOV_STOR_GET_READ;
      ASSERT_NE(qov_stor_clnt_get_blk(&cl, &c.ops, id, kBlk, mode), nullptr) << cs.name;
      qov_stor_clnt_release_blks(&cl);
    }
    std::vector<uint64_t> left;
    qov_list *l;
    qov_list_for_each(l, &c.lru) left.push_back(qov_list_entry(l, qov_stor_blk, lru_link)->id);
    EXPECT_EQ(left, cs.left) << cs.name;
    EXPECT_EQ(c.lru_bytes, cs.left.size() * kBlk) << cs.name;
    EXPECT_EQ(c.nblocks, cs.left.size()) << cs.name;
    qov_stor_clnt_fini(&cl);
    qov_stor_blk_cache_fini(&c);
  }
}

TEST_F(BlkCacheTest, SoftLimitArmsTheTimerAndCheckpointTrimsHalfTheCleanBlocks) {
  c_.soft_limit = 2 * kBlk;
  InLoop([&] {
    qov_stor_clnt cl;
    qov_stor_clnt_init(&cl, nullptr, nullptr);
    for (uint64_t id = 1; id <= 2; id++) {
      ASSERT_NE(qov_stor_clnt_get_blk(&cl, &c_.ops, id, kBlk, QOV_STOR_GET_READ), nullptr);
      qov_stor_clnt_release_blks(&cl);
    }
    EXPECT_FALSE(timer_pending(&c_.evict_timer));  // at the soft limit, not above
    for (uint64_t id = 3; id <= 8; id++) {
      ASSERT_NE(qov_stor_clnt_get_blk(&cl, &c_.ops, id, kBlk, QOV_STOR_GET_READ), nullptr);
      qov_stor_clnt_release_blks(&cl);
    }
    EXPECT_TRUE(timer_pending(&c_.evict_timer));
    qov_stor_clnt_fini(&cl);
  });
  Write({9}, 9);  // one modified block so that a checkpoint runs
  Checkpoint();
  // 9 clean blocks (8 read + the checkpointed one): 4 of the oldest evicted.
  EXPECT_EQ(c_.nblocks, 5u);
  EXPECT_EQ(qov_stor_blk_cache_lookup(&c_, 4), nullptr);
  EXPECT_NE(qov_stor_blk_cache_lookup(&c_, 5), nullptr);
}

class BlkCacheMetricsTest : public BlkCacheTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(qov_stats_registry_create(&reg_), 0);
    BlkCacheTest::SetUp();
  }
  void TearDown() override {
    BlkCacheTest::TearDown();
    qov_stats_registry_destroy(reg_);
  }
};

TEST_F(BlkCacheMetricsTest, CountCommitsBlocksAndCheckpointsBySize) {
  // The names are taken: a second cache in the same registry fails cleanly.
  qov_stor_blk_cache c2;
  auto fops = store_->Fops();
  EXPECT_EQ(qov_stor_blk_cache_init(&c2, &fops, reg_, false), -EEXIST);
  Write({1, 2, 3}, 1);
  Write({4}, 2);
  Checkpoint();
  qov_stor_blk_cache_collect_stats(&c_);
  EXPECT_EQ(qov_stats_child_value(c_.c_committed), 4.0);
  EXPECT_EQ(qov_stats_child_value(c_.c_commits), 2.0);
  EXPECT_EQ(qov_stats_child_value(c_.c_blocks), double(c_.nblocks));
  EXPECT_EQ(qov_stats_histogram_bucket(c_.c_commit_lat, 10), 2u);
  const char *label = "<32";
  qov_stats_child *ch = nullptr;
  ASSERT_EQ(qov_stats_metric_child(c_.m_chkpt_lat, &label, 1, &ch), 0);
  EXPECT_EQ(qov_stats_histogram_bucket(ch, 10), 1u);
}

// What a replay of the files as a crash now would leave them gives for
// block `id`.
std::string ReplayedBlock(qov_process *p, const MemFs &fs, uint64_t id) {
  std::unique_ptr<MemFs> crashed = fs.Crash(7);
  FakeStore st(crashed.get(), 16, 4);
  qov_stor_blk_cache cache;
  auto fops = st.Fops();
  EXPECT_EQ(qov_stor_blk_cache_init(&cache, &fops, nullptr, false), 0);
  EXPECT_EQ(qov_stor_log_replay_fm(p, "s", ReplayCb, &cache, crashed->mgr()), 0);
  std::string b = st.Block(id);
  qov_stor_blk_cache_fini(&cache);
  return b;
}

// A journal write fails (EIO): the commit it carried fails back to its
// client and to the one queued behind it, every later commit fails at once
// without writing, no checkpoint starts, and the files keep only what was
// acknowledged.
TEST_F(BlkCacheTest, FailedJournalWriteFailsThatCommitAndEveryLaterOne) {
  Write({1, 2}, 0x11);
  fs_->FailWritesFrom(1, EIO);
  InLoop([&] {
    Writer w1(this, {1}, 0x22), w2(this, {2}, 0x33);
    w1.Run();
    EXPECT_EQ(w1.commit_rc, 1);
    w2.Run();  // waits for the next commit
    EXPECT_EQ(w2.commit_rc, 1);
    w1.Wait();
    w2.Wait();
    EXPECT_EQ(w1.err, QOV_STOR_ERR_IO);
    EXPECT_EQ(w2.err, QOV_STOR_ERR_IO);
    EXPECT_EQ(c_.log_error, QOV_STOR_ERR_IO);
    EXPECT_EQ(c_.commit_requested, 0u);
    int writes = fs_->counters.writes;
    Writer w3(this, {3}, 0x44);
    w3.Run();
    w3.Wait();  // after its read
    EXPECT_EQ(w3.commit_rc, -1);
    EXPECT_EQ(w3.err, QOV_STOR_ERR_IO);
    EXPECT_EQ(w3.cl.data_state, QOV_STOR_CLNT_COMMITTED);
    EXPECT_EQ(fs_->counters.writes, writes);
    qov_stor_blk_cache_chkpoint(&c_);
    EXPECT_EQ(c_.chkpt_state, 0u);
    EXPECT_EQ(c_.chkpt_requested, 0u);
    WaitIdle();
  });
  EXPECT_EQ(store_->notified, 0u);
  EXPECT_EQ(store_->Block(1), Img(0));  // never written in place
  for (uint64_t id : {1, 2}) EXPECT_EQ(ReplayedBlock(p_, *fs_, id), Img(0x11)) << id;
  EXPECT_EQ(ReplayedBlock(p_, *fs_, 3), Img(0));
}

// The checkpoint's own record fails: the checkpoint is abandoned with its
// blocks pinned as dirty (one changed meanwhile keeps its new image), the
// commit it held back fails, and nothing is written in place.
TEST_F(BlkCacheTest, FailedCheckpointRecordAbandonsTheCheckpoint) {
  Write({1, 2}, 0x11);
  fs_->FailWritesFrom(1, EIO);
  InLoop([&] {
    qov_stor_blk_cache_chkpoint(&c_);
    EXPECT_EQ(c_.chkpt_state, 1u);
    Writer w(this, {2}, 0x55);  // changes a block the checkpoint took
    w.Run();
    EXPECT_EQ(w.commit_rc, 1);
    EXPECT_EQ(c_.commit_requested, 1u);
    w.Wait();
    EXPECT_EQ(w.err, QOV_STOR_ERR_IO);
    WaitIdle();
    EXPECT_EQ(c_.chkpt_state, 0u);
    EXPECT_EQ(c_.log_error, QOV_STOR_ERR_IO);
  });
  EXPECT_EQ(store_->notified, 0u);
  for (uint64_t id : {1, 2}) {
    qov_stor_blk *b = qov_stor_blk_cache_lookup(&c_, id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_EQ(b->state, uint32_t(QOV_BLK_DIRTY)) << id;
    EXPECT_EQ(b->image[0], id == 1 ? 0x11 : 0x55) << id;
    EXPECT_EQ(store_->Block(id), Img(0)) << id;
    EXPECT_EQ(ReplayedBlock(p_, *fs_, id), Img(0x11)) << id;
  }
  Checkpoint();  // refused: nothing changes
  EXPECT_EQ(store_->Block(1), Img(0));
}

// A crash before every file operation of a run of commits and checkpoints;
// after each, a replay into the snapshot's files must leave every block
// with its last acknowledged image, or with the image of a commit that was
// in flight at the crash.
TEST_F(BlkCacheTest, CrashBeforeEveryFileOperationLosesNoAcknowledgedImage) {
  struct Snap {
    std::unique_ptr<MemFs> fs;
    std::string where;
    std::map<uint64_t, uint8_t> acked, inflight;
  };
  std::vector<Snap> snaps;
  uint32_t seed = 0;
  fs_->before_op = [&](const char *op, const std::string &path, uint64_t off) {
    snaps.push_back({fs_->Crash(++seed), std::string(op) + " " + path + "@" + std::to_string(off), acked_,
                     inflight_});
  };
  Write({1, 2, PoolId(3, 1)}, 1);
  InLoop([&] {  // two requests committed as a group
    std::vector<std::unique_ptr<Writer>> ws;
    ws.push_back(std::make_unique<Writer>(this, std::vector<uint64_t>{1}, 2));
    ws.push_back(std::make_unique<Writer>(this, std::vector<uint64_t>{3, 2}, 2));
    RunWriters(ws);
  });
  Checkpoint();
  Write({1, 4}, 3);
  Checkpoint();
  InLoop([&] {
    // A commit while the checkpoint writes: its records open the new
    // journal with the new generation, so a crash after the control block
    // moved replays them before the old journal's checkpoint record.
    // Blocks 2 and 3 are in the checkpoint, so cached: the commit of `w`
    // runs on the loop when the checkpoint starts writing, before the log
    // switches its head on its own thread (the in-memory files are not
    // shared between threads).
    Writer pre(this, {4, 2, 3}, 7);
    pre.Run();
    pre.Wait();
    qov_stor_blk_cache_chkpoint(&c_);
    EXPECT_EQ(c_.chkpt_state, 1u);
    Writer w(this, {2, 3}, 6);
    w.Run();
    w.Wait();
    EXPECT_EQ(w.err, 0);
    WaitIdle();
  });
  Write({2, PoolId(3, 1)}, 4);
  Checkpoint();
  Write({5}, 5);
  fs_->before_op = nullptr;
  ASSERT_GT(snaps.size(), 30u);
  bool saw_head_moved_old_intact = false;
  for (auto &s : snaps) {
    FakeStore st(s.fs.get(), 16, 4);
    qov_stor_blk_cache cache;
    auto fops = st.Fops();
    ASSERT_EQ(qov_stor_blk_cache_init(&cache, &fops, nullptr, false), 0);
    EXPECT_EQ(qov_stor_log_replay_fm(p_, "s", ReplayCb, &cache, s.fs->mgr()), 0) << s.where;
    for (uint64_t id : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(4), uint64_t(5), PoolId(3, 1)}) {
      std::string got = st.Block(id);
      std::string want = Img(s.acked.count(id) ? s.acked[id] : 0);
      if (got != want && s.inflight.count(id)) want = Img(s.inflight[id]);
      EXPECT_EQ(got, want) << "crash before " << s.where << ", block " << std::hex << id;
    }
    qov_stor_blk_cache_fini(&cache);
    if (s.where.rfind("remove s.j", 0) == 0) saw_head_moved_old_intact = true;
  }
  EXPECT_TRUE(saw_head_moved_old_intact);
}

}  // namespace
