// Journal replay: the records of the data journal applied at mount (see
// ds_handlers.h).
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "ds/handlers/ds_handlers.h"
#include "ds/handlers/ds_handlers_internal.h"
#include "ds/journal/ds_journal_format.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// A file gone since the record was written: nothing to apply.
int skip_missing(int rc, const char *what, uint64_t file_id, const ds_vdisk *v) {
  // Only ENOENT is turned into success, so replay goes on past a file removed later. Every other
  // status is passed back unchanged, 0 included.
  if (rc != -ENOENT) return rc;
  qov_log(QOV_LOG_INFO, "File inode=%" PRIu64 " vdisk_id=%016" PRIx64 " not found during %s replay, ignoring",
          file_id, v->id, what);
  return 0;
}

}  // namespace

int ds_co_replay_setattr(const ds_jrec *rec, uint64_t lsn, ds_vdisk *v) {
  // The record's LSN goes to the implementation. The two outputs a request would fill are nullptr,
  // as no reply is built.
  int rc = ds_co_setattr_impl(v, rec->file_id, &rec->set, nullptr, nullptr, &lsn);
  return skip_missing(rc, "setattr", rec->file_id, v);
}

int ds_co_replay_setxattr(const ds_jrec *rec, uint64_t lsn, ds_vdisk *v) {
  // Create or replace, whatever the request asked: the attribute may or
  // may not be there after a crash.
  int rc = ds_co_setxattr_impl(v, rec->file_id, rec->name, rec->value, rec->value_len, DS_XATTR_CREATE_OR_REPLACE,
                               &lsn);
  // With DS_XATTR_CREATE_OR_REPLACE, neither a missing nor an existing attribute can be reported.
  QOV_ASSERT(rc != -ENODATA && rc != -EEXIST);
  // A full vDisk is logged and skipped rather than failing the replay of the mount.
  if (rc == -ENOSPC) {
    qov_log(QOV_LOG_WARN, "Ignoring failed setxattr replay for file inode=%" PRIu64 " vdisk_id=%016" PRIx64
            ": %s (errno %d)", rec->file_id, v->id, strerror(-rc), -rc);
    return 0;
  }
  return skip_missing(rc, "setxattr", rec->file_id, v);
}

int ds_co_replay_removexattr(const ds_jrec *rec, uint64_t lsn, ds_vdisk *v) {
  int rc = ds_co_removexattr_impl(v, rec->file_id, rec->name, &lsn);
  return skip_missing(rc, "removexattr", rec->file_id, v);
}

int ds_co_replay_remove(const ds_jrec *rec, uint64_t lsn, ds_vdisk *v) {
  ds_file *f = nullptr;
  int rc = ds_vdisk_co_get_data_file(v, rec->file_id, &f);
  if (rc < 0) return skip_missing(rc, "REMOVE", rec->file_id, v);
  // Returns 0 when the file found is not the one the REMOVE meant. The file is put back before the
  // result is used, so ds_co_remove_impl runs without holding it.
  rc = ds_journaled_file_is_replay_needed(f, lsn);
  ds_vdisk_co_put_data_file(v, f);
  if (rc < 0) return rc;
  if (rc == 0) {
    qov_log(QOV_LOG_INFO, "File inode=%" PRIu64 " vdisk_id=%016" PRIx64 " was replaced after REMOVE, skipping replay",
            rec->file_id, v->id);
    return 0;
  }
  return ds_co_remove_impl(v, rec->file_id);
}

int ds_co_replay(const void *record, uint32_t len, uint64_t lsn, ds_vdisk *v) {
  ds_jrec rec;
  // A negative result means a damaged record and stops replay with -ENOTRECOVERABLE. A positive
  // one is a record type this code skips.
  int rc = ds_jrec_decode(record, len, &rec);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Damaged journal record at LSN %" PRIu64 " on vDisk %016" PRIx64 " (%u bytes)", lsn, v->id,
            len);
    return -ENOTRECOVERABLE;
  }
  if (rc > 0) {
    qov_log(QOV_LOG_DEBUG, "Skipping journal record of type %u at LSN %" PRIu64, rec.type, lsn);
    return 0;
  }
  switch (rec.type) {
    case DS_JREC_SET_ATTR:
      return ds_co_replay_setattr(&rec, lsn, v);
    case DS_JREC_SET_XATTR:
      return ds_co_replay_setxattr(&rec, lsn, v);
    case DS_JREC_REMOVE_XATTR:
      return ds_co_replay_removexattr(&rec, lsn, v);
    // Any other decoded type is handled as a REMOVE.
    default:
      return ds_co_replay_remove(&rec, lsn, v);
  }
}
