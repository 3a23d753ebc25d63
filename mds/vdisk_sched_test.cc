// Placement of data vDisks, the "data_vdisk_list" and "vdisk_map" files,
// and the scheduler's transitions.
#include "mds/vdisk_sched.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/tuvo_ab_file.h"
#include "common/tuvo_test_util.h"
#include "mds/vdisk_list.h"

namespace {

constexpr uint32_t N = VDISK_NO_SERVER;

std::vector<uint32_t> loads(const std::vector<uint32_t> &placement, uint32_t m) {
  std::vector<uint32_t> l(m, 0);
  for (uint32_t d : placement) l.at(d)++;
  return l;
}

tuvo_ds_list servers(std::initializer_list<uint64_t> hosts) {
  tuvo_ds_list l;
  for (uint64_t h : hosts) l.entries.push_back({h, 0x0a000000u | uint32_t(h), 30720, {}});
  tuvo_ds_list_sort(&l);
  return l;
}

std::vector<uint64_t> ids_of(const std::vector<vdisk_mount_entry> &l) {
  std::vector<uint64_t> v;
  for (const auto &e : l) v.push_back(e.vdisk_id);
  std::sort(v.begin(), v.end());
  return v;
}

// vDisk id -> host id of a map.
std::map<uint64_t, uint64_t> hosts_of(const vdisk_map &m) {
  std::map<uint64_t, uint64_t> r;
  for (uint32_t i = 0; i < m.vdisks.size(); i++) r[m.vdisks[i]] = vdisk_map_server(&m, i)->host_id;
  return r;
}

}  // namespace

// The placement's own cases, start given.
TEST(VdiskPlacement, Cases) {
  struct placement_case {
    const char *name;
    std::vector<uint32_t> current;
    uint32_t servers, start;
    std::vector<uint32_t> want;
  };
  const placement_case cases[] = {
      {"10 on 3 from nothing: the highest go first, to the start", {N, N, N, N, N, N, N, N, N, N}, 3, 1,
       {0, 0, 0, 2, 2, 2, 1, 1, 1, 1}},
      {"placed 4-3-3, a fourth server: only two move, to it", {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}, 4, 0,
       {3, 0, 0, 0, 1, 1, 1, 3, 2, 2}},
      {"the same from another start", {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}, 4, 3, {3, 0, 0, 0, 1, 1, 1, 3, 2, 2}},
      {"a server removed: its vDisks go to the rest", {0, 0, 0, 0, N, N, N, 1, 1, 1}, 2, 0,
       {0, 0, 0, 0, 1, 1, 0, 1, 1, 1}},
      {"a server removed, other start", {0, 0, 0, 0, N, N, N, 1, 1, 1}, 2, 1, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
      {"well placed: nothing moves", {2, 0, 1, 2, 0, 1, 2}, 3, 2, {2, 0, 1, 2, 0, 1, 2}},
      {"one server has all: it keeps the highest", {0, 0, 0, 0, 0, 0}, 3, 1, {2, 2, 1, 1, 0, 0}},
      {"fewer vDisks than servers", {N, N}, 5, 3, {4, 3}},
      {"no vDisks", {}, 2, 0, {}},
  };
  for (const auto &c : cases) {
    std::vector<uint32_t> got;
    vdisk_plan_placement(c.current, c.servers, c.start, &got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Random placements: every vDisk placed, every load base or base + 1 with
// exactly N % M of base + 1, nothing moved off a server within its share,
// and no more moves than the best even placement needs.
TEST(VdiskPlacement, EvenAndFewestMoves) {
  std::mt19937 rng(20240521);
  for (int round = 0; round < 2000; round++) {
    uint32_t n = rng() % 80, m = 1 + rng() % 12, old_m = 1 + rng() % 12;
    std::vector<uint32_t> cur(n);
    for (auto &d : cur) {
      uint32_t r = rng() % (old_m + 1);
      d = r < old_m && r < m ? r : N;  // servers at or above m were removed
    }
    std::vector<uint32_t> got;
    vdisk_plan_placement(cur, m, rng(), &got);
    ASSERT_EQ(got.size(), n);
    std::vector<uint32_t> l = loads(got, m), before(m, 0);
    uint32_t base = n / m, extra = n % m;
    ASSERT_EQ(uint32_t(std::count(l.begin(), l.end(), base + 1)), extra) << "round " << round;
    ASSERT_EQ(uint32_t(std::count(l.begin(), l.end(), base)), m - extra) << "round " << round;
    for (uint32_t d : cur)
      if (d != N) before[d]++;
    uint32_t kept = 0, best = 0, over = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (cur[i] != N && before[cur[i]] <= base) {
        ASSERT_EQ(got[i], cur[i]) << "round " << round << " moved " << i;
      }
      kept += cur[i] != N && got[i] == cur[i];
    }
    for (uint32_t d = 0; d < m; d++) {
      best += std::min(before[d], base);
      over += before[d] > base;
    }
    best += std::min(over, extra);
    ASSERT_EQ(kept, best) << "round " << round;
  }
}

TEST(VdiskList, Parsing) {
  struct list_case {
    const char *name;
    std::string text;
    int rc;
    std::vector<uint64_t> ids;
  };
  const list_case cases[] = {
      {"comment, then 2, 0x1, a: sorted", "# data vDisks\n2\n0x1\na\n", 0, {1, 2, 0xa}},
      {"a semicolon comment, spaces, text after the number", "; x\n  0x10 rest\n\t7\n", 0, {7, 0x10}},
      {"CR LF line ends, no final newline", "5\r\n6", 0, {5, 6}},
      {"an empty file", "", 0, {}},
      {"a blank line is refused", "1\n\n2\n", -EINVAL, {}},
      {"a line of spaces", "1\n   \n", -EINVAL, {}},
      {"not a number", "1\nzz\n", -EINVAL, {}},
      {"a sign", "-1\n", -EINVAL, {}},
      {"too large", "10000000000000000\n", -EINVAL, {}},
      {"an id twice", "1\n0x1\n", -EINVAL, {}},
      {"a line of 1023 characters", "3" + std::string(1022, ' ') + "\n", 0, {3}},
      {"a line of 1024 characters", "3" + std::string(1023, ' ') + "\n", -EINVAL, {}},
  };
  TuvoTestDir dir;
  for (const auto &c : cases) {
    std::string path = dir.path("list");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(c.text.c_str(), f);
    fclose(f);
    tuvo_vdisk_list l;
    EXPECT_EQ(tuvo_vdisk_list_load(path.c_str(), &l), c.rc) << c.name;
    EXPECT_EQ(l.ids, c.ids) << c.name;
  }
  tuvo_vdisk_list l;
  TuvoLogCapture log;
  EXPECT_EQ(tuvo_vdisk_list_load(dir.path("missing").c_str(), &l), -ENOENT);
  EXPECT_TRUE(log.contains("Cannot open")) << log.all();
}

namespace {

// A scheduler over a list of vDisks 0x100, 0x101, ... in a scratch "mds/state".
class VdiskSchedTest : public testing::Test {
 protected:
  void Make(uint32_t n) {
    list_.ids.clear();
    for (uint32_t i = 0; i < n; i++) list_.ids.push_back(0x100 + i);
    Remake();
  }
  void Remake() {
    vdisk_sched_destroy(s_);
    s_ = nullptr;
    ASSERT_EQ(vdisk_sched_create(&list_, dir_.fd(), &s_), 0);
  }
  void TearDown() override { vdisk_sched_destroy(s_); }

  // One whole transition; its unmount and mount lists.
  void Run(std::vector<vdisk_mount_entry> *unmount = nullptr, std::vector<vdisk_mount_entry> *mount = nullptr) {
    std::vector<vdisk_mount_entry> u, m;
    ASSERT_EQ(vdisk_sched_change_begin(s_, &u), 0);
    ASSERT_EQ(vdisk_sched_change_commit(s_, &m), 0);
    vdisk_sched_change_finish(s_);
    if (unmount) *unmount = u;
    if (mount) *mount = m;
  }

  // Places the vDisks on `hosts` from nothing and has them mounted.
  void Place(std::initializer_list<uint64_t> hosts) {
    vdisk_sched_remount_all(s_);
    tuvo_ds_list l = servers(hosts);
    vdisk_sched_set_ds_list(s_, &l);
    Run();
    ASSERT_EQ(vdisk_sched_get_state(s_), uint32_t(VDISK_STATE_MOUNTED));
  }

  // The records of "vdisk_map" as they are on disk.
  std::vector<std::pair<uint64_t, uint64_t>> MapFile() {
    tuvo_ab_file *f;
    EXPECT_EQ(tuvo_ab_file_open_at(dir_.fd(), VDISK_MAP_FILE, O_RDWR, 0, &f), 0);
    std::vector<uint8_t> buf(4096);
    uint32_t len = 0;
    std::vector<std::pair<uint64_t, uint64_t>> r;
    if (tuvo_ab_file_read(f, buf.data(), uint32_t(buf.size()), &len) == 0)
      for (uint32_t off = 0; off + 16 <= len; off += 16) {
        uint64_t id, host;
        memcpy(&id, buf.data() + off, 8);
        memcpy(&host, buf.data() + off + 8, 8);
        r.emplace_back(id, host);
      }
    tuvo_ab_file_close(f);
    return r;
  }
  void WriteMapFile(const std::vector<std::pair<uint64_t, uint64_t>> &recs) {
    tuvo_ab_file *f;
    ASSERT_EQ(tuvo_ab_file_open_at(dir_.fd(), VDISK_MAP_FILE, O_RDWR, 0, &f), 0);
    std::vector<uint8_t> buf;
    for (auto [id, host] : recs) {
      buf.insert(buf.end(), reinterpret_cast<uint8_t *>(&id), reinterpret_cast<uint8_t *>(&id) + 8);
      buf.insert(buf.end(), reinterpret_cast<uint8_t *>(&host), reinterpret_cast<uint8_t *>(&host) + 8);
    }
    ASSERT_EQ(tuvo_ab_file_allocate(f, buf.size()), 0);
    ASSERT_EQ(tuvo_ab_file_write_sync(f, buf.data(), uint32_t(buf.size())), 0);
    tuvo_ab_file_close(f);
  }

  TuvoTestDir dir_;
  tuvo_vdisk_list list_;
  vdisk_sched *s_ = nullptr;
};

}  // namespace

// The first placement mounts everything; a fourth server moves only what
// the plan moves (unmounted from the old servers, then mounted on the new
// one); a removed server's vDisks are mounted elsewhere without an unmount.
TEST_F(VdiskSchedTest, MigrationsMoveOnlyWhatThePlanMoves) {
  Make(10);
  std::vector<vdisk_mount_entry> u, m;
  vdisk_sched_remount_all(s_);
  tuvo_ds_list three = servers({0xa, 0xb, 0xc});
  vdisk_sched_set_ds_list(s_, &three);
  Run(&u, &m);
  EXPECT_TRUE(u.empty());
  EXPECT_EQ(m.size(), 10u);
  auto first = hosts_of(*vdisk_sched_get_map(s_));

  tuvo_ds_list four = servers({0xa, 0xb, 0xc, 0xd});
  vdisk_sched_set_ds_list(s_, &four);
  ASSERT_EQ(vdisk_sched_change_begin(s_, &u), 0);
  EXPECT_FALSE(vdisk_sched_get_map(s_)) << "no map while vDisks move";
  ASSERT_EQ(vdisk_sched_change_commit(s_, &m), 0);
  vdisk_sched_change_finish(s_);
  auto second = hosts_of(*vdisk_sched_get_map(s_));
  std::vector<uint64_t> moved;
  for (auto [id, host] : second)
    if (first[id] != host) moved.push_back(id);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(ids_of(u), moved);
  EXPECT_EQ(ids_of(m), moved);
  for (const auto &e : u) EXPECT_EQ(e.server.host_id, first[e.vdisk_id]) << "unmounted where it was";
  for (const auto &e : m) EXPECT_EQ(e.server.host_id, 0xdu) << "mounted on the new server";

  tuvo_ds_list without_b = servers({0xa, 0xc, 0xd});
  vdisk_sched_set_ds_list(s_, &without_b);
  Run(&u, &m);
  auto third = hosts_of(*vdisk_sched_get_map(s_));
  std::vector<uint64_t> were_on_b;
  for (auto [id, host] : second)
    if (host == 0xb) were_on_b.push_back(id);
  EXPECT_TRUE(u.empty()) << "the gone server is not asked";
  EXPECT_EQ(ids_of(m), were_on_b);
  for (auto [id, host] : third) EXPECT_NE(host, 0xbu);

  // The file holds the last placement, in list order.
  auto recs = MapFile();
  ASSERT_EQ(recs.size(), 10u);
  for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(recs[i], std::make_pair(list_.ids[i], third[list_.ids[i]]));
}

// A remount of one vDisk while mounted: only it is mounted again, and the
// map stays published meanwhile. An empty list retires the map and mounts
// nothing; unmount all unmounts every vDisk where it is.
TEST_F(VdiskSchedTest, RemountsEmptyListsAndUnmountAll) {
  Make(6);
  Place({1, 2});
  auto map = vdisk_sched_get_map(s_);
  std::vector<vdisk_mount_entry> u, m;
  vdisk_sched_remount(s_, 3);
  ASSERT_EQ(vdisk_sched_change_begin(s_, &u), 0);
  EXPECT_EQ(vdisk_sched_get_map(s_), map) << "still published";
  ASSERT_EQ(vdisk_sched_change_commit(s_, &m), 0);
  vdisk_sched_change_finish(s_);
  EXPECT_TRUE(u.empty());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].vdisk_id, 0x103u);
  EXPECT_EQ(m[0].server.host_id, vdisk_map_server(map.get(), 3)->host_id);

  vdisk_sched_unmount_all(s_);
  Run(&u, &m);
  EXPECT_EQ(ids_of(u), list_.ids);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(vdisk_sched_get_state(s_), uint32_t(VDISK_STATE_UNMOUNTED));
  EXPECT_FALSE(vdisk_sched_get_map(s_));

  tuvo_ds_list none;
  vdisk_sched_remount_all(s_);
  vdisk_sched_set_ds_list(s_, &none);
  Run(&u, &m);
  EXPECT_TRUE(u.empty());
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(vdisk_sched_get_map(s_));
  EXPECT_EQ(MapFile().size(), 6u) << "the last placement stays recorded";

  // The remount waited for data servers: the list that brings them
  // remounts every vDisk, though none moves.
  tuvo_ds_list two = servers({1, 2});
  vdisk_sched_set_ds_list(s_, &two);
  Run(&u, &m);
  EXPECT_EQ(ids_of(m), list_.ids);
}

// After a start the remount of all comes first and the data servers later
// (the tracker had none yet): every vDisk is still remounted.
TEST_F(VdiskSchedTest, RemountBeforeTheFirstListWaitsForIt) {
  Make(5);
  Place({1, 2});
  Remake();
  std::vector<vdisk_mount_entry> u, m;
  vdisk_sched_remount_all(s_);
  Run(&u, &m);
  EXPECT_TRUE(m.empty()) << "no map to mount by";
  tuvo_ds_list l = servers({1, 2});
  vdisk_sched_set_ds_list(s_, &l);
  Run(&u, &m);
  EXPECT_TRUE(u.empty());
  EXPECT_EQ(ids_of(m), list_.ids);
}

// An aborted transition loses nothing: before the commit its list and
// target come back and what it unmounted is remounted; after the commit
// what it was mounting is mounted by the next one.
TEST_F(VdiskSchedTest, AbortHandsTheWorkBack) {
  Make(8);
  Place({1, 2});
  auto before = hosts_of(*vdisk_sched_get_map(s_));
  std::vector<vdisk_mount_entry> u, m;
  tuvo_ds_list three = servers({1, 2, 3});
  vdisk_sched_set_ds_list(s_, &three);
  ASSERT_EQ(vdisk_sched_change_begin(s_, &u), 0);
  ASSERT_FALSE(u.empty());
  vdisk_sched_change_abort(s_);
  EXPECT_EQ(vdisk_sched_get_state(s_), uint32_t(VDISK_STATE_ABORTED));
  std::vector<uint64_t> unmounted = ids_of(u);

  // The next transition plans again from the old map and mounts what the
  // plan moves plus what the aborted one had unmounted.
  Run(&u, &m);
  auto after = hosts_of(*vdisk_sched_get_map(s_));
  for (uint64_t id : unmounted)
    EXPECT_TRUE(std::count_if(m.begin(), m.end(), [&](auto &e) { return e.vdisk_id == id; })) << id;
  for (auto [id, host] : after) {
    if (host != before[id]) {
      EXPECT_TRUE(std::count_if(m.begin(), m.end(), [&](auto &e) { return e.vdisk_id == id; })) << id;
    }
  }
  EXPECT_EQ(loads(vdisk_sched_get_map(s_)->server_of, 3), (std::vector<uint32_t>{3, 3, 2}));

  // Remount all, aborted before its commit, is still a remount of all.
  vdisk_sched_remount_all(s_);
  ASSERT_EQ(vdisk_sched_change_begin(s_, &u), 0);
  vdisk_sched_change_abort(s_);
  Run(&u, &m);
  EXPECT_EQ(m.size(), 8u);

  // Aborted after its commit: the next one mounts the same.
  vdisk_sched_remount(s_, 5);
  ASSERT_EQ(vdisk_sched_change_begin(s_, &u), 0);
  ASSERT_EQ(vdisk_sched_change_commit(s_, &m), 0);
  vdisk_sched_change_abort(s_);
  Run(&u, &m);
  EXPECT_EQ(ids_of(m), std::vector<uint64_t>{0x105});
  EXPECT_EQ(vdisk_sched_get_state(s_), uint32_t(VDISK_STATE_MOUNTED));
}

// After a restart the first placement starts from "vdisk_map": with the
// same servers nothing moves. A file that names other vDisks, or the
// wrong number of them, fails the begin with EINVAL and keeps the wishes.
TEST_F(VdiskSchedTest, RestartReadsTheMapFile) {
  Make(7);
  Place({4, 5, 6});
  auto before = hosts_of(*vdisk_sched_get_map(s_));
  for (int round = 0; round < 3; round++) {
    Remake();
    std::vector<vdisk_mount_entry> u, m;
    Place({4, 5, 6});
    EXPECT_EQ(hosts_of(*vdisk_sched_get_map(s_)), before) << "round " << round;
  }

  auto good = MapFile();
  struct file_case {
    const char *name;
    std::vector<std::pair<uint64_t, uint64_t>> recs;
    const char *log;
  };
  auto swapped = good;
  std::swap(swapped[2], swapped[3]);
  auto shorter = good;
  shorter.pop_back();
  const file_case cases[] = {
      {"ids in another order", swapped, "Invalid 2-th vdisk ID in vDisk map file (expected: 0000000000000102, "
                                        "actual: 0000000000000103)"},
      {"a record short", shorter, "Invalid size of vDisk map file (expected: 112, actual: 96)"},
  };
  for (const auto &c : cases) {
    WriteMapFile(c.recs);
    Remake();
    TuvoLogCapture log;
    tuvo_ds_list l = servers({4, 5, 6});
    vdisk_sched_set_ds_list(s_, &l);
    std::vector<vdisk_mount_entry> u;
    EXPECT_EQ(vdisk_sched_change_begin(s_, &u), -EINVAL) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.all();
    EXPECT_EQ(vdisk_sched_get_state(s_), uint32_t(VDISK_STATE_NEW)) << c.name;
    // Repaired, the same wishes run.
    WriteMapFile(good);
    vdisk_sched_remount_all(s_);
    Run();
    EXPECT_EQ(hosts_of(*vdisk_sched_get_map(s_)), before) << c.name;
  }
}
