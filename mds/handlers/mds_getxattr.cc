// GET_XATTR: the value of a public extended attribute.
//
// The request's maximum reply size M (at least 32) bounds the reply; 32
// asks for the value's size only. A value larger than M - 32 answers
// status 14 with its size, so the client can ask again with room for it.
// The reply is never larger than 32 + MDS_XATTR_VALUE_MAX, whatever M
// says: no value is larger.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "qov_io/log.h"

namespace {

// The status of a failed read; -ENODATA (no such attribute) and -ERANGE
// (larger than the room) are expected.
uint32_t read_status(int rc) {
  if (rc == -ENODATA) return MDS_ERR_NOENT;
  if (rc == -ERANGE) return MDS_ERR_2BIG;
  return rc2mds_error(rc);
}

// The value's size. 0 or -errno.
int value_size(mds_fs_object *obj, const char *stored, size_t *size) {
  int rc = mds_xattr_unsupported(obj, false);
  return rc < 0 ? rc : xattr_read(obj->fd, stored, nullptr, 0, size);
}

// Reads the value into a new reply. 0 or the status; *size is the value's
// size when it was learned.
uint32_t read_value(qov_rpc_msg *req, qov_rpc_msg **reply, mds_fs_object *obj, const char *stored,
                    uint32_t max_size, size_t *size) {
  if (max_size == MDS_RESP_HDR_SIZE) {
    int rc = value_size(obj, stored, size);
    if (rc < 0) return read_status(rc);
    return *size == 0 ? MDS_OK : MDS_ERR_2BIG;
  }
  uint32_t alloc = std::min(max_size, MDS_RESP_HDR_SIZE + MDS_XATTR_VALUE_MAX);
  qov_rpc_msg *msg = mds_alloc_resp(req, alloc);
  if (!msg) return MDS_ERR_SERVER_FAULT;
  int rc = mds_xattr_unsupported(obj, false);
  size_t n = 0;
  if (rc == 0)
    rc = xattr_read(obj->fd, stored, static_cast<uint8_t *>(msg->buf) + MDS_RESP_HDR_SIZE,
                    alloc - MDS_RESP_HDR_SIZE, &n);
  if (rc == -ERANGE) value_size(obj, stored, size);
  if (rc < 0) {
    qov_free_msg(msg);
    return read_status(rc);
  }
  qov_rpc_msg_set_size(msg, uint32_t(MDS_RESP_HDR_SIZE + n));
  *reply = msg;
  return MDS_OK;
}

}  // namespace

uint32_t mds_handle_getxattr(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_get_xattr_req>(req, MDS_GET_XATTR_NAME_OFF);
  mds_volume_hold vol(mgr, rq.hdr);
  uint32_t st = vol.get() ? verify_volume_readable(vol.get()) : MDS_ERR_NO_FS;
  if (st == MDS_OK && mds_xattrs_at_ds(&rq.fh)) return MDS_ERR_INVAL;
  mds_obj_pin obj;
  if (st == MDS_OK) {
    int rc = lookup_by_fh(vol.get(), &rq.fh, obj.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  const char *name = nullptr;
  char stored[MDS_XATTR_NAME_MAX];
  if (st == MDS_OK) st = mds_xattr_name(req, MDS_GET_XATTR_NAME_OFF, &name, stored);
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "GETXATTR inode=%lu name=%s", (unsigned long)rq.fh.ino, name);
    if (rq.max_size < MDS_RESP_HDR_SIZE) {
      qov_log(QOV_LOG_WARN, "Response size limit is too small");
      st = MDS_ERR_INVAL;
    }
  }
  size_t size = 0;
  if (st == MDS_OK) st = read_value(req, reply, obj.get(), stored, rq.max_size, &size);
  if (st == MDS_OK) return MDS_OK;
  mds_xattr_size_reply err{};
  err.size = uint32_t(size);
  return mds_resp_make(req, reply, err) ? st : MDS_ERR_SERVER_FAULT;
}
