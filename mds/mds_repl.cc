/*
 * Pulls attribute changes from the data servers and applies them to the metadata tree, with one
 * worker coroutine per data vDisk on the volume's loop. mds_repl_mgr holds a repl_record per
 * vDisk. start_worker spawns worker_co in a child of the manager's context. Each worker requests
 * changes with a cookie, turns the reply's ticket into a recovery coroutine, and applies batches
 * off the loop. Cancelling a record's context (restart) or the manager's (destroy) ends workers.
 * The count in running lets the last worker leaving during destruction set the event the destroyer
 * waits on.
 */
#include "mds/mds_repl.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "common/tuvo_co_sleep.h"
#include "common/tuvo_ds_client.h"
#include "mds/attrs.h"
#include "mds/mds_fh_encoder.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/mds_repl_recovery.h"
#include "mds/vdisk_list.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume_usage.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

struct repl_record {
  mds_repl_mgr *mgr = nullptr;
  uint32_t index = 0;
  uint64_t vdisk_id = 0;
  qov_cctx *ctx = nullptr;  // the worker's, while one runs (one reference)
  // Set by mds_repl_mgr_restart_replication; the exiting worker then spawns a fresh one unless the
  // manager's context is cancelled.
  bool restart = false;
  // The latest nonzero ticket seen; 0 until one arrives.
  uint32_t last_ticket = 0;
  bool completed = false;  // the recovery of last_ticket
};

// A recovery run of one ticket, in a child context of its worker's.
struct recovery_run {
  repl_record *rec;
  uint32_t ticket;
  qov_cctx *ctx = nullptr;
  qov_co *co = nullptr;
  // Set when recovery_co returns. handle_ticket reads done with completed still false as a failed
  // run of the current ticket.
  bool done = false;
};

}  // namespace

struct mds_repl_mgr {
  tuvo_volume *v = nullptr;
  qov_process *loop = nullptr;
  qov_cctx *ctx = nullptr;  // parent of every worker's
  std::unique_ptr<repl_record[]> recs;
  uint32_t count = 0;
  int running = 0;  // workers
  // Points at an event on mds_repl_mgr_co_destroy's stack, valid only while it waits.
  qov_co_event *stopped = nullptr;  // set by the last worker during destruction
  uint32_t retry_ms = MDS_REPL_RETRY_MS;
  uint32_t wait_ms = MDS_REPL_WAIT_MS;
};

namespace {

// Errors a later retry may clear. apply_batch holds the whole batch on these and drops only the
// single change on any other error.
bool transient(int rc) {
  return rc == -EINTR || rc == -ENOMEM || rc == -EBUSY || rc == -ENFILE || rc == -EMFILE || rc == -EROFS;
}

int worker_co(void *arg);

void start_worker(repl_record *rec) {
  mds_repl_mgr *m = rec->mgr;
  rec->restart = false;
  rec->ctx = qov_cctx_create(m->loop, m->ctx);
  // running is counted before the spawn and undone on failure, so destroy's wait never counts a
  // worker that never ran. A record left with a null ctx is skipped by restart.
  m->running++;
  if (qov_co_spawn(m->loop, worker_co, rec, rec->ctx) < 0) {
    m->running--;
    qov_cctx_put(rec->ctx);
    rec->ctx = nullptr;
  }
}

int recovery_co(void *arg) {
  auto *r = static_cast<recovery_run *>(arg);
  repl_record *rec = r->rec;
  qov_log(QOV_LOG_INFO, "Recovery started for ticket %u", r->ticket);
  int rc = mds_repl_recovery_co_run(rec->mgr->v, rec->vdisk_id, r->ticket);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Recovery failed: %s (errno %d)", strerror(-rc), -rc);
  else if (rec->last_ticket == r->ticket)
    rec->completed = true;
  qov_log(QOV_LOG_INFO, "Recovery finished for ticket %u", r->ticket);
  r->done = true;
  return rc;
}

// Ends a recovery run: cancels it unless it is done, and joins it.
void stop_recovery(std::unique_ptr<recovery_run> &r) {
  if (!r) return;
  qov_cctx_cancel(r->ctx);
  qov_co_join(r->co);
  qov_cctx_put(r->ctx);
  r.reset();
}

void start_recovery(repl_record *rec, uint32_t ticket, std::unique_ptr<recovery_run> &r) {
  qov_process *loop = rec->mgr->loop;
  r = std::make_unique<recovery_run>();
  r->rec = rec;
  r->ticket = ticket;
  r->ctx = qov_cctx_create(loop, qov_co_cctx());
  // The coroutine is created with a handle that stop_recovery can join. On failure r stays null,
  // and the next reply with the same ticket sees no run and tries again.
  if (qov_co_create(loop, recovery_co, r.get(), r->ctx, &r->co) < 0) {
    qov_cctx_put(r->ctx);
    r.reset();
  }
}

// Step 3: the ticket of a reply (R3).
void handle_ticket(repl_record *rec, uint32_t ticket, std::unique_ptr<recovery_run> &r) {
  // Ticket 0 asks for nothing. For example, with last_ticket 4, ticket 5 stops the run for 4 and
  // starts one for 5. A repeated 5 does nothing while its run is going or completed, and restarts
  // a run that ended without completing.
  if (ticket == 0) return;
  if (ticket != rec->last_ticket) {
    rec->last_ticket = ticket;
    rec->completed = false;
    stop_recovery(r);
    start_recovery(rec, ticket, r);
  } else if (!rec->completed && (!r || r->done)) {
    stop_recovery(r);  // the failed run, joined
    start_recovery(rec, ticket, r);
  }
}

// Applies one change. 0, or the -errno of the lookup or update (logged).
int apply_change(tuvo_volume *v, const ds_replicated_change &c) {
  mds_fh fh;
  int rc = decode_mds_ref(c.ref_tail, c.ino, &fh);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Invalid MDS reference to file: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  qov_log(QOV_LOG_DEBUG, "Applying replicated change to file %lu", (unsigned long)c.ino);
  mds_fs_object *obj;
  rc = lookup_by_fh(v, &fh, &obj);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Cannot lookup file: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  mds_attrs a{};
  replicated2mds_attrs(&c, &a);
  mds_fs_object_lock(obj);
  // The attributes are set under the object's lock. The unpin releases the pin from lookup_by_fh,
  // whether the set succeeds or not.
  rc = mds_fs_object_attr_set(obj, &a, MDS_ATTR_BELOW_OWN_FLAGS);
  mds_fs_object_unlock(obj);
  mds_fs_object_unpin(obj);
  if (rc < 0) qov_log(QOV_LOG_WARN, "Failed to update file attributes: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

// Steps 3 and 4 on a file-job thread. True when every change was applied
// or dropped and the applied ones are durable (R1); false when the batch
// is held.
bool apply_batch(tuvo_volume *v, const uint8_t *buf, uint32_t count) {
  bool changed = false;
  for (uint32_t i = 0; i < count; i++) {
    ds_replicated_change c;
    ds_replicated_change_decode(buf + size_t(i) * DS_REPLICATED_CHANGE_SIZE, &c);
    int rc = apply_change(v, c);
    // Records whether anything landed, so syncfs runs only when something changed.
    changed |= rc == 0;
    if (rc == 0) continue;
    if (transient(rc)) {
      qov_log(QOV_LOG_ERROR, "Cannot apply replicated change to file %lu, retrying", (unsigned long)c.ino);
      qov_log(QOV_LOG_ERROR, "NOTE: The replication is on hold until the issue is resolved");
      qov_log(QOV_LOG_WARN, "Cannot apply replicated change to file %lu, discarding remaining changes",
              (unsigned long)c.ino);
      // The changes after this one are not tried. The worker then resets its cookie, so the whole
      // batch comes again, including changes already applied before this one.
      return false;
    }
    qov_log(QOV_LOG_WARN, "Cannot apply replicated change to file %lu, discarding the change and continuing the replication",
            (unsigned long)c.ino);
  }
  // Durability of the applied changes comes before true lets the worker keep its advanced cookie.
  if (changed && syncfs(v->tree_fd) != 0) {
    int err = errno;
    qov_log(QOV_LOG_ERROR, "Failed to sync replicated changes: %s (errno %d)", strerror(err), err);
    return false;
  }
  return true;
}

// The changes of a batch carry size or space used: the vDisk's usage is
// polled early.
bool touches_usage(const uint8_t *buf, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    ds_replicated_change c;
    ds_replicated_change_decode(buf + size_t(i) * DS_REPLICATED_CHANGE_SIZE, &c);
    if (c.mask & (DS_CHG_SIZE | DS_CHG_USED)) return true;
  }
  return false;
}

// Reads the current coroutine's context, which a restart or the manager's destroy cancels.
bool cancelled() { return qov_cctx_err(qov_co_cctx()) != 0; }

int worker_co(void *arg) {
  auto *rec = static_cast<repl_record *>(arg);
  mds_repl_mgr *m = rec->mgr;
  tuvo_volume *v = m->v;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[MDS_REPL_BUFFER_SIZE]);
  std::unique_ptr<recovery_run> recovery;
  // Advanced by each reply; resetting it to 0 asks for the same changes again.
  uint64_t cookie = 0;
  while (!cancelled()) {
    uint32_t count = 0, ticket = 0;
    int rc = co_request_changes(v->ds_client, rec->vdisk_id, rec->index, m->wait_ms, buf.get(), MDS_REPL_BUFFER_SIZE,
                                &count, &cookie, &ticket);
    if (cancelled()) break;
    if (rc < 0) {
      qov_log(QOV_LOG_WARN, "Replication: cannot request changes from vDisk %016lx, retrying in %d ms",
              (unsigned long)rec->vdisk_id, int(m->retry_ms));
      // The sleep is cancelable, so a restart or destroy is not delayed by retry_ms.
      tuvo_co_cancelable_sleep(m->retry_ms);
      continue;
    }
    handle_ticket(rec, ticket, recovery);
    // The ticket is handled even when a reply carries no changes.
    if (count == 0) continue;  // the data server waited for changes itself
    if (v->usage && touches_usage(buf.get(), count)) vusage_schedule_vdisk_update(v->usage, rec->index);
    qov_log(QOV_LOG_DEBUG, "Replication: applying %d change(s)", int(count));
    // apply_batch does blocking lookups and a syncfs, so it runs off the loop while this coroutine
    // waits for its result.
    bool applied = qov_co_off_loop([&] { return apply_batch(v, buf.get(), count); });
    if (!applied) {
      cookie = 0;  // the same changes again (R2)
      tuvo_co_cancelable_sleep(m->retry_ms);
    }
  }
  buf.reset();
  if (recovery) QOV_ASSERT(qov_cctx_err(recovery->ctx) != 0);
  stop_recovery(recovery);
  // A restart has already put and nulled rec->ctx; the worker drops the reference only if it is
  // still its own.
  if (rec->ctx == qov_co_cctx()) {
    qov_cctx_put(rec->ctx);
    rec->ctx = nullptr;
  }
  // running drops before a restart, and start_worker raises it again, so the stop event is set
  // only when no worker remains.
  m->running--;
  if (rec->restart && !qov_cctx_err(m->ctx)) {
    qov_log(QOV_LOG_INFO, "Restarting replication for vDisk %016lx", (unsigned long)rec->vdisk_id);
    start_worker(rec);
  }
  if (m->stopped && m->running == 0) qov_co_event_set(m->stopped);
  return 0;
}

}  // namespace

// Retries for ever against the vDisk at vdisk_index, each attempt bounded by the call timeout. A
// failed call is logged and mapped to a negative errno; the outputs are filled by the reply.
int co_request_changes(ds_client *client, uint64_t vdisk_id, uint32_t vdisk_index, uint32_t wait_ms, void *buf,
                       uint32_t size, uint32_t *count, uint64_t *cookie, uint32_t *ticket) {
  ds_call call;
  ds_call_target t{};
  t.kind = DS_TARGET_VDISK;
  t.vdisk_index = uint16_t(vdisk_index);
  ds_call_init(&call, client, DS_RETRY_FOREVER, &t);
  ds_call_set_call_timeout(&call, MDS_REPL_CALL_TIMEOUT_MS);
  ds_replicate_async(&call, vdisk_id, wait_ms, buf, size, count, cookie, ticket);
  ds_call_wait_for_result(&call);
  int rc = 0;
  if (call.state == DS_CALL_FAILED) {
    char text[2048];
    ds_call_format_error(&call, text, sizeof text);
    qov_log(QOV_LOG_WARN, "Cannot request replicated changes from vDisk %016lx: %s", (unsigned long)vdisk_id, text);
    rc = -ds_call2posix_error(&call.result);
  }
  ds_call_fini(&call);
  return rc;
}

// One record per vDisk, in the order of v->vdisks->ids, with index as its position. The manager's
// context has no parent, so destroy cancels every worker through it.
int mds_repl_mgr_create(tuvo_volume *v, mds_repl_mgr **out) {
  auto *m = new mds_repl_mgr;
  m->v = v;
  m->loop = v->loop;
  m->ctx = qov_cctx_create(m->loop, nullptr);
  m->count = uint32_t(v->vdisks->ids.size());
  m->recs.reset(new repl_record[m->count]);
  for (uint32_t i = 0; i < m->count; i++) {
    m->recs[i].mgr = m;
    m->recs[i].index = i;
    m->recs[i].vdisk_id = v->vdisks->ids[i];
  }
  *out = m;
  return 0;
}

void mds_repl_mgr_start_replication(mds_repl_mgr *m) {
  for (uint32_t i = 0; i < m->count; i++) start_worker(&m->recs[i]);
}

void mds_repl_mgr_restart_replication(mds_repl_mgr *m, const uint64_t *vdisk_id) {
  // Records and counters are shared with the workers without locks, so this must run on the loop.
  QOV_ASSERT(qov_process_on_loop_thread(m->loop) || (qov_in_coroutine() && qov_current_process() == m->loop));
  for (uint32_t i = 0; i < m->count; i++) {
    repl_record &rec = m->recs[i];
    // A null vdisk_id selects every vDisk. Records without a live worker are skipped.
    if ((vdisk_id && rec.vdisk_id != *vdisk_id) || !rec.ctx) continue;
    qov_log(QOV_LOG_INFO, "Requesting replication restart for vDisk %016lx", (unsigned long)rec.vdisk_id);
    rec.restart = true;
    // The manager drops the record's reference here, and the worker's exit path sees the change
    // and skips its own put.
    qov_cctx_cancel(rec.ctx);
    qov_cctx_put(rec.ctx);
    rec.ctx = nullptr;
  }
}

void mds_repl_mgr_co_destroy(mds_repl_mgr *m) {
  if (!m) return;
  if (m->running > 0) {
    qov_co_event stopped;
    qov_co_event_init(&stopped);
    // The event is published before the cancel, so the last worker to exit finds it and sets it.
    m->stopped = &stopped;
    qov_cctx_cancel(m->ctx);
    qov_log(QOV_LOG_DEBUG, "Waiting for replication workers to stop");
    qov_co_event_wait(&stopped);
    qov_log(QOV_LOG_DEBUG, "Replication workers have stopped");
    qov_co_event_fini(&stopped);
  }
  QOV_ASSERT(m->running == 0);
  for (uint32_t i = 0; i < m->count; i++) QOV_ASSERT(!m->recs[i].ctx);
  qov_cctx_put(m->ctx);
  delete m;
}

void restart_vdisk_replication_job(tuvo_volume *v, uint64_t vdisk_id) {
  // Does nothing when the volume has no replication manager.
  if (v->repl) mds_repl_mgr_restart_replication(v->repl, &vdisk_id);
}

void mds_repl_mgr_set_times(mds_repl_mgr *m, uint32_t retry_ms, uint32_t wait_ms) {
  // Workers read both times at each request and each sleep, so new values take effect from their
  // next iteration.
  m->retry_ms = retry_ms;
  m->wait_ms = wait_ms;
}
