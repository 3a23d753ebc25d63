// The data journal of a vDisk: small metadata changes of data files
// (attributes without a size, extended attributes, removals) are appended
// to a ring journal (common/ring_journal) instead of fsyncing each file;
// a checkpointer (ds_checkpointer.h) makes the files durable every
// interval and drops the records; at mount the records not dropped are
// replayed. Record format: ds_journal_format.h.
//
// The file is "<name>.rjournal" (the vDisk uses the name "ds") in the
// vDisk's journal directory, opened O_DIRECT | O_DSYNC through the
// coroutine backend (ringj_coro.h): block size 4096, journal_size aligned
// down to 4096, mode 0644, records of at most DS_JOURNAL_MAX_RECORD bytes.
//
// (J1) LSNs never restart below a revision on disk. Data files keep the LSN
//      of the last record applied to them and replay redoes only records
//      above it, so a journal made anew (RESET, or its file lost) must not
//      start at 42 again. The LSN floor, an A/B file "journal_lsn_floor" in
//      the vDisk's control directory (common/ring_journal/ringj_lsn_floor.h),
//      holds an LSN at or above every LSN handed out; LSNs are reserved in
//      steps of DS_JOURNAL_LSN_STEP, a step's end durable before any LSN of
//      it is used, and a journal made anew starts above the floor.
//
// Open modes:
//   DS_JOURNAL_MODE_READ    the existing file, read-only, for replay;
//                           -ENOENT (not logged) when there is none or it
//                           holds nothing yet (an empty file: a creation
//                           cut short)
//   DS_JOURNAL_MODE_NORMAL  created when missing, then resized to
//                           journal_size (a ring that wraps keeps its size
//                           until a later open)
//   DS_JOURNAL_MODE_RESET   as NORMAL after removing the file: a new, empty
//                           journal
// States: closed --open(READ)--> open for reading --close--> closed
//         closed --open(NORMAL/RESET)--> open for writing
//                --start_checkpointer--> checkpointing
//                --stop_checkpointer (final checkpoint)--> open for writing
//                --close--> closed
//
// Event loop only; _co_ functions run in a coroutine and may suspend.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "ds/journal/ds_checkpointer.h"

#define DS_JOURNAL_BLOCK_SIZE 4096u
#define DS_JOURNAL_MAX_RECORD 1024u
#define DS_JOURNAL_FILE_MODE 0644
#define DS_JOURNAL_FLOOR_NAME "journal_lsn_floor"
#define DS_JOURNAL_LSN_STEP 65536u

enum ds_journal_mode : int { DS_JOURNAL_MODE_READ = 1, DS_JOURNAL_MODE_NORMAL = 2, DS_JOURNAL_MODE_RESET = 3 };

struct ds_journal_params {
  uint64_t journal_size;
  uint32_t checkpoint_interval_ms;
};

// Called for every record in LSN order; a negative result ends the replay.
typedef int (*ds_journal_replay_fn)(const void *record, uint32_t len, uint64_t lsn, struct ds_vdisk *v);

struct ds_journal;

// A closed journal. 0 with *out set, or -ENOMEM.
int ds_journal_create_instance(const struct ds_journal_params *params, struct ds_journal **out);
// An open journal is a broken invariant. NULL is a no-op.
void ds_journal_destroy_instance(struct ds_journal *j);

// Opens "<name>.rjournal" below `dirfd` in `mode` (see above), with the LSN
// floor (J1) below `floor_dirfd` in modes NORMAL and RESET; opening an open
// journal is a broken invariant. 0, -ENOENT (READ only), -ENAMETOOLONG
// for a name too long, -ENOTRECOVERABLE for a damaged journal, or the
// error of the step that failed (logged).
int ds_journal_co_open(struct ds_journal *j, int dirfd, int floor_dirfd, const char *name, int mode);
// A running checkpointer is a broken invariant. A closed journal: nothing.
void ds_journal_co_close(struct ds_journal *j);
bool ds_journal_is_open(const struct ds_journal *j);
// Open in mode NORMAL or RESET.
bool ds_journal_is_writable(const struct ds_journal *j);
// The newest LSN, 0 when closed or when the journal never held a record.
uint64_t ds_journal_get_last_lsn(const struct ds_journal *j);

// Calls fn(record, length, LSN, v) for every record not dropped, in LSN
// order. 0, fn's error, or -ENOTRECOVERABLE for damage (logged).
int ds_journal_co_replay(struct ds_journal *j, ds_journal_replay_fn fn, struct ds_vdisk *v);

// Append one record (in the _v form made of `count` pieces): 0 with *lsn
// set once it is durable, -E2BIG for a record above DS_JOURNAL_MAX_RECORD,
// -ENOSPC for a full ring, or a write error. The journal must be open for
// writing.
int ds_journal_co_add_record(struct ds_journal *j, const void *data, size_t len, uint64_t *lsn);
int ds_journal_co_add_recordv(struct ds_journal *j, unsigned int count, const struct iovec *iov, uint64_t *lsn);

// Starts the checkpointer (one a journal open for writing; a second is a
// broken invariant). 0 or -ENOMEM.
int ds_journal_co_start_checkpointer(struct ds_journal *j, ds_journal_fsync_fn fn, struct ds_vdisk *v);
// A final checkpoint, then the checkpointer goes. Nothing without one.
void ds_journal_co_stop_checkpointer(struct ds_journal *j);
// The running checkpointer's dirty set (a broken invariant without one).
void ds_journal_add_to_dirty_set(struct ds_journal *j, uint64_t file_id, uint64_t lsn);
void ds_journal_remove_from_dirty_set(struct ds_journal *j, uint64_t file_id);
