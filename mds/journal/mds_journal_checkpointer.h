// The checkpointer of a metadata journal: a thread ("mds-checkpntr") that
// once per interval, and whenever asked, syncs the directories that
// journaled changes touched and then drops the records they cover.
//
// A checkpoint:
//   1. B = the journal's unmarked floor (mds_journal.h, J2), then the dirty
//      set's snapshot with M, the highest LSN ever marked dirty.
//   2. Per snapshot entry (128 at a time): an object still dirty is
//      fsynced; on success it is marked clean up to L = min(last LSN read
//      before the fsync, unmarked floor read then - 1); on failure other
//      than ENOENT or EALREADY its first dirty LSN lowers F.
//   3. D = min(M, F - 1 when a sync failed, B - 1). Records up to D are
//      dropped unless D is not above the last drop.
// (C1) A record is dropped only when its directory's fsync covered the
//      change: its LSN was marked before the snapshot (else it was held
//      at B's reading, or appended after it, and D < B), and the object
//      left the dirty set only up to an LSN below every LSN held before
//      its fsync. A change appended before it is made (a case-insensitive
//      rename journals first) is held until it is marked, so a sync
//      that may have run before the change never marks it clean.
// (C2) A directory that cannot be synced stays dirty and holds the drop
//      below its first dirty LSN, so its records replay after a crash.
//
// States of the thread: waiting (for the interval or a request) ->
// checkpointing -> waiting ...; stop -> finished.
#pragma once

#include <stdint.h>

struct mds_cache;
struct mds_fs_object;
struct mds_journal;
struct mds_journal_checkpointer;

#define MDS_CHECKPOINT_BATCH 128

// Starts the thread. The checkpointer, or NULL when the thread cannot be
// created (logged). The journal and the cache must outlive it.
struct mds_journal_checkpointer *mds_journal_checkpointer_create(struct mds_journal *j,
                                                                 struct mds_cache *cache,
                                                                 uint32_t interval_ms);
// Stops and joins the thread and frees the checkpointer. NULL is a no-op.
void mds_journal_checkpointer_destroy(struct mds_journal_checkpointer *cp);
// Asks for a checkpoint and waits until it ran: its result (0 or -errno).
// A request that comes while a checkpoint runs is served by the next.
int mds_journal_checkpointer_create_checkpoint(struct mds_journal_checkpointer *cp);

// One checkpoint on the caller's thread; *last_dropped is the LSN of the
// last drop, raised by this one. 0, or the drop's error (logged). For the
// thread, and for a journal whose thread could not be started.
int mds_journal_checkpoint(struct mds_journal *j, struct mds_cache *cache, uint64_t *last_dropped);

// Test hook: called after each object's fsync, before it is marked clean.
typedef void (*mds_checkpoint_hook_fn)(void *ctx, struct mds_fs_object *obj);
void mds_journal_checkpoint_set_hook(mds_checkpoint_hook_fn fn, void *ctx);
