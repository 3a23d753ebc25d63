// Windows byte-range locks (see ls_bt_stor_win.h).
#include "ls/bt_stor/ls_bt_stor_win.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/bt_stor/ls_bt_stor_format.h"
#include "ls/bt_stor/ls_bt_stor_hosts.h"
#include "ls/bt_stor/ls_bt_stor_opaque.h"
#include "ls/bt_stor/ls_bt_stor_req.h"
#include "ls/ls.h"
#include "ls/ls_rpc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/time.h"
#include "stor/qov_btree.h"
#include "stor/qov_stor_data.h"

namespace {

qov_btree *win_tree(ls_bt_stor_req *r) { return ls_bt_stor_win_brlock_btree(r->srv); }

const ls_lock_info *lock_info(const ls_bt_stor_req *r) { return ls_bt_stor_lock_info(r); }
const char *owner_name(const ls_bt_stor_req *r) { return ls_bt_stor_owner_name(r); }

ls_win_key key_of(const ls_lock_info *li, const ls_host_id &host, uint32_t type) {
  ls_win_key k{};
  k.file_id = li->file_id;
  k.start = li->start;
  k.len = li->len;
  k.host_epoch = host.epoch;
  k.host_seq = host.seq;
  k.owner_id = li->owner_id;
  k.type = ls_bt_lock_type(type);
  return k;
}

void log_win(int level, const char *what, const ls_win_key &k, const ls_win_val_hdr *v = nullptr) {
  if (!QOV_LOG_ENABLED(level)) return;
  char brl[64] = "";
  if (v) snprintf(brl, sizeof brl, " brlock_id=%u.%lu, refcnt=%u", v->epoch, (unsigned long)v->lock_id, v->refcnt);
  qov_log(level, "%s: host_id=%u.%u, file_id=%lu, start=%lu, length=%lu, owner_id=%lu, lock_type=%s%s", what,
          k.host_epoch, k.host_seq, (unsigned long)k.file_id, (unsigned long)k.start, (unsigned long)k.len,
          (unsigned long)k.owner_id, ls_bt_lock_type_name(k.type), brl);
}

// A visited item of win_brlock: its key and value, checked.
ls_win_key read_key(const void *key, uint32_t klen) {
  QOV_ASSERT(klen == LS_WIN_KEY_SIZE);
  ls_win_key k;
  memcpy(&k, key, sizeof k);
  return k;
}

void read_lock_value(const uint8_t *v, uint32_t vlen, ls_win_lock *out) {
  QOV_ASSERT(vlen >= LS_WIN_VAL_MIN && vlen <= LS_WIN_VAL_MAX && (vlen - LS_WIN_VAL_MIN) % LS_WIN_REF_SIZE == 0);
  memcpy(&out->hdr, v, sizeof out->hdr);
  out->slots = (vlen - LS_WIN_VAL_MIN) / LS_WIN_REF_SIZE;
  QOV_ASSERT(out->hdr.refcnt >= 1 && out->hdr.refcnt <= out->slots);
  memcpy(out->refs, v + LS_WIN_VAL_HDR, out->hdr.refcnt * sizeof(ls_opaque_ref));
}

void read_lock(const void *item, ls_win_lock *out) { read_lock_value(ls_item_value(item), ls_item_vlen(item), out); }

// Writes the header and the live references back into the item.
void write_lock(void *item, const ls_win_lock &l) {
  uint8_t *v = ls_item_value(item);
  QOV_ASSERT(ls_item_vlen(item) == ls_win_val_size(l.slots) && l.hdr.refcnt <= l.slots);
  memcpy(v, &l.hdr, sizeof l.hdr);
  memcpy(v + LS_WIN_VAL_HDR, l.refs, l.hdr.refcnt * sizeof(ls_opaque_ref));
}

// ---- Conflict walk -------------------------------------------------------------------

bool overlaps(uint64_t s1, uint64_t l1, uint64_t s2, uint64_t l2) {
  return !(s1 > s2 + l2 - 1 || s2 > s1 + l1 - 1);
}

// The conflict rule of ls_bt_stor_win.h for record `k` against `li`.
bool conflicts(const ls_bt_stor_req *r, const ls_lock_info *li, const ls_win_key &k) {
  if ((li->start == 0 && li->len == 0) || (k.start == 0 && k.len == 0)) return false;
  if (!overlaps(k.start, k.len, li->start, li->len)) return false;
  bool read = li->type == LS_LOCK_READ;
  bool same_owner =
      r->host_found && k.host_epoch == r->host.id.epoch && k.host_seq == r->host.id.seq && k.owner_id == li->owner_id;
  if (same_owner) return !read;
  return !(read && k.type == LS_LOCK_READ);
}

// The last start the walk must see: the request's last byte, or its start
// for a length of 0 (where its own key goes).
uint64_t walk_bound(const ls_lock_info *li) { return li->len ? li->start + (li->len - 1) : li->start; }

int conflict_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  const ls_lock_info *li = lock_info(r);
  ls_win_key k = read_key(key, klen);
  if (k.file_id != li->file_id || k.start > walk_bound(li)) return 1;
  log_win(QOV_LOG_TRACE, "Check lock for conflict", k);
  if (!conflicts(r, li, k)) return 0;
  ls_win_lock l;
  read_lock(item, &l);
  log_win(QOV_LOG_INFO, "Found conflicting lock", k, &l.hdr);
  memcpy(r->scan.key, key, klen);
  r->scan.key_len = klen;
  r->scan.val_len = ls_item_vlen(item);
  memcpy(r->scan.val, ls_item_value(item), r->scan.val_len);
  r->scan.conflict = true;
  return 1;
}

void conflict_restart(ls_bt_stor_req *r) { r->scan.conflict = false; }

const ls_bt_walk_ops kConflictWalk = {conflict_visit, conflict_restart};

// The conflict walk of the request (ls_bt_stor_win.h), from the file's
// first key. 0 done (r->scan.conflict tells), 1 pending, -1 failed (the
// client's error).
int conflict_walk(ls_bt_stor_req *r) {
  ls_win_key first{};
  first.file_id = lock_info(r)->file_id;
  return ls_bt_stor_walk(r, win_tree(r), &first, sizeof first, &kConflictWalk);
}

// ---- Lock ------------------------------------------------------------------------------

void lock_reenter(qov_stor_clnt *, void *arg);

void lock_end(ls_bt_stor_req *r, uint32_t status, uint32_t err = 0) { ls_bt_stor_req_end(r, status, err); }
void lock_fail(ls_bt_stor_req *r) { lock_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r)); }

// The lock's second step, after a walk without conflict. Waits for
// nothing (Q1): the host lookup brought the host record's path in, the
// walk the leaf of the request's key; what else it changes the engine
// creates (a split's nodes, the opaque block).
void create_lock_entry(ls_bt_stor_req *r) {
  const auto *m = static_cast<const ls_lock_req *>(r->req->data);
  const ls_lock_info *li = &m->li;
  const char *name = owner_name(r);
  bool created;
  int rc = ls_bt_stor_host_lookup_create(r, name, &li->owner_addr, m->client_epoch, &created);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return lock_fail(r);
  ls_win_key k = key_of(li, r->host.id, li->type);
  void *item = qov_btree_lookup_vkey(win_tree(r), &r->clnt, &k, sizeof k);
  if (!item && r->clnt.status == QOV_STOR_CLNT_PENDING) return;
  if (!item && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) {
    uint32_t err = ls_bt_stor_req_error(r);
    if (created) ls_bt_stor_host_unref(r, name);
    return lock_end(r, LS_STATUS_FAILED, err);
  }
  ls_win_lock l{};
  if (item) {
    read_lock(item, &l);
    // An identical write lock of some length would have conflicted.
    QOV_ASSERT(k.type != LS_LOCK_WRITE || k.len == 0);
    if (l.hdr.refcnt >= LS_WIN_MAX_REFS) {
      log_win(QOV_LOG_INFO, "Can't create more references to the lock", k, &l.hdr);
      if (created) ls_bt_stor_host_unref(r, name);
      return lock_end(r, LS_STATUS_REF_LIMIT);
    }
  }
  ls_opaque_ref ref;
  if (!ls_bt_stor_opaque_fill(r, m->opaque, m->opaque_cnt, &ref)) {
    if (created) ls_bt_stor_host_unref(r, name);
    return lock_end(r, LS_STATUS_FAILED, QOV_STOR_ERR_NOSPC);
  }
  uint64_t now = qov_time_real_us();
  if (item) {
    bool grow = l.hdr.refcnt == l.slots;
    item = qov_btree_modify_vkey(win_tree(r), &r->clnt, &k, sizeof k, grow ? int32_t(LS_WIN_REF_SIZE) : 0);
    QOV_ASSERT(item);
    if (grow) l.slots++;
  } else {
    item = qov_btree_insert_vkey(win_tree(r), &r->clnt, &k, sizeof k, ls_win_val_size(1));
    QOV_ASSERT(item);
    memset(ls_item_value(item), 0, ls_win_val_size(1));
    l.hdr.epoch = r->srv->epoch;
    l.hdr.lock_id = r->srv->stor->next_win_lock_id++;
    l.hdr.acquired_us = now;
    l.slots = 1;
  }
  l.hdr.updated_us = now;
  l.refs[l.hdr.refcnt++] = ref;
  write_lock(item, l);
  if (!created) ls_bt_stor_host_ref(r, name);
  log_win(QOV_LOG_INFO, "Create lock entry", k, &l.hdr);
  lock_end(r, LS_STATUS_OK);
}

}  // namespace

void ls_bt_stor_windows_brlock_lock(ls_bt_stor_req *r) {
  r->clnt.cb = lock_reenter;
  r->clnt.cb_arg = r;
  // The host record's path, for the host record the entry creates or
  // references. No record: the owner holds no locks yet.
  int rc = ls_bt_stor_host_lookup(r, owner_name(r));
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0 && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) return lock_fail(r);
  rc = conflict_walk(r);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return lock_fail(r);
  if (r->scan.conflict) return lock_end(r, LS_STATUS_CONFLICT);
  create_lock_entry(r);
}

namespace {

// A wait that fails ends the operation; any other re-runs it whole: a
// conflicting lock may have come meanwhile.
void lock_reenter(qov_stor_clnt *, void *arg) {
  auto *r = static_cast<ls_bt_stor_req *>(arg);
  if (ls_bt_stor_req_wait_failed(r)) return lock_fail(r);
  ls_bt_stor_windows_brlock_lock(r);
}

// ---- Unlock ----------------------------------------------------------------------------

void unlock_reenter(qov_stor_clnt *, void *arg) {
  auto *r = static_cast<ls_bt_stor_req *>(arg);
  if (ls_bt_stor_req_wait_failed(r)) return ls_bt_stor_req_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
  ls_bt_stor_windows_brlock_unlock(r);
}

// The record of the unlock: the write lock of the range, else its read
// lock. The item, or NULL with the client pending or in error.
void *find_unlock_target(ls_bt_stor_req *r, ls_win_key *k) {
  *k = key_of(lock_info(r), r->host.id, LS_LOCK_WRITE);
  void *item = qov_btree_lookup_vkey(win_tree(r), &r->clnt, k, sizeof *k);
  if (item || r->clnt.status == QOV_STOR_CLNT_PENDING || r->clnt.error != QOV_STOR_ERR_NOT_FOUND) return item;
  k->type = LS_LOCK_READ;
  return qov_btree_lookup_vkey(win_tree(r), &r->clnt, k, sizeof *k);
}

}  // namespace

// Its lookups come first and bring in every block it changes: the host
// record's path, the record's path (its deletion may free the leaf and
// change the nodes above it, all on that path).
void ls_bt_stor_windows_brlock_unlock(ls_bt_stor_req *r) {
  r->clnt.cb = unlock_reenter;
  r->clnt.cb_arg = r;
  const char *name = owner_name(r);
  int rc = ls_bt_stor_host_lookup(r, name);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return ls_bt_stor_req_end(r, LS_STATUS_NOT_FOUND, ls_bt_stor_req_error(r));
  ls_win_key k;
  void *item = find_unlock_target(r, &k);
  if (!item && r->clnt.status == QOV_STOR_CLNT_PENDING) return;
  if (!item) {
    uint32_t err = ls_bt_stor_req_error(r);
    return ls_bt_stor_req_end(r, err == QOV_STOR_ERR_NOT_FOUND ? LS_STATUS_NOT_FOUND : LS_STATUS_FAILED, err);
  }
  ls_win_lock l;
  read_lock(item, &l);
  log_win(QOV_LOG_INFO, "Remove lock", k, &l.hdr);
  ls_bt_stor_host_unref(r, name);
  ls_bt_stor_opaque_release(r, l.refs[l.hdr.refcnt - 1]);
  if (l.hdr.refcnt == 1) {
    rc = qov_btree_delete_vkey(win_tree(r), &r->clnt, &k, sizeof k);
    QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
  } else {
    item = qov_btree_modify_vkey(win_tree(r), &r->clnt, &k, sizeof k, 0);
    QOV_ASSERT(item);
    l.hdr.refcnt--;
    l.hdr.updated_us = qov_time_real_us();
    write_lock(item, l);
  }
  ls_bt_stor_req_end(r, LS_STATUS_OK, 0);
}

// ---- Test ------------------------------------------------------------------------------

namespace {

void test_reenter(qov_stor_clnt *, void *arg);
void test_fail(ls_bt_stor_req *r) { ls_bt_stor_test_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r)); }

}  // namespace

// Waits only before it changes nothing: the host lookup, the walk, and
// the holder's opaque block (looked up after the walk; a wait re-runs the
// whole test, which then finds every block in the client).
void ls_bt_stor_windows_brlock_test(ls_bt_stor_req *r) {
  r->clnt.cb = test_reenter;
  r->clnt.cb_arg = r;
  int rc = ls_bt_stor_host_lookup(r, owner_name(r));
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0 && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) return test_fail(r);
  rc = conflict_walk(r);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return test_fail(r);
  if (!r->scan.conflict) return ls_bt_stor_test_end(r, LS_STATUS_OK);
  ls_win_lock l;
  read_lock_value(r->scan.val, r->scan.val_len, &l);
  ls_bt_stor_test_conflict(r, l.refs[l.hdr.refcnt - 1]);
}

namespace {

void test_reenter(qov_stor_clnt *, void *arg) {
  auto *r = static_cast<ls_bt_stor_req *>(arg);
  if (ls_bt_stor_req_wait_failed(r)) return test_fail(r);
  ls_bt_stor_windows_brlock_test(r);
}

// ---- Free all ------------------------------------------------------------------------

int collect_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  ls_win_key k = read_key(key, klen);
  if (k.host_epoch != r->host.id.epoch || k.host_seq != r->host.id.seq) return 0;
  if (QOV_LOG_ENABLED(QOV_LOG_DEBUG)) {
    ls_win_lock l;
    read_lock(item, &l);
    log_win(QOV_LOG_DEBUG, "Add lock to del list", k, &l.hdr);
  }
  r->win_list.push_back(k);
  return 0;
}

void collect_restart(ls_bt_stor_req *r) {
  qov_log(QOV_LOG_DEBUG, "Prepare free all list");
  r->win_list.clear();
}

const ls_bt_walk_ops kCollectWalk = {collect_visit, collect_restart};

}  // namespace

ls_win_key ls_bt_win_read_key(const void *key, uint32_t klen) { return read_key(key, klen); }
void ls_bt_win_read_lock(const void *item, ls_win_lock *out) { read_lock(item, out); }
void ls_bt_win_log(int level, const char *what, const ls_win_key &k, const ls_win_val_hdr *v) {
  log_win(level, what, k, v);
}

void ls_bt_stor_windows_brlock_delete(ls_bt_stor_req *r, const char *name, const ls_win_key &k, void *item) {
  ls_win_lock l;
  read_lock(item, &l);
  int rc = qov_btree_delete_vkey(win_tree(r), &r->clnt, &k, sizeof k);
  QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
  for (uint32_t i = 0; i < l.hdr.refcnt; i++) {
    ls_bt_stor_opaque_release(r, l.refs[i]);
    if (name) ls_bt_stor_host_unref(r, name);
  }
  log_win(QOV_LOG_INFO, "Deleted lock", k, &l.hdr);
}

ls_bt_walk_part ls_bt_stor_windows_brlock_collect(ls_bt_stor_req *r) {
  return {win_tree(r), nullptr, 0, false, &kCollectWalk};
}

uint32_t ls_bt_stor_windows_brlock_free_all(ls_bt_stor_req *r, const char *name) {
  for (const ls_win_key &k : r->win_list) {
    void *item = qov_btree_lookup_vkey(win_tree(r), &r->clnt, &k, sizeof k);
    QOV_ASSERT(item || r->clnt.status != QOV_STOR_CLNT_PENDING);  // (Q1) the walk holds its leaf
    if (!item) {
      r->win_list.clear();
      return ls_bt_stor_req_error(r);
    }
    ls_bt_stor_windows_brlock_delete(r, name, k, item);
  }
  r->win_list.clear();
  return 0;
}
