// SYMLINK: a symbolic link made under the caller's identity. Not
// journaled: the directory is synced before the answer. A retry that finds
// the same name with the same target succeeds; another target answers
// "Already exists". Refused on case-insensitive volumes.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/handlers/mds_ns_utils.h"
#include "mds/mds_conversions.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_log.h"
#include "mds/mds_lookup.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

namespace {

// The existing link `name` counts as this request's result when its
// target is `target`. 0 with *out pinned, or -EEXIST, or -errno (logged).
int existing_link(tuvo_volume *v, mds_fs_object *dir, const char *name, const char *target, mds_obj_pin *out) {
  // The entry is pinned into *out before its type is checked, so *out may already hold it when
  // this function returns -EEXIST or a readlink error.
  int rc = lookup_at(v, dir->fd, name, out->out());
  if (rc < 0) return rc;
  char p[MDS_FD_PATH_BUF];
  // An entry of this name that is not a link can never be an earlier attempt of this request, so
  // it is a plain name clash.
  if ((*out)->fh.type != MDS_TYPE_LNK) {
    qov_log(QOV_LOG_WARN, "Symlink " MDS_FD_FMT "/\"%s\" already exists with different content",
            MDS_FD_ARGS(dir->fd, p), name);
    return -EEXIST;
  }
  char buf[MDS_READLINK_MAX];
  // An empty path makes readlinkat read the link that the pinned fd itself refers to, not an entry
  // inside it.
  ssize_t n = readlinkat((*out)->fd, "", buf, sizeof buf);
  // readlinkat neither NUL-terminates nor reports truncation: a result that fills the whole buffer
  // may be cut short, so it answers -ENAMETOOLONG instead of being compared.
  if (n < 0 || size_t(n) >= sizeof buf) {
    rc = n < 0 ? -errno : -ENAMETOOLONG;
    qov_log(QOV_LOG_WARN, "Failed to read symlink " MDS_FD_FMT ": %s (errno %d)", MDS_FD_ARGS((*out)->fd, p),
            strerror(-rc), -rc);
    return rc;
  }
  // The length test keeps a prefix from matching: a stored "a/b" (n = 3) against a requested
  // "a/bc" (strlen 4) fails before memcmp runs.
  if (size_t(n) == strlen(target) && memcmp(buf, target, size_t(n)) == 0) return 0;
  qov_log(QOV_LOG_WARN, "Symlink " MDS_FD_FMT "/\"%s\" already exists with different content",
          MDS_FD_ARGS(dir->fd, p), name);
  return -EEXIST;
}

}  // namespace

// The link `name` -> `target` in `dir`: 0 with *out pinned, or -errno.
int do_symlink(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *dir, const char *name,
               const char *target, mds_obj_pin *out) {
  int rc = 0;
  {
    // The directory lock spans the create and the lookup that follows it, and is released before
    // the sync below.
    mds_obj_lock lock(dir);
    {
      // The caller's identity lasts only for symlinkat, so the caller's rights decide the create
      // and own the link, while the lookups run after that identity ends; if taking it fails, its
      // rc skips the create.
      mds_user_creds as_caller(creds);
      rc = as_caller.rc();
      if (rc == 0 && symlinkat(target, dir->fd, name) < 0) rc = -errno;
    }
    // -EEXIST is not final here: a link with the same target makes this attempt succeed, as a
    // retry.
    if (rc == -EEXIST) {
      rc = existing_link(v, dir, name, target, out);
    } else if (rc < 0) {
      qov_log(QOV_LOG_WARN, "Failed to create a symlink: %s (errno %d)", strerror(-rc), -rc);
    } else {
      qov_log(QOV_LOG_DEBUG, "Created symlink inode=%lu/\"%s\"", (unsigned long)dir->fh.ino, name);
      // Still under the directory lock, so the name looked up is the link just created.
      rc = lookup_at(v, dir->fd, name, out->out());
      if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to look up the created symlink: %s (errno %d)", strerror(-rc), -rc);
    }
  }
  // The sync also runs when an existing link matched, so an entry left by an earlier attempt that
  // never answered is durable before this answer.
  if (rc < 0) return rc;
  rc = mds_fs_object_sync(dir);
  // rc is returned unchanged: the link exists, but its name may not survive a power loss.
  if (rc < 0) mds_critical("Failed to sync parent after SYMLINK: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

uint32_t mds_handle_symlink(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_symlink_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  uint32_t st = MDS_OK;
  // Each check sets st and every later step runs only while st is MDS_OK, so the first failure
  // decides the status, yet the reply is still built and sent.
  if (v->case_insensitive) {
    qov_log(QOV_LOG_ERROR, "Symbolic links are not supported on case insensitive volumes");
    st = MDS_ERR_NOTSUPP;
  }
  if (st == MDS_OK) st = verify_volume_writable(v);
  const char *name = nullptr, *target = nullptr;
  uint32_t next = 0;
  if (st == MDS_OK) st = mds_ns_req_str(req, MDS_SYMLINK_NAME_OFF, &name, &next);
  // The target string starts at the offset `next` that reading the name returned.
  if (st == MDS_OK) st = mds_ns_req_str(req, next, &target, nullptr);
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "SYMLINK inode=%lu/\"%s\" -> \"%s\"", (unsigned long)rq.dir.ino, name, target);
    st = mds_ns_check_name(name, MDS_ERR_EXIST);
  }
  // A nonzero attribute mask is refused, not ignored.
  if (st == MDS_OK && rq.attrs.mask != 0) {
    qov_log(QOV_LOG_WARN, "Setting initial attributes on a symlink is not supported");
    st = MDS_ERR_NOTSUPP;
  }
  mds_obj_pin dir, link;
  if (st == MDS_OK) {
    int rc = lookup_dir_by_fh(v, &rq.dir, dir.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  // A reply of the mkdir shape: the new handle, its attributes, and the directory's before and
  // after attributes.
  mds_mkdir_reply rp{};
  // Taken only when the directory was found, so pre and post bracket the create.
  if (dir) mds_dir_pre_op(dir.get(), &rp.dir.pre);
  if (st == MDS_OK) {
    int rc = do_symlink(v, &rq.hdr.creds, dir.get(), name, target, &link);
    if (rc == 0) {
      // Handle and attributes are read under the link's lock, so both come from one state of it.
      mds_obj_lock lock(link.get());
      mds_attrs attrs{};
      rc = mds_fs_object_attr_get(link.get(), &attrs, MDS_ATTR_ALL & ~MDS_ATTR_VERIFIER);
      // The link already exists and its directory was synced, yet rc stays negative, so the client
      // gets an error status.
      if (rc < 0) {
        char p[MDS_FD_PATH_BUF];
        mds_critical("Failed to get attributes of new symlink " MDS_FD_FMT ": %s (errno %d)",
                     MDS_FD_ARGS(link->fd, p), strerror(-rc), -rc);
      } else {
        mds_reply_fh_locked(link.get(), &attrs, &rp.fh);
        mds2wire_attrs(&attrs, &rp.attrs);
      }
    }
    qov_log(QOV_LOG_DEBUG, "SYMLINK inode=%lu/\"%s\" -> \"%s\": %s (errno %d)", (unsigned long)rq.dir.ino, name,
            target, strerror(-rc), -rc);
    if (rc < 0) st = rc2mds_error(rc);
  }
  // Recorded even when the create failed, whenever pre-op attributes were taken.
  if (dir) mds_dir_post_op(dir.get(), &rp.dir.post);
  return mds_ns_reply(req, reply, st, rp, rp.dir);
}
