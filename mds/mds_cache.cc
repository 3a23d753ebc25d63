#include "mds/mds_cache.h"

#include <pthread.h>

#include <algorithm>

#include "mds/mds_fs_object.h"
#include "qov_io/assert.h"
#include "qov_io/hashmap.h"
#include "qov_io/list.h"
#include "qov_io/log.h"

namespace {

// Limits below this many objects get one shard (see mds_cache.h).
constexpr uint64_t kShardedFrom = 4096;

struct alignas(64) cache_shard {
  pthread_mutex_t mu;
  // Guarded by mu.
  qov_hashmap *map;  // inode -> object
  qov_list lru;      // least recently used at the head
  uint64_t count;
  // Immutable after create.
  uint64_t limit;  // 0 = none
};

}  // namespace

struct mds_cache {
  // Immutable after create.
  uint64_t limit;  // object limit, 0 = none
  unsigned nshards;  // a power of two
  cache_shard *shards;

  pthread_mutex_t dirty_mu;
  // Guarded by dirty_mu.
  qov_list current, snapshot, handed;
  uint64_t largest_lsn;
};

namespace {

void lock(pthread_mutex_t *mu) { QOV_ASSERT(pthread_mutex_lock(mu) == 0); }
void unlock(pthread_mutex_t *mu) { QOV_ASSERT(pthread_mutex_unlock(mu) == 0); }

void mutex_init(pthread_mutex_t *mu) {
  pthread_mutexattr_t attr;
  QOV_ASSERT(pthread_mutexattr_init(&attr) == 0);
  // Held for a few hundred nanoseconds: spin briefly before sleeping.
  QOV_ASSERT(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0);
  QOV_ASSERT(pthread_mutex_init(mu, &attr) == 0);
  pthread_mutexattr_destroy(&attr);
}

cache_shard *shard_of(mds_cache *c, uint64_t ino) {
  // The top bits of a multiplicative hash: consecutive inodes spread.
  uint64_t h = ino * 0x9e3779b97f4a7c15ull;
  return &c->shards[c->nshards == 1 ? 0 : h >> (64 - __builtin_ctz(c->nshards))];
}

mds_fs_object *map_find(cache_shard *s, uint64_t ino) {
  void *v = nullptr;
  return qov_hashmap_lookup(s->map, ino, &v) == 0 ? static_cast<mds_fs_object *>(v) : nullptr;
}

bool evictable(const mds_fs_object *obj) {
  return (obj->pins.load() & MDS_OBJ_PIN_COUNT) == 0 && !(obj->flags.load() & MDS_OBJ_DIRTY);
}

// Takes `obj` out of the shard's map and LRU list. The caller destroys it
// after releasing the lock: unpinned and out of the map, nobody else can
// reach it (O2).
void unlink_locked(cache_shard *s, mds_fs_object *obj) {
  QOV_ASSERT(qov_hashmap_remove(s->map, obj->fh.ino, nullptr) == 0);
  qov_list_del(&obj->lru);
  s->count--;
}

// The first unpinned, clean object from the LRU head, unlinked; or NULL.
mds_fs_object *evict_one_locked(cache_shard *s) {
  qov_list *pos;
  qov_list_for_each(pos, &s->lru) {
    mds_fs_object *obj = qov_list_entry(pos, mds_fs_object, lru);
    if (!evictable(obj)) continue;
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
    mutex_init(&s->mu);
    s->limit = c->limit / c->nshards + (i < c->limit % c->nshards ? 1 : 0);
    s->map = qov_hashmap_create(s->limit);
    qov_list_init(&s->lru);
    s->count = 0;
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
    while (!qov_list_empty(&s->lru)) {
      mds_fs_object *obj = qov_list_entry(s->lru.next, mds_fs_object, lru);
      unlink_locked(s, obj);
      mds_fs_object_destroy(obj);
    }
    qov_hashmap_destroy(s->map);
    pthread_mutex_destroy(&s->mu);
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
  lock(&s->mu);
  mds_fs_object *obj = map_find(s, ino);
  if (obj) {
    qov_list_del(&obj->lru);
    qov_list_add_tail(&s->lru, &obj->lru);
    mds_fs_object_pin(obj);
  }
  unlock(&s->mu);
  return obj;
}

struct mds_fs_object *mds_cache_add(struct mds_cache *cache, struct mds_fs_object *obj) {
  cache_shard *s = shard_of(cache, obj->fh.ino);
  mds_fs_object *victim = nullptr;
  lock(&s->mu);
  mds_fs_object *cached = map_find(s, obj->fh.ino);
  if (cached) {
    mds_fs_object_pin(cached);
  } else {
    QOV_ASSERT(qov_hashmap_insert(s->map, obj->fh.ino, obj) == 0);
    qov_list_add_tail(&s->lru, &obj->lru);
    s->count++;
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
  // Pinned: the last unpin finds the mark (O3). Dirty: the checkpointer's
  // unpin after it cleaned the object.
  if ((old & MDS_OBJ_PIN_COUNT) == 0 && evictable(obj)) {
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
  if (map_find(s, ino) == obj && evictable(obj)) {
    if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
      qov_log(QOV_LOG_DEBUG, "Object %lu is self-destructing", (unsigned long)ino);
    unlink_locked(s, obj);
    victim = obj;
  }
  unlock(&s->mu);
  mds_fs_object_destroy(victim);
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
