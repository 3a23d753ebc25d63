// Block cache: the blocks of the index file and the data pools in memory,
// one record per block identifier; the only way the store reads or changes
// a block. Changes become durable in two stages: a commit logs the images
// of all dirty blocks as REC_BLK records (qov_stor_log_format.h) and wakes
// the clients that waited for it; a checkpoint later writes the committed
// images in place, sorted by identifier in rounds of 512, fsyncs the files
// and lets the log drop what it covered (qov_stor_log.h). At open the
// cache replays the log's records into the files.
//
// Block identifiers: position in 4096-byte units. Bit 63 clear: the index
// file. Bit 63 set: a data pool block, pool index in bits 56-62 (bit 62
// clear), position in bits 0-51 (bits 52-55 zero). All-ones: no block.
// qov_stor_blk_id_offset() is the one place that turns an identifier into
// a file offset.
//
// Block states (set_blk_status; transitions outside this list stop the
// process):
//   none -> unread | clean | dirty;  unread -> clean | released;
//   clean -> dirty | clean | released;  dirty -> modified;
//   modified -> clean | dirty.
//   Leaving none puts the block in the tree; entering released removes it.
//
// (B1) A block is on the LRU list iff it is clean with no reference; the
//      LRU never holds more than the hard limit of bytes.
// (B2) Dirty and modified blocks are pinned until a checkpoint cleans them.
// (B3) The image of a clean or modified block changes only after dirty:
//      its CRC-32 is taken when it becomes clean or modified and checked
//      when it becomes dirty and when a checkpoint writes it.
// (B4) A block in a checkpoint is written as it was at the checkpoint
//      start: dirtying it first copies its image to the shadow.
// (B5) At most one commit is in flight; what is dirtied meanwhile goes into
//      the next one (group commit). Commits wait while a checkpoint is
//      starting (its record must close the old journal).
// (B6) A failed log write is sticky (`log_error`, the journal's status
//      code): the commit it carried and every later one fail back to their
//      clients with it, nothing more is logged, and no checkpoint starts,
//      so nothing that was not acknowledged is written in place. A
//      checkpoint whose own record failed is abandoned: its blocks go back
//      to dirty, pinned with their images, as the files do not hold them.
//
// Checkpoint states: 0 idle -> 1 starting (checkpoint record in flight,
// chkpoint_start) -> 2 writing (chkpoint_start_commit_cb: rounds of writes,
// then fsyncs) -> 3 completing (chkpoint_io_finished: the log switches its
// head) -> 0 (chkpoint_done).
//
// Everything runs on the store's loop; the cache has no locks. Nothing
// suspends: a get for a client with a continuation reads in the background;
// a get for a client without one (store open) and replay block on the file.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stor/qov_gio.h"
#include "qov_io/list.h"
#include "qov_io/process.h"
#include "qov_io/rbtree.h"
#include "stor/qov_stor_clnt.h"

struct qov_stor_log;
struct qov_stats_registry;
struct qov_stats_metric;
struct qov_stats_child;

#define QOV_STOR_BLK_UNIT 4096u
#define QOV_STOR_BLK_NONE UINT64_MAX
#define QOV_STOR_BLK_PRIV 512u

enum qov_stor_blk_state {
  QOV_BLK_NONE = 0,
  QOV_BLK_UNREAD = 1,
  QOV_BLK_CLEAN = 2,
  QOV_BLK_DIRTY = 3,
  QOV_BLK_MODIFIED = 4,
  QOV_BLK_RELEASED = 5,
};

// 0 with *off set, or -EINVAL for an identifier that names no block
// position (no block, bit 62 set, pool bits 52-55 set, or an index
// position whose offset would not fit in 64 bits).
int qov_stor_blk_id_offset(uint64_t id, uint64_t *off);
static inline bool qov_stor_blk_id_is_pool(uint64_t id) { return id >> 63; }
static inline unsigned qov_stor_blk_id_pool(uint64_t id) { return unsigned(id >> 56) & 0x7fu; }

// A file of the store as the cache sees it (the store owns it): block reads
// and writes and the checkpoint's fsync go through `io`.
struct qov_stor_bfile {
  struct qov_gio_file *io;
  // Guarded by the cache: on the checkpoint's file list.
  struct qov_list chkpt_link;
  bool in_chkpt;
};

// The store's operations (minimal form of the store object's).
struct qov_stor_blk_cache_fops {
  // The file holding block `id`; must exist.
  struct qov_stor_bfile *(*get_file)(void *store, uint64_t id);
  // A checkpoint of generation `gen` started (the superblock records it).
  void (*chkpt_notify)(void *store, uint64_t gen);
  void *store;
};

struct qov_stor_blk_cache;
struct qov_stor_blk;

// Checkpoint observer (the backup manager, qov_stor_bkup_mgr.h): sees the
// index blocks (not pool blocks) that the replay writes and that every
// checkpoint writes, as the checkpoint writes them. On the loop; the
// images are the caller's, valid during the call only.
struct qov_stor_chkpt_observer {
  void (*bind)(void *arg, struct qov_stor_blk_cache *c);
  // Non-zero fails the replay.
  int (*replay_block)(void *arg, const void *image, uint32_t len, uint64_t id);
  void (*chkpt_block)(void *arg, const void *image, uint32_t len, uint64_t id);
  // The blocks given so far for checkpoint `gen` go out (once a round).
  void (*chkpt_push)(void *arg, uint64_t gen);
  // Checkpoint `gen` wrote and synced its blocks.
  void (*chkpt_finish)(void *arg, uint64_t gen);
  // Checkpoint `gen` is complete (the log dropped what it covered).
  void (*chkpt_done)(void *arg, uint64_t gen);
};

struct qov_stor_blk {
  uint8_t *image;  // NULL for length 0, and while a checkpoint borrowed it
  uint64_t id;
  uint32_t len;
  void *owner;
  uint64_t sn;  // commit that will carry the latest change
  void (*on_save)(struct qov_stor_blk *b);
  uint8_t priv[QOV_STOR_BLK_PRIV];  // the user's; cleared on a new image buffer
  uint32_t state;
  int32_t ref;
  uint64_t version;
  uint8_t discard;
  struct qov_rb_node node;
  struct qov_list lru_link;    // LRU
  struct qov_list state_link;  // dirty or modified list
  struct qov_list chkpt_link;  // checkpoint list (sorted)
  struct qov_list readers;     // clients waiting for the read
  struct qov_gio_req *req;
  uint64_t io_start;
  struct qov_stor_blk_cache *cache;
  struct qov_stor_bfile *file;
  uint32_t crc;
  uint32_t chkpt_users;  // checkpoint writes still using the image
  uint32_t chkpt_crc;
  bool chkpt_ref;      // the checkpoint holds a reference
  bool borrowed;       // shadow is the block's own buffer, lent to the write
  uint8_t *shadow;
};

struct qov_stor_blk_cache {
  struct qov_stor_blk_cache_fops fops;
  struct qov_stor_log *log;  // NULL until started: "log is not ready"
  struct qov_stor_blk_ops ops;
  struct qov_rb_tree tree;
  uint64_t gen;  // checkpoint generation
  uint32_t nblocks, nunread, ndirty, nmodified;
  uint32_t commit_requested, recs_in_flight;
  uint64_t committed_blocks, commits;
  uint32_t chkpt_requested, chkpt_state, chkpt_blocks, chkpt_unsubmitted, chkpt_outstanding;
  bool chkpt_syncing;  // the writes are done, the fsyncs run
  struct qov_list chkpt_files;
  uint64_t chkpt_start_us, chkpt_gen;
  struct qov_list idle_waiters;
  struct qov_timer evict_timer;
  bool timer_ready;
  uint64_t hard_limit, soft_limit, lru_bytes;
  struct qov_list lru, dirty, modified, chkpt;
  struct qov_list commit_waiters;
  uint64_t next_sn, committed_sn;
  int32_t log_error;  // (B6) 0, or the status code of the first failed log write
  struct qov_stats_metric *m_blocks, *m_committed, *m_commits, *m_commit_lat, *m_chkpt_lat;
  struct qov_stats_child *c_blocks, *c_committed, *c_commits, *c_commit_lat;
  const struct qov_stor_chkpt_observer *obs;  // NULL: none
  void *obs_arg;
};

#define QOV_STOR_BLK_CACHE_HARD_LIMIT (128ull << 20)
#define QOV_STOR_BLK_CACHE_SOFT_LIMIT (32ull << 20)
#define QOV_STOR_BLK_CACHE_ROUND 512u
#define QOV_STOR_BLK_CACHE_EVICT_MS 10000u

// Clears `c`, sets the limits and the operations table (with expand when
// `expand`), registers the metrics in `reg` (may be NULL). 0 or -errno.
int qov_stor_blk_cache_init(struct qov_stor_blk_cache *c, const struct qov_stor_blk_cache_fops *fops,
                            struct qov_stats_registry *reg, bool expand);
// Frees every block, shadow and image, and the metrics. Nothing in flight.
void qov_stor_blk_cache_fini(struct qov_stor_blk_cache *c);
// Replays one log record at open, in log order; 0 or -1 (inconsistent
// files, failed write). Checkpoint records at or below the current
// generation are ignored (a crash after the control block moved replays
// the old journal last).
int qov_stor_blk_cache_replay(struct qov_stor_blk_cache *c, const void *rec, uint32_t len);
// Raises the generation to the superblock's; -1 when it is more than one
// above a non-zero replayed generation.
int qov_stor_blk_cache_set_chkpt_sn(struct qov_stor_blk_cache *c, uint64_t gen);
// Attaches the log (open read-write; borrowed until stop) and sets up the
// eviction timer on its loop.
void qov_stor_blk_cache_start(struct qov_stor_blk_cache *c, struct qov_stor_log *log);
// Detaches the log and cancels the timer. No commit or checkpoint may run.
void qov_stor_blk_cache_stop(struct qov_stor_blk_cache *c);
// Makes the client's changes durable: 0 when they already are; 1 when the
// client is pending and its continuation runs once they are (status -1
// with the log's error when the commit failed, B6); -1 with the client in
// error at once when the log failed before. The client is committed
// (data state 4) whenever it is not pending.
int qov_stor_blk_cache_commit(struct qov_stor_blk_cache *c, struct qov_stor_clnt *cl);
// The same wait without starting a commit.
int qov_stor_blk_cache_commit_async(struct qov_stor_blk_cache *c, struct qov_stor_clnt *cl);
// Starts a commit of every dirty block, or asks for one after the running
// one (or after a starting checkpoint).
void qov_stor_blk_cache_commit_dirty(struct qov_stor_blk_cache *c);
// 0 when no commit is in flight; else 1 and the client waits for the
// commits started so far.
int qov_stor_blk_cache_commits_wait(struct qov_stor_blk_cache *c, struct qov_stor_clnt *cl);
// Starts a checkpoint now, or once the dirty blocks are logged / the
// running one is done. Nothing once the log failed (B6).
void qov_stor_blk_cache_chkpoint(struct qov_stor_blk_cache *c);
void qov_stor_blk_cache_collect_stats(struct qov_stor_blk_cache *c);
// Registers the checkpoint observer (once) and calls its bind.
void qov_stor_blk_cache_set_observer(struct qov_stor_blk_cache *c, const struct qov_stor_chkpt_observer *obs,
                                     void *arg);
// The block with `id` if cached, else NULL (no reference taken).
struct qov_stor_blk *qov_stor_blk_cache_lookup(struct qov_stor_blk_cache *c, uint64_t id);
