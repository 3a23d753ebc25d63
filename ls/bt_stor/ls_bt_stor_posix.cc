// POSIX byte-range locks and queued blocking locks (see ls_bt_stor_posix.h).
#include "ls/bt_stor/ls_bt_stor_posix.h"

#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/bt_stor/ls_bt_stor_format.h"
#include "ls/bt_stor/ls_bt_stor_hosts.h"
#include "ls/bt_stor/ls_bt_stor_opaque.h"
#include "ls/in_memory_handlers/ls_in_memory.h"
#include "ls/ls.h"
#include "ls/ls_rpc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/time.h"
#include "stor/qov_btree.h"

namespace {

qov_btree *posix_tree(ls_bt_stor_req *r) { return ls_bt_stor_posix_brlock_btree(r->srv); }
qov_btree *blocking_tree(ls_bt_stor_req *r) { return ls_bt_stor_posix_blocking_brlock_btree(r->srv); }

const ls_lock_info *lock_info(const ls_bt_stor_req *r) { return ls_bt_stor_lock_info(r); }

// The request's last byte (the validation refused ranges that wrap).
uint64_t last_of(const ls_lock_info *li) {
  uint64_t last;
  QOV_ASSERT(ls_posix_brlock_calc_end(li->start, li->len, &last));
  return last;
}

ls_posix_key key_of(const ls_lock_info *li, const ls_host_id &host) {
  ls_posix_key k{};
  k.file_id = li->file_id;
  k.start = li->start;
  k.last = last_of(li);
  k.host_epoch = host.epoch;
  k.host_seq = host.seq;
  k.owner_id = li->owner_id;
  return k;
}

// "<what>: host_id=..., owner_id=%lu", and the lock's id and type when `v`.
void log_posix(int level, const char *what, const ls_posix_key &k, const ls_posix_val *v = nullptr) {
  if (!QOV_LOG_ENABLED(level)) return;
  char brl[80] = "";
  if (v)
    snprintf(brl, sizeof brl, " brlock_id=%u.%lu, lock_type=%s", v->epoch, (unsigned long)v->lock_id,
             ls_bt_lock_type_name(v->type));
  qov_log(level, "%s: host_id=%u.%u, file_id=%lu, start=%lu, length=%lu, owner_id=%lu%s", what, k.host_epoch,
          k.host_seq, (unsigned long)k.file_id, (unsigned long)k.start, (unsigned long)k.last,
          (unsigned long)k.owner_id, brl);
}

ls_posix_key read_key(const void *key, uint32_t klen) {
  QOV_ASSERT(klen == LS_POSIX_KEY_SIZE);
  ls_posix_key k;
  memcpy(&k, key, sizeof k);
  return k;
}

template <typename V>
V read_val(const void *item) {
  QOV_ASSERT(ls_item_vlen(item) == sizeof(V));
  V v;
  memcpy(&v, ls_item_value(item), sizeof v);
  return v;
}

// Writes the value's fields into the item, leaving its spare bytes.
void write_posix_val(void *item, const ls_posix_val &v) {
  memcpy(ls_item_value(item), &v, offsetof(ls_posix_val, spare));
}

bool same_host(const ls_bt_stor_req *r, const ls_posix_key &k) {
  return r->host_found && k.host_epoch == r->host.id.epoch && k.host_seq == r->host.id.seq;
}

// What a taking request carries beside its lock info.
struct taking_req {
  uint32_t client_epoch;
  const ls_opaque_desc *items;
  uint32_t count;
  const ls_addr *cb_addr;  // blocking requests
};

taking_req taking_of(const ls_bt_stor_req *r) {
  const auto *hdr = static_cast<const ls_hdr *>(r->req->data);
  if (hdr->type == LS_BLOCKING_LOCK_REQ) {
    const auto *m = static_cast<const ls_blocking_lock_req *>(r->req->data);
    return {m->client_epoch, m->opaque, m->opaque_cnt, &m->cb_addr};
  }
  const auto *m = static_cast<const ls_lock_req *>(r->req->data);
  return {m->client_epoch, m->opaque, m->opaque_cnt, nullptr};
}


void end(ls_bt_stor_req *r, uint32_t status, uint32_t err = 0) {
  r->own.clear();
  ls_bt_stor_req_end(r, status, err);
}
void fail(ls_bt_stor_req *r) { end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r)); }

// ---- Conflict walk -------------------------------------------------------------------

int conflict_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  const ls_lock_info *li = lock_info(r);
  ls_posix_key k = read_key(key, klen);
  ls_posix_val v = read_val<ls_posix_val>(item);
  if (k.file_id != li->file_id || k.start > last_of(li)) return 1;
  if (k.last < li->start) return 0;
  if (same_host(r, k) && k.owner_id == li->owner_id) {
    r->own.push_back({k, v});
    return 0;
  }
  if (ls_bt_lock_type(li->type) == LS_LOCK_READ && v.type == LS_LOCK_READ) return 0;
  log_posix(QOV_LOG_DEBUG, "Found conflicting lock", k);
  memcpy(r->scan.key, key, klen);
  r->scan.key_len = klen;
  memcpy(r->scan.val, &v, sizeof v);
  r->scan.val_len = sizeof v;
  r->scan.conflict = true;
  return 1;
}

void conflict_restart(ls_bt_stor_req *r) {
  r->scan.conflict = false;
  r->own.clear();
}

const ls_bt_walk_ops kConflictWalk = {conflict_visit, conflict_restart};

// The conflict walk of the request (see ls_bt_stor_posix.h). 0 done
// (r->scan.conflict tells; r->own lists the owner's overlapping locks),
// 1 pending, -1 failed.
int conflict_walk(ls_bt_stor_req *r) {
  ls_posix_key first{};
  first.file_id = lock_info(r)->file_id;
  return ls_bt_stor_walk(r, posix_tree(r), &first, sizeof first, &kConflictWalk);
}

// How R's range lies against K's: 1 the same, else the code of the
// "Complex overlap" line.
int overlap_relation(uint64_t start, uint64_t last, const ls_posix_key &k) {
  if (start == k.start && last == k.last) return 1;
  if (start >= k.start && last <= k.last) return 2;
  if (start <= k.start && last >= k.last) return 3;
  if (start >= k.start && start <= k.last) return 4;
  if (last >= k.start && last <= k.last) return 5;
  return 0;
}

// A new record of `size` bytes under `k` in `t`, the opaque block of the
// request's items made first into *ref: the item, its value zeroed; or
// NULL with the operation ended (10), the host record released again when
// the step `created` it.
void *insert_with_items(ls_bt_stor_req *r, qov_btree *t, const ls_posix_key &k, uint32_t size, bool created,
                        ls_opaque_ref *ref) {
  taking_req tr = taking_of(r);
  if (!ls_bt_stor_opaque_fill(r, tr.items, tr.count, ref)) {
    if (created) ls_bt_stor_host_unref(r, ls_bt_stor_owner_name(r));
    end(r, LS_STATUS_FAILED, QOV_STOR_ERR_NOSPC);
    return nullptr;
  }
  void *item = qov_btree_insert_vkey(t, &r->clnt, &k, sizeof k, size);
  QOV_ASSERT(item);
  memset(ls_item_value(item), 0, size);
  return item;
}

// ---- Lock ----------------------------------------------------------------------------

// The lock's second step, after a walk without conflict. Waits for
// nothing (Q1): the host lookup brought the host record's path in, the
// walk the leaf of the request's key and of every own lock it listed.
void do_lock_op(ls_bt_stor_req *r) {
  const ls_lock_info *li = lock_info(r);
  const char *name = ls_bt_stor_owner_name(r);
  taking_req t = taking_of(r);
  bool created;
  int rc = ls_bt_stor_host_lookup_create(r, name, &li->owner_addr, t.client_epoch, &created);
  QOV_ASSERT(rc != QOV_STOR_CLNT_PENDING);
  if (rc < 0) return fail(r);
  QOV_ASSERT(!created || r->own.empty());  // a new host holds no locks
  uint64_t now = qov_time_real_us();
  ls_bt_stor *st = r->srv->stor;
  if (!r->own.empty()) {
    const ls_posix_rec &own = r->own.back();  // the last in key order
    int rel = overlap_relation(li->start, last_of(li), own.key);
    if (rel != 1) {
      qov_log(QOV_LOG_ERROR, "Complex overlap case not implemented: %d", rel);
      return end(r, LS_STATUS_CONFLICT);
    }
    ls_opaque_ref ref;
    if (!ls_bt_stor_opaque_fill(r, t.items, t.count, &ref)) return end(r, LS_STATUS_FAILED, QOV_STOR_ERR_NOSPC);
    void *item = qov_btree_modify_vkey(posix_tree(r), &r->clnt, &own.key, sizeof own.key, 0);
    QOV_ASSERT(item);
    ls_bt_stor_opaque_release(r, own.val.ref);
    ls_posix_val v = own.val;
    v.epoch = r->srv->epoch;
    v.lock_id = st->next_posix_lock_id++;
    v.time_us = now;
    v.type = ls_bt_lock_type(li->type);
    v.ref = ref;
    write_posix_val(item, v);
    log_posix(QOV_LOG_INFO, "Updated lock", own.key, &v);
    return end(r, LS_STATUS_OK);
  }
  ls_posix_key k = key_of(li, r->host.id);
  void *item = qov_btree_lookup_vkey(posix_tree(r), &r->clnt, &k, sizeof k);
  QOV_ASSERT(!item);  // it would have been listed as own
  QOV_ASSERT(r->clnt.status != QOV_STOR_CLNT_PENDING);
  if (r->clnt.error != QOV_STOR_ERR_NOT_FOUND) {
    uint32_t err = ls_bt_stor_req_error(r);
    qov_log(QOV_LOG_ERROR, "Unexpected error in lookup: %s", qov_stor_strerror(int(err)));
    if (created) ls_bt_stor_host_unref(r, name);
    return end(r, LS_STATUS_FAILED, err);
  }
  ls_opaque_ref ref;
  item = insert_with_items(r, posix_tree(r), k, LS_POSIX_VAL_SIZE, created, &ref);
  if (!item) return;
  ls_posix_val v{};
  v.epoch = r->srv->epoch;
  v.lock_id = st->next_posix_lock_id++;
  v.time_us = now;
  v.type = ls_bt_lock_type(li->type);
  v.ref = ref;
  write_posix_val(item, v);
  if (!created) ls_bt_stor_host_ref(r, name);
  log_posix(QOV_LOG_INFO, "Create lock", k, &v);
  end(r, LS_STATUS_OK);
}

// The first steps of lock and blocking lock: the host record, then the
// walk. 0 with the walk done, 1 pending, -1 ended (failed).
int lookup_and_walk(ls_bt_stor_req *r) {
  int rc = ls_bt_stor_host_lookup(r, ls_bt_stor_owner_name(r));
  if (rc == QOV_STOR_CLNT_PENDING) return rc;
  if (rc < 0 && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) {
    fail(r);
    return -1;
  }
  rc = conflict_walk(r);
  if (rc < 0) fail(r);
  return rc;
}

}  // namespace

void ls_bt_stor_posix_brlock_lock(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_posix_brlock_lock>;
  r->clnt.cb_arg = r;
  if (lookup_and_walk(r) != 0) return;
  if (r->scan.conflict) return end(r, LS_STATUS_CONFLICT);
  do_lock_op(r);
}

// ---- Unlock ----------------------------------------------------------------------------

namespace {

// The record of the request's exact key in `t` (posix_brlock for
// "unlock", posix_blocking_brlock for "cancel"), after its host record:
// the item with *k its key, or NULL when the operation waits or has ended
// (9 without host record or record, 10 for another failure). Its lookups
// come first and bring in every block the release changes.
void *find_exact(ls_bt_stor_req *r, qov_btree *t, const char *what, ls_posix_key *k) {
  const char *name = ls_bt_stor_owner_name(r);
  int rc = ls_bt_stor_host_lookup(r, name);
  if (rc == QOV_STOR_CLNT_PENDING) return nullptr;
  if (rc < 0) {
    qov_log(QOV_LOG_DEBUG, "Host not found for %s: %s", what, name);
    end(r, LS_STATUS_NOT_FOUND, ls_bt_stor_req_error(r));
    return nullptr;
  }
  *k = key_of(lock_info(r), r->host.id);
  if (t == posix_tree(r)) log_posix(QOV_LOG_INFO, "Unlock", *k);
  void *item = qov_btree_lookup_vkey(t, &r->clnt, k, sizeof *k);
  if (item || r->clnt.status == QOV_STOR_CLNT_PENDING) return item;
  uint32_t err = ls_bt_stor_req_error(r);
  if (err != QOV_STOR_ERR_NOT_FOUND) {
    end(r, LS_STATUS_FAILED, err);
    return nullptr;
  }
  qov_log(QOV_LOG_DEBUG, "Lock not found for %s", what);
  end(r, LS_STATUS_NOT_FOUND, err);
  return nullptr;
}

}  // namespace

void ls_bt_stor_posix_brlock_unlock(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_posix_brlock_unlock>;
  r->clnt.cb_arg = r;
  ls_posix_key k;
  void *item = find_exact(r, posix_tree(r), "unlock", &k);
  if (!item) return;
  ls_posix_val v = read_val<ls_posix_val>(item);
  ls_bt_stor_opaque_release(r, v.ref);
  int rc = qov_btree_delete_vkey(posix_tree(r), &r->clnt, &k, sizeof k);
  QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
  ls_bt_stor_host_unref(r, ls_bt_stor_owner_name(r));
  end(r, LS_STATUS_OK);
}

// ---- Test ------------------------------------------------------------------------------

// Waits only before it changes nothing (it changes nothing at all).
void ls_bt_stor_posix_brlock_test(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_posix_brlock_test>;
  r->clnt.cb_arg = r;
  int rc = ls_bt_stor_host_lookup(r, ls_bt_stor_owner_name(r));
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0 && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) {
    qov_log(QOV_LOG_ERROR, "Failed to lookup host for test: %s", qov_stor_strerror(r->clnt.error));
    return ls_bt_stor_test_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
  }
  rc = conflict_walk(r);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  r->own.clear();  // own locks never make a test fail
  if (rc < 0) return ls_bt_stor_test_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
  if (!r->scan.conflict) return ls_bt_stor_test_end(r, LS_STATUS_OK);
  ls_posix_val v;
  memcpy(&v, r->scan.val, sizeof v);
  ls_bt_stor_test_conflict(r, v.ref);
}

// ---- Blocking lock and cancel -------------------------------------------------------------

namespace {

// Queues the request that met a conflict. The queued key's path is looked
// up before the host record may be created: that is the first access to
// the tree in the request, and nothing may wait after a change (Q1). A new
// host record gets the next sequence of this start, so its key is known
// before it exists.
void do_blocking_lock_op(ls_bt_stor_req *r) {
  const ls_lock_info *li = lock_info(r);
  const char *name = ls_bt_stor_owner_name(r);
  taking_req t = taking_of(r);
  ls_host_id id = r->host_found ? r->host.id : ls_host_id{r->srv->epoch, r->srv->stor->next_host_seq};
  ls_posix_key k = key_of(li, id);
  void *item = qov_btree_lookup_vkey(blocking_tree(r), &r->clnt, &k, sizeof k);
  if (!item && r->clnt.status == QOV_STOR_CLNT_PENDING) return;
  if (!item && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) return fail(r);
  bool created;
  int rc = ls_bt_stor_host_lookup_create(r, name, &li->owner_addr, t.client_epoch, &created);
  QOV_ASSERT(rc != QOV_STOR_CLNT_PENDING);
  if (rc < 0) return fail(r);
  QOV_ASSERT(r->host.id.epoch == id.epoch && r->host.id.seq == id.seq && !(created && item));
  if (item) {
    log_posix(QOV_LOG_WARN, "Lock already queued", k);
    return end(r, LS_STATUS_QUEUED);
  }
  ls_opaque_ref ref;
  item = insert_with_items(r, blocking_tree(r), k, LS_BLOCKING_VAL_SIZE, created, &ref);
  if (!item) return;
  ls_blocking_val v{};
  v.epoch = r->srv->epoch;
  v.seq = r->srv->stor->next_queue_seq++;
  v.time_us = qov_time_real_us();
  v.type = ls_bt_lock_type(li->type);
  v.cb_addr = *t.cb_addr;
  v.ref = ref;
  memcpy(ls_item_value(item), &v, sizeof v);
  if (!created) ls_bt_stor_host_ref(r, name);
  log_posix(QOV_LOG_INFO, "Queueing lock", k);
  end(r, LS_STATUS_QUEUED);
}

}  // namespace

void ls_bt_stor_posix_blocking_brlock_lock(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_posix_blocking_brlock_lock>;
  r->clnt.cb_arg = r;
  if (lookup_and_walk(r) != 0) return;
  if (!r->scan.conflict) return do_lock_op(r);
  qov_log(QOV_LOG_DEBUG, "Found conflict");
  r->own.clear();
  do_blocking_lock_op(r);
}

void ls_bt_stor_posix_blocking_brlock_cancel(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_posix_blocking_brlock_cancel>;
  r->clnt.cb_arg = r;
  ls_posix_key k;
  void *item = find_exact(r, blocking_tree(r), "cancel", &k);
  if (!item) return;
  ls_blocking_val v = read_val<ls_blocking_val>(item);
  ls_bt_stor_host_unref(r, ls_bt_stor_owner_name(r));
  ls_bt_stor_opaque_release(r, v.ref);
  int rc = qov_btree_delete_vkey(blocking_tree(r), &r->clnt, &k, sizeof k);
  QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
  log_posix(QOV_LOG_DEBUG, "Cancelled", k);
  end(r, LS_STATUS_OK);
}

// ---- Free all and cancel all ------------------------------------------------------------

namespace {

// Lists the records of r->host (free all: posix_brlock; cancel all:
// posix_blocking_brlock, `what` tells).
template <bool kQueued>
int collect_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  ls_posix_key k = read_key(key, klen);
  (void)read_val<typename std::conditional<kQueued, ls_blocking_val, ls_posix_val>::type>(item);
  if (!same_host(r, k)) return 0;
  log_posix(QOV_LOG_DEBUG, kQueued ? "Add lock to cancel list" : "Add lock to del list", k);
  r->posix_list.push_back(k);
  return 0;
}

void collect_restart(ls_bt_stor_req *r) { r->posix_list.clear(); }

const ls_bt_walk_ops kCollectWalk = {collect_visit<false>, collect_restart};
const ls_bt_walk_ops kCollectQueuedWalk = {collect_visit<true>, collect_restart};

// Deletes the listed records of `t` with one host reference each and their
// opaque blocks: 0, or the store error that dropped the rest of the list.
template <typename V>
uint32_t delete_listed(ls_bt_stor_req *r, qov_btree *t, const char *name, const char *fail_text,
                       const char *done_text) {
  for (const ls_posix_key &k : r->posix_list) {
    void *item = qov_btree_lookup_vkey(t, &r->clnt, &k, sizeof k);
    QOV_ASSERT(item || r->clnt.status != QOV_STOR_CLNT_PENDING);  // (Q1) the walk holds its leaf
    if (!item) {
      if (fail_text) qov_log(QOV_LOG_ERROR, "%s", fail_text);
      r->posix_list.clear();
      return ls_bt_stor_req_error(r);
    }
    V v = read_val<V>(item);
    ls_bt_stor_host_unref(r, name);
    ls_bt_stor_opaque_release(r, v.ref);
    int rc = qov_btree_delete_vkey(t, &r->clnt, &k, sizeof k);
    QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
    log_posix(QOV_LOG_INFO, done_text, k);
  }
  r->posix_list.clear();
  return 0;
}

}  // namespace

ls_bt_walk_part ls_bt_stor_posix_brlock_collect(ls_bt_stor_req *r) {
  return {posix_tree(r), nullptr, 0, false, &kCollectWalk};
}

uint32_t ls_bt_stor_posix_brlock_free_all(ls_bt_stor_req *r, const char *name) {
  return delete_listed<ls_posix_val>(r, posix_tree(r), name, "Failed to delete lock in free_all", "Delete lock");
}

// The walk of the whole queue and the deletes in one run without a wait
// (ls_bt_stor_walk W2), as free all does.
void ls_bt_stor_posix_blocking_brlock_cancel_all(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_posix_blocking_brlock_cancel_all>;
  r->clnt.cb_arg = r;
  const char *name = ls_bt_stor_owner_name(r);
  int rc = ls_bt_stor_host_lookup(r, name);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
  rc = ls_bt_stor_walk(r, blocking_tree(r), nullptr, 0, &kCollectQueuedWalk);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return fail(r);
  uint32_t err = delete_listed<ls_blocking_val>(r, blocking_tree(r), name, nullptr, "Remove lock from queue");
  end(r, err ? LS_STATUS_FAILED : LS_STATUS_OK, err);
}
