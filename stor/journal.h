// A journal: one write-ahead log file of the storage engine, made of a
// header and transactions of self-checking 512-byte sectors
// (journal_format.h). This header covers the file operations (create, open,
// reopen, close), replay, and the writing side: records are added to an
// open transaction, committed, merged with whatever else was committed
// while a write was in flight, optionally LZ4-compressed, written at the
// append offset and synced; each record's callback runs once the
// transaction is durable or has failed.
//
// Calling modes of the file operations: with a completion {fn, arg} the
// body runs in a new coroutine on the journal's loop, the call returns 0 at
// once and fn(owner, arg, status code) reports the end (owner: the journal,
// or NULL for create / write_fsync). Without one the body runs on the
// calling thread (blocking, or suspending when that is a coroutine) and the
// call returns 0 or -errno. This works before the loop runs.
//
// States: allocated -> open (journal_open; sequence 1, epoch 1) ->
// replayed (journal_replay, at most once; a writable journal is sealed:
// new epoch, last transaction rewritten or an empty one added, file
// truncated at the end of the log) -> commits -> closed (journal_close;
// state kept, journal_reopen may bind it again) -> released.
//
// (J1) At most one transaction is compressed, written or synced at a time;
//      commits meanwhile queue and are merged into one write.
// (J2) The sticky status holds the first failure's status code; once set,
//      every later transaction completes with it and nothing is written.
// (J3) Callbacks run in record order, once each, on the journal's loop.
// (J4) Creating or removing a journal file syncs its directory (file
//      manager, qov_local_file.h).
//
// A journal belongs to one event loop; every call is made there (or on the
// calling thread before the loop runs).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "stor/qov_gio.h"
#include "qov_io/list.h"
#include "qov_io/process.h"

struct qov_process;
struct journal;

typedef void (*journal_done_fn)(void *owner, void *arg, int status);
// Replay: every non-empty record body in file order.
typedef void (*journal_record_fn)(struct journal *j, void *user, const void *body, uint32_t len);
// Commit: status 0 = durable, else the sticky status or 9 (aborted).
typedef void (*journal_commit_fn)(struct journal *j, void *arg, int status, const void *body, uint32_t len);

struct journal_piece {
  const void *ptr;
  uint64_t len;
};

struct journal_geom {
  uint32_t version;
  bool page_aligned;
  bool preexpand;          // true after open
  uint64_t preexpand_size; // 0 after open
  bool read_only;
  bool compressed;
  bool compress_optional;
  bool packed;
  uint8_t debug;           // bit 0: dump records on replay
  bool async_mode;
  bool nocompress;
};

struct journal_rbuf {
  uint8_t *data;
  uint64_t off;       // file offset of data[0]
  uint32_t cap, filled, consumed, needed;
};

#define JOURNAL_HIST 17

struct journal_tx_entry {
  journal_commit_fn fn;
  void *arg;
  uint32_t off;  // of the record's length word in the data buffer
};

struct journal {
  struct qov_process *ctx;
  struct journal_geom g;
  uint32_t status;  // sticky
  uint8_t next_seq;
  uint32_t epoch;
  uint64_t append_off, written_end, synced_end;

  // Replay.
  struct journal_rbuf rb[2];
  int rb_cur, rb_last;  // rb_last -1: no complete transaction
  bool eof, replayed, recommit_failed, sealed;
  uint64_t last_tx_off;
  uint32_t last_tx_len;
  uint64_t replay_pos;
  journal_record_fn rec_fn;
  void *rec_user;

  struct qov_gio_file *file;
  struct qov_gio_fmgr *fmgr;

  // Commit.
  struct journal_transaction *open_tx;
  struct qov_list queued, writing, syncing, stopped;
  bool is_stopped;
  uint64_t queued_bytes;
  uint32_t auto_commit_ms;
  struct qov_timer timer;
  struct {
    uint32_t size;
    uint8_t stamp;
  } hist[JOURNAL_HIST];
  uint32_t hist_head, hist_tail;  // tail = head: empty
  uint8_t hist_stamp;

  // Statistics.
  uint64_t finished, payload_bytes, avg_latency, total_latency, max_latency, max_latency2, long_commits;
};

// Process-wide version of new files, 16..20 (else fatal). Default 20.
void journal_set_default_version(uint32_t version);

// New zeroed journal on loop `ctx` (may be NULL before the loop exists;
// then only synchronous calls). Caller owns; free with journal_release.
struct journal *journal_allocate(struct qov_process *ctx);
void journal_init(struct journal *j, struct qov_process *ctx);
// Asserts no transaction is open, queued, in flight or stopped and the file
// is closed; frees the replay buffers and stops the auto-commit timer.
void journal_deinit(struct journal *j);
void journal_release(struct journal *j);  // NULL is a no-op

// Removes `path` (failure only traced), creates it, writes the 4096-byte
// header block, fsyncs, closes.
int journal_create(struct qov_gio_fmgr *m, const char *path, struct qov_process *ctx, journal_done_fn fn,
                   void *arg);
int journal_create_co(struct qov_gio_fmgr *m, const char *path);
// Creates `path` (no removal first), writes the bytes at offset 0, fsyncs,
// closes.
int journal_create_and_write_fsync(struct qov_gio_fmgr *m, const char *path, const void *data, uint64_t len,
                                   struct qov_process *ctx, journal_done_fn fn, void *arg);
int journal_create_and_write_fsync_co(struct qov_gio_fmgr *m, const char *path, const void *data, uint64_t len);
// Writes the bytes at `off` of an open file, then fsync.
int journal_write_fsync(struct qov_gio_file *f, uint64_t off, const void *data, uint64_t len, struct qov_process *ctx,
                        journal_done_fn fn, void *arg);
int journal_write_fsync_co(struct qov_gio_file *f, uint64_t off, const void *data, uint64_t len);

// Opens and checks the file and binds it. Header faults: -EINVAL (status
// 29); file errors: their errno (translated status). The file is closed
// again on failure.
int journal_open(struct journal *j, struct qov_gio_fmgr *m, const char *path, bool read_only, uint8_t debug,
                 journal_done_fn fn, void *arg);
// Attaches an open file: geometry copied, sequence 1, epoch 1, append
// offset = hdr_size rounded up to the unit.
void journal_bind_file(struct journal *j, struct qov_gio_file *f, const struct journal_geom *g, uint32_t hdr_size);
// Opens the file of a closed journal again, keeping geometry and state; a
// journal replayed read-only and reopened writable is sealed now.
int journal_reopen(struct journal *j, struct qov_gio_fmgr *m, const char *path, bool read_only, uint8_t debug,
                   journal_done_fn fn, void *arg);
int journal_close(struct journal *j, journal_done_fn fn, void *arg);
// Replays the whole file once. End of log is no failure; a read error or
// corruption ends it with the error (-EINVAL for corruption), after
// delivering the transactions before.
int journal_replay(struct journal *j, journal_record_fn rec, void *user, journal_done_fn fn, void *arg);
uint64_t journal_replay_tx_start_offset(const struct journal *j);

// ---- Commit (journal_commit.cc) --------------------------------------------
void journal_addv(struct journal *j, const struct journal_piece *pieces, unsigned n, journal_commit_fn fn, void *arg);
void journal_add(struct journal *j, const void *data, uint64_t len, journal_commit_fn fn, void *arg);
void journal_commit(struct journal *j);
void journal_set_preexpand_size(struct journal *j, uint64_t bytes);
void journal_disable_compression(struct journal *j);
// Interval in milliseconds (the loop's timers); once, non-zero.
void journal_set_auto_commit(struct journal *j, uint32_t interval_ms);
void journal_set_async_mode(struct journal *j, bool on);
uint64_t journal_get_mem_used(const struct journal *j);
void journal_stop(struct journal *j);
void journal_unstop(struct journal *j);
void journal_move(struct journal *j, struct journal *other);
void journal_abort(struct journal *j);

