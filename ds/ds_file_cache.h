// File cache: the open data files of every vDisk, bounded together.
//
// One manager per process holds the limits, one LRU list of the objects of
// all caches (head = coldest, tail = most recently used), the count of
// used slots (live objects: in a map, or out of it but still referenced)
// and a wait queue of coroutines waiting for a free slot. Each mounted
// vDisk has a cache: a tree from file id to object under the manager.
// The cache handles objects through the embedded `ds_file_handle` and the
// manager's ops, so it knows nothing of what an object holds.
//
// Reference counting: an object in a map holds one reference for the map;
// every user holds one more. The last release closes the object, frees it
// and gives its slot back.
//
// (C1) used <= hard at every moment: a miss waits while used >= hard, and
//      nothing between that check and the increment yields.
// (C2) A map holds at most one object per file id, and no second object
//      for an id exists while a user holds the first: eviction takes only
//      objects nobody but the map holds. (Taking one in use out of the map
//      would let the next miss open a second object for the same file,
//      whose locks then no longer serialise writes to it.)
// (C3) Eviction runs while used >= hard or used > soft, coldest first.
//      An object whose users release it while the manager is over a limit
//      is evicted then.
//
// Everything runs on the event loop; functions marked _co_ may suspend.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qov_io/co_sync.h"
#include "qov_io/list.h"
#include "qov_io/rbtree.h"

struct ds_file_cache;
struct ds_file_cache_mgr;

// The part of a cached object that belongs to the cache.
struct ds_file_handle {
  uint64_t key;  // file id
  uint32_t refs;
  bool in_map;  // in its cache's tree and the LRU list
  struct qov_rb_node node;
  struct qov_list lru;
  struct ds_file_cache *cache;
};

// How the manager makes, closes and frees objects.
struct ds_file_cache_ops {
  // A new object with an initialised handle, or NULL.
  struct ds_file_handle *(*file_alloc)(void);
  void (*file_free)(struct ds_file_handle *h);
  // Closes what the object holds open; may suspend.
  void (*co_close)(struct ds_file_handle *h);
};

struct ds_file_cache_limits {
  uint32_t hard;
  uint32_t soft;
};

// Limits from a descriptor limit: (fd_limit - 128) * percent / 100 each,
// in 64 bits, clamped to u32 (0 for a limit at or below 128).
struct ds_file_cache_limits ds_file_cache_limits_for_fd_limit(uint64_t fd_limit, uint32_t hard_percent,
                                                              uint32_t soft_percent);

// Logs the limits. Caller owns the result; `ops` must outlive it.
struct ds_file_cache_mgr *ds_file_cache_create_mgr(struct ds_file_cache_limits limits,
                                                   const struct ds_file_cache_ops *ops);
// Waits for a running eviction and frees the manager. Its caches must be
// gone. NULL is a no-op.
void ds_file_cache_co_destroy_mgr(struct ds_file_cache_mgr *mgr);
// Used slots.
uint32_t ds_file_cache_size(const struct ds_file_cache_mgr *mgr);

struct ds_file_cache *ds_file_cache_create(struct ds_file_cache_mgr *mgr);
// Closes and frees every object; each must be held by the map only (a
// broken invariant otherwise). NULL is a no-op.
void ds_file_cache_co_destroy(struct ds_file_cache *cache);

// 0 with *out holding a new reference to the object of `file_id` (found,
// or new and not yet opened), or -ENOMEM. Waits while the manager is at
// its hard limit.
int ds_file_cache_co_get(struct ds_file_cache *cache, uint64_t file_id, struct ds_file_handle **out);
// Drops a reference; the last one closes and frees the object.
void ds_file_cache_co_put(struct ds_file_cache *cache, struct ds_file_handle *h);
// One more reference to an object the caller holds.
void ds_file_cache_add_ref(struct ds_file_handle *h);
// Moves an object of the map to the coldest end (after a failed open or
// create, so that it goes first).
void ds_file_cache_make_cold(struct ds_file_cache *cache, struct ds_file_handle *h);
// Takes an object out of the map and drops the map's reference; the
// caller must hold its own. Nothing for an object not in the map.
void ds_file_cache_remove(struct ds_file_cache *cache, struct ds_file_handle *h);
bool ds_file_cache_contains(const struct ds_file_cache *cache, uint64_t file_id);

struct ds_file_cache_stat {
  uint64_t hits;
  uint64_t misses;
};
struct ds_file_cache_stat ds_file_cache_get_stat(const struct ds_file_cache *cache);

// Sets up the handle of a new object: one reference (its creator's), not
// in a map. Freeing an object whose count is not 0 is a broken invariant
// (ds_file_handle_fini).
void ds_file_handle_init(struct ds_file_handle *h);
void ds_file_handle_fini(struct ds_file_handle *h);
