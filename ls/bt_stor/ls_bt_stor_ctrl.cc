// The control search and removal of Windows locks (see ls_bt_stor_ctrl.h).
#include "ls/bt_stor/ls_bt_stor_ctrl.h"

#include <string.h>

#include <algorithm>

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/bt_stor/ls_bt_stor_format.h"
#include "ls/bt_stor/ls_bt_stor_req.h"
#include "ls/bt_stor/ls_bt_stor_win.h"
#include "ls/ls.h"
#include "ls/ls_rpc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "stor/qov_btree.h"

namespace {

qov_btree *win_tree(ls_bt_stor_req *r) { return ls_bt_stor_win_brlock_btree(r->srv); }
qov_btree *hosts_tree(ls_bt_stor_req *r) { return ls_bt_stor_hosts_btree(r->srv); }

// The epoch goes in the high 32 bits and the sequence in the low 32 bits. For example, epoch 3 and
// seq 5 give 0x0000000300000005, the key of hosts_by_id.
uint64_t host_word(uint32_t epoch, uint32_t seq) { return uint64_t(epoch) << 32 | seq; }

// A visited host record: its name (the key, with its NUL) and value.
ls_bt_stor_req::host_entry read_host(const void *key, uint32_t klen, const void *item) {
  // Host keys are names of 1 to LS_NAME_MAX bytes, and each value holds at least a whole
  // ls_host_rec.
  QOV_ASSERT(klen >= 1 && klen <= LS_NAME_MAX && ls_item_vlen(item) >= sizeof(ls_host_rec));
  ls_bt_stor_req::host_entry e{std::string(static_cast<const char *>(key), klen), {}};
  memcpy(&e.rec, ls_item_value(item), sizeof e.rec);
  return e;
}

// ---- Search --------------------------------------------------------------------------

struct __attribute__((packed)) search_cookie {
  // The last key of a full page, which the client sends back to resume. The struct is packed so
  // its bytes are the wire cookie exactly, and the static_assert ties its size to
  // LS_SEARCH_COOKIE_SIZE.
  ls_win_key key;
  uint8_t zero[3];
  uint32_t key_len;
};
static_assert(sizeof(search_cookie) == LS_SEARCH_COOKIE_SIZE);

const ls_ctrl_search_req *search_req(const ls_bt_stor_req *r) {
  return static_cast<const ls_ctrl_search_req *>(r->req->data);
}
// The client's batch is capped at LS_SEARCH_BATCH_MAX. A batch of 0 stops at the first lock,
// giving an empty page with more set and a zeroed cookie key.
uint32_t batch_of(const ls_bt_stor_req *r) { return std::min(search_req(r)->batch, LS_SEARCH_BATCH_MAX); }
uint64_t filter_of(const ls_bt_stor_req *r) {
  const ls_ctrl_search_filter &f = search_req(r)->filter;
  // 0 means no filter, so a file id of 0 cannot be searched for alone.
  return (f.flags & LS_SEARCH_FILTER_BY_FILE) ? f.file_id : 0;
}

// The key behind which the page starts, from the request's cookie: false
// without one or with a bad one (logged when `log`).
bool cookie_key(const ls_bt_stor_req *r, ls_win_key *k, bool log) {
  const ls_ctrl_search_req *m = search_req(r);
  if (m->cookie_len == 0) return false;
  if (m->cookie_len != sizeof(search_cookie)) {
    if (log) {
      qov_log(QOV_LOG_ERROR, "Invalid cookie size: %u, expected: %zu", m->cookie_len, sizeof(search_cookie));
      qov_log(QOV_LOG_ERROR, "Failed to parse search cookie");
    }
    return false;
  }
  search_cookie c;
  // The cookie is copied out of the request at cookie_off, so its alignment in the message does
  // not matter.
  memcpy(&c, static_cast<const char *>(r->req->data) + m->cookie_off, sizeof c);
  if (c.key_len != LS_WIN_KEY_SIZE) {
    if (log) {
      qov_log(QOV_LOG_ERROR, "Invalid key size in cookie: %u, expected: %zu", c.key_len, size_t(LS_WIN_KEY_SIZE));
      qov_log(QOV_LOG_ERROR, "Failed to parse search cookie");
    }
    return false;
  }
  *k = c.key;
  if (log) ls_bt_win_log(QOV_LOG_DEBUG, "Resuming search from cookie with key", *k, nullptr);
  return true;
}

int host_map_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  ls_bt_stor_req::host_entry e = read_host(key, klen, item);
  // The try_emplace result is checked because a second record with the same id would hide one
  // host's name.
  bool fresh = r->hosts_by_id.try_emplace(host_word(e.rec.id.epoch, e.rec.id.seq), std::move(e)).second;
  QOV_ASSERT(fresh);  // host ids are unique
  return 0;
}

// The walk may start a tree over; clearing here keeps a second pass from tripping the uniqueness
// assertion.
void host_map_restart(ls_bt_stor_req *r) { r->hosts_by_id.clear(); }

int page_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  ls_win_key k = ls_bt_win_read_key(key, klen);
  ls_win_lock l;
  ls_bt_win_read_lock(item, &l);
  // The full-batch check comes before last_key is recorded. A page stops only when one more key
  // exists, so `more` is never set on an exhausted tree, and last_key stays the last lock put into
  // the page.
  if (r->found.size() == batch_of(r)) {
    r->more = true;  // left for the next page
    return 1;
  }
  r->last_key = k;
  r->last_key_set = true;
  uint64_t filter = filter_of(r);
  // A lock skipped by the filter still moves last_key forward, so a resumed page never rescans it.
  if (filter != 0 && filter != k.file_id) return 0;
  ls_bt_win_log(QOV_LOG_DEBUG, "Found Windows BRLock", k, &l.hdr);
  r->found.push_back({k, l.hdr});
  return 0;
}

void page_restart(ls_bt_stor_req *r) {
  r->found.clear();
  r->more = false;
  r->last_key_set = false;
}

const ls_bt_walk_ops kHostMapWalk = {host_map_visit, host_map_restart};
const ls_bt_walk_ops kPageWalk = {page_visit, page_restart};

// Both maps are emptied before the request ends, so no host names or found locks outlive it.
void search_end(ls_bt_stor_req *r, uint32_t status, uint32_t err) {
  r->hosts_by_id.clear();
  r->found.clear();
  ls_bt_stor_req_end(r, status, err);
}

// The reply of the page in place of the failure reply the handler made.
// False when it cannot be had.
bool search_reply(ls_bt_stor_req *r) {
  // Reply layout: header, n entries, host names, then the cookie when the page is full. For
  // example, 2 entries with names of 5 and 7 bytes on a full page take LS_SEARCH_REPLY_SIZE + 2
  // entries + 12 + LS_SEARCH_COOKIE_SIZE.
  uint32_t n = uint32_t(r->found.size());
  bool full = n == batch_of(r);
  uint32_t names = 0;
  for (const auto &f : r->found) {
    auto it = r->hosts_by_id.find(host_word(f.key.host_epoch, f.key.host_seq));
    if (it != r->hosts_by_id.end()) names += uint32_t(it->second.name.size());
  }
  uint32_t size = LS_SEARCH_REPLY_SIZE + uint32_t(sizeof(ls_ctrl_search_entry)) * n + names +
                  (full ? LS_SEARCH_COOKIE_SIZE : 0);
  ls_req *req = r->req;
  // The handler's failure reply is put back when allocation fails, so the request still answers;
  // it is freed only once the new reply exists.
  qov_rpc_msg *failure = req->reply;
  if (!ls_alloc_response(req, size)) {
    req->reply = failure;
    return false;
  }
  qov_free_msg(failure);
  auto *buf = static_cast<uint8_t *>(req->reply->buf);
  auto *head = reinterpret_cast<ls_ctrl_search_reply *>(buf);
  head->status = LS_STATUS_OK;
  head->count = n;
  head->more = r->more;
  head->entries_size = uint32_t(sizeof(ls_ctrl_search_entry)) * n;
  head->entries_off = n ? LS_SEARCH_REPLY_SIZE : 0;
  uint32_t name_at = LS_SEARCH_REPLY_SIZE + head->entries_size;
  for (uint32_t i = 0; i < n; i++) {
    const auto &f = r->found[i];
    ls_ctrl_search_entry e{};
    e.epoch = f.hdr.epoch;
    e.lock_id = f.hdr.lock_id;
    e.file_id = f.key.file_id;
    e.owner_id = f.key.owner_id;
    e.start = f.key.start;
    e.len = f.key.len;
    e.type = f.key.type;
    e.semantics = LS_SEM_WINDOWS;
    e.refcnt = f.hdr.refcnt;
    e.acquired_us = f.hdr.acquired_us;
    e.updated_us = f.hdr.updated_us;
    auto it = r->hosts_by_id.find(host_word(f.key.host_epoch, f.key.host_seq));
    // A lock with no host record is still listed, with its name and address fields left zero.
    if (it == r->hosts_by_id.end()) {
      ls_bt_win_log(QOV_LOG_ERROR, "Found orphaned Windows BRLock without host name", f.key, nullptr);
    } else {
      const ls_bt_stor_req::host_entry &h = it->second;
      e.name_len = uint32_t(h.name.size());
      e.name_off = name_at;
      e.owner_addr = h.rec.addr;
      e.client_epoch = h.rec.client_epoch;
      memcpy(buf + name_at, h.name.data(), h.name.size());
      name_at += e.name_len;
    }
    memcpy(buf + LS_SEARCH_REPLY_SIZE + sizeof e * i, &e, sizeof e);
  }
  if (full) {
    search_cookie c{};
    if (r->last_key_set) c.key = r->last_key;
    c.key_len = LS_WIN_KEY_SIZE;
    head->cookie_len = LS_SEARCH_COOKIE_SIZE;
    head->cookie_off = name_at;
    memcpy(buf + name_at, &c, sizeof c);
  }
  return true;
}

}  // namespace

// Phase 0 reads the cookie (and logs what is wrong with it) once; the
// walks keep their places across waits.
void ls_bt_stor_ctrl_search_locks(ls_bt_stor_req *r) {
  // A storage read that suspends calls this function again through the reenter callback, with the
  // phase and walk places kept in r.
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_ctrl_search_locks>;
  r->clnt.cb_arg = r;
  ls_win_key from;
  // The cookie is parsed on every entry, because `from` is local, but it is logged only on the
  // first.
  bool resume = cookie_key(r, &from, r->phase == 0);
  r->phase = 1;
  const ls_bt_walk_part parts[] = {
      {hosts_tree(r), nullptr, 0, false, &kHostMapWalk},
      {win_tree(r), resume ? &from : nullptr, resume ? LS_WIN_KEY_SIZE : 0, resume, &kPageWalk},
  };
  // The host map is built first, so every lock on the page can be given its name when the reply is
  // built.
  int rc = ls_bt_stor_walk_seq(r, parts, 2);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return search_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
  // Only the reply's allocation can fail here, reported as out of memory.
  if (!search_reply(r)) return search_end(r, LS_STATUS_FAILED, QOV_STOR_ERR_NOMEM);
  search_end(r, LS_STATUS_OK, 0);
}

// ---- Removal -------------------------------------------------------------------------

namespace {

const ls_ctrl_remove_req *remove_req(const ls_bt_stor_req *r) {
  return static_cast<const ls_ctrl_remove_req *>(r->req->data);
}

// The lock carrying the brlock id into r->last_key.
int find_lock_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  ls_win_key k = ls_bt_win_read_key(key, klen);
  ls_win_lock l;
  ls_bt_win_read_lock(item, &l);
  const ls_ctrl_remove_req *m = remove_req(r);
  // The win tree is scanned in full by lock id; the first match stops the walk with its key in
  // last_key.
  if (l.hdr.epoch != m->epoch || l.hdr.lock_id != m->lock_id) return 0;
  r->last_key = k;
  r->last_key_set = true;
  return 1;
}

void find_lock_restart(ls_bt_stor_req *r) { r->last_key_set = false; }

// Its host record into r->hosts_by_id (then its only entry).
int find_host_visit(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item) {
  // When no lock matched, the host walk stops at its first record.
  if (!r->last_key_set) return 1;  // nothing to look for
  ls_bt_stor_req::host_entry e = read_host(key, klen, item);
  if (e.rec.id.epoch != r->last_key.host_epoch || e.rec.id.seq != r->last_key.host_seq) return 0;
  r->hosts_by_id.emplace(host_word(e.rec.id.epoch, e.rec.id.seq), std::move(e));
  return 1;
}

const ls_bt_walk_ops kFindLockWalk = {find_lock_visit, find_lock_restart};
const ls_bt_walk_ops kFindHostWalk = {find_host_visit, host_map_restart};

}  // namespace

void ls_bt_stor_ctrl_remove_brlock(ls_bt_stor_req *r) {
  r->clnt.cb = ls_bt_stor_reenter<ls_bt_stor_ctrl_remove_brlock>;
  r->clnt.cb_arg = r;
  const ls_bt_walk_part parts[] = {
      {win_tree(r), nullptr, 0, false, &kFindLockWalk},
      {hosts_tree(r), nullptr, 0, false, &kFindHostWalk},
  };
  int rc = ls_bt_stor_walk_seq(r, parts, 2);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return ls_bt_stor_req_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
  const ls_ctrl_remove_req *m = remove_req(r);
  if (!r->last_key_set) {
    qov_log(QOV_LOG_INFO, "Lock not found: epoch=%u, lock_id=%lu", m->epoch, (unsigned long)m->lock_id);
    return ls_bt_stor_req_end(r, LS_STATUS_NOT_FOUND, QOV_STOR_ERR_NOT_FOUND);
  }
  const ls_win_key k = r->last_key;
  const char *name = nullptr;
  // A missing host record does not block the removal; the lock is deleted with a null name.
  if (r->hosts_by_id.empty())
    qov_log(QOV_LOG_INFO, "Host not found for epoch=%u, id=%u", k.host_epoch, k.host_seq);
  else
    name = r->hosts_by_id.begin()->second.name.c_str();
  ls_bt_win_log(QOV_LOG_WARN, "Deleting lock via control command", k, nullptr);
  void *item = qov_btree_lookup_vkey(win_tree(r), &r->clnt, &k, sizeof k);
  QOV_ASSERT(item);  // (Q1) the walk holds its leaf
  ls_bt_stor_windows_brlock_delete(r, name, k, item);
  // The host entry is cleared before the request ends, as search_end does for searches.
  r->hosts_by_id.clear();
  ls_bt_stor_req_end(r, LS_STATUS_OK, 0);
}
