// Data pools over the real block cache and real pool files: descriptor
// checks, choice of pool by size, references, release, and reopen.
#include "stor/qov_stor_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "stor/qov_stor_clnt_waiter.h"
#include "stor/qov_stor_data.h"

namespace {


// Each case starts from the lock server's descriptor and changes only the listed fields, so those
// fields alone decide the result.
TEST(DataDescr, Table) {
  // "grouped, no pools per group" fails because per_group stays 0. "count not whole groups" fails
  // because 2 pools do not split into groups of 3; groups of 2 do.
  struct Case {
    const char *name;
    void (*edit)(qov_stor_data_descr *);
    int rc;
  } cases[] = {
      {"lock server's", [](qov_stor_data_descr *) {}, 0},
      {"version 2", [](qov_stor_data_descr *d) { d->version = 2; }, -EINVAL},
      {"65 pools", [](qov_stor_data_descr *d) { d->npools = 65; }, -EINVAL},
      {"base unit not a multiple of 4096", [](qov_stor_data_descr *d) { d->base_unit = 5000; }, -EINVAL},
      {"grouped, no pools per group", [](qov_stor_data_descr *d) { d->layout = 1, d->factor = 2; }, -EINVAL},
      {"grouped, count not whole groups",
       [](qov_stor_data_descr *d) { d->layout = 1, d->per_group = 3, d->factor = 2; }, -EINVAL},
      {"grouped, whole groups", [](qov_stor_data_descr *d) { d->layout = 1, d->per_group = 2, d->factor = 2; }, 0},
      {"unknown layout", [](qov_stor_data_descr *d) { d->layout = 2; }, -EINVAL},
  };
  for (auto &tc : cases) {
    qov_stor_data_descr d = qov_stor_data_ls_descr();
    tc.edit(&d);
    EXPECT_EQ(qov_stor_data_descr_check(&d), tc.rc) << tc.name;
  }
}

// A data allocator over the real block cache. The cache finds a block's file by passing the block
// id to qov_stor_data_get_file.
struct PoolStore {
  qov_stor_data_allocator da{};
  qov_stor_blk_cache cache{};
  qov_stor_clnt c{};
  PoolStore() {
    // The second file operation is left empty.
    qov_stor_blk_cache_fops f{[](void *s, uint64_t id) {
                                return qov_stor_data_get_file(&static_cast<PoolStore *>(s)->da, id);
                              },
                              [](void *, uint64_t) {}, this};
    EXPECT_EQ(qov_stor_blk_cache_init(&cache, &f, nullptr, false), 0);
    qov_stor_clnt_init(&c, nullptr, nullptr);
  }
  // Teardown order: the client first, then the data allocator, which must go before the cache's
  // fini, then the cache.
  ~PoolStore() {
    qov_stor_clnt_fini(&c);
    qov_stor_data_allocator_fini(&da);
    qov_stor_blk_cache_fini(&cache);
  }
};

TEST(DataPools, SizeSelectsPoolAndReferencesNameTheirBlocks) {
  QovTmpDir dir;
  std::string legacy = dir.path("ls_btstor.data");
  auto d = qov_stor_data_ls_descr();
  {
    PoolStore st;
    // Opening pools that do not exist fails and leaves nothing open.
    EXPECT_EQ(qov_stor_data_allocator_init(&st.da, nullptr, &st.cache.ops, &d, legacy.c_str(), false), -1);
    // The failed open leaves no pool counted, so the later fini has nothing to close.
    EXPECT_EQ(st.da.npools, 0u);
    ASSERT_EQ(qov_stor_data_allocator_init(&st.da, nullptr, &st.cache.ops, &d, legacy.c_str(), true), 0);
    ASSERT_EQ(qov_stor_data_allocator_start(&st.da, &st.c), 0);
    struct stat sb;
    for (const char *suffix : {".0", ".1"}) {
      ASSERT_EQ(stat((legacy + suffix).c_str(), &sb), 0) << suffix;
      // umask can be read only by setting it, so it is set to 0 and then restored. The expected
      // file mode is 0644 with the umask bits removed.
      mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(sb.st_mode & 0777, 0644u & ~mask) << suffix;
    }
    // Sizes just below, at and just above pool 0's 8192-byte unit. Every block is 8192 bytes,
    // which fits the unit of either pool.
    struct {
      uint32_t want;
      unsigned pool;
    } cases[] = {{1, 0}, {8192, 0}, {8193, 1}, {16384, 1}};
    for (auto &tc : cases) {
      qov_stor_blk *b = qov_stor_data_alloc(&st.da, &st.c, tc.want, 8192, -1);
      ASSERT_NE(b, nullptr) << tc.want;
      EXPECT_TRUE(qov_stor_blk_id_is_pool(b->id)) << tc.want;
      EXPECT_EQ(qov_stor_blk_id_pool(b->id), tc.pool) << tc.want;
      // Looking up the new block's own reference returns the same cached block, not a copy.
      EXPECT_EQ(qov_stor_data_lookup(&st.da, &st.c, b->id, 8192), b) << tc.want;
    }
    EXPECT_EQ(qov_stor_data_blocks_allocated(&st.da), 4u);
    EXPECT_EQ(qov_stor_data_bytes_allocated(&st.da), 2u * 8192 + 2u * 16384);
    // Pool 0 region block at offset 0 (8 KiB), its unit 63 right after:
    // position 2 + 63 x 2.
    qov_stor_blk *first = qov_stor_data_lookup(&st.da, &st.c, 1ull << 63 | (2 + 63 * 2), 8192);
    ASSERT_NE(first, nullptr);
    qov_stor_data_release(&st.da, &st.c, first->id);
    EXPECT_EQ(qov_stor_data_blocks_allocated(&st.da), 3u);
    // Drops the blocks the client still holds before the destructors run.
    qov_stor_clnt_release_blks(&st.c);
  }
  {
    // Reopen: the files are there (nothing was checkpointed into them).
    PoolStore st;
    // Without create, the files left by the first store open, and start rebuilds the regions from
    // their sizes.
    ASSERT_EQ(qov_stor_data_allocator_init(&st.da, nullptr, &st.cache.ops, &d, legacy.c_str(), false), 0);
    ASSERT_EQ(qov_stor_data_allocator_start(&st.da, &st.c), 0);
    EXPECT_EQ(st.da.npools, 2u);
    int failed = -1;
    // Both pools sync without error, so `failed` keeps -1.
    EXPECT_EQ(qov_stor_data_allocator_fsync(&st.da, &failed), 0);
  }
}

class DataPoolFsync : public LoopTest {};

// While one fsync of a pool runs, two more clients ask: one following fsync
// serves both; a number already completed answers at once.
TEST_F(DataPoolFsync, ClientsArrivingDuringAnFsyncShareTheNextOne) {
  QovTmpDir dir;
  std::string legacy = dir.path("ls_btstor.data");
  auto d = qov_stor_data_ls_descr();
  // Runs with the loop's process p_, so start creates the synchronous-I/O service and the fsyncs
  // complete on the loop.
  ASSERT_EQ(RunCo([&] {
              PoolStore st;
              EXPECT_EQ(qov_stor_data_allocator_init(&st.da, p_, &st.cache.ops, &d, legacy.c_str(), true), 0);
              EXPECT_EQ(qov_stor_data_allocator_start(&st.da, &st.c), 0);
              qov_stor_clnt_waiter first, a, b;
              // On pool 1, next starts at 1: `first` waits for 1 and starts fsync 1, which moves
              // next to 2. Then `a` waits for the new number 2 and `b` asks for 2 directly; both
              // queue, because fsync 1 is still running.
              EXPECT_EQ(qov_stor_data_pool_fsync(&st.da, 1, &first.cl), 1);
              EXPECT_EQ(qov_stor_data_pool_fsync(&st.da, 1, &a.cl), 1);
              EXPECT_EQ(qov_stor_data_pool_fsync_dirty(&st.da, 1, &b.cl, 2), 1);
              // When fsync 1 completes, done becomes 1. Waiters are left, so fsync 2 starts and
              // serves both a and b; its completion sets done to 2, with next at 3.
              EXPECT_EQ(first.wait(1), 0);
              EXPECT_EQ(a.wait(1), 0);
              EXPECT_EQ(b.wait(1), 0);
              EXPECT_EQ(qov_stor_data_pool_fsync_compl_sn(&st.da, 1), 2u);
              EXPECT_EQ(qov_stor_data_pool_fsync_sn(&st.da, 1), 3u);
              // Number 2 has already completed, so the answer is immediate and nothing is queued.
              EXPECT_EQ(qov_stor_data_pool_fsync_dirty(&st.da, 1, &b.cl, 2), 0);
              EXPECT_EQ(qov_stor_data_pool_fsync_compl_sn(&st.da, 0), 0u);  // pools count apart
              return 0;
            }),
            0);
}

}  // namespace
