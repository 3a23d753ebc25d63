// SET_XATTR and RM_XATTR: change a public extended attribute of an object
// kept in the namespace, made durable (mds_fs_object_sync) before the
// answer. No object mutex is taken: concurrent changes of one name are
// ordered by the file system.
#include <errno.h>
#include <string.h>

#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "qov_io/log.h"

namespace {

uint32_t sync_status(mds_fs_object *obj) {
  int rc = mds_fs_object_sync(obj);
  if (rc == 0) return MDS_OK;
  qov_log(QOV_LOG_ERROR, "fsync: %s (errno %d)", strerror(-rc), -rc);
  return rc2mds_error(rc);
}

// The steps both requests share: writable check, data-server check, the
// object and the name. 0 with the object pinned, or the status.
uint32_t prepare(qov_rpc_msg *req, const mds_fh_req &rq, uint32_t name_off, mds_volume_hold *vol,
                 mds_obj_pin *obj, const char **name, char stored[MDS_XATTR_NAME_MAX]) {
  if (!vol->get()) return MDS_ERR_NO_FS;
  uint32_t st = verify_volume_writable(vol->get());
  if (st != MDS_OK) return st;
  if (mds_xattrs_at_ds(&rq.fh)) return MDS_ERR_INVAL;
  int rc = lookup_by_fh(vol->get(), &rq.fh, obj->out());
  if (rc < 0) return rc2mds_error(rc);
  return mds_xattr_name(req, name_off, name, stored);
}

}  // namespace

uint32_t mds_handle_setxattr(MDS_HANDLER_ARGS) {
  (void)reply;
  auto rq = mds_req_get<mds_set_xattr_req>(req);
  mds_fh_req fr{rq.hdr, rq.fh};
  mds_volume_hold vol(mgr, rq.hdr);
  mds_obj_pin obj;
  const char *name = nullptr;
  char stored[MDS_XATTR_NAME_MAX];
  uint32_t st = prepare(req, fr, MDS_SET_XATTR_NAME_OFF, &vol, &obj, &name, stored);
  if (st != MDS_OK) return st;
  qov_log(QOV_LOG_DEBUG, "SETXATTR inode=%lu name=%s", (unsigned long)rq.fh.ino, name);
  const void *value = nullptr;
  uint32_t size = 0;
  if (mds_req_setxattr_value(mds_req_bytes(req), mds_req_len(req), &value, &size) < 0) {
    qov_log(QOV_LOG_WARN, "Value offset/size is out of bounds");
    return MDS_ERR_INVAL;
  }
  int rc = mds_xattr_unsupported(obj.get(), true);
  if (rc == 0) rc = xattr_write(obj->fd, stored, value, size, rq.mode);
  switch (rc) {
    case 0:
      return sync_status(obj.get());
    case -ENOSPC:
      return MDS_ERR_NOSPC;
    case -E2BIG:
      return MDS_ERR_2BIG;
    case -ENODATA:
      return MDS_ERR_NOENT;  // replace only, and there is none
    default:
      qov_log(QOV_LOG_WARN, "Cannot set extended attribute %s: %s", stored, strerror(-rc));
      return rc2mds_error(rc);
  }
}

uint32_t mds_handle_rmxattr(MDS_HANDLER_ARGS) {
  (void)reply;
  auto rq = mds_req_get<mds_fh_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  mds_obj_pin obj;
  const char *name = nullptr;
  char stored[MDS_XATTR_NAME_MAX];
  uint32_t st = prepare(req, rq, MDS_RM_XATTR_NAME_OFF, &vol, &obj, &name, stored);
  if (st != MDS_OK) return st;
  qov_log(QOV_LOG_DEBUG, "RMXATTR inode=%lu name=%s", (unsigned long)rq.fh.ino, name);
  int rc = mds_xattr_unsupported(obj.get(), true);
  if (rc == 0) rc = xattr_remove(obj->fd, stored);
  if (rc == -ENODATA) return MDS_ERR_NOENT;
  if (rc < 0) return rc2mds_error(rc);
  return sync_status(obj.get());
}
