// The metadata journal of a volume: namespace changes made durable by one
// ring-journal append each (common/ring_journal), while the tree itself is
// synced in batches by the checkpointer (mds_journal_checkpointer.h).
//
// A handler changes the tree, appends the change's record
// (mds_journal_format.h), stamps the changed directory's revision
// attribute "user.tuvo-own.rev" with the record's LSN and marks it dirty
// in the object cache, then answers (mds_journal_change.h does these
// steps). Replay redoes a record only where the directory's revision is
// below its LSN (mds_journal_replay_functions.h).
//
// The journal file "<name>.rjournal" lies in the configured journal
// directory: 4096-byte blocks, the configured size rounded down to whole
// blocks, mode 0644, records of at most 1024 bytes. It is opened in one
// of three modes: read (replay only), open or create (and resize), and
// recreate.
//
// Appends are gathered: while one thread writes a batch, the others queue
// their records, and the next of them writes all that queued in one
// ring-journal call, one block write per block they fill. Each append
// still returns only once its record is durable.
//
// Invariants:
// (J1) LSNs never restart below a revision on disk. The LSN floor, an A/B
//      file "journal_lsn_floor" in the volume's "mds/state" directory,
//      holds an LSN at or above every LSN the journal has handed out:
//      LSNs are reserved in steps of MDS_JOURNAL_LSN_STEP, and a step's
//      end is durable before any LSN of it is used. A journal made anew
//      (file missing, or recreated) starts above the floor, so records of
//      the new journal are never taken for changes already applied.
// (J2) An appended LSN is held from its append until the change is marked
//      dirty (mds_journal_mark_dirty) or let go (mds_journal_release_lsn).
//      The checkpointer drops records only below the lowest held LSN: a
//      change appended but not yet in any dirty list has no directory the
//      checkpoint would sync, so its record must stay.
// (J3) While the cluster version is below 2 every append writes the
//      8-byte placeholder instead of the record (replay skips it), and
//      reports it, so that the caller syncs the change before answering.
//
// States: created (closed) -> open (read, for replay) -> closed -> open
// (open or create / recreate, for appends) with the checkpointer running
// -> checkpointer stopped -> closed -> destroyed.
//
// Threads: appends come from any thread (file-job threads); start, stop
// and checkpoint requests serialise on the journal's mutex; replay runs on
// one thread while nothing appends.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "common/tuvo_cancel.h"
#include "mds/journal/mds_journal_format.h"

struct mds_cache;
struct mds_fs_object;
struct mds_journal;

#define MDS_JOURNAL_BLOCK_SIZE 4096u
#define MDS_JOURNAL_FILE_MODE 0644
#define MDS_JOURNAL_DEFAULT_SIZE (16ull << 20)
#define MDS_JOURNAL_DEFAULT_INTERVAL_MS 10000u
#define MDS_JOURNAL_FLOOR_NAME "journal_lsn_floor"
#define MDS_JOURNAL_LSN_STEP 65536u
#define MDS_JOURNAL_NAME "mds_main"  // what recovery opens

// Open modes.
#define MDS_JOURNAL_READ 1
#define MDS_JOURNAL_OPEN_OR_CREATE 2
#define MDS_JOURNAL_RECREATE 3

// Replay retry delays of a record function that answers -EAGAIN.
#define MDS_JOURNAL_RETRY_FIRST_MS 10u
#define MDS_JOURNAL_RETRY_MAX_MS 5000u

struct mds_journal_config {
  uint64_t journal_size;            // bytes
  uint32_t checkpoint_interval_ms;  // between checkpoints
  int state_dirfd;                  // "mds/state" (J1); borrowed, duplicated
};

// A closed journal. 0 with *out, or the -errno of duplicating the state
// directory.
int mds_journal_create_instance(const struct mds_journal_config *cfg, struct mds_journal **out);
// Frees a closed journal (an open one is a broken invariant). NULL is a no-op.
void mds_journal_destroy_instance(struct mds_journal *j);

// Opens "<name>.rjournal" in `dirfd` (a name of 256 bytes or more, and an
// open journal, are broken invariants). 0, or -errno (logged); the journal
// stays closed on failure. Read mode gives -ENOENT for a missing file; in
// open-or-create mode a resize refused with -EBUSY keeps the old size.
int mds_journal_open(struct mds_journal *j, int dirfd, const char *name, int mode);
// Closes the ring journal; a running checkpointer is a broken invariant,
// a closed journal does nothing.
void mds_journal_close(struct mds_journal *j);
bool mds_journal_is_open(struct mds_journal *j);

// The LSN of the last record appended (ringj_get_last_lsn). Any thread.
uint64_t mds_journal_get_last_lsn(struct mds_journal *j);

// Appends one record made of the parts, or the placeholder (J3), and
// waits until it is durable. 0: *out_lsn is its LSN, held (J2);
// *placeholder (optional) says whether the placeholder went instead.
// -E2BIG above 1024 bytes, -ENOSPC when the ring is full, an I/O error,
// or the error of reserving LSNs (J1): nothing is held then.
int mds_journal_add_recordv(struct mds_journal *j, unsigned int count, const struct iovec *parts,
                            uint64_t *out_lsn, bool *placeholder);
int mds_journal_add_record(struct mds_journal *j, const void *data, size_t len, uint64_t *out_lsn,
                           bool *placeholder);
// Marks `obj` dirty with `lsn` (mds_cache_mark_dirty) and lets the held
// LSN go (J2), in this order.
void mds_journal_mark_dirty(struct mds_journal *j, struct mds_cache *cache,
                            struct mds_fs_object *obj, uint64_t lsn);
// Lets a held LSN go without marking anything (a change that failed after
// its append). An LSN not held is a broken invariant.
void mds_journal_release_lsn(struct mds_journal *j, uint64_t lsn);

// Called for every live record by mds_journal_replay: 0 to go on, -EAGAIN
// to be called again later, another -errno to stop.
typedef int (*mds_journal_record_fn)(const void *rec, size_t len, uint64_t lsn, void *ctx);
// Calls fn for every live record in LSN order. A record function that
// answers -EAGAIN is called again after 10, 20, 40 ... ms (at most 5000),
// as long as it takes; a cancelled token ends the replay with -ECANCELED.
// 0, or the first error (the ring journal's -ENOTRECOVERABLE for damage).
int mds_journal_replay(struct mds_journal *j, mds_journal_record_fn fn, void *ctx,
                       const tuvo_cancel_token *token);

// Starts the checkpointer thread "mds-checkpntr" over `cache` (the journal
// must be open for appends; a second start is a broken invariant). When
// the thread cannot be created the journal runs without it, and
// mds_journal_create_checkpoint() takes checkpoints on its caller's thread.
void mds_journal_start_checkpointer(struct mds_journal *j, struct mds_cache *cache);
// Stops and frees the checkpointer, if any.
void mds_journal_stop_checkpointer(struct mds_journal *j);
// Has a checkpoint taken now and waits for it: 0 or its error. Without a
// started checkpointer a broken invariant.
int mds_journal_create_checkpoint(struct mds_journal *j);

// ---- The checkpointer's side -------------------------------------------------------

// The lowest LSN the checkpointer must keep for want of a mark (J2): the
// lowest held LSN, else the next LSN to be appended. Read it before the
// dirty-set snapshot: an LSN marked after the reading is in no snapshot,
// but it was held at the reading (or appended after it, above it).
uint64_t mds_journal_unmarked_floor(struct mds_journal *j);
// ringj_drop_records of the open journal.
int mds_journal_drop_records(struct mds_journal *j, uint64_t lsn);

// ---- Test hooks --------------------------------------------------------------------

// Replaces the replay's sleep between retries; fn(ctx, ms) returns early
// (or not at all) as it likes. NULL restores the real sleep.
typedef void (*mds_journal_sleep_fn)(void *ctx, uint32_t ms);
void mds_journal_set_sleep_fn(struct mds_journal *j, mds_journal_sleep_fn fn, void *ctx);
