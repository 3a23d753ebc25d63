// What the namespace-changing handlers share (see mds_ns_utils.h).
#include "mds/handlers/mds_ns_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mds/create_ahead/ca_pool.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_ns_ops.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_log.h"
#include "mds/mds_lookup.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

// The wait for a ready pool entry, in milliseconds (15 s).
#define MDS_NS_RESERVE_MS 15000u

uint32_t mds_ns_req_str(const qov_rpc_msg *req, uint32_t off, const char **str, uint32_t *next) {
  const char *s = reinterpret_cast<const char *>(mds_req_bytes(req)) + off;
  // Checks that the offset lies inside the request and that a NUL follows it within the request's
  // bytes, before the string is used. For example, off 8 holding "ab" gives *next = 8 + 2 + 1 =
  // 11.
  if (off >= mds_req_len(req) || !mds_check_msg_str(s, mds_req_bytes(req), mds_req_len(req))) {
    qov_log(QOV_LOG_ERROR, "Malformed request: no zero terminator");
    return MDS_ERR_INVAL;
  }
  *str = s;
  if (next) *next = off + uint32_t(strlen(s)) + 1;
  return MDS_OK;
}

// The checks run in order: empty, then '/', then the dot names. Only the dot names return the
// caller's dot_status; MKDIR passes MDS_ERR_EXIST.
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
  // On a case-sensitive volume the name is used as given, with no copy. On a folding failure *out
  // is left unset.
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
  // If the attributes cannot be read, *out is reset to zero rather than left partly written.
  if (attrs_get_wire_pre_op(dir, out) < 0) *out = {};
}

int mds_ns_may_add_name(const wire_credentials *creds, mds_fs_object *dir) {
  // Switches this thread to the caller's identity until return, when the destructor restores the
  // server's own.
  mds_user_creds as_caller(creds);
  if (as_caller.rc() < 0) return as_caller.rc();
  // The kernel's own answer for the caller's effective identity: mode
  // bits, ACLs and capabilities alike.
  if (syscall(SYS_faccessat2, dir->fd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
  // errno is captured right after the syscall, before logging can change it.
  int rc = -errno;
  qov_log(QOV_LOG_DEBUG, "Caller %u:%u may not add a name to inode=%lu: %s (errno %d)", creds->uid, creds->gid,
          (unsigned long)dir->fh.ino, strerror(-rc), -rc);
  return rc;
}

int mds_ns_replay_from_pool(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v, ca_pool *pool, const char *op,
                            const char *what, const mds_ns_redo_fn &redo) {
  mds_jrec_view r;
  int rc = mds_jrec_parse(rec, len, &r);
  if (rc < 0) return rc;
  mds_obj_pin parent;
  rc = mds_replay_lookup_dir(v, &r.dir, "parent", parent.out());
  // A positive result from the parent lookup or the revision test means the record must be
  // skipped: it is reported as 0, with nothing replayed.
  if (rc != 0) return rc < 0 ? rc : 0;
  rc = mds_replay_already_applied(parent.get(), lsn);
  if (rc != 0) return rc < 0 ? rc : 0;
  qov_log(QOV_LOG_INFO, "Replaying %s inode=%lu/\"%s\" mode=%o uid:gid=%u:%u", op, (unsigned long)r.dir.ino, r.name,
          r.attrs.mode, r.attrs.uid, r.attrs.gid);
  mds_ns_replay ctx = {lsn, nullptr};
  rc = ca_pool_recover(pool, r.ino, &ctx.entry);
  // With no pool entry to take back, the change had already reached the disk, so the replay is
  // skipped without error.
  if (rc == -ENOENT) {
    qov_log(QOV_LOG_WARN, "Skipping replay: pre-created %s not found", what);
    return 0;
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Replay error: failed to recover pre-created %s: %s (errno %d)", what, strerror(-rc), -rc);
    return rc;
  }
  mds_fh fh{};
  rc = redo(r, parent.get(), ctx, &fh);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Replay error: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  // The redo must yield the inode the record names; any other result is reported as -EUCLEAN.
  if (fh.ino != r.ino) {
    qov_log(QOV_LOG_ERROR, "Replayed %s made inode %lu, the record names %lu", op, (unsigned long)fh.ino,
            (unsigned long)r.ino);
    return -EUCLEAN;
  }
  return 0;
}

int mds_ns_reserve(ca_pool *pool, const char *what, ca_entry **out) {
  int rc = ca_pool_reserve(pool, MDS_NS_RESERVE_MS, nullptr, out);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to reserve pre-created %s: %s (errno %d)", what, strerror(-rc), -rc);
    // The real error is logged first. A timeout is then reported to the caller as -EAGAIN.
    if (rc == -ETIMEDOUT) rc = -EAGAIN;
  }
  return rc;
}

int mds_ns_existing(tuvo_volume *v, mds_fs_object *parent, const char *fs_name, uint32_t type, uint64_t verifier,
                    mds_fh *fh, mds_attrs *attrs) {
  mds_obj_pin found;
  int rc = lookup_at(v, parent->fd, fs_name, found.out());
  // The parent is unlocked right after the lookup, so it is released on every path that follows.
  mds_fs_object_unlock(parent);
  char p[MDS_FD_PATH_BUF];
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to look up existing %s " MDS_FD_FMT "/\"%s\": %s (errno %d)",
            type == MDS_TYPE_DIR ? "directory" : "file", MDS_FD_ARGS(parent->fd, p), fs_name, strerror(-rc), -rc);
    return rc;
  }
  // A different object type or a different verifier both mean the name belongs to another object.
  // For example, a retried MKDIR with verifier 42 that finds a directory carrying 42 gets 0; one
  // carrying 7 gets -EEXIST.
  if (found->fh.type != type) return -EEXIST;
  mds_obj_lock lock(found.get());
  rc = mds_fs_object_attr_get(found.get(), attrs, MDS_ATTR_ALL);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read attributes of " MDS_FD_FMT ": %s (errno %d)", MDS_FD_ARGS(found->fd, p),
            strerror(-rc), -rc);
    return rc;
  }
  if (attrs->verifier != verifier) return -EEXIST;
  mds_reply_fh_locked(found.get(), attrs, fh);
  return 0;
}
