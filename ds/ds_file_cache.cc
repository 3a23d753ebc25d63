/*
 * Keeps open data-file objects per vDisk in a tree keyed by file id, while one manager bounds all
 * caches together through a shared LRU list and a count of live objects. A miss waits on the slot
 * queue while that count is at the hard limit, then allocates through the ops, inserts the object
 * holding two references and may spawn an eviction coroutine. Eviction walks the LRU from the
 * coldest end, erasing and releasing objects that only their map holds, until the manager is under
 * both limits. The last release of an object closes and frees it, then wakes one slot waiter.
 */
#include "ds/ds_file_cache.h"

#include <errno.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

struct ds_file_cache_mgr {
  // Immutable after create.
  struct ds_file_cache_limits limits;
  const struct ds_file_cache_ops *ops;
  // Loop only.
  struct qov_list lru;  // head = coldest
  uint32_t lru_len;
  uint32_t used;  // live objects (C1)
  uint32_t caches;
  struct qov_co_waitq slot_waiters;
  bool evicting;
  struct qov_co_event evict_done;  // set when no eviction runs
};

struct ds_file_cache {
  struct ds_file_cache_mgr *mgr;
  uint64_t hits;
  uint64_t misses;
  struct qov_rb_tree map;  // by file id
};

static struct ds_file_handle *handle_of(const struct qov_rb_node *n) {
  return qov_rb_entry(n, struct ds_file_handle, node);
}

static int handle_cmp(const struct qov_rb_node *a, const struct qov_rb_node *b) {
  uint64_t ka = handle_of(a)->key, kb = handle_of(b)->key;
  return ka < kb ? -1 : ka > kb;
}

static int key_cmp(const void *key, const struct qov_rb_node *n) {
  uint64_t k = *static_cast<const uint64_t *>(key), kn = handle_of(n)->key;
  return k < kn ? -1 : k > kn;
}

struct ds_file_cache_limits ds_file_cache_limits_for_fd_limit(uint64_t fd_limit, uint32_t hard_percent,
                                                              uint32_t soft_percent) {
  // The daemon keeps 128 descriptors for everything but data files.
  uint64_t usable = fd_limit > 128 ? fd_limit - 128 : 0;
  auto part = [usable](uint32_t percent) -> uint32_t {
    // usable * percent can pass 64 bits (UINT64_MAX * 95), so it is computed in 128 bits and
    // clamped; for example fd_limit 1128 at 95 gives 1000 * 95 / 100 = 950.
    unsigned __int128 v = (unsigned __int128)usable * percent / 100;
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
  };
  return {part(hard_percent), part(soft_percent)};
}

struct ds_file_cache_mgr *ds_file_cache_create_mgr(struct ds_file_cache_limits limits,
                                                   const struct ds_file_cache_ops *ops) {
  auto *mgr = static_cast<ds_file_cache_mgr *>(qov_calloc(1, sizeof(ds_file_cache_mgr)));
  mgr->limits = limits;
  mgr->ops = ops;
  qov_list_init(&mgr->lru);
  qov_co_waitq_init(&mgr->slot_waiters);
  qov_co_event_init(&mgr->evict_done);
  // Starts set, so destroying a manager on which no eviction ever ran does not wait.
  qov_co_event_set(&mgr->evict_done);
  qov_log(QOV_LOG_INFO, "File cache size limits: soft=%u, hard=%u", limits.soft, limits.hard);
  return mgr;
}

void ds_file_cache_co_destroy_mgr(struct ds_file_cache_mgr *mgr) {
  if (!mgr) return;
  // The worker uses the manager until it sets the event, so the manager is freed only after that.
  qov_co_event_wait(&mgr->evict_done);
  QOV_ASSERT(!mgr->evicting);
  QOV_ASSERT(mgr->caches == 0 && mgr->used == 0);
  qov_co_event_fini(&mgr->evict_done);
  qov_co_waitq_fini(&mgr->slot_waiters);
  qov_free(mgr);
}

uint32_t ds_file_cache_size(const struct ds_file_cache_mgr *mgr) { return mgr->used; }

static bool over_limit(const struct ds_file_cache_mgr *mgr) {
  // With hard 10 and soft 8, used 9 is over and used 8 is not; the hard test matters when soft >=
  // hard, e.g. hard 4, soft 4, used 4.
  return mgr->used >= mgr->limits.hard || mgr->used > mgr->limits.soft;
}

// A waiter woken for a slot it then did not take hands the turn on.
static void pass_on_slot(struct ds_file_cache_mgr *mgr) {
  // Only when a slot is actually free; otherwise a waiter woken here would just wait again.
  if (mgr->used < mgr->limits.hard) qov_co_waitq_wake_one(&mgr->slot_waiters);
}

static void map_insert(struct ds_file_cache *cache, struct ds_file_handle *h) {
  // A second object for an id would break (C2), so a duplicate insertion asserts.
  QOV_ASSERT(qov_rb_insert(&cache->map, &h->node) == nullptr);
  qov_list_add_tail(&cache->mgr->lru, &h->lru);
  cache->mgr->lru_len++;
  h->in_map = true;
}

static void map_erase(struct ds_file_handle *h) {
  struct ds_file_cache *cache = h->cache;
  qov_rb_remove(&cache->map, &h->node);
  qov_list_del(&h->lru);
  cache->mgr->lru_len--;
  h->in_map = false;
}

// Drops a reference; the last one closes and frees the object and gives
// its slot to the first waiter. May suspend.
static void handle_release(struct ds_file_cache_mgr *mgr, struct ds_file_handle *h) {
  QOV_ASSERT(h->refs > 0);
  if (--h->refs > 0) return;
  QOV_ASSERT(!h->in_map);
  // co_close may suspend; `used` drops only after close and free, so a closing object still counts
  // against the limits.
  mgr->ops->co_close(h);
  mgr->ops->file_free(h);
  QOV_ASSERT(mgr->used > 0);
  mgr->used--;
  qov_co_waitq_wake_one(&mgr->slot_waiters);
}

static int eviction_worker_co(void *arg) {
  auto *mgr = static_cast<ds_file_cache_mgr *>(arg);
  qov_log(QOV_LOG_TRACE, "Eviction worker started");
  uint32_t removed = 0, skipped = 0;
  while (over_limit(mgr) && !qov_list_empty(&mgr->lru)) {
    auto *h = qov_list_entry(mgr->lru.next, struct ds_file_handle, lru);
    // Besides the map, someone holds it. It is rotated to the tail; `skipped` counts consecutive
    // rotations, and once that reaches the list's length every object on it is in use and the
    // worker stops, leaving (C3) in put to restart it.
    if (h->refs > 1) {
      // In use (C2): it is evicted once its users let it go.
      qov_list_del(&h->lru);
      qov_list_add_tail(&mgr->lru, &h->lru);
      if (++skipped >= mgr->lru_len) break;
      continue;
    }
    skipped = 0;
    map_erase(h);
    // May suspend in co_close, so the loop condition and the head of the list are read afresh on
    // each pass.
    handle_release(mgr, h);
    removed++;
  }
  qov_log(QOV_LOG_TRACE, "Eviction worker stopped, removed %u file(s)", removed);
  // Cleared before the event is set, so a later call to maybe_start_eviction can spawn a new
  // worker.
  mgr->evicting = false;
  qov_co_event_set(&mgr->evict_done);
  return 0;
}

static void maybe_start_eviction(struct ds_file_cache_mgr *mgr) {
  if (mgr->evicting || !over_limit(mgr)) return;
  qov_process *p = qov_current_process();
  // A context of its own: the worker must not end with the request that
  // happened to start it.
  qov_cctx *ctx = qov_cctx_create(p, nullptr);
  // Set before spawning so that no second worker is started.
  mgr->evicting = true;
  qov_co_event_reset(&mgr->evict_done);
  if (qov_co_spawn(p, eviction_worker_co, mgr, ctx) < 0) {
    // The next miss or release tries again.
    mgr->evicting = false;
    qov_co_event_set(&mgr->evict_done);
  }
  qov_cctx_put(ctx);
}

struct ds_file_cache *ds_file_cache_create(struct ds_file_cache_mgr *mgr) {
  auto *cache = static_cast<ds_file_cache *>(qov_calloc(1, sizeof(ds_file_cache)));
  cache->mgr = mgr;
  qov_rb_init(&cache->map, handle_cmp);
  mgr->caches++;
  return cache;
}

void ds_file_cache_co_destroy(struct ds_file_cache *cache) {
  if (!cache) return;
  struct qov_rb_node *n;
  while ((n = qov_rb_first(&cache->map)) != nullptr) {
    struct ds_file_handle *h = handle_of(n);
    // Refs above 1 means a user still holds the object while its cache is destroyed.
    QOV_ASSERT(h->refs == 1);
    map_erase(h);
    handle_release(cache->mgr, h);
  }
  cache->mgr->caches--;
  qov_free(cache);
}

static struct ds_file_handle *lookup(struct ds_file_cache *cache, uint64_t file_id) {
  struct qov_rb_node *n = qov_rb_lookup(&cache->map, &file_id, key_cmp);
  return n ? handle_of(n) : nullptr;
}

static struct ds_file_handle *hit(struct ds_file_cache *cache, struct ds_file_handle *h) {
  cache->hits++;
  h->refs++;
  qov_list_del(&h->lru);
  qov_list_add_tail(&cache->mgr->lru, &h->lru);
  return h;
}

int ds_file_cache_co_get(struct ds_file_cache *cache, uint64_t file_id, struct ds_file_handle **out) {
  struct ds_file_cache_mgr *mgr = cache->mgr;
  struct ds_file_handle *h = lookup(cache, file_id);
  if (h) {
    *out = hit(cache, h);
    return 0;
  }
  qov_log(QOV_LOG_TRACE, "Cache MISS for file %lu in cache %p", (unsigned long)file_id, (void *)cache);
  bool waited = false;
  // A loop rather than one wait: between the wake and this coroutine running, another miss may
  // take the freed slot.
  while (mgr->used >= mgr->limits.hard) {
    qov_log(QOV_LOG_TRACE, "Waiting for a free slot in the cache");
    qov_co_waitq_wait(&mgr->slot_waiters);
    waited = true;
  }
  // Another coroutine may have brought the file in while this one waited.
  h = lookup(cache, file_id);
  if (h) {
    // The slot it was woken for stays unused, so the turn goes to the next waiter.
    if (waited) pass_on_slot(mgr);
    *out = hit(cache, h);
    return 0;
  }
  cache->misses++;
  h = mgr->ops->file_alloc();
  if (!h) {
    if (waited) pass_on_slot(mgr);
    return -ENOMEM;
  }
  // (C1): no suspension since the check above.
  QOV_ASSERT(mgr->used < mgr->limits.hard);
  // The object counts from allocation until its last release, in the map or not.
  mgr->used++;
  h->key = file_id;
  h->cache = cache;
  map_insert(cache, h);
  // Overrides the single reference ds_file_handle_init gives.
  h->refs = 2;  // the map's and the caller's
  if (waited) pass_on_slot(mgr);
  // The new object may put `used` over the soft limit.
  maybe_start_eviction(mgr);
  *out = h;
  return 0;
}

void ds_file_cache_co_put(struct ds_file_cache *cache, struct ds_file_handle *h) {
  struct ds_file_cache_mgr *mgr = cache->mgr;
  // (C3): the last user of an object the worker may have passed over.
  bool last_user = h->refs == 2 && h->in_map;
  handle_release(mgr, h);
  if (last_user) maybe_start_eviction(mgr);
}

void ds_file_cache_add_ref(struct ds_file_handle *h) {
  QOV_ASSERT(h->refs > 0);
  h->refs++;
}

void ds_file_cache_make_cold(struct ds_file_cache *cache, struct ds_file_handle *h) {
  // An object out of the map is off the LRU list, so there is nothing to move.
  if (!h->in_map) return;
  qov_list_del(&h->lru);
  qov_list_add_head(&cache->mgr->lru, &h->lru);
}

void ds_file_cache_remove(struct ds_file_cache *cache, struct ds_file_handle *h) {
  if (!h->in_map) return;
  // The caller's own reference keeps the object alive, so dropping the map's one here never
  // reaches zero and never closes; the slot stays counted until the last put.
  QOV_ASSERT(h->cache == cache && h->refs >= 2);
  map_erase(h);
  h->refs--;
}

bool ds_file_cache_contains(const struct ds_file_cache *cache, uint64_t file_id) {
  return qov_rb_lookup(&cache->map, &file_id, key_cmp) != nullptr;
}

struct ds_file_cache_stat ds_file_cache_get_stat(const struct ds_file_cache *cache) {
  return {cache->hits, cache->misses};
}

void ds_file_handle_init(struct ds_file_handle *h) {
  *h = {};
  h->refs = 1;
  qov_list_init(&h->lru);
}

void ds_file_handle_fini(struct ds_file_handle *h) {
  // Only for an object whose references are all gone and which is out of its map.
  QOV_ASSERT(h->refs == 0 && !h->in_map);
}
