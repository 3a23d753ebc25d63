// The journal steps of a namespace change (see mds_journal_change.h).
#include "mds/journal/mds_journal_change.h"

#include <errno.h>
#include <string.h>

#include "mds/attrs.h"
#include "mds/journal/mds_journal.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_utils.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the messages are the caller's constants

namespace {

// Syncs the objects a change touched, in order. 0, or the first failure
// once reported critical (returned only while critical errors return).
int sync_changed(const mds_journal_change *c) {
  for (int i = 0; i < 2; i++) {
    if (!c->sync[i]) continue;
    int rc = mds_fs_object_sync(c->sync[i]);
    if (rc < 0) {
      mds_critical(c->sync_failed[i], strerror(-rc), -rc);
      return rc;
    }
  }
  return 0;
}

}  // namespace

int mds_journal_commit_change(struct tuvo_volume *v, const struct mds_journal_change *c) {
  mds_journal *j = v->journal;
  if (!j) return 0;
  uint64_t lsn = c->replay_lsn;
  bool held = false;
  QOV_ASSERT(c->rec || c->rec_rc < 0 || lsn != 0);
  if (lsn == 0) {
    bool placeholder = false;
    int rc = c->rec_rc;
    if (rc == 0) rc = mds_journal_add_recordv(j, c->rec->nparts, c->rec->parts, &lsn, &placeholder);
    if (rc < 0) {
      qov_log(QOV_LOG_WARN, c->append_failed, strerror(-rc), -rc);
      return sync_changed(c);
    }
    held = true;
    // A placeholder replays as nothing: the change must be durable before
    // the answer, as without a journal record (J3).
    if (placeholder) {
      rc = sync_changed(c);
      if (rc < 0) {
        mds_journal_release_lsn(j, lsn);
        return rc;
      }
    }
  }
  int rc = xattr_write_revision(c->dir->fd, lsn);
  if (rc < 0) {
    mds_critical(c->revision_failed, strerror(-rc), -rc);
    if (held) mds_journal_release_lsn(j, lsn);
    return rc;
  }
  if (held)
    mds_journal_mark_dirty(j, v->cache, c->dir, lsn);
  else
    mds_cache_mark_dirty(v->cache, c->dir, lsn);
  return 0;
}
