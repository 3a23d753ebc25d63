#include "mds/mds_cache.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "mds/mds_fs_object.h"
#include "qov_io/assert.h"
#include "qov_io/hashmap.h"
#include "qov_io/list.h"
#include "qov_io/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MDS_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MDS_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MDS_POISON(p, n) ((void)(p), (void)(n))
#define MDS_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Limits below this many objects get one shard (see mds_cache.h).
constexpr uint64_t kShardedFrom = 4096;
// Index slots: twice the shard's limit, as a power of two within these.
constexpr uint64_t kIndexMin = 64, kIndexMax = 65536, kIndexUnlimited = 4096;

struct alignas(64) cache_shard {
  pthread_mutex_t mu;
  // Guarded by mu.
  qov_hashmap *map;  // inode -> object: the truth
  qov_list clock;    // every cached object; the hand starts at the head
  uint64_t count;
  // Immutable after create.
  uint64_t limit;  // 0 = none
  // Written under mu, read by lock-free lookups: a hint, never the truth.
  std::atomic<mds_fs_object *> *index;
  uint64_t index_mask;
};

}  // namespace

struct mds_cache {
  // Immutable after create.
  uint64_t limit;    // object limit, 0 = none
  unsigned nshards;  // a power of two
  cache_shard *shards;

  pthread_mutex_t dirty_mu;
  // Guarded by dirty_mu.
  qov_list current, snapshot, handed;
  uint64_t largest_lsn;

  // The object pool: objects are never freed while the cache lives (see
  // mds_fs_object.h).
  std::mutex pool_mu;
  std::vector<mds_fs_object *> pool;  // guarded by pool_mu
  std::atomic<size_t> objects{0};     // made so far
};

namespace {

void lock(pthread_mutex_t *mu) { QOV_ASSERT(pthread_mutex_lock(mu) == 0); }
void unlock(pthread_mutex_t *mu) { QOV_ASSERT(pthread_mutex_unlock(mu) == 0); }

// The top bits of a multiplicative hash: consecutive inodes spread.
uint64_t hash_of(uint64_t ino) { return ino * 0x9e3779b97f4a7c15ull; }

cache_shard *shard_of(mds_cache *c, uint64_t ino) {
  return &c->shards[c->nshards == 1 ? 0 : hash_of(ino) >> (64 - __builtin_ctz(c->nshards))];
}

std::atomic<mds_fs_object *> &index_slot(cache_shard *s, uint64_t ino) {
  return s->index[(hash_of(ino) >> 17) & s->index_mask];
}

uint64_t pow2_at_least(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

mds_fs_object *map_find(cache_shard *s, uint64_t ino) {
  void *v = nullptr;
  return qov_hashmap_lookup(s->map, ino, &v) == 0 ? static_cast<mds_fs_object *>(v) : nullptr;
}

// Sets the dead mark of an unpinned, clean object (O2). False, with
// nothing changed, when it is pinned or dirty. Under its shard's lock.
bool try_kill_locked(mds_fs_object *obj) {
  uint32_t old = obj->pins.load();
  if ((old & MDS_OBJ_PIN_COUNT) != 0 || (old & MDS_OBJ_PIN_DEAD)) return false;
  if (!obj->pins.compare_exchange_strong(old, old | MDS_OBJ_PIN_DEAD)) return false;
  // Dead now: nobody can pin it and dirty it any more, so this answer
  // stands. (Before the mark, a lock-free hit could have done both.)
  if (obj->flags.load() & MDS_OBJ_DIRTY) {
    obj->pins.store(old);
    return false;
  }
  return true;
}

// Takes a killed object out of the shard. The caller destroys it after
// releasing the lock.
void unlink_locked(cache_shard *s, mds_fs_object *obj) {
  uint64_t ino = obj->fh.ino;
  QOV_ASSERT(qov_hashmap_remove(s->map, ino, nullptr) == 0);
  qov_list_del(&obj->clock);
  s->count--;
  obj->flags.fetch_and(~MDS_OBJ_CACHED);
  mds_fs_object *expected = obj;
  index_slot(s, ino).compare_exchange_strong(expected, nullptr);
}

// Second chance: from the hand (the clock list's head), an object hit since
// the hand last passed loses its mark and goes to the tail; the first one
// that was not is killed, when unpinned and clean. Two rounds at most.
mds_fs_object *evict_one_locked(cache_shard *s) {
  uint64_t steps = 2 * s->count;
  qov_list *pos = s->clock.next;
  while (steps-- > 0 && pos != &s->clock) {
    mds_fs_object *obj = qov_list_entry(pos, mds_fs_object, clock);
    pos = pos->next;
    if (obj->referenced.load(std::memory_order_relaxed)) {
      obj->referenced.store(false, std::memory_order_relaxed);
      qov_list_del(&obj->clock);
      qov_list_add_tail(&s->clock, &obj->clock);
      if (pos == &s->clock) pos = s->clock.next;
      continue;
    }
    if (!try_kill_locked(obj)) continue;
    if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
      qov_log(QOV_LOG_DEBUG, "Cache: evicting object %lu", (unsigned long)obj->fh.ino);
    unlink_locked(s, obj);
    return obj;
  }
  return nullptr;
}

// Moves every entry of `src` to the front (or back) of `dst`.
void splice(qov_list *dst, qov_list *src, bool front) {
  if (qov_list_empty(src)) return;
  qov_list *first = src->next, *last = src->prev;
  qov_list *prev = front ? dst : dst->prev, *next = front ? dst->next : dst;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
  qov_list_init(src);
}

// The object's memory after its atomic head: what only a live object's
// owners touch (O2), poisoned while in the pool.
char *body_of(mds_fs_object *obj) { return reinterpret_cast<char *>(&obj->volume); }
size_t body_size() { return sizeof(mds_fs_object) - offsetof(mds_fs_object, volume); }

}  // namespace

struct mds_cache *mds_cache_create(const struct mds_cache_limits *limits) {
  auto *c = new mds_cache{};
  uint64_t by_size = limits->max_size / MDS_CACHE_OBJECT_BYTES;
  if (limits->max_size && limits->max_entries)
    c->limit = std::min(by_size, limits->max_entries);
  else
    c->limit = limits->max_size ? by_size : limits->max_entries;
  c->nshards = c->limit == 0 || c->limit >= kShardedFrom ? MDS_CACHE_SHARDS : 1;
  c->shards = new cache_shard[c->nshards];
  for (unsigned i = 0; i < c->nshards; i++) {
    cache_shard *s = &c->shards[i];
    QOV_ASSERT(pthread_mutex_init(&s->mu, nullptr) == 0);
    s->limit = c->limit / c->nshards + (i < c->limit % c->nshards ? 1 : 0);
    s->map = qov_hashmap_create(s->limit);
    qov_list_init(&s->clock);
    s->count = 0;
    uint64_t slots = s->limit ? std::clamp(pow2_at_least(2 * s->limit), kIndexMin, kIndexMax)
                              : kIndexUnlimited;
    s->index = new std::atomic<mds_fs_object *>[slots]();
    s->index_mask = slots - 1;
  }
  QOV_ASSERT(pthread_mutex_init(&c->dirty_mu, nullptr) == 0);
  qov_list_init(&c->current);
  qov_list_init(&c->snapshot);
  qov_list_init(&c->handed);
  return c;
}

void mds_cache_destroy(struct mds_cache *cache) {
  if (!cache) return;
  QOV_ASSERT(qov_list_empty(&cache->current) && qov_list_empty(&cache->snapshot) &&
             qov_list_empty(&cache->handed));
  for (unsigned i = 0; i < cache->nshards; i++) {
    cache_shard *s = &cache->shards[i];
    while (!qov_list_empty(&s->clock)) {
      mds_fs_object *obj = qov_list_entry(s->clock.next, mds_fs_object, clock);
      QOV_ASSERT(try_kill_locked(obj));  // unpinned and clean
      unlink_locked(s, obj);
      mds_fs_object_destroy(obj);
    }
    qov_hashmap_destroy(s->map);
    pthread_mutex_destroy(&s->mu);
    delete[] s->index;
  }
  // Every object is back in the pool now.
  QOV_ASSERT(cache->pool.size() == cache->objects.load());
  for (mds_fs_object *obj : cache->pool) {
    MDS_UNPOISON(body_of(obj), body_size());
    delete obj;
  }
  pthread_mutex_destroy(&cache->dirty_mu);
  delete[] cache->shards;
  delete cache;
}

uint64_t mds_cache_limit(const struct mds_cache *cache) { return cache->limit; }

uint64_t mds_cache_count(struct mds_cache *cache) {
  uint64_t n = 0;
  for (unsigned i = 0; i < cache->nshards; i++) {
    cache_shard *s = &cache->shards[i];
    lock(&s->mu);
    n += s->count;
    unlock(&s->mu);
  }
  return n;
}

struct mds_fs_object *mds_cache_lookup(struct mds_cache *cache, uint64_t ino) {
  cache_shard *s = shard_of(cache, ino);
  std::atomic<mds_fs_object *> &slot = index_slot(s, ino);
  // Without the lock: the index names a candidate, the pin decides (O2).
  mds_fs_object *obj = slot.load(std::memory_order_acquire);
  if (obj && obj->key.load(std::memory_order_relaxed) == ino && mds_fs_object_try_pin(obj)) {
    // Pinned, it cannot die: its key and flag now say whether it is ours.
    if (obj->key.load(std::memory_order_relaxed) == ino &&
        (obj->flags.load(std::memory_order_acquire) & MDS_OBJ_CACHED)) {
      if (!obj->referenced.load(std::memory_order_relaxed))
        obj->referenced.store(true, std::memory_order_relaxed);
      return obj;
    }
    mds_fs_object_unpin(obj);
  }
  lock(&s->mu);
  obj = map_find(s, ino);
  if (obj) {
    mds_fs_object_pin(obj);
    obj->referenced.store(true, std::memory_order_relaxed);
    slot.store(obj, std::memory_order_release);
  }
  unlock(&s->mu);
  return obj;
}

struct mds_fs_object *mds_cache_add(struct mds_cache *cache, struct mds_fs_object *obj) {
  uint64_t ino = obj->fh.ino;
  cache_shard *s = shard_of(cache, ino);
  mds_fs_object *victim = nullptr;
  lock(&s->mu);
  mds_fs_object *cached = map_find(s, ino);
  if (cached) {
    mds_fs_object_pin(cached);
  } else {
    QOV_ASSERT(qov_hashmap_insert(s->map, ino, obj) == 0);
    qov_list_add_tail(&s->clock, &obj->clock);
    s->count++;
    obj->flags.fetch_or(MDS_OBJ_CACHED);
    index_slot(s, ino).store(obj, std::memory_order_release);
    if (s->limit && s->count > s->limit) victim = evict_one_locked(s);
    cached = obj;
  }
  unlock(&s->mu);
  mds_fs_object_destroy(victim);
  return cached;
}

void mds_cache_remove(struct mds_cache *cache, struct mds_fs_object *obj) {
  cache_shard *s = shard_of(cache, obj->fh.ino);
  mds_fs_object *victim = nullptr;
  lock(&s->mu);
  QOV_ASSERT(map_find(s, obj->fh.ino) == obj);
  obj->flags.fetch_or(MDS_OBJ_DESTROY);
  uint32_t old = obj->pins.fetch_or(MDS_OBJ_PIN_DESTROY);
  // Pinned: the last unpin finds the mark (O4). Dirty: the checkpointer's
  // unpin after it cleaned the object.
  if ((old & MDS_OBJ_PIN_COUNT) == 0 && try_kill_locked(obj)) {
    unlink_locked(s, obj);
    victim = obj;
  }
  unlock(&s->mu);
  mds_fs_object_destroy(victim);
}

void mds_cache_reap(struct mds_cache *cache, uint64_t ino, struct mds_fs_object *obj) {
  cache_shard *s = shard_of(cache, ino);
  mds_fs_object *victim = nullptr;
  lock(&s->mu);
  // Not the object of `ino` any longer: someone else destroyed it meanwhile
  // and it must not be touched.
  if (map_find(s, ino) == obj && try_kill_locked(obj)) {
    if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
      qov_log(QOV_LOG_DEBUG, "Object %lu is self-destructing", (unsigned long)ino);
    unlink_locked(s, obj);
    victim = obj;
  }
  unlock(&s->mu);
  mds_fs_object_destroy(victim);
}

// ---- The object pool ------------------------------------------------------------------

struct mds_fs_object *mds_cache_obj_get(struct mds_cache *cache) {
  {
    std::lock_guard lk(cache->pool_mu);
    if (!cache->pool.empty()) {
      mds_fs_object *obj = cache->pool.back();
      cache->pool.pop_back();
      MDS_UNPOISON(body_of(obj), body_size());
      return obj;
    }
  }
  auto *obj = new mds_fs_object{};
  obj->pins.store(MDS_OBJ_PIN_DEAD, std::memory_order_relaxed);
  cache->objects.fetch_add(1);
  return obj;
}

void mds_cache_obj_put(struct mds_cache *cache, struct mds_fs_object *obj) {
  QOV_ASSERT(obj->pins.load() & MDS_OBJ_PIN_DEAD);
  MDS_POISON(body_of(obj), body_size());
  std::lock_guard lk(cache->pool_mu);
  cache->pool.push_back(obj);
}

// ---- Dirty set ---------------------------------------------------------------------------

void mds_cache_mark_dirty(struct mds_cache *cache, struct mds_fs_object *obj, uint64_t lsn) {
  lock(&cache->dirty_mu);
  cache->largest_lsn = std::max(cache->largest_lsn, lsn);
  if (obj->flags.load() & MDS_OBJ_DIRTY) {
    obj->last_dirty_lsn = std::max(obj->last_dirty_lsn, lsn);
  } else {
    obj->first_dirty_lsn = obj->last_dirty_lsn = lsn;
    qov_list_add_tail(&cache->current, &obj->dirty);
    obj->flags.fetch_or(MDS_OBJ_DIRTY);
  }
  unlock(&cache->dirty_mu);
}

void mds_cache_mark_clean(struct mds_cache *cache, struct mds_fs_object *obj, uint64_t lsn) {
  if (!(obj->flags.load() & MDS_OBJ_DIRTY)) return;
  lock(&cache->dirty_mu);
  if (obj->flags.load() & MDS_OBJ_DIRTY) {
    if (lsn < obj->last_dirty_lsn) {
      obj->first_dirty_lsn = lsn + 1;
    } else {
      qov_list_del(&obj->dirty);
      obj->first_dirty_lsn = obj->last_dirty_lsn = 0;
      obj->flags.fetch_and(~MDS_OBJ_DIRTY);
    }
  }
  unlock(&cache->dirty_mu);
}

void mds_dset_snapshot_create(struct mds_cache *cache, uint64_t *largest_lsn) {
  lock(&cache->dirty_mu);
  splice(&cache->snapshot, &cache->handed, true);
  splice(&cache->snapshot, &cache->current, false);
  *largest_lsn = cache->largest_lsn;
  unlock(&cache->dirty_mu);
}

size_t mds_dset_snapshot_read(struct mds_cache *cache, struct mds_dset_entry *out,
                              size_t capacity) {
  size_t n = 0;
  lock(&cache->dirty_mu);
  while (n < capacity && !qov_list_empty(&cache->snapshot)) {
    mds_fs_object *obj = qov_list_entry(cache->snapshot.next, mds_fs_object, dirty);
    qov_list_del(&obj->dirty);
    qov_list_add_tail(&cache->handed, &obj->dirty);
    out[n++] = {obj->fh.ino, obj->first_dirty_lsn};
  }
  unlock(&cache->dirty_mu);
  return n;
}
