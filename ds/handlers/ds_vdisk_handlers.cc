// VDISK_USAGE_CTL, MOUNT, UNMOUNT, REPLICATE and REPL_RECOVERY: requests on
// a vDisk as a whole (see ds_handlers.h).
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "ds/ds_repl_queue.h"
#include "ds/ds_repl_recovery.h"
#include "ds/ds_space_mgr.h"
#include "ds/handlers/ds_handlers.h"
#include "ds/handlers/ds_handlers_internal.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

// ---- MOUNT, UNMOUNT ----------------------------------------------------------------

// One id of a MOUNT or UNMOUNT, run in a coroutine of its own.
struct mount_arg {
  // The manager shared by every id of the request.
  ds_vdisk_mgr *mgr;
  uint64_t id;
  bool mount;
  // Stays nullptr when the coroutine could not be created; such an id is then not joined.
  qov_co *co;
  // The mount or unmount result; negative errno on failure.
  int rc;
};

int mount_one_co(void *p) {
  auto *a = static_cast<mount_arg *>(p);
  if (a->mount) {
    qov_log(QOV_LOG_INFO, "MOUNT requested for vDisk %016" PRIx64, a->id);
    a->rc = ds_vdisk_mgr_co_mount_vdisk(a->mgr, a->id);
  } else {
    qov_log(QOV_LOG_INFO, "Unmounting DS vDisk %016" PRIx64, a->id);
    a->rc = ds_vdisk_mgr_co_unmount_vdisk(a->mgr, a->id);
  }
  // Always 0. The outcome travels in a->rc.
  return 0;
}

// The ids of the request, in parallel; the status of the first that failed
// in request order.
uint32_t co_mount_all(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, bool mount) {
  const char *verb = mount ? "mount" : "unmount";
  ds_req req(msg);
  uint32_t n = 0;
  const uint8_t *ids = nullptr;
  // Fails when the declared count is more than the message carries, as with count=100 or
  // 0xffffffff for one id in the tests.
  if (ds_req_mount_ids(req.p, req.len, &n, &ids) < 0) return DS_ERR_INVAL;  // more ids than it carries
  if (n == 0) {
    qov_log(QOV_LOG_ERROR, "No vDisk IDs to %s", verb);
    return DS_ERR_INVAL;
  }
  // nothrow, so running out of memory becomes DS_ERR_DELAY instead of an exception.
  std::unique_ptr<mount_arg[]> args(new (std::nothrow) mount_arg[n]);
  if (!args) {
    qov_log(QOV_LOG_ERROR, "Failed to allocate memory for %s args", verb);
    return DS_ERR_DELAY;
  }
  qov_process *p = qov_current_process();
  for (uint32_t i = 0; i < n; i++) {
    mount_arg *a = &args[i];
    *a = {mgr, 0, mount, nullptr, 0};
    // memcpy because the ids sit in the message at no known alignment.
    memcpy(&a->id, ids + 8 * size_t(i), 8);
    int rc = qov_co_create(p, mount_one_co, a, nullptr, &a->co);
    // The creation error becomes this id's result.
    if (rc < 0) a->co = nullptr, a->rc = rc;
  }
  // Every coroutine is joined before any result is read, so each id has been tried, even after an
  // earlier one failed.
  for (uint32_t i = 0; i < n; i++)
    if (args[i].co) qov_co_join(args[i].co);
  // The first failure in request order decides the status. With ids a1,b2 and b2 failing, b2's
  // status is answered while a1 stays mounted, as EdgeCases checks.
  for (uint32_t i = 0; i < n; i++) {
    int rc = args[i].rc;
    if (rc == 0) continue;
    qov_log(QOV_LOG_ERROR, "Failed to %s vDisk %016" PRIx64 ": %s (errno %d)", verb, args[i].id, strerror(-rc), -rc);
    return rc2ds_error(rc);
  }
  return DS_OK;
}

// ---- REPLICATE ---------------------------------------------------------------------

// What a REPLICATE learns of the vDisk before it waits.
struct replicate_state {
  uint32_t epoch;   // the vDisk epoch's low 30 bits, as cookies carry it
  bool recovery;    // a replication recovery runs
};

// Applies the cookie the metadata server echoes: an acknowledgement drops
// the changes it received. Returns whether the cookie is current and says
// that the sender knows of the recovery.
bool apply_cookie(ds_vdisk *v, uint64_t cookie, const replicate_state &st) {
  // No cookie: nothing to acknowledge, and the sender is not counted as aware of a recovery.
  if (cookie == 0) return false;
  // A cookie from another epoch is dropped whole, its acknowledgement included, so it never
  // discards changes of this mount.
  if (ds_cookie_epoch(cookie) != st.epoch) {
    qov_log(QOV_LOG_WARN, "Replicate request with outdated cookie, ignoring it");
    return false;
  }
  if (cookie & DS_COOKIE_ACK) {
    // Discards up to the position the cookie carries. A failure here is only logged and the pull
    // goes on.
    int rc = ds_repl_queue_discard_changes(v->queue, ds_cookie_pos(cookie));
    if (rc < 0)
      qov_log(QOV_LOG_WARN, "Failed to discard changes using provided cookie, ignoring it. Reason: %s (errno %d)",
              strerror(-rc), -rc);
  }
  // The recovery bit counts only after the epoch matched.
  return cookie & DS_COOKIE_RECOVERY;
}

void co_wait_for_changes(ds_vdisk *v, uint32_t wait_ms) {
  // (H3): a longer wait would hold the handler (and the metadata server's
  // pull) for as long as the sender asks.
  uint32_t ms = std::min(wait_ms, DS_REPLICATE_MAX_WAIT_MS);
  if (ms < wait_ms) qov_log(QOV_LOG_DEBUG, "Replication wait of %u ms cut to %u ms", wait_ms, ms);
  // ms goes by pointer to the wait. A timeout or a cancel is only logged, and the handler then
  // answers with whatever the queue holds; UnmountEndsAWaitingReplicate shows an unmount ending
  // the wait this way.
  int rc = ds_repl_co_wait_for_changes(v->queue, &ms);
  if (rc < 0) qov_log(QOV_LOG_DEBUG, "Replication wait %s", rc == -ETIMEDOUT ? "timed out" : "cancelled");
}

}  // namespace

uint32_t ds_co_handle_mount_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  return co_mount_all(mgr, msg, true);
}

uint32_t ds_co_handle_unmount_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  return co_mount_all(mgr, msg, false);
}

uint32_t ds_co_handle_vdiskusagectl_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.get<uint64_t>(DS_USAGE_OFF_VDISK);
  // The reference keeps the vDisk for the whole handler and is empty when the id is not mounted.
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  ds_space_mgr *space = v.get()->space;
  // Limits are set before the stat, so the reply already shows them. A refused set, such as hard
  // below soft in EdgeCases, returns its error with no reply.
  if (req.get<uint32_t>(DS_USAGE_OFF_FLAGS) & DS_USAGE_SET_LIMITS) {
    ds_usage_limits limits = {req.get<uint64_t>(DS_USAGE_OFF_SOFT), req.get<uint64_t>(DS_USAGE_OFF_HARD)};
    qov_log(QOV_LOG_DEBUG, "Updating vDisk %016" PRIx64 " usage limits: soft=%" PRIu64 ", hard=%" PRIu64, vdisk_id,
            limits.soft, limits.hard);
    int rc = ds_space_mgr_set_limits(space, &limits);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "Cannot set vDisk %016" PRIx64 " usage limits: %s (errno %d)", vdisk_id, strerror(-rc),
              -rc);
      return rc2ds_error(rc);
    }
  }
  ds_space_stat st;
  ds_space_mgr_stat(space, &st);
  *reply = ds_alloc_resp(msg, DS_USAGE_REPLY_SIZE);
  if (!*reply) return DS_ERR_SERVER_FAULT;
  ds_vdisk_usage u = {};
  u.blocks = st.blocks;
  u.bfree = st.bfree;
  u.bavail = st.bavail;
  u.files = st.files;
  u.ffree = st.ffree;
  u.favail = st.favail;
  u.bsize = uint32_t(st.bsize);
  u.frsize = uint32_t(st.frsize);
  // 4 << 20 is 4194304 bytes.
  u.const1 = u.const2 = uint64_t(4) << 20;  // largest read and write
  u.const3 = 1000000000;                    // time granularity, ns
  ds_vdisk_usage_encode(&u, ds_reply_head(*reply) + DS_USAGE_REPLY_OFF_USAGE);
  // DS_USAGE_NO_LIMITS tells the sender no limits are set, as after a restart.
  ds_reply_put<uint32_t>(*reply, DS_USAGE_REPLY_OFF_FLAGS, ds_space_mgr_has_limits(space) ? 0 : DS_USAGE_NO_LIMITS);
  return DS_OK;
}

uint32_t ds_co_handle_replicate_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.get<uint64_t>(DS_REPLICATE_OFF_VDISK), cookie = req.get<uint64_t>(DS_REPLICATE_OFF_COOKIE);
  uint32_t limit = req.get<uint32_t>(DS_REPLICATE_OFF_LIMIT);
  // Below the header size, 0 avoids an unsigned wrap. EdgeCases shows a limit of 144 fits one
  // change and 143 none.
  uint32_t n_max = limit < DS_REPLICATE_REPLY_HDR ? 0 : (limit - DS_REPLICATE_REPLY_HDR) / DS_REPLICATED_CHANGE_SIZE;
  if (n_max == 0) {
    qov_log(QOV_LOG_WARN, "max_size in replicate request is too small");
    return DS_ERR_INVAL;
  }
  qov_log(QOV_LOG_DEBUG, "REPLICATE vDisk %016" PRIx64 ": cookie=%016" PRIx64, vdisk_id, cookie);
  ds_vdisk_ref ref(mgr, vdisk_id);
  if (!ref) return DS_ERR_NOT_MOUNTED;
  ds_vdisk *v = ref.get();

  // Only the low epoch bits are kept, so they compare with ds_cookie_epoch of an echoed cookie.
  replicate_state st = {uint32_t(v->epoch) & DS_COOKIE_EPOCH_MASK, v->recovery != nullptr};
  bool aware = apply_cookie(v, cookie, st);
  // During a recovery the sender is not told of, the handler answers at once without waiting. The
  // reply's cookie and ticket then carry the recovery.
  if (st.recovery && !aware)
    qov_log(QOV_LOG_DEBUG, "MDS is unaware of the recovery, skipping waiting for changes");
  else
    co_wait_for_changes(v, req.get<uint32_t>(DS_REPLICATE_OFF_WAIT));
  // A recovery may have started or ended during the wait.
  st.recovery = v->recovery != nullptr;

  // At most what the queue holds and what the sender's limit allows.
  uint32_t n = std::min(ds_repl_queue_len(v->queue), n_max);
  std::unique_ptr<ds_replicated_change[]> changes;
  if (n > 0) {
    changes.reset(new (std::nothrow) ds_replicated_change[n]);
    if (!changes) {
      qov_log(QOV_LOG_ERROR, "Failed to replicate changes: not enough memory");
      return DS_ERR_DELAY;
    }
  }
  *reply = ds_alloc_resp(msg, DS_REPLICATE_REPLY_HDR + n * DS_REPLICATED_CHANGE_SIZE);
  if (!*reply) {
    // With nothing to send, a failed allocation is a server fault; with changes, DS_ERR_DELAY lets
    // the sender retry.
    if (n == 0) return DS_ERR_SERVER_FAULT;
    qov_log(QOV_LOG_ERROR, "Failed to replicate changes: not enough memory");
    return DS_ERR_DELAY;
  }
  uint32_t count = 0, last = 0;
  if (n > 0) {
    ds_repl_queue_fetch_changes(v->queue, changes.get(), n, &count, &last);
    qov_log(QOV_LOG_DEBUG, "Replicating %u change(s)", count);
  } else {
    qov_log(QOV_LOG_DEBUG, "No changes to replicate");
  }
  // Fetched changes stay queued until a later request acknowledges them:
  // a lost reply makes the next request get them again.
  uint8_t *head = ds_reply_head(*reply);
  for (uint32_t i = 0; i < count; i++)
    ds_replicated_change_encode(&changes[i], head + DS_REPLICATE_REPLY_OFF_CHANGES + i * DS_REPLICATED_CHANGE_SIZE);
  // The ack bit is set only when changes were sent, so echoing this cookie discards exactly them.
  // An empty reply's cookie acknowledges nothing.
  uint64_t out = ds_cookie_make(last, st.epoch, count > 0, st.recovery);
  ds_reply_put<uint64_t>(*reply, DS_REPLICATE_REPLY_OFF_COOKIE, out);
  // The ticket is the full 32-bit epoch, the value REPL_RECOVERY must echo. It is 0 when no
  // recovery runs.
  ds_reply_put<uint32_t>(*reply, DS_REPLICATE_REPLY_OFF_TICKET, st.recovery ? uint32_t(v->epoch) : 0);
  ds_reply_put<uint32_t>(*reply, DS_REPLICATE_REPLY_OFF_COUNT, count);
  qov_log(QOV_LOG_DEBUG, "REPLICATE vDisk %016" PRIx64 ": done, cookie=%016" PRIx64, vdisk_id, out);
  return DS_OK;
}

uint32_t ds_co_handle_repl_recovery_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  ds_req req(msg);
  const void *data = nullptr;
  uint32_t size = 0;
  // The size is checked before anything else, so a declared length past the message (0xffffff00 in
  // the tests) is DS_ERR_INVAL.
  if (ds_req_bulk(req.p, req.len, &data, &size) < 0) {
    qov_log(QOV_LOG_WARN, "Invalid data size in replication recovery request");
    return DS_ERR_INVAL;
  }
  uint64_t vdisk_id = req.get<uint64_t>(DS_RECOVERY_OFF_VDISK), offset = req.get<uint64_t>(DS_RECOVERY_OFF_OFFSET);
  uint32_t ticket = req.get<uint32_t>(DS_RECOVERY_OFF_TICKET), eod = req.get<uint32_t>(DS_RECOVERY_OFF_EOD);
  qov_log(QOV_LOG_DEBUG, "REPL_RECOVERY for vDisk %016" PRIx64 " ticket=%u offset=%" PRIu64 " size=%u eof=%d",
          vdisk_id, ticket, offset, size, int(eod));
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  ds_repl_recovery *r = v.get()->recovery;
  // A snapshot piece with no recovery running is refused.
  if (!r) {
    qov_log(QOV_LOG_WARN, "Replication recovery is not running for vDisk %016" PRIx64, vdisk_id);
    return DS_ERR_INVAL;
  }
  // The ticket must equal the epoch the REPLICATE reply handed out, so pieces from another mount
  // are refused.
  uint32_t expected = uint32_t(v.get()->epoch);
  if (ticket != expected) {
    qov_log(QOV_LOG_WARN, "Invalid replication recovery ticket %u for vDisk %016" PRIx64 ", expected %u, ignoring",
            ticket, vdisk_id, expected);
    return DS_ERR_INVAL;
  }
  // Its own reference: the run may end while the piece is stored.
  ds_repl_recovery_get(r);
  int rc = ds_repl_recovery_co_process_mds_snapshot(r, offset, data, size, eod != 0);
  ds_repl_recovery_put(r);
  // The status of storing the piece is the reply status.
  return rc2ds_error(rc);
}
