// Replay of the metadata journal (see mds_journal_replay_functions.h).
#include "mds/journal/mds_journal_replay_functions.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "mds/attrs.h"
#include "mds/journal/mds_journal_format.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

std::mutex g_ops_mu;
// The table is held as a copy, so the caller's struct need not outlive mds_journal_set_replay_ops,
// and every read or write takes g_ops_mu.
mds_replay_ops g_ops = {};  // guarded by g_ops_mu

// Returns the entry under the lock, or null for an unset entry or a type outside 1 to 4.
mds_replay_fn op_of(uint16_t type) {
  std::lock_guard<std::mutex> g(g_ops_mu);
  switch (type) {
    case MDS_JREC_CREATE:
      return g_ops.create;
    case MDS_JREC_REMOVE:
      return g_ops.remove;
    case MDS_JREC_RENAME:
      return g_ops.rename;
    case MDS_JREC_MKDIR:
      return g_ops.mkdir;
  }
  return nullptr;
}

}  // namespace

void mds_journal_set_replay_ops(const struct mds_replay_ops *ops) {
  std::lock_guard<std::mutex> g(g_ops_mu);
  // A null ops resets all four entries to null.
  g_ops = ops ? *ops : mds_replay_ops{};
}

int mds_journal_replay_record(const void *rec, size_t len, uint64_t lsn, void *volume) {
  if (len < MDS_JREC_HDR_SIZE) {
    qov_log(QOV_LOG_ERROR, "Journal record at LSN %lu is too small (%zu bytes)", (unsigned long)lsn, len);
    return -EINVAL;
  }
  uint16_t type = mds_jrec_type(rec);
  // The placeholder is tested before the range check because 1000 lies outside 1 to 4.
  if (type == MDS_JREC_PLACEHOLDER) return 0;
  if (type < MDS_JREC_CREATE || type > MDS_JREC_MKDIR) {
    // Only a journal written by another version holds one.
    qov_log(QOV_LOG_ERROR, "Unknown journal record type %u at LSN %lu", unsigned(type), (unsigned long)lsn);
    return -EINVAL;
  }
  mds_replay_fn fn = op_of(type);
  QOV_ASSERT(fn != nullptr);
  return fn(rec, len, lsn, static_cast<tuvo_volume *>(volume));
}

int mds_replay_lookup_dir(struct tuvo_volume *v, const struct mds_fh *fh, const char *which,
                          struct mds_fs_object **out) {
  int rc = lookup_dir_by_fh(v, fh, out);
  // -ESTALE becomes 1 so that the caller skips the record instead of failing the replay; any other
  // negative result is logged and passed through.
  if (rc == -ESTALE) {
    qov_log(QOV_LOG_WARN, "Skipping replay: %s directory not found", which);
    return 1;
  }
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Replay error: failed to look up %s directory: %s (errno %d)", which,
            strerror(-rc), -rc);
  return rc;
}

int mds_read_dir_revision(int fd, uint64_t *rev) {
  int rc = xattr_read_revision(fd, rev);
  // Success, and any error other than -ENODATA, is returned exactly as read.
  if (rc != -ENODATA) return rc;
  // Absent, or present without a number: only the first is revision 0.
  char probe[1];
  size_t len = 0;
  // A zero-size read only probes whether the attribute exists; -ENODATA here means it is absent,
  // which counts as revision 0.
  int present = xattr_read(fd, MDS_REV_XATTR_NAME, probe, 0, &len);
  if (present == -ENODATA) {
    *rev = 0;
    return 0;
  }
  // The attribute exists but held no number (a value such as "5x"), so this stays an error.
  return -ENODATA;
}

int mds_replay_already_applied(struct mds_fs_object *dir, uint64_t lsn) {
  uint64_t rev = 0;
  int rc = mds_read_dir_revision(dir->fd, &rev);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Replay error: failed to read revision xattr: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  // A revision of 49 against LSN 50 returns 0 (redo the change), while 50 or 51 returns 1.
  if (rev < lsn) return 0;
  qov_log(QOV_LOG_INFO, "Skipping replay: already applied (revision %lu >= LSN %lu)", (unsigned long)rev,
          (unsigned long)lsn);
  return 1;
}
