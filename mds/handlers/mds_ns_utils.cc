// What the namespace-changing handlers share (see mds_ns_utils.h).
#include "mds/handlers/mds_ns_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mds/handlers/mds_handler_utils.h"
#include "mds/mds_fs_object.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

uint32_t mds_ns_req_str(const qov_rpc_msg *req, uint32_t off, const char **str, uint32_t *next) {
  const char *s = reinterpret_cast<const char *>(mds_req_bytes(req)) + off;
  if (off >= mds_req_len(req) || !mds_check_msg_str(s, mds_req_bytes(req), mds_req_len(req))) {
    qov_log(QOV_LOG_ERROR, "Malformed request: no zero terminator");
    return MDS_ERR_INVAL;
  }
  *str = s;
  if (next) *next = off + uint32_t(strlen(s)) + 1;
  return MDS_OK;
}

uint32_t mds_ns_check_name(const char *name, uint32_t dot_status) {
  if (!*name) {
    qov_log(QOV_LOG_WARN, "Empty name");
    return MDS_ERR_INVAL;
  }
  if (strchr(name, '/')) {
    qov_log(QOV_LOG_WARN, "Name contains '/'");
    return MDS_ERR_INVAL;
  }
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    qov_log(QOV_LOG_WARN, "Invalid name");
    return dot_status;
  }
  return MDS_OK;
}

int mds_ns_fs_name(const tuvo_volume *v, const char *name, char *buf, const char **out) {
  if (!v->case_insensitive) {
    *out = name;
    return 0;
  }
  int rc = mds_make_fs_name(name, buf, MDS_NAME_BUF);
  if (rc == 0) *out = buf;
  return rc;
}

void mds_dir_pre_op(mds_fs_object *dir, mds_wire_pre_op_attrs *out) {
  mds_obj_lock lock(dir);
  if (attrs_get_wire_pre_op(dir, out) < 0) *out = {};
}

int mds_ns_may_add_name(const wire_credentials *creds, mds_fs_object *dir) {
  mds_user_creds as_caller(creds);
  if (as_caller.rc() < 0) return as_caller.rc();
  // The kernel's own answer for the caller's effective identity: mode
  // bits, ACLs and capabilities alike.
  if (syscall(SYS_faccessat2, dir->fd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
  int rc = -errno;
  qov_log(QOV_LOG_DEBUG, "Caller %u:%u may not add a name to inode=%lu: %s (errno %d)", creds->uid, creds->gid,
          (unsigned long)dir->fh.ino, strerror(-rc), -rc);
  return rc;
}
