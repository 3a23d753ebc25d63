// Hash maps and sets keyed by u64 (see hashmap.h), over std::unordered_*.
#include "qov_io/hashmap.h"

#include <errno.h>

#include <unordered_map>
#include <unordered_set>

namespace {

// Keys are often sequential or share low bits (ids, inode numbers); mix them
// so buckets do not cluster (std::hash<uint64_t> is the identity).
struct mix_hash {
  // The right shifts fold high bits into low ones and the multiply spreads low bits upward, so
  // neighbouring keys such as 1 and 2 land in unrelated buckets.
  size_t operator()(uint64_t k) const {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return (size_t)k;
  }
};

}  // namespace

struct qov_hashmap {
  std::unordered_map<uint64_t, void *, mix_hash> m;
};

struct qov_hashset {
  std::unordered_set<uint64_t, mix_hash> s;
};

struct qov_hashmap *qov_hashmap_create(size_t hint) {
  // A non-zero hint reserves buckets for that many entries, so filling up to it causes no rehash.
  auto *m = new qov_hashmap;
  if (hint) m->m.reserve(hint);
  return m;
}

void qov_hashmap_destroy(struct qov_hashmap *m) { delete m; }

int qov_hashmap_insert(struct qov_hashmap *m, uint64_t key, void *value) {
  // emplace never overwrites: a duplicate key keeps its old value and gives -EEXIST.
  return m->m.emplace(key, value).second ? 0 : -EEXIST;
}

int qov_hashmap_lookup(const struct qov_hashmap *m, uint64_t key, void **value) {
  auto it = m->m.find(key);
  if (it == m->m.end()) return -ENOENT;
  // `value` may be NULL when only presence matters.
  if (value) *value = it->second;
  return 0;
}

int qov_hashmap_remove(struct qov_hashmap *m, uint64_t key, void **value) {
  auto it = m->m.find(key);
  if (it == m->m.end()) return -ENOENT;
  if (value) *value = it->second;
  m->m.erase(it);
  return 0;
}

size_t qov_hashmap_count(const struct qov_hashmap *m) { return m->m.size(); }

int qov_hashmap_iterate(const struct qov_hashmap *m, qov_hashmap_fn fn, void *arg) {
  // Order is unspecified; the first non-zero callback result stops the walk and is returned.
  // Inserting from the callback may rehash and break the walk.
  for (const auto &kv : m->m)
    if (int rc = fn(arg, kv.first, kv.second)) return rc;
  return 0;
}

struct qov_hashset *qov_hashset_create(size_t hint) {
  auto *s = new qov_hashset;
  if (hint) s->s.reserve(hint);
  return s;
}

void qov_hashset_destroy(struct qov_hashset *s) { delete s; }

int qov_hashset_insert(struct qov_hashset *s, uint64_t key) {
  return s->s.insert(key).second ? 0 : -EEXIST;
}

int qov_hashset_contains(const struct qov_hashset *s, uint64_t key) { return s->s.count(key) ? 1 : 0; }

int qov_hashset_remove(struct qov_hashset *s, uint64_t key) { return s->s.erase(key) ? 0 : -ENOENT; }

size_t qov_hashset_count(const struct qov_hashset *s) { return s->s.size(); }

int qov_hashset_iterate(const struct qov_hashset *s, qov_hashset_fn fn, void *arg) {
  for (uint64_t k : s->s)
    if (int rc = fn(arg, k)) return rc;
  return 0;
}

namespace {

// The 128-bit product keeps a*b exact before the reduction.
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) { return (uint64_t)((unsigned __int128)a * b % m); }

// Square-and-multiply over the bits of e: powmod(3, 5, 7) takes r to 3, then 3*4 = 12 mod 7 = 5,
// matching 243 mod 7.
uint64_t powmod(uint64_t a, uint64_t e, uint64_t m) {
  uint64_t r = 1;
  for (a %= m; e; e >>= 1, a = mulmod(a, a, m))
    if (e & 1) r = mulmod(r, a, m);
  return r;
}

// Miller-Rabin with the first twelve primes as witnesses: exact for all
// 64-bit n.
bool is_prime(uint64_t n) {
  static const uint64_t kWitness[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  // Trial division first, which also settles n equal to a witness.
  for (uint64_t p : kWitness)
    if (n % p == 0) return n == p;
  uint64_t d = n - 1;
  int s = 0;
  // Writes n-1 as d times 2^s with d odd.
  for (; (d & 1) == 0; d >>= 1) s++;
  for (uint64_t a : kWitness) {
    uint64_t x = powmod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int r = 1; r < s && composite; r++) {
      x = mulmod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

}  // namespace

// Largest prime at most n, 0 when n < 2; 100 gives 97.
uint64_t qov_prev_prime(uint64_t n) {
  // Prime gaps below 2^64 are under 1600, so this loop is short.
  for (; n >= 2; n--)
    if (is_prime(n)) return n;
  return 0;
}
