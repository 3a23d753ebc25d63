// RENAME: a name moves within or between directories, under the caller's
// identity and never onto an existing name ("Already exists" where POSIX
// would replace). Journaled; the source directory carries the revision.
//
// On a case-insensitive volume a rename between two spellings of one
// folded name changes only the original-name attribute; a rename between
// different names journals first (the attribute is written before the
// rename, so the record must be there to redo it) and answers "try again
// later" without any change when the record cannot be appended.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/handlers/mds_ns_ops.h"
#include "mds/handlers/mds_ns_utils.h"
#include "mds/journal/mds_journal.h"
#include "mds/journal/mds_journal_change.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_conversions.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_log.h"
#include "mds/mds_lookup.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

namespace {

// One rename without replacing, as the caller. 0, or -errno (logged).
int rename_impersonated(const wire_credentials *creds, mds_fs_object *src, const char *sname, mds_fs_object *dst,
                        const char *dname) {
  int rc = 0;
  {
    // The caller's identity holds only inside this block, and errno is read there, right after
    // renameat2 fails, so restoring the server's identity cannot overwrite it.
    mds_user_creds as_caller(creds);
    rc = as_caller.rc();
    if (rc == 0 && renameat2(src->fd, sname, dst->fd, dname, RENAME_NOREPLACE) < 0) rc = -errno;
  }
  // A name onto itself: nothing to do.
  if (rc == -EEXIST && src == dst && strcmp(sname, dname) == 0) return 0;
  if (rc < 0) {
    char p1[MDS_FD_PATH_BUF], p2[MDS_FD_PATH_BUF];
    // "Already exists" and "not found" are logged at debug level only, because clients routinely
    // cause them by racing or by renaming onto a name that exists; every other error is logged as
    // a warning.
    qov_log(rc == -EEXIST || rc == -ENOENT ? QOV_LOG_DEBUG : QOV_LOG_WARN,
            "Failed to RENAME " MDS_FD_FMT "/%s to " MDS_FD_FMT "/%s: %s (errno %d)", MDS_FD_ARGS(src->fd, p1), sname,
            MDS_FD_ARGS(dst->fd, p2), dname, strerror(-rc), -rc);
  }
  return rc;
}

// The journal steps for the source directory, the record built from the
// names given.
int journal_rename(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *src, const char *sname,
                   mds_fs_object *dst, const char *dname, uint64_t replay_lsn) {
  mds_jrec rec;
  // During a replay, replay_lsn is nonzero, so no record is built and rec_rc stays 0; the commit
  // then stamps the replayed LSN instead of appending a record.
  int rrc = replay_lsn ? 0 : mds_jrec_build_rename(&rec, creds, &src->fh, sname, &dst->fh, dname);
  mds_journal_change c = {.rec = replay_lsn ? nullptr : &rec,
                          .rec_rc = rrc,
                          .replay_lsn = replay_lsn,
                          .dir = src,
                          .sync = {src, nullptr},
                          .append_failed = "Failed to write to journal, falling back to fsync: %s (errno %d)",
                          .sync_failed = {"Failed to sync after RENAME: %s (errno %d)", nullptr},
                          .revision_failed = "Failed to update revision xattr after RENAME: %s (errno %d)"};
  return mds_journal_commit_change(v, &c);
}

// Locks both directories for the rename and the journal steps together. The journal steps run only
// when the rename returned 0, and that includes a name renamed onto itself.
int simple_rename(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *src, const char *sname,
                  mds_fs_object *dst, const char *dname, uint64_t replay_lsn) {
  mds_fs_object *both[2] = {src, dst};
  mds_fs_object_lock_all(both, 2);
  int rc = rename_impersonated(creds, src, sname, dst, dname);
  if (rc == 0) rc = journal_rename(v, creds, src, sname, dst, dname, replay_lsn);
  mds_fs_object_unlock_all(both, 2);
  return rc;
}

// Names that differ on a case-insensitive volume (see the head comment).
int case_insensitive_rename(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *src, const char *sname,
                            mds_fs_object *dst, const char *dname, uint64_t replay_lsn) {
  char sbuf[MDS_NAME_BUF], dbuf[MDS_NAME_BUF];
  const char *sfs = nullptr, *dfs = nullptr;
  // Both names are folded before any lock is taken, so a name that cannot be folded returns
  // without locking anything.
  int rc = mds_ns_fs_name(v, sname, sbuf, &sfs);
  if (rc == 0) rc = mds_ns_fs_name(v, dname, dbuf, &dfs);
  if (rc < 0) return rc;
  mds_fs_object *both[2] = {src, dst};
  mds_fs_object_lock_all(both, 2);
  mds_obj_pin obj;
  // Looks up the object by its folded source name, because its original-name attribute is
  // rewritten below.
  rc = lookup_at(v, src->fd, sfs, obj.out());
  if (rc < 0) {
    char p[MDS_FD_PATH_BUF];
    qov_log(rc == -ENOENT ? QOV_LOG_DEBUG : QOV_LOG_WARN, "Failed to look up renamed object " MDS_FD_FMT "/%s: %s (errno %d)",
            MDS_FD_ARGS(src->fd, p), sfs, strerror(-rc), -rc);
    mds_fs_object_unlock_all(both, 2);
    return rc;
  }
  // lsn starts as the replayed LSN. held is set only when this call appended a record itself,
  // which makes this call the owner of that LSN and responsible for releasing it or marking it
  // dirty.
  uint64_t lsn = replay_lsn;
  bool held = false;
  // Nothing is appended during a replay or on a volume without a journal. Without a journal, lsn
  // stays 0 and no revision is stamped.
  if (lsn == 0 && v->journal) {
    mds_jrec rec;
    rc = mds_jrec_build_rename(&rec, creds, &src->fh, sname, &dst->fh, dname);
    // The record is appended before the attribute or the name changes, so a crash between those
    // two steps can be redone from the journal.
    if (rc == 0) rc = mds_journal_add_recordv(v->journal, rec.nparts, rec.parts, &lsn, nullptr);
    if (rc < 0) {
      qov_log(QOV_LOG_WARN, "Failed to write to journal, postponing RENAME: %s (errno %d)", strerror(-rc), -rc);
      mds_fs_object_unlock_all(both, 2);
      // A record too long for the journal never fits: "try again later"
      // would have the client retry for ever.
      return rc == -E2BIG ? rc : -EAGAIN;
    }
    held = true;
  }
  // The attribute takes the client's new spelling before the rename. If the rename then fails, the
  // attribute is set back to the source spelling, and a failed restore turns rc into the restore's
  // error. For example, "Foo" to "BAR" writes "BAR" first and then renames the folded names.
  rc = xattr_write_original_filename(obj->fd, dname);
  if (rc < 0) {
    char p[MDS_FD_PATH_BUF];
    qov_log(QOV_LOG_ERROR, "Failed to set original name xattr to " MDS_FD_FMT ": %s (errno %d)",
            MDS_FD_ARGS(obj->fd, p), strerror(-rc), -rc);
  } else {
    rc = rename_impersonated(creds, src, sfs, dst, dfs);
    if (rc < 0) {
      int r2 = xattr_write_original_filename(obj->fd, sname);
      if (r2 < 0) {
        mds_critical("Failed to restore original name xattr after failed RENAME: %s (errno %d)", strerror(-r2), -r2);
        rc = r2;
      }
    }
  }
  // The revision is stamped on the source directory whenever there is an LSN, whatever rc the
  // rename returned. If stamping fails, an LSN this call appended is released; otherwise the
  // journal marks the directory dirty, or the cache does during a replay.
  if (lsn != 0) {
    int r3 = xattr_write_revision(src->fd, lsn);
    if (r3 < 0) {
      mds_critical("Failed to update revision xattr after RENAME: %s (errno %d)", strerror(-r3), -r3);
      if (held) mds_journal_release_lsn(v->journal, lsn);
      rc = r3;
    } else if (held) {
      mds_journal_mark_dirty(v->journal, v->cache, src, lsn);
    } else {
      mds_cache_mark_dirty(v->cache, src, lsn);
    }
  }
  mds_fs_object_unlock_all(both, 2);
  return rc;
}

}  // namespace

int do_rename(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *src, const char *sname,
              mds_fs_object *dst, const char *dname, uint64_t replay_lsn) {
  // There are three cases. A case-sensitive volume renames as given. Different strings go through
  // the attribute path. Identical strings are folded and renamed onto themselves: "Foo" to "Foo"
  // in one directory gets EEXIST, which rename_impersonated turns into 0, and the change is still
  // journaled.
  if (!v->case_insensitive) return simple_rename(v, creds, src, sname, dst, dname, replay_lsn);
  if (strcmp(sname, dname) != 0) return case_insensitive_rename(v, creds, src, sname, dst, dname, replay_lsn);
  char buf[MDS_NAME_BUF];
  const char *fs = nullptr;
  int rc = mds_ns_fs_name(v, sname, buf, &fs);
  return rc < 0 ? rc : simple_rename(v, creds, src, fs, dst, fs, replay_lsn);
}

uint32_t mds_handle_rename(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_rename_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  mds_rename_reply rp{};
  const char *sname = nullptr, *dname = nullptr;
  uint32_t next = 0;
  uint32_t st = verify_volume_writable(v);
  if (st == MDS_OK) st = mds_ns_req_str(req, MDS_RENAME_NAME_OFF, &sname, &next);
  // The destination name starts at the offset that parsing the source name returned in next.
  if (st == MDS_OK) st = mds_ns_req_str(req, next, &dname, nullptr);
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "RENAME inode=%lu/\"%s\" to inode=%lu/\"%s\"", (unsigned long)rq.src_dir.ino, sname,
            (unsigned long)rq.dst_dir.ino, dname);
    st = mds_ns_check_name(sname, MDS_ERR_INVAL);
  }
  if (st == MDS_OK) st = mds_ns_check_name(dname, MDS_ERR_INVAL);
  mds_obj_pin src, dst;
  if (st == MDS_OK) {
    int rc = lookup_dir_by_fh(v, &rq.src_dir, src.out());
    if (rc == 0) rc = lookup_dir_by_fh(v, &rq.dst_dir, dst.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  // The pre-op attributes are read for whichever directories were found, even when the request has
  // already failed, so the reply carries whatever could be read.
  if (src) mds_dir_pre_op(src.get(), &rp.src_dir.pre);
  if (dst) mds_dir_pre_op(dst.get(), &rp.dst_dir.pre);
  if (st == MDS_OK) {
    int rc = do_rename(v, &rq.hdr.creds, src.get(), sname, dst.get(), dname, 0);
    qov_log(QOV_LOG_DEBUG, "RENAME inode=%lu/\"%s\" to inode=%lu/\"%s\": %s (errno %d)",
            (unsigned long)rq.src_dir.ino, sname, (unsigned long)rq.dst_dir.ino, dname, strerror(-rc), -rc);
    // A record the journal refuses for its length (a case-insensitive
    // rename) cannot succeed later.
    if (rc < 0) st = rc == -E2BIG ? MDS_ERR_2BIG : rc2mds_error(rc);
  }
  if (src) mds_dir_post_op(src.get(), &rp.src_dir.post);
  if (dst) mds_dir_post_op(dst.get(), &rp.dst_dir.post);
  // If the reply cannot be built, the handler answers with a server fault instead of st.
  return mds_resp_make(req, reply, rp) ? st : MDS_ERR_SERVER_FAULT;
}

int mds_replay_rename(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v) {
  mds_jrec_view r;
  int rc = mds_jrec_parse(rec, len, &r);
  if (rc < 0) return rc;
  mds_obj_pin src, dst;
  rc = mds_replay_lookup_dir(v, &r.dir, "source", src.out());
  if (rc == 0) rc = mds_replay_lookup_dir(v, &r.dir2, "target", dst.out());
  // A positive result from the lookup means the record is skipped, and the replay reports success.
  if (rc != 0) return rc < 0 ? rc : 0;
  // The check runs on the source directory, because that is the directory whose revision the
  // rename stamps.
  rc = mds_replay_already_applied(src.get(), lsn);
  if (rc != 0) return rc < 0 ? rc : 0;
  qov_log(QOV_LOG_INFO, "Replaying RENAME of inode=%lu/\"%s\" to inode=%lu/\"%s\"", (unsigned long)r.dir.ino, r.name,
          (unsigned long)r.dir2.ino, r.name2);
  // Passing lsn means no new record is appended and the replayed LSN is stamped. A name that has
  // already gone counts as success.
  rc = do_rename(v, &r.creds, src.get(), r.name, dst.get(), r.name2, lsn);
  if (rc == -ENOENT) {
    qov_log(QOV_LOG_INFO, "Skipping replay: name not found");
    return 0;
  }
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Replay error: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}
