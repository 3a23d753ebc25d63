// CREATE, GETATTR, SETATTR, REMOVE and the extended attributes: the data
// file itself and its metadata (see ds_handlers.h).
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <string.h>
#include <linux/limits.h>

#include "common/tuvo_xattr.h"
#include "ds/ds_async_repl.h"
#include "ds/handlers/ds_handlers.h"
#include "ds/handlers/ds_handlers_internal.h"
#include "ds/journal/ds_journal_format.h"
#include "qov_io/log.h"

namespace {

// Room for an on-disk attribute name and its NUL: the kernel takes names
// of at most XATTR_NAME_MAX bytes, the prefix included.
constexpr size_t kActualNameSize = XATTR_NAME_MAX + 1;

// All eleven attributes of the held file, or -ENODATA (logged) for a file
// that lacks some (its record is missing).
int co_get_all_attrs(ds_file *f, uint64_t vdisk_id, ds_attrs *a) {
  int rc = ds_file_co_get_attrs(f, a, DS_ATTR_ALL);
  if (rc < 0) return rc;
  uint32_t missing = DS_ATTR_ALL & ~a->valid;
  if (missing == 0) return 0;
  qov_log(QOV_LOG_ERROR, "File is missing requested attributes %x: inode=%" PRIu64 " vdisk_id=%016" PRIx64, missing,
          ds_file_id(f), vdisk_id);
  return -ENODATA;
}

// Answers all attributes of the held file in a reply of `size` bytes;
// `place` fills the rest of the reply's head and says where they go. A
// failure to read them is logged "Failed to get attributes <prep> ..."
// (CREATE says "for", GETATTR "of").
template <typename F>
uint32_t co_answer_attrs(ds_file *f, uint64_t vdisk_id, const char *prep, qov_rpc_msg *msg, qov_rpc_msg **reply,
                         uint32_t size, F place) {
  ds_attrs a;
  int rc = co_get_all_attrs(f, vdisk_id, &a);
  if (rc < 0) {
    if (rc != -ENODATA)  // logged as missing attributes
      qov_log(QOV_LOG_ERROR, "Failed to get attributes %s inode=%" PRIu64 " vdisk_id=%016" PRIx64 ": %s (errno %d)",
              prep, ds_file_id(f), vdisk_id, strerror(-rc), -rc);
    return rc2ds_error(rc);
  }
  *reply = ds_alloc_resp(msg, size);
  if (!*reply) return DS_ERR_SERVER_FAULT;
  ds_wire_attrs wa;
  ds2wire_attrs(&a, &wa);
  ds_wire_attrs_encode(&wa, place(ds_reply_head(*reply)));
  return DS_OK;
}

// The attributes of a new data file: the request's set-attrs, the inode and
// the reference tail.
ds_attrs create_attrs(const ds_req &req) {
  ds_wire_set_attrs set;
  ds_wire_set_attrs_decode(req.p + DS_CREATE_OFF_ATTRS, &set);
  ds_attrs a;
  wire2ds_attrs(&set, &a);
  a.ino = req.get<uint64_t>(DS_CREATE_OFF_INO);
  memcpy(a.ref_tail, req.p + DS_CREATE_OFF_REF_TAIL, sizeof a.ref_tail);
  a.valid |= DS_ATTR_INO | DS_ATTR_REF;
  return a;
}

// Creates the data file, or opens it when it exists; *created says which.
int co_create_or_open(ds_vdisk *v, uint64_t file_id, const ds_attrs *attrs, ds_file **f, bool *created) {
  for (;;) {
    int rc = ds_vdisk_co_create_data_file(v, file_id, attrs, true, f);
    *created = rc == 0;
    if (rc != -EEXIST) return rc;
    rc = ds_vdisk_co_get_data_file(v, file_id, f);
    if (rc != -ENOENT) return rc;
    // Removed between the two: create it after all.
  }
}

bool guard_set(const uint8_t *guard) {
  if (!guard) return false;
  static const uint8_t zero[DS_SETATTR_GUARD_SIZE] = {};
  return memcmp(guard, zero, sizeof zero) != 0;
}

// Queues the change of the `changed` attributes as they are on disk now;
// a failed read cancels the slot (with the hold) and is returned.
int co_queue_change(ds_req_hold &hold, uint32_t changed) {
  ds_replicated_change change;
  int rc = ds_file_co_get_replicated_change(hold.f(), changed, &change);
  if (rc == 0) hold.queue_change(&change);
  return rc;
}

// The on-disk name of a public one; -EINVAL for a name the file system
// cannot hold (the kernel would say ERANGE, "Buffer too small").
int actual_name(const char *name, char buf[kActualNameSize]) {
  int rc = tuvo_xattr_public2actual_attr_name(name, buf, kActualNameSize);
  return rc == -ENAMETOOLONG ? -EINVAL : rc;
}

// An attribute the file lacks is a missing entry to the client.
int nodata_to_noent(int rc) { return rc == -ENODATA ? -ENOENT : rc; }

// Calls fn(public name, its length with the NUL) for the names of `list`
// that clients see, in list order.
template <typename F>
void for_each_public_name(const tuvo_xattr_list *list, F fn) {
  for (const char *n = tuvo_xattr_list_get_first(list); n; n = tuvo_xattr_list_get_next(list, n))
    if (const char *pub = tuvo_xattr_get_public_attr_name(n)) fn(pub, strlen(pub) + 1);
}

// The change as the file got it: a time set to "now" becomes the time it
// was set to, so that a replay sets the same time, not the time of the
// replay.
ds_wire_set_attrs set_attrs_as_set(const ds_wire_set_attrs *set, const ds_attrs *attrs) {
  ds_wire_set_attrs out = *set;
  auto at = [](const timespec &ts) {
    ds_wire_time t = {};
    t.sec = uint64_t(ts.tv_sec);
    t.nsec = uint32_t(ts.tv_nsec);
    return t;
  };
  if (set->mask & DS_SET_ATIME_NOW) {
    out.mask = (out.mask & ~DS_SET_ATIME_NOW) | DS_SET_ATIME;
    out.atime = at(attrs->atime);
  }
  if (set->mask & DS_SET_MTIME_NOW) {
    out.mask = (out.mask & ~DS_SET_MTIME_NOW) | DS_SET_MTIME;
    out.mtime = at(attrs->mtime);
  }
  return out;
}

// In replay: 0 (with *skip) when the file holds the change already.
int co_replay_check(ds_file *f, const uint64_t *lsn, bool *skip) {
  *skip = false;
  if (!lsn) return 0;
  int rc = ds_journaled_file_is_replay_needed(f, *lsn);
  if (rc < 0) return rc;
  *skip = rc == 0;
  return 0;
}

}  // namespace

// ---- CREATE, GETATTR ----------------------------------------------------------------

uint32_t ds_co_handle_create_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  qov_log(QOV_LOG_DEBUG, "Creating inode=%" PRIu64 " vdisk_id=%016" PRIx64, file_id, vdisk_id);
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  ds_req_hold hold(v.get());
  int rc = hold.write_lock();
  if (rc < 0) return rc2ds_error(rc);
  ds_attrs attrs = create_attrs(req);
  ds_file *f = nullptr;
  bool created = false;
  rc = co_create_or_open(v.get(), file_id, &attrs, &f, &created);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create data file inode=%" PRIu64 " vdisk_id=%016" PRIx64 ": %s (errno %d)",
            file_id, vdisk_id, strerror(-rc), -rc);
    return rc2ds_error(rc);
  }
  hold.adopt(f);
  // An existing file is answered as it is: its attributes stay.
  return co_answer_attrs(f, vdisk_id, "for", msg, reply, DS_CREATE_REPLY_SIZE, [&](uint8_t *head) {
    uint32_t one = created ? 1 : 0;
    memcpy(head + DS_CREATE_REPLY_OFF_CREATED, &one, 4);
    return head + DS_CREATE_REPLY_OFF_ATTRS;
  });
}

uint32_t ds_co_handle_getattr_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  qov_log(QOV_LOG_DEBUG, "Getting attributes of inode=%" PRIu64 " vdisk_id=%016" PRIx64, file_id, vdisk_id);
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  ds_req_hold hold(v.get());
  int rc = hold.file(file_id);
  if (rc < 0) return rc2ds_error(rc);
  return co_answer_attrs(hold.f(), vdisk_id, "of", msg, reply, DS_GETATTR_REPLY_SIZE,
                         [](uint8_t *head) { return head + DS_GETATTR_REPLY_OFF_ATTRS; });
}

// ---- SETATTR ---------------------------------------------------------------------------

int ds_co_setattr_impl(ds_vdisk *v, uint64_t file_id, const ds_wire_set_attrs *set, const uint8_t *guard,
                       ds_wcc_data *wcc, const uint64_t *lsn) {
  if (guard_set(guard)) {
    qov_log(QOV_LOG_ERROR, "ctime_guard is not supported yet");
    return -EOPNOTSUPP;
  }
  ds_attrs attrs;
  wire2ds_attrs(set, &attrs);
  if (attrs.valid == 0) {
    qov_log(QOV_LOG_WARN, "No attributes to set");
    return -EINVAL;
  }
  ds_req_hold hold(v);
  int rc = hold.write_lock();
  if (rc == 0) rc = hold.file(file_id);
  bool skip = false;
  if (rc == 0) rc = co_replay_check(hold.f(), lsn, &skip);
  if (rc < 0 || skip) return rc;
  bool queue = true;
  rc = hold.reserve_slot();
  if (rc < 0) {
    if (!lsn) return rc;
    // Replay runs before the metadata server can pull: a full queue stays
    // full. The mount's recovery finds the change instead.
    qov_log(QOV_LOG_WARN, "No room to queue the change of inode=%" PRIu64 " vdisk_id=%016" PRIx64 " in replay",
            file_id, v->id);
    v->changes_dropped = 1;
    queue = false;
  }

  ds_file *f = hold.f();
  if (wcc && ds_file_co_get_pre_op_attrs(f, &wcc->pre) < 0) wcc->pre = {};
  int set_rc = ds_file_co_set_attrs(f, &attrs, attrs.valid);
  if (wcc && ds_file_co_get_post_op_attrs(f, &wcc->post) < 0) wcc->post = {};
  // Durable whether or not the set went through: a failed set may have
  // changed some attributes before it stopped. A size is fsynced, not
  // journaled.
  uint8_t record[DS_JREC_SETATTR_SIZE];
  iovec iov = {record, sizeof record};
  unsigned int pieces = 0;
  if (set_rc == 0 && !(set->mask & DS_SET_SIZE)) {
    ds_wire_set_attrs done = set_attrs_as_set(set, &attrs);
    ds_jrec_encode_setattr(file_id, &done, record);
    pieces = 1;
  }
  rc = ds_co_persist_change(v, f, lsn, pieces, &iov);
  // The metadata server learns what is on disk, also after a failure.
  int queue_rc = queue ? co_queue_change(hold, attrs.valid | DS_ATTR_CTIME) : 0;
  if (set_rc < 0) return set_rc;
  return rc < 0 ? rc : queue_rc;
}

uint32_t ds_co_handle_setattr_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  ds_wire_set_attrs set;
  ds_wire_set_attrs_decode(req.p + DS_SETATTR_OFF_ATTRS, &set);
  qov_log(QOV_LOG_DEBUG, "Setting attributes of inode=%" PRIu64 " vdisk_id=%016" PRIx64 " mask=%x", file_id,
          vdisk_id, set.mask);
  // The reply always carries the wcc block, zero where not known.
  *reply = ds_alloc_resp(msg, DS_SETATTR_REPLY_SIZE);
  if (!*reply) return DS_ERR_SERVER_FAULT;
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  ds_wcc_data wcc = {};
  int rc = ds_co_setattr_impl(v.get(), file_id, &set, req.p + DS_SETATTR_OFF_GUARD, &wcc, nullptr);
  ds_wcc_data_encode(&wcc, ds_reply_head(*reply) + DS_WCC_REPLY_OFF_WCC);
  return rc2ds_error(rc);
}

// ---- Extended attributes --------------------------------------------------------------

int ds_co_getxattr(ds_vdisk_mgr *mgr, uint64_t vdisk_id, uint64_t file_id, const char *name, void *buf,
                   uint32_t capacity, uint32_t *out_len) {
  *out_len = 0;
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_RC_NOT_MOUNTED;
  ds_req_hold hold(v.get());
  int rc = hold.file(file_id);
  char actual[kActualNameSize];
  if (rc == 0) rc = actual_name(name, actual);
  size_t len = 0;
  if (rc == 0) rc = ds_file_co_getxattr(hold.f(), actual, buf, capacity, &len);
  if (rc == 0 || rc == -ERANGE) *out_len = uint32_t(len);
  return nodata_to_noent(rc);
}

uint32_t ds_co_handle_getxattr_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  uint32_t limit = req.get<uint32_t>(DS_GETXATTR_OFF_LIMIT);
  const char *name = nullptr;
  if (limit < DS_GETXATTR_REPLY_HDR || ds_req_xattr_name(req.p, req.len, DS_GETXATTR_OFF_NAME, &name) < 0)
    return DS_ERR_INVAL;
  qov_log(QOV_LOG_DEBUG, "Getting extended attribute %s of inode=%" PRIu64 " vdisk_id=%016" PRIx64, name, file_id,
          vdisk_id);
  // (H2): what the sender accepts, as far as a message holds it.
  uint32_t size = limit < DS_MAX_MSG_SIZE ? limit : DS_MAX_MSG_SIZE;
  *reply = ds_alloc_resp(msg, size);
  if (!*reply) return DS_ERR_SERVER_FAULT;
  uint32_t len = 0;
  int rc = ds_co_getxattr(mgr, vdisk_id, file_id, name, ds_reply_head(*reply) + DS_GETXATTR_REPLY_OFF_VALUE,
                          size - DS_GETXATTR_REPLY_HDR, &len);
  uint32_t status = ds_status_of(rc);
  // Success: the value's length; status 15: the length needed.
  ds_reply_put<uint32_t>(*reply, DS_GETXATTR_REPLY_OFF_LEN, rc == 0 || rc == -ERANGE ? len : 0);
  qov_rpc_msg_set_size(*reply, DS_GETXATTR_REPLY_HDR + (rc == 0 ? len : 0));
  return status;
}

uint32_t ds_co_handle_listxattrs_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **reply) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  uint32_t limit = req.get<uint32_t>(DS_LISTXATTRS_OFF_LIMIT);
  if (limit < DS_LISTXATTRS_REPLY_HDR) {
    qov_log(QOV_LOG_WARN, "Response size limit is too small");
    return DS_ERR_INVAL;
  }
  qov_log(QOV_LOG_DEBUG, "Getting extended attribute list of inode=%" PRIu64 " vdisk_id=%016" PRIx64, file_id,
          vdisk_id);
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  ds_req_hold hold(v.get());
  int rc = hold.file(file_id);
  if (rc < 0) return rc2ds_error(rc);
  tuvo_xattr_list list;
  tuvo_xattr_list_init(&list);
  rc = ds_file_co_listxattrs(hold.f(), &list);
  uint64_t sum = 0;
  if (rc == 0) for_each_public_name(&list, [&](const char *, size_t n) { sum += n; });
  if (rc == 0 && sum > limit - DS_LISTXATTRS_REPLY_HDR) {
    qov_log(QOV_LOG_WARN, "Cannot fit extended attribute list into the response");
    rc = -E2BIG;
  }
  if (rc == 0) {
    *reply = ds_alloc_resp(msg, DS_LISTXATTRS_REPLY_HDR + uint32_t(sum));
    if (!*reply) rc = -ENOMEM;
  }
  if (rc == 0) {
    uint8_t *out = ds_reply_head(*reply) + DS_LISTXATTRS_REPLY_OFF_NAMES;
    for_each_public_name(&list, [&](const char *name, size_t n) {
      memcpy(out, name, n);
      out += n;
    });
  }
  tuvo_xattr_list_fini(&list);
  return rc2ds_error(rc);
}

int ds_co_setxattr_impl(ds_vdisk *v, uint64_t file_id, const char *name, const void *value, uint32_t size,
                        uint32_t flags, const uint64_t *lsn) {
  char actual[kActualNameSize];
  int rc = actual_name(name, actual);
  if (rc < 0) return rc;
  if (flags > DS_XATTR_REPLACE) return -EINVAL;
  ds_req_hold hold(v);
  rc = hold.write_lock();
  if (rc == 0) rc = hold.file(file_id);
  bool skip = false;
  if (rc == 0) rc = co_replay_check(hold.f(), lsn, &skip);
  if (rc < 0 || skip) return rc;
  // The protocol's flags are the kernel's: XATTR_CREATE 1, XATTR_REPLACE 2.
  rc = ds_file_co_setxattr(hold.f(), actual, value, size, int(flags));
  if (rc < 0) return nodata_to_noent(rc);
  size_t name_len = strlen(name) + 1;
  uint8_t head[DS_JREC_SETXATTR_HDR_SIZE];
  iovec record[3] = {{head, sizeof head}, {const_cast<char *>(name), name_len}, {const_cast<void *>(value), size}};
  unsigned int pieces = 3;
  if (size > UINT16_MAX) {
    // No record holds it (they are far smaller still).
    if (!lsn && ds_vdisk_journal_open(v)) ds_log_journal_fallback(-E2BIG);
    pieces = 0;
  } else {
    ds_jrec_encode_setxattr_head(file_id, uint16_t(flags), uint16_t(name_len), uint16_t(size), head);
  }
  return ds_co_persist_change(v, hold.f(), lsn, pieces, record);
}

uint32_t ds_co_handle_setxattr_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  uint16_t flags = 0;
  const char *name = nullptr;
  const void *value = nullptr;
  uint32_t size = 0;
  if (ds_req_setxattr(req.p, req.len, &flags, &name, &value, &size) < 0) {
    qov_log(QOV_LOG_WARN, "Invalid data size in setxattr request");
    return DS_ERR_INVAL;
  }
  qov_log(QOV_LOG_DEBUG, "Setting extended attribute %s of inode=%" PRIu64 " vdisk_id=%016" PRIx64, name, file_id,
          vdisk_id);
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  return rc2ds_error(ds_co_setxattr_impl(v.get(), file_id, name, value, size, flags, nullptr));
}

int ds_co_removexattr_impl(ds_vdisk *v, uint64_t file_id, const char *name, const uint64_t *lsn) {
  char actual[kActualNameSize];
  int rc = actual_name(name, actual);
  if (rc < 0) return rc;
  ds_req_hold hold(v);
  rc = hold.write_lock();
  if (rc == 0) rc = hold.file(file_id);
  bool skip = false;
  if (rc == 0) rc = co_replay_check(hold.f(), lsn, &skip);
  if (rc < 0 || skip) return rc;
  rc = ds_file_co_removexattr(hold.f(), actual);
  if (rc < 0) return nodata_to_noent(rc);
  uint8_t head[DS_JREC_HDR_SIZE];
  ds_jrec_put_header(DS_JREC_REMOVE_XATTR, file_id, head);
  iovec record[2] = {{head, sizeof head}, {const_cast<char *>(name), strlen(name) + 1}};
  return ds_co_persist_change(v, hold.f(), lsn, 2, record);
}

uint32_t ds_co_handle_removexattr_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  const char *name = nullptr;
  if (ds_req_xattr_name(req.p, req.len, DS_REMOVEXATTR_OFF_NAME, &name) < 0) return DS_ERR_INVAL;
  qov_log(QOV_LOG_DEBUG, "Removing extended attribute %s of inode=%" PRIu64 " vdisk_id=%016" PRIx64, name, file_id,
          vdisk_id);
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  return rc2ds_error(ds_co_removexattr_impl(v.get(), file_id, name, nullptr));
}

// ---- REMOVE ------------------------------------------------------------------------------

int ds_co_remove_impl(ds_vdisk *v, uint64_t file_id) {
  ds_req_hold hold(v);
  int rc = hold.write_lock();
  if (rc < 0) return rc;
  rc = ds_vdisk_co_remove_data_file(v, file_id);
  if (rc < 0 && rc != -ENOENT) return rc;
  // A change still waiting for its 100 ms would name a file that is gone.
  ds_async_repl_co_cancel_replication(v->async_repl, file_id);
  // Also after -ENOENT: the unlink of an earlier REMOVE whose sync failed.
  uint8_t record[DS_JREC_REMOVE_SIZE];
  ds_jrec_put_header(DS_JREC_REMOVE, file_id, record);
  iovec iov = {record, sizeof record};
  if (ds_co_journal_change(v, file_id, 1, &iov)) return 0;
  // A directory that does not exist holds no name to make durable.
  bool removed = rc == 0;
  rc = ds_vdisk_co_sync_data_file_dir(v, file_id);
  return rc == -ENOENT && !removed ? 0 : rc;
}

uint32_t ds_co_handle_remove_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  ds_req req(msg);
  uint64_t vdisk_id = req.vdisk(), file_id = req.file();
  qov_log(QOV_LOG_DEBUG, "Removing inode=%" PRIu64 " vdisk_id=%016" PRIx64, file_id, vdisk_id);
  ds_vdisk_ref v(mgr, vdisk_id);
  if (!v) return DS_ERR_NOT_MOUNTED;
  return rc2ds_error(ds_co_remove_impl(v.get(), file_id));
}
