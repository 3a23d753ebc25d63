// READ, WRITE, COMMIT and MODRANGE: the data of a data file (see
// ds_handlers.h).
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>

#include "ds/ds_async_repl.h"
#include "ds/ds_space_mgr.h"
#include "ds/handlers/ds_handlers.h"
#include "ds/handlers/ds_handlers_internal.h"
#include "qov_io/log.h"

namespace {

// Space for a write (the space manager's rules): from the soft limit on,
// or without limits, the new blocks the range needs are reserved first.
// 0 with *blocks reserved (0 when none was needed), or -errno logged.
int co_reserve_write_space(ds_vdisk *v, ds_file *f, uint64_t offset, uint32_t size, uint64_t *blocks) {
  *blocks = 0;
  // Returns 0 with *blocks still 0 when the space manager needs no reservation for a write of this
  // size; co_write then neither commits nor cancels anything.
  if (!ds_space_mgr_reservation_required(v->space, size)) return 0;
  uint64_t need = 0;
  int rc = ds_file_co_get_write_space_req(f, offset, size, &need);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Cannot get write space requirements for file inode=%" PRIu64 " vdisk_id=%016" PRIx64
            ": %s (errno %d)", ds_file_id(f), v->id, strerror(-rc), -rc);
    return rc;
  }
  // A range that lies wholly in blocks the file already has needs no new space, so nothing is
  // reserved.
  if (need == 0) return 0;
  // On success *blocks holds what was reserved, and the caller must commit or cancel exactly that
  // much once.
  rc = ds_space_mgr_co_reserve_space(v->space, need, blocks);
  if (rc < 0)
    qov_log(QOV_LOG_WARN, "Cannot reserve space for write to file inode=%" PRIu64 " vdisk_id=%016" PRIx64
            ": %s (errno %d)", ds_file_id(f), v->id, strerror(-rc), -rc);
  return rc;
}

// The write path under the held file: space, write, sync when asked, the
// delayed change. 0 with *written, or -errno.
int co_write(ds_vdisk *v, ds_file *f, const void *data, uint32_t size, uint64_t offset, bool sync,
             size_t *written) {
  uint64_t blocks = 0;
  int rc = co_reserve_write_space(v, f, offset, size, &blocks);
  if (rc < 0) return rc;
  rc = ds_file_co_write(f, data, size, offset, written);
  // The reservation is settled whatever the write did: committed after a successful write,
  // cancelled after a failed one, so no reserved space stays held.
  if (blocks) {
    if (rc == 0)
      ds_space_mgr_commit_reservation(v->space, blocks);
    else
      ds_space_mgr_cancel_reservation(v->space, blocks);
  }
  // The sync comes after the reservation is settled: a failed sync returns an error, yet the
  // blocks stay committed because the data was written.
  if (rc == 0 && sync) rc = ds_file_co_sync(f);
  // The delayed change is scheduled only after the write, and the sync when asked, went through.
  if (rc == 0) rc = ds_async_repl_schedule_replication(v->async_repl, f, DS_ATTR_WRITE_MASK);
  return rc;
}

// WRITE and COMMIT: `op` on the file under the vDisk's write lock. A
// failure shrinks the reply to its wcc block (zero).
template <typename F>
uint32_t co_modify_file(ds_vdisk_mgr *mgr, const ds_req &req, qov_rpc_msg *reply, F op) {
  // The reference keeps the vDisk alive for the whole request; an id that is not mounted gives an
  // empty reference.
  ds_vdisk_ref v(mgr, req.vdisk());
  int rc = v ? 0 : DS_RC_NOT_MOUNTED;
  ds_req_hold hold(v.get());
  // Each step runs only while rc is 0: no vDisk skips the lock, a failed lock skips the file
  // lookup, and op runs only with both held.
  if (rc == 0) rc = hold.write_lock();
  if (rc == 0) rc = hold.file(req.file());
  if (rc == 0) rc = op(v.get(), hold.f());
  if (rc == 0) return DS_OK;
  // The caller allocated the reply at full size; on failure it is cut to DS_WCC_FAIL_SIZE so the
  // success fields are not sent.
  qov_rpc_msg_set_size(reply, DS_WCC_FAIL_SIZE);
  return ds_status_of(rc);
}

}  // namespace

uint32_t ds_co_handle_write_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  const void *data = nullptr;
  uint32_t size = 0;
  // A malformed bulk payload is rejected before any reply is allocated.
  if (ds_req_bulk(req.p, req.len, &data, &size) < 0) {
    qov_log(QOV_LOG_WARN, "Invalid data size in write request");
    return DS_ERR_INVAL;
  }
  *reply = ds_alloc_resp(msg, DS_WRITE_REPLY_SIZE);
  if (!*reply) return DS_ERR_SERVER_FAULT;
  uint64_t vdisk_id = req.vdisk(), file_id = req.file(), offset = req.get<uint64_t>(DS_WRITE_OFF_OFFSET);
  // Only the SYNC bit of the flags word is read.
  bool sync = req.get<uint32_t>(DS_WRITE_OFF_FLAGS) & DS_WRITE_FLAG_SYNC;
  qov_log(QOV_LOG_DEBUG, "Writing inode=%" PRIu64 " vdisk_id=%016" PRIx64 " offset=%" PRIu64 " size=%u sync=%d",
          file_id, vdisk_id, offset, size, int(sync));

  return co_modify_file(mgr, req, *reply, [&](ds_vdisk *v, ds_file *f) {
    size_t written = 0;
    int rc = co_write(v, f, data, size, offset, sync, &written);
    if (rc < 0) return rc;
    // Counts the bytes the file took, which may be fewer than the request's size.
    v->written_bytes += written;
    ds_reply_put<uint32_t>(*reply, DS_WRITE_REPLY_OFF_WRITTEN, uint32_t(written));
    ds_reply_put<uint64_t>(*reply, DS_WRITE_REPLY_OFF_EPOCH, v->epoch);
    return 0;
  });
}

uint32_t ds_co_handle_commit_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  *reply = ds_alloc_resp(msg, DS_COMMIT_REPLY_SIZE);
  if (!*reply) return DS_ERR_SERVER_FAULT;
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  qov_log(QOV_LOG_DEBUG, "Syncing inode=%" PRIu64 " vdisk_id=%016" PRIx64, file_id, vdisk_id);

  // The request's range is not used: the whole file is synced.
  return co_modify_file(mgr, req, *reply, [&](ds_vdisk *v, ds_file *f) {
    // The whole file is synced before replication is scheduled, and the epoch goes into the reply
    // only when both succeed.
    int rc = ds_file_co_sync(f);
    if (rc == 0) rc = ds_async_repl_schedule_replication(v->async_repl, f, DS_ATTR_WRITE_MASK);
    if (rc == 0) ds_reply_put<uint64_t>(*reply, DS_COMMIT_REPLY_OFF_EPOCH, v->epoch);
    return rc;
  });
}

uint32_t ds_co_handle_read_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file(), offset = req.get<uint64_t>(DS_READ_OFF_OFFSET);
  uint32_t length = req.get<uint32_t>(DS_READ_OFF_LENGTH);
  // (H2): the reply holds what fits in a message; more is a short read.
  uint32_t room = std::min(length, uint32_t(DS_READ_MAX_DATA));
  *reply = ds_alloc_aligned_resp(msg, DS_READ_REPLY_HDR + room, DS_READ_REPLY_HDR);
  if (!*reply) return DS_ERR_SERVER_FAULT;
  qov_log(QOV_LOG_DEBUG, "Reading inode=%" PRIu64 " vdisk_id=%016" PRIx64 " offset=%" PRIu64 " size=%u", file_id,
          vdisk_id, offset, length);

  ds_vdisk_ref v(mgr, vdisk_id);
  int rc = v ? 0 : DS_RC_NOT_MOUNTED;
  size_t done = 0;
  {
    // No write lock: reads are served on read-only vDisks too.
    ds_req_hold hold(v.get());
    if (rc == 0) rc = hold.file(file_id);
    if (rc == 0) {
      uint32_t n = 0;
      // A zero-length read passes a null buffer and reads nothing; otherwise the data lands
      // straight in the reply's chunk after the header.
      void *data = room ? qov_rpc_msg_chunk(*reply, DS_READ_REPLY_OFF_DATA, &n) : nullptr;
      rc = ds_file_co_read(hold.f(), data, room, offset, &done);
    }
  }
  // The braces above released the file hold before the reply is finished.
  if (rc < 0) {
    qov_rpc_msg_set_size(*reply, DS_READ_FAIL_SIZE);
    return ds_status_of(rc);
  }
  v.get()->read_bytes += done;
  ds_reply_put<uint32_t>(*reply, DS_READ_REPLY_OFF_COUNT, uint32_t(done));
  // Example: room 4096 and 1000 bytes before the end of the file gives done 1000, so the reply
  // becomes DS_READ_REPLY_HDR + 1000 bytes.
  if (done < room) qov_rpc_msg_set_size(*reply, DS_READ_REPLY_HDR + uint32_t(done));
  return DS_OK;
}

uint32_t ds_co_handle_modrange_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  uint32_t op = req.get<uint32_t>(DS_MODRANGE_OFF_OP);
  uint64_t offset = req.get<uint64_t>(DS_MODRANGE_OFF_OFFSET), size = req.get<uint64_t>(DS_MODRANGE_OFF_LENGTH);
  qov_log(QOV_LOG_DEBUG, "MODRANGE inode=%" PRIu64 " vdisk_id=%016" PRIx64 " opcode=%u offset=%" PRIu64
          " size=%" PRIu64, file_id, vdisk_id, op, offset, size);

  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  ds_req_hold hold(v.get());
  int rc = hold.write_lock();
  if (rc == 0) rc = hold.file(file_id);
  // The lock, the file and a queue slot are all taken before anything changes, so the change read
  // later has room in the queue.
  if (rc == 0) rc = hold.reserve_slot();
  if (rc < 0) return rc2ds_error(rc);
  // ALLOCATE is the only opcode handled.
  if (op != DS_MODRANGE_ALLOCATE) {
    qov_log(QOV_LOG_ERROR, "Unknown opcode: %u", op);
    return DS_ERR_INVAL;
  }
  rc = ds_file_co_fallocate(hold.f(), offset, size);
  if (rc == 0) {
    // The allocation is made durable before its change is queued, so the metadata server does not
    // learn of a size that a crash could lose.
    rc = ds_file_co_sync(hold.f());
    if (rc < 0) qov_log(QOV_LOG_WARN, "Failed to sync data file: %s (errno %d)", strerror(-rc), -rc);
  }
  ds_replicated_change change;
  // Only the size and the used blocks are reported, the attributes that fallocate changes.
  if (rc == 0) rc = ds_file_co_get_replicated_change(hold.f(), DS_ATTR_SIZE | DS_ATTR_USED, &change);
  if (rc == 0) hold.queue_change(&change);
  return rc2ds_error(rc);
}
