// A mounted data vDisk: the instance the vDisk manager builds on a
// mounted file system (ds_vdisk_mgr.h), and the operations on its data
// files.
//
// The data-file operations use only the vDisk's "ds/data" directory and
// its file cache: every data file of the vDisk is reached through the
// cache (one object per file id, ds_file_cache.h), opened at its hashed
// path (ds_data_path.h).
//
// Instance life cycle (the manager drives it):
//   ds_vdisk_co_create_instance  takes over the parts the manager built
//   ds_vdisk_co_init             journal replayed and opened, "replicated"
//                                taken (replication recovery started
//                                without it), checkpointer and pre-heater
//                                started
//   ... serving: requests hold references through the manager ...
//   ds_vdisk_co_fini             pre-heater and recovery stopped, final
//                                checkpoint, journal closed, "replicated"
//                                made when every change was pulled
//   ds_vdisk_co_destroy_instance everything freed
// Journal state: 0 no journal, 1 present but not open for writing (before
// init; open for reading only: a replay skipped while the cluster version
// is unknown, or a corrupted journal on a read-only vDisk), 2 open for
// writing with its checkpointer.
//
// Journal at init (the cluster version below 1 means an update of the
// cluster is not complete, and replay waits for a later mount):
//   no "ds/journal"                  state 0: every change fsynced
//   no journal file                  created; state 2
//   version < 1                      opened for reading, not replayed;
//                                    state 1 (see V2)
//   else                             replayed, reopened for writing; state 2
//   damaged                          by journal_error_mode: the mount fails;
//                                    the vDisk read-only, state 1; or a new
//                                    empty journal, state 2
// (V2) While the journal is not open for writing, every change that would
//      be journaled is fsynced with its file's revision raised to the
//      journal's last LSN, so that the records kept for a later replay
//      never overwrite a newer state.
//
// (V1) A modifying request holds the vDisk's lock shared for its whole
//      run and never waits for it (ds_vdisk_try_write_lock); making the
//      vDisk read-only takes it exclusive, so once read-only no modifying
//      request runs on it.
//
// All functions run in coroutines on the event loop and return 0 or a
// negative errno.
#pragma once

#include <stdint.h>

#include "ds/ds_attrs.h"
#include "ds/ds_file.h"
#include "ds/ds_file_cache.h"
#include "ds/journal/ds_checkpointer.h"
#include "qov_io/co_sync.h"

struct qov_aio_ctx;
struct qov_cctx;
struct qov_co;
struct tuvo_cancel_ctrl;
struct tuvo_co_permit_pool;
struct ds_async_repl;
struct ds_repl_queue;
struct ds_repl_recovery;
struct ds_space_mgr;
struct ds_vdisk_entry;
struct ds_journal;
struct ds_vdisk;

// Applies one journal record at replay (the handlers' ds_co_replay): 0 or
// -errno, which ends the replay (-ENOTRECOVERABLE: a damaged record).
typedef int (*ds_vdisk_replay_fn)(const void *record, uint32_t len, uint64_t lsn, struct ds_vdisk *v);

enum ds_journal_state : uint32_t { DS_JOURNAL_NONE = 0, DS_JOURNAL_PRESENT = 1, DS_JOURNAL_OPEN = 2 };

// Room for the path of "ds/data", terminator included.
#define DS_VDISK_DATA_PATH_SIZE 64

struct ds_vdisk {
  uint64_t id;
  int data_fd;                  // "ds/data"; owned by the vDisk
  struct ds_file_cache *cache;  // owned by the vDisk
  // The rest is set by ds_vdisk_co_create_instance (the storage layer's
  // own tests leave it zero). Owned by the vDisk unless said otherwise.
  uint64_t epoch;
  struct ds_vdisk_entry *entry;  // the manager's
  struct ds_repl_queue *queue;
  struct ds_async_repl *async_repl;  // NULL once deactivation destroyed it
  // The replication recovery while it runs (ds_repl_recovery.h), else NULL:
  // REPLICATE announces it, REPL_RECOVERY feeds it (holding a reference of
  // its own). The recovery's coroutine holds the first reference.
  struct ds_repl_recovery *recovery;
  uint32_t journal_state;      // ds_journal_state
  struct ds_journal *journal;  // with "ds/journal", else NULL
  ds_vdisk_replay_fn replay;
  struct ds_space_mgr *space;
  uint64_t read_bytes;     // loop only, for the metrics
  uint64_t written_bytes;  // loop only
  uint32_t journal_error_mode;
  uint32_t io_depth;
  char data_path[DS_VDISK_DATA_PATH_SIZE];
  int control_fd;              // "ds/control"
  int journal_fd;              // "ds/journal", -1 without
  struct qov_aio_ctx *aio;     // NULL: plain coroutine I/O
  struct tuvo_cancel_ctrl *preheat_cancel;  // pre-heater, while it exists
  struct qov_cctx *preheat_ctx;
  struct qov_co *preheat_co;
  struct qov_cctx *recovery_ctx;  // the recovery's coroutine, while it exists
  struct qov_co *recovery_co;
  // No "replicated" at the end, so that the next mount runs a recovery:
  uint8_t repl_incomplete;  // the recovery failed or did not run
  uint8_t changes_dropped;  // changes went unqueued (deactivation, replay)
  uint8_t read_only;
  struct qov_co_rwlock lock;  // (V1)
  struct tuvo_co_permit_pool *permits;  // the manager's, shared
};

// What an instance is made of: the parts the manager opened and created
// on the mounted vDisk.
struct ds_vdisk_parts {
  uint64_t id;
  uint64_t epoch;
  int data_fd, control_fd, journal_fd;  // journal_fd -1 without
  struct ds_file_cache *cache;
  struct ds_space_mgr *space;
  struct ds_repl_queue *queue;
  struct ds_async_repl *async_repl;
  struct ds_journal *journal;  // with "ds/journal", else NULL
  ds_vdisk_replay_fn replay;   // needed with a journal
  uint32_t journal_error_mode;
  uint32_t io_depth;
  struct tuvo_co_permit_pool *permits;
};

// Frees the parts that are set (NULL pointers, descriptors below 0 are
// skipped).
void ds_vdisk_co_close_parts(struct ds_vdisk_parts *parts);
// Takes every part over (also on failure, when they are freed): 0 with
// *out the new instance, or -ENOMEM / -ENAMETOOLONG.
int ds_vdisk_co_create_instance(struct ds_vdisk_parts *parts, struct ds_vdisk **out);
// Replays and opens the journal, takes the "replicated" marker (without it,
// or when replay could not queue a change, starts the replication
// recovery), starts the checkpointer and the pre-heater (see the head of
// this file). 0, or the error of the journal or the marker; nothing runs
// and the journal is closed after a failure.
int ds_vdisk_co_init(struct ds_vdisk *v);
// Stops the pre-heater and the recovery, takes a final checkpoint and
// closes the journal; makes "replicated" unless replication is incomplete,
// changes were dropped or the queue still holds changes.
void ds_vdisk_co_fini(struct ds_vdisk *v);
// Frees the instance and every part it holds. NULL is a no-op.
void ds_vdisk_co_destroy_instance(struct ds_vdisk *v);

// The shared lock of a modifying request (V1): true when taken without
// waiting on a vDisk that is not read-only. In a coroutine.
bool ds_vdisk_try_write_lock(struct ds_vdisk *v);
void ds_vdisk_write_unlock(struct ds_vdisk *v);
// Waits for the running modifying requests, then refuses new ones.
void ds_vdisk_co_make_read_only(struct ds_vdisk *v);
struct ds_file_cache_stat ds_vdisk_cache_stat(const struct ds_vdisk *v);

// The revision a journaled sync stamps on a file: the replay LSN when
// given, else the last LSN of the vDisk's journal (open for reading or
// writing); 0 without one.
uint64_t ds_journaled_file_get_sync_lsn(const struct ds_vdisk *v, const uint64_t *replay_lsn);
// Whether changes go to the journal (state 2).
static inline bool ds_vdisk_journal_open(const struct ds_vdisk *v) { return v->journal_state == DS_JOURNAL_OPEN; }
// The checkpointer's fsync function: every file of `set` gets revision
// `lsn` and is fsynced, the directory of a file that is gone is fsynced.
// 0 or the first failure (logged).
int ds_vdisk_co_fsync_files(const struct ds_dirty_set *set, uint64_t lsn, struct ds_vdisk *v);

// 0 with *out an open data file the caller holds (release it with
// ds_vdisk_co_put_data_file), or -ENOENT when the file does not exist.
int ds_vdisk_co_get_data_file(struct ds_vdisk *v, uint64_t file_id, struct ds_file **out);
void ds_vdisk_co_put_data_file(struct ds_vdisk *v, struct ds_file *f);
// Creates the data file of `file_id` with `attrs` (mode required; with
// the inode or reference also the link count) and leaves it open in *out.
// Missing directories h0/h1 are made. With `sync_dir` the directory of the
// new name is fsynced; a failure there ends the process, since the
// durability of the name is then unknown. -EEXIST when the file exists
// (cached and open, or only on disk).
int ds_vdisk_co_create_data_file(struct ds_vdisk *v, uint64_t file_id, const struct ds_attrs *attrs, bool sync_dir,
                                 struct ds_file **out);
// Unlinks the data file and takes it out of the cache and the journal's
// dirty set; -ENOENT when it did not exist (the cache forgets it too).
int ds_vdisk_co_remove_data_file(struct ds_vdisk *v, uint64_t file_id);
// fsyncs the directory h0/h1 of `file_id`; -ENOENT (not logged) when it
// does not exist.
int ds_vdisk_co_sync_data_file_dir(struct ds_vdisk *v, uint64_t file_id);
