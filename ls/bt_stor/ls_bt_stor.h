// The lock store: one storage-engine instance (stor/qov_stor_bts.h) in the
// storage directory, with five B-trees and the data pools that hold the
// locks' opaque items. This unit opens and closes it and tells when it is
// ready; the records and the operations on them sit beside it in bt_stor/.
//
// Files in the storage directory (formats: the engine's):
//   "ls_btstor.index"  index file of the trees
//   "ls_btstor.data"   the engine's data path (a link to the index once the
//                      store is complete); the pools lie beside it
//   "ls_btstor"        prefix of the log control block and the journals
// The store is new, and created, when the index or the data path is
// missing; otherwise it is opened and its log replayed.
//
// Trees, by descriptor index; every descriptor has 32 KiB nodes (log2 15),
// internal item slots 1, leaf item slots 2, flags 0x101 (variable keys
// and values, node checksum), key and value sizes the longest stored:
//   0 hosts                  key 2048  value 48
//   1 win_brlock             key 41    value 1064
//   2 posix_brlock           key 40    value 48
//   3 posix_blocking_brlock  key 40    value 96
//   4 sharemode_locks        key 2066  value 40
// Data pools: qov_stor_data_ls_descr() (8 KiB and 16 KiB units).
// The lock trees order their keys with ls_bt_range_key_cmp
// (ls_bt_stor_format.h), set as the trees are opened.
//
// Checkpoints: every commit (ls_bt_stor_commit, ls_bt_stor_req.h) arms the
// checkpoint timer by the cache's modified blocks: at the threshold or
// above it fires at once; below, it is armed for the timeout unless it is
// armed already (a due checkpoint is never put off); with none it is left
// alone.
//
// (S1) The store is ready only once its start-up commit is durable (the
//      engine completes a store with it). The server answers no request
//      before: a lock acknowledged on a store whose start-up commit then
//      failed would be gone at the next start.
//
// On the server's loop; open and close run in a coroutine of it.
#pragma once

#include <stdint.h>

#include "qov_io/process.h"
#include "stor/qov_stor_bts.h"

struct ls_srv;
struct qov_stats_registry;

enum ls_bt_tree : uint32_t {
  LS_BT_HOSTS = 0,
  LS_BT_WIN_BRLOCK = 1,
  LS_BT_POSIX_BRLOCK = 2,
  LS_BT_POSIX_BLOCKING_BRLOCK = 3,
  LS_BT_SHAREMODE_LOCKS = 4,
  LS_BT_NTREES = 5,
};

#define LS_BT_STOR_INDEX "ls_btstor.index"
#define LS_BT_STOR_DATA "ls_btstor.data"
#define LS_BT_STOR_LOG "ls_btstor"

struct ls_bt_stor {
  ls_srv *srv;
  qov_stor_bts bts;
  qov_btree_descr descrs[LS_BT_NTREES];
  qov_stor_data_descr data;
  qov_timer chkpt_timer;  // starts a checkpoint of the block cache
  qov_stats_registry *reg;  // where the cache's statistics are collected, or NULL
  // From the configuration at open (it is released before the store).
  uint32_t chkpt_threshold;   // modified blocks that make a checkpoint due
  uint32_t chkpt_timeout_ms;  // longest wait of a modified block for one
  // Per-process counters, from 1 at every start; with the epoch of the
  // start they make ids that stay unique in the store.
  uint32_t next_host_seq;
  uint64_t next_win_lock_id;
  uint64_t next_posix_lock_id;
  uint64_t next_queue_seq;  // queued blocking locks
  uint64_t next_share_seq;  // share-mode reservations
};

// Makes the storage directory (mode 0700) when it does not exist. 0, or
// -1 with the reason logged ("Failed to prepare storage directory: %s").
int ls_bt_stor_prepare_dir(const char *dir);
// Opens (or creates) the store in the configured storage directory, its
// metrics in the server's registry, and starts its start-up commit. In a
// coroutine of the loop. 0 with srv->stor set, or -1 with the reason
// logged and nothing left open.
int ls_init_bt_storage(ls_srv *srv);
// The same on the engine's file table `files` (tests: failing files).
int ls_init_bt_storage_files(ls_srv *srv, const qov_stor_files *files);
// Waits for the start-up commit (S1). In a coroutine of the loop; may
// suspend. 0 once it is durable, -1 when it failed (logged).
int ls_bt_stor_wait_startup(ls_srv *srv);
// Closes the store: 0 when closed (or none is open), negative while the
// engine is busy with a commit or a checkpoint (try again later).
int ls_bt_storage_fini(ls_srv *srv);
// Arms the checkpoint timer for `modified` blocks (see above). Loop only.
void ls_bt_stor_chkpt_timer_arm(ls_bt_stor *st, uint32_t modified);

qov_stor_bts *ls_bt_stor_btree_stor(ls_srv *srv);
qov_btree *ls_bt_stor_hosts_btree(ls_srv *srv);
qov_btree *ls_bt_stor_win_brlock_btree(ls_srv *srv);
qov_btree *ls_bt_stor_posix_brlock_btree(ls_srv *srv);
qov_btree *ls_bt_stor_posix_blocking_brlock_btree(ls_srv *srv);
qov_btree *ls_bt_stor_sharemode_locks_btree(ls_srv *srv);
