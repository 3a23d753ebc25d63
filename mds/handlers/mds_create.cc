// CREATE: a regular file from the file pool (mds/create_ahead). The
// pre-created entry already has its data file on the data server of its
// vDisk; CREATE gives both their attributes (the data server's SETATTR
// runs while the local attributes are written) and only then moves the
// entry under the requested name, never replacing one. A retried CREATE
// that finds a regular file with its own verifier answers with that file.
// Journaled; the parent carries the revision.
#include <errno.h>
#include <string.h>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_utils.h"
#include "mds/attrs.h"
#include "mds/create_ahead/ca_file_pool.h"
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
#include "mds/vdisk_list.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

// Passed to ds_call_init as the setting for the data-server SETATTR call that each CREATE starts.
#define MDS_CREATE_DS_RETRY_MS 15000u

namespace {

// The attributes of the new file: the request's, completed (the caller's
// owner, the current time, the entry's vDisk and usage).
void new_file_attrs(const wire_credentials *creds, const mds_wire_set_attrs *set, uint64_t verifier,
                    const ca_entry *e, mds_attrs *a) {
  *a = {};
  // The request's fields and mask bits come first, so the defaults below fill only what the client
  // left unset: a given uid, gid, atime or mtime is kept. Fields the client did not set stay zero
  // because of the reset above.
  wire2mds_attrs(set, a);
  timespec now;
  tuvo_get_wallclock_time(&now);
  // One reading of the wall clock serves all three times, so a file created without explicit times
  // has equal atime, mtime and ctime.
  mds_time t = {uint64_t(now.tv_sec), uint32_t(now.tv_nsec)};
  if (!(a->mask & MDS_ATTR_UID)) a->uid = creds->uid;
  if (!(a->mask & MDS_ATTR_GID)) a->gid = creds->gid;
  if (!(a->mask & MDS_ATTR_ATIME)) a->atime = t;
  if (!(a->mask & MDS_ATTR_MTIME)) a->mtime = t;
  // The change time is always the creation time, even when the client supplied atime or mtime.
  a->ctime = t;
  a->type = MDS_TYPE_REG;
  a->nlink = 1;
  a->ino = e->ino;
  // Forced to 0 for every path, replay included; mds_handle_create already refuses a requested
  // non-zero size.
  a->size = 0;
  // Stored with the file so that a repeated CREATE can be matched by mds_ns_existing against the
  // file an earlier send made.
  a->verifier = verifier;
  // With a cluster version above 0 the file is marked as keeping its extended attributes at the
  // data server; mds_reply_fh_locked turns this into the handle flag.
  a->own_flags = tuvo_get_cluster_version() > 0 ? MDS_OWN_FLAG_DS_XATTRS : 0;
  // The vDisk index and usage come from the pool entry; the handle is not needed here
  // (prepare_file fetches it itself).
  ca_pool_get_file_info(e, &a->vdisk_index, nullptr, &a->used);
  // MODE is in the mask although it is only copied from the request: mds_handle_create refuses a
  // CREATE without MDS_SET_MODE.
  a->mask |= MDS_ATTR_TYPE | MDS_ATTR_VDISK | MDS_ATTR_INO | MDS_ATTR_MODE | MDS_ATTR_NLINK | MDS_ATTR_UID |
             MDS_ATTR_GID | MDS_ATTR_SIZE | MDS_ATTR_USED | MDS_ATTR_ATIME | MDS_ATTR_MTIME | MDS_ATTR_CTIME |
             MDS_ATTR_VERIFIER | MDS_ATTR_OWN_FLAGS;
}

// The data server's SETATTR of the new file, started and waited for.
class ds_setattr {
 public:
  // Starts the call and returns without waiting; the target is the entry's vDisk by index,
  // translated through v->vdisks->ids into the id sent to the server.
  ds_setattr(tuvo_volume *v, const wire_credentials *creds, const mds_attrs &a) {
    ds_call_target t{};
    t.kind = DS_TARGET_VDISK;
    t.vdisk_index = a.vdisk_index;
    ds_call_init(&call_, v->ds_client, MDS_CREATE_DS_RETRY_MS, &t);
    wire_credentials wc{};
    mds2ds_cred(creds, &wc);
    ds_wire_set_attrs set{};
    // The size is 0 already.
    mds2ds_attrs(&a, &set, MDS_ATTR_MODE | MDS_ATTR_NLINK | MDS_ATTR_UID | MDS_ATTR_GID | MDS_ATTR_ATIME | MDS_ATTR_MTIME);
    // Asynchronous, so the local lookup and attribute write in prepare_file overlap with it;
    // wait() collects the result.
    ds_set_attrs_async(&call_, v->vdisks->ids[a.vdisk_index], a.ino, &wc, &set, nullptr, nullptr);
  }
  // Waiting here means no path leaves the call running after the object goes; wait() itself
  // finishes the call.
  ~ds_setattr() { wait(); }
  // Not copyable: the object owns an in-flight call.
  ds_setattr(const ds_setattr &) = delete;
  ds_setattr &operator=(const ds_setattr &) = delete;

  // 0, or the call's -errno (logged).
  int wait() {
    // A second wait returns the first result, so the explicit wait in prepare_file and this
    // destructor finish the call only once.
    if (done_) return rc_;
    done_ = true;
    ds_call_wait_for_result(&call_);
    if (call_.state == DS_CALL_FAILED) {
      char text[2048];
      ds_call_format_error(&call_, text, sizeof text);
      qov_log(QOV_LOG_WARN, "%s", text);
      // A failure whose mapping gives 0 becomes -EIO below, so a failed call is never reported as
      // success.
      rc_ = -ds_call2posix_error(&call_.result);
      if (rc_ == 0) rc_ = -EIO;
      qov_log(QOV_LOG_WARN, "Failed to update attributes on DS: %s (errno %d)", strerror(-rc_), -rc_);
    }
    // Runs after success and failure alike.
    ds_call_fini(&call_);
    return rc_;
  }

 private:
  // The call started by the constructor and finished by wait().
  ds_call call_;
  // Set by the first wait().
  bool done_ = false;
  // 0, or the call's -errno once it has failed.
  int rc_ = 0;
};

// Steps up to the move: the entry's attributes, here and at the data
// server. 0 with *obj pinned, or -errno.
int prepare_file(tuvo_volume *v, const wire_credentials *creds, const char *client_name, ca_entry *e,
                 const mds_attrs &a, mds_obj_pin *obj) {
  // Constructed before the local steps so the data server works in parallel with them.
  ds_setattr ds(v, creds, a);
  mds_fh fh{};
  ca_pool_get_file_info(e, nullptr, &fh, nullptr);
  // The pre-created entry's own handle; on success obj holds a pin that the caller's holder
  // releases.
  int rc = lookup_by_fh(v, &fh, obj->out());
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to look up pre-created file %lu: %s (errno %d)", (unsigned long)e->ino,
            strerror(-rc), -rc);
  } else {
    mds_obj_lock lock(obj->get());
    // MDS_ATTR_ALL writes every attribute, replacing whatever the pool entry carried.
    rc = mds_fs_object_attr_set(obj->get(), &a, MDS_ATTR_ALL);
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "Failed to set attributes of pre-created file %lu: %s (errno %d)", (unsigned long)e->ino,
              strerror(-rc), -rc);
  }
  // On a case-insensitive volume the on-disk name is fs_name from mds_ns_fs_name, so the client's
  // spelling is kept in an extended attribute.
  if (rc == 0 && v->case_insensitive) rc = xattr_write_original_filename((*obj)->fd, client_name);
  // Waited for even after a local failure, so the call is finished before returning.
  int ds_rc = ds.wait();
  // A local error wins over the data server's; for example local 0 and data server -EIO gives
  // -EIO, and do_create then discards the entry.
  return rc < 0 ? rc : ds_rc;
}

// The move into the parent and its journal steps. 0 when the entry was
// moved (it is gone then), 1 when an earlier send made the file, -errno.
int place_file(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *parent, const char *name,
               const char *fs_name, const mds_wire_set_attrs *set, uint32_t create_mode, uint64_t verifier,
               const mds_ns_replay *replay, ca_entry *e, mds_fs_object *obj, mds_fh *fh, mds_attrs *attrs) {
  mds_fs_object_lock(parent);
  // During replay the permission check is skipped: the journaled change was already allowed when
  // it was first made.
  int rc = replay ? 0 : mds_ns_may_add_name(creds, parent);
  // The move never replaces an existing name; it gives -EEXIST instead.
  if (rc == 0) rc = ca_pool_move(v->file_pool, e, parent->fd, fs_name);
  if (rc == -EEXIST) {
    // mds_ns_existing decides from type and verifier whether the existing name is this request's
    // own earlier file and fills fh and attrs. Returning 1 leaves e set, so do_create discards the
    // unused entry while still reporting the file as created.
    rc = mds_ns_existing(v, parent, fs_name, MDS_TYPE_REG, verifier, fh, attrs);
    return rc < 0 ? rc : 1;
  }
  if (rc < 0) {
    // A permission refusal is ordinary and is not logged.
    if (rc != -EACCES) qov_log(QOV_LOG_WARN, "Failed to create a file: %s (errno %d)", strerror(-rc), -rc);
    mds_fs_object_unlock(parent);
    return rc;
  }
  qov_log(QOV_LOG_DEBUG, "Created regular file, inode=%lu", (unsigned long)obj->fh.ino);
  mds_jrec rec;
  // During replay no record is built: the record exists already, and replay_lsn carries its
  // position.
  int rrc = replay ? 0 : mds_jrec_build_create(&rec, creds, &parent->fh, name, set, create_mode, verifier, obj->fh.ino);
  // The sync pair and messages tell mds_journal_commit_change which objects to fsync, file then
  // parent, when the journal append fails.
  mds_journal_change c = {.rec = replay ? nullptr : &rec,
                          .rec_rc = rrc,
                          .replay_lsn = replay ? replay->lsn : 0,
                          .dir = parent,
                          .sync = {obj, parent},
                          .append_failed = "Failed to write CREATE to journal , falling back to fsync: %s (errno %d)",
                          .sync_failed = {"Failed to sync file after CREATE: %s (errno %d)",
                                          "Failed to sync parent after CREATE: %s (errno %d)"},
                          .revision_failed = "Failed to update revision xattr after CREATE: %s (errno %d)"};
  rc = mds_journal_commit_change(v, &c);
  // The parent is unlocked before the file is locked below, so the two mutexes are not held
  // together here.
  mds_fs_object_unlock(parent);
  if (rc < 0) return rc;
  mds_obj_lock lock(obj);
  // Read back after the commit so the reply carries the stored attributes.
  rc = mds_fs_object_attr_get(obj, attrs, MDS_ATTR_ALL);
  if (rc == 0) mds_reply_fh_locked(obj, attrs, fh);
  return rc;
}

}  // namespace

// Shared by the request handler and journal replay; replay passes its own pool entry and skips the
// permission check and the new record.
int do_create(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *parent, const char *name,
              const mds_wire_set_attrs *set, uint32_t create_mode, uint64_t verifier, const mds_ns_replay *replay,
              mds_fh *fh, mds_attrs *attrs, bool *created) {
  ca_entry *e = replay ? replay->entry : nullptr;
  char buf[MDS_NAME_BUF];
  const char *fs_name = nullptr;
  // fs_name may point into buf, which lives for the whole call.
  int rc = mds_ns_fs_name(v, name, buf, &fs_name);
  // Only a fresh request reserves an entry; a replay brings the one its record names.
  if (rc == 0 && !e) rc = mds_ns_reserve(v->file_pool, "file", &e);
  mds_obj_pin obj;
  if (rc == 0) {
    mds_attrs a;
    new_file_attrs(creds, set, verifier, e, &a);
    rc = prepare_file(v, creds, name, e, a, &obj);
  }
  if (rc == 0) rc = place_file(v, creds, parent, name, fs_name, set, create_mode, verifier, replay, e, obj.get(), fh,
                               attrs);
  // On 0 the pool no longer owns the entry; 1 (an earlier send's file) and errors leave it to be
  // discarded.
  if (rc == 0) e = nullptr;  // moved into the tree
  if (e) ca_pool_discard(v->file_pool, e);
  *created = rc >= 0;
  // 1 is folded into 0, so callers see only success or -errno.
  return rc < 0 ? rc : 0;
}

// The checks run in order and each runs only while st is MDS_OK, so the first refusal decides the
// status.
uint32_t mds_handle_create(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_create_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  const char *name = nullptr;
  uint32_t st = verify_volume_writable(v);
  // The name follows the fixed part, which is all the dispatch minimum covers, so its terminator
  // is checked here.
  if (st == MDS_OK) st = mds_ns_req_str(req, MDS_CREATE_NAME_OFF, &name, nullptr);
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "CREATE inode=%lu/\"%s\" mode=%o uid:gid=%u:%u verifier=%lu", (unsigned long)rq.dir.ino,
            name, rq.attrs.mode, rq.attrs.uid, rq.attrs.gid, (unsigned long)rq.verifier);
    st = mds_ns_check_name(name, MDS_ERR_EXIST);
  }
  if (st == MDS_OK && !(rq.attrs.mask & MDS_SET_MODE)) {
    qov_log(QOV_LOG_WARN, "No mode provided for CREATE");
    st = MDS_ERR_INVAL;
  }
  if (st == MDS_OK && rq.create_mode == MDS_CREATE_UNCHECKED) {
    qov_log(QOV_LOG_WARN, "Unchecked create mode is not implemented");
    st = MDS_ERR_NOTSUPP;
  }
  // A zero verifier is refused, because the verifier is what a retried CREATE is matched by.
  if (st == MDS_OK && rq.verifier == 0) {
    qov_log(QOV_LOG_WARN, "Verifier must be non-zero");
    st = MDS_ERR_INVAL;
  }
  // A new file has no data: a size other than 0 is refused, not made.
  if (st == MDS_OK && (rq.attrs.mask & MDS_SET_SIZE) && rq.attrs.size != 0) {
    qov_log(QOV_LOG_WARN, "Cannot create a file with a size");
    st = MDS_ERR_INVAL;
  }
  mds_obj_pin parent;
  if (st == MDS_OK) {
    int rc = lookup_dir_by_fh(v, &rq.dir, parent.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  mds_create_reply rp{};
  // Pre-op attributes are taken before the change and post-op attributes after it, both only when
  // the parent was found.
  if (parent) mds_dir_pre_op(parent.get(), &rp.dir.pre);
  if (st == MDS_OK) {
    mds_attrs attrs{};
    bool created = false;
    int rc = do_create(v, &rq.hdr.creds, parent.get(), name, &rq.attrs, rq.create_mode, rq.verifier, nullptr, &rp.fh,
                       &attrs, &created);
    // Logged on success too, with rc 0.
    qov_log(QOV_LOG_DEBUG, "CREATE inode=%lu/\"%s\": %s (errno %d)", (unsigned long)rq.dir.ino, name, strerror(-rc),
            -rc);
    if (rc < 0) st = rc2mds_error(rc);
    mds2wire_attrs(&attrs, &rp.attrs);
    rp.flags = created ? MDS_CREATE_FLAG_CREATED : 0;
  }
  if (parent) mds_dir_post_op(parent.get(), &rp.dir.post);
  // The status and the parent's pre- and post-op attributes go into the reply built by
  // mds_ns_reply.
  return mds_ns_reply(req, reply, st, rp, rp.dir);
}

// mds_ns_replay_from_pool decodes the record and supplies the parent and a context holding the
// pool entry and log position; passing &ctx to do_create skips the permission check and the
// journal record.
int mds_replay_create(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v) {
  return mds_ns_replay_from_pool(rec, len, lsn, v, v->file_pool, "CREATE", "file",
                                 [&](const mds_jrec_view &r, mds_fs_object *parent, const mds_ns_replay &ctx, mds_fh *fh) {
    mds_attrs attrs{};
    bool created = false;
    return do_create(v, &r.creds, parent, r.name, &r.attrs, r.mode, r.verifier, &ctx, fh, &attrs, &created);
  });
}
