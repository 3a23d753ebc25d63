// Block-id map of the backup facility.
#include "stor/qov_cache_map.h"

#include <errno.h>
#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/hashmap.h"

namespace {

// Number of significant bits, for example 7 gives 3 and 0 gives 0; the pressure cap and the grow
// gate are both derived from it.
uint32_t bit_length(uint64_t n) { return n ? 64 - uint32_t(__builtin_clzll(n)) : 0; }

int table_alloc(qov_cache_map_table *t, uint64_t n) {
  // Three buckets is the floor, so a request of 0 from qov_cache_map_ckeck_expand still yields a
  // usable table.
  if (n < 3) n = 3;
  size_t bytes = size_t(n) * sizeof(qov_cache_map_bucket);
  t->b = static_cast<qov_cache_map_bucket *>(qov_aligned_alloc(64, bytes));
  if (!t->b) return -ENOMEM;
  // Zeroing marks every slot free, since value 0 means an empty entry.
  memset(t->b, 0, bytes);
  t->n = n;
  return 0;
}

void table_free(qov_cache_map_table *t) {
  qov_free(t->b);
  *t = {};
}

qov_cache_map_bucket *bucket_of(const qov_cache_map_table *t, uint64_t key) { return &t->b[key % t->n]; }

// Index of `key` in its bucket, or -1.
int find(const qov_cache_map_bucket *b, uint64_t key) {
  // Live entries are kept packed at the front, so a free slot ends the useful range; the value
  // check also stops a zeroed slot from matching key 0.
  for (int i = 0; i < 4; i++)
    if (b->e[i].value && b->e[i].key == key) return i;
  return -1;
}

// Moves entry i to the front, shifting the ones before it back.
void to_front(qov_cache_map_bucket *b, int i) {
  auto e = b->e[i];
  memmove(&b->e[1], &b->e[0], size_t(i) * sizeof e);
  b->e[0] = e;
}

void remove_at(qov_cache_map_bucket *b, int i) {
  // Shifts the later entries forward and clears the last slot, which keeps the bucket packed. For
  // example, removing i=1 moves entries 2 and 3 into 1 and 2.
  memmove(&b->e[i], &b->e[i + 1], size_t(3 - i) * sizeof b->e[0]);
  b->e[3] = {};
}

// Inserts a key known to be absent at the front.
void insert_front(qov_cache_map *m, qov_cache_map_bucket *b, uint64_t key, uint64_t value) {
  // A packed bucket is full exactly when slot 3 is live; the shift below discards that least
  // recent entry.
  bool drop = b->e[3].value != 0;
  memmove(&b->e[1], &b->e[0], 3 * sizeof b->e[0]);
  b->e[0] = {key, value};
  // The cap is taken from the current table; for 7 buckets it is 2*3 = 6.
  uint32_t max = 2 * bit_length(m->cur.n);
  if (drop) {
    if (m->pressure < max) m->pressure++;
  } else if (m->pressure) {
    m->pressure--;
  }
}

}  // namespace

int qov_cache_map_init(qov_cache_map *m, uint64_t expected) {
  *m = {};
  // For example, expected 448 gives qov_prev_prime(7) = 7 buckets.
  uint64_t n = expected < 192 ? 3 : qov_prev_prime(expected / 64);
  return table_alloc(&m->cur, n);
}

void qov_cache_map_fini(qov_cache_map *m) {
  table_free(&m->cur);
  table_free(&m->old);
  m->pressure = 0;
}

uint64_t qov_cache_map_get(qov_cache_map *m, uint64_t key) {
  qov_cache_map_bucket *b = bucket_of(&m->cur, key);
  int i = find(b, key);
  if (i >= 0) {
    to_front(b, i);
    return b->e[0].value;
  }
  if (!m->old.b) return 0;
  qov_cache_map_bucket *ob = bucket_of(&m->old, key);
  i = find(ob, key);
  if (i < 0) return 0;
  uint64_t v = ob->e[i].value;
  // The entry is taken out of the old table before the insert, which keeps each key in only one
  // table.
  remove_at(ob, i);
  insert_front(m, b, key, v);
  return v;
}

uint64_t qov_cache_map_set(qov_cache_map *m, uint64_t key, uint64_t value) {
  QOV_ASSERT(key != 0);
  qov_cache_map_bucket *b = bucket_of(&m->cur, key);
  int i = find(b, key);
  uint64_t prev = 0;
  if (i < 0 && m->old.b) {
    // (M1): a key still in the old table moves over.
    qov_cache_map_bucket *ob = bucket_of(&m->old, key);
    int j = find(ob, key);
    if (j >= 0) {
      prev = ob->e[j].value;
      remove_at(ob, j);
    }
  }
  if (i >= 0) {
    prev = b->e[i].value;
    // A value of 0 removes the key; any old copy is already gone at this point.
    if (!value) {
      remove_at(b, i);
      return prev;
    }
    b->e[i].value = value;
    to_front(b, i);
    return prev;
  }
  // Setting 0 on a key absent from the current table inserts nothing, but the step above has
  // already removed any old copy, so the key does not come back.
  if (value) insert_front(m, b, key, value);
  return prev;
}

int qov_cache_map_ckeck_expand(qov_cache_map *m, uint64_t amount) {
  // For 7 buckets the threshold is 1344.
  if (amount < 192 * m->cur.n) return 0;
  // While an old table exists, a second growth waits for drops to push pressure above the bit
  // length.
  if (m->old.b && m->pressure <= bit_length(m->cur.n)) return 0;
  // For example, amount 2560 with 7 buckets gives qov_prev_prime(40 - 7) = 31.
  uint64_t want = amount / 64 > m->cur.n ? qov_prev_prime(amount / 64 - m->cur.n) : 0;
  qov_cache_map_table t;
  int rc = table_alloc(&t, want);
  if (rc < 0) return rc;
  // Any keys still left in the previous old table are lost here.
  table_free(&m->old);
  m->old = m->cur;
  m->cur = t;
  m->pressure = 0;
  return 0;
}
