// The checkpointer of a data journal (see ds_checkpointer.h).
#include "ds/journal/ds_checkpointer.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "common/ring_journal/ring_journal.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

// Buckets of a fresh dirty set: an interval's worth of busy files without
// rehashing.
constexpr size_t kInitialSetSize = 4096;

// Reserves buckets up front so that inserts rarely rehash; every set a checkpoint swaps in starts
// empty with max_lsn 0.
std::unique_ptr<ds_dirty_set> new_set() {
  auto s = std::make_unique<ds_dirty_set>();
  s->ids.reserve(kInitialSetSize);
  return s;
}

}  // namespace

struct ds_checkpointer {
  // Fixed after creation.
  ringj *rj;
  ds_journal_fsync_fn fn;
  ds_vdisk *v;
  uint32_t interval_ms;
  qov_process *p;
  // Loop-owned.
  qov_timer timer;
  std::unique_ptr<ds_dirty_set> dirty;  // the current set
  bool pending = false;                  // a tick came since the worker looked
  bool worker_running = false;
  qov_co_event worker_done;  // set when no worker runs
  qov_co_mutex mu;           // (C2)
};

namespace {

// Clearing the flag before each checkpoint lets a tick that comes meanwhile set it again, so this
// worker runs another round instead of a second worker starting.
int worker_co(void *arg) {
  auto *cp = static_cast<ds_checkpointer *>(arg);
  while (cp->pending) {
    cp->pending = false;
    if (cp->dirty->ids.empty()) break;
    int rc = ds_checkpointer_co_create_checkpoint(cp);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to create checkpoint: %s (errno %d)", strerror(-rc), -rc);
      break;
    }
  }
  // Clearing the flag lets the next tick spawn a worker; setting the event releases a destroy
  // waiting on this one.
  cp->worker_running = false;
  qov_co_event_set(&cp->worker_done);
  return 0;
}

// The tick, on the loop.
void on_timer(void *arg) {
  auto *cp = static_cast<ds_checkpointer *>(arg);
  cp->pending = true;
  // Re-armed first, so that ticks go on whether a worker already runs or the spawn fails.
  mod_timer(&cp->timer, cp->interval_ms);
  if (cp->worker_running) return;
  cp->worker_running = true;
  // Reset before the spawn so that a later destroy waits for this worker; a failed spawn sets it
  // back so that destroy does not wait for a worker that never ran.
  qov_co_event_reset(&cp->worker_done);
  if (qov_co_spawn(cp->p, worker_co, cp, nullptr) < 0) {  // the loop ends: the final checkpoint does it
    cp->worker_running = false;
    qov_co_event_set(&cp->worker_done);
  }
}

}  // namespace

int ds_checkpointer_create(ringj *rj, ds_journal_fsync_fn fn, ds_vdisk *v, uint32_t interval_ms,
                           ds_checkpointer **out) {
  auto *cp = new (std::nothrow) ds_checkpointer;
  if (!cp) return -ENOMEM;
  cp->rj = rj;
  cp->fn = fn;
  cp->v = v;
  cp->interval_ms = interval_ms;
  cp->p = qov_current_process();
  cp->dirty = new_set();
  qov_co_event_init(&cp->worker_done);
  qov_co_event_set(&cp->worker_done);
  qov_co_mutex_init(&cp->mu);
  init_timer(&cp->timer, cp->p, on_timer, cp);
  mod_timer(&cp->timer, interval_ms);
  *out = cp;
  return 0;
}

void ds_checkpointer_co_destroy(ds_checkpointer *cp) {
  if (!cp) return;
  del_timer_sync(&cp->timer);  // no tick starts a worker from here on
  qov_co_event_wait(&cp->worker_done);
  qov_co_mutex_fini(&cp->mu);
  qov_co_event_fini(&cp->worker_done);
  delete cp;
}

int ds_checkpointer_co_create_checkpoint(ds_checkpointer *cp) {
  // Keeps the worker's checkpoint and a direct call, such as the final one at shutdown, from
  // overlapping.
  qov_co_mutex_lock(&cp->mu);
  if (cp->dirty->ids.empty()) {
    qov_co_mutex_unlock(&cp->mu);
    return 0;
  }
  // Swapped before the fsync function is called, so records added while it runs go to the fresh
  // set. Example: old {5, 7} with max_lsn 40 and file 9 added at LSN 41 during a failing fsync
  // merge into {5, 7, 9} with max_lsn 41.
  std::unique_ptr<ds_dirty_set> old = std::exchange(cp->dirty, new_set());
  const uint64_t lsn = old->max_lsn;
  int rc = cp->fn(old.get(), lsn, cp->v);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Checkpointer fsync function failed: %s (errno %d)", strerror(-rc), -rc);
    cp->dirty->ids.insert(old->ids.begin(), old->ids.end());
    cp->dirty->max_lsn = std::max(cp->dirty->max_lsn, lsn);
  } else {
    rc = ringj_drop_records(cp->rj, lsn);
    if (rc < 0) qov_log(QOV_LOG_ERROR, "Checkpointer failed to drop records: %s (errno %d)", strerror(-rc), -rc);
  }
  qov_co_mutex_unlock(&cp->mu);
  return rc;
}

void ds_checkpointer_add_to_dirty_set(ds_checkpointer *cp, uint64_t file_id, uint64_t lsn) {
  cp->dirty->ids.insert(file_id);
  cp->dirty->max_lsn = std::max(cp->dirty->max_lsn, lsn);
}

// Only the current set is touched; an id already swapped out by a running checkpoint stays in that
// set.
void ds_checkpointer_remove_from_dirty_set(ds_checkpointer *cp, uint64_t file_id) { cp->dirty->ids.erase(file_id); }
