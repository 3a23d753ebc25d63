// The create-ahead pools: file entries with their data files on a
// stand-in data server, directory entries, reservation, recovery and
// clearing, on a volume of the test's own ext4 image.
#include "mds/create_ahead/ca_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tuvo_tpool.h"
#include "mds/attrs.h"
#include "mds/create_ahead/ca_dir_pool.h"
#include "mds/create_ahead/ca_file_pool.h"
#include "mds/inode_usage.h"
#include "mds/testing/mds_rm_env.h"

MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

namespace {

// Names in a directory ("." and ".." aside).
std::set<std::string> Names(int dirfd) {
  std::set<std::string> r;
  DIR *d = fdopendir(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (dirent *de = readdir(d))
    if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) r.insert(de->d_name);
  closedir(d);
  return r;
}

class CaPoolTest : public MdsRmTest {
 protected:
  explicit CaPoolTest(const std::vector<std::string> &mkfs_opts = {}) : MdsRmTest(mkfs_opts) {}

  void SetUp() override {
    MdsRmTest::SetUp();
    StartManager();
    ASSERT_EQ(inode_usage_mon_create(vol_.tree_fd, &vol_.inode_usage), 0);
    file_dir_ = mds_test_open_dir(base_fd_, CA_FILE_POOL_DIR);
    dir_dir_ = mds_test_open_dir(base_fd_, CA_DIR_POOL_DIR);
    ASSERT_GE(file_dir_, 0);
    ASSERT_GE(dir_dir_, 0);
  }
  void TearDown() override {
    DestroyPool();
    if (ca_) tuvo_tpool_shutdown(ca_);
    inode_usage_mon_destroy(vol_.inode_usage);
    for (int fd : {file_dir_, dir_dir_})
      if (fd >= 0) close(fd);
    MdsRmTest::TearDown();
  }

  void Threads(uint32_t n) {
    if (ca_) tuvo_tpool_shutdown(ca_);
    ASSERT_EQ(tuvo_tpool_create("mds-ca", n, &ca_), 0);
  }
  // A file pool of `size` entries (not started).
  void FilePool(uint32_t size, const tuvo_vdisk_list *vdisks = nullptr) {
    if (!ca_) Threads(2);
    ca_pool_entry_type *t;
    ASSERT_EQ(ca_pool_create_file_entry_type(nullptr, vdisks ? vdisks : &list_, client_, 1000, vol_.id, &t), 0);
    ca_pool_config cfg = {size, vol_.id};
    ASSERT_EQ(ca_pool_create(&cfg, t, file_dir_, ca_, rm_, vol_.inode_usage, &pool_), 0);
    ca_pool_set_retry_ms(pool_, 20);
  }
  void DirPool(uint32_t size) {
    if (!ca_) Threads(2);
    ca_pool_entry_type *t;
    ASSERT_EQ(ca_pool_create_dir_entry_type(nullptr, vol_.id, &t), 0);
    ca_pool_config cfg = {size, vol_.id};
    ASSERT_EQ(ca_pool_create(&cfg, t, dir_dir_, ca_, rm_, vol_.inode_usage, &pool_), 0);
  }
  void DestroyPool() {
    for (ca_entry *e : reserved_) ca_pool_discard(pool_, e);
    reserved_.clear();
    ca_pool_destroy(pool_);
    pool_ = nullptr;
  }

  ca_pool_stats Stats() {
    ca_pool_stats s;
    ca_pool_get_stats(pool_, &s);
    return s;
  }
  bool WaitFull(uint32_t size) {
    return WaitUntil([&] {
      ca_pool_stats s = Stats();
      return s.ready == size && s.workers == 0;
    });
  }
  ca_entry *Reserve(uint32_t timeout_ms = 20000) {
    ca_entry *e = nullptr;
    EXPECT_EQ(ca_pool_reserve(pool_, timeout_ms, nullptr, &e), 0);
    if (e) reserved_.push_back(e);
    return e;
  }
  void Forget(ca_entry *e) { std::erase(reserved_, e); }

  int file_dir_ = -1, dir_dir_ = -1;
  tuvo_tpool *ca_ = nullptr;
  ca_pool *pool_ = nullptr;
  std::vector<ca_entry *> reserved_;
};

// Every file entry is ready for a CREATE: named by its inode, mode 0644,
// the own record naming its vDisk, revision 0 without a journal, and a
// data file on that vDisk's server with link count 1. Batches go round
// robin over the data vDisks.
TEST_F(CaPoolTest, FileEntriesHaveTheirDataFiles) {
  FilePool(64);
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(64));
  std::set<std::string> names = Names(ca_pool_dir(pool_));
  ASSERT_EQ(names.size(), 64u);
  uint32_t per_vdisk[MDS_RM_TEST_VDISKS] = {};
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    int fd = openat(ca_pool_dir(pool_), n.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(std::to_string(st.st_ino), n);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    mds_attrs a = {};
    ASSERT_EQ(attrs_read(fd, MDS_ATTR_VDISK, MDS_TYPE_REG, &a), 0);
    uint64_t rev = 1;
    EXPECT_EQ(xattr_read_revision(fd, &rev), 0);
    EXPECT_EQ(rev, 0u);
    close(fd);
    ASSERT_LT(a.vdisk_index, MDS_RM_TEST_VDISKS);
    per_vdisk[a.vdisk_index]++;
    auto f = DataFile(a.vdisk_index, st.st_ino);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->nlink, 1u);
    EXPECT_EQ(f->mode & 07777, 0644u);
  }
  EXPECT_EQ(per_vdisk[0], 32u);
  EXPECT_EQ(per_vdisk[1], 32u);

  // Moved into the tree; a taken name refuses and keeps the entry.
  ca_entry *e = Reserve();
  ASSERT_EQ(ca_pool_move(pool_, e, vol_.tree_fd, "new"), 0);
  Forget(e);
  ca_entry *e2 = Reserve();
  EXPECT_EQ(ca_pool_move(pool_, e2, vol_.tree_fd, "new"), -EEXIST);
  // Discarded: the object and its data file go.
  uint16_t idx;
  ca_pool_get_file_info(e2, &idx, nullptr, nullptr);
  uint64_t ino = e2->ino;
  ca_pool_discard(pool_, e2);
  Forget(e2);
  EXPECT_TRUE(WaitUntil([&] { return !DataFile(idx, ino).has_value(); }));
  EXPECT_NE(faccessat(ca_pool_dir(pool_), std::to_string(ino).c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0);
}

// The worker count follows the deficit: with S = 1024, B = 16, W = 8 the
// first batch (A = 16) wants eight workers, and once A + I exceeds 880
// one is enough; the pool fills with at most W workers and ends with
// none.
TEST(CaPoolWorkers, WantedFollowTheDeficit) {
  struct {
    uint32_t in_progress, ready, want;
  } cases[] = {{0, 16, 8}, {0, 0, 8}, {16, 864, 2}, {0, 881, 1}, {0, 1000, 1}, {16, 1008, 0}};
  for (auto &c : cases)
    EXPECT_EQ(ca_pool_workers_wanted(1024, 16, 8, c.in_progress, c.ready), c.want)
        << "I " << c.in_progress << " A " << c.ready;
  EXPECT_EQ(ca_pool_workers_wanted(10, 10, 8, 0, 0), 1u) << "per = max(S / W, B)";
}

TEST_F(CaPoolTest, WorkerCountOfTheExample) {
  Threads(8);
  DirPool(1024);
  EXPECT_EQ(Stats().batch, 64u);
  DestroyPool();
  FilePool(1024);
  EXPECT_EQ(Stats().batch, 16u);
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(1024));
  EXPECT_GE(Stats().max_workers, 2u);
  EXPECT_LE(Stats().max_workers, 8u);
  EXPECT_EQ(DataFileCount(), 1024u);
}

// A pool smaller than its type's batch makes batches of its own size.
TEST_F(CaPoolTest, SmallPoolMakesSmallBatches) {
  FilePool(10);
  EXPECT_EQ(Stats().batch, 10u);
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(10));
}

// Entries whose data file the server did not create are discarded, with
// their objects; the others join the pool (which refills once a whole
// batch is missing).
TEST_F(CaPoolTest, EntryWithoutDataFileIsDiscarded) {
  Fail(DS_CREATE, DS_ERR_IO, 3);
  FilePool(16);
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(13));
  ASSERT_TRUE(WaitUntil([&] { return Names(ca_pool_dir(pool_)).size() == 13u; }));
  for (const std::string &n : Names(ca_pool_dir(pool_))) {
    uint64_t ino = std::stoull(n);
    EXPECT_TRUE(DataFile(0, ino).has_value() || DataFile(1, ino).has_value()) << n;
  }
  EXPECT_EQ(DataFileCount(), 13u);
}

// Two reservations race for the last ready entry: one gets it, the other
// the first entry of the next batch.
TEST_F(CaPoolTest, TwoReservationsRaceForTheLastEntry) {
  FilePool(16);
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(16));
  for (int i = 0; i < 15; i++) Reserve();
  ca_entry *got[2] = {};
  std::thread a([&] { EXPECT_EQ(ca_pool_reserve(pool_, 20000, nullptr, &got[0]), 0); });
  std::thread b([&] { EXPECT_EQ(ca_pool_reserve(pool_, 20000, nullptr, &got[1]), 0); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_NE(got[0], got[1]);
  reserved_.push_back(got[0]);
  reserved_.push_back(got[1]);
  std::set<uint64_t> inos;
  for (ca_entry *e : reserved_) inos.insert(e->ino);
  EXPECT_EQ(inos.size(), 17u);
}

// A reservation that must wait answers ETIMEDOUT when no batch ends in
// time, ECANCELED when its caller cancels it, and at once the error of a
// failed batch (no data vDisks: ENOSPC); the waiter list is left empty.
TEST_F(CaPoolTest, ReservationTimeoutCancellationAndBatchError) {
  fake_ds_step slow;
  slow.delay_ms = 2500;  // longer than a waiter's look at its token
  slow.times = 0;
  fake_ds_push(fakes_[0], DS_CREATE, slow);
  FilePool(16);
  ca_pool_start(pool_);
  ca_entry *e = nullptr;
  EXPECT_EQ(ca_pool_reserve(pool_, 100, nullptr, &e), -ETIMEDOUT);
  tuvo_cancel_ctrl *ctrl = tuvo_cancel_ctrl_create();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tuvo_cancel_ctrl_cancel(ctrl);
  });
  EXPECT_EQ(ca_pool_reserve(pool_, 20000, tuvo_cancel_ctrl_get_token(ctrl), &e), -ECANCELED);
  if (e) reserved_.push_back(e);
  canceller.join();
  tuvo_cancel_ctrl_destroy(ctrl);
  DestroyPool();
  Heal(DS_CREATE);

  tuvo_vdisk_list none;
  FilePool(16, &none);
  ASSERT_EQ(ca_pool_clear(pool_), 0);
  ca_pool_start(pool_);
  EXPECT_EQ(ca_pool_reserve(pool_, 20000, nullptr, &e), -ENOSPC);
  EXPECT_EQ(Names(ca_pool_dir(pool_)).size(), 0u);
}

// The next start takes back the entries journal records name (replay
// moves them into the tree), clears the
// rest (objects, directories left under temporary names, and data files)
// and refills.
TEST_F(CaPoolTest, RecoverAndClearLeftovers) {
  FilePool(32);
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(32));
  std::set<std::string> left = Names(ca_pool_dir(pool_));
  DestroyPool();
  uint64_t kept = std::stoull(*left.begin());
  FilePool(32);
  ca_entry *e = nullptr;
  EXPECT_EQ(ca_pool_recover(pool_, kept + 1000000, &e), -ENOENT);
  ASSERT_EQ(ca_pool_recover(pool_, kept, &e), 0);
  EXPECT_EQ(e->ino, kept);
  // Replay moves what its records name, then the rest is cleared.
  ASSERT_EQ(ca_pool_move(pool_, e, vol_.tree_fd, "kept"), 0);
  ASSERT_EQ(ca_pool_clear(pool_), 0);
  EXPECT_TRUE(Names(ca_pool_dir(pool_)).empty());
  ASSERT_TRUE(WaitUntil([&] { return DataFileCount() == 1u; }));
  EXPECT_TRUE(DataFile(0, kept).has_value() || DataFile(1, kept).has_value());
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(32));
  EXPECT_EQ(DataFileCount(), 33u);
  DestroyPool();

  DirPool(64);
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(64));
  DestroyPool();
  ASSERT_EQ(mkdirat(dir_dir_, "pool/.tmp_abc", 0755), 0);
  DirPool(64);
  ASSERT_EQ(ca_pool_clear(pool_), 0);
  EXPECT_TRUE(Names(ca_pool_dir(pool_)).empty());
  ca_pool_start(pool_);
  ASSERT_TRUE(WaitFull(64));
  ca_entry *d = Reserve();
  mds_fh fh;
  ca_pool_get_dir_info(d, &fh);
  EXPECT_EQ(fh.ino, d->ino);
  EXPECT_EQ(fh.type, MDS_TYPE_DIR);
  ASSERT_EQ(ca_pool_move(pool_, d, vol_.tree_fd, "dir"), 0);
  Forget(d);
  struct stat st;
  ASSERT_EQ(fstatat(vol_.tree_fd, "dir", &st, 0), 0);
  EXPECT_EQ(st.st_ino, fh.ino);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A metadata vDisk without free inodes: the batches fail and a waiting
// reservation answers their error.
class CaPoolFullTest : public CaPoolTest {
 protected:
  CaPoolFullTest() : CaPoolTest({"-N", "256"}) {}
};

TEST_F(CaPoolFullTest, FullImageAnswersEnospc) {
  FilePool(16);
  for (int i = 0;; i++) {
    std::string n = "fill" + std::to_string(i);
    int fd = openat(vol_.tree_fd, n.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    close(fd);
  }
  ca_pool_start(pool_);
  ca_entry *e = nullptr;
  EXPECT_EQ(ca_pool_reserve(pool_, 20000, nullptr, &e), -ENOSPC);
  EXPECT_TRUE(Names(ca_pool_dir(pool_)).empty());
}

}  // namespace
