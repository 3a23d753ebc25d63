// The store: the index file (superblock, B-tree nodes, the index
// allocator's region blocks), up to six B-trees, the block cache, the log
// with its journals and the data pools, wired together and opened, stopped
// and closed as one.
//
// Files: the index file (mode 0644, locked with a non-blocking exclusive
// flock from open to close); the legacy link, a symbolic link to the index
// path (a store that predates the index name keeps its index at the legacy
// path, and is opened there); the log files from the log prefix; the pool
// files "<legacy>.<i>".
//
// Superblock: block 0 of the index file, one node long, LE:
//   off 0 u8 'S' | 1 u8 version 0 | 4 u32 node size | 40 u64 open count
//   | 64 32-byte data descriptor | 96 u64 checkpoint generation
//   | 104 u64 sequence number | 112 u32 CRC-32 of the block with this field 0
//   | 116 u32 index count (<= 6) | 120 + 64 i index entry: u32 0, u32 0,
//   16-byte tree descriptor (128 + 64 i), 32 zero, u64 root (176 + 64 i)
//   | 504.. zero. Bytes 0-503 are read directly before the log replay.
//
// (S1) A store is complete once its start-up commit is durable; only then
//      is the legacy link made (and its directory synced). A crash before
//      leaves no link, so the next start creates the store anew instead of
//      finding files that can never open.
// (S2) create never overwrites a complete store: it fails when the legacy
//      path exists.
// (S3) The descriptor area read before the replay may be older than the
//      log; when it is short or does not match, the decision (including
//      whether pools may be added) is taken on the area after the replay.
//      Pools are opened before the replay when their files exist; the
//      replay fails on a pool block of a pool the store has not opened.
// (S4) Every change of the superblock goes through the block cache: logged
//      by the next commit, written in place by the next checkpoint.
//
// States: closed -> open (qov_stor_bts_open 0) -> stopped (qov_stor_bts_stop
// 0) -> closed (qov_stor_bts_close). Everything runs on the store's loop;
// open and close block the calling thread on file work (or suspend it when
// it is a coroutine on the loop).
//
// The index file, the pool files and (unless the table says otherwise) the
// log's files are reached through a file table (qov_stor_files.h); the
// legacy link and the "store exists" check stay on the real directory.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stor/qov_btree.h"
#include "qov_io/list.h"
#include "stor/qov_stor_blk_alloc.h"
#include "stor/qov_stor_blk_cache.h"
#include "stor/qov_stor_data.h"
#include "stor/qov_stor_files.h"
#include "stor/qov_stor_fsync.h"
#include "stor/qov_stor_log.h"

struct qov_process;
struct qov_stats_registry;
struct qov_sio_service;
struct qov_stor_bkup_mgr;

#define QOV_STOR_BTS_MAX_INDEX 6u
#define QOV_STOR_BTS_DESCR_AREA 504u
#define QOV_STOR_BTS_VERSION 0u

// Open flags.
#define QOV_STOR_BTS_CREATE 0x1u
#define QOV_STOR_BTS_REPLAY_ONLY 0x2u
#define QOV_STOR_BTS_EXPAND 0x4u
#define QOV_STOR_BTS_ALLOW_DATA 0x8u

struct qov_stor_bts {
  uint32_t blk_size;
  uint32_t nindex;  // trees opened
  struct qov_btree trees[QOV_STOR_BTS_MAX_INDEX];
  struct qov_stor_blk *super;  // referenced for the store's life
  struct qov_stor_blk_allocator ialloc;
  bool has_data;
  struct qov_stor_data_allocator data;
  bool cache_ready;
  struct qov_stor_blk_cache cache;
  uint64_t sn;
  bool log_open;
  struct qov_stor_log log;
  const struct qov_stor_files *files;  // borrowed
  struct qov_gio_file *ifile;          // index file, NULL when closed
  struct qov_stor_bfile ibf;
  struct qov_sio_service *sio;
  struct qov_stor_fsync_seq fsync;  // index fsyncs for clients (bts_fsync)
  char *legacy_path, *index_path;
  bool legacy_only;   // the index lives at the legacy path
  bool linked;        // the start-up commit is durable (and the link made)
  int ready_error;    // its failure, as a store client error
  struct qov_stor_clnt startup;  // carries the start-up commit
  struct qov_list ready_waiters;
  struct qov_stor_bkup_mgr *bkup;  // with a backup directory (qov_stor_bkup_mgr.h)
};

// Opens (flags bit 0: creates) the store; see the header comment. With a
// `backup_dir` the store keeps backups of its index blocks there
// (qov_stor_bkup_mgr.h). `descrs`
// holds `count` (1..6) descriptors of one node size (>= 512); `data` may be
// NULL (no pools). `c` has no continuation (reads are synchronous). `ctx`
// is the running process of the store's loop; call on that loop. 0, or -1
// with the reason logged and everything undone. Ends by starting the
// start-up commit; qov_stor_bts_wait_ready tells when it is durable.
int qov_stor_bts_open(struct qov_stor_bts *s, const char *legacy_path, const char *log_prefix, const char *index_path,
                      const char *backup_dir, const struct qov_btree_descr *descrs, uint32_t count,
                      const struct qov_stor_data_descr *data, struct qov_stor_clnt *c, struct qov_process *ctx,
                      struct qov_stats_registry *reg, uint32_t flags);
// The same through `files` (borrowed; it must outlive the store): the
// index and pool files, and the log's files through files->log_fm when
// set. qov_stor_bts_open is this with qov_stor_files_local().
int qov_stor_bts_open_files(struct qov_stor_bts *s, const struct qov_stor_files *files, const char *legacy_path,
                            const char *log_prefix, const char *index_path, const char *backup_dir,
                            const struct qov_btree_descr *descrs, uint32_t count,
                            const struct qov_stor_data_descr *data, struct qov_stor_clnt *c, struct qov_process *ctx,
                            struct qov_stats_registry *reg, uint32_t flags);
// 0 when the start-up commit is durable and the link made; -1 with
// c->error when it failed; else 1 and `c` (with a continuation) is woken
// once that is decided.
int qov_stor_bts_wait_ready(struct qov_stor_bts *s, struct qov_stor_clnt *c);
// -1 while a checkpoint runs or a commit is in flight, or while the backup
// manager cannot stop yet (retry later); else
// stops the cache (detaches the log and its timer) and returns 0.
int qov_stor_bts_stop(struct qov_stor_bts *s);
// Closes everything the store holds; safe after a failed open.
void qov_stor_bts_close(struct qov_stor_bts *s);
// True when the superblock's stored checksum matches its bytes.
bool qov_stor_bts_superblk_validate(struct qov_stor_blk *super);
// Index fsync for a client with a continuation (bts_fsync): 1, the client
// waits for an fsync started after the call (see qov_stor_fsync.h).
int qov_stor_bts_fsync(struct qov_stor_bts *s, struct qov_stor_clnt *c);
// The next sequence number; every multiple of 4096 is stored in the superblock.
uint64_t qov_stor_bts_new_sn(struct qov_stor_bts *s);
