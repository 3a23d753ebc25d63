// The storage engine's transaction log: two alternating journals (journal.h)
// and a control block naming the journal replay starts with
// (qov_stor_log_format.h for the bytes).
//
// The block cache appends block images and checkpoint markers to the active
// journal; at store open the log is replayed read-only, then opened
// read-write, which resets it to two empty journals. A checkpoint switches
// the active journal (qov_stor_log_chkpt_start); once the checkpointed
// blocks are durable (qov_stor_log_chkpt_complete) the control block is
// pointed at the new journal and the old one is recreated empty, so the log
// never holds more than the last checkpoint has not covered.
//
// States: closed -> open read-only (replay only) -> closed; or closed ->
// open read-write (reset: active 0, head 0) -> [chkpt_start: active flips;
// chkpt_complete: head follows] -> closed.
//
// (L1) Between a checkpoint start and its completion head != active;
//      otherwise head == active.
// (L2) Outside a checkpoint the journal that is not active is empty: it
//      was recreated at open or by the last checkpoint's completion.
// (L3) Replay reads the head journal, then the other. A crash at any step
//      of a checkpoint leaves a head whose journal, read first, followed by
//      the other, gives the history in an order the block cache accepts
//      (older generations are skipped, qov_stor_blk_cache.h).
// (L4) Journal files are created and removed through the file manager,
//      which syncs their directory; the control block is rewritten in place
//      and fsynced, and its creation syncs the directory.
//
// File work (open, replay, close) blocks the calling thread, or suspends it
// when it is a coroutine on the loop; add, commit and the checkpoint calls
// never wait.
//
// Threads: everything runs on the store's loop except the checkpoint
// routine, which runs on the "log_mgr" file-job thread and touches only the
// control block, the old journal and the prepared journal object.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "stor/journal.h"
#include "stor/qov_gio.h"
#include "stor/qov_local_file.h"

struct qov_process;
struct qov_job_conn;

// Checkpoint completion: status 0, or 5 (no space), 33 (no memory), 6.
typedef void (*qov_stor_log_done_fn)(void *arg, int status);
// Replay: one whole log record (header and body); 0 or non-zero on failure.
typedef int (*qov_stor_log_rec_fn)(void *arg, const void *rec, uint32_t len);

struct qov_stor_log {
  char *ctl_path;
  char *j_path[2];
  // Journals by file index (B.j0, B.j1); [2] is prepared during a
  // checkpoint and takes the old journal's slot when it completes.
  struct journal *j[3];
  struct qov_local_file_mgr lfm;  // started with one thread unless fm is given
  struct qov_gio_fmgr *fm;        // all journal and control block files
  bool own_fm;
  bool read_only;
  struct qov_process *ctx;
  struct qov_job_conn *conn;  // "log_mgr"
  qov_stor_log_done_fn chkpt_cb;
  void *chkpt_arg;
  int chkpt_status;
  uint32_t active;
  uint8_t ctl[64];
  struct qov_gio_file *ctl_file;
  uint64_t released_bytes;  // payload of journals released by checkpoints
};

// Opens the log at base path `base` for writing (creating its control block
// first when `create`) and resets it to two empty journals: head 0, active
// 0. Requires a running process `ctx`. 0 or -errno (-EINVAL for a bad
// control block); on failure everything is undone and `log` is zeroed.
int qov_stor_log_open(struct qov_stor_log *log, struct qov_process *ctx, const char *base, bool create);
// Opens the log read-only, replays the head journal and then the other one
// synchronously on the calling thread, closes it. 0; -1 when a record was
// malformed or `cb` failed for one (the other records are still delivered);
// or the open's -errno. A journal that ends early (torn tail, missing or
// unreadable other journal) contributes what it holds.
int qov_stor_log_replay(struct qov_process *ctx, const char *base, qov_stor_log_rec_fn cb, void *arg);
// The same over the file manager `fm` (borrowed; it must outlive the log),
// for tests and callers with their own files. fm NULL = the forms above.
int qov_stor_log_open_fm(struct qov_stor_log *log, struct qov_process *ctx, const char *base, bool create,
                         struct qov_gio_fmgr *fm);
int qov_stor_log_replay_fm(struct qov_process *ctx, const char *base, qov_stor_log_rec_fn cb, void *arg,
                           struct qov_gio_fmgr *fm);

// journal_addv / journal_commit on the active journal. Need a log open
// read-write (asserted). `fn` runs once the record is durable or failed.
void qov_stor_log_add(struct qov_stor_log *log, const struct journal_piece *pieces, unsigned n,
                      journal_commit_fn fn, void *arg);
void qov_stor_log_commit(struct qov_stor_log *log);
// Payload bytes of both journals plus those of journals released.
uint64_t qov_stor_log_total_size(const struct qov_stor_log *log);

// Makes the other (empty) journal the active one. Needs no checkpoint
// pending (asserted); an allocation failure is fatal.
void qov_stor_log_chkpt_start(struct qov_stor_log *log);
// Call once the checkpointed blocks are durable: points the control block
// at the active journal and recreates the old one empty, on the "log_mgr"
// thread; later cb(arg, status) on the loop. Never calls cb inline.
void qov_stor_log_chkpt_complete(struct qov_stor_log *log, qov_stor_log_done_fn cb, void *arg);
// Closes and releases the journals, stops the file manager and the
// connection, closes the control block, frees the paths, zeroes `log`.
// No commit or checkpoint may be in flight. Safe on a zeroed log.
void qov_stor_log_close(struct qov_stor_log *log);

// Index of the journal replay starts with, or -1 (the control block).
static inline int qov_stor_log_head(const struct qov_stor_log *log) {
  int32_t h;
  memcpy(&h, log->ctl + 12, 4);
  return h;
}
