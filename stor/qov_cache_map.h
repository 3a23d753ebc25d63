// Block-id map: a lossy map from non-zero u64 keys to non-zero u64 values,
// used by the backup facility to remember where it put a block. A bucket
// holds four entries, most recently used first; a new key in a full bucket
// drops the bucket's least recent entry. Growing keeps the previous table
// as "old" and moves its keys over as they are asked for.
//
// Bucket (64 bytes, aligned to 64): 4 x {u64 key, u64 value}; value 0 =
// free. Bucket of a key: key mod the bucket count, a prime.
//
// (M1) A key is in at most one table: get moves a key found in the old
//      table into the current one.
// (M2) The pressure counts recent drops (raised per drop up to twice the
//      bit length of the bucket count, lowered per insert without a drop);
//      it gates growing while an old table still exists.
#pragma once

#include <stdint.h>

struct qov_cache_map_bucket {
  struct {
    uint64_t key, value;
  } e[4];
};

struct qov_cache_map_table {
  struct qov_cache_map_bucket *b;
  uint64_t n;  // buckets
};

struct qov_cache_map {
  struct qov_cache_map_table cur, old;
  uint32_t pressure;
};

// Bucket count: the prime at or below expected / 64 (3 when expected is
// below 192). 0 or -ENOMEM.
int qov_cache_map_init(struct qov_cache_map *m, uint64_t expected);
void qov_cache_map_fini(struct qov_cache_map *m);
// The value of `key`, or 0. Moves the key to the front of its bucket in the
// current table (from the old table if it was there).
uint64_t qov_cache_map_get(struct qov_cache_map *m, uint64_t key);
// Sets (value 0: removes) `key`; returns the previous value, 0 for a new key.
uint64_t qov_cache_map_set(struct qov_cache_map *m, uint64_t key, uint64_t value);
// Grows when `amount` has reached 192 x the bucket count (and, while an old
// table exists, the pressure exceeds the bit length of the bucket count).
// 0, or -ENOMEM (the map is unchanged).
int qov_cache_map_ckeck_expand(struct qov_cache_map *m, uint64_t amount);
