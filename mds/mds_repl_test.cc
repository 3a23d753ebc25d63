// Replication pull and recovery snapshots against stand-in data servers,
// on a volume tree of the test's own ext4 image.
#include "mds/mds_repl.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <set>
#include <unordered_set>

#include "common/tuvo_co_permit.h"
#include "common/tuvo_test_util.h"
#include "mds/attrs.h"
#include "mds/ds_tracker.h"
#include "mds/mds_cache.h"
#include "mds/mds_fh_encoder.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/mds_repl_recovery.h"
#include "mds/testing/mds_ds_env.h"
#include "mds/testing/mds_test_env.h"

MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

namespace {

struct tree_file {
  std::string name;
  mds_fh fh;
  uint8_t tail[MDS_REF_TAIL_SIZE];
};

class ReplTest : public MdsDsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    MdsDsTest::SetUp();
    ASSERT_TRUE(img_.mounted());
    OpenTree();
    InLoop([&] {
      tuvo_co_permit_pool_init(&permits_, 4);
      mds_repl_recovery_init(&permits_);
    });
  }

  void TearDown() override {
    StopReplication();
    RunCo([] {
      mds_repl_recovery_co_fini();
      return 0;
    });
    CloseTree();
    MdsDsTest::TearDown();
  }

  // The data side on `fakes` data servers with `vdisks` data vDisks, every
  // fake answering REPLICATE after at most 50 ms.
  void StartDataSide(int fakes, uint32_t vdisks) {
    fake_ds_config cfg;
    cfg.max_wait_ms = 50;
    for (int i = 0; i < fakes; i++) AddFake(cfg);
    StartVolumeSide(vdisks);
    if (fakes == 1) Place({0});
    if (fakes == 3) Place({0, 1, 2});
  }

  void StartReplication() {
    InLoop([&] {
      ASSERT_EQ(mds_repl_mgr_create(&vol_, &vol_.repl), 0);
      mds_repl_mgr_set_times(vol_.repl, 50, 30000);
      mds_repl_mgr_start_replication(vol_.repl);
    });
  }
  void StopReplication() {
    if (vol_.repl) RunCo([&] {
        mds_repl_mgr_co_destroy(vol_.repl);
        return 0;
      });
    vol_.repl = nullptr;
  }

  void OpenTree() {
    std::string t = img_.mnt() + "/t";
    mkdir(t.c_str(), 0777);
    vol_.tree_fd = open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(vol_.tree_fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(vol_.tree_fd, &st), 0);
    vol_.tree_dev = st.st_dev;
    vol_.tree_ino = st.st_ino;
    mds_cache_limits limits{0, 0};
    vol_.cache = mds_cache_create(&limits);
  }
  void CloseTree() {
    mds_cache_destroy(vol_.cache);
    vol_.cache = nullptr;
    if (vol_.tree_fd >= 0) close(vol_.tree_fd);
    vol_.tree_fd = -1;
  }

  // A regular file of the tree whose own record names `vdisk_index` (or
  // that has none), and its reference.
  tree_file MakeFile(const std::string &name, int vdisk_index, uint64_t ctime = 1000) {
    int fd = openat(vol_.tree_fd, name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    if (vdisk_index >= 0) {
      mds_attrs a{};
      a.mask = MDS_OWN_GROUP_REG;
      a.vdisk_index = uint16_t(vdisk_index);
      a.ctime = {ctime, 7};
      EXPECT_EQ(attrs_write(fd, &a, MDS_ATTR_ALL, false, MDS_TYPE_REG), 0);
    }
    fsync(fd);
    close(fd);
    tree_file f{name, {}, {}};
    mds_fs_object *obj;
    EXPECT_EQ(lookup_at(&vol_, vol_.tree_fd, name.c_str(), &obj), 0);
    f.fh = obj->fh;
    encode_mds_ref(&obj->fh, f.tail);
    mds_fs_object_unpin(obj);
    return f;
  }

  uint64_t SizeOf(const tree_file &f) {
    int fd = openat(vol_.tree_fd, f.name.c_str(), O_RDONLY | O_CLOEXEC);
    mds_attrs a{};
    EXPECT_EQ(attrs_read(fd, MDS_ATTR_SIZE, MDS_TYPE_REG, &a), 0);
    close(fd);
    return a.size;
  }

  // Queues a size change of `f` at the data server of vDisk `idx`.
  void QueueSize(uint32_t idx, const tree_file &f, uint64_t size) {
    ds_replicated_change c{};
    c.ino = f.fh.ino;
    memcpy(c.ref_tail, f.tail, sizeof c.ref_tail);
    c.mask = DS_CHG_SIZE;
    c.size = size;
    fake_ds_with(FakeOf(idx), [&](fake_ds_model &m) { m.queue_change(list_.ids[idx], c); });
  }

  fake_ds *FakeOf(uint32_t idx) { return fakes_.at(MapHosts()[list_.ids[idx]] - 0xa1); }

  // Announces recovery `ticket` for vDisk `idx`, as a data server whose
  // recovery starts (kept announced after its end with `hold`).
  void SetTicket(uint32_t idx, uint32_t ticket, bool hold = false) {
    uint64_t id = list_.ids[idx];
    fake_ds_with(FakeOf(idx), [&](fake_ds_model &m) {
      fake_ds_vdisk &v = m.vdisk(id);
      v.ticket = ticket;
      v.hold_ticket = hold;
      v.snapshot.clear();
      v.snapshot_eof = false;
    });
  }

  fake_ds_vdisk VdiskAt(uint32_t idx) {
    fake_ds_vdisk v;
    fake_ds_with(FakeOf(idx), [&](fake_ds_model &m) { v = m.vdisk(list_.ids[idx]); });
    return v;
  }

  // The REPLICATE requests vDisk `idx` got that carried no cookie.
  size_t FreshRequests(uint32_t idx) {
    size_t n = 0;
    fake_ds_with(FakeOf(idx), [&](fake_ds_model &m) {
      for (const auto &r : m.requests) {
        uint64_t vd, cookie;
        memcpy(&vd, r.bytes.data() + DS_REPLICATE_OFF_VDISK, 8);
        memcpy(&cookie, r.bytes.data() + DS_REPLICATE_OFF_COOKIE, 8);
        n += r.type == DS_REPLICATE && vd == list_.ids[idx] && cookie == 0;
      }
    });
    return n;
  }

  // The fingerprints a data server holds the snapshot of vDisk `idx`.
  std::multiset<uint64_t> Prints(uint32_t idx) {
    fake_ds_vdisk v = VdiskAt(idx);
    std::multiset<uint64_t> p;
    ds_recovery_header h;
    EXPECT_EQ(ds_recovery_header_decode(v.snapshot.data(), v.snapshot.size(), &h), 0);
    EXPECT_EQ(h.vdisk_id, list_.ids[idx]);
    for (size_t off = h.hdr_len; off + 8 <= v.snapshot.size(); off += 8) {
      uint64_t x;
      memcpy(&x, v.snapshot.data() + off, 8);
      p.insert(x);
    }
    return p;
  }
  uint64_t PrintOf(const tree_file &f) {
    mds_fingerprint_attrs fp;
    EXPECT_EQ(attrs_read_fingerprint_attrs(f.name.c_str(), vol_.tree_fd, &fp), 0);
    ds_wire_time m{fp.mtime_sec, uint32_t(fp.mtime_nsec), 0}, c{fp.ctime_sec, uint32_t(fp.ctime_nsec), 0};
    return ds_recovery_fingerprint(&m, &c);
  }

  MdsExt4Image img_;
  tuvo_co_permit_pool permits_;
};

}  // namespace

// Three changes, the second for a file that is gone: the first and third
// are applied, the second dropped with its warning, and the next request
// acknowledges all three.
TEST_F(ReplTest, ChangesAppliedAndAcknowledged) {
  StartDataSide(1, 2);
  tree_file a = MakeFile("a", 1), b = MakeFile("b", 1), c = MakeFile("c", 1);
  ASSERT_EQ(unlinkat(vol_.tree_fd, "b", 0), 0);
  mds_cache_destroy(vol_.cache);  // b's object went with its name
  mds_cache_limits limits{0, 0};
  vol_.cache = mds_cache_create(&limits);
  QueueSize(1, a, 100);
  QueueSize(1, b, 200);
  QueueSize(1, c, 300);
  TuvoLogCapture log;
  StartReplication();
  ASSERT_TRUE(WaitUntil([&] { return VdiskAt(1).queue.empty(); }));
  EXPECT_EQ(SizeOf(a), 100u);
  EXPECT_EQ(SizeOf(c), 300u);
  char text[128];
  snprintf(text, sizeof text,
           "Cannot apply replicated change to file %lu, discarding the change and continuing the replication",
           (unsigned long)b.fh.ino);
  EXPECT_TRUE(log.contains(text)) << log.all();
  EXPECT_EQ(FreshRequests(1), 1u) << "acknowledged, never asked for again";
}

// A passing failure (EMFILE: no descriptor left for the lookup) holds the
// batch: nothing of it is acknowledged, the cookie goes back to 0, and the
// same changes come again until they apply.
TEST_F(ReplTest, TransientLookupErrorHoldsTheBatch) {
  StartDataSide(1, 1);
  tree_file a = MakeFile("a", 0), b = MakeFile("b", 0);
  mds_cache_destroy(vol_.cache);  // cold: a lookup must open the file
  mds_cache_limits limits{0, 0};
  vol_.cache = mds_cache_create(&limits);
  StartReplication();
  ASSERT_TRUE(WaitUntil([&] { return FreshRequests(0) >= 1 && VdiskAt(0).queue.empty(); }));
  // No descriptor above the lowest free one: every open fails with EMFILE.
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = dup(0);
  close(probe);
  rlimit low = {rlim_t(probe), old.rlim_max};
  TuvoLogCapture log;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  QueueSize(0, a, 11);
  QueueSize(0, b, 22);
  bool held = log.wait_for("NOTE: The replication is on hold until the issue is resolved");
  bool again = WaitUntil([&] { return FreshRequests(0) >= 3; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(held) << log.all();
  ASSERT_TRUE(again) << "the cookie went back to 0";
  EXPECT_EQ(VdiskAt(0).queue.size(), 2u) << "nothing acknowledged while held";
  ASSERT_TRUE(WaitUntil([&] { return VdiskAt(0).queue.empty(); }));
  EXPECT_EQ(SizeOf(a), 11u);
  EXPECT_EQ(SizeOf(b), 22u);
}

// A ticket starts one recovery, which the same ticket in the replies that
// come while it runs leaves alone; the same ticket after it completed
// starts none; the next ticket starts one again.
TEST_F(ReplTest, TicketRules) {
  StartDataSide(1, 1);
  MakeFile("a", 0);
  MakeFile("b", 0);
  InLoop([] { mds_repl_recovery_set_chunk(8); });
  fake_ds_step slow;
  slow.delay_ms = 100;  // four chunks: replies with the ticket meanwhile
  slow.times = 0;
  fake_ds_push(FakeOf(0), DS_REPL_RECOVERY, slow);
  StartReplication();
  auto replies = [&] {
    uint64_t n = 0;
    fake_ds_with(FakeOf(0), [&](fake_ds_model &m) { n = m.counts[DS_REPLICATE]; });
    return n;
  };
  uint64_t before = replies();
  SetTicket(0, 7);
  ASSERT_TRUE(WaitUntil([&] { return VdiskAt(0).recoveries == 1; }));
  EXPECT_GE(replies(), before + 3) << "the ticket came again while the recovery ran";
  fake_ds_clear(FakeOf(0), DS_REPL_RECOVERY);
  // Ticket 7 again: several replies carry it, and nothing is sent.
  SetTicket(0, 7, true);
  uint64_t seen = replies();
  ASSERT_TRUE(WaitUntil([&] { return replies() >= seen + 4; }));
  SetTicket(0, 8);
  ASSERT_TRUE(WaitUntil([&] { return VdiskAt(0).recoveries == 2; }));
  std::vector<std::pair<uint32_t, uint64_t>> sent;  // ticket, offset
  for (const auto &c : VdiskAt(0).chunks) {
    EXPECT_EQ(c.status, 0u);
    sent.emplace_back(c.ticket, c.offset);
  }
  std::vector<std::pair<uint32_t, uint64_t>> want;
  for (uint32_t t : {7, 8})
    for (uint64_t off = 0; off < 32; off += 8) want.emplace_back(t, off);
  EXPECT_EQ(sent, want) << "each ticket's snapshot once, from offset 0 to its end";
}

// Each vDisk's part lists exactly the files whose own record names it (a
// file without one: by its inode); recoveries of several vDisks of one
// volume build the snapshot once; what differs is queued again.
TEST_F(ReplTest, SnapshotFollowsTheRecordedIndex) {
  StartDataSide(3, 3);
  std::vector<tree_file> files;
  std::map<uint32_t, std::multiset<uint64_t>> want;
  int layout[] = {2, 0, 2, 1, 2, 0, -1, -1};
  for (int i = 0; i < 8; i++) {
    files.push_back(MakeFile("f" + std::to_string(i), layout[i], 1000 + i));
    uint32_t idx = layout[i] >= 0 ? uint32_t(layout[i]) : pick_vdisk(files.back().fh.ino, 3);
    want[idx].insert(PrintOf(files.back()));
  }
  ASSERT_EQ(mkdirat(vol_.tree_fd, "sub", 0755), 0);
  files.push_back(MakeFile("sub/g", 1, 2000));
  want[1].insert(PrintOf(files.back()));
  // The data server of vDisk 0 holds one file the volume does not know.
  fake_ds_file stray;
  stray.ino = 99999;
  stray.mtime = {5, 5, 0};
  fake_ds_with(FakeOf(0), [&](fake_ds_model &m) { m.vdisk(list_.ids[0]).files[99999] = stray; });
  TuvoLogCapture log;
  StartReplication();
  for (uint32_t i = 0; i < 3; i++) SetTicket(i, 3 + i);
  for (uint32_t i = 0; i < 3; i++) ASSERT_TRUE(WaitUntil([&] { return VdiskAt(i).recoveries == 1; })) << i;
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(Prints(i), want[i]) << "vDisk " << i;
  size_t built = 0;
  for (std::string all = log.all(); all.find("Creating snapshot for volume") != std::string::npos;
       all.erase(0, all.find("Creating snapshot for volume") + 1))
    built++;
  EXPECT_EQ(built, 1u);
  EXPECT_EQ(VdiskAt(0).inconsistent, 1u) << "the stray file is replicated again";
}

// The part of a vDisk goes in chunks with increasing offsets, the chunk
// that reaches the end flagged; a volume without files sends the header.
TEST_F(ReplTest, ChunksAndTheEndFlag) {
  StartDataSide(1, 1);
  struct chunk_case {
    const char *name;
    int files;
    uint32_t chunk;
    std::vector<uint32_t> sizes;
  };
  const chunk_case cases[] = {
      {"no files: the header alone", 0, MDS_REPL_RECOVERY_CHUNK, {16}},
      {"exactly one chunk", 2, 32, {32}},
      {"a chunk and a part", 3, 32, {32, 8}},
      {"exactly two chunks", 6, 32, {32, 32}},
  };
  uint32_t ticket = 10;
  int made = 0;
  StartReplication();
  InLoop([] { mds_repl_recovery_set_ttl(0); });  // each recovery builds anew
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    while (made < c.files) MakeFile("f" + std::to_string(made++), 0);
    InLoop([&] { mds_repl_recovery_set_chunk(c.chunk); });
    TuvoLogCapture log;
    uint32_t before = VdiskAt(0).recoveries;
    SetTicket(0, ++ticket);
    fake_ds_with(FakeOf(0), [&](fake_ds_model &m) { m.vdisk(list_.ids[0]).chunks.clear(); });
    ASSERT_TRUE(WaitUntil([&] { return VdiskAt(0).recoveries == before + 1; }));
    ASSERT_TRUE(log.wait_for("Recovery finished for ticket " + std::to_string(ticket)));
    fake_ds_vdisk v = VdiskAt(0);
    std::vector<uint32_t> sizes;
    uint64_t off = 0;
    for (size_t i = 0; i < v.chunks.size(); i++) {
      sizes.push_back(v.chunks[i].size);
      EXPECT_EQ(v.chunks[i].offset, off);
      EXPECT_EQ(v.chunks[i].eod, i + 1 == v.chunks.size());
      off += v.chunks[i].size;
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

// A batch applied and acknowledged survives a power loss: the tree was
// synced before the acknowledgement left.
TEST_F(ReplTest, AcknowledgedChangesSurvivePowerLoss) {
  StartDataSide(1, 1);
  std::vector<tree_file> files;
  for (int i = 0; i < 5; i++) files.push_back(MakeFile("f" + std::to_string(i), 0));
  sync();
  StartReplication();
  for (int i = 0; i < 5; i++) QueueSize(0, files[size_t(i)], 4096 * (i + 1));
  ASSERT_TRUE(WaitUntil([&] { return VdiskAt(0).queue.empty(); }));
  ASSERT_EQ(img_.shutdown_no_log_flush(), 0);
  StopReplication();
  CloseTree();
  img_.umount_image();
  ASSERT_TRUE(img_.mount_image());
  OpenTree();
  for (int i = 0; i < 5; i++) EXPECT_EQ(SizeOf(files[size_t(i)]), uint64_t(4096 * (i + 1))) << files[size_t(i)].name;
}

// A client-made tree deeper than a path can be long: the snapshot is
// built (fingerprints are read through each directory's descriptor) and
// lists the files the scan reaches.
TEST_F(ReplTest, DeepTreeSnapshot) {
  StartDataSide(1, 1);
  tree_file top = MakeFile("top", 0);
  int dir = dup(vol_.tree_fd);
  std::string name(250, 'd');
  for (int depth = 0; depth < 20; depth++) {
    ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
    int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    ASSERT_GE(sub, 0);
    dir = sub;
    int fd = openat(dir, "f", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  close(dir);
  StartReplication();
  SetTicket(0, 5);
  ASSERT_TRUE(WaitUntil([&] { return VdiskAt(0).recoveries == 1; }));
  std::multiset<uint64_t> prints = Prints(0);
  EXPECT_EQ(prints.count(PrintOf(top)), 1u);
  EXPECT_GE(prints.size(), 10u) << "the files within reach of the scan";
}
