/*
 * Holds a request's volume for a handler's scope and releases it, gives the server's replies their
 * handle flags, and fills post-op attributes with zeros when they cannot be read.
 * Extended-attribute requests are screened here by handle flag, by name length and termination,
 * and by object type before any attribute is touched.
 */
#include "mds/handlers/mds_handler_utils.h"

#include <errno.h>
#include <string.h>

#include "mds/attrs.h"
#include "mds/mds_log.h"
#include "common/tuvo_xattr.h"
#include "mds/mds_utils.h"
#include "mds/volume/tuvo_volume_mgr.h"

mds_volume_hold::mds_volume_hold(tuvo_volume_mgr *mgr, const mds_req_hdr &hdr)
    : mgr_(mgr), v_(tuvo_volume_mgr_get_volume(mgr, hdr.fs_id)) {}

mds_volume_hold::~mds_volume_hold() {
  if (v_) tuvo_volume_mgr_put_volume(mgr_, v_);
}

void mds_reply_fh_locked(mds_fs_object *obj, const struct mds_attrs *attrs, mds_fh *out) {
  // Written into the cached handle too, so later handles of this object also carry the flag.
  if (obj->fh.type == MDS_TYPE_REG && (attrs->mask & MDS_ATTR_OWN_FLAGS) &&
      (attrs->own_flags & MDS_OWN_FLAG_DS_XATTRS))
    obj->fh.flags |= MDS_FH_FLAG_DS_XATTRS;
  *out = obj->fh;
}

void mds_post_op_locked(mds_fs_object *obj, mds_wire_post_op_attrs *out) {
  int rc = attrs_get_wire_post_op(obj, out);
  if (rc < 0) {
    char path[MDS_FD_PATH_BUF];
    qov_log(QOV_LOG_WARN, "Failed to get post-op attributes for " MDS_FD_FMT ": %s (errno %d)",
            MDS_FD_ARGS(obj->fd, path), strerror(-rc), -rc);
    // Zeroed so the reply never carries partly filled attributes.
    memset(out, 0, sizeof *out);
  }
}

void mds_dir_post_op(mds_fs_object *dir, mds_wire_post_op_attrs *out) {
  mds_obj_lock lock(dir);
  mds_post_op_locked(dir, out);
}

bool mds_xattrs_at_ds(const mds_fh *fh) {
  if (fh->type != MDS_TYPE_REG || !(fh->flags & MDS_FH_FLAG_DS_XATTRS)) return false;
  qov_log(QOV_LOG_ERROR, "Extended attributes of this file are stored on DS");
  return true;
}

uint32_t mds_xattr_name(const qov_rpc_msg *req, uint32_t off, const char **name,
                        char stored[MDS_XATTR_NAME_MAX]) {
  const char *s = reinterpret_cast<const char *>(mds_req_bytes(req)) + off;
  // The name's terminator must lie inside the received bytes, since the dispatch minimum covers
  // only the fixed part.
  if (!mds_check_msg_str(s, mds_req_bytes(req), mds_req_len(req))) {
    qov_log(QOV_LOG_ERROR, "Malformed request: no zero terminator");
    return MDS_ERR_INVAL;
  }
  // Fails when the stored form does not fit MDS_XATTR_NAME_MAX bytes with its NUL.
  if (tuvo_xattr_public2actual_attr_name(s, stored, MDS_XATTR_NAME_MAX) < 0) {
    qov_log(QOV_LOG_WARN, "Attribute name is too long: %s", s);
    return MDS_ERR_INVAL;
  }
  *name = s;
  return MDS_OK;
}

int mds_xattr_unsupported(const mds_fs_object *obj, bool write) {
  // Only path-type objects are refused: writes get -EPERM, reads -ENODATA.
  if (!mds_fs_object_type_is_path(obj->fh.type)) return 0;
  return write ? -EPERM : -ENODATA;
}
