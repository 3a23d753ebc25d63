// LOOKUP: a path below a directory, or an absolute path from the root.
//
// The root's handle (inode 0) takes "/" followed by a path; any other
// directory's handle a relative path. The path may hold several names; it
// is resolved by lookup_at() in one step that never leaves the starting
// directory (a client-made symbolic link that climbs out of it, or points
// anywhere absolute, fails the lookup with status 5). "." and ".." are
// refused as names; "" and "." name the starting directory itself.
#include <errno.h>
#include <string.h>

#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_lookup.h"
#include "mds/mds_log.h"
#include "mds/mds_utils.h"
#include "mds/volume/tuvo_volume.h"

namespace {

// Whether a name of the path is "." or "..".
bool has_dot_names(const char *path) {
  for (const char *p = path; *p;) {
    size_t n = strcspn(p, "/");
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
    p += n;
    p += strspn(p, "/");
  }
  return false;
}

// Checks the path and drops the root's leading '/'. 0, or the status.
uint32_t check_path(const mds_fh &dir, const char **path) {
  const char *p = *path;
  if (!*p) {
    qov_log(QOV_LOG_WARN, "Empty path");
    return MDS_ERR_INVAL;
  }
  if (dir.ino != 0) {
    if (p[0] == '/') {
      qov_log(QOV_LOG_WARN, "Path must be relative");
      return MDS_ERR_INVAL;
    }
    return MDS_OK;
  }
  if (p[0] != '/') {
    qov_log(QOV_LOG_WARN, "Path must be absolute and start with '/'");
    return MDS_ERR_INVAL;
  }
  if (p[1] == '/') {
    qov_log(QOV_LOG_WARN, "Path starts with multiple '/'");
    return MDS_ERR_INVAL;
  }
  *path = p + 1;
  return MDS_OK;
}

// The object at `path` below the pinned directory `dir`: the directory
// itself (pinned once more) for "" and ".". 0 or the status.
uint32_t find(tuvo_volume *v, mds_fs_object *dir, const char *path, mds_obj_pin *found) {
  if (!*path || strcmp(path, ".") == 0) {
    mds_fs_object_pin(dir);
    *found->out() = dir;
    return MDS_OK;
  }
  if (has_dot_names(path)) {
    qov_log(QOV_LOG_WARN, "Invalid name: path contains '.' or '..' components");
    return MDS_ERR_INVAL;
  }
  char folded[MDS_PATH_BUF];
  if (v->case_insensitive) {
    int rc = mds_make_fs_name(path, folded, sizeof folded);
    if (rc < 0) return rc2mds_error(rc);
    path = folded;
  }
  int rc = lookup_at(v, dir->fd, path, found->out());
  if (rc < 0) {
    qov_log(rc == -ENOENT ? QOV_LOG_DEBUG : QOV_LOG_WARN, "Failed to look up path %s: %s (errno %d)",
            path, strerror(-rc), -rc);
    return rc2mds_error(rc);
  }
  return MDS_OK;
}

}  // namespace

uint32_t mds_handle_lookup(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_fh_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;

  mds_lookup_reply rp{};
  mds_obj_pin dir, found;
  const char *path = reinterpret_cast<const char *>(mds_req_bytes(req)) + MDS_LOOKUP_PATH_OFF;
  uint32_t st = verify_volume_readable(v);
  if (st == MDS_OK && !mds_check_msg_str(path, mds_req_bytes(req), mds_req_len(req))) {
    qov_log(QOV_LOG_ERROR, "Malformed request: no zero terminator");
    st = MDS_ERR_INVAL;
  }
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "LOOKUP inode=%lu/%s", (unsigned long)rq.fh.ino, path);
    st = check_path(rq.fh, &path);
  }
  if (st == MDS_OK) {
    int rc = lookup_dir_by_fh(v, &rq.fh, dir.out());
    if (rc < 0) {
      qov_log(QOV_LOG_WARN, "Failed to look up parent directory: %s (errno %d)", strerror(-rc), -rc);
      st = rc2mds_error(rc);
    }
  }
  if (st == MDS_OK) st = find(v, dir.get(), path, &found);
  if (st == MDS_OK) {
    mds_obj_lock lock(found.get());
    // The root has no own attribute: no create verifier to read.
    uint32_t mask = found->fh.ino == uint64_t(v->tree_ino) ? MDS_ATTR_ALL & ~MDS_ATTR_VERIFIER : MDS_ATTR_ALL;
    mds_attrs attrs{};
    int rc = mds_fs_object_attr_get(found.get(), &attrs, mask);
    if (rc < 0) {
      char fdpath[MDS_FD_PATH_BUF];
      qov_log(QOV_LOG_WARN, "Failed to get attributes for " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(found->fd, fdpath), strerror(-rc), -rc);
      st = rc2mds_error(rc);
    } else {
      mds_reply_fh_locked(found.get(), &attrs, &rp.fh);
      mds2wire_attrs(&attrs, &rp.attrs);
    }
  }
  // The directory's post-op attributes, unless the path named it itself.
  if (dir && (st != MDS_OK || found.get() != dir.get())) mds_dir_post_op(dir.get(), &rp.dir);

  if (st != MDS_OK) {
    mds_post_op_reply err{};
    err.post = rp.dir;
    return mds_resp_make(req, reply, err) ? st : MDS_ERR_SERVER_FAULT;
  }
  return mds_resp_make(req, reply, rp) ? MDS_OK : MDS_ERR_SERVER_FAULT;
}
