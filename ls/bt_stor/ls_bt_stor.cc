// The lock store: open, start-up commit, close (see ls_bt_stor.h).
#include "ls/bt_stor/ls_bt_stor.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "ls/bt_stor/ls_bt_stor_format.h"
#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_stats.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_stats/stats.h"
#include "stor/qov_stor_clnt_waiter.h"
#include "stor/qov_stor_data.h"
#include "stor/qov_stor_files.h"

namespace {

struct tree_size {
  uint16_t key, value;
};
// By ls_bt_tree: the longest key and value each tree stores.
const tree_size kTrees[LS_BT_NTREES] = {{2048, 48}, {41, 1064}, {40, 48}, {40, 96}, {2066, 40}};

// The cache's gauges and counters are set when the registry collects.
void collect_stats_cb(void *arg) { qov_stor_blk_cache_collect_stats(&static_cast<ls_bt_stor *>(arg)->bts.cache); }

void chkpt_timer_cb(void *arg) {
  auto *st = static_cast<ls_bt_stor *>(arg);
  qov_stor_blk_cache_chkpoint(&st->bts.cache);
}

// "<dir>/<name>"; a path that does not fit is a broken invariant.
std::string path_in(const std::string &dir, const char *name) {
  std::string p = dir + "/" + name;
  // A directory path plus a file name that reaches PATH_MAX stops the process here rather than
  // failing the open.
  QOV_ASSERT(p.size() < PATH_MAX);
  return p;
}

}  // namespace

int ls_bt_stor_prepare_dir(const char *dir) {
  struct stat st;
  int rc = 0;
  // An existing entry (EEXIST) is accepted at this step; the stat below then decides, so a plain
  // file at `dir` ends in ENOTDIR.
  if (mkdir(dir, 0700) < 0 && errno != EEXIST) {
    rc = errno;
    qov_log(QOV_LOG_ERROR, "Failed to create bt stor directory at %s: %d (%s)", dir, rc, strerror(rc));
  } else if (stat(dir, &st) < 0) {
    rc = errno;
    qov_log(QOV_LOG_ERROR, "Failed to access bt stor dir %s: %d (%s)", dir, rc, strerror(rc));
  } else if (!S_ISDIR(st.st_mode)) {
    rc = ENOTDIR;
    qov_log(QOV_LOG_ERROR, "%s exists but is not a directory", dir);
  }
  // rc keeps the errno (or ENOTDIR) only for the log lines; every failure reaches the caller as
  // -1.
  if (rc == 0) return 0;
  qov_log(QOV_LOG_ERROR, "Failed to prepare storage directory: %s", dir);
  return -1;
}

int ls_init_bt_storage(ls_srv *srv) { return ls_init_bt_storage_files(srv, qov_stor_files_local()); }

int ls_init_bt_storage_files(ls_srv *srv, const qov_stor_files *files) {
  qov_stats_registry *reg = ls_statistics_registry(srv->stats);
  const std::string &dir = srv->cfg->stor_dir;
  // Value-initialized, so reg is NULL until a collector is added; each failure path below deletes
  // it, so a -1 return leaves nothing allocated and srv->stor unset.
  auto *st = new ls_bt_stor{};
  st->srv = srv;
  for (uint32_t i = 0; i < LS_BT_NTREES; i++) {
    // Node size is 2^15 = 32 KiB; the key and value sizes come from kTrees by tree index, so
    // kTrees must stay in ls_bt_tree order.
    st->descrs[i] = {0, 15, kTrees[i].key, kTrees[i].value, 0, 0, 1, 2, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
    if (qov_btree_init_descr(&st->descrs[i]) < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to initialize B-tree descriptor %u", i);
      delete st;
      return -1;
    }
  }
  st->data = qov_stor_data_ls_descr();
  if (ls_bt_stor_prepare_dir(dir.c_str()) < 0) {
    delete st;
    return -1;
  }
  std::string data = path_in(dir, LS_BT_STOR_DATA), index = path_in(dir, LS_BT_STOR_INDEX),
              log = path_in(dir, LS_BT_STOR_LOG);
  struct stat sb;
  // Either file missing means a new store. For example, a data path that is present with the index
  // gone still creates. lstat does not follow links, so a data path that is a link to the index
  // counts as present.
  bool create = lstat(data.c_str(), &sb) < 0 || lstat(index.c_str(), &sb) < 0;
  if (create)
    qov_log(QOV_LOG_INFO, "Creating new lock server bt storage at %s", dir.c_str());
  else
    qov_log(QOV_LOG_INFO, "Using old lock server bt storage at %s", dir.c_str());

  // Reads during the open are synchronous: the client has no continuation.
  qov_stor_clnt c;
  qov_stor_clnt_init(&c, nullptr, nullptr);
  int rc = qov_stor_bts_open_files(&st->bts, files, data.c_str(), log.c_str(), index.c_str(), nullptr, st->descrs,
                                   LS_BT_NTREES, &st->data, &c, srv->p, reg, create ? QOV_STOR_BTS_CREATE : 0);
  qov_stor_clnt_fini(&c);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to initialize lock server bt storage");
    delete st;
    return -1;
  }
  // Only the three lock trees get the range comparator; the hosts and share-mode trees keep the
  // comparator the engine set.
  for (uint32_t t : {LS_BT_WIN_BRLOCK, LS_BT_POSIX_BRLOCK, LS_BT_POSIX_BLOCKING_BRLOCK})
    st->bts.trees[t].cmp = ls_bt_range_key_cmp;  // before any key is looked for
  st->chkpt_threshold = srv->cfg->chkpt_modified_blocks_threshold;
  st->chkpt_timeout_ms = uint32_t(srv->cfg->chkpt_timeout_ms);
  // The id counters restart at 1 on every open; only together with the start's epoch do they stay
  // unique in the store.
  st->next_host_seq = 1;
  st->next_win_lock_id = 1;
  st->next_posix_lock_id = 1;
  st->next_queue_seq = 1;
  st->next_share_seq = 1;
  init_timer(&st->chkpt_timer, srv->p, chkpt_timer_cb, st);
  // st->reg is set only when the collector was really added, so ls_bt_storage_fini removes only a
  // collector that exists. A failed add still lets the open succeed.
  if (reg && qov_stats_collector_add(reg, collect_stats_cb, st) == 0) st->reg = reg;
  srv->stor = st;
  return 0;
}

void ls_bt_stor_chkpt_timer_arm(ls_bt_stor *st, uint32_t modified) {
  // Example with threshold 1000: 1000 modified blocks fire the timer at once; 10 blocks with the
  // timer already pending leave it unchanged, so the earlier due time stands.
  if (modified == 0) return;
  if (modified >= st->chkpt_threshold)
    mod_timer(&st->chkpt_timer, 0);
  else if (!timer_pending(&st->chkpt_timer))
    mod_timer(&st->chkpt_timer, st->chkpt_timeout_ms);
}

// Past the generic case, whole keys are compared as up to three 8-byte words, each read as a
// host-order uint64. The rest is compared bytewise. For two 40-byte keys, offsets 0, 8 and 16 are
// words and bytes 24 to 39 go through memcmp. A 10-byte key compares one word, then 2 bytes.
int ls_bt_range_key_cmp(const void *key, uint32_t klen, const void *prefix, uint32_t plen, const void *stored,
                        uint32_t slen, int prefix_match) {
  // The lock trees keep no prefixes; their keys are whole.
  if (!key || plen) return qov_btree_cmp(key, klen, prefix, plen, stored, slen);
  (void)prefix_match;
  const auto *k = static_cast<const uint8_t *>(key), *s = static_cast<const uint8_t *>(stored);
  uint32_t off = 0;
  for (; off < 24 && off + 8 <= klen && off + 8 <= slen; off += 8) {
    uint64_t a, b;
    memcpy(&a, k + off, 8);
    memcpy(&b, s + off, 8);
    if (a != b) return a < b ? -1 : 1;
  }
  uint32_t n = std::min(klen, slen) - off;
  int r = memcmp(k + off, s + off, n);
  if (r) return r;
  // With equal common bytes, the shorter key sorts first: -1, 1, or 0 when the lengths match.
  return klen < slen ? -1 : klen > slen;
}

int ls_bt_stor_wait_startup(ls_srv *srv) {
  qov_stor_clnt_waiter w;
  int rc = qov_stor_bts_wait_ready(&srv->stor->bts, &w.cl);
  if (rc == 1) qov_log(QOV_LOG_INFO, "ls bt storage startup pending");
  // A pending start (rc 1) suspends here until the start-up commit ends; any result other than
  // done is a failure, with the engine's error in w.cl.error.
  if (w.wait(rc) != QOV_STOR_CLNT_DONE) {
    qov_log(QOV_LOG_ERROR, "ls bt storage startup failed: store error %d", w.cl.error);
    return -1;
  }
  qov_log(QOV_LOG_INFO, "ls bt storage startup completed");
  return 0;
}

int ls_bt_storage_fini(ls_srv *srv) {
  ls_bt_stor *st = srv->stor;
  if (!st) return 0;
  qov_log(QOV_LOG_INFO, "Attempting to finalize bt storage");
  // The collector and the timer go before the stop, so neither can reach the cache while it
  // closes. When the stop fails, st and srv->stor remain, so a later call can try again.
  if (st->reg) qov_stats_collector_remove(st->reg, collect_stats_cb, st);
  st->reg = nullptr;
  del_timer_sync(&st->chkpt_timer);
  int rc = qov_stor_bts_stop(&st->bts);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to stop bt storage");
    return rc;
  }
  qov_stor_bts_close(&st->bts);
  delete st;
  srv->stor = nullptr;
  return 0;
}

// These accessors need an open store: srv->stor is dereferenced without a check.
qov_stor_bts *ls_bt_stor_btree_stor(ls_srv *srv) { return &srv->stor->bts; }
qov_btree *ls_bt_stor_hosts_btree(ls_srv *srv) { return &srv->stor->bts.trees[LS_BT_HOSTS]; }
qov_btree *ls_bt_stor_win_brlock_btree(ls_srv *srv) { return &srv->stor->bts.trees[LS_BT_WIN_BRLOCK]; }
qov_btree *ls_bt_stor_posix_brlock_btree(ls_srv *srv) { return &srv->stor->bts.trees[LS_BT_POSIX_BRLOCK]; }
qov_btree *ls_bt_stor_posix_blocking_brlock_btree(ls_srv *srv) {
  return &srv->stor->bts.trees[LS_BT_POSIX_BLOCKING_BRLOCK];
}
qov_btree *ls_bt_stor_sharemode_locks_btree(ls_srv *srv) { return &srv->stor->bts.trees[LS_BT_SHAREMODE_LOCKS]; }
