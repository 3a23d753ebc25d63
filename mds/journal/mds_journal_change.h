// The journal steps of a namespace change, shared by every handler that
// journals and by its replay:
//   1. (the caller) make the change in the tree, holding the directory
//      locks its handler needs;
//   2. append the record and keep its LSN; in a replay the LSN is the
//      record's and nothing is appended;
//   3. when the append fails: sync the changed objects instead and answer
//      without a revision; when it wrote the placeholder (cluster version
//      below 2) the changed objects are synced as well, and the steps go on;
//   4. stamp the changed directory's revision attribute with the LSN;
//   5. mark the directory dirty with the LSN.
// A volume without a journal skips steps 2 to 5. A failing sync in step 3
// or a failing stamp in step 4 is critical (mds_utils.h): outside a replay
// the process stops.
#pragma once

#include <stdint.h>

struct mds_fs_object;
struct mds_jrec;
struct tuvo_volume;

struct mds_journal_change {
  const struct mds_jrec *rec;  // the record; NULL in a replay
  int rec_rc;                  // the builder's error (-E2BIG): handled as an append error
  uint64_t replay_lsn;         // in a replay: the record's LSN
  struct mds_fs_object *dir;   // stamped and marked dirty
  // Synced in place of the journal: the new object and the directory, as
  // the handler names them (NULL entries skipped).
  struct mds_fs_object *sync[2];
  // Messages, each a format taking "%s (errno %d)" of the error:
  const char *append_failed;    // warning: "... falling back to fsync: %s (errno %d)"
  const char *sync_failed[2];   // critical, per entry of sync
  const char *revision_failed;  // critical
};

// Steps 2 to 5 for a change made in the tree. 0; a negative errno only
// while critical errors return (a replay): a failed sync or stamp.
int mds_journal_commit_change(struct tuvo_volume *v, const struct mds_journal_change *c);
