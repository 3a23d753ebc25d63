// The checkpointer of a data journal (ds_journal.h): it makes the files
// that journaled changes touched durable, then drops the records of those
// changes from the ring journal, so that one fsync per file and interval
// stands for every change of that file.
//
// A change is journaled in three steps, all before its request is
// answered: the file is changed, its record appended, its file id added to
// the dirty set with the record's LSN. A checkpoint
//   1. swaps in a new, empty dirty set and keeps the old one with its
//      largest LSN L (appends go on into the new set meanwhile);
//   2. calls the fsync function with the old set and L, which stamps
//      revision L on every file of the set and fsyncs it (a removed file:
//      its directory);
//   3. on success drops the records up to L; on failure merges the old
//      set back into the new one, so that nothing is dropped before it is
//      durable and the next checkpoint tries the same files again.
// (C1) Every record up to L belongs to a file of the old set: a record's
//      id joins the set on the loop right after its append returns, with
//      no suspension between, so no record up to the set's largest LSN is
//      missing from it when it is swapped out.
// (C2) Checkpoints do not overlap (the checkpointer's mutex).
//
// A timer sets a pending flag every interval and starts the worker when
// none runs; the worker checkpoints while the flag is set and the set is
// not empty, and stops at the first failure (the next tick tries again).
//
// Event loop only; _co_ functions run in a coroutine and may suspend.
#pragma once

#include <stdint.h>

#include <unordered_set>

struct ringj;
struct ds_vdisk;

// The ids of files with journaled changes not yet durable, and the largest
// LSN of those changes. Removing an id (the file was unlinked and its
// directory synced) keeps the LSN.
struct ds_dirty_set {
  std::unordered_set<uint64_t> ids;
  uint64_t max_lsn = 0;
};

// Makes every file of `set` durable with revision `lsn` (step 2 above).
// 0 or the first failure.
typedef int (*ds_journal_fsync_fn)(const struct ds_dirty_set *set, uint64_t lsn, struct ds_vdisk *v);

struct ds_checkpointer;

// A checkpointer of `rj` (borrowed; it must stay open until the
// checkpointer is destroyed) whose timer fires every `interval_ms`. In the
// loop's context. 0 with *out set, or -ENOMEM.
int ds_checkpointer_create(struct ringj *rj, ds_journal_fsync_fn fn, struct ds_vdisk *v, uint32_t interval_ms,
                           struct ds_checkpointer **out);
// Stops the timer, waits for a running worker and frees the checkpointer;
// ids still dirty are forgotten (their records stay). NULL is a no-op.
void ds_checkpointer_co_destroy(struct ds_checkpointer *cp);
// One checkpoint (see above): 0 at once when the set is empty, else the
// fsync function's or the drop's result (both logged).
int ds_checkpointer_co_create_checkpoint(struct ds_checkpointer *cp);
// Never suspend.
void ds_checkpointer_add_to_dirty_set(struct ds_checkpointer *cp, uint64_t file_id, uint64_t lsn);
void ds_checkpointer_remove_from_dirty_set(struct ds_checkpointer *cp, uint64_t file_id);
