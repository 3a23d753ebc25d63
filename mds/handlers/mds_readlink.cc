// READ_LINK: the target of a symbolic link, with the link's post-op
// attributes. Any other object fails with status 8 (reading a link
// through a descriptor that is no link finds nothing).
#include <errno.h>
#include <string.h>

#include "common/tuvo_fs.h"
#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_log.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"

namespace {

// The error reply, with the link's post-op attributes when it was found.
uint32_t fail(qov_rpc_msg *req, qov_rpc_msg **reply, mds_fs_object *obj, uint32_t st) {
  mds_post_op_reply err{};
  if (obj) mds_dir_post_op(obj, &err.post);
  return mds_resp_make(req, reply, err) ? st : MDS_ERR_SERVER_FAULT;
}

}  // namespace

uint32_t mds_handle_readlink(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_fh_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  if (!vol.get()) return MDS_ERR_NO_FS;
  uint32_t st = verify_volume_readable(vol.get());
  if (st != MDS_OK) return fail(req, reply, nullptr, st);
  qov_log(QOV_LOG_DEBUG, "READLINK inode=%lu", (unsigned long)rq.fh.ino);
  mds_obj_pin obj;
  int rc = lookup_by_fh(vol.get(), &rq.fh, obj.out());
  if (rc < 0) return fail(req, reply, nullptr, rc2mds_error(rc));

  char target[MDS_READLINK_MAX];
  size_t len = 0;  // with the NUL
  rc = tuvo_readlink_fd(obj->fd, target, sizeof target, &len);
  if (rc < 0) {
    char path[MDS_FD_PATH_BUF];
    qov_log(QOV_LOG_WARN, "Failed to read symlink " MDS_FD_FMT ": %s (errno %d)",
            MDS_FD_ARGS(obj->fd, path), strerror(-rc), -rc);
    return fail(req, reply, obj.get(), rc2mds_error(rc));
  }
  mds_post_op_reply head{};
  {
    mds_obj_lock lock(obj.get());
    // Reading the link changed its access time.
    mds_fs_object_attr_invalidate_cache(obj.get(), MDS_ATTR_ATIME);
    mds_post_op_locked(obj.get(), &head.post);
  }
  *reply = mds_alloc_resp(req, uint32_t(MDS_READLINK_TARGET_OFF + len));
  if (!*reply) {
    mds_resp_make(req, reply, head);
    return MDS_ERR_SERVER_FAULT;
  }
  mds_resp_put(*reply, head);
  memcpy(static_cast<uint8_t *>((*reply)->buf) + MDS_READLINK_TARGET_OFF, target, len);
  return MDS_OK;
}
