// A create-ahead pool: objects made ahead of demand in a pool directory on
// the metadata vDisk, named by their inode number ("%lu"), so that CREATE
// and MKDIR only rename a ready entry into place, and a journal record can
// name the entry it used. The entry type (ca_file_pool.h, ca_dir_pool.h)
// makes the objects; the pool keeps the counts, the lists and the workers.
//
// Workers run on the "mds-ca" thread pool and make entries in batches of
// B: an entry type's batch (the file type: one data vDisk), B entries with
// the inode usage locked (inode_usage.h), one fsync of the pool directory,
// then the type's finalisation (the file type: the data files). A failed
// batch leaves nothing behind: its entries go through the remove manager.
//
// (P1) A + I <= S: a batch starts only when S - (A + I) >= B, where A
//      counts ready entries, I entries being made, S the pool size and B
//      the batch size, min(the type's batch, S).
// (P2) Every entry in the pool directory that the pool knows of (ready,
//      reserved, or being made after its batch locked the usage) counts as
//      one pre-created free inode in the inode usage monitor, until it is
//      moved into the tree or discarded.
// (P3) The worker count follows the deficit: per = max(S / W, B) entries
//      per worker, want = (S - I - A + per - B) / per workers; a worker
//      that finds fewer wanted than run stops (the last stays), one that
//      finds more starts another. W is the thread count of "mds-ca".
// (P4) An entry the type's finalisation marks failed (a data file the data
//      server did not create) is discarded at once instead of joining the
//      pool: a CREATE that used it would fail.
// (P5) Waiters are served in arrival order; while the last batch failed, a
//      reservation that has to wait answers that batch's error.
//
// States: created (stopped, empty) -> entries recovered (ca_pool_recover)
// and the rest cleared (ca_pool_clear) -> started -> destroyed.
//
// Threads: every call from any thread; the pool's state is guarded by its
// mutex, entry creation, fsync, data-server calls and removals run
// without it.
#pragma once

#include <stdint.h>

#include "common/tuvo_cancel.h"
#include "qov_io/list.h"

struct ca_pool;
struct inode_usage_mon;
struct rm_mgr;
struct tuvo_tpool;

#define CA_POOL_DIR "pool"
#define CA_POOL_DIR_MODE 0755
#define CA_POOL_RETRY_MS 1000u      // the last worker's pause after a failure
#define CA_POOL_WAIT_SLICE_MS 1000u  // a waiter looks at its token this often

struct ca_pool_config {
  uint32_t size;     // S
  uint64_t volume_id;  // for the messages
};

// An entry; the types derive from it.
struct ca_entry {
  struct qov_list link;  // in the ready or reserved list (the pool's mutex)
  uint64_t ino;
  bool failed;  // set by finalize_batch (P4)
};

struct ca_entry_info {
  uint64_t ino;
  char name[24];  // "%lu" of ino
};

struct ca_pool_entry_type;

// The operations of an entry type. Each returns 0 or -errno (logged by the
// type) unless said otherwise; `dirfd` is the pool directory.
struct ca_entry_ops {
  void (*destroy)(struct ca_pool_entry_type *t);
  int (*create_entry)(struct ca_pool_entry_type *t, int dirfd, void *batch, struct ca_entry **out);
  void (*free_entry)(struct ca_pool_entry_type *t, struct ca_entry *e);
  int (*recover_entry)(struct ca_pool_entry_type *t, int dirfd, uint64_t ino, struct ca_entry **out);
  int (*alloc_batch)(struct ca_pool_entry_type *t, void **out);
  void (*free_batch)(struct ca_pool_entry_type *t, void *batch);
  // Marks entries it could not complete failed; an error fails the batch.
  int (*finalize_batch)(struct ca_pool_entry_type *t, void *batch, struct ca_entry **entries, uint32_t count,
                        const tuvo_cancel_token *token);
};

// The types derive from it.
struct ca_pool_entry_type {
  const struct ca_entry_ops *ops;
  uint32_t batch;  // the type's batch size
  uint64_t volume_id;
};

void ca_entry_get_info(const struct ca_entry *e, struct ca_entry_info *out);

// ---- For the entry types ---------------------------------------------------------------

struct mds_fh;
struct mds_journal;

// The revision a new entry carries: the journal's last LSN, 0 without one.
uint64_t ca_entry_initial_revision(struct mds_journal *journal);
// The handle of `name` in `dirfd`, an object `ino` of `type` (MDS_TYPE_*).
// 0, or -errno (logged as a warning: "Cannot get <what> handle").
int ca_entry_get_fh(uint64_t vid, int dirfd, const char *name, uint64_t ino, uint32_t type, const char *what,
                    struct mds_fh *out);
// Reopens entry `ino` of `dirfd` through its handle (*fh) with `flags` and
// checks its inode number. 0 with *fd, -ENOENT without such an entry,
// -EBADF for another inode (logged), or -errno.
int ca_entry_reopen(uint64_t vid, int dirfd, uint64_t ino, uint32_t type, const char *what, int flags,
                    struct mds_fh *fh, int *fd);

// Makes "pool" in `dirfd` (the pool's internal directory) when missing and
// opens it. The pool takes the type; `tpool`, `rm` and `usage` must
// outlive it. 0 with *out, or -errno (the type destroyed).
int ca_pool_create(const struct ca_pool_config *cfg, struct ca_pool_entry_type *type, int dirfd,
                   struct tuvo_tpool *tpool, struct rm_mgr *rm, struct inode_usage_mon *usage,
                   struct ca_pool **out);
// Cancels the workers and waits for them (the thread pool must still run),
// frees the ready entries (their objects stay for the next start's
// clearing) and the type. An entry still reserved is a broken invariant.
// NULL is a no-op. Not on the data-server client's loop: a worker waits
// there for its CREATEs.
void ca_pool_destroy(struct ca_pool *p);
// Before the start: takes entry `ino` back as reserved (a journal record
// used it). 0 with *out, -ENOENT when the pool has no such entry.
int ca_pool_recover(struct ca_pool *p, uint64_t ino, struct ca_entry **out);
// Before the start: every object left in the pool directory goes to the
// remove manager. 0 or -errno (logged).
int ca_pool_clear(struct ca_pool *p);
// Starts the first worker; a second start is a broken invariant.
void ca_pool_start(struct ca_pool *p);
// A ready entry, reserved for the caller, waiting up to `timeout_ms`.
// 0 with *out; -ETIMEDOUT; -ECANCELED when `token` (optional) is
// cancelled; the last batch's error (P5).
int ca_pool_reserve(struct ca_pool *p, uint32_t timeout_ms, const tuvo_cancel_token *token,
                    struct ca_entry **out);
// Renames the reserved entry to `name` in `dirfd` without replacing and
// frees it. 0, or the rename's -errno (-EEXIST): the entry stays reserved.
int ca_pool_move(struct ca_pool *p, struct ca_entry *e, int dirfd, const char *name);
// Gives up a reserved entry: its object (and a file's data) goes through
// the remove manager. A failure to queue it is critical.
void ca_pool_discard(struct ca_pool *p, struct ca_entry *e);
// fsync of the pool directory. 0 or -errno.
int ca_pool_sync(struct ca_pool *p);
// The pool directory (borrowed).
int ca_pool_dir(struct ca_pool *p);

// Counts, for tests and metrics.
struct ca_pool_stats {
  uint32_t ready, in_progress, workers;
  uint32_t max_workers;  // the most that ever ran at once
  uint32_t batch;        // B
  int last_result;
};
void ca_pool_get_stats(struct ca_pool *p, struct ca_pool_stats *out);
// (P3): the workers wanted for pool size S, batch B, W threads, I entries
// being made and A ready.
uint32_t ca_pool_workers_wanted(uint32_t size, uint32_t batch, uint32_t threads, uint32_t in_progress,
                                uint32_t ready);
// Test hook: the last worker's pause after a failure.
void ca_pool_set_retry_ms(struct ca_pool *p, uint32_t ms);
