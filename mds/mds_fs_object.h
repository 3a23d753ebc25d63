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
// Lifetime. Cache hits take no lock (mds_cache.h): a lookup may read an
// object's pointer from the cache's index just as another thread frees
// the object. So an object's memory is never given back while its cache
// lives: freed objects go to the cache's pool and come back from it as
// objects again, and a lookup that pins a stale pointer finds out (its key
// or its cached flag differ) and lets go.
//  (O1) An object is born pinned once by its finder and enters the cache
//       at once (or is destroyed by its finder when it lost a race).
//  (O2) Pins are taken by atomic steps on one word that also holds the
//       destroy mark and the dead mark. An object is freed only once the
//       dead mark is set, which takes the count 0 -> dead in one step: a
//       lookup either pins it before (and the freeing is off) or fails.
//       Dead objects are never pinned; only the owner of a pin touches
//       anything but the atomic head.
//  (O3) Within a cache, objects are killed only under their shard's lock,
//       when unpinned and clean, and leave the map, the clock list, the
//       index and the dirty lists before they go to the pool.
//  (O4) The unpin that takes the count to 0 sees the destroy mark set by
//       mds_cache_remove() if and only if the remover saw the count above
//       0: exactly one of them frees the object.
//  (O5) Flag MDS_OBJ_DIRTY follows membership of a dirty list (mds_cache.h);
//       MDS_OBJ_CACHED membership of the cache's map; MDS_OBJ_REMOVED and
//       MDS_OBJ_DESTROY never clear while the object lives.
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
#define MDS_OBJ_CACHED 0x8u   // in its cache's map (O5)

// The pin word (O2, O4).
#define MDS_OBJ_PIN_COUNT 0x3fffffffu
#define MDS_OBJ_PIN_DEAD 0x40000000u
#define MDS_OBJ_PIN_DESTROY 0x80000000u

// Laid out by cache line: the atomic head that lookups read and every hit
// writes, the fields a holder reads, and what a handler works on under the
// mutex, apart, so that threads hitting objects do not invalidate each
// other's lines.
struct alignas(64) mds_fs_object {
  // The atomic head: the only part a stale pointer may touch (O2).
  std::atomic<uint64_t> key;    // the inode while alive, 0 in the pool
  std::atomic<uint32_t> pins;   // MDS_OBJ_PIN_*
  std::atomic<uint32_t> flags;  // MDS_OBJ_*
  std::atomic<bool> referenced;  // hit since the clock hand last passed

  // Immutable while alive (except fh.flags, under mutex).
  struct tuvo_volume *volume;  // not owned
  int fd;
  struct mds_fh fh;

  // Guarded by the lock of the object's cache shard.
  struct qov_list clock;  // member of the shard's clock list

  // Guarded by the cache's dirty lock.
  uint64_t first_dirty_lsn;  // first and last LSN of changes not yet
  uint64_t last_dirty_lsn;   // durable; 0 when clean
  struct qov_list dirty;

  // Guarded by mutex.
  alignas(64) pthread_mutex_t mutex;
  struct mds_attrs attrs;  // cached attributes; attrs.mask says which
};

// Pins `obj` unless it is dead (O2): lookups through a pointer that may
// be stale. True with a pin the caller owns.
bool mds_fs_object_try_pin(struct mds_fs_object *obj);

// The open flags of objects of `type` (MDS_TYPE_*; an unknown type gets
// those of the O_PATH types).
int mds_fs_object_open_flags(uint32_t type);
// True for the types held by an O_PATH descriptor.
bool mds_fs_object_type_is_path(uint32_t type);

// A new object pinned once, in no cache, owning `fd`; its attribute cache
// is empty. Its memory comes from the volume's cache, which must outlive
// it.
struct mds_fs_object *mds_fs_object_alloc(struct tuvo_volume *volume, const struct mds_fh *fh,
                                          int fd);
// Closes the descriptor and gives the object back to its cache's pool. It
// must be unpinned (lookups holding a stale pointer let go within
// moments: they are waited for) and out of the cache's lists (a broken
// invariant otherwise). NULL is a no-op.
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
