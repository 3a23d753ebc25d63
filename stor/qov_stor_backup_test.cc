// The backup facility: the writer's file format read back by a decoder of
// its own (header and page CRCs, LZ4), record placement and the reuse of
// superseded pages, the header between fsyncs and a failed file; the
// manager on a real store with short intervals: numbering, the cold scan
// covering every block in use, rotation with a stand-in tool.
#include "stor/qov_stor_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/qov_io/testing/qov_test_log.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_io/coroutine.h"
#include "qov_io/crc.h"
#include "qov_io/lz4.h"
#include "stor/qov_stor_bkup_mgr.h"
#include "stor/qov_stor_blk_alloc.h"
#include "stor/qov_stor_bts.h"
#include "stor/qov_stor_clnt_waiter.h"

namespace {

uint16_t G16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t G32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t G64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

std::string ReadAll(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
  close(fd);
  return s;
}

// A backup file, decoded and checked.
struct Decoded {
  bool ok = false;
  std::string error;
  uint32_t flags = 0;
  uint64_t first_gen = 0, last_gen = 0, next_page = 0, live = 0;
  struct Rec {
    uint64_t id, gen, serial, first_page;
    uint32_t pages;
    uint8_t kind;
    std::string image;
  };
  std::vector<Rec> recs;  // in page order
  // The latest copy (highest serial) of every block.
  std::map<uint64_t, Rec> Latest() const {
    std::map<uint64_t, Rec> m;
    for (const Rec &r : recs)
      if (!m.count(r.id) || m[r.id].serial < r.serial) m[r.id] = r;
    return m;
  }
};

Decoded Decode(const std::string &path) {
  Decoded d;
  std::string f = ReadAll(path);
  auto fail = [&](const std::string &why) {
    d.error = why;
    return d;
  };
  if (f.size() < 4096 || f.size() % 4096) return fail("size " + std::to_string(f.size()));
  const auto *h = reinterpret_cast<const uint8_t *>(f.data());
  if (memcmp(h, "kelvobkp", 8) != 0 || G32(h + 8) != 1) return fail("header magic");
  if (G32(h + 508) != qov_crc32(0, h, 508)) return fail("header CRC");
  d.flags = G32(h + 12);
  d.first_gen = G64(h + 16);
  d.last_gen = G64(h + 24);
  d.next_page = G64(h + 32);
  d.live = G64(h + 40);
  uint64_t pages = f.size() / 4096;
  for (uint64_t pg = 1; pg < pages;) {
    const uint8_t *p = h + pg * 4096;
    if (G16(p) != 0x7062 || !(p[2] & 0x10) || !(p[2] & 0x01)) return fail("page " + std::to_string(pg) + " is no first page");
    uint32_t n = G16(p + 4), c = G32(p + 32);
    if (n == 0 || pg + n > pages || (c + 4047) / 4048 != n) return fail("page count at " + std::to_string(pg));
    std::string z;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t *q = p + size_t(i) * 4096;
      if (G32(q + 44) != qov_crc32(0, q, 44)) return fail("page header CRC at " + std::to_string(pg + i));
      if (G32(q + 40) != qov_crc32(0, q + 48, 4048)) return fail("page data CRC at " + std::to_string(pg + i));
      if (G16(q + 4) != n - i || G64(q + 8) != G64(p + 8) || G64(q + 24) != G64(p + 24))
        return fail("page header at " + std::to_string(pg + i));
      z.append(reinterpret_cast<const char *>(q + 48), 4048);
    }
    std::string img(size_t(G16(p + 6)) * 4096, '\0');
    int got = LZ4_decompress_safe(z.data(), img.data(), int(c), int(img.size()));
    if (got != int(img.size()) || uint8_t(img[0]) != p[3]) return fail("record at " + std::to_string(pg));
    d.recs.push_back({G64(p + 8), G64(p + 16), G64(p + 24), pg, n, uint8_t(p[2] & 0x0c), std::move(img)});
    pg += n;
  }
  d.ok = true;
  return d;
}

// A 4096-byte block of `k` random bytes then zeros.
std::string Block(uint32_t k, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string b(4096, '\0');
  for (uint32_t i = 0; i < k; i++) b[i] = char(rng());
  if (k == 0) b[0] = 'x';
  return b;
}
int Compressed(const std::string &b) {
  std::vector<char> z(size_t(LZ4_compressBound(int(b.size()))));
  return LZ4_compress_fast(b.data(), z.data(), int(b.size()), int(z.size()), 25);
}
// A block whose compressed form is exactly `want` bytes (empty when none
// of the tried ones is).
std::string BlockCompressingTo(int want) {
  for (uint32_t seed = 1; seed < 50; seed++)
    for (uint32_t k = 3900; k <= 4096; k++) {
      std::string b = Block(k, seed);
      if (Compressed(b) == want) return b;
    }
  return "";
}

// File operations that record what they do ("w<page>", "f") and can fail
// fsync from a given moment.
struct RecordingIo {
  static std::mutex mu;
  static std::vector<std::string> ops;
  static bool fail_fsync;
  static long Pwritev(int fd, const iovec *iov, int n, long off) {
    {
      std::lock_guard<std::mutex> g(mu);
      ops.push_back("w" + std::to_string(off / 4096));
    }
    return pwritev(fd, iov, n, off);
  }
  static int Fsync(int fd) {
    std::lock_guard<std::mutex> g(mu);
    ops.push_back("f");
    if (fail_fsync) {
      errno = EIO;
      return -1;
    }
    return fsync(fd);
  }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(ops, {});
  }
};
std::mutex RecordingIo::mu;
std::vector<std::string> RecordingIo::ops;
bool RecordingIo::fail_fsync = false;
const qov_stor_backup_io kRecordingIo = {RecordingIo::Pwritev, RecordingIo::Fsync};

class BackupTest : public LoopTest {
 protected:
  void TearDown() override {
    qov_stor_backup_set_io(nullptr);
    RecordingIo::fail_fsync = false;
    LoopTest::TearDown();
  }
  // In a coroutine: yields until `done`.
  static void Until(const std::function<bool()> &done) {
    for (int i = 0; i < 20000 && !done(); i++) {
      usleep(500);
      qov_co_yield();
    }
    EXPECT_TRUE(done());
  }
  static void Drain(qov_stor_backup *b) {
    Until([b] { return qov_stor_backup_jobs(b) == 0; });
  }
  static void CloseAndRelease(qov_stor_backup *b) {
    qov_stor_backup_close(b);
    Until([b] { return qov_stor_backup_state(b) == 4; });
    Drain(b);
    qov_stor_backup_release(b);
  }
  QovTmpDir dir_;
};

// A block compressing to 100 bytes or less takes one page; to 4049
// bytes, two; to 4048, one. Initial records: flag 0x08, generation 0, header 0x10.
TEST_F(BackupTest, RecordsTakeThePagesTheirCompressedFormNeeds) {
  std::string small = Block(40), two = BlockCompressingTo(4049), one = BlockCompressingTo(4048);
  ASSERT_LE(Compressed(small), 100);
  ASSERT_FALSE(two.empty() || one.empty()) << "no block compressing to 4049 or 4048 bytes";
  std::string path = dir_.path("bkup.1");
  RunCo([&] {
    qov_stor_backup *b = qov_stor_backup_create_initial(path.c_str(), p_, nullptr);
    EXPECT_NE(b, nullptr);
    if (!b) return 0;
    EXPECT_EQ(qov_stor_backup_put_initial_blk(b, small.data(), 4096, 10), 0);
    EXPECT_EQ(qov_stor_backup_put_initial_blk(b, two.data(), 4096, 11), 0);
    EXPECT_EQ(qov_stor_backup_put_initial_blk(b, one.data(), 4096, 12), 0);
    EXPECT_EQ(qov_stor_backup_start(b, 7), 0);
    CloseAndRelease(b);
    return 0;
  });
  Decoded d = Decode(path);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.flags, 0x10u);
  ASSERT_EQ(d.recs.size(), 3u);
  EXPECT_EQ(d.recs[0].pages, 1u);
  EXPECT_EQ(d.recs[1].pages, 2u);
  EXPECT_EQ(d.recs[2].pages, 1u);
  EXPECT_EQ(d.next_page, 1u + 1 + 2 + 1);
  EXPECT_EQ(d.live, 3u);
  const std::string *images[] = {&small, &two, &one};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(d.recs[i].id, 10 + i);
    EXPECT_EQ(d.recs[i].kind, 0x08);
    EXPECT_EQ(d.recs[i].gen, 0u);
    EXPECT_EQ(d.recs[i].serial, i + 1);
    EXPECT_EQ(d.recs[i].image, *images[i]) << i;
  }
}

// A block copied by two checkpoints keeps one live copy; the first copy's
// page is free only after the second checkpoint's finish, and then a
// record of one page reuses it. Every header goes between two fsyncs.
TEST_F(BackupTest, SupersededPagesAreReusedOnlyAfterTheNextFinish) {
  qov_stor_backup_set_io(&kRecordingIo);
  std::string path = dir_.path("bkup.2");
  std::string a1 = Block(50, 1), a2 = Block(50, 2), b1 = Block(50, 3), c1 = Block(50, 4);
  RunCo([&] {
    qov_stor_backup *b = qov_stor_backup_create(path.c_str(), p_, nullptr, 0);
    qov_stor_backup_put_chkpt_blk(b, a1.data(), 4096, 5);
    qov_stor_backup_push_chkpt_blks(b, 1);
    qov_stor_backup_finish_chkpt(b, 1);
    Drain(b);
    RecordingIo::Take();
    qov_stor_backup_put_chkpt_blk(b, a2.data(), 4096, 5);
    qov_stor_backup_put_chkpt_blk(b, b1.data(), 4096, 9);
    qov_stor_backup_push_chkpt_blks(b, 2);
    Drain(b);
    EXPECT_EQ(RecordingIo::Take(), (std::vector<std::string>{"w2"})) << "page 1 is not free yet";
    qov_stor_backup_finish_chkpt(b, 2);
    Drain(b);
    EXPECT_EQ(RecordingIo::Take(), (std::vector<std::string>{"f", "w0", "f"}));
    qov_stor_backup_put_chkpt_blk(b, c1.data(), 4096, 11);
    qov_stor_backup_push_chkpt_blks(b, 3);
    qov_stor_backup_finish_chkpt(b, 3);
    qov_stor_backup_mark_complete(b);
    Drain(b);
    EXPECT_EQ(RecordingIo::Take(), (std::vector<std::string>{"w1", "f", "w0", "f", "f", "w0", "f"}));
    CloseAndRelease(b);
    return 0;
  });
  Decoded d = Decode(path);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.flags, 0x100u);
  EXPECT_EQ(d.first_gen, 1u);
  EXPECT_EQ(d.last_gen, 3u);
  EXPECT_EQ(d.next_page, 4u);
  EXPECT_EQ(d.live, 3u);
  ASSERT_EQ(d.recs.size(), 3u);
  EXPECT_EQ(d.recs[0].id, 11u) << "reused page 1";
  EXPECT_EQ(d.recs[0].gen, 3u);
  EXPECT_EQ(d.recs[1].image, a2);
  EXPECT_EQ(d.recs[1].kind, 0);
  EXPECT_EQ(d.recs[2].image, b1);
}

// A failed fsync marks the file failed: the finish writes no header, later
// records go nowhere, the completion says -1.
TEST_F(BackupTest, FailedFsyncStopsEveryLaterWrite) {
  qov_stor_backup_set_io(&kRecordingIo);
  std::string path = dir_.path("bkup.3");
  std::string a = Block(50, 1);
  QovLogCapture log;
  static int finished_rc;
  finished_rc = 1;
  qov_stor_backup_owner owner = {nullptr, [](void *, uint64_t, int rc) { finished_rc = rc; }, nullptr, nullptr};
  RunCo([&] {
    qov_stor_backup *b = qov_stor_backup_create(path.c_str(), p_, &owner, 0);
    Drain(b);
    RecordingIo::Take();
    RecordingIo::fail_fsync = true;
    qov_stor_backup_put_chkpt_blk(b, a.data(), 4096, 5);
    qov_stor_backup_push_chkpt_blks(b, 1);
    qov_stor_backup_finish_chkpt(b, 1);
    Drain(b);
    EXPECT_TRUE(qov_stor_backup_failed(b));
    RecordingIo::fail_fsync = false;
    qov_stor_backup_put_chkpt_blk(b, a.data(), 4096, 6);
    qov_stor_backup_push_chkpt_blks(b, 2);
    qov_stor_backup_finish_chkpt(b, 2);
    qov_stor_backup_mark_complete(b);
    Drain(b);
    CloseAndRelease(b);
    return 0;
  });
  EXPECT_EQ(RecordingIo::Take(), (std::vector<std::string>{"w1", "f"})) << "nothing after the failed fsync";
  EXPECT_EQ(finished_rc, -1);
  EXPECT_TRUE(log.contains("fsync failed with code 5: Input/output error")) << log.all();
  Decoded d = Decode(path);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.last_gen, 0u) << "the header of the creation";
  EXPECT_EQ(d.next_page, 1u);
}

// ---- The manager on a store --------------------------------------------------------

qov_btree_descr Descr() {
  qov_btree_descr d{0, 15, 40, 48, 0, 0, 2, 4, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
  EXPECT_EQ(qov_btree_init_descr(&d), 0);
  return d;
}

class BkupMgrTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    saved_ = *qov_stor_bkup_settings_get();
    qov_stor_bkup_settings *s = qov_stor_bkup_settings_get();
    s->rotation_check_ms = 50;
    s->cold_delay_ms = 20;
    s->busy_retry_ms = 5;
    s->monitor_ms = 20;
    tool_ = dir_.path("kelvo-backup");
    std::string script = "#!/bin/sh\necho \"$@\" >> " + dir_.path("tool.args") + "\n. " + dir_.path("tool.code") + "\n";
    int fd = open(tool_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
    close(fd);
    SetToolCode("exit 0");
    s->tool = tool_.c_str();
    bdir_ = dir_.path("backups");
    ASSERT_EQ(mkdir(bdir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    *qov_stor_bkup_settings_get() = saved_;
    BackupTest::TearDown();
  }
  // What the tool does after logging its arguments: "exit <n>", "kill -9 $$".
  void SetToolCode(const std::string &what) {
    std::string c = what + "\n", path = dir_.path("tool.code");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, c.data(), c.size()), ssize_t(c.size()));
    close(fd);
  }
  int Open(qov_stor_bts *s, uint32_t flags) {
    qov_stor_clnt c;
    qov_stor_clnt_init(&c, nullptr, nullptr);
    qov_btree_descr d = Descr();
    int rc = qov_stor_bts_open(s, dir_.path("st.data").c_str(), dir_.path("st").c_str(), dir_.path("st.index").c_str(),
                               bdir_.c_str(), &d, 1, nullptr, &c, p_, nullptr, flags);
    qov_stor_clnt_fini(&c);
    return rc;
  }
  // Items committed, then a checkpoint run to its end.
  void FillAndCheckpoint(qov_stor_bts *s, int from, int n) {
    qov_stor_clnt_waiter w;
    for (int i = from; i < from + n; i++) {
      std::string k = "key-" + std::to_string(i);
      uint8_t *v;
      while (!(v = static_cast<uint8_t *>(
                   qov_btree_insert_vkey(&s->trees[0], &w.cl, k.data(), uint32_t(k.size()), 8))) &&
             w.cl.status == QOV_STOR_CLNT_PENDING)
        w.wait(1);  // a block is read
      ASSERT_NE(v, nullptr) << w.cl.error;
      memcpy(v + 2, &i, 4);
      qov_stor_clnt_release_blks(&w.cl);
    }
    EXPECT_EQ(w.wait(qov_stor_blk_cache_commit(&s->cache, &w.cl)), 0);
    qov_stor_blk_cache_chkpoint(&s->cache);
    Until([s] { return s->cache.chkpt_state == 0 && s->cache.nmodified == 0; });
  }
  void StopAndClose(qov_stor_bts *s) {
    Until([s] { return qov_stor_bts_stop(s) == 0; });
    qov_stor_bts_close(s);
  }
  qov_stor_bkup_settings saved_;
  std::string tool_, bdir_;
};

// Numbering continues after the highest "bkup.<digits>" file; the cold
// scan ends with every block in use in the file as the index file holds
// it; a rotation starts the next file and runs the tool; a failing tool
// ends its rotation, not the process.
TEST_F(BkupMgrTest, ColdScanCoversTheStoreAndRotationRunsTheTool) {
  for (const char *name : {"bkup.3", "bkup.12x", "bkup.", "other.40"})
    close(open((bdir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(mkdir((bdir_ + "/bkup.9").c_str(), 0700), 0);
  qov_stor_bkup_settings *cfg = qov_stor_bkup_settings_get();
  cfg->schedule = -1000000;  // no rotation until the first file is checked
  cfg->hourly_ms = 50;
  QovLogCapture log;
  RunCo([&] {
    qov_stor_bts s;
    EXPECT_EQ(Open(&s, QOV_STOR_BTS_CREATE), 0);
    qov_stor_clnt_waiter w;
    EXPECT_EQ(w.wait(qov_stor_bts_wait_ready(&s, &w.cl)), 0);
    EXPECT_EQ(qov_stor_bkup_mgr_current(&s), 4u);
    FillAndCheckpoint(&s, 0, 2000);
    FillAndCheckpoint(&s, 2000, 500);
    Until([&] { return qov_stor_bkup_mgr_complete(&s); });
    Until([&] { return (Decode(bdir_ + "/bkup.4").flags & 0x100u) != 0; });
    // The file now holds the image of every block in use, as the index
    // file does (the superblock aside: every checkpoint changes it).
    Decoded d = Decode(bdir_ + "/bkup.4");
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.last_gen, s.cache.gen);
    auto latest = d.Latest();
    std::string index = ReadAll(dir_.path("st.index"));
    int is_region;
    size_t used = 0;
    for (uint64_t id = qov_stor_blk_allocator_next_used(&s.ialloc, QOV_STOR_BLK_NONE, &is_region);
         id != QOV_STOR_BLK_NONE; id = qov_stor_blk_allocator_next_used(&s.ialloc, id, &is_region), used++) {
      auto it = latest.find(id);
      EXPECT_TRUE(it != latest.end()) << "#" << id << " in use, not in the file";
      if (it != latest.end()) {
        EXPECT_TRUE(it->second.image == index.substr(id * 4096, 32768)) << "#" << id;
      }
    }
    EXPECT_GE(used, 3u);
    EXPECT_TRUE(latest.count(0));
    // Rotations: the first tool run succeeds, the second fails.
    cfg->schedule = 0;
    Until([&] { return qov_stor_bkup_mgr_current(&s) == 5 && !qov_stor_bkup_mgr_rotating(&s); });
    SetToolCode("exit 3");
    Until([&] { return qov_stor_bkup_mgr_current(&s) == 6 && !qov_stor_bkup_mgr_rotating(&s); });
    SetToolCode("kill -9 $$");
    Until([&] { return qov_stor_bkup_mgr_current(&s) == 7 && !qov_stor_bkup_mgr_rotating(&s); });
    cfg->tool = "/nonexistent/kelvo-backup";
    Until([&] { return qov_stor_bkup_mgr_current(&s) == 8 && !qov_stor_bkup_mgr_rotating(&s); });
    // File 9 cannot be made (a directory has its name): it is replaced at
    // the next rotation without waiting for a cold scan (which would not
    // start for a long time now).
    cfg->tool = tool_.c_str();
    SetToolCode("exit 0");
    cfg->cold_delay_ms = 1000000;  // from file 9 on (file 8's scan is due already)
    Until([&] { return qov_stor_bkup_mgr_current(&s) == 9; });
    Until([&] { return qov_stor_bkup_mgr_current(&s) == 10; });
    cfg->schedule = -1000000;
    Until([&] { return !qov_stor_bkup_mgr_rotating(&s); });
    StopAndClose(&s);
    return 0;
  });
  std::string args = ReadAll(dir_.path("tool.args"));
  std::string want;
  for (int n : {5, 6, 7, 9, 10})  // 8: the tool did not start
    want += "rotate " + bdir_ + " --current " + std::to_string(n) +
            " --loglevel 7 --logfile bkup-rotate.log --logsize 2x10M\n";
  EXPECT_EQ(args, want);
  EXPECT_TRUE(log.contains("[bkup_mgr_backup_switch] 4 -> 5")) << log.all();
  EXPECT_TRUE(log.contains("rotation tool exited with code 0")) << log.all();
  EXPECT_TRUE(log.contains("rotation tool failed with code 3")) << log.all();
  EXPECT_TRUE(log.contains("rotation tool terminated by signal 9")) << log.all();
  EXPECT_TRUE(log.contains("[/nonexistent/kelvo-backup] fork failed: No such file or directory")) << log.all();
  EXPECT_TRUE(log.contains("open failed with code 21: Is a directory")) << log.all();
  for (const char *f : {"/bkup.5", "/bkup.6", "/bkup.7", "/bkup.8", "/bkup.10"}) {
    Decoded d = Decode(bdir_ + f);
    EXPECT_TRUE(d.ok) << f << ": " << d.error;
  }
}

}  // namespace
