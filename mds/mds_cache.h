// The object cache of a volume: objects by inode number, the least
// recently used going first, and the dirty set that the journal's
// checkpointer drains.
//
// Limits: cache_max_entries (0 = none) and cache_max_size_mb x 1 MiB (0 =
// none). The object limit is size / 296 and the entry limit, the smaller of
// those that are set; none when neither is.
//
// Hits without a lock. Up to 64 file-job threads look objects up at once,
// mostly hits. A hit reads a candidate from the shard's index (a
// direct-mapped array of object pointers), pins it with one atomic step
// that fails on a dead object, and keeps it when it is the inode's cached
// object; anything else falls back to the shard's lock and map, which are
// the truth, and puts the object into the index. So a hit writes nothing
// but the object's own pin word, and threads do not wait for each other,
// not even for one that was preempted holding a lock. Objects are never
// freed while the cache lives (mds_fs_object.h): a stale index entry is
// always safe to look at.
//
// Shards. The map, the clock list and the count are split into shards by
// inode, each under its own lock (misses, additions, removals, eviction).
// Each shard is a whole cache with its share of the limit: a limit below
// 4096 objects gets one shard; larger limits, and no limit, get
// MDS_CACHE_SHARDS, which keeps at least 64 objects in each.
//
// Eviction: when an addition takes its shard above the shard's limit, the
// clock hand walks the shard's objects from the least recently added: an
// object hit since the hand last passed loses its mark and goes to the
// tail (a second chance); the first one that was not is destroyed when it
// is unpinned and clean. At most one per addition; when none qualifies
// within two rounds the shard stays above its limit.
//
// Dirty set (the dirty lock guards the three lists, every object's dirty
// LSNs and the largest LSN):
//   current     objects with journaled changes not yet synced
//   snapshot    the objects of the checkpoint being taken
//   handed      objects handed to the checkpointer from the snapshot
//   (D1) An object is on at most one list, exactly while MDS_OBJ_DIRTY is
//        set; then 0 < first_dirty_lsn <= last_dirty_lsn.
//   (D2) An object dirtied again while on snapshot or handed stays there
//        with a raised last LSN; objects still dirty after a checkpoint are
//        taken into the next snapshot first.
//
// Lock order: an object mutex, then a shard lock or the dirty lock; a shard
// lock and the dirty lock are never held together. Hits take no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mds_cache;
struct mds_fs_object;

#define MDS_CACHE_SHARDS 64
#define MDS_CACHE_OBJECT_BYTES 296  // the size charged per object

struct mds_cache_limits {
  uint64_t max_entries;  // 0 = no limit
  uint64_t max_size;     // bytes; 0 = no limit
};

// {inode, first dirty LSN} of an object of a checkpoint.
struct mds_dset_entry {
  uint64_t ino;
  uint64_t first_lsn;
};

// Caller owns; free with mds_cache_destroy().
struct mds_cache *mds_cache_create(const struct mds_cache_limits *limits);
// Destroys every cached object (each must be unpinned) and asserts that
// the dirty lists are empty. NULL is a no-op.
void mds_cache_destroy(struct mds_cache *cache);
// The object limit (0 = none) and the number of cached objects.
uint64_t mds_cache_limit(const struct mds_cache *cache);
uint64_t mds_cache_count(struct mds_cache *cache);

// The object of `ino` pinned once more and marked recently used, or NULL.
struct mds_fs_object *mds_cache_lookup(struct mds_cache *cache, uint64_t ino);
// Adds `obj` (pinned by its finder) unless its inode is cached already.
// Returns the cached object: `obj` itself, or the object another thread
// added first, pinned once more for the caller, who then destroys its own
// (unpinned) copy. An addition may evict one object.
struct mds_fs_object *mds_cache_add(struct mds_cache *cache, struct mds_fs_object *obj);
// Takes the object out of the cache: destroyed now when it is unpinned and
// clean (the caller must not touch it afterwards, unless it holds a pin);
// otherwise marked MDS_OBJ_DESTROY and destroyed by its last unpin, once
// clean. It stays findable by inode until then.
void mds_cache_remove(struct mds_cache *cache, struct mds_fs_object *obj);
// The last unpin of a marked object: destroys `obj` when it is still the
// object of `ino` in the cache, unpinned and clean. For mds_fs_object_unpin.
void mds_cache_reap(struct mds_cache *cache, uint64_t ino, struct mds_fs_object *obj);

// The object pool, for mds_fs_object_alloc() and _destroy(): an object's
// memory (from the pool, or new), dead; and back, dead.
struct mds_fs_object *mds_cache_obj_get(struct mds_cache *cache);
void mds_cache_obj_put(struct mds_cache *cache, struct mds_fs_object *obj);

// ---- Dirty set ---------------------------------------------------------------------------

// The object has a journaled change with `lsn`: a clean object joins the
// current list with first = last = lsn; a dirty one raises its last LSN.
void mds_cache_mark_dirty(struct mds_cache *cache, struct mds_fs_object *obj, uint64_t lsn);
// The object's changes up to `lsn` are durable. Below its last dirty LSN
// it stays dirty where it is with first = lsn + 1; otherwise it leaves the
// dirty set. A clean object is left alone.
void mds_cache_mark_clean(struct mds_cache *cache, struct mds_fs_object *obj, uint64_t lsn);
// Starts a checkpoint: the handed list goes to the front of the snapshot,
// the whole current list to its end. *largest_lsn = the largest LSN ever
// marked dirty.
void mds_dset_snapshot_create(struct mds_cache *cache, uint64_t *largest_lsn);
// Moves up to `capacity` objects from the snapshot's head to the handed
// list, writing their {inode, first dirty LSN}; returns how many.
size_t mds_dset_snapshot_read(struct mds_cache *cache, struct mds_dset_entry *out,
                              size_t capacity);
