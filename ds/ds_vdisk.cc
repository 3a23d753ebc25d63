#include "ds/ds_vdisk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "common/tuvo_fs.h"
#include "ds/ds_data_path.h"
#include "ds/ds_internal.h"
#include "ds/journal/ds_journal.h"
#include "qov_io/assert.h"
#include "qov_io/co_file.h"
#include "qov_io/log.h"

uint64_t ds_journaled_file_get_sync_lsn(const struct ds_vdisk *v, const uint64_t *replay_lsn) {
  if (replay_lsn) return *replay_lsn;
  return v->journal ? ds_journal_get_last_lsn(v->journal) : 0;
}

static int cache_get(struct ds_vdisk *v, uint64_t file_id, struct ds_file **out) {
  struct ds_file_handle *h;
  int rc = ds_file_cache_co_get(v->cache, file_id, &h);
  if (rc == 0) *out = ds_file_from_handle(h);
  return rc;
}

// Releases an object whose open or create failed; it goes first when the
// cache makes room.
static void put_cold(struct ds_vdisk *v, struct ds_file *f) {
  ds_file_cache_make_cold(v->cache, &f->h);
  ds_file_cache_co_put(v->cache, &f->h);
}

int ds_vdisk_co_get_data_file(struct ds_vdisk *v, uint64_t file_id, struct ds_file **out) {
  struct ds_file *f = nullptr;
  int rc = cache_get(v, file_id, &f);
  if (rc < 0) return rc;
  if (!ds_file_is_open(f)) {
    char path[DS_DATA_FILE_PATH_SIZE];
    make_data_file_path_ex(file_id, path, sizeof(path), false);
    rc = ds_file_co_open(f, v->data_fd, path);
    if (rc < 0) {
      put_cold(v, f);
      return rc;
    }
  }
  *out = f;
  return 0;
}

void ds_vdisk_co_put_data_file(struct ds_vdisk *v, struct ds_file *f) { ds_file_cache_co_put(v->cache, &f->h); }

// fsyncs the directory `dir` below `data_fd`; on a file-job thread.
// *opened tells which step failed.
static int sync_dir(int data_fd, const char *dir, bool *opened) {
  int fd;
  *opened = false;
  int rc = tuvo_open_at(data_fd, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, &fd);
  if (rc < 0) return rc;
  *opened = true;
  rc = tuvo_sync_fd(fd);
  tuvo_close_fd(fd);
  return rc;
}

// The create's directory sync: a name whose durability is unknown cannot
// be answered for.
static void co_sync_new_name_or_die(struct ds_vdisk *v, const char *dir) {
  bool opened;
  int fd = v->data_fd;
  int rc = qov_co_off_loop([&] { return sync_dir(fd, dir, &opened); });
  if (rc == 0) return;
  qov_log(QOV_LOG_ERROR, opened ? "Failed to sync directory %s: %s (errno %d)"
                                : "Failed to open directory %s: %s (errno %d)",
          dir, strerror(-rc), -rc);
  qov_fatal("Failed to sync data file directory: %s (errno %d)", strerror(-rc), -rc);
}

int ds_vdisk_co_create_data_file(struct ds_vdisk *v, uint64_t file_id, const struct ds_attrs *attrs, bool sync_dir,
                                 struct ds_file **out) {
  struct ds_file *f = nullptr;
  int rc = cache_get(v, file_id, &f);
  if (rc < 0) return rc;
  if (ds_file_is_open(f)) {
    ds_file_cache_co_put(v->cache, &f->h);
    return -EEXIST;
  }
  uint64_t revision = ds_journaled_file_get_sync_lsn(v, nullptr);
  char path[DS_DATA_FILE_PATH_SIZE], dir[DS_DATA_FILE_PATH_SIZE];
  make_data_file_path_ex(file_id, path, sizeof(path), false);
  make_data_file_path_ex(file_id, dir, sizeof(dir), true);
  qov_log(QOV_LOG_DEBUG, "inode=%lu vdisk_id=%016lx creating %s", (unsigned long)file_id, (unsigned long)v->id,
          path);
  rc = ds_file_co_create(f, v->data_fd, path, attrs, revision);
  if (rc == -ENOENT) {
    // The preheater has not made this directory yet.
    int fd = v->data_fd;
    rc = qov_co_off_loop([&] { return ds_make_data_dir(fd, dir); });
    if (rc == 0) rc = ds_file_co_create(f, v->data_fd, path, attrs, revision);
  }
  if (rc < 0) {
    put_cold(v, f);
    return rc;
  }
  if (sync_dir) co_sync_new_name_or_die(v, dir);
  *out = f;
  return 0;
}

int ds_vdisk_co_remove_data_file(struct ds_vdisk *v, uint64_t file_id) {
  struct ds_file *f = nullptr;
  int rc = cache_get(v, file_id, &f);
  if (rc < 0) return rc;
  char path[DS_DATA_FILE_PATH_SIZE];
  make_data_file_path_ex(file_id, path, sizeof(path), false);
  rc = ds_file_co_unlink(f, v->data_fd, path);
  if (rc == 0 || rc == -ENOENT) ds_file_cache_remove(v->cache, &f->h);
  ds_file_cache_co_put(v->cache, &f->h);
  // Its journaled changes need no fsync any more; the removal's own record
  // (or the directory sync without one) makes the unlink durable.
  if (rc == 0 && ds_vdisk_journal_open(v)) ds_journal_remove_from_dirty_set(v->journal, file_id);
  return rc;
}

int ds_vdisk_co_sync_data_file_dir(struct ds_vdisk *v, uint64_t file_id) {
  char dir[DS_DATA_FILE_PATH_SIZE];
  make_data_file_path_ex(file_id, dir, sizeof(dir), true);
  bool opened;
  int fd = v->data_fd;
  int rc = qov_co_off_loop([&] { return sync_dir(fd, dir, &opened); });
  if (rc < 0 && !(rc == -ENOENT && !opened))  // a directory never made: callers decide
    qov_log(QOV_LOG_WARN, opened ? "Failed to sync \"%s\": %s (errno %d)" : "Failed to open \"%s\": %s (errno %d)",
            dir, strerror(-rc), -rc);
  return rc;
}

int ds_vdisk_co_fsync_files(const struct ds_dirty_set *set, uint64_t lsn, struct ds_vdisk *v) {
  int files = 0, dirs = 0, rc = 0;
  for (uint64_t id : set->ids) {
    ds_file *f = nullptr;
    rc = ds_vdisk_co_get_data_file(v, id, &f);
    if (rc == -ENOENT) {
      // Removed: its directory holds the removal. A directory that does
      // not exist holds no name (a REMOVE of a file never made).
      rc = ds_vdisk_co_sync_data_file_dir(v, id);
      if (rc == -ENOENT) rc = 0;
      if (rc < 0) {
        qov_log(QOV_LOG_ERROR,
                "Failed to sync data file directory for removed file inode=%lu vdisk_id=%016lx: %s (errno %d)",
                (unsigned long)id, (unsigned long)v->id, strerror(-rc), -rc);
        break;
      }
      dirs++;
      continue;
    }
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to open data file inode=%lu vdisk_id=%016lx for fsync: %s (errno %d)",
              (unsigned long)id, (unsigned long)v->id, strerror(-rc), -rc);
      break;
    }
    // Revision `lsn` covers every record of the file in the set (ds_checkpointer.h).
    rc = ds_journaled_file_co_sync(f, lsn);
    ds_vdisk_co_put_data_file(v, f);
    if (rc < 0) break;
    files++;
  }
  if (files > 0 || dirs > 0)
    qov_log(QOV_LOG_DEBUG, "Fsynced %d data file(s) and %d dir(s) up to LSN %lu on vDisk %016lx", files, dirs,
            (unsigned long)lsn, (unsigned long)v->id);
  return rc;
}
