// The remove manager (see remove.h).
#include "mds/remove.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/tuvo_fs.h"
#include "mds/attrs.h"
#include "mds/ds_tracker.h"
#include "mds/mds_cache.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume_usage.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"

// There is one manager per volume. The queue's worker calls remove_item_cb with this manager as
// ctx, while unlink callers on other threads draw names and update the map. Each of those two
// shared members therefore has its own mutex.
struct rm_mgr {
  // Immutable after create.
  tuvo_volume *v;
  // qfd stays -1 until the queue directory is opened, so rm_mgr_destroy closes it only after a
  // successful open.
  int qfd = -1;
  rm_queue *queue = nullptr;

  std::mutex rand_mu;
  std::mt19937_64 rand;  // guarded by rand_mu

  std::mutex map_mu;
  // An entry is erased when its count drops to zero, so the map holds only inodes that still have
  // counted names queued.
  std::unordered_map<uint64_t, uint32_t> queued_names;  // (M1); guarded by map_mu

  bool recovered = false;  // (M4)
};

namespace {

uint32_t kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return RM_KIND_FILE;
  if (S_ISDIR(mode)) return RM_KIND_DIR;
  if (S_ISLNK(mode)) return RM_KIND_SYMLINK;
  return RM_KIND_OTHER;
}

// Any other type, DT_UNKNOWN included, gives RM_KIND_OTHER. remove_item_cb does no data-server
// work for that kind and only unlinks the queued name.
uint32_t kind_of_dtype(unsigned char t) {
  switch (t) {
    case DT_REG: return RM_KIND_FILE;
    case DT_DIR: return RM_KIND_DIR;
    case DT_LNK: return RM_KIND_SYMLINK;
    default: return RM_KIND_OTHER;
  }
}

void draw_name(rm_mgr *m, char out[RM_QUEUE_NAME_LEN + 1]) {
  std::lock_guard<std::mutex> g(m->rand_mu);
  // The 64-bit draw is printed as 16 zero-padded hex digits. For example, 0x1f becomes
  // "000000000000001f".
  snprintf(out, RM_QUEUE_NAME_LEN + 1, "%016lx", (unsigned long)m->rand());
}

// Moves `name` of `dirfd` into the queue directory under a fresh name.
int rename_to_queue_dir(rm_mgr *m, int dirfd, const char *name, rm_item *item) {
  for (;;) {
    draw_name(m, item->name);
    // RENAME_NOREPLACE makes a clash with an existing queued name fail with -EEXIST, and the loop
    // then draws a new name. Success or any other error returns at once.
    int rc = tuvo_rename_at(dirfd, name, m->qfd, item->name, RENAME_NOREPLACE);
    if (rc != -EEXIST) return rc;
  }
}

// The queued object, pinned and locked; a failure is critical.
int lock_queued(rm_mgr *m, const rm_item *item, mds_fs_object **out) {
  // lookup_at pins the object. A failure goes through mds_critical, which ends the process unless
  // the mode is MDS_CRIT_RETURN.
  int rc = lookup_at(m->v, m->qfd, item->name, out);
  if (rc < 0) {
    mds_critical("Failed to lookup object from remove queue with inode=%lu: %s (errno %d)",
                 (unsigned long)item->ino, strerror(-rc), -rc);
    return rc;
  }
  mds_fs_object_lock(*out);
  return 0;
}

// This undoes lock_queued in reverse order.
void unlock_queued(mds_fs_object *obj) {
  mds_fs_object_unlock(obj);
  mds_fs_object_unpin(obj);
}

// Fresh from the file: another name's removal changed the link count
// behind the cache.
int read_attrs(mds_fs_object *obj, const rm_item *item, uint32_t mask, mds_attrs *out) {
  *out = {};
  // Invalidating these attributes makes the next get read the link count from the file, not from
  // the cache.
  mds_fs_object_attr_invalidate_cache(obj, MDS_ATTR_NLINK | MDS_ATTR_CTIME);
  int rc = mds_fs_object_attr_get(obj, out, mask);
  if (rc < 0)
    mds_critical("Failed to get attributes of object from remove queue with inode=%lu: %s (errno %d)",
                 (unsigned long)item->ino, strerror(-rc), -rc);
  return rc;
}

// Flags a queued object (M1). True when the item needs no queue work.
bool soft_remove(rm_mgr *m, rm_item *item) {
  // A directory was already removed with rmdir, so only its cached object is flagged and dropped,
  // and true tells the caller to free the item. Every other kind returns false, so its item is
  // queued even after a failed lookup.
  tuvo_volume *v = m->v;
  if (item->kind == RM_KIND_DIR) {
    if (mds_fs_object *obj = mds_cache_lookup(v->cache, item->ino)) {
      mds_fs_object_set_flags(obj, MDS_OBJ_REMOVED);
      mds_cache_remove(v->cache, obj);
      mds_fs_object_unpin(obj);
    }
    return true;
  }
  mds_fs_object *obj;
  if (lock_queued(m, item, &obj) < 0) return false;
  mds_attrs a;
  if (read_attrs(obj, item, MDS_ATTR_NLINK, &a) < 0) {
    unlock_queued(obj);
    return false;
  }
  uint32_t c = 1;
  // Only objects with two or more links are counted. For example, with nlink 3 the queued names
  // count 1, 2 and 3, and the third equals nlink, so that item is marked last. With nlink 1, c
  // stays 1 and the single name is last.
  if (a.nlink >= 2) {
    QOV_ASSERT(item->kind != RM_KIND_DIR);
    std::lock_guard<std::mutex> g(m->map_mu);
    c = ++m->queued_names[item->ino];
    item->flags |= RM_ITEM_COUNTED;
  }
  if (a.nlink == c) {
    mds_fs_object_set_flags(obj, MDS_OBJ_REMOVED);
    item->flags |= RM_ITEM_LAST;
    qov_log(QOV_LOG_DEBUG, "[%lu] Inode %lu marked removed", (unsigned long)v->id, (unsigned long)item->ino);
  }
  unlock_queued(obj);
  return false;
}

// Polls the vDisk's usage soon: its data file went. On the event loop.
void schedule_usage_update(tuvo_volume *v, uint16_t index) {
  if (!v->usage || !v->loop) return;
  // If entering the loop fails, the refresh is skipped.
  if (qov_move_to_coroutine(v->loop) < 0) return;
  vusage_schedule_vdisk_update(v->usage, index);
  qov_move_from_coroutine();
}

// The data-server side of a queued regular file: 0, or the call's error.
int remove_file_data(rm_mgr *m, mds_fs_object *obj, rm_item *item, const tuvo_cancel_token *token) {
  tuvo_volume *v = m->v;
  mds_attrs a;
  int rc = read_attrs(obj, item, MDS_ATTR_VDISK | MDS_ATTR_NLINK, &a);
  if (rc < 0) return rc;
  // (M3): the only name left is the last, whatever the item said.
  if (!(item->flags & RM_ITEM_LAST) && a.nlink < 2) {
    item->flags |= RM_ITEM_LAST;
    mds_fs_object_set_flags(obj, MDS_OBJ_REMOVED);
  }
  if (item->flags & RM_ITEM_LAST) {
    qov_log(QOV_LOG_DEBUG, "[%lu] Removing file %lu from DS", (unsigned long)v->id, (unsigned long)item->ino);
    rc = remove_on_ds(v, item->ino, &a, nullptr, 0, token);
    if (rc == -ENOENT) rc = 0;  // (M2)
    if (rc == 0) schedule_usage_update(v, a.vdisk_index);
    return rc;
  }
  // The count sent to the data server is one less. For example, 3 links become 2 because this
  // queued name is going away.
  a.nlink -= 1;
  rc = update_nlinks_on_ds(v, item->ino, &a, nullptr, 0, token);
  return rc == -ENOENT ? 0 : rc;  // (M2)
}

// On any failure the item is not freed and remains with the queue, whose retry delay
// rm_mgr_set_retry_ms sets. On success the item is deleted here.
int remove_item_cb(rm_item *item, const tuvo_cancel_token *token, void *ctx) {
  auto *m = static_cast<rm_mgr *>(ctx);
  tuvo_volume *v = m->v;
  QOV_ASSERT(item->kind != RM_KIND_DIR);
  mds_fs_object *obj;
  int rc = lock_queued(m, item, &obj);
  if (rc < 0) return rc;
  if (item->kind == RM_KIND_FILE) rc = remove_file_data(m, obj, item, token);
  if (rc == 0) {
    qov_log(QOV_LOG_DEBUG, "[%lu] Removing entry \"%s\" (inode %lu) from remove queue", (unsigned long)v->id,
            item->name, (unsigned long)item->ino);
    // The queued name is unlinked only after the data-server work succeeded. After a crash the
    // entry is still in "q", and rm_mgr_recover repeats the work, which (M2) makes harmless.
    rc = tuvo_unlink_at(m->qfd, item->name, 0);
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "[%lu] Failed to remove entry \"%s\" (inode %lu) from remove queue",
              (unsigned long)v->id, item->name, (unsigned long)item->ino);
  }
  if (rc < 0) {
    unlock_queued(obj);
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to remove \"%s\" from remove queue: %s (errno %d)", (unsigned long)v->id,
            item->name, strerror(-rc), -rc);
    return rc;
  }
  // Unlinking the queued name changed the link count and ctime, so the cached values are dropped.
  mds_fs_object_attr_invalidate_cache(obj, MDS_ATTR_NLINK | MDS_ATTR_CTIME);
  if (item->flags & RM_ITEM_COUNTED) {
    std::lock_guard<std::mutex> g(m->map_mu);
    auto it = m->queued_names.find(item->ino);
    QOV_ASSERT(it != m->queued_names.end() && it->second >= 1);
    if (--it->second == 0) m->queued_names.erase(it);
  }
  // The object leaves the cache before it is unlocked.
  if (item->flags & RM_ITEM_LAST) mds_cache_remove(v->cache, obj);
  unlock_queued(obj);
  delete item;
  return 0;
}

// Only the items are freed. Their entries in "q" stay on disk.
void free_items(qov_list *items) {
  while (!qov_list_empty(items)) {
    qov_list *n = items->next;
    qov_list_del(n);
    delete qov_list_entry(n, rm_item, link);
  }
}

}  // namespace

int rm_mgr_create(int remove_dirfd, struct tuvo_volume *v, struct rm_mgr **out) {
  auto *m = new (std::nothrow) rm_mgr;
  if (!m) return -ENOMEM;
  m->v = v;
  std::random_device dev;
  // Two 32-bit draws from random_device are combined into one 64-bit seed.
  m->rand.seed((uint64_t(dev()) << 32) | dev());
  int rc = rm_queue_create(v->aux, remove_item_cb, m, &m->queue);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to create remove queue: %s (errno %d)", (unsigned long)v->id,
            strerror(-rc), -rc);
    delete m;
    return rc;
  }
  rc = tuvo_mkdir_at(remove_dirfd, RM_QUEUE_DIR, RM_QUEUE_DIR_MODE);
  // On a restart, "q" already exists.
  if (rc == -EEXIST) rc = 0;
  // The mode of every start: the umask, or an older start, may have narrowed it.
  if (rc == 0) rc = tuvo_chmod_at(remove_dirfd, RM_QUEUE_DIR, RM_QUEUE_DIR_MODE, 0);
  if (rc == 0) rc = tuvo_open_at(remove_dirfd, RM_QUEUE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &m->qfd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to open remove queue directory: %s (errno %d)", (unsigned long)v->id,
            strerror(-rc), -rc);
    // rm_mgr_destroy handles the half-built manager. A qfd that is still -1 is not closed.
    rm_mgr_destroy(m);
    return rc;
  }
  *out = m;
  return 0;
}

void rm_mgr_destroy(struct rm_mgr *m) {
  if (!m) return;
  qov_list rest;
  qov_list_init(&rest);
  // The queue hands back its unfinished items in `rest`.
  rm_queue_destroy(m->queue, &rest);
  free_items(&rest);
  if (m->qfd >= 0) tuvo_close_fd(m->qfd);
  delete m;
}

// Each entry of "q" becomes an item. soft_remove rebuilds the counts and the removed flags as it
// goes. The batch is submitted only after the whole directory was read, and only then is the
// manager marked recovered.
int rm_mgr_recover(struct rm_mgr *m) {
  tuvo_volume *v = m->v;
  qov_log(QOV_LOG_INFO, "[%lu] Recovering remove queue for volume \"%s\"", (unsigned long)v->id, v->name);
  qov_list items;
  qov_list_init(&items);
  int examined = 0;
  tuvo_readdir rd;
  tuvo_readdir_init(&rd, m->qfd);
  int rc = tuvo_readdir_seek(&rd, 0);
  const dirent64 *de = nullptr;
  // The loop ends when the read fails (rc < 0) or at the end of the directory (de null).
  while (rc == 0 && (rc = tuvo_readdir_next(&rd, &de)) == 0 && de) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    // This count includes the entries skipped below for over-long names.
    examined++;
    size_t len = strlen(de->d_name);
    if (len > RM_QUEUE_NAME_LEN) {
      qov_log(QOV_LOG_WARN, "[%lu] Found entry with too long name in remove queue: \"%s\", ignoring",
              (unsigned long)v->id, de->d_name);
      continue;
    }
    auto *item = new rm_item{};
    item->kind = kind_of_dtype(de->d_type);
    item->ino = de->d_ino;
    memcpy(item->name, de->d_name, len + 1);
    if (soft_remove(m, item))
      delete item;
    else
      qov_list_add_tail(&items, &item->link);
  }
  tuvo_readdir_fini(&rd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to read remove queue directory: %s (errno %d)", (unsigned long)v->id,
            strerror(-rc), -rc);
    free_items(&items);
    return rc;
  }
  rm_queue_submit(m->queue, &items);
  m->recovered = true;
  qov_log(QOV_LOG_INFO, "[%lu] Recovered %d remove queue entries for volume \"%s\"", (unsigned long)v->id,
          examined, v->name);
  return 0;
}

int rm_mgr_unlink(struct rm_mgr *m, int dirfd, const char *name, struct qov_list *pending) {
  QOV_ASSERT(m->recovered);
  struct stat st;
  // AT_SYMLINK_NOFOLLOW stats the symlink itself, so a symlink is queued as RM_KIND_SYMLINK.
  int rc = tuvo_stat_at(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
  if (rc < 0) return rc;
  auto *item = new (std::nothrow) rm_item{};
  if (!item) return -ENOMEM;
  item->kind = kind_of_mode(st.st_mode);
  item->ino = st.st_ino;
  // A directory is removed at once rather than renamed. Its item is still appended so that
  // rm_mgr_finish_unlink can flag the cached object.
  if (item->kind == RM_KIND_DIR)
    rc = tuvo_unlink_at(dirfd, name, AT_REMOVEDIR);
  else
    rc = rename_to_queue_dir(m, dirfd, name, item);
  if (rc < 0) {
    delete item;
    return rc;
  }
  qov_list_add_tail(pending, &item->link);
  return 0;
}

void rm_mgr_finish_unlink(struct rm_mgr *m, struct qov_list *pending) {
  qov_list work;
  qov_list_init(&work);
  // Items that soft_remove reports done are freed here, and the rest go to the queue in a single
  // submit.
  while (!qov_list_empty(pending)) {
    qov_list *n = pending->next;
    qov_list_del(n);
    auto *item = qov_list_entry(n, rm_item, link);
    if (soft_remove(m, item))
      delete item;
    else
      qov_list_add_tail(&work, n);
  }
  rm_queue_submit(m->queue, &work);
}

int rm_mgr_unlink_sync(struct rm_mgr *m, int dirfd, const char *name) {
  qov_list pending;
  qov_list_init(&pending);
  int rc = rm_mgr_unlink(m, dirfd, name, &pending);
  // The finish runs even after a failure, since a failed unlink appended nothing.
  rm_mgr_finish_unlink(m, &pending);
  return rc;
}

int rm_mgr_unlink_all_sync(struct rm_mgr *m, int dirfd) {
  // The names first: renaming entries out of a directory while reading it
  // could skip some.
  std::vector<std::string> names;
  tuvo_readdir rd;
  tuvo_readdir_init(&rd, dirfd);
  int rc = tuvo_readdir_seek(&rd, 0);
  const dirent64 *de = nullptr;
  // The names are collected first and taken only after the read is finished.
  while (rc == 0 && (rc = tuvo_readdir_next(&rd, &de)) == 0 && de)
    if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) names.emplace_back(de->d_name);
  tuvo_readdir_fini(&rd);
  if (rc < 0) return rc;
  qov_list pending;
  qov_list_init(&pending);
  int taken = 0;
  for (const std::string &n : names) {
    rc = rm_mgr_unlink(m, dirfd, n.c_str(), &pending);
    if (rc < 0) break;
    taken++;
  }
  rm_mgr_finish_unlink(m, &pending);
  // For example, with 5 names where the third fails, the two taken are finished and the third's
  // -errno is returned.
  return rc < 0 ? rc : taken;
}

int rm_mgr_queue_dir(struct rm_mgr *m) { return m->qfd; }

void rm_mgr_set_retry_ms(struct rm_mgr *m, uint32_t ms) { rm_queue_set_retry_ms(m->queue, ms); }
