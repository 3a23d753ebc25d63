#include "mds/mds_cache.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mds/mds_fs_object.h"
#include "mds/volume/tuvo_volume.h"

namespace {

// A cache over objects without files (descriptor -1): only the bookkeeping.
class CacheTest : public testing::Test {
 protected:
  CacheTest() { vol_.tree_fd = -1; }
  void TearDown() override { mds_cache_destroy(vol_.cache); }

  void make(mds_cache_limits limits) {
    mds_cache_destroy(vol_.cache);
    vol_.cache = mds_cache_create(&limits);
  }
  // A new object of `ino`, pinned once, not cached.
  mds_fs_object *obj(uint64_t ino) {
    mds_fh fh{};
    fh.ino = ino;
    fh.type = MDS_TYPE_DIR;
    return mds_fs_object_alloc(&vol_, &fh, -1);
  }
  // Adds a new object of `ino` and keeps it pinned (or not).
  mds_fs_object *add(uint64_t ino, bool keep_pinned = false) {
    mds_fs_object *o = obj(ino);
    EXPECT_EQ(mds_cache_add(vol_.cache, o), o);
    if (!keep_pinned) mds_fs_object_unpin(o);
    return o;
  }
  bool cached(uint64_t ino) {
    mds_fs_object *o = mds_cache_lookup(vol_.cache, ino);
    if (o) mds_fs_object_unpin(o);
    return o != nullptr;
  }
  // A new snapshot read to its end, as the checkpointer reads it.
  std::vector<mds_dset_entry> snapshot(uint64_t *largest) {
    mds_dset_snapshot_create(vol_.cache, largest);
    std::vector<mds_dset_entry> all;
    mds_dset_entry buf[2];
    size_t n;
    while ((n = mds_dset_snapshot_read(vol_.cache, buf, 2)) > 0) all.insert(all.end(), buf, buf + n);
    return all;
  }

  tuvo_volume vol_ = {};
};

TEST_F(CacheTest, Limits) {
  struct Case {
    const char *name;
    mds_cache_limits limits;
    uint64_t limit;
  };
  const uint64_t mib = 1 << 20;
  const Case cases[] = {
      {"neither set: no limit", {0, 0}, 0},
      {"entries only", {1000, 0}, 1000},
      {"size only: size / 296", {0, 256 * mib}, 256 * mib / 296},
      {"both: the smaller, entries", {1000, 256 * mib}, 1000},
      {"both: the smaller, size", {10000000, 1 * mib}, mib / 296},
      {"size below one object", {0, 295}, 0},
  };
  for (const Case &c : cases) {
    make(c.limits);
    EXPECT_EQ(mds_cache_limit(vol_.cache), c.limit) << c.name;
  }
}

TEST_F(CacheTest, NoLimitNeverEvicts) {
  make({0, 0});
  for (uint64_t i = 1; i <= 20000; i++) add(i);
  EXPECT_EQ(mds_cache_count(vol_.cache), 20000u);
  EXPECT_TRUE(cached(1));
}

// The clock's second chance: an object hit since the hand last passed stays.
TEST_F(CacheTest, EvictsTheLeastRecentlyUsed) {
  make({3, 0});
  add(1);
  add(2);
  add(3);
  EXPECT_TRUE(cached(1));  // 1 is now the most recent
  add(4);
  EXPECT_EQ(mds_cache_count(vol_.cache), 3u);
  EXPECT_FALSE(cached(2));
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(3));
  EXPECT_TRUE(cached(4));
}

TEST_F(CacheTest, PinnedAndDirtyObjectsAreNeverEvicted) {
  make({2, 0});
  mds_fs_object *pinned = add(1, true);
  mds_fs_object *dirty = add(2);
  mds_cache_mark_dirty(vol_.cache, dirty, 10);
  mds_fs_object *third = add(3, true);
  // Nothing qualified: above the limit, and nothing lost.
  EXPECT_EQ(mds_cache_count(vol_.cache), 3u);
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(2));

  // Once they are clean and unpinned they go, one per addition; the pinned
  // one never does.
  mds_cache_mark_clean(vol_.cache, dirty, 10);
  mds_fs_object_unpin(third);
  for (uint64_t i = 4; i < 10; i++) {
    add(i);
    EXPECT_EQ(mds_cache_count(vol_.cache), 3u) << i;
    EXPECT_TRUE(cached(1)) << i;
  }
  mds_fs_object_unpin(pinned);
}

TEST_F(CacheTest, AddingACachedInodeReturnsTheWinner) {
  make({0, 0});
  mds_fs_object *first = add(7, true);
  mds_fs_object *second = obj(7);
  EXPECT_EQ(mds_cache_add(vol_.cache, second), first);
  EXPECT_EQ(mds_fs_object_pin_count(first), 2u);
  mds_fs_object_unpin(second);
  mds_fs_object_destroy(second);
  mds_fs_object_unpin(first);
  mds_fs_object_unpin(first);
}

TEST_F(CacheTest, RemovalWaitsForTheLastPinAndForClean) {
  make({0, 0});
  mds_fs_object *o = add(5, true);
  mds_cache_mark_dirty(vol_.cache, o, 3);
  mds_cache_remove(vol_.cache, o);
  EXPECT_TRUE(mds_fs_object_pin_count(o) == 1 && (o->flags.load() & MDS_OBJ_DESTROY));
  EXPECT_TRUE(cached(5)) << "findable until its last pin goes";
  mds_fs_object_unpin(o);
  EXPECT_TRUE(cached(5)) << "dirty: kept for the checkpointer";

  // The checkpointer's lookup, sync, clean and unpin ends it.
  mds_fs_object *c = mds_cache_lookup(vol_.cache, 5);
  ASSERT_EQ(c, o);
  mds_cache_mark_clean(vol_.cache, c, 3);
  mds_fs_object_unpin(c);
  EXPECT_FALSE(cached(5));

  // Unpinned and clean: at once.
  add(6);
  mds_fs_object *u = mds_cache_lookup(vol_.cache, 6);
  mds_fs_object_unpin(u);
  mds_cache_remove(vol_.cache, u);
  EXPECT_FALSE(cached(6));
}

// The last unpin and the removal race: exactly one of them destroys the
// object, whichever comes second (a double free or a leak shows under ASan).
TEST_F(CacheTest, RemovalRacesWithTheLastUnpin) {
  make({0, 0});
  for (uint64_t i = 1; i <= 2000; i++) {
    mds_fs_object *o = add(i, true);  // the other thread's pin
    std::atomic<bool> go{false};
    std::thread t([&] {
      while (!go.load()) {
      }
      mds_fs_object_unpin(o);
    });
    go.store(true);
    mds_cache_remove(vol_.cache, o);
    t.join();
    EXPECT_FALSE(cached(i));
  }
  EXPECT_EQ(mds_cache_count(vol_.cache), 0u);
}

TEST_F(CacheTest, DirtySetLsns) {
  make({0, 0});
  mds_fs_object *o = add(1, true);
  mds_cache_mark_dirty(vol_.cache, o, 10);
  mds_cache_mark_dirty(vol_.cache, o, 14);
  mds_cache_mark_dirty(vol_.cache, o, 12);  // a lower LSN does not lower last
  EXPECT_EQ(o->first_dirty_lsn, 10u);
  EXPECT_EQ(o->last_dirty_lsn, 14u);

  // Synced up to 12 while 14 is not: still dirty, from 13 on.
  mds_cache_mark_clean(vol_.cache, o, 12);
  EXPECT_TRUE(o->flags.load() & MDS_OBJ_DIRTY);
  EXPECT_EQ(o->first_dirty_lsn, 13u);
  EXPECT_EQ(o->last_dirty_lsn, 14u);
  mds_cache_mark_clean(vol_.cache, o, 14);
  EXPECT_FALSE(o->flags.load() & MDS_OBJ_DIRTY);
  EXPECT_EQ(o->first_dirty_lsn, 0u);
  mds_cache_mark_clean(vol_.cache, o, 20);  // clean: left alone
  mds_fs_object_unpin(o);
}

TEST_F(CacheTest, SnapshotsMoveObjectsBetweenTheLists) {
  make({0, 0});
  mds_fs_object *a = add(1, true), *b = add(2, true), *c = add(3, true);
  mds_cache_mark_dirty(vol_.cache, a, 5);
  mds_cache_mark_dirty(vol_.cache, b, 6);
  uint64_t largest = 0;
  mds_dset_snapshot_create(vol_.cache, &largest);
  EXPECT_EQ(largest, 6u);
  // Dirtied after the snapshot: the current list, read by the next one.
  mds_cache_mark_dirty(vol_.cache, c, 7);
  mds_dset_entry e[4];
  ASSERT_EQ(mds_dset_snapshot_read(vol_.cache, e, 1), 1u);
  EXPECT_EQ(e[0].ino, 1u);
  EXPECT_EQ(e[0].first_lsn, 5u);
  // a was handed out; b never read. A's sync fails (it stays dirty); b is
  // dirtied again while in the snapshot and stays there.
  mds_cache_mark_dirty(vol_.cache, b, 8);
  EXPECT_EQ(b->last_dirty_lsn, 8u);

  // The next snapshot: handed-out objects first, then the rest of the
  // snapshot, then the current list.
  std::vector<mds_dset_entry> next = snapshot(&largest);
  EXPECT_EQ(largest, 8u);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].ino, 1u);
  EXPECT_EQ(next[1].ino, 2u);
  EXPECT_EQ(next[1].first_lsn, 6u);
  EXPECT_EQ(next[2].ino, 3u);

  for (mds_fs_object *o : {a, b, c}) mds_cache_mark_clean(vol_.cache, o, 8);
  EXPECT_TRUE(snapshot(&largest).empty());
  for (mds_fs_object *o : {a, b, c}) mds_fs_object_unpin(o);
}

// Hits from many threads on few shards and on one object: counts stay
// exact (a lost pin or unpin shows as a wrong count or an ASan report).
TEST_F(CacheTest, ConcurrentHits) {
  make({0, 0});
  for (uint64_t i = 1; i <= 64; i++) add(i);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20000; n++) {
        uint64_t ino = (n + t) % 8 == 0 ? 1 : 1 + uint64_t(n * 7 + t) % 64;
        mds_fs_object *o = mds_cache_lookup(vol_.cache, ino);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->fh.ino, ino);
        mds_fs_object_unpin(o);
      }
    });
  for (auto &t : threads) t.join();
  for (uint64_t i = 1; i <= 64; i++) {
    mds_fs_object *o = mds_cache_lookup(vol_.cache, i);
    EXPECT_EQ(mds_fs_object_pin_count(o), 1u) << i;
    mds_fs_object_unpin(o);
  }
}

// Hits without a lock while other threads miss, evict, remove and dirty
// the same objects: every lookup returns the object of its inode, and
// every object ends up back in the pool (a stale pointer touching a freed
// object's body shows under ASan, which poisons the pool).
TEST_F(CacheTest, LockFreeHitsAmidEvictionAndRemoval) {
  for (uint64_t limit : {50, 5000}) {
    make({limit, 0});
    const uint64_t kInodes = limit * 3;
    std::atomic<uint64_t> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        uint64_t x = uint64_t(t) * 7919 + 1;
        for (int n = 0; n < 20000; n++) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          uint64_t ino = 1 + (x >> 33) % kInodes;
          mds_fs_object *o = mds_cache_lookup(vol_.cache, ino);
          if (!o) {
            mds_fs_object *mine = obj(ino);
            o = mds_cache_add(vol_.cache, mine);
            if (o != mine) {
              mds_fs_object_unpin(mine);
              mds_fs_object_destroy(mine);
            }
          }
          if (o->fh.ino != ino || o->key.load() != ino) wrong++;
          switch ((x >> 20) % 16) {
            case 0:
              mds_cache_remove(vol_.cache, o);
              break;
            case 1:
              mds_cache_mark_dirty(vol_.cache, o, n + 1);
              mds_cache_mark_clean(vol_.cache, o, n + 1);
              break;
          }
          mds_fs_object_unpin(o);
        }
      });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u) << "limit " << limit;
    EXPECT_LE(mds_cache_count(vol_.cache), limit + 8) << "limit " << limit;
  }
}

}  // namespace
