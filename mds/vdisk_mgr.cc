/*
 * Carries out vDisk placement changes for a volume. The start functions record a wish in the
 * scheduler under the mutex and call kick_locked. kick_locked cancels the running transition and
 * queues worker_task on the pool if no worker is running. The worker takes pending wishes one at a
 * time and runs run_transition without holding the lock. run_transition sends the unmount list and
 * then the mount list through send_list and do_mount_rpcs. Deactivation cancels the work and waits
 * on stopped until the worker has left.
 */
#include "mds/vdisk_mgr.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/tuvo_cancel.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_tpool.h"
#include "mds/vdisk_list.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

struct vdisk_mgr {
  // This is used only to bound the index passed to vdisk_mgr_start_remount.
  uint32_t count = 0;  // data vDisks
  vdisk_sched *sched = nullptr;
  tuvo_tpool *pool = nullptr;
  vdisk_relocated_fn relocated = nullptr;
  void *ctx = nullptr;
  tuvo_cancel_ctrl *cancel = nullptr;

  std::mutex mutex;
  std::condition_variable stopped;  // the worker
  // Guarded by mutex.
  ds_client *client = nullptr;
  bool worker_running = false;
  bool pending = false;  // a wish the worker has not taken yet
  bool active = false;
};

namespace {

// Sends one batch: one MOUNT or UNMOUNT call per data server of the batch,
// then waits for all. 0, or the negative errno of the merged failures.
int do_mount_rpcs(ds_client *client, std::vector<vdisk_mount_entry> batch, uint32_t type,
                  const tuvo_cancel_token *token) {
  // Sorting by host groups each server's entries into one run, and the stable sort keeps their
  // list order. For example, hosts A,B,A become A,A,B, which gives two calls, with A's ids in
  // batch order.
  std::stable_sort(batch.begin(), batch.end(), [](const vdisk_mount_entry &a, const vdisk_mount_entry &b) {
    return a.server.host_id < b.server.host_id;
  });
  std::vector<std::vector<uint64_t>> ids;
  std::vector<tuvo_ds_info> servers;
  for (const vdisk_mount_entry &e : batch) {
    if (servers.empty() || servers.back().host_id != e.server.host_id) {
      servers.push_back(e.server);
      ids.emplace_back();
    }
    ids.back().push_back(e.vdisk_id);
  }
  // Every call is started before any is waited on, so the servers work on the batch at the same
  // time.
  std::unique_ptr<ds_call[]> calls(new ds_call[servers.size()]);
  for (size_t k = 0; k < servers.size(); k++) {
    ds_call_target t{};
    t.kind = DS_TARGET_HOST;
    t.addr = tuvo_ds_info_get_rpc_addr(&servers[k]);
    ds_call_init(&calls[k], client, DS_RETRY_FOREVER, &t);
    ds_call_set_call_timeout(&calls[k], VDISK_MOUNT_CALL_TIMEOUT_MS);
    // Only calls not in co_mode get the cancel token.
    if (!calls[k].co_mode) ds_call_make_cancellable(&calls[k], token);
    if (type == DS_MOUNT)
      ds_mount_vdisk_async(&calls[k], ids[k].data(), uint32_t(ids[k].size()));
    else
      ds_unmount_vdisk_async(&calls[k], ids[k].data(), uint32_t(ids[k].size()));
  }
  ds_call_result agg{};
  // Every call is waited for even after one fails, so all of them have ended before ds_call_fini.
  // Each failure is logged and merged into agg, which gives the returned errno.
  for (size_t k = 0; k < servers.size(); k++) {
    ds_call_wait_for_result(&calls[k]);
    if (calls[k].state == DS_CALL_FAILED) {
      char text[2048];
      ds_call_format_error(&calls[k], text, sizeof text);
      qov_log(QOV_LOG_WARN, "%s", text);
      ds_call_merge_result(&calls[k], &agg);
    }
  }
  for (size_t k = 0; k < servers.size(); k++) ds_call_fini(&calls[k]);
  return -ds_call2posix_error(&agg);
}

// The list in batches. False when the transition was cancelled.
bool send_list(vdisk_mgr *m, ds_client *client, const std::vector<vdisk_mount_entry> &list, uint32_t type) {
  const char *verb = type == DS_MOUNT ? "Mounting" : "Unmounting";
  const tuvo_cancel_token *token = tuvo_cancel_ctrl_get_token(m->cancel);
  // A list of 70 entries goes out as batches of 32, 32 and 6. Cancellation is checked before each
  // batch. ECANCELED returns false, and any other error ends the process.
  for (size_t i = 0; i < list.size(); i += VDISK_MOUNT_BATCH) {
    if (tuvo_cancel_token_is_cancelled(token)) return false;
    size_t n = std::min<size_t>(VDISK_MOUNT_BATCH, list.size() - i);
    qov_log(QOV_LOG_INFO, "%s %u vdisks", verb, unsigned(n));
    int rc = do_mount_rpcs(client, {list.begin() + long(i), list.begin() + long(i + n)}, type, token);
    if (rc == -ECANCELED) return false;
    if (rc < 0)
      qov_fatal_exit(1, "failed to %s vdisks: %s (errno %d)", type == DS_MOUNT ? "mount" : "unmount", strerror(-rc), -rc);
  }
  return true;
}

// One transition. False when it was cancelled (and aborted).
bool run_transition(vdisk_mgr *m, ds_client *client) {
  qov_log(QOV_LOG_INFO, "Starting vDisk transition");
  std::vector<vdisk_mount_entry> list;
  int rc = vdisk_sched_change_begin(m->sched, &list);
  if (rc < 0) qov_fatal_exit(1, "failed to begin vDisk transition: %s (errno %d)", strerror(-rc), -rc);
  qov_log(QOV_LOG_INFO, "Unmounting vdisks");
  if (!send_list(m, client, list, DS_UNMOUNT)) {
    vdisk_sched_change_abort(m->sched);
    return false;
  }
  qov_log(QOV_LOG_INFO, "Committing vDisk transition");
  // Commit overwrites `list` with the mount list. The relocation callback runs only after every
  // mount batch has succeeded.
  rc = vdisk_sched_change_commit(m->sched, &list);
  if (rc < 0) qov_fatal_exit(1, "failed to commit vDisk transition: %s (errno %d)", strerror(-rc), -rc);
  qov_log(QOV_LOG_INFO, "Mounting vdisks");
  if (!send_list(m, client, list, DS_MOUNT)) {
    vdisk_sched_change_abort(m->sched);
    return false;
  }
  for (const vdisk_mount_entry &e : list) m->relocated(m->ctx, e.vdisk_id);
  qov_log(QOV_LOG_INFO, "Finishing vDisk transition");
  vdisk_sched_change_finish(m->sched);
  return true;
}

void worker_task(void *arg) {
  auto *m = static_cast<vdisk_mgr *>(arg);
  qov_log(QOV_LOG_INFO, "Vdisk manager worker started");
  for (;;) {
    ds_client *client;
    {
      std::lock_guard<std::mutex> l(m->mutex);
      // The worker exits only when no wish is pending, under the same lock that kick_locked takes.
      // A wish recorded after this point therefore finds worker_running false and queues a new
      // worker, so no wish is lost.
      if (!m->pending) {
        m->worker_running = false;
        m->stopped.notify_all();
        qov_log(QOV_LOG_INFO, "Vdisk manager worker finished");
        return;
      }
      m->pending = false;
      // The reset clears the cancel that kicked the previous transition, before the new one
      // starts. The client is copied so that run_transition can use it without the lock.
      tuvo_cancel_ctrl_reset(m->cancel);
      client = m->client;
    }
    bool done = run_transition(m, client);
    qov_log(QOV_LOG_INFO, done ? "Done vDisk transition" : "Vdisk transition cancelled");
  }
}

// A wish was recorded: the transition under way gives way to the next.
void kick_locked(vdisk_mgr *m) {
  // If a worker is running, it picks up the pending wish on its next loop instead of a second
  // worker being queued.
  tuvo_cancel_ctrl_cancel(m->cancel);
  m->pending = true;
  if (m->worker_running) return;
  m->worker_running = true;
  tuvo_tpool_enqueue(m->pool, worker_task, m);
}

void no_relocation(void *, uint64_t) {}

}  // namespace

int vdisk_mgr_create(const tuvo_vdisk_list *list, int state_dirfd, tuvo_tpool *pool, vdisk_relocated_fn relocated,
                     void *ctx, vdisk_mgr **out) {
  auto m = std::make_unique<vdisk_mgr>();
  // On failure the unique_ptr frees the half-built manager.
  int rc = vdisk_sched_create(list, state_dirfd, &m->sched);
  if (rc < 0) return rc;
  m->count = uint32_t(list->ids.size());
  m->pool = pool;
  // The default callback lets run_transition call relocated without a null check.
  m->relocated = relocated ? relocated : no_relocation;
  m->ctx = ctx;
  m->cancel = tuvo_cancel_ctrl_create();
  *out = m.release();
  return 0;
}

void vdisk_mgr_destroy(vdisk_mgr *m) {
  if (!m) return;
  // Deactivating first ensures the worker has finished before the scheduler and cancel control are
  // freed.
  vdisk_mgr_deactivate(m);
  vdisk_sched_destroy(m->sched);
  tuvo_cancel_ctrl_destroy(m->cancel);
  delete m;
}

void vdisk_mgr_activate(vdisk_mgr *m, ds_client *client) {
  std::lock_guard<std::mutex> l(m->mutex);
  QOV_ASSERT(!m->active);
  m->client = client;
  m->active = true;
}

void vdisk_mgr_deactivate(vdisk_mgr *m) {
  std::unique_lock<std::mutex> l(m->mutex);
  if (!m->active) return;
  m->active = false;
  // With pending cleared, the worker exits after its cancelled transition instead of starting
  // another. The wait releases the mutex, which the worker needs in order to exit.
  m->pending = false;
  tuvo_cancel_ctrl_cancel(m->cancel);
  m->stopped.wait(l, [m] { return !m->worker_running; });
  // The client is dropped only after the worker, its last user, has stopped.
  m->client = nullptr;
}

namespace {

// Records a wish (under the manager's mutex) and sets the worker on it.
template <class F>
void start(vdisk_mgr *m, F record) {
  std::lock_guard<std::mutex> l(m->mutex);
  // The wish is recorded and the worker kicked under one lock hold, so the worker can't take the
  // pending flag before the wish is in the scheduler.
  QOV_ASSERT(m->active);
  record();
  kick_locked(m);
}

}  // namespace

void vdisk_mgr_start_migration(vdisk_mgr *m, const tuvo_ds_list *list) {
  start(m, [&] {
    qov_log(QOV_LOG_INFO, "Initiating vDisk migration");
    vdisk_sched_set_ds_list(m->sched, list);
  });
}

void vdisk_mgr_start_remount_all(vdisk_mgr *m) {
  start(m, [&] {
    qov_log(QOV_LOG_INFO, "Initiating vDisk remount");
    vdisk_sched_remount_all(m->sched);
  });
}

void vdisk_mgr_start_remount(vdisk_mgr *m, uint32_t vdisk_index) {
  start(m, [&] {
    QOV_ASSERT(vdisk_index < m->count);
    qov_log(QOV_LOG_INFO, "Initiating vDisk %d remount", int(vdisk_index));
    vdisk_sched_remount(m->sched, vdisk_index);
  });
}

void vdisk_mgr_start_unmount(vdisk_mgr *m) {
  start(m, [&] {
    qov_log(QOV_LOG_INFO, "Initiating vDisk unmount");
    vdisk_sched_unmount_all(m->sched);
  });
}

void vdisk_mgr_wait_for_completion(vdisk_mgr *m) {
  std::unique_lock<std::mutex> l(m->mutex);
  // This returns at once when no worker is running. Because later wishes keep the same worker
  // running, it waits for them too.
  m->stopped.wait(l, [m] { return !m->worker_running; });
}

// The map comes from the scheduler without the manager's mutex.
std::shared_ptr<const vdisk_map> vdisk_mgr_get_map(vdisk_mgr *m) { return vdisk_sched_get_map(m->sched); }

uint32_t vdisk_mgr_get_state(vdisk_mgr *m) { return vdisk_sched_get_state(m->sched); }
