// Share-mode reservations (see ls_bt_stor_share.h).
#include "ls/bt_stor/ls_bt_stor_share.h"

#include <string.h>

#include <string>

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/bt_stor/ls_bt_stor_format.h"
#include "ls/bt_stor/ls_bt_stor_hosts.h"
#include "ls/ls.h"
#include "ls/ls_rpc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/time.h"
#include "stor/qov_btree.h"

namespace {

// Keeps share-mode reservations in one tree whose keys hold the file id, the owner's host id and
// the owner handle. Share looks up the owner's host, walks the file's reservations for conflicting
// bits, then creates or updates the request's reservation; unshare looks up the host and the key,
// then drops one host reference and deletes the record. Free all is two calls: the collect part
// joins the caller's walk sequence and fills share_list with the keys of r->host's reservations,
// then ls_bt_stor_sharelocks_free_all deletes each one. Each reservation holds one reference on
// its host record.
qov_btree *share_tree(ls_bt_stor_req *r) { return ls_bt_stor_sharemode_locks_btree(r->srv); }

const ls_share_req *share_req(const ls_bt_stor_req *r) { return static_cast<const ls_share_req *>(r->req->data); }
const char *owner_name(const ls_bt_stor_req *r) {
  return static_cast<const char *>(r->req->data) + share_req(r)->si.name_off;
}

// The key of the request's reservation for host `id`; its length.
uint32_t key_of(const ls_bt_stor_req *r, const ls_host_id &id, ls_share_key *k) {
  // The key is LS_SHARE_KEY_HDR bytes plus the handle, so a handle of 1000 bytes gives a key of
  // LS_SHARE_KEY_HDR + 1000 bytes.
  const ls_share_info &si = share_req(r)->si;
  k->file_id = si.file_id;
  k->host_epoch = id.epoch;
  k->host_seq = id.seq;
  k->handle_len = uint16_t(si.handle_len);
  memcpy(k->handle, static_cast<const char *>(r->req->data) + si.handle_off, si.handle_len);
  return LS_SHARE_KEY_HDR + si.handle_len;
}

// A visited key: at least its fixed part, at most a handle of 2048 bytes.
ls_share_key read_key(const void *key, uint32_t klen) {
  QOV_ASSERT(klen >= LS_SHARE_KEY_HDR && klen <= LS_SHARE_KEY_MAX);
  ls_share_key k;
  memcpy(&k, key, klen);
  // The handle length stored in the key must account for every byte after the fixed part.
  QOV_ASSERT(LS_SHARE_KEY_HDR + k.handle_len == klen);
  return k;
}

ls_share_val read_val(const void *item) {
  QOV_ASSERT(ls_item_vlen(item) >= LS_SHARE_VAL_SIZE);
  ls_share_val v;
  memcpy(&v, ls_item_value(item), sizeof v);
  return v;
}

void log_share(int level, const char *what, const ls_share_key &k) {
  qov_log(level, "%s: host_id=%u.%u, file_id=%lu, owner_handle_len=%u", what, k.host_epoch, k.host_seq,
          (unsigned long)k.file_id, k.handle_len);
}

void end(ls_bt_stor_req *r, uint32_t status, uint32_t err = 0) { ls_bt_stor_req_end(r, status, err); }
// Ends with 10 and the client's error, or an I/O error when the client carries none.
void fail(ls_bt_stor_req *r) { end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r)); }


// ---- Conflict walk -----------------------------------------------------------------------

int conflict_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  const ls_share_info &si = share_req(r)->si;
  ls_share_key k = read_key(key, klen);
  ls_share_val v = read_val(item);
  // Returning 1 ends the walk at the first key of another file; the walk began at this file's id.
  if (k.file_id != si.file_id) return 1;
  if (QOV_LOG_ENABLED(QOV_LOG_TRACE)) log_share(QOV_LOG_TRACE, "Check for share lock conflict", k);
  // A conflict is any overlap of the request's access bits with the record's mode bits, or of the
  // request's mode bits with the record's access bits. For example, access 1 against mode 1
  // conflicts, while access 1 and mode 0 against mode 2 and access 0 does not.
  if (((si.access & v.mode) | (si.mode & v.access)) == 0) return 0;
  qov_log(QOV_LOG_INFO,
          "Found conflicting share lock: host_id=%u.%u, file_id=%lu, owner_handle_len=%u, brlock_id=%u.%lu, "
          "mode=%u, access=%u",
          k.host_epoch, k.host_seq, (unsigned long)k.file_id, k.handle_len, v.epoch, (unsigned long)v.seq, v.mode,
          v.access);
  // Read by ls_bt_stor_sharemode_lock once the walk returns 0.
  r->scan.conflict = true;
  return 1;
}

// Only a pass without a wait counts (W2), so each new pass forgets an earlier conflict.
void conflict_restart(ls_bt_stor_req *r) { r->scan.conflict = false; }

const ls_bt_walk_ops kConflictWalk = {conflict_visit, conflict_restart};

int conflict_walk(ls_bt_stor_req *r) {
  uint64_t file = share_req(r)->si.file_id;
  return ls_bt_stor_walk(r, share_tree(r), &file, sizeof file, &kConflictWalk);
}

// The second step of share, after a walk without conflict. Waits for
// nothing (Q1): the host lookup holds the host record's path, the walk
// the leaf of the reservation's key.
void create_share_lock_entry(ls_bt_stor_req *r) {
  const ls_share_info &si = share_req(r)->si;
  const char *name = owner_name(r);
  bool created;
  // This cannot pend because the host lookup in ls_bt_stor_sharemode_lock already brought in the
  // host record's path.
  int rc = ls_bt_stor_host_lookup_create(r, name, &si.owner_addr, 0, &created);
  QOV_ASSERT(rc != QOV_STOR_CLNT_PENDING);
  if (rc < 0) return fail(r);
  ls_share_key k;
  uint32_t klen = key_of(r, r->host.id, &k);
  void *item = qov_btree_lookup_vkey(share_tree(r), &r->clnt, &k, klen);
  QOV_ASSERT(item || r->clnt.status != QOV_STOR_CLNT_PENDING);
  // Not found is the usual case for a new reservation; any other error undoes a host just created
  // before ending with 10.
  if (!item && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) {
    uint32_t err = ls_bt_stor_req_error(r);
    if (created) ls_bt_stor_host_unref(r, name);
    return end(r, LS_STATUS_FAILED, err);
  }
  // A new reservation gets the same time as created_us and updated_us.
  uint64_t now = qov_time_real_us();
  ls_share_val v{};
  if (item) {
    QOV_ASSERT(!created);  // a new host has no reservations
    v = read_val(item);
    // An update keeps the epoch, seq and created_us it read and replaces only the time and the
    // bits.
    item = qov_btree_modify_vkey(share_tree(r), &r->clnt, &k, klen, 0);
    QOV_ASSERT(item);
    qov_log(QOV_LOG_DEBUG, "Update share lock: file_id=%lu", (unsigned long)k.file_id);
  } else {
    item = qov_btree_insert_vkey(share_tree(r), &r->clnt, &k, klen, LS_SHARE_VAL_SIZE);
    QOV_ASSERT(item);
    // Zeroes the whole value, because the copy below stops before spare.
    memset(ls_item_value(item), 0, LS_SHARE_VAL_SIZE);
    v.epoch = r->srv->epoch;
    v.seq = r->srv->stor->next_share_seq++;
    v.created_us = now;
    log_share(QOV_LOG_INFO, "Create share lock", k);
    // One reference a reservation: replacing the bits of one takes none.
    if (!created) ls_bt_stor_host_ref(r, name);
  }
  v.updated_us = now;
  v.access = uint8_t(si.access);
  v.mode = uint8_t(si.mode);
  memcpy(ls_item_value(item), &v, offsetof(ls_share_val, spare));
  end(r, LS_STATUS_OK);
}

}  // namespace

void ls_bt_stor_sharemode_lock(ls_bt_stor_req *r) {
  // Each re-entry runs again from the host lookup; blocks the client already holds let those steps
  // pass without waiting.
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_sharemode_lock>;
  r->clnt.cb_arg = r;
  int rc = ls_bt_stor_host_lookup(r, owner_name(r));
  if (rc == QOV_STOR_CLNT_PENDING) return;
  // A host that is not found is fine here, since create_share_lock_entry creates it.
  if (rc < 0 && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) return fail(r);
  rc = conflict_walk(r);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return fail(r);
  if (r->scan.conflict) return end(r, LS_STATUS_CONFLICT);
  create_share_lock_entry(r);
}

// Its lookups come first and bring in every block it changes.
void ls_bt_stor_sharemode_unlock(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_sharemode_unlock>;
  r->clnt.cb_arg = r;
  const char *name = owner_name(r);
  int rc = ls_bt_stor_host_lookup(r, name);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  // An owner without a host record has no reservation, so the answer is 9 (not found).
  if (rc < 0) return end(r, LS_STATUS_NOT_FOUND, ls_bt_stor_req_error(r));
  ls_share_key k;
  uint32_t klen = key_of(r, r->host.id, &k);
  void *item = qov_btree_lookup_vkey(share_tree(r), &r->clnt, &k, klen);
  if (!item && r->clnt.status == QOV_STOR_CLNT_PENDING) return;
  if (!item) {
    uint32_t err = ls_bt_stor_req_error(r);
    // A missing key answers 9; any other error answers 10.
    return end(r, err == QOV_STOR_ERR_NOT_FOUND ? LS_STATUS_NOT_FOUND : LS_STATUS_FAILED, err);
  }
  log_share(QOV_LOG_INFO, "Found share lock to remove", k);
  ls_bt_stor_host_unref(r, name);
  rc = qov_btree_delete_vkey(share_tree(r), &r->clnt, &k, klen);
  QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
  end(r, LS_STATUS_OK);
}

// ---- Free all ---------------------------------------------------------------------------

namespace {

int collect_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  ls_share_key k = read_key(key, klen);
  ls_share_val v = read_val(item);
  // Precondition: r->host holds the owner's record, because the whole tree is walked and only that
  // host's keys are kept.
  if (k.host_epoch != r->host.id.epoch || k.host_seq != r->host.id.seq) return 0;
  qov_log(QOV_LOG_INFO,
          "Add share lock to del list: key_sz %u host_id=%u.%u, file_id=%lu, owner_handle_len=%u, brlock_id=%u.%lu, "
          "mode=%u, access=%u",
          klen, k.host_epoch, k.host_seq, (unsigned long)k.file_id, k.handle_len, v.epoch, (unsigned long)v.seq,
          v.mode, v.access);
  // Copies the raw key bytes so they can be deleted after the walk ends.
  r->share_list.emplace_back(static_cast<const char *>(key), klen);
  return 0;
}

void collect_restart(ls_bt_stor_req *r) {
  qov_log(QOV_LOG_DEBUG, "Prepare free all list");
  // Clearing the list keeps a repeated pass (W2) from adding the same keys twice.
  r->share_list.clear();
}

const ls_bt_walk_ops kCollectWalk = {collect_visit, collect_restart};

}  // namespace

ls_bt_walk_part ls_bt_stor_sharelocks_collect(ls_bt_stor_req *r) {
  // Starts at the tree's first key because the keys begin with the file id, so one host's
  // reservations can lie anywhere in the tree.
  return {share_tree(r), nullptr, 0, false, &kCollectWalk};
}

uint32_t ls_bt_stor_sharelocks_free_all(ls_bt_stor_req *r, const char *name) {
  for (const std::string &key : r->share_list) {
    uint32_t klen = uint32_t(key.size());
    void *item = qov_btree_lookup_vkey(share_tree(r), &r->clnt, key.data(), klen);
    QOV_ASSERT(item || r->clnt.status != QOV_STOR_CLNT_PENDING);  // (Q1) the walk holds its leaf
    // On failure the list is cleared and the store error is returned; deletions made before this
    // stay in the cache.
    if (!item) {
      r->share_list.clear();
      return ls_bt_stor_req_error(r);
    }
    // Drops one host reference per reservation, matching the one taken when the reservation was
    // created.
    ls_bt_stor_host_unref(r, name);
    int rc = qov_btree_delete_vkey(share_tree(r), &r->clnt, key.data(), klen);
    QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
    log_share(QOV_LOG_INFO, "Deleted share lock", read_key(key.data(), klen));
  }
  r->share_list.clear();
  return 0;
}
