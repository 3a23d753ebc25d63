// MKDIR: a directory from the directory pool (mds/create_ahead), given the
// requested attributes (its mode included; owner from the caller when the
// request names none, as CREATE does, so that its maker can use it) and
// moved under the requested name, never replacing one. A retried MKDIR
// that finds a directory with its own verifier answers with it. Journaled;
// the parent carries the revision. Every success answers the directory's
// attributes.
#include <errno.h>
#include <string.h>

#include "mds/attrs.h"
#include "mds/create_ahead/ca_dir_pool.h"
#include "mds/create_ahead/ca_pool.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/handlers/mds_ns_ops.h"
#include "mds/handlers/mds_ns_utils.h"
#include "mds/journal/mds_journal_change.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_conversions.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_log.h"
#include "mds/mds_lookup.h"
#include "mds/remove.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"


namespace {

// The requested attributes, the verifier and, on a case-insensitive
// volume, the client's name, on the pre-created directory.
int set_initial_attrs(mds_fs_object *dir, const wire_credentials *creds, const char *client_name,
                      const mds_wire_set_attrs *set, uint64_t verifier) {
  // Converts the client's attributes, then fills uid and gid from the caller's credentials only
  // where the request left them unset, and always adds the verifier. The three mask bits are
  // forced on so a single attr_set writes them all. The verifier is written before the directory
  // is moved under its name, so a retry that finds the name taken can compare it in
  // mds_ns_existing.
  mds_attrs a{};
  wire2mds_attrs(set, &a);
  if (!(a.mask & MDS_ATTR_UID)) a.uid = creds->uid;
  if (!(a.mask & MDS_ATTR_GID)) a.gid = creds->gid;
  a.verifier = verifier;
  a.mask |= MDS_ATTR_UID | MDS_ATTR_GID | MDS_ATTR_VERIFIER;
  char p[MDS_FD_PATH_BUF];
  int rc = 0;
  {
    // The directory's mutex is held only for the attribute write; the xattr write below runs
    // without it.
    mds_obj_lock lock(dir);
    rc = mds_fs_object_attr_set(dir, &a, a.mask);
  }
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to set attributes for " MDS_FD_FMT ": %s (errno %d)", MDS_FD_ARGS(dir->fd, p),
            strerror(-rc), -rc);
    return rc;
  }
  // Only case-insensitive volumes pass the client's spelling here. A failure to store it is
  // returned, which makes do_mkdir fail and discard the entry.
  if (client_name) {
    rc = xattr_write_original_filename(dir->fd, client_name);
    if (rc < 0)
      qov_log(QOV_LOG_WARN, "Failed to set original name xattr on " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(dir->fd, p), strerror(-rc), -rc);
  }
  return rc;
}

// The journal steps after the move; 0, or -errno once the failure is
// critical (a replay only): the new name is taken back then.
int journal_mkdir(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *parent, const char *name,
                  const char *fs_name, const mds_wire_set_attrs *set, uint64_t verifier, const mds_ns_replay *replay,
                  mds_fs_object *dir) {
  mds_jrec rec;
  // In a replay no record is built: rec stays null and rrc 0, and replay_lsn carries the record's
  // LSN. Both the new directory and the parent are listed for syncing.
  int rrc = replay ? 0 : mds_jrec_build_mkdir(&rec, creds, &parent->fh, name, set, verifier, dir->fh.ino);
  mds_journal_change c = {.rec = replay ? nullptr : &rec,
                          .rec_rc = rrc,
                          .replay_lsn = replay ? replay->lsn : 0,
                          .dir = parent,
                          .sync = {dir, parent},
                          .append_failed = "Failed to write MKDIR to journal, falling back to fsync: %s (errno %d)",
                          .sync_failed = {"Failed to sync directory after MKDIR: %s (errno %d)",
                                          "Failed to sync parent after MKDIR: %s (errno %d)"},
                          .revision_failed = "Failed to update revision xattr after MKDIR: %s (errno %d)"};
  int rc = mds_journal_commit_change(v, &c);
  // The name is already in the parent at this point, so a failed commit is undone by unlinking
  // fs_name, the folded form under which it was moved.
  if (rc < 0) {
    mds_critical("MKDIR failed after directory creation: %s (errno %d)", strerror(-rc), -rc);
    int r = rm_mgr_unlink_sync(v->rm, parent->fd, fs_name);
    if (r < 0) mds_critical("Failed to remove half-created directory: %s (errno %d)", strerror(-r), -r);
  }
  return rc;
}

// The move into the parent and its journal steps. 0 when the entry was
// moved (it is gone then), 1 when an earlier send made the directory,
// -errno.
int place_dir(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *parent, const char *name,
              const char *fs_name, const mds_wire_set_attrs *set, uint64_t verifier, const mds_ns_replay *replay,
              ca_entry *e, mds_fs_object *dir, mds_fh *fh, mds_attrs *attrs) {
  // The parent stays locked from the permission check through the move and the journal commit. On
  // the -EEXIST path, mds_ns_existing releases the lock instead of this function.
  mds_fs_object_lock(parent);
  // The permission check is skipped in a replay, where rc starts at 0.
  int rc = replay ? 0 : mds_ns_may_add_name(creds, parent);
  if (rc == 0) rc = ca_pool_move(v->dir_pool, e, parent->fd, fs_name);
  if (rc == -EEXIST) {
    // The name is taken. If it holds a directory carrying this verifier, its handle and attributes
    // are answered, and 1 tells do_mkdir that the pool entry was not used.
    rc = mds_ns_existing(v, parent, fs_name, MDS_TYPE_DIR, verifier, fh, attrs);
    return rc < 0 ? rc : 1;
  }
  if (rc < 0) {
    // -EACCES is not logged again, since mds_ns_may_add_name already logged the denial at debug
    // level.
    if (rc != -EACCES) qov_log(QOV_LOG_WARN, "Failed to create a directory: %s (errno %d)", strerror(-rc), -rc);
    mds_fs_object_unlock(parent);
    return rc;
  }
  qov_log(QOV_LOG_DEBUG, "Created directory inode=%lu/\"%s\", inode=%lu", (unsigned long)parent->fh.ino, fs_name,
          (unsigned long)dir->fh.ino);
  rc = journal_mkdir(v, creds, parent, name, fs_name, set, verifier, replay, dir);
  mds_fs_object_unlock(parent);
  if (rc < 0) return rc;
  // The attributes for the reply are read after the parent is unlocked, under the new directory's
  // own mutex.
  mds_obj_lock lock(dir);
  rc = mds_fs_object_attr_get(dir, attrs, MDS_ATTR_ALL);
  if (rc < 0) {
    char p[MDS_FD_PATH_BUF];
    mds_critical("Cannot get directory attributes " MDS_FD_FMT "/\"%s\": %s (errno %d)", MDS_FD_ARGS(parent->fd, p),
                 fs_name, strerror(-rc), -rc);
    return rc;
  }
  mds_reply_fh_locked(dir, attrs, fh);
  return 0;
}

}  // namespace

int do_mkdir(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *parent, const char *name,
             const mds_wire_set_attrs *set, uint64_t verifier, const mds_ns_replay *replay, mds_fh *fh,
             mds_attrs *attrs) {
  // A replay brings the entry recovered from the pool. Otherwise one is reserved below, and only
  // after the name has been folded without error.
  ca_entry *e = replay ? replay->entry : nullptr;
  char buf[MDS_NAME_BUF];
  const char *fs_name = nullptr;
  int rc = mds_ns_fs_name(v, name, buf, &fs_name);
  if (rc == 0 && !e) rc = mds_ns_reserve(v->dir_pool, "directory", &e);
  mds_obj_pin dir;
  if (rc == 0) {
    mds_fh efh{};
    // The pool entry gives the pre-created directory's handle, which is looked up to pin the
    // object itself.
    ca_pool_get_dir_info(e, &efh);
    rc = lookup_by_fh(v, &efh, dir.out());
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "MKDIR: Failed to look up pre-created directory %lu: %s (errno %d)",
              (unsigned long)e->ino, strerror(-rc), -rc);
  }
  if (rc == 0) rc = set_initial_attrs(dir.get(), creds, v->case_insensitive ? name : nullptr, set, verifier);
  if (rc == 0) rc = place_dir(v, creds, parent, name, fs_name, set, verifier, replay, e, dir.get(), fh, attrs);
  // Only a successful move (rc 0) hands the entry to the tree. When rc is 1 (an earlier send made
  // the directory) or any error occurs, the entry is still held and is discarded below.
  if (rc == 0) e = nullptr;  // moved into the tree
  if (e) ca_pool_discard(v->dir_pool, e);
  // A result of 1 from place_dir becomes 0, since both outcomes fill *fh and *attrs.
  return rc < 0 ? rc : 0;
}

uint32_t mds_handle_mkdir(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_mkdir_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  const char *name = nullptr;
  uint32_t st = verify_volume_writable(v);
  if (st == MDS_OK) st = mds_ns_req_str(req, MDS_MKDIR_NAME_OFF, &name, nullptr);
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "MKDIR inode=%lu/\"%s\" verifier=%lu", (unsigned long)rq.dir.ino, name,
            (unsigned long)rq.verifier);
    // "." and ".." are answered with MDS_ERR_EXIST rather than MDS_ERR_INVAL.
    st = mds_ns_check_name(name, MDS_ERR_EXIST);
  }
  // The name must fit the MDS_NAME_BUF buffers used for folding, so a name of exactly MDS_NAME_BUF
  // bytes is refused.
  if (st == MDS_OK && strlen(name) >= MDS_NAME_BUF) {
    qov_log(QOV_LOG_WARN, "Name too long");
    st = MDS_ERR_INVAL;
  }
  if (st == MDS_OK && rq.verifier == 0) {
    qov_log(QOV_LOG_WARN, "Verifier must be non-zero");
    st = MDS_ERR_INVAL;
  }
  // Directories have no settable size, and the mode is required because the pool's directory takes
  // the requested mode.
  if (st == MDS_OK && (rq.attrs.mask & MDS_SET_SIZE)) {
    qov_log(QOV_LOG_WARN, "Cannot set size of a directory");
    st = MDS_ERR_INVAL;
  }
  if (st == MDS_OK && !(rq.attrs.mask & MDS_SET_MODE)) {
    qov_log(QOV_LOG_WARN, "No mode provided for MKDIR");
    st = MDS_ERR_INVAL;
  }
  mds_obj_pin parent;
  if (st == MDS_OK) {
    int rc = lookup_dir_by_fh(v, &rq.dir, parent.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  mds_mkdir_reply rp{};
  // Pre-op and post-op attributes are collected whenever the parent was found, even when the
  // request fails, so the error reply can still carry them.
  if (parent) mds_dir_pre_op(parent.get(), &rp.dir.pre);
  if (st == MDS_OK) {
    mds_attrs attrs{};
    int rc = do_mkdir(v, &rq.hdr.creds, parent.get(), name, &rq.attrs, rq.verifier, nullptr, &rp.fh, &attrs);
    // Logs each outcome at debug level, success included (rc 0).
    qov_log(QOV_LOG_DEBUG, "MKDIR inode=%lu/\"%s\": %s (errno %d)", (unsigned long)rq.dir.ino, name, strerror(-rc),
            -rc);
    if (rc < 0) st = rc2mds_error(rc);
    // On failure, attrs stays zero-initialized. mds_ns_reply then sends only rp.dir, so the
    // converted value goes unused.
    mds2wire_attrs(&attrs, &rp.attrs);
  }
  if (parent) mds_dir_post_op(parent.get(), &rp.dir.post);
  return mds_ns_reply(req, reply, st, rp, rp.dir);
}

int mds_replay_mkdir(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v) {
  // The redo callback runs do_mkdir with the recovered entry and the record's LSN. Its attributes
  // are dropped; only the handle is returned, so the caller can check it against the recorded
  // inode.
  return mds_ns_replay_from_pool(rec, len, lsn, v, v->dir_pool, "MKDIR", "directory",
                                 [&](const mds_jrec_view &r, mds_fs_object *parent, const mds_ns_replay &ctx, mds_fh *fh) {
    mds_attrs attrs{};
    return do_mkdir(v, &r.creds, parent, r.name, &r.attrs, r.verifier, &ctx, fh, &attrs);
  });
}
