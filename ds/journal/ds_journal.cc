// The data journal of a vDisk (see ds_journal.h).
#include "ds/journal/ds_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "common/ring_journal/ring_journal.h"
#include "common/ring_journal/ringj_lsn_floor.h"
#include "ds/journal/ringj_coro.h"
#include "qov_io/assert.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/log.h"

struct ds_journal {
  ds_journal_params params;
  ringj *rj = nullptr;  // open ring journal
  bool writable = false;
  ringj_lsn_floor floor = {};  // (J1); open while writable
  qov_co_mutex append_mu;      // an append: its LSN reserved, then used
  ds_checkpointer *cp = nullptr;
};

namespace {

// File names are at most 255 bytes.
constexpr size_t kNameSize = 256;

// What a replay callback needs.
struct replay_ctx {
  ds_journal_replay_fn fn;
  ds_vdisk *v;
};

int replay_fn_wrapper(uint64_t lsn, const void *data, uint32_t len, void *arg) {
  auto *c = static_cast<replay_ctx *>(arg);
  return c->fn(data, len, lsn, c->v);
}

// 0 when `file` exists below `dirfd`, else -errno. In a coroutine.
int co_file_exists(int dirfd, const char *file) {
  return qov_co_off_loop([&] {
    struct stat st;
    return fstatat(dirfd, file, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  });
}

// Mode READ: the existing journal, or -ENOENT when there is nothing to
// replay. The backend is the journal's once it opened, else freed here.
int co_open_for_reading(ds_journal *j, int dirfd, const char *file, ringj_backend *be) {
  int rc = co_file_exists(dirfd, file);
  if (rc == 0) rc = ringj_open(dirfd, file, true, nullptr, nullptr, be, &j->rj);
  if (rc == 0) return 0;
  ringj_backend_destroy(be);
  if (rc == -ENODATA) {
    // An empty file: a creation that stopped before its header. It holds no
    // record; opened for writing it is initialised.
    qov_log(QOV_LOG_INFO, "Journal file %s holds no records yet", file);
    rc = -ENOENT;
  }
  return rc;
}

void co_close_floor(ds_journal *j) {
  if (!j->floor.file) return;
  qov_co_off_loop([&] {
    ringj_lsn_floor_close(&j->floor);
    return 0;
  });
}

// Modes NORMAL and RESET: the floor first, so that a journal made anew
// starts above it (J1); then the journal, created when missing, at the
// configured size where it can be. The backend as in co_open_for_reading.
int co_open_for_writing(ds_journal *j, int dirfd, int floor_dirfd, const char *file, int mode,
                        ringj_backend *be) {
  if (mode == DS_JOURNAL_MODE_RESET) {
    int rc = qov_co_unlinkat(dirfd, file, 0);
    if (rc < 0 && rc != -ENOENT) {
      qov_log(QOV_LOG_ERROR, "Failed to remove existing journal file %s: %s (errno %d)", file, strerror(-rc), -rc);
      ringj_backend_destroy(be);
      return rc;
    }
  }
  int rc = qov_co_off_loop(
      [&] { return ringj_lsn_floor_open(&j->floor, floor_dirfd, DS_JOURNAL_FLOOR_NAME, DS_JOURNAL_LSN_STEP); });
  if (rc < 0) {
    ringj_backend_destroy(be);
    return rc;
  }
  const uint64_t size = j->params.journal_size / DS_JOURNAL_BLOCK_SIZE * DS_JOURNAL_BLOCK_SIZE;
  ringj_create_params create = {DS_JOURNAL_BLOCK_SIZE, size, DS_JOURNAL_FILE_MODE, ringj_lsn_floor_start(&j->floor)};
  ringj_options opts = {DS_JOURNAL_MAX_RECORD};
  rc = ringj_open(dirfd, file, false, &create, &opts, be, &j->rj);
  if (rc < 0) {
    ringj_backend_destroy(be);
    co_close_floor(j);
    return rc;
  }
  rc = ringj_resize(j->rj, size);
  if (rc == -EBUSY) {
    qov_log(QOV_LOG_WARN, "Cannot resize journal file at the moment: file is busy");
    rc = 0;
  } else if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to resize journal file to %lu bytes: %s (errno %d)", (unsigned long)size,
            strerror(-rc), -rc);
    ringj_close(j->rj);
    j->rj = nullptr;
    co_close_floor(j);
    return rc;
  }
  j->writable = true;
  return 0;
}

}  // namespace

int ds_journal_create_instance(const ds_journal_params *params, ds_journal **out) {
  auto *j = new (std::nothrow) ds_journal;
  if (!j) return -ENOMEM;
  j->params = *params;
  qov_co_mutex_init(&j->append_mu);
  *out = j;
  return 0;
}

void ds_journal_destroy_instance(ds_journal *j) {
  if (!j) return;
  QOV_ASSERT(!j->rj);
  qov_co_mutex_fini(&j->append_mu);
  delete j;
}

int ds_journal_co_open(ds_journal *j, int dirfd, int floor_dirfd, const char *name, int mode) {
  QOV_ASSERT(!j->rj);
  QOV_ASSERT(mode >= DS_JOURNAL_MODE_READ && mode <= DS_JOURNAL_MODE_RESET);
  char file[kNameSize];
  if (size_t(snprintf(file, sizeof file, "%s.rjournal", name)) >= sizeof file) return -ENAMETOOLONG;
  ringj_backend *be = nullptr;
  int rc = ringj_coro_backend_create(&be);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create ring journal backend: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  rc = mode == DS_JOURNAL_MODE_READ ? co_open_for_reading(j, dirfd, file, be)
                               : co_open_for_writing(j, dirfd, floor_dirfd, file, mode, be);
  if (rc < 0 && !(mode == DS_JOURNAL_MODE_READ && rc == -ENOENT))
    qov_log(QOV_LOG_ERROR, "Failed to open ring journal %s: %s (errno %d)", file, strerror(-rc), -rc);
  return rc;
}

void ds_journal_co_close(ds_journal *j) {
  QOV_ASSERT(!j->cp);
  if (!j->rj) return;
  int rc = ringj_close(j->rj);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to close journal: %s (errno %d)", strerror(-rc), -rc);
  j->rj = nullptr;
  j->writable = false;
  co_close_floor(j);
}

bool ds_journal_is_open(const ds_journal *j) { return j->rj != nullptr; }

bool ds_journal_is_writable(const ds_journal *j) { return j->writable; }

uint64_t ds_journal_get_last_lsn(const ds_journal *j) { return j->rj ? ringj_get_last_lsn(j->rj) : 0; }

int ds_journal_co_replay(ds_journal *j, ds_journal_replay_fn fn, ds_vdisk *v) {
  QOV_ASSERT(j->rj);
  replay_ctx ctx = {fn, v};
  return ringj_replay(j->rj, replay_fn_wrapper, &ctx);
}

int ds_journal_co_add_record(ds_journal *j, const void *data, size_t len, uint64_t *lsn) {
  iovec iov = {const_cast<void *>(data), len};
  return ds_journal_co_add_recordv(j, 1, &iov, lsn);
}

int ds_journal_co_add_recordv(ds_journal *j, unsigned int count, const struct iovec *iov, uint64_t *lsn) {
  QOV_ASSERT(j->writable);
  // Appends wait for the journal's lock one by one anyway; under append_mu
  // the LSN reserved is still the next one when the record goes in (J1).
  qov_co_mutex_lock(&j->append_mu);
  uint64_t next = ringj_get_last_lsn(j->rj) + 1;
  int rc = 0;
  if (next > j->floor.reserved) rc = qov_co_off_loop([&] { return ringj_lsn_floor_reserve(&j->floor, next); });
  if (rc == 0) rc = ringj_add_recordv(j->rj, count, iov, lsn);
  qov_co_mutex_unlock(&j->append_mu);
  return rc;
}

int ds_journal_co_start_checkpointer(ds_journal *j, ds_journal_fsync_fn fn, ds_vdisk *v) {
  QOV_ASSERT(j->writable && !j->cp);
  return ds_checkpointer_create(j->rj, fn, v, j->params.checkpoint_interval_ms, &j->cp);
}

void ds_journal_co_stop_checkpointer(ds_journal *j) {
  if (!j->cp) return;
  int rc = ds_checkpointer_co_create_checkpoint(j->cp);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Failed to create final checkpoint before shutdown: %s (errno %d)", strerror(-rc), -rc);
  ds_checkpointer_co_destroy(j->cp);
  j->cp = nullptr;
}

void ds_journal_add_to_dirty_set(ds_journal *j, uint64_t file_id, uint64_t lsn) {
  QOV_ASSERT(j->cp);
  ds_checkpointer_add_to_dirty_set(j->cp, file_id, lsn);
}

void ds_journal_remove_from_dirty_set(ds_journal *j, uint64_t file_id) {
  QOV_ASSERT(j->cp);
  ds_checkpointer_remove_from_dirty_set(j->cp, file_id);
}

