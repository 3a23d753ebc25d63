// The namespace changes behind the handlers, shared with their replay:
// each function makes one change in the tree and journals it
// (mds/journal/mds_journal_change.h). In a replay `replay_lsn` is the
// record's LSN: nothing is appended and the directory's revision is set
// to it; outside a replay it is 0.
//
// Names are given as the client gave them; the functions fold them on a
// case-insensitive volume. Every function runs on a file-job thread or
// the recovery's thread and returns 0 or -errno.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/tuvo_mds_proto.h"

struct ca_entry;
struct mds_attrs;
struct mds_fs_object;
struct mds_replay_ops;
struct tuvo_volume;

// A replay of CREATE or MKDIR: the record's LSN and the pre-created entry
// it names, taken back from its pool (ca_pool_recover).
struct mds_ns_replay {
  uint64_t lsn;
  struct ca_entry *entry;
};

// CREATE of a regular file `name` in `parent` from a pre-created entry of
// the file pool; `replay` NULL outside a replay. 0 with *fh, *attrs and
// *created (set: this request, or an earlier send with the same verifier,
// made the file), or -errno: -EEXIST for a name held by another object,
// -EAGAIN when no entry was ready in time.
int do_create(struct tuvo_volume *v, const wire_credentials *creds, struct mds_fs_object *parent, const char *name,
              const struct mds_wire_set_attrs *set, uint32_t create_mode, uint64_t verifier,
              const struct mds_ns_replay *replay, struct mds_fh *fh, struct mds_attrs *attrs, bool *created);
// MKDIR of `name` in `parent` from a pre-created entry of the directory
// pool. 0 with *fh and *attrs, or -errno as do_create.
int do_mkdir(struct tuvo_volume *v, const wire_credentials *creds, struct mds_fs_object *parent, const char *name,
             const struct mds_wire_set_attrs *set, uint64_t verifier, const struct mds_ns_replay *replay,
             struct mds_fh *fh, struct mds_attrs *attrs);

// RENAME of `src_name` in `src` to `dst_name` in `dst`, never replacing:
// -EEXIST when the target exists, unless it is the source itself.
int do_rename(struct tuvo_volume *v, const wire_credentials *creds, struct mds_fs_object *src,
              const char *src_name, struct mds_fs_object *dst, const char *dst_name, uint64_t replay_lsn);
// REMOVE of `name` in `dir`: a directory at once (it must be empty), any
// other object into the removal queue.
int do_remove(struct tuvo_volume *v, const wire_credentials *creds, struct mds_fs_object *dir, const char *name,
              uint64_t replay_lsn);

// The replay functions (mds_journal_replay_functions.h).
int mds_replay_create(const void *rec, size_t len, uint64_t lsn, struct tuvo_volume *v);
int mds_replay_mkdir(const void *rec, size_t len, uint64_t lsn, struct tuvo_volume *v);
int mds_replay_rename(const void *rec, size_t len, uint64_t lsn, struct tuvo_volume *v);
int mds_replay_remove(const void *rec, size_t len, uint64_t lsn, struct tuvo_volume *v);

// The table of every replay function of the namespace handlers.
const struct mds_replay_ops *mds_ns_replay_ops(void);
