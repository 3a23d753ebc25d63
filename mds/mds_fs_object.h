// File-system objects: one open object of a volume's tree with its handle,
// its cached attributes, a mutex and a pin count.
//
// Every handler reaches objects through the lookup functions
// (mds_lookup.h), which return them pinned; the holder unpins. An object
// keeps its descriptor open for its whole life, so requests never resolve
// paths. Open flags by type:
//   regular file  O_RDWR
//   directory     O_DIRECTORY, read-only
//   every other   O_PATH | O_NOFOLLOW: symbolic links, and FIFOs, sockets
//                 and devices, which are never opened for I/O (a FIFO open
//                 for reading blocks, a device open as root can act on it)
//
// Invariants:
//  (O1) An object is born pinned once by its finder and enters the cache
//       at once (or is destroyed by its finder when it lost a race).
//  (O2) It is freed only under its cache shard's lock, only when unpinned
//       and clean, and only after leaving the map, the LRU list and the
//       dirty lists; so an object found in the map under that lock is
//       alive.
//  (O3) MDS_OBJ_PIN_DESTROY and the pin count share one atomic word: the
//       unpin that takes the count to 0 sees the mark set by
//       mds_cache_remove() if and only if the remover saw the count above
//       0. Exactly one of them frees the object.
//  (O4) Flag MDS_OBJ_DIRTY follows membership of a dirty list (mds_cache.h);
//       MDS_OBJ_REMOVED and MDS_OBJ_DESTROY never clear.
//
// Locks: the object's mutex guards `attrs` and the flags byte of `fh`, and
// serialises namespace changes in a directory. Several objects are locked
// together only through mds_fs_object_lock_all(). No object mutex is taken
// under a cache lock, so a thread may take a cache lock while it holds
// object mutexes.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "common/tuvo_mds_proto.h"
#include "mds/attrs.h"
#include "qov_io/list.h"

struct tuvo_volume;

// Object flags.
#define MDS_OBJ_DIRTY 0x1u    // journaled changes not yet durable
#define MDS_OBJ_REMOVED 0x2u  // the last name is gone: lookups by handle fail
#define MDS_OBJ_DESTROY 0x4u  // destroy when the last pin goes

// The pin word: a count in the low bits and the destroy mark (O3).
#define MDS_OBJ_PIN_COUNT 0x7fffffffu
#define MDS_OBJ_PIN_DESTROY 0x80000000u

struct mds_fs_object {
  // Immutable after alloc (except fh.flags, under mutex).
  struct mds_fh fh;
  struct tuvo_volume *volume;  // not owned
  int fd;

  // Guarded by mutex.
  struct mds_attrs attrs;  // cached attributes; attrs.mask says which
  pthread_mutex_t mutex;

  // Atomic, no lock.
  std::atomic<uint32_t> pins;   // MDS_OBJ_PIN_*
  std::atomic<uint32_t> flags;  // MDS_OBJ_*

  // Guarded by the lock of the object's cache shard.
  struct qov_list lru;

  // Guarded by the cache's dirty lock.
  uint64_t first_dirty_lsn;  // first and last LSN of changes not yet
  uint64_t last_dirty_lsn;   // durable; 0 when clean
  struct qov_list dirty;
};

// The open flags of objects of `type` (MDS_TYPE_*; an unknown type gets
// those of the O_PATH types).
int mds_fs_object_open_flags(uint32_t type);
// True for the types held by an O_PATH descriptor.
bool mds_fs_object_type_is_path(uint32_t type);

// A new object pinned once, in no cache, owning `fd`; its attribute cache
// is empty. `volume` must outlive it.
struct mds_fs_object *mds_fs_object_alloc(struct tuvo_volume *volume, const struct mds_fh *fh,
                                          int fd);
// Closes the descriptor and frees the object. It must be unpinned and out
// of the LRU and dirty lists (a broken invariant otherwise). NULL is a no-op.
void mds_fs_object_destroy(struct mds_fs_object *obj);

void mds_fs_object_pin(struct mds_fs_object *obj);
// The holder lets go. The last unpin of an object marked for destruction
// destroys it (when it is clean by then); the caller must not touch the
// object afterwards. A negative count is a broken invariant.
void mds_fs_object_unpin(struct mds_fs_object *obj);
uint32_t mds_fs_object_pin_count(const struct mds_fs_object *obj);

void mds_fs_object_set_flags(struct mds_fs_object *obj, uint32_t bits);
void mds_fs_object_clear_flags(struct mds_fs_object *obj, uint32_t bits);

// The object's mutex; a failing mutex call is a broken invariant.
void mds_fs_object_lock(struct mds_fs_object *obj);
void mds_fs_object_unlock(struct mds_fs_object *obj);
// Sorts `objs` in place into the one order every caller shares, then locks
// them in it; an entry equal to its predecessor is locked once. Unlock with
// mds_fs_object_unlock_all() on the same sorted array.
void mds_fs_object_lock_all(struct mds_fs_object **objs, int count);
void mds_fs_object_unlock_all(struct mds_fs_object **objs, int count);

// Makes the object's changes durable: fsync of its descriptor, or for an
// object held by O_PATH (which fsync refuses) a sync of the volume's file
// system. 0 or -errno.
int mds_fs_object_sync(struct mds_fs_object *obj);

// ---- Cached attributes (the caller holds the object's mutex) --------------------------

// Copies the attributes of `mask` into *out (adding their bits), reading
// the groups the cache lacks first (attrs_read). A directory then forgets
// MDS_ATTR_DIR_VOLATILE. 0, or attrs_read's error.
int mds_fs_object_attr_get(struct mds_fs_object *obj, struct mds_attrs *out, uint32_t mask);
// Writes the attributes of `mask` (attrs_write). The own attribute is
// written whole: bits of its group that `attrs` lacks are read first. On
// success the written values enter the cache (a directory forgets
// MDS_ATTR_DIR_VOLATILE, an object neither file nor directory its change
// time); on failure the cache forgets every attribute below the own flags.
int mds_fs_object_attr_set(struct mds_fs_object *obj, const struct mds_attrs *attrs,
                           uint32_t mask);
void mds_fs_object_attr_invalidate_cache(struct mds_fs_object *obj, uint32_t mask);
// The wire pre-op (size, mtime, ctime) and post-op (size, used, three
// times) records, refreshed when the cache lacks part of them. 0 or -errno.
int attrs_get_wire_pre_op(struct mds_fs_object *obj, struct mds_wire_pre_op_attrs *out);
int attrs_get_wire_post_op(struct mds_fs_object *obj, struct mds_wire_post_op_attrs *out);
