// The recovery of a volume (see mds_recovery.h).
#include "mds/mds_recovery.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "common/tuvo_ds_client.h"
#include "common/tuvo_tpool.h"
#include "mds/journal/mds_journal.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_config.h"
#include "mds/create_ahead/ca_pool.h"
#include "mds/mds_repl.h"
#include "mds/remove.h"
#include "mds/mds_utils.h"
#include "mds/vdisk_list.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/assert.h"
#include "qov_io/file.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

// Process-wide and atomic because the test hook may set it from any thread while the recovery task
// reads it; fence loads it on each call, so a new value affects only fences that start afterwards.
std::atomic<uint32_t> g_fence_retry_ms{DS_RETRY_FOREVER};

// The same token goes to fencing and journal replay, so the cancel in mds_recovery_destroy reaches
// whichever of them is running.
const tuvo_cancel_token *token_of(mds_recovery *r) { return &r->cancel.token; }

int fence(mds_recovery *r) {
  tuvo_volume *v = r->v;
  qov_log(QOV_LOG_INFO, "Fencing off data servers");
  // One fencing call covers as many vDisks as the volume lists. A cancelled token yields
  // -ECANCELED, which is not logged as an error because recovery_task reports the cancellation
  // itself.
  int rc = ds_fence(v->ds_client, uint32_t(v->vdisks->ids.size()), g_fence_retry_ms.load(), token_of(r));
  if (rc < 0 && rc != -ECANCELED) qov_log(QOV_LOG_ERROR, "Cannot fence off data servers");
  return rc;
}

// What the journal error mode makes of a replay that failed with `rc`:
// the mode to reopen the journal with, or the error.
int replay_failed(tuvo_volume *v, int rc) {
  if (rc == -ENOTRECOVERABLE)
    qov_log(QOV_LOG_ERROR, "Failed to replay journal: journal file is corrupted");
  else
    qov_log(QOV_LOG_ERROR, "Failed to replay journal: %s (errno %d)", strerror(-rc), -rc);
  // FAIL hands the error to mds_critical. RESET returns a non-negative mode, so recover_journal_in
  // reopens the journal anew and the run goes on. Any other mode returns rc, which fails the run.
  switch (v->config->vol.journal_error_mode) {
    case MDS_JOURNAL_ERROR_FAIL:
      mds_critical("Journal replay failed");
      return rc;  // only while critical errors return
    case MDS_JOURNAL_ERROR_RESET:
      qov_log(QOV_LOG_WARN, "Clearing corrupted journal");
      return MDS_JOURNAL_RECREATE;
    default:
      qov_log(QOV_LOG_WARN, "Making volume read-only");
      return rc;
  }
}

// Replays the open journal; the mode to reopen it with, or -errno.
int replay(mds_recovery *r) {
  tuvo_volume *v = r->v;
  // Critical errors are only returned, not fatal, during the replay itself, so a damaged record
  // gives an error code. The mode is reset to fatal before any later step.
  mds_set_crit_error_mode(MDS_CRIT_RETURN);
  int rc = mds_journal_replay(v->journal, mds_journal_replay_record, v, token_of(r));
  mds_set_crit_error_mode(MDS_CRIT_FATAL);
  // The read-mode journal is closed in every outcome, because recover_journal_in reopens it with
  // the mode returned here.
  mds_journal_close(v->journal);
  if (rc == 0) {
    qov_log(QOV_LOG_INFO, "Journal replay completed successfully");
    return MDS_JOURNAL_OPEN_OR_CREATE;
  }
  if (rc == -ECANCELED) {
    qov_log(QOV_LOG_WARN, "Journal replay was cancelled");
    return rc;
  }
  return replay_failed(v, rc);
}

// Step 2 of the head comment, in the journal directory `dirfd`.
int recover_journal_in(mds_recovery *r, int dirfd) {
  tuvo_volume *v = r->v;
  // The default mode covers the ENOENT case: there is nothing to replay, and the second open makes
  // a new file.
  int mode = MDS_JOURNAL_OPEN_OR_CREATE;
  int rc = mds_journal_open(v->journal, dirfd, MDS_JOURNAL_NAME, MDS_JOURNAL_READ);
  if (rc == -ENOENT) {
    qov_log(QOV_LOG_INFO, "Journal file does not exist, will create a new one");
  } else if (rc == -ENOTRECOVERABLE) {
    // The ring journal finds damage when it opens the file, before any
    // record is replayed: the same damage a replay would meet, so the
    // error mode decides.
    mode = replay_failed(v, rc);
    if (mode < 0) return mode;
  } else if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open journal for reading: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  } else {
    mode = replay(r);
    if (mode < 0) return mode;
  }
  // For example, after a clean replay this opens the same file for appends; after a reset it
  // recreates the file.
  rc = mds_journal_open(v->journal, dirfd, MDS_JOURNAL_NAME, mode);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create or overwrite journal :%s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  // The checkpointer starts only once the journal is open for appends; v->checkpointer records
  // that it runs.
  mds_journal_start_checkpointer(v->journal, v->cache);
  v->checkpointer = true;
  qov_log(QOV_LOG_INFO, "Journal checkpointer started");
  return 0;
}

int recover_journal(mds_recovery *r) {
  tuvo_volume *v = r->v;
  const char *path = v->config->journal_path.c_str();
  // The directory descriptor lives only for recover_journal_in and is closed whether that succeeds
  // or fails. On failure qov_open's negative errno becomes the result.
  int dirfd = qov_open(path, O_RDONLY | O_DIRECTORY, 0);
  int rc = dirfd;
  if (dirfd < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open journal directory %s: %s (errno %d)", path, strerror(-rc), -rc);
  } else {
    rc = recover_journal_in(r, dirfd);
    qov_close(dirfd);
  }
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Cannot replay MDS journal: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

// Links LINK left in "mds/tmp" (a crash between the temporary link and its
// move): the removal queue takes them, and their data servers' counts down.
int drop_temporary_links(tuvo_volume *v) {
  // Empties the temporary directory through the removal manager and waits for it to finish.
  int rc = rm_mgr_unlink_all_sync(v->rm, v->tmp_fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to remove residual temporary files: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  return 0;
}

void start_replication_job(void *arg) { mds_repl_mgr_start_replication(static_cast<mds_repl_mgr *>(arg)); }

// Each step runs only while rc is still 0, so the first failure skips the rest and its rc is
// returned. Fencing comes first, so that old instances are refused before any state is replayed.
// The pools start only after they have been cleared and the temporary links dropped. A failure to
// start a pool does not fail the run.
int run(mds_recovery *r) {
  tuvo_volume *v = r->v;
  int rc = fence(r);
  if (rc == 0 && v->rm) rc = rm_mgr_recover(v->rm);
  if (rc == 0 && v->journal) rc = recover_journal(r);
  if (rc == 0 && v->file_pool) rc = ca_pool_clear(v->file_pool);
  if (rc == 0 && v->dir_pool) rc = ca_pool_clear(v->dir_pool);
  if (rc == 0 && v->rm && v->tmp_fd >= 0) rc = drop_temporary_links(v);
  if (rc == 0 && v->file_pool) ca_pool_start(v->file_pool);
  if (rc == 0 && v->dir_pool) ca_pool_start(v->dir_pool);
  // Replication starts on the volume's loop, where the manager spawns its worker coroutines.
  if (rc == 0 && v->repl) rc = qov_call_in_job(v->loop, start_replication_job, v->repl);
  return rc;
}

void recovery_task(void *arg) {
  auto *r = static_cast<mds_recovery *>(arg);
  qov_log(QOV_LOG_INFO, "MDS recovery started");
  int rc = run(r);
  if (rc == 0)
    qov_log(QOV_LOG_INFO, "MDS recovery finished");
  else
    qov_log(QOV_LOG_ERROR, "MDS recovery %s",
            tuvo_cancel_token_is_cancelled(token_of(r)) ? "cancelled" : "failed");
  // succeeded is written before running clears, under the mutex, so a reader that sees running
  // false also sees the outcome. The broadcast wakes mds_recovery_destroy, which may free r at
  // once; nothing touches r after the unlock.
  pthread_mutex_lock(&r->mutex);
  r->succeeded = rc == 0;
  r->running = false;
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
}

}  // namespace

mds_recovery *mds_recovery_create(tuvo_volume *v, tuvo_tpool *pool) {
  auto *r = new (std::nothrow) mds_recovery;
  if (!r) return nullptr;
  r->v = v;
  r->pool = pool;
  return r;
}

int mds_recovery_start(mds_recovery *r) {
  pthread_mutex_lock(&r->mutex);
  // succeeded is reset so that the last run's outcome is not read while this run is under way.
  // running is set before the enqueue, so a destroy right after waits for the queued task.
  QOV_ASSERT(!r->running);
  r->running = true;
  r->succeeded = false;
  pthread_mutex_unlock(&r->mutex);
  tuvo_tpool_enqueue(r->pool, recovery_task, r);
  return 0;
}

bool mds_recovery_running(mds_recovery *r) {
  pthread_mutex_lock(&r->mutex);
  bool running = r->running;
  pthread_mutex_unlock(&r->mutex);
  return running;
}

bool mds_recovery_succeeded(mds_recovery *r) {
  pthread_mutex_lock(&r->mutex);
  bool ok = r->succeeded;
  pthread_mutex_unlock(&r->mutex);
  return ok;
}

void mds_recovery_destroy(mds_recovery *r) {
  if (!r) return;
  // The cancel comes before the wait so that a fence retrying for ever, or a long replay, ends.
  // When no run is active, the loop exits at once.
  tuvo_cancel_ctrl_cancel(&r->cancel);
  pthread_mutex_lock(&r->mutex);
  while (r->running) pthread_cond_wait(&r->cond, &r->mutex);
  pthread_mutex_unlock(&r->mutex);
  delete r;
}

void mds_recovery_set_fence_retry_ms(uint32_t ms) { g_fence_retry_ms = ms; }
