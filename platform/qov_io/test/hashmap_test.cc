/*
 * Checks the uint64-keyed hash map and hash set against std::map and std::set, and checks
 * qov_prev_prime against a table. For the map, a duplicate insert returns -EEXIST and keeps the
 * first value. NULL values and key 0 are stored like any other. Lookup and remove of an absent key
 * give -ENOENT. Destroy accepts NULL. Iteration visits every entry and stops at the first nonzero
 * callback result, which it returns.
 */
#include "qov_io/hashmap.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

TEST(Hashmap, InsertLookupRemove) {
  qov_hashmap *m = qov_hashmap_create(0);
  int a, b;
  EXPECT_EQ(qov_hashmap_insert(m, 1, &a), 0);
  EXPECT_EQ(qov_hashmap_insert(m, 1, &b), -EEXIST);
  EXPECT_EQ(qov_hashmap_insert(m, 0, nullptr), 0);  // NULL values and key 0 are fine
  void *v = nullptr;
  ASSERT_EQ(qov_hashmap_lookup(m, 1, &v), 0);
  EXPECT_EQ(v, &a);  // the first value stays
  ASSERT_EQ(qov_hashmap_lookup(m, 0, &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(qov_hashmap_lookup(m, 2, &v), -ENOENT);
  EXPECT_EQ(qov_hashmap_count(m), 2u);
  ASSERT_EQ(qov_hashmap_remove(m, 1, &v), 0);
  EXPECT_EQ(v, &a);
  EXPECT_EQ(qov_hashmap_remove(m, 1, &v), -ENOENT);
  EXPECT_EQ(qov_hashmap_count(m), 1u);
  qov_hashmap_destroy(m);
  qov_hashmap_destroy(nullptr);
}

// Many keys, removals interleaved with the inserts that make the table grow,
// checked against std::map; then a full walk and a walk that stops early.
TEST(Hashmap, ManyKeysWithRemovalDuringGrowth) {
  qov_hashmap *m = qov_hashmap_create(0);
  std::map<uint64_t, uintptr_t> ref;
  std::mt19937_64 rng(11);
  for (uint64_t i = 0; i < 40000; i++) {
    // Random keys can repeat, so the expected insert result comes from whether ref already has the
    // key.
    uint64_t k = (i % 3 == 0) ? i : rng();  // sequential and scattered keys
    uintptr_t val = (uintptr_t)(i + 1);
    EXPECT_EQ(qov_hashmap_insert(m, k, (void *)val), ref.count(k) ? -EEXIST : 0);
    ref.emplace(k, val);
    // Every fifth insert removes the smallest key still present, so removals fall between the
    // inserts that grow the table.
    if (i % 5 == 4) {
      uint64_t victim = ref.begin()->first;
      void *v;
      ASSERT_EQ(qov_hashmap_remove(m, victim, &v), 0);
      EXPECT_EQ((uintptr_t)v, ref.begin()->second);
      ref.erase(ref.begin());
    }
  }
  ASSERT_EQ(qov_hashmap_count(m), ref.size());
  for (auto &kv : ref) {
    void *v;
    ASSERT_EQ(qov_hashmap_lookup(m, kv.first, &v), 0);
    ASSERT_EQ((uintptr_t)v, kv.second);
  }
  struct walk {
    std::map<uint64_t, uintptr_t> seen;
    size_t stop_at;
  } w{{}, SIZE_MAX};
  // The callback returns 7 when seen reaches stop_at. SIZE_MAX is never reached, so the first walk
  // returns 0; the second walk, with stop_at 10, stops after ten entries.
  auto fn = [](void *arg, uint64_t k, void *v) {
    auto *w = (walk *)arg;
    w->seen.emplace(k, (uintptr_t)v);
    return w->seen.size() == w->stop_at ? 7 : 0;
  };
  EXPECT_EQ(qov_hashmap_iterate(m, fn, &w), 0);
  EXPECT_EQ(w.seen, ref);
  w = {{}, 10};
  EXPECT_EQ(qov_hashmap_iterate(m, fn, &w), 7);
  EXPECT_EQ(w.seen.size(), 10u);
  qov_hashmap_destroy(m);
}

TEST(Hashset, Basics) {
  qov_hashset *s = qov_hashset_create(16);
  std::set<uint64_t> ref;
  for (uint64_t k = 0; k < 5000; k += 3) {
    // The keys differ only in their upper 32 bits. The set must still hold all 1667 of them, for k
    // = 0, 3, …, 4998.
    ASSERT_EQ(qov_hashset_insert(s, k << 32), 0);
    ref.insert(k << 32);
  }
  EXPECT_EQ(qov_hashset_insert(s, 3ull << 32), -EEXIST);
  EXPECT_EQ(qov_hashset_contains(s, 3ull << 32), 1);
  EXPECT_EQ(qov_hashset_contains(s, 4ull << 32), 0);
  EXPECT_EQ(qov_hashset_remove(s, 3ull << 32), 0);
  EXPECT_EQ(qov_hashset_remove(s, 3ull << 32), -ENOENT);
  ref.erase(3ull << 32);
  std::set<uint64_t> seen;
  EXPECT_EQ(qov_hashset_iterate(
                s, [](void *arg, uint64_t k) { return ((std::set<uint64_t> *)arg)->insert(k), 0; }, &seen),
            0);
  EXPECT_EQ(seen, ref);
  EXPECT_EQ(qov_hashset_count(s), ref.size());
  qov_hashset_destroy(s);
}

// Per the table, the result is the largest prime not above n. That gives 7919 for 7919 and 3 for
// 4, and 0 when n < 2.
TEST(PrevPrime, Table) {
  struct {
    uint64_t n, want;
  } cases[] = {
      {0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 3}, {100, 97}, {7919, 7919}, {7920, 7919},
      {1ull << 32, 4294967291ull}, {UINT64_MAX, 18446744073709551557ull},
      {3215031751ull, 3215031749ull},  // a strong pseudoprime to bases 2, 3, 5, 7
  };
  for (auto &c : cases) EXPECT_EQ(qov_prev_prime(c.n), c.want) << c.n;
}

}  // namespace
