// Replay of the metadata journal: the record dispatcher that recovery
// passes to mds_journal_replay, the table of the four replay functions,
// and the steps every replay function shares.
//
// The replay functions of CREATE, REMOVE, RENAME and MKDIR belong to the
// namespace handlers, which redo a record through the same function that
// made the change; they fill the table once at start-up
// (mds_journal_set_replay_ops), before any volume replays.
//
// The replay rule, for each record:
//   1. Parse it (mds_jrec_parse): a malformed record fails the replay with
//      -EINVAL.
//   2. Look its directory up by handle (mds_replay_lookup_dir); a
//      directory that is gone (-ESTALE) makes the record a no-op.
//   3. Read the directory's revision (mds_replay_already_applied; for
//      RENAME the source directory's). A directory without the revision
//      attribute has revision 0: it never had a journaled change applied.
//   4. A revision at or above the record's LSN means the change is on
//      disk: skip it. Otherwise redo the change with the record's LSN,
//      which appends nothing and stamps the directory with that LSN.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/tuvo_mds_proto.h"

struct mds_fs_object;
struct tuvo_volume;

// A replay function: 0 (applied or skipped), -EAGAIN to be retried, or
// -errno to fail the replay.
typedef int (*mds_replay_fn)(const void *rec, size_t len, uint64_t lsn, struct tuvo_volume *v);

struct mds_replay_ops {
  mds_replay_fn create;  // type 1
  mds_replay_fn remove;  // type 2
  mds_replay_fn rename;  // type 3
  mds_replay_fn mkdir;   // type 4
};

// Sets the process's replay functions (copied); NULL clears them. A
// replay that meets a record while no function is set is a broken
// invariant.
void mds_journal_set_replay_ops(const struct mds_replay_ops *ops);

// The record function of recovery's replay; `volume` is the tuvo_volume.
// Types 1 to 4 go to the table; the placeholder (1000) is skipped with 0.
// A record shorter than 8 bytes, or of another type (a journal of another
// version), fails the replay with -EINVAL (logged).
int mds_journal_replay_record(const void *rec, size_t len, uint64_t lsn, void *volume);

// Step 2: the directory of `fh` (`which` names it in the messages:
// "parent", "source" or "target"). 0 with *out pinned (the caller
// unpins); 1 when it is gone (logged: skip the record); -errno (logged).
int mds_replay_lookup_dir(struct tuvo_volume *v, const struct mds_fh *fh, const char *which,
                          struct mds_fs_object **out);
// Steps 3 and 4 on a directory object: 0 when the record must be redone,
// 1 when the revision shows it applied (logged), -errno when the revision
// cannot be read (logged).
int mds_replay_already_applied(struct mds_fs_object *dir, uint64_t lsn);
// The directory's revision: 0 with *rev; a missing attribute is
// revision 0; -ENODATA for one that holds no number, or the read's error.
int mds_read_dir_revision(int fd, uint64_t *rev);
