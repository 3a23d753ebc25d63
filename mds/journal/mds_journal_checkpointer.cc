// The checkpointer of a metadata journal (see mds_journal_checkpointer.h).
#include "mds/journal/mds_journal_checkpointer.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "common/tuvo_utils.h"
#include "mds/journal/mds_journal.h"
#include "mds/mds_cache.h"
#include "mds/mds_fs_object.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

struct mds_journal_checkpointer {
  // Immutable after create.
  mds_journal *journal;
  mds_cache *cache;
  uint32_t interval_ms;
  pthread_t thread;

  pthread_mutex_t mu;
  pthread_cond_t wake;  // a request or stop
  pthread_cond_t done;  // after each checkpoint
  // Guarded by mu.
  bool stop = false;
  bool request = false;
  bool running = false;
  bool finished = false;
  int result = 0;  // of the last checkpoint
  uint64_t requests = 0;  // requests taken up by a checkpoint that began
  uint64_t served = 0;    // requests answered by a checkpoint that ended
  // Only the thread touches it.
  uint64_t last_dropped = 0;
};

namespace {

std::atomic<mds_checkpoint_hook_fn> g_hook{nullptr};
std::atomic<void *> g_hook_ctx{nullptr};

// Syncs one snapshot entry's object. False when its sync failed in a way
// that must hold back the drop.
bool sync_entry(mds_journal *j, mds_cache *cache, const mds_dset_entry &e) {
  mds_fs_object *obj = mds_cache_lookup(cache, e.ino);
  if (!obj) return true;
  if (!(obj->flags.load() & MDS_OBJ_DIRTY)) {
    mds_fs_object_unpin(obj);
    return true;
  }
  // Up to what the sync covers: what was appended, and of that only what
  // was made and marked (C1).
  uint64_t last = mds_journal_get_last_lsn(j);
  uint64_t covered = std::min(last, mds_journal_unmarked_floor(j) - 1);
  int rc = mds_fs_object_sync(obj);
  if (mds_checkpoint_hook_fn hook = g_hook.load()) hook(g_hook_ctx.load(), obj);
  bool ok = true;
  if (rc == 0) {
    mds_cache_mark_clean(cache, obj, covered);
  } else {
    qov_log(QOV_LOG_ERROR, "Failed to sync object %lu: %s (errno %d)", (unsigned long)e.ino,
            strerror(-rc), -rc);
    ok = rc == -ENOENT || rc == -EALREADY;
  }
  mds_fs_object_unpin(obj);
  return ok;
}

void *checkpointer_worker_thread(void *arg) {
  auto *cp = static_cast<mds_journal_checkpointer *>(arg);
  tuvo_set_current_thread_name("mds-checkpntr");
  qov_log(QOV_LOG_DEBUG, "Checkpointer worker thread started");
  pthread_mutex_lock(&cp->mu);
  while (!cp->stop) {
    if (!cp->request) {
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      tuvo_add_duration(&deadline, cp->interval_ms);
      pthread_cond_timedwait(&cp->wake, &cp->mu, &deadline);
      if (cp->stop) break;
    }
    uint64_t taken = cp->requests;
    cp->request = false;
    cp->running = true;
    pthread_mutex_unlock(&cp->mu);
    int rc = mds_journal_checkpoint(cp->journal, cp->cache, &cp->last_dropped);
    if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to create checkpoint: %s (errno %d)", strerror(-rc), -rc);
    pthread_mutex_lock(&cp->mu);
    cp->result = rc;
    cp->running = false;
    cp->served = taken;
    pthread_cond_broadcast(&cp->done);
  }
  cp->finished = true;
  pthread_cond_broadcast(&cp->done);
  pthread_mutex_unlock(&cp->mu);
  qov_log(QOV_LOG_DEBUG, "Checkpointer worker thread stopped");
  return nullptr;
}

}  // namespace

int mds_journal_checkpoint(struct mds_journal *j, struct mds_cache *cache, uint64_t *last_dropped) {
  qov_log(QOV_LOG_DEBUG, "Creating checkpoint");
  // The floor first, then the snapshot (mds_journal.h, J2).
  uint64_t floor = mds_journal_unmarked_floor(j);
  uint64_t largest = 0;
  mds_dset_snapshot_create(cache, &largest);
  uint64_t failed_first = 0;  // F: lowest first dirty LSN of a failed sync
  mds_dset_entry batch[MDS_CHECKPOINT_BATCH];
  size_t n;
  while ((n = mds_dset_snapshot_read(cache, batch, MDS_CHECKPOINT_BATCH)) > 0) {
    for (size_t i = 0; i < n; i++) {
      if (sync_entry(j, cache, batch[i])) continue;
      if (failed_first == 0 || batch[i].first_lsn < failed_first) failed_first = batch[i].first_lsn;
    }
  }
  uint64_t drop = largest;
  if (failed_first != 0 && failed_first <= largest) drop = failed_first - 1;
  drop = std::min(drop, floor - 1);
  if (drop <= *last_dropped) return 0;
  int rc = mds_journal_drop_records(j, drop);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to drop journal records up to LSN %lu: %s (errno %d)",
            (unsigned long)drop, strerror(-rc), -rc);
    return rc;
  }
  qov_log(QOV_LOG_DEBUG, "Dropped journal records up to LSN %lu", (unsigned long)drop);
  *last_dropped = drop;
  return 0;
}

struct mds_journal_checkpointer *mds_journal_checkpointer_create(struct mds_journal *j,
                                                                 struct mds_cache *cache,
                                                                 uint32_t interval_ms) {
  auto *cp = new mds_journal_checkpointer;
  cp->journal = j;
  cp->cache = cache;
  cp->interval_ms = interval_ms;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);  // the interval ignores clock changes
  QOV_ASSERT(pthread_mutex_init(&cp->mu, nullptr) == 0);
  QOV_ASSERT(pthread_cond_init(&cp->wake, &ca) == 0);
  QOV_ASSERT(pthread_cond_init(&cp->done, nullptr) == 0);
  pthread_condattr_destroy(&ca);
  int err = pthread_create(&cp->thread, nullptr, checkpointer_worker_thread, cp);
  if (err != 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create checkpointer worker thread: %s (errno %d)", strerror(err),
            err);
    pthread_cond_destroy(&cp->done);
    pthread_cond_destroy(&cp->wake);
    pthread_mutex_destroy(&cp->mu);
    delete cp;
    return nullptr;
  }
  return cp;
}

void mds_journal_checkpointer_destroy(struct mds_journal_checkpointer *cp) {
  if (!cp) return;
  pthread_mutex_lock(&cp->mu);
  cp->stop = true;
  pthread_cond_signal(&cp->wake);
  pthread_mutex_unlock(&cp->mu);
  int err = pthread_join(cp->thread, nullptr);
  if (err != 0)
    qov_log(QOV_LOG_ERROR, "Failed to join checkpointer worker thread: %s (errno %d)", strerror(err), err);
  pthread_cond_destroy(&cp->done);
  pthread_cond_destroy(&cp->wake);
  pthread_mutex_destroy(&cp->mu);
  delete cp;
}

int mds_journal_checkpointer_create_checkpoint(struct mds_journal_checkpointer *cp) {
  pthread_mutex_lock(&cp->mu);
  uint64_t mine = ++cp->requests;
  cp->request = true;
  pthread_cond_signal(&cp->wake);
  // Until a checkpoint that began after this request has ended: one that
  // runs already may have passed the objects this caller changed.
  while (cp->served < mine && !cp->finished) pthread_cond_wait(&cp->done, &cp->mu);
  int rc = cp->served >= mine ? cp->result : -ECANCELED;
  pthread_mutex_unlock(&cp->mu);
  return rc;
}

void mds_journal_checkpoint_set_hook(mds_checkpoint_hook_fn fn, void *ctx) {
  g_hook_ctx.store(ctx);
  g_hook.store(fn);
}
