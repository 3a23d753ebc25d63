// The vDisk manager (see ds_vdisk_mgr.h).
#include "ds/ds_vdisk_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/tuvo_fs.h"
#include "common/tuvo_subprocess.h"
#include "common/tuvo_vdisk_layout.h"
#include "ds/ds_async_repl.h"
#include "ds/ds_file_cache.h"
#include "ds/ds_repl_queue.h"
#include "ds/ds_space_mgr.h"
#include "ds/ds_stats.h"
#include "ds/ds_vdisk.h"
#include "ds/ds_vdisk_control.h"
#include "ds/journal/ds_journal.h"
#include "qov_io/assert.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"

// A vDisk's place in the map.
struct ds_vdisk_entry {
  uint64_t id = 0;
  ds_vdisk *v = nullptr;
  uint32_t refs = 0;     // requests holding the vDisk
  bool waiting = false;  // deactivation waits for `idle`
  qov_co_event idle;     // set by the last release while waiting
};

struct ds_vdisk_mgr {
  // Fixed after creation.
  ds_vdisk_mgr_params params;
  ds_file_cache_mgr *cache_mgr;
  ds_repl_mgr *repl_mgr;
  ds_async_repl_mgr *async_repl_mgr;
  tuvo_co_permit_pool *permits;
  // Loop-owned.
  std::unordered_map<uint64_t, ds_vdisk_entry *> map;
  std::unordered_set<uint64_t> busy;  // (M1), under busy_mu
  qov_co_mutex busy_mu;
  qov_co_cond busy_cond;
  // co_activate reads this too, so vDisks mounted after ds_vdisk_mgr_disable_replication start in
  // discard mode.
  bool discard = false;  // replication disabled
};

namespace {

constexpr int64_t kOverhead = DS_SPACE_VDISK_OVERHEAD;
// Example: the collector yields before its 100th, 200th, ... vDisk, that is, when n before the
// increment is 99, 199 and so on.
constexpr uint32_t kCollectorBatch = 100;  // vDisks between two yields

// Waits on the one shared condition while a mount or unmount of this id runs. busy_leave
// broadcasts, so waiters for other ids also wake, recheck their own id and wait again.
void busy_enter(ds_vdisk_mgr *m, uint64_t id) {
  qov_co_mutex_lock(&m->busy_mu);
  while (m->busy.count(id)) qov_co_cond_wait(&m->busy_cond);
  m->busy.insert(id);
  qov_co_mutex_unlock(&m->busy_mu);
}

void busy_leave(ds_vdisk_mgr *m, uint64_t id) {
  qov_co_mutex_lock(&m->busy_mu);
  QOV_ASSERT(m->busy.erase(id) == 1);
  qov_co_cond_broadcast(&m->busy_cond);
  qov_co_mutex_unlock(&m->busy_mu);
}

// Runs hook `name` for the vDisk: 0, -EIO for a failure of the hook, or
// the runner's error.
int co_run_mount_script(const char *name, uint64_t id) {
  // "VDISK_ID=" plus 16 hex digits and the terminator take 26 of the 32 bytes.
  char env[32];
  snprintf(env, sizeof env, "VDISK_ID=%016" PRIx64, id);
  const char *extra[] = {env, nullptr};
  int status = 0;
  int rc = qov_co_off_loop([&] { return tuvo_subprocess_run(name, extra, &status); });
  if (rc < 0) return rc;
  return status == 0 ? 0 : -EIO;
}

// "ds" of the mount point, made 0700 when missing: the data server's
// directories are nobody else's business. On a file-job thread.
int make_ds_dir(uint64_t id) {
  char path[4096];
  QOV_ASSERT(get_vdisk_internal_path(id, TUVO_VDISK_DIR_DS_DATA, path, sizeof path) == 0);
  *strrchr(path, '/') = '\0';  // ".../<id>/ds/data" -> ".../<id>/ds"
  int rc = tuvo_mkdir_at(AT_FDCWD, path, 0700);
  // An existing directory counts as success and keeps whatever mode it has; 0700 applies only to a
  // new one.
  if (rc == -EEXIST) return 0;
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Cannot create directory %s: %s (errno %d)", path, strerror(-rc), -rc);
  return rc;
}

// "ds/journal" when it resolves to a directory (the vDisk tool's link);
// *fd stays -1 without one. Not created. On a file-job thread.
int open_journal_dir(uint64_t id, int *fd) {
  char path[4096];
  QOV_ASSERT(get_vdisk_internal_path(id, TUVO_VDISK_DIR_DS_JOURNAL, path, sizeof path) == 0);
  int rc = tuvo_open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, fd);
  if (rc == -ENOENT) return 0;
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Cannot open directory %s: %s (errno %d)", path, strerror(-rc), -rc);
  return rc;
}

// The descriptors and the epoch of a freshly mounted vDisk. On a file-job
// thread; on failure nothing stays open.
int open_dirs(uint64_t id, ds_vdisk_parts *parts) {
  // A positive result goes on, 0 becomes -ENODEV and a negative one is passed through. The epoch
  // is raised before the data directory opens, so a mount that fails later has still used up one
  // epoch number.
  int rc = is_vdisk_mounted(id);
  if (rc == 0) rc = -ENODEV;  // the hook said mounted, the marker says not
  if (rc > 0) rc = make_ds_dir(id);
  if (rc == 0) rc = open_vdisk_dir(id, TUVO_VDISK_DIR_DS_CONTROL, &parts->control_fd);
  if (rc == 0) rc = ds_vdisk_update_epoch(parts->control_fd, &parts->epoch);
  if (rc == 0) rc = open_vdisk_dir(id, TUVO_VDISK_DIR_DS_DATA, &parts->data_fd);
  if (rc == 0) rc = open_journal_dir(id, &parts->journal_fd);
  // Descriptors opened before the failing step are closed here, because on failure the caller gets
  // no parts to close.
  if (rc < 0) {
    for (int *fd : {&parts->control_fd, &parts->data_fd, &parts->journal_fd})
      if (*fd >= 0) tuvo_close_fd(*fd);
    parts->control_fd = parts->data_fd = parts->journal_fd = -1;
  }
  return rc;
}

// Builds, initialises and maps the instance of a mounted vDisk.
int co_activate(ds_vdisk_mgr *m, uint64_t id) {
  ds_vdisk_parts parts = {};
  parts.id = id;
  parts.control_fd = parts.data_fd = parts.journal_fd = -1;
  parts.journal_error_mode = m->params.journal_error_mode;
  parts.replay = m->params.replay;
  parts.io_depth = m->params.io_depth;
  parts.permits = m->permits;
  int rc = qov_co_off_loop([&] { return open_dirs(id, &parts); });
  if (rc < 0) return rc;

  parts.cache = ds_file_cache_create(m->cache_mgr);
  if (!parts.cache) rc = -ENOMEM;
  if (rc == 0) {
    rc = ds_space_mgr_co_create(parts.data_fd, nullptr, &parts.space);
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "Failed to create space manager for vDisk %016" PRIx64 ": %s (errno %d)", id,
              strerror(-rc), -rc);
    else
      ds_space_mgr_add_overhead(parts.space, kOverhead);
  }
  if (rc == 0) {
    parts.queue = ds_repl_queue_create(m->repl_mgr, m->params.repl_vdisk_qlen_limit);
    if (!parts.queue) rc = -ENOMEM;
    else if (m->discard) ds_repl_queue_enable_discard_mode(parts.queue);
  }
  if (rc == 0) rc = ds_async_repl_mgr_create_replicator(m->async_repl_mgr, parts.cache, parts.queue, &parts.async_repl);
  if (rc == 0 && parts.journal_fd >= 0) {
    ds_journal_params jp = {m->params.journal_size, m->params.journal_checkpoint_interval_ms};
    rc = ds_journal_create_instance(&jp, &parts.journal);
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "Failed to create journal for vDisk %016" PRIx64 ": %s (errno %d)", id, strerror(-rc),
              -rc);
    else
      ds_space_mgr_add_overhead(parts.space, 1);  // the link "ds/journal"
  }

  // Each step above ran only while rc was 0. Once ds_vdisk_co_create_instance is called it owns
  // parts, so only the earlier failure path closes them here.
  ds_vdisk *v = nullptr;
  if (rc == 0) {
    rc = ds_vdisk_co_create_instance(&parts, &v);
  } else {
    ds_vdisk_co_close_parts(&parts);
  }
  if (rc == 0) {
    // The entry exists before init so that the instance has its reference count and idle event. It
    // enters the map only after init succeeds, so ds_vdisk_mgr_get_vdisk never returns a vDisk
    // that is still replaying.
    v->entry = new ds_vdisk_entry;
    v->entry->id = id;
    v->entry->v = v;
    qov_co_event_init(&v->entry->idle);
    rc = ds_vdisk_co_init(v);
    if (rc < 0) {
      qov_co_event_fini(&v->entry->idle);
      delete v->entry;
      ds_vdisk_co_destroy_instance(v);
    }
  }
  if (rc < 0) return rc;
  m->map.emplace(id, v->entry);
  return 0;
}

// Takes the vDisk out of service (M2, M3) and frees it; it stays mounted.
void co_deactivate_vdisk(ds_vdisk_mgr *m, ds_vdisk_entry *e, bool skip_drain) {
  ds_vdisk *v = e->v;
  qov_log(QOV_LOG_INFO, "Deactivating vDisk %016" PRIx64, v->id);
  // With a drain, the vDisk turns read-only first so no new change arrives. The replicator and the
  // queue then share one DS_DRAIN_MS budget, and the queue is closed for changes after the
  // replicator's drain and before its own.
  if (!skip_drain) {
    qov_log(QOV_LOG_INFO, "Draining replication for vDisk %016" PRIx64, v->id);
    ds_vdisk_co_make_read_only(v);
    uint32_t budget = DS_DRAIN_MS;  // one budget for both waits
    ds_async_repl_co_drain(v->async_repl, &budget);
    ds_repl_queue_close_for_changes(v->queue);
    ds_repl_queue_co_drain(v->queue, &budget);
  } else if (!v->read_only) {
    ds_vdisk_co_make_read_only(v);  // (M3)
  }
  // Changes the replicator still holds are lost with it; changes_dropped then stops
  // ds_vdisk_co_fini from writing the marker.
  if (ds_async_repl_pending(v->async_repl) > 0) v->changes_dropped = 1;  // (M3)
  ds_async_repl_co_destroy(v->async_repl);
  v->async_repl = nullptr;
  // The vDisk leaves the map before the wait, so no new reference can be taken while the last ones
  // are released. The queue's waiting consumers are woken before that wait.
  QOV_ASSERT(m->map.erase(v->id) == 1);
  ds_repl_queue_co_cancel_waiting_consumers(v->queue);
  // waiting is set just before the wait, so only a release that brings refs to 0 during the wait
  // sets idle.
  if (e->refs > 0) {
    qov_log(QOV_LOG_INFO, "Waiting for vDisk %016" PRIx64 " to be idle", v->id);
    e->waiting = true;
    qov_co_event_wait(&e->idle);
  }
  QOV_ASSERT(e->refs == 0);
  uint64_t id = v->id;
  ds_vdisk_co_fini(v);
  ds_vdisk_co_destroy_instance(v);
  qov_co_event_fini(&e->idle);
  delete e;
  qov_log(QOV_LOG_INFO, "vDisk %016" PRIx64 " deactivated", id);
}

// The mapped vDisks, each with a reference the caller drops.
std::vector<ds_vdisk *> snapshot(ds_vdisk_mgr *m) {
  // The references keep every returned vDisk alive while the caller yields or waits; a vDisk
  // deactivated meanwhile waits for them in co_deactivate_vdisk.
  std::vector<ds_vdisk *> all;
  all.reserve(m->map.size());
  for (auto &[id, e] : m->map) {
    e->refs++;
    all.push_back(e->v);
  }
  return all;
}

}  // namespace

int ds_vdisk_mgr_co_create(const ds_vdisk_mgr_params *params, ds_file_cache_mgr *cache_mgr, ds_repl_mgr *repl_mgr,
                           ds_async_repl_mgr *async_repl_mgr, tuvo_co_permit_pool *permits, ds_vdisk_mgr **out) {
  // Always returns 0. The collector registered here is removed in ds_vdisk_mgr_co_destroy before
  // any vDisk is deactivated.
  auto *m = new ds_vdisk_mgr;
  m->params = *params;
  m->cache_mgr = cache_mgr;
  m->repl_mgr = repl_mgr;
  m->async_repl_mgr = async_repl_mgr;
  m->permits = permits;
  m->map.reserve(128);
  m->busy.reserve(128);
  qov_co_mutex_init(&m->busy_mu);
  qov_co_cond_init(&m->busy_cond, &m->busy_mu);
  ds_stats_add_collector(ds_vdisk_mgr_stats_collector, m);
  *out = m;
  return 0;
}

void ds_vdisk_mgr_co_destroy(ds_vdisk_mgr *m) {
  if (!m) return;
  QOV_ASSERT(m->busy.empty());
  ds_stats_remove_collector(ds_vdisk_mgr_stats_collector, m);
  qov_log(QOV_LOG_INFO, "Deactivating vDisks");
  while (!m->map.empty()) co_deactivate_vdisk(m, m->map.begin()->second, true);
  qov_log(QOV_LOG_INFO, "Deactivating vDisks - done");
  qov_co_cond_fini(&m->busy_cond);
  qov_co_mutex_fini(&m->busy_mu);
  delete m;
}

int ds_vdisk_mgr_co_mount_vdisk(ds_vdisk_mgr *m, uint64_t id) {
  busy_enter(m, id);
  int rc = 0;
  // An id already mapped returns 0 without running the hook again. After a failed activation the
  // umount hook runs, and the activation's error is returned.
  if (m->map.count(id)) {
    qov_log(QOV_LOG_INFO, "vDisk %016" PRIx64 " is already mounted", id);
  } else {
    qov_log(QOV_LOG_INFO, "Mounting vDisk %016" PRIx64, id);
    rc = co_run_mount_script(DS_MOUNT_HOOK, id);
    if (rc == 0) {
      qov_log(QOV_LOG_INFO, "vDisk %016" PRIx64 " mounted", id);
      rc = co_activate(m, id);
      if (rc < 0) co_run_mount_script(DS_UMOUNT_HOOK, id);  // its result changes nothing
    }
  }
  busy_leave(m, id);
  return rc;
}

int ds_vdisk_mgr_co_unmount_vdisk(ds_vdisk_mgr *m, uint64_t id) {
  busy_enter(m, id);
  auto it = m->map.find(id);
  // The hook runs even for an id that is not in the map, such as one left mounted by
  // ds_vdisk_mgr_co_destroy.
  if (it != m->map.end()) co_deactivate_vdisk(m, it->second, false);
  qov_log(QOV_LOG_INFO, "Unmounting vDisk %016" PRIx64, id);
  int rc = co_run_mount_script(DS_UMOUNT_HOOK, id);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Cannot unmount vDisk %016" PRIx64 ", leaving it mounted", id);
  else
    qov_log(QOV_LOG_INFO, "vDisk %016" PRIx64 " unmounted", id);
  busy_leave(m, id);
  return rc;
}

ds_vdisk *ds_vdisk_mgr_get_vdisk(ds_vdisk_mgr *m, uint64_t id) {
  auto it = m->map.find(id);
  if (it == m->map.end()) {
    qov_log(QOV_LOG_WARN, "vDisk %016" PRIx64 " is not mounted", id);
    return nullptr;
  }
  // Each reference must be matched by one ds_vdisk_mgr_put_vdisk, since deactivation waits until
  // the count is back at 0.
  it->second->refs++;
  return it->second->v;
}

void ds_vdisk_mgr_put_vdisk(ds_vdisk *v) {
  ds_vdisk_entry *e = v->entry;
  QOV_ASSERT(e->refs > 0);
  // idle is set only while a deactivation waits; releases before that just count down.
  if (--e->refs == 0 && e->waiting) qov_co_event_set(&e->idle);
}

// Each vDisk waits in ds_vdisk_co_make_read_only for its writes in progress, and the snapshot's
// reference keeps it alive across that wait.
void ds_vdisk_mgr_co_make_vdisks_read_only(ds_vdisk_mgr *m) {
  for (ds_vdisk *v : snapshot(m)) {
    ds_vdisk_co_make_read_only(v);
    ds_vdisk_mgr_put_vdisk(v);
  }
}

void ds_vdisk_mgr_disable_replication(ds_vdisk_mgr *m) {
  m->discard = true;
  for (auto &[id, e] : m->map) ds_repl_queue_enable_discard_mode(e->v->queue);
}

void ds_vdisk_mgr_stats_collector(void *arg) {
  auto *m = static_cast<ds_vdisk_mgr *>(arg);
  uint32_t n = 0;
  for (ds_vdisk *v : snapshot(m)) {
    if (n++ % kCollectorBatch == kCollectorBatch - 1) qov_co_yield();
    ds_file_cache_stat cs = ds_vdisk_cache_stat(v);
    ds_stats_update_replication_queue(v->id, ds_repl_queue_len(v->queue));
    ds_stats_update_file_cache_hit(v->id, cs.hits);
    ds_stats_update_file_cache_miss(v->id, cs.misses);
    ds_stats_update_read_bytes(v->id, v->read_bytes);
    ds_stats_update_written_bytes(v->id, v->written_bytes);
    ds_vdisk_mgr_put_vdisk(v);
  }
  ds_stats_update_file_cache_size(ds_file_cache_size(m->cache_mgr));
}
