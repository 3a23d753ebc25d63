#include "mds/mds_fs_object.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "common/tuvo_fs.h"
#include "mds/mds_cache.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/time.h"

bool mds_fs_object_type_is_path(uint32_t type) {
  return type != MDS_TYPE_REG && type != MDS_TYPE_DIR;
}

int mds_fs_object_open_flags(uint32_t type) {
  switch (type) {
    case MDS_TYPE_REG:
      return O_RDWR;
    case MDS_TYPE_DIR:
      return O_DIRECTORY | O_RDONLY;
    default:
      return O_PATH | O_NOFOLLOW;
  }
}

struct mds_fs_object *mds_fs_object_alloc(struct tuvo_volume *volume, const struct mds_fh *fh,
                                          int fd) {
  mds_fs_object *obj = mds_cache_obj_get(volume->cache);
  obj->volume = volume;
  obj->fd = fd;
  obj->fh = *fh;
  qov_list_init(&obj->clock);
  obj->first_dirty_lsn = obj->last_dirty_lsn = 0;
  qov_list_init(&obj->dirty);
  QOV_ASSERT(pthread_mutex_init(&obj->mutex, nullptr) == 0);
  obj->attrs = {};
  obj->referenced.store(false, std::memory_order_relaxed);
  obj->flags.store(0, std::memory_order_relaxed);
  obj->key.store(fh->ino, std::memory_order_relaxed);
  // Alive from here: a lookup that pins it sees the fields above.
  obj->pins.store(1, std::memory_order_release);
  return obj;
}

namespace {

// How long a lookup holding a stale pointer may keep its pin before that
// counts as a pin nobody gives back.
constexpr uint64_t kTransientPinUs = 10 * 1000 * 1000;

// Sets the dead mark of an object its cache did not kill: lookups that
// pinned a stale pointer to its memory let go at once, once they see
// that it is not theirs.
void kill(mds_fs_object *obj) {
  uint64_t since = 0;
  uint32_t old = obj->pins.load();
  while (!(old & MDS_OBJ_PIN_DEAD)) {
    if ((old & MDS_OBJ_PIN_COUNT) == 0) {
      obj->pins.compare_exchange_weak(old, MDS_OBJ_PIN_DEAD);
      continue;
    }
    if (!since) since = qov_time_mono_us();
    QOV_ASSERT(qov_time_mono_us() - since < kTransientPinUs);
    sched_yield();
    old = obj->pins.load();
  }
}

}  // namespace

void mds_fs_object_destroy(struct mds_fs_object *obj) {
  if (!obj) return;
  kill(obj);
  QOV_ASSERT((obj->pins.load() & MDS_OBJ_PIN_COUNT) == 0);
  QOV_ASSERT(qov_list_empty(&obj->clock) && qov_list_empty(&obj->dirty));
  QOV_ASSERT(!(obj->flags.load() & MDS_OBJ_CACHED));
  QOV_ASSERT(pthread_mutex_destroy(&obj->mutex) == 0);
  if (obj->fd >= 0) tuvo_close_fd(obj->fd);
  obj->key.store(0);
  mds_cache_obj_put(obj->volume->cache, obj);
}

bool mds_fs_object_try_pin(struct mds_fs_object *obj) {
  uint32_t old = obj->pins.load(std::memory_order_acquire);
  do {
    if (old & MDS_OBJ_PIN_DEAD) return false;
  } while (!obj->pins.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire));
  return true;
}

void mds_fs_object_pin(struct mds_fs_object *obj) {
  uint32_t old = obj->pins.fetch_add(1, std::memory_order_relaxed);
  QOV_ASSERT(!(old & MDS_OBJ_PIN_DEAD) && (old & MDS_OBJ_PIN_COUNT) < MDS_OBJ_PIN_COUNT);
  if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
    qov_log(QOV_LOG_DEBUG, "Object %lu pinned, count=%d", (unsigned long)obj->fh.ino,
            int((old & MDS_OBJ_PIN_COUNT) + 1));
}

void mds_fs_object_unpin(struct mds_fs_object *obj) {
  // Read before the count drops: from then on another thread may free it.
  uint64_t ino = obj->fh.ino;
  mds_cache *cache = obj->volume->cache;
  uint32_t old = obj->pins.fetch_sub(1, std::memory_order_acq_rel);
  QOV_ASSERT((old & MDS_OBJ_PIN_COUNT) != 0 && !(old & MDS_OBJ_PIN_DEAD));
  if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
    qov_log(QOV_LOG_DEBUG, "Object %lu unpinned, count=%d", (unsigned long)ino,
            int((old & MDS_OBJ_PIN_COUNT) - 1));
  if (old == (MDS_OBJ_PIN_DESTROY | 1)) mds_cache_reap(cache, ino, obj);  // (O4)
}

uint32_t mds_fs_object_pin_count(const struct mds_fs_object *obj) {
  return obj->pins.load() & MDS_OBJ_PIN_COUNT;
}

void mds_fs_object_set_flags(struct mds_fs_object *obj, uint32_t bits) { obj->flags.fetch_or(bits); }

void mds_fs_object_clear_flags(struct mds_fs_object *obj, uint32_t bits) {
  obj->flags.fetch_and(~bits);
}

void mds_fs_object_lock(struct mds_fs_object *obj) {
  QOV_ASSERT(pthread_mutex_lock(&obj->mutex) == 0);
}

void mds_fs_object_unlock(struct mds_fs_object *obj) {
  QOV_ASSERT(pthread_mutex_unlock(&obj->mutex) == 0);
}

// One total order shared by every caller: the objects' addresses.
void mds_fs_object_lock_all(struct mds_fs_object **objs, int count) {
  std::sort(objs, objs + count);
  for (int i = 0; i < count; i++)
    if (i == 0 || objs[i] != objs[i - 1]) mds_fs_object_lock(objs[i]);
}

void mds_fs_object_unlock_all(struct mds_fs_object **objs, int count) {
  for (int i = 0; i < count; i++)
    if (i == 0 || objs[i] != objs[i - 1]) mds_fs_object_unlock(objs[i]);
}

int mds_fs_object_sync(struct mds_fs_object *obj) {
  if (!mds_fs_object_type_is_path(obj->fh.type)) return tuvo_sync_fd(obj->fd);
  // An O_PATH descriptor cannot be synced; the change is an inode update,
  // which a sync of the file system carries.
  return syncfs(obj->volume->tree_fd) == 0 ? 0 : -errno;
}

// ---- Cached attributes ------------------------------------------------------------------

namespace {

// Attributes the cache must not keep after a call on an object of `type`.
uint32_t not_kept(uint32_t type) { return type == MDS_TYPE_DIR ? MDS_ATTR_DIR_VOLATILE : 0; }

// A wire record of the attributes `need`, refreshed when the cache lacks
// any of them.
template <class Wire>
int get_wire(mds_fs_object *obj, uint32_t need, void (*convert)(const mds_attrs *, Wire *),
             Wire *out) {
  uint32_t type = obj->fh.type;
  if ((obj->attrs.mask & need) != need) {
    int rc = attrs_read(obj->fd, need, type, &obj->attrs);
    if (rc < 0) return rc;
  }
  convert(&obj->attrs, out);
  obj->attrs.mask &= ~not_kept(type);
  return 0;
}

}  // namespace

int mds_fs_object_attr_get(struct mds_fs_object *obj, struct mds_attrs *out, uint32_t mask) {
  uint32_t type = obj->fh.type;
  uint32_t missing = mask & ~obj->attrs.mask;
  if (missing) {
    int rc = attrs_read(obj->fd, missing, type, &obj->attrs);
    if (rc < 0) return rc;
  }
  attrs_merge(out, &obj->attrs, mask);
  obj->attrs.mask &= ~not_kept(type);
  return 0;
}

int mds_fs_object_attr_set(struct mds_fs_object *obj, const struct mds_attrs *attrs,
                           uint32_t mask) {
  uint32_t type = obj->fh.type;
  mds_attrs rec{};
  uint32_t missing = 0;
  if (attrs_test_write(attrs, mask, type, &missing)) {
    rec = *attrs;
  } else {
    int rc = mds_fs_object_attr_get(obj, &rec, missing);
    if (rc < 0) return rc;
    attrs_merge(&rec, attrs, MDS_ATTR_ALL);
  }
  int rc = attrs_write(obj->fd, &rec, mask, false, type);
  if (rc < 0) {
    // Some steps may have been made: nothing cached can be trusted.
    obj->attrs.mask &= ~MDS_ATTR_BELOW_OWN_FLAGS;
    return rc;
  }
  attrs_merge(&obj->attrs, attrs, mask);
  obj->attrs.mask &= ~not_kept(type);
  // The system sets the change time of what it keeps in the inode.
  if (type != MDS_TYPE_REG && type != MDS_TYPE_DIR) obj->attrs.mask &= ~MDS_ATTR_CTIME;
  return 0;
}

void mds_fs_object_attr_invalidate_cache(struct mds_fs_object *obj, uint32_t mask) {
  obj->attrs.mask &= ~mask;
}

int attrs_get_wire_pre_op(struct mds_fs_object *obj, struct mds_wire_pre_op_attrs *out) {
  return get_wire(obj, MDS_ATTR_PRE_OP, mds2wire_pre_op_attrs, out);
}

int attrs_get_wire_post_op(struct mds_fs_object *obj, struct mds_wire_post_op_attrs *out) {
  return get_wire(obj, MDS_ATTR_POST_OP, mds2wire_post_op_attrs, out);
}
