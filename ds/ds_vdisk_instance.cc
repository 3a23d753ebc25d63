// Life cycle of a vDisk instance (see ds_vdisk.h).
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "common/tuvo_cancel.h"
#include "common/tuvo_cluster_version.h"
#include "common/tuvo_co_permit.h"
#include "common/tuvo_fs.h"
#include "common/tuvo_vdisk_layout.h"
#include "ds/ds_async_repl.h"
#include "ds/ds_repl_queue.h"
#include "ds/ds_repl_recovery.h"
#include "ds/ds_space_mgr.h"
#include "ds/ds_vdisk.h"
#include "ds/ds_vdisk_control.h"
#include "ds/ds_vdisk_mgr.h"
#include "ds/journal/ds_journal.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/co_file.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

// Pre-heating waits for one of the host's permits (shared with recovery)
// and then runs on a file-job thread; cancellation ends either wait.
int preheat_co(void *arg) {
  // The permit comes first, so pre-heating across the host runs only as far as the shared pool
  // allows. When the wait fails, as it does once stop_preheater cancels the context, the coroutine
  // returns holding no permit and so releases none.
  auto *v = static_cast<ds_vdisk *>(arg);
  if (tuvo_co_permit_pool_acquire_cancelable(v->permits) < 0) return 0;
  // These values are copied into locals that the lambda reads by reference on the file-job thread
  // while this coroutine waits in qov_co_off_loop.
  const tuvo_cancel_token *token = tuvo_cancel_ctrl_get_token(v->preheat_cancel);
  uint64_t id = v->id;
  int data_fd = v->data_fd, control_fd = v->control_fd;
  qov_co_off_loop([&] {
    ds_vdisk_preheat(id, data_fd, control_fd, token);
    return 0;
  });
  // Reached after a finished pre-heat and after a cancelled one alike, since ds_vdisk_preheat
  // returns in both cases; the permit goes back for recovery or another vDisk.
  tuvo_co_permit_pool_release(v->permits);
  return 0;
}

// Returns 0 even when the coroutine could not be made, so ds_vdisk_co_init never fails here.
// Whatever was created stays in v for stop_preheater to free.
int start_preheater(ds_vdisk *v) {
  qov_process *p = qov_current_process();
  v->preheat_cancel = tuvo_cancel_ctrl_create();
  v->preheat_ctx = qov_cctx_create(p, nullptr);
  int rc = v->preheat_ctx ? qov_co_create(p, preheat_co, v, v->preheat_ctx, &v->preheat_co) : -ENOMEM;
  if (rc < 0) {
    // Not fatal: creates make the directories they need.
    qov_log(QOV_LOG_ERROR, "Failed to start pre-heating of vDisk %016" PRIx64 ": %s (errno %d)", v->id,
            strerror(-rc), -rc);
    v->preheat_co = nullptr;
  }
  return 0;
}

// Order matters. The token is cancelled so ds_vdisk_preheat stops between directories, and the
// context is cancelled so a wait for a permit ends. Only then is the coroutine joined, and the
// context and control are freed after the join because the coroutine still reads them. Every step
// checks for null, so this also undoes a half-failed start, and a second call does nothing.
void stop_preheater(ds_vdisk *v) {
  if (v->preheat_cancel) tuvo_cancel_ctrl_cancel(v->preheat_cancel);
  if (v->preheat_ctx) qov_cctx_cancel(v->preheat_ctx);
  if (v->preheat_co) qov_co_join(v->preheat_co);
  if (v->preheat_ctx) qov_cctx_put(v->preheat_ctx);
  if (v->preheat_cancel) tuvo_cancel_ctrl_destroy(v->preheat_cancel);
  v->preheat_co = nullptr;
  v->preheat_ctx = nullptr;
  v->preheat_cancel = nullptr;
}

// ---- Journal ------------------------------------------------------------------------

constexpr const char *kJournalName = "ds";

// Opens the journal for writing in `mode` (normal or reset).
int co_open_journal_for_writing(ds_vdisk *v, int mode) {
  int rc = ds_journal_co_open(v->journal, v->journal_fd, v->control_fd, kJournalName, mode);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Failed to create or overwrite journal for vDisk %016" PRIx64 ": %s (errno %d)", v->id,
            strerror(-rc), -rc);
  return rc;
}

// A journal that is damaged, by the vDisk's journal_error_mode.
int co_handle_corrupted_journal(ds_vdisk *v) {
  qov_log(QOV_LOG_ERROR, "Failed to replay journal for vDisk %016" PRIx64 ": journal file is corrupted", v->id);
  // Example: with mode 2 the damaged journal is closed and reopened in reset mode, so the mount
  // goes on with an empty journal. With mode 0, or any value outside 0..2, the mount gets
  // -ENOTRECOVERABLE.
  switch (v->journal_error_mode) {
    case DS_JOURNAL_READ_ONLY:
      // The journal stays as it is for inspection, open for reading if it
      // opened at all; reads go on, changes get status 9.
      qov_log(QOV_LOG_WARN, "Making vDisk read-only");
      ds_vdisk_co_make_read_only(v);
      return 0;
    case DS_JOURNAL_RESET:
      qov_log(QOV_LOG_WARN, "Resetting corrupted journal");
      ds_journal_co_close(v->journal);
      return co_open_journal_for_writing(v, DS_JOURNAL_MODE_RESET);
    default:
      ds_journal_co_close(v->journal);
      return -ENOTRECOVERABLE;
  }
}

// Steps of init up to the marker (see the head of ds_vdisk.h): the journal
// replayed and open for writing, or open for reading only. On failure the
// journal is closed.
int co_init_journal(ds_vdisk *v) {
  // State NONE means activation made no journal object, because the vDisk had no "ds/journal";
  // init then goes on with no replay and no checkpointer.
  if (v->journal_state == DS_JOURNAL_NONE) {
    qov_log(QOV_LOG_WARN, "Journal is not enabled for vDisk %016" PRIx64, v->id);
    return 0;
  }
  QOV_ASSERT(v->replay);
  // Replay waits until the cluster version reaches 1; below that, an existing journal is only
  // opened for reading.
  bool skip = tuvo_get_cluster_version() < 1;
  if (skip)
    qov_log(QOV_LOG_WARN, "Skipping journal replay for vDisk %016" PRIx64 " because cluster update is not complete",
            v->id);
  int rc = ds_journal_co_open(v->journal, v->journal_fd, v->control_fd, kJournalName, DS_JOURNAL_MODE_READ);
  // No journal file means nothing to replay, so a new one is opened for writing even when replay
  // is skipped.
  if (rc == -ENOENT) return co_open_journal_for_writing(v, DS_JOURNAL_MODE_NORMAL);
  // Skipped, the records stay for a later mount (V2). Opened for writing,
  // the first checkpoint would drop them unreplayed.
  if (rc == 0 && skip) return 0;
  bool opened = rc == 0;
  // From here rc holds the open's error if the open failed, or the replay's result if it opened,
  // so the branches below handle both cases. A clean replay closes the reading handle and reopens
  // the journal for writing.
  if (opened) rc = ds_journal_co_replay(v->journal, v->replay, v);
  if (rc == 0) {
    qov_log(QOV_LOG_INFO, "Journal replay for vDisk %016" PRIx64 " completed successfully", v->id);
    ds_journal_co_close(v->journal);
    return co_open_journal_for_writing(v, DS_JOURNAL_MODE_NORMAL);
  }
  // The ring journal checks every live record when it opens, so damage
  // shows at the open as often as in the replay.
  if (rc == -ENOTRECOVERABLE) return co_handle_corrupted_journal(v);
  if (opened)
    qov_log(QOV_LOG_ERROR, "Failed to replay journal for vDisk %016" PRIx64 ": %s (errno %d)", v->id, strerror(-rc),
            -rc);
  else
    qov_log(QOV_LOG_ERROR, "Failed to open journal for reading for vDisk %016" PRIx64 ": %s (errno %d)", v->id,
            strerror(-rc), -rc);
  ds_journal_co_close(v->journal);
  return rc;
}

// ---- Replication recovery -------------------------------------------------------------

int recovery_co(void *arg) {
  auto *v = static_cast<ds_vdisk *>(arg);
  qov_log(QOV_LOG_INFO, "Running replication recovery for vDisk %016" PRIx64, v->id);
  // v->recovery is set only while the run lasts and is cleared before the put. That is why
  // ds_vdisk_co_destroy_instance can assert it is null once stop_recovery has joined this
  // coroutine.
  ds_repl_recovery *r = ds_repl_recovery_create(v->data_path, v, v->queue);
  if (!r) {
    qov_log(QOV_LOG_ERROR, "Failed to create replication recovery for vDisk %016" PRIx64 ": %s (errno %d)", v->id,
            strerror(ENOMEM), ENOMEM);
    return 0;  // replication stays incomplete
  }
  v->recovery = r;
  // A waiting REPLICATE learns of the recovery with its reply.
  ds_repl_queue_co_cancel_waiting_consumers(v->queue);
  int rc = ds_repl_recovery_co_run(r);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Replication recovery for vDisk %016" PRIx64 " failed: %s (errno %d)", v->id,
            strerror(-rc), -rc);
  else
    qov_log(QOV_LOG_INFO, "Replication recovery for vDisk %016" PRIx64 " completed successfully", v->id);
  v->recovery = nullptr;
  // Only a run that returned 0 clears the flag, so after a failed recovery ds_vdisk_co_fini makes
  // no "replicated" marker.
  v->repl_incomplete = rc != 0;
  ds_repl_recovery_put(r);
  return 0;
}

// Until it succeeds, replication stays incomplete.
void start_recovery(ds_vdisk *v) {
  qov_process *p = qov_current_process();
  // The flag is set before the coroutine exists, so a recovery that could not even start still
  // keeps the marker from being written at unmount.
  v->repl_incomplete = 1;
  v->recovery_ctx = qov_cctx_create(p, nullptr);
  int rc = v->recovery_ctx ? qov_co_create(p, recovery_co, v, v->recovery_ctx, &v->recovery_co) : -ENOMEM;
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to start replication recovery of vDisk %016" PRIx64 ": %s (errno %d)", v->id,
            strerror(-rc), -rc);
    if (v->recovery_ctx) qov_cctx_put(v->recovery_ctx);
    v->recovery_ctx = nullptr;
    v->recovery_co = nullptr;
  }
}

void stop_recovery(ds_vdisk *v) {
  if (!v->recovery_ctx) return;
  qov_cctx_cancel(v->recovery_ctx);
  if (v->recovery_co) qov_co_join(v->recovery_co);
  qov_cctx_put(v->recovery_ctx);
  v->recovery_co = nullptr;
  v->recovery_ctx = nullptr;
}

}  // namespace

// The delayed replicator is destroyed first, as it was created from this cache and queue; the
// descriptors close last. Resetting the struct with -1 descriptors leaves it owning nothing.
void ds_vdisk_co_close_parts(ds_vdisk_parts *parts) {
  ds_async_repl_co_destroy(parts->async_repl);
  ds_file_cache_co_destroy(parts->cache);
  ds_repl_queue_destroy(parts->queue);
  ds_space_mgr_co_destroy(parts->space);
  ds_journal_destroy_instance(parts->journal);
  for (int fd : {parts->journal_fd, parts->control_fd, parts->data_fd})
    if (fd >= 0) tuvo_close_fd(fd);
  *parts = ds_vdisk_parts{};
  parts->data_fd = parts->control_fd = parts->journal_fd = -1;
}

// Takes over everything in parts. On failure it closes them itself; on success it moves them into
// v and empties parts. Either way the caller must not close parts again.
int ds_vdisk_co_create_instance(ds_vdisk_parts *parts, ds_vdisk **out) {
  qov_log(QOV_LOG_DEBUG, "Creating instance of DS vDisk %016" PRIx64, parts->id);
  auto *v = new (std::nothrow) ds_vdisk{};
  if (!v) {
    ds_vdisk_co_close_parts(parts);
    return -ENOMEM;
  }
  if (get_vdisk_internal_path(parts->id, TUVO_VDISK_DIR_DS_DATA, v->data_path, sizeof v->data_path) < 0) {
    delete v;
    ds_vdisk_co_close_parts(parts);
    return -ENAMETOOLONG;
  }
  v->id = parts->id;
  v->epoch = parts->epoch;
  v->data_fd = parts->data_fd;
  v->control_fd = parts->control_fd;
  v->journal_fd = parts->journal_fd;
  v->cache = parts->cache;
  v->space = parts->space;
  v->queue = parts->queue;
  v->async_repl = parts->async_repl;
  v->journal = parts->journal;
  v->replay = parts->replay;
  v->journal_error_mode = parts->journal_error_mode;
  v->io_depth = parts->io_depth;
  v->permits = parts->permits;
  v->journal_state = v->journal ? DS_JOURNAL_PRESENT : DS_JOURNAL_NONE;
  int rc = qov_aio_ctx_create(qov_current_process(), v->io_depth, &v->aio);
  if (rc < 0) v->aio = nullptr;  // -ENOSYS among others: plain coroutine I/O
  qov_co_rwlock_init(&v->lock);
  *parts = ds_vdisk_parts{};
  parts->data_fd = parts->control_fd = parts->journal_fd = -1;
  *out = v;
  return 0;
}

// The journal comes first because its replay can set changes_dropped, which decides below whether
// recovery starts. The marker is taken before the vDisk is mapped and serves writes, so a crash
// after this point leaves no marker and the next mount recovers.
int ds_vdisk_co_init(ds_vdisk *v) {
  int rc = co_init_journal(v);
  if (rc < 0) return rc;
  bool found = false;
  int control_fd = v->control_fd;
  rc = qov_co_off_loop([&] { return ds_vdisk_take_replicated_marker(control_fd, &found); });
  if (rc < 0) {
    ds_journal_co_close(v->journal);
    return rc;
  }
  // Example: a marker present with changes_dropped 0 means the last unmount was clean, so no
  // recovery runs. A missing marker, or one present with dropped changes, starts a recovery.
  if (!found) {
    qov_log(QOV_LOG_INFO, "vDisk %016" PRIx64 " is not fully replicated, starting replication recovery", v->id);
    start_recovery(v);
  } else if (v->changes_dropped) {
    // The replay could not queue every change it applied.
    qov_log(QOV_LOG_INFO, "vDisk %016" PRIx64 " replayed changes it could not queue, starting replication recovery",
            v->id);
    v->changes_dropped = 0;
    start_recovery(v);
  }
  // Only a writable journal gets a checkpointer and state OPEN. If starting it fails, the recovery
  // started above is stopped and the journal is closed.
  if (v->journal && ds_journal_is_writable(v->journal)) {
    rc = ds_journal_co_start_checkpointer(v->journal, ds_vdisk_co_fsync_files, v);
    if (rc < 0) {
      stop_recovery(v);
      ds_journal_co_close(v->journal);
      return rc;
    }
    v->journal_state = DS_JOURNAL_OPEN;
  }
  return start_preheater(v);
}

// Background work stops before the journal closes, and the marker comes last. It is written only
// when recovery succeeded, nothing was dropped and the queue is empty; a queue still holding 3
// changes, for example, leaves no marker, so the next mount recovers.
void ds_vdisk_co_fini(ds_vdisk *v) {
  stop_preheater(v);
  stop_recovery(v);
  if (v->journal) {
    ds_journal_co_stop_checkpointer(v->journal);
    ds_journal_co_close(v->journal);
    v->journal_state = DS_JOURNAL_PRESENT;
  }
  if (v->repl_incomplete || v->changes_dropped || ds_repl_queue_len(v->queue) > 0) return;
  qov_log(QOV_LOG_INFO, "vDisk is fully replicated");
  int control_fd = v->control_fd;
  qov_co_off_loop([&] { return ds_vdisk_put_replicated_marker(control_fd); });
}

void ds_vdisk_co_destroy_instance(ds_vdisk *v) {
  if (!v) return;
  qov_log(QOV_LOG_DEBUG, "Destroying DS vDisk %016" PRIx64, v->id);
  // The pre-heater and the recovery must already be stopped, as ds_vdisk_co_fini does; the parts
  // are gathered back so a single close path frees them.
  QOV_ASSERT(!v->preheat_co && !v->recovery_co && !v->recovery);
  ds_vdisk_parts parts = {};
  parts.data_fd = v->data_fd;
  parts.control_fd = v->control_fd;
  parts.journal_fd = v->journal_fd;
  parts.cache = v->cache;
  parts.space = v->space;
  parts.queue = v->queue;
  parts.async_repl = v->async_repl;
  parts.journal = v->journal;
  ds_vdisk_co_close_parts(&parts);
  qov_co_rwlock_fini(&v->lock);
  delete v;
}

bool ds_vdisk_try_write_lock(ds_vdisk *v) {
  QOV_ASSERT(qov_in_coroutine());
  // Writers share the read side of the lock, while ds_vdisk_co_make_read_only takes the write
  // side. Once it returns, no write that got the lock is still running, and every later attempt
  // sees read_only and fails.
  if (qov_co_rwlock_tryrdlock(&v->lock) < 0) return false;
  if (!v->read_only) return true;
  qov_co_rwlock_unlock(&v->lock);
  return false;
}

void ds_vdisk_write_unlock(ds_vdisk *v) {
  QOV_ASSERT(qov_in_coroutine());
  qov_co_rwlock_unlock(&v->lock);
}

void ds_vdisk_co_make_read_only(ds_vdisk *v) {
  qov_log(QOV_LOG_INFO, "Making vDisk %016" PRIx64 " read-only", v->id);
  qov_co_rwlock_wrlock(&v->lock);
  v->read_only = 1;
  qov_co_rwlock_unlock(&v->lock);
}

ds_file_cache_stat ds_vdisk_cache_stat(const ds_vdisk *v) { return ds_file_cache_get_stat(v->cache); }
