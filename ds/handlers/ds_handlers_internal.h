// Helpers shared by the request handlers (ds_handlers.h); not an interface.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

#include "common/tuvo_ds_proto.h"
#include "ds/ds_attrs.h"
#include "ds/ds_file.h"
#include "ds/ds_repl_queue.h"
#include "ds/ds_vdisk.h"
#include "ds/ds_vdisk_mgr.h"
#include "qov_rpc/rpc.h"

// A received request: the front hands it on in one contiguous piece whose
// length is the request's length. Fixed fields up to the type's minimum
// length (checked by the front) are read without further checks.
struct ds_req {
  const uint8_t *p;
  uint32_t len;

  explicit ds_req(qov_rpc_msg *m) {
    uint32_t n = 0;
    p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(m, 0, &n));
    len = n < m->size ? n : m->size;
  }
  template <typename T>
  T get(uint32_t off) const {
    T v;
    memcpy(&v, p + off, sizeof v);
    return v;
  }
  uint64_t vdisk() const { return get<uint64_t>(DS_OFF_VDISK); }
  uint64_t file() const { return get<uint64_t>(DS_OFF_FILE); }
};

// An operation's result for a vDisk that is not mounted (status 7; no
// errno maps to it).
#define DS_RC_NOT_MOUNTED (-ENODEV)
inline uint32_t ds_status_of(int rc) { return rc == DS_RC_NOT_MOUNTED ? DS_ERR_NOT_MOUNTED : rc2ds_error(rc); }

// A reply being built: its head is contiguous (ds_alloc_resp, or the head
// of ds_alloc_aligned_resp).
inline uint8_t *ds_reply_head(qov_rpc_msg *reply) {
  uint32_t n = 0;
  return static_cast<uint8_t *>(qov_rpc_msg_chunk(reply, 0, &n));
}
template <typename T>
void ds_reply_put(qov_rpc_msg *reply, uint32_t off, T v) {
  memcpy(ds_reply_head(reply) + off, &v, sizeof v);
}

// The resources of one request, released in reverse order of taking when
// the object goes out of scope (in the request's coroutine: releasing a
// file may suspend).
class ds_req_hold {
 public:
  explicit ds_req_hold(ds_vdisk *v) : v_(v) {}
  ds_req_hold(const ds_req_hold &) = delete;
  ds_req_hold &operator=(const ds_req_hold &) = delete;
  ~ds_req_hold() {
    if (slot_held_) ds_repl_queue_cancel_slot(v_->queue, slot_);
    if (f_) ds_vdisk_co_put_data_file(v_, f_);
    if (locked_) ds_vdisk_write_unlock(v_);
  }

  // The write lock: 0, or -EAGAIN when busy or read-only (never waits).
  int write_lock() {
    locked_ = ds_vdisk_try_write_lock(v_);
    return locked_ ? 0 : -EAGAIN;
  }
  // The data file: 0, -ENOENT when it does not exist.
  int file(uint64_t file_id) { return ds_vdisk_co_get_data_file(v_, file_id, &f_); }
  // Adopts a file the caller got (created or opened).
  void adopt(ds_file *f) { f_ = f; }
  // A replication slot: 0, or -EAGAIN when the queue is full or closed.
  int reserve_slot() {
    if (ds_repl_queue_reserve_slot(v_->queue, &slot_) < 0) return -EAGAIN;
    slot_held_ = true;
    return 0;
  }
  // Fills the slot with `change` and queues it.
  void queue_change(const ds_replicated_change *change) {
    ds_repl_queue_add_change(v_->queue, slot_, change);
    slot_held_ = false;
  }
  ds_file *f() const { return f_; }

 private:
  ds_vdisk *v_;
  ds_file *f_ = nullptr;
  bool locked_ = false;
  uint32_t slot_ = 0;
  bool slot_held_ = false;
};

// A vDisk reference for the request (status 7 when not mounted, logged by
// the manager), released with the object.
class ds_vdisk_ref {
 public:
  ds_vdisk_ref(ds_vdisk_mgr *mgr, uint64_t id) : v_(ds_vdisk_mgr_get_vdisk(mgr, id)) {}
  ds_vdisk_ref(const ds_vdisk_ref &) = delete;
  ds_vdisk_ref &operator=(const ds_vdisk_ref &) = delete;
  ~ds_vdisk_ref() {
    if (v_) ds_vdisk_mgr_put_vdisk(v_);
  }
  ds_vdisk *get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  ds_vdisk *v_;
};

// Makes a change of the file's metadata (attributes, extended attributes)
// durable. With the journal open, a live change is journaled: `record`
// (`count` pieces; none for a change that is not journaled) is appended
// and the file becomes dirty. Else, or when the append fails (logged),
// the journaled sync: the file's revision raised to the LSN the change is
// durable up to (ds_journaled_file_get_sync_lsn), then fsync. 0 or the
// sync's failure.
int ds_co_persist_change(ds_vdisk *v, ds_file *f, const uint64_t *lsn, unsigned int count, const struct iovec *record);
// The journal half of ds_co_persist_change for a change of `file_id`: true
// once `record` is appended and the file dirty; false when the change must
// be synced instead (no journal open, no record, or a failed append,
// logged).
bool ds_co_journal_change(ds_vdisk *v, uint64_t file_id, unsigned int count, const struct iovec *record);
// The line of a change that the journal did not take.
void ds_log_journal_fallback(int rc);
