// Block-id map: bucket order and drops, growth with the old table drained
// by lookups, and removal of a key that still sits in the old table.
#include "stor/qov_cache_map.h"

#include <gtest/gtest.h>

namespace {

TEST(CacheMapTest, BucketsKeepFourMostRecentKeys) {
  qov_cache_map m;
  ASSERT_EQ(qov_cache_map_init(&m, 100), 0);  // below 192: 3 buckets
  ASSERT_EQ(m.cur.n, 3u);
  // Keys 3, 6, 9, 12, 15 share bucket 0; the fifth drops the least recent.
  struct Step {
    const char *name;
    bool set;
    uint64_t key, value, want;  // want: returned value
  } steps[] = {
      {"new key", true, 3, 30, 0},
      {"second", true, 6, 60, 0},
      {"third", true, 9, 90, 0},
      {"fourth", true, 12, 120, 0},
      {"touch 3: most recent now", false, 3, 0, 30},
      {"fifth drops 6, the least recent", true, 15, 150, 0},
      {"6 is gone", false, 6, 0, 0},
      {"3 survived", false, 3, 0, 30},
      {"update returns the previous value", true, 9, 91, 90},
      {"remove", true, 12, 0, 120},
      {"removed", false, 12, 0, 0},
      {"other bucket untouched", false, 4, 0, 0},
  };
  for (auto &s : steps) {
    uint64_t got = s.set ? qov_cache_map_set(&m, s.key, s.value) : qov_cache_map_get(&m, s.key);
    EXPECT_EQ(got, s.want) << s.name;
  }
  EXPECT_GT(m.pressure, 0u);  // one drop
  qov_cache_map_fini(&m);
}

TEST(CacheMapTest, GrowthMovesKeysOverAndRemovalReachesTheOldTable) {
  qov_cache_map m;
  ASSERT_EQ(qov_cache_map_init(&m, 64 * 7), 0);
  ASSERT_EQ(m.cur.n, 7u);
  for (uint64_t k = 1; k <= 20; k++) qov_cache_map_set(&m, k, k * 10);
  EXPECT_EQ(qov_cache_map_ckeck_expand(&m, 192 * 7 - 1), 0);
  EXPECT_EQ(m.old.b, nullptr);  // not yet
  ASSERT_EQ(qov_cache_map_ckeck_expand(&m, 64 * 40), 0);
  ASSERT_NE(m.old.b, nullptr);
  EXPECT_EQ(m.cur.n, 31u);  // prime at or below 40 - 7
  EXPECT_EQ(qov_cache_map_get(&m, 5), 50u);  // moved from the old table
  EXPECT_EQ(qov_cache_map_get(&m, 5), 50u);
  // A key left in the old table and removed must not come back.
  EXPECT_EQ(qov_cache_map_set(&m, 6, 0), 60u);
  EXPECT_EQ(qov_cache_map_get(&m, 6), 0u);
  // A key set again while its old copy exists: the new value wins.
  EXPECT_EQ(qov_cache_map_set(&m, 7, 77), 70u);
  EXPECT_EQ(qov_cache_map_get(&m, 7), 77u);
  // With an old table, growing again waits for pressure.
  EXPECT_EQ(qov_cache_map_ckeck_expand(&m, 64 * 1000), 0);
  EXPECT_EQ(m.cur.n, 31u);
  qov_cache_map_fini(&m);
}

}  // namespace
