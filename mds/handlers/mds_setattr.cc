// SET_ATTR: mode, owner and times of an object kept in the namespace.
//
// Regular files are refused: their attributes live at the data server. The
// change is made durable (mds_fs_object_sync) before it is answered, and
// the object's mutex is held from the pre-op read through the post-op
// read, so the ctime guard and the change are one step for every handler
// that locks the object. Every reply, errors included, is the 152-byte
// form with what could be read of the pre-op and post-op attributes.
#include <string.h>

#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "qov_io/log.h"

namespace {

// The change on the locked object. 0 or the status.
uint32_t set_locked(mds_fs_object *obj, const mds_setattr_req &rq, mds_wcc_data *wcc) {
  int rc = attrs_get_wire_pre_op(obj, &wcc->pre);
  if (rc < 0) return rc2mds_error(rc);
  // A guard with nanoseconds 0 is not checked.
  if (rq.guard_sec != 0 && rq.guard_nsec != 0 &&
      (rq.guard_sec != wcc->pre.ctime.sec || rq.guard_nsec != wcc->pre.ctime.nsec)) {
    qov_log(QOV_LOG_WARN, "ctime_guard mismatch: expected=%ld.%09u actual=%ld.%09u",
            (long)rq.guard_sec, rq.guard_nsec, (long)wcc->pre.ctime.sec, wcc->pre.ctime.nsec);
    return MDS_ERR_CONFLICT;
  }
  mds_attrs attrs{};
  wire2mds_attrs(&rq.attrs, &attrs);
  rc = mds_fs_object_attr_set(obj, &attrs, MDS_ATTR_BELOW_OWN_FLAGS);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to update attributes: %s (errno %d)", strerror(-rc), -rc);
    return rc2mds_error(rc);
  }
  rc = mds_fs_object_sync(obj);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "fsync: %s (errno %d)", strerror(-rc), -rc);
    return rc2mds_error(rc);
  }
  return MDS_OK;
}

}  // namespace

uint32_t mds_handle_setattr(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_setattr_req>(req);
  mds_wcc_reply rp{};
  uint32_t st = MDS_OK;
  mds_volume_hold vol(mgr, rq.hdr);
  mds_obj_pin obj;
  if (!vol.get()) st = MDS_ERR_NO_FS;
  if (st == MDS_OK) st = verify_volume_writable(vol.get());
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "SETATTR inode=%lu mask %08x ctime_guard=%ld.%09u", (unsigned long)rq.fh.ino,
            rq.attrs.mask, (long)rq.guard_sec, rq.guard_nsec);
    int rc = lookup_by_fh(vol.get(), &rq.fh, obj.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  if (st == MDS_OK && obj->fh.type == MDS_TYPE_REG) {
    qov_log(QOV_LOG_WARN, "Cannot set attributes on a regular file");
    st = MDS_ERR_INVAL;
  }
  if (st == MDS_OK && (rq.attrs.mask & MDS_SET_SIZE)) {
    qov_log(QOV_LOG_WARN, "Cannot change size");
    st = MDS_ERR_INVAL;
  }
  if (st == MDS_OK) {
    mds_obj_lock lock(obj.get());
    st = set_locked(obj.get(), rq, &rp.wcc);
    mds_post_op_locked(obj.get(), &rp.wcc.post);
  }
  return mds_resp_make(req, reply, rp) ? st : MDS_ERR_SERVER_FAULT;
}
