// REMOVE: a name leaves its directory at once, under the caller's
// identity: an empty directory is removed, anything else moves into the
// removal queue (mds/remove.h), which takes its data off the data server
// later. Journaled; the directory carries the revision.
#include <errno.h>
#include <string.h>

#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/handlers/mds_ns_ops.h"
#include "mds/handlers/mds_ns_utils.h"
#include "mds/journal/mds_journal_change.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_conversions.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/remove.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

int do_remove(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *dir, const char *name,
              uint64_t replay_lsn) {
  char buf[MDS_NAME_BUF];
  const char *fs = nullptr;
  int rc = mds_ns_fs_name(v, name, buf, &fs);
  if (rc < 0) return rc;
  qov_list pending;
  qov_list_init(&pending);
  {
    mds_user_creds as_caller(creds);
    rc = as_caller.rc();
    if (rc == 0) {
      mds_obj_lock lock(dir);
      rc = rm_mgr_unlink(v->rm, dir->fd, fs, &pending);
    }
  }
  if (rc < 0) return rc;
  rm_mgr_finish_unlink(v->rm, &pending);
  // The journal steps run without the directory's lock: two removals in a
  // directory may stamp their revisions out of LSN order, and a replay of
  // the earlier then finds its name gone.
  mds_jrec rec;
  int rrc = replay_lsn ? 0 : mds_jrec_build_remove(&rec, creds, &dir->fh, fs);
  mds_journal_change c = {.rec = replay_lsn ? nullptr : &rec,
                          .rec_rc = rrc,
                          .replay_lsn = replay_lsn,
                          .dir = dir,
                          .sync = {dir, nullptr},
                          .append_failed = "Failed to write REMOVE to journal, falling back to fsync: %s (errno %d)",
                          .sync_failed = {"Failed to sync after REMOVE: %s (errno %d)", nullptr},
                          .revision_failed = "Failed to update revision xattr after REMOVE: %s (errno %d)"};
  return mds_journal_commit_change(v, &c);
}

uint32_t mds_handle_remove(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_fh_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  mds_wcc_reply rp{};
  const char *name = nullptr;
  uint32_t st = verify_volume_writable(v);
  if (st == MDS_OK) st = mds_ns_req_str(req, MDS_REMOVE_NAME_OFF, &name, nullptr);
  if (st == MDS_OK) st = mds_ns_check_name(name, MDS_ERR_INVAL);
  mds_obj_pin dir;
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "REMOVE inode=%lu/\"%s\"", (unsigned long)rq.fh.ino, name);
    int rc = lookup_dir_by_fh(v, &rq.fh, dir.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  if (dir) mds_dir_pre_op(dir.get(), &rp.wcc.pre);
  if (st == MDS_OK) {
    int rc = do_remove(v, &rq.hdr.creds, dir.get(), name, 0);
    qov_log(QOV_LOG_DEBUG, "REMOVE inode=%lu/\"%s\": %s (errno %d)", (unsigned long)rq.fh.ino, name, strerror(-rc),
            -rc);
    if (rc < 0) {
      qov_log(rc == -ENOENT ? QOV_LOG_DEBUG : QOV_LOG_WARN, "Failed to REMOVE the object inode=%lu/%s: %s (errno %d)",
              (unsigned long)rq.fh.ino, name, strerror(-rc), -rc);
      st = rc2mds_error(rc);
    }
  }
  if (dir) mds_dir_post_op(dir.get(), &rp.wcc.post);
  return mds_resp_make(req, reply, rp) ? st : MDS_ERR_SERVER_FAULT;
}

int mds_replay_remove(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v) {
  mds_jrec_view r;
  int rc = mds_jrec_parse(rec, len, &r);
  if (rc < 0) return rc;
  mds_obj_pin dir;
  rc = mds_replay_lookup_dir(v, &r.dir, "parent", dir.out());
  if (rc != 0) return rc < 0 ? rc : 0;
  rc = mds_replay_already_applied(dir.get(), lsn);
  if (rc != 0) return rc < 0 ? rc : 0;
  qov_log(QOV_LOG_DEBUG, "Replaying REMOVE inode=%lu/\"%s\"", (unsigned long)r.dir.ino, r.name);
  // The record holds the on-disk name, which folds to itself.
  rc = do_remove(v, &r.creds, dir.get(), r.name, lsn);
  if (rc == -ENOENT) {
    qov_log(QOV_LOG_INFO, "Skipping replay: name not found");
    return 0;
  }
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Replay error: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}
