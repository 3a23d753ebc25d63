/*
 * Implements the lock operations as synchronous requests. Each builds a request of a fixed struct
 * followed by variable parts (owner host name, opaque items, share handle or search cookie),
 * located by offsets stored in the fixed part. run_call sends it and blocks; a handler then reads
 * the reply on the loop and passes results back through a small context on the caller's stack,
 * which stays valid because run_call waits for the call to end. Status-only replies share one
 * handler that reports the server's status; test, search and free-all have their own.
 */
#include "client/ls_client_ops.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "client/ls_resolver.h"
#include "qov_rpc/rpc.h"

namespace {

// ---- Running a request ------------------------------------------------------------------------

// Runs `msg` (taken) for `fs_id` with `handler`; 0 when the call is done,
// else -1 with `fail` logged (when given).
int run_call(ls_client *c, uint64_t fs_id, qov_rpc_msg *msg, ls_resp_handler_fn handler, void *ctx,
             const char *fail) {
  // Lives on this frame; ls_call_wait returns only after the loop has ended the call.
  struct ls_call call;
  ls_call_init(&call, c, fs_id);
  call.handler = handler;
  call.ctx = ctx;
  ls_call(msg, &call);
  ls_call_wait(&call);
  // Only done counts as success; header, transport and handler errors have already turned the
  // state into failed.
  int rc = call.state == LS_CALL_DONE ? 0 : -1;
  if (rc < 0 && fail) LS_LOG(LS_LOG_ERROR, "%s", fail);
  // Runs on both outcomes to release the connection reference.
  ls_call_fini(&call);
  return rc;
}

// Reads a native-order 32-bit word at any offset, aligned or not.
uint32_t get_u32(const uint8_t *p, uint32_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}

// The reply's ls_status (at 32): 0, or -EPROTO when the reply cannot hold it.
int reply_status(qov_rpc_msg *req, uint32_t *status) {
  uint32_t size;
  const uint8_t *r = ls_call_reply(req, &size);
  // The status sits at 32, so a reply needs at least 36 bytes; a header-only reply of 32 bytes is
  // rejected.
  if (size < offsetof(ls_status_reply, status) + 4) {
    LS_LOG(LS_LOG_ERROR, "Reply of %u bytes holds no status", size);
    return -EPROTO;
  }
  *status = get_u32(r, offsetof(ls_status_reply, status));
  return 0;
}

struct status_ctx {
  const char *what;  // "Lock response", ...
  uint32_t *status;  // may be NULL
};

// Reply handler of every request answered with a status only.
int status_resp_handler(struct ls_call *call, qov_rpc_msg *req) {
  auto *sc = static_cast<status_ctx *>(call->ctx);
  uint32_t st;
  int rc = reply_status(req, &st);
  if (rc < 0) return rc;
  LS_LOG(LS_LOG_DEBUG, "%s: stat %d", sc->what, int(st));
  // A non-zero status still makes a done call: the server answered, and the caller judges the
  // status.
  if (sc->status) *sc->status = st;
  return 0;
}

// ---- Writing requests -------------------------------------------------------------------------

// The size of a request, or 0 (logged) when it cannot be sent.
uint32_t request_size(uint64_t size, uint32_t opaque_cnt) {
  // Both limits return 0, which every builder treats as "don't send".
  if (opaque_cnt > LS_OPAQUE_MAX_ITEMS) {
    LS_LOG(LS_LOG_ERROR, "Too many opaque items: %u (at most %u)", opaque_cnt, LS_OPAQUE_MAX_ITEMS);
    return 0;
  }
  // Sizes are summed in 64 bits, so a large name, item or handle length cannot wrap before this
  // check.
  if (size > LS_MAX_MSG_SIZE) {
    LS_LOG(LS_LOG_ERROR, "Request of %lu bytes is larger than %u", (unsigned long)size, LS_MAX_MSG_SIZE);
    return 0;
  }
  return uint32_t(size);
}

// A null name goes out as an empty string; the count includes the NUL, so it is at least 1.
uint64_t name_size(const char *name) { return uint64_t(strlen(name ? name : "")) + 1; }

uint64_t opaque_size(uint32_t n, const ls_opaque *o) {
  uint64_t sum = 0;
  // Each item costs an 8-byte descriptor plus its data.
  for (uint32_t i = 0; i < n; i++) sum += 8 + o[i].len;
  return sum;
}

// Writes `name` and its NUL at `off`; the offset behind it.
uint32_t put_name(uint8_t *m, uint32_t off, const char *name) {
  uint32_t n = uint32_t(name_size(name));
  memcpy(m + off, name ? name : "", n);
  return off + n;
}

// The lock description at 32, with the owner name at `name_off`.
void put_lock_info(uint8_t *m, uint64_t fs_id, const ls_lock_owner *o, const ls_lock_range *r, uint32_t name_off) {
  // Built in a zeroed local and copied in, so unset fields go out as zero and the buffer needs no
  // alignment.
  ls_lock_info li{};
  li.name_len = uint32_t(name_size(o->host_name));
  li.name_off = name_off;
  li.owner_addr = o->addr;
  li.fs_id = fs_id;
  li.file_id = r->file_id;
  li.owner_id = o->owner_id;
  li.start = r->start;
  li.len = r->len;
  li.type = r->type;
  li.semantics = r->semantics;
  // ls_test_req's offset of li is used for every request type built with this helper.
  memcpy(m + offsetof(ls_test_req, li), &li, sizeof li);
  put_name(m, name_off, o->host_name);
}

// The descriptors at `desc_off` and the items one after the other from
// `off`, the end of the owner name.
void opaque_args_to_tags(uint8_t *m, uint32_t desc_off, uint32_t off, uint32_t n, const ls_opaque *o) {
  for (uint32_t i = 0; i < n; i++) {
    // Each descriptor holds the item's length and its offset in the request.
    ls_opaque_desc d = {uint32_t(o[i].len), off};
    memcpy(m + desc_off + 8 * i, &d, sizeof d);
    if (o[i].len) memcpy(m + off, o[i].data, o[i].len);
    // Items are packed back to back: items of 3 and 5 bytes starting at 100 land at 100 and 103,
    // and the next free byte is 108.
    off += uint32_t(o[i].len);
  }
}

// A test, unlock or cancel request (no opaques), or NULL.
qov_rpc_msg *make_range_msg(uint32_t type, uint64_t fs_id, const ls_lock_owner *o, const ls_lock_range *r) {
  // The owner name directly follows the fixed ls_test_req.
  uint32_t size = request_size(sizeof(ls_test_req) + name_size(o->host_name), 0);
  qov_rpc_msg *msg = size ? ls_call_create_rpc_msg(type, size) : nullptr;
  if (msg) put_lock_info(static_cast<uint8_t *>(msg->buf), fs_id, o, r, sizeof(ls_test_req));
  return msg;
}

// A lock or blocking-lock request: the fixed part `fixed` long with the
// client epoch at `epoch_off` and the count before the descriptors.
qov_rpc_msg *make_lock_msg(uint32_t type, uint32_t fixed, uint32_t epoch_off, uint64_t fs_id, const ls_lock_owner *o,
                           const ls_lock_range *r, uint32_t n, const ls_opaque *ops) {
  uint32_t size = request_size(fixed + opaque_size(n, ops) + name_size(o->host_name), n);
  qov_rpc_msg *msg = size ? ls_call_create_rpc_msg(type, size) : nullptr;
  if (!msg) return nullptr;
  auto *m = static_cast<uint8_t *>(msg->buf);
  // Layout: fixed part, n 8-byte descriptors, owner name, then item data. Example: with a 64-byte
  // fixed part, 2 items and host "ab", the name is at 80 and the items start at 83.
  uint32_t name_off = fixed + 8 * n;
  put_lock_info(m, fs_id, o, r, name_off);
  memcpy(m + epoch_off, &o->client_epoch, 4);
  // The count is one byte; request_size has already capped n at LS_OPAQUE_MAX_ITEMS.
  m[epoch_off + 4] = uint8_t(n);
  opaque_args_to_tags(m, fixed, name_off + uint32_t(name_size(o->host_name)), n, ops);
  return msg;
}

qov_rpc_msg *make_share_msg(uint32_t type, const ls_share_owner *o, const ls_share_mode *sm) {
  // Without a handle pointer no handle bytes are sent, whatever handle_len says.
  uint64_t handle_len = o->handle ? o->handle_len : 0;
  uint32_t size = request_size(sizeof(ls_share_req) + name_size(o->host_name) + handle_len, 0);
  qov_rpc_msg *msg = size ? ls_call_create_rpc_msg(type, size) : nullptr;
  if (!msg) return nullptr;
  auto *m = static_cast<uint8_t *>(msg->buf);
  ls_share_info si{};  // the file-system id is not sent
  si.name_len = uint32_t(name_size(o->host_name));
  si.name_off = sizeof(ls_share_req);
  si.owner_addr = o->addr;
  si.file_id = sm->file_id;
  si.handle_len = uint32_t(handle_len);
  // The handle directly follows the owner name and its NUL.
  si.handle_off = si.name_off + si.name_len;
  si.mode = sm->mode;
  si.access = sm->access;
  memcpy(m + offsetof(ls_share_req, si), &si, sizeof si);
  put_name(m, si.name_off, o->host_name);
  if (handle_len) memcpy(m + si.handle_off, o->handle, handle_len);
  return msg;
}

int run_status(ls_client *c, uint64_t fs_id, qov_rpc_msg *msg, const char *what, uint32_t *status,
               const char *fail) {
  // A builder's null (size limit or allocation) ends the operation with -1 and nothing is sent.
  if (!msg) return -1;
  status_ctx sc = {what, status};
  return run_call(c, fs_id, msg, status_resp_handler, &sc, fail);
}

// ---- Test ------------------------------------------------------------------------------------

struct test_ctx {
  lock_test_res *res;
  uint32_t *opaque_cnt;
  ls_opaque **opaques;
};

void free_opaques(ls_opaque *o, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) free(o[i].data);
  free(o);
}

// Copies the holder's items of a test reply to the caller.
int copy_test_opaques(const uint8_t *r, uint32_t size, test_ctx *tc) {
  if (size < offsetof(ls_test_reply, opaque_cnt) + 1) {
    LS_LOG(LS_LOG_ERROR, "Test reply of %u bytes holds no opaque count", size);
    return -EPROTO;
  }
  // The count is a single byte of the reply.
  uint32_t n = r[offsetof(ls_test_reply, opaque_cnt)];
  // With no items, the outputs keep the zero count and null pointer ls_brlock_test set.
  if (n == 0) return 0;
  // ls_msg_bytes returns null when the descriptor array does not fit in the reply; the descriptors
  // are copied into an aligned local before ls_opaque_inside checks each item's range.
  const void *descs = ls_msg_bytes(r, size, offsetof(ls_test_reply, opaque), 8 * n);
  ls_opaque_desc d[LS_OPAQUE_MAX_ITEMS];
  if (descs) memcpy(d, descs, 8 * n);
  if (!descs || !ls_opaque_inside(r, size, d, n)) {
    LS_LOG(LS_LOG_ERROR, "Test reply's opaque items lie outside its %u bytes", size);
    return -EPROTO;
  }
  auto *out = static_cast<ls_opaque *>(calloc(n, sizeof(ls_opaque)));
  // An allocation failure part way frees the i items already copied and the array, so the caller
  // gets none.
  for (uint32_t i = 0; out && i < n; i++) {
    out[i].len = d[i].len;
    // A zero-length item still gets a 1-byte buffer, so data is non-null for every item returned.
    out[i].data = malloc(d[i].len ? d[i].len : 1);
    if (!out[i].data) {
      free_opaques(out, i);
      out = nullptr;
    } else {
      memcpy(out[i].data, r + d[i].off, d[i].len);
    }
  }
  if (!out) {
    LS_LOG(LS_LOG_ERROR, "Failed to allocate memory for opaques");
    return -ENOMEM;
  }
  *tc->opaque_cnt = n;
  *tc->opaques = out;
  return 0;
}

int ls_test_lock_resp_handler(struct ls_call *call, qov_rpc_msg *req) {
  auto *tc = static_cast<test_ctx *>(call->ctx);
  uint32_t st;
  int rc = reply_status(req, &st);
  if (rc < 0) return rc;
  LS_LOG(LS_LOG_DEBUG, "Test response: stat %d", int(st));
  // Only OK and CONFLICT are answers to a test; any other status fails the call with -EIO.
  if (st != LS_STATUS_OK && st != LS_STATUS_CONFLICT) {
    LS_LOG(LS_LOG_ERROR, "Unexpected test lock response status: %d", int(st));
    return -EIO;
  }
  *tc->res = lock_test_res{};  // the reply describes no conflicting lock
  // free is true only for an OK status.
  tc->res->free = st == LS_STATUS_OK;
  // Items are copied only when the caller asked for both count and array.
  if (!tc->opaque_cnt || !tc->opaques) return 0;
  uint32_t size;
  const uint8_t *r = ls_call_reply(req, &size);
  return copy_test_opaques(r, size, tc);
}

// ---- Search ----------------------------------------------------------------------------------

struct search_ctx {
  ls_search_cb cb;
  void *ctx;
};

void brlock_info_from_entry(const ls_ctrl_search_entry &e, ls_client_brlock_info *out) {
  out->owner_addr = e.owner_addr;
  out->owner_client_epoch = e.client_epoch;
  out->owner_id = e.owner_id;
  out->file_id = e.file_id;
  out->start = e.start;
  out->len = e.len;
  out->type = e.type;
  out->semantics = e.semantics;
  out->ls_epoch = e.epoch;
  out->lock_id = e.lock_id;
  out->client_epoch = e.client_epoch;
  out->acquired_us = e.acquired_us;
  out->refcnt = e.refcnt;
  out->updated_us = e.updated_us;
}

// The result of a search reply of status 0: 0, -EPROTO or -ENOMEM (res
// then released).
int read_search_result(const uint8_t *r, uint32_t size, ls_client_search_result *res) {
  ls_ctrl_search_reply h;
  memcpy(&h, r, sizeof h);
  // Set before the array exists; ls_client_search_result_free skips a null locks array, so freeing
  // after an early failure releases nothing.
  res->count = h.count;
  res->more = h.more;
  // Offsets of absent parts are not read.
  if (h.count > size / sizeof(ls_ctrl_search_entry) ||
      (h.count && !ls_msg_bytes(r, size, h.entries_off, h.count * uint32_t(sizeof(ls_ctrl_search_entry))))) {
    LS_LOG(LS_LOG_ERROR, "Search reply's %u entries at %u lie outside its %u bytes", h.count, h.entries_off, size);
    return -EPROTO;
  }
  // With cookie_len 0 the result is not checked, since the offset is then not read.
  auto *cookie = static_cast<const uint8_t *>(ls_msg_bytes(r, size, h.cookie_off, h.cookie_len));
  if (h.cookie_len && !cookie) {
    LS_LOG(LS_LOG_ERROR, "Search reply's cookie lies outside its %u bytes", size);
    return -EPROTO;
  }
  if (h.count) {
    res->locks = static_cast<ls_client_brlock_info *>(calloc(h.count, sizeof(ls_client_brlock_info)));
    if (!res->locks) {
      LS_LOG(LS_LOG_ERROR, "Failed to allocate memory for lock info array");
      return -ENOMEM;
    }
  }
  for (uint32_t i = 0; i < h.count; i++) {
    ls_ctrl_search_entry e;
    memcpy(&e, r + h.entries_off + i * sizeof e, sizeof e);
    brlock_info_from_entry(e, &res->locks[i]);
    // Entries without a name keep owner_host null.
    if (e.name_len == 0) continue;
    const char *name = ls_msg_name(r, size, e.name_off, e.name_len);
    // ls_msg_name returns null when the name is not inside the reply.
    if (!name) {
      LS_LOG(LS_LOG_ERROR, "Search reply's owner name of entry %u is not inside it", i);
      return -EPROTO;
    }
    res->locks[i].owner_host = strdup(name);
    // On failure the caller frees the entries built so far along with the array.
    if (!res->locks[i].owner_host) return -ENOMEM;
  }
  if (h.cookie_len) {
    res->cookie = malloc(h.cookie_len);
    if (!res->cookie) {
      LS_LOG(LS_LOG_ERROR, "Failed to allocate memory for cookie");
      return -ENOMEM;
    }
    memcpy(res->cookie, cookie, h.cookie_len);
    res->cookie_len = h.cookie_len;
  }
  return 0;
}

int ls_ctrl_search_win_brlocks_resp_handler(struct ls_call *call, qov_rpc_msg *req) {
  auto *sc = static_cast<search_ctx *>(call->ctx);
  uint32_t size;
  const uint8_t *r = ls_call_reply(req, &size);
  // The reply must reach through the cookie_off field before any header word is read.
  if (size < offsetof(ls_ctrl_search_reply, cookie_off) + 4) {
    LS_LOG(LS_LOG_ERROR, "Search reply of %u bytes is too short", size);
    // The callback hears of every outcome, with null results on failure.
    sc->cb(sc->ctx, nullptr, -EPROTO);
    return -EPROTO;
  }
  uint32_t st = get_u32(r, offsetof(ls_ctrl_search_reply, status));
  LS_LOG(LS_LOG_DEBUG, "Control search Windows brlocks response: stat %d, count %u", int(st),
         get_u32(r, offsetof(ls_ctrl_search_reply, count)));
  // A non-OK search status reaches the callback as -EIO, but the call itself counts as done, so
  // the operation returns 0.
  if (st != LS_STATUS_OK) {
    LS_LOG(LS_LOG_ERROR, "Control search Windows brlocks failed with status: %d", int(st));
    sc->cb(sc->ctx, nullptr, -EIO);
    return 0;
  }
  ls_client_search_result res{};
  int rc = read_search_result(r, size, &res);
  if (rc < 0) {
    ls_client_search_result_free(&res);
    sc->cb(sc->ctx, nullptr, rc);
    return rc;
  }
  sc->cb(sc->ctx, &res, 0);  // its allocations are the callback's now
  return 0;
}

// The reply is not read beyond the header checks done before handlers run.
int ls_free_all_resp_handler(struct ls_call *call, qov_rpc_msg *) {
  LS_LOG(LS_LOG_DEBUG, "Free all response for fs_id %lx", (unsigned long)call->fs_id);
  return 0;
}

}  // namespace

// ---- Operations --------------------------------------------------------------------------------

int ls_null_req(void) { return 0; }

int ls_brlock_test(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                   lock_test_res *res, uint32_t *opaque_cnt, ls_opaque **opaques) {
  // res is required; the opaque outputs are optional and reset first, so they read as none after
  // any failure.
  if (!res) {
    LS_LOG(LS_LOG_ERROR, "Can't process test lock request without lock_test_res");
    return -1;
  }
  if (opaque_cnt) *opaque_cnt = 0;
  if (opaques) *opaques = nullptr;
  qov_rpc_msg *msg = make_range_msg(LS_TEST_REQ, fs_id, owner, range);
  if (!msg) return -1;
  test_ctx tc = {res, opaque_cnt, opaques};
  return run_call(c, fs_id, msg, ls_test_lock_resp_handler, &tc, "Failed to send test request");
}

int ls_brlock_take(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                   uint32_t opaque_cnt, const ls_opaque *opaques, uint32_t *status) {
  // The fixed size and the client epoch's offset come from ls_lock_req; the opaque count follows
  // the epoch.
  qov_rpc_msg *msg = make_lock_msg(LS_LOCK_REQ, sizeof(ls_lock_req), offsetof(ls_lock_req, client_epoch), fs_id,
                                   owner, range, opaque_cnt, opaques);
  return run_status(c, fs_id, msg, "Lock response", status, "Failed to send lock request");
}

int ls_blocking_brlock_take(ls_client *c, uint64_t fs_id, const ls_addr *cb_addr, const ls_lock_owner *owner,
                            const ls_lock_range *range, uint32_t opaque_cnt, const ls_opaque *opaques,
                            uint32_t *status) {
  qov_rpc_msg *msg = make_lock_msg(LS_BLOCKING_LOCK_REQ, sizeof(ls_blocking_lock_req),
                                   offsetof(ls_blocking_lock_req, client_epoch), fs_id, owner, range, opaque_cnt,
                                   opaques);
  // The callback address is the one field the shared builder does not write, so it is copied in
  // afterwards.
  if (msg) memcpy(static_cast<uint8_t *>(msg->buf) + offsetof(ls_blocking_lock_req, cb_addr), cb_addr, sizeof *cb_addr);
  return run_status(c, fs_id, msg, "Blocking lock response", status, "Failed to send blocking lock request");
}

int ls_brlock_free(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                   uint32_t *status) {
  return run_status(c, fs_id, make_range_msg(LS_UNLOCK_REQ, fs_id, owner, range), "Unlock response", status,
                    "Failed to send unlock request");
}

int ls_blocking_brlock_cancel(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                              uint32_t *status) {
  return run_status(c, fs_id, make_range_msg(LS_CANCEL_REQ, fs_id, owner, range), "Cancel lock response", status,
                    "Failed to send cancel request");
}

int ls_sharemode_lock_take(ls_client *c, uint64_t fs_id, const ls_share_owner *owner, const ls_share_mode *mode,
                           uint32_t *status) {
  // fs_id only picks the lock server here; the share request does not carry it.
  return run_status(c, fs_id, make_share_msg(LS_SHARE_REQ, owner, mode), "Share response", status,
                    "Failed to send share request");
}

int ls_sharemode_lock_free(ls_client *c, uint64_t fs_id, const ls_share_owner *owner, const ls_share_mode *mode,
                           uint32_t *status) {
  return run_status(c, fs_id, make_share_msg(LS_UNSHARE_REQ, owner, mode), "Unshare response", status,
                    "Failed to send unshare request");
}

int ls_free_all_locks(ls_client *c, const char *host_name, uint32_t epoch) {
  ls_list l;
  ls_list_init(&l);
  // Fills the list with the file systems the resolver knows, each then freed in turn.
  if (ls_resolver_get_ls_list(c->resolver, &l) < 0) {
    LS_LOG(LS_LOG_ERROR, "Failed to get ls list");
    return -1;
  }
  // One free-all per listed file system, in sequence; a build or call failure on one does not stop
  // the others, and the result is 0 whenever the list was obtained.
  ls_list_for_each(&l, it) {
    uint32_t size = request_size(sizeof(ls_free_all_req) + name_size(host_name), 0);
    qov_rpc_msg *msg = size ? ls_call_create_rpc_msg(LS_FREE_ALL_REQ, size) : nullptr;
    if (!msg) continue;
    auto *m = static_cast<ls_free_all_req *>(msg->buf);
    m->client_epoch = epoch;
    m->name_len = uint32_t(name_size(host_name));
    m->name_off = sizeof(ls_free_all_req);
    put_name(static_cast<uint8_t *>(msg->buf), m->name_off, host_name);
    LS_LOG(LS_LOG_DEBUG, "Free all locks for fs_id %lx", (unsigned long)it->fs_id);
    run_call(c, it->fs_id, msg, ls_free_all_resp_handler, nullptr, nullptr);
  }
  ls_list_fini(&l);
  return 0;
}

int ls_ctrl_search_win_brlocks(ls_client *c, uint64_t fs_id, const ls_search_filter *filter, uint32_t batch,
                               const ls_search_cookie *cookie, ls_search_cb cb, void *ctx) {
  // A cookie with null data counts as absent: the request then carries cookie length 0 and offset
  // 0.
  uint64_t cookie_len = cookie && cookie->data ? cookie->len : 0;
  uint32_t size = request_size(sizeof(ls_ctrl_search_req) + cookie_len, 0);
  qov_rpc_msg *msg = size ? ls_call_create_rpc_msg(CTRL_SEARCH_BRLOCKS_REQ, size) : nullptr;
  if (!msg) return -1;
  auto *m = static_cast<ls_ctrl_search_req *>(msg->buf);
  m->filter.flags = filter ? filter->flags : 0;
  m->filter.file_id = filter ? filter->file_id : 0;
  // Semantics is always Windows, whatever the filter holds.
  m->semantics = LS_SEM_WINDOWS;
  m->batch = batch;
  m->cookie_len = uint32_t(cookie_len);
  m->cookie_off = cookie_len ? sizeof(ls_ctrl_search_req) : 0;
  if (cookie_len) memcpy(static_cast<uint8_t *>(msg->buf) + sizeof(ls_ctrl_search_req), cookie->data, cookie_len);
  search_ctx sc = {cb, ctx};
  // Returns 0 whenever the call completes, including a non-OK status handed to cb as -EIO.
  return run_call(c, fs_id, msg, ls_ctrl_search_win_brlocks_resp_handler, &sc,
                  "Failed to send control search Windows brlocks request");
}

void ls_client_search_result_free(ls_client_search_result *res) {
  if (!res) return;
  // Guarded on locks, so a result whose array was never allocated is freed too.
  for (uint32_t i = 0; res->locks && i < res->count; i++) free(res->locks[i].owner_host);
  free(res->locks);
  free(res->cookie);
  *res = ls_client_search_result{};
}

int ls_ctrl_remove_brlock(ls_client *c, uint64_t fs_id, uint32_t ls_epoch, uint64_t lock_id, uint32_t semantics,
                          uint32_t *status) {
  // Fixed-size request with no variable part; the epoch and lock id identify a lock as a search
  // reports it (ls_epoch, lock_id).
  qov_rpc_msg *msg = ls_call_create_rpc_msg(LS_CTRL_REMOVE_BRLOCK_REQ, sizeof(ls_ctrl_remove_req));
  if (msg) {
    auto *m = static_cast<ls_ctrl_remove_req *>(msg->buf);
    m->epoch = ls_epoch;
    m->lock_id = lock_id;
    m->semantics = semantics;
  }
  return run_status(c, fs_id, msg, "Control remove brlock response", status,
                    "Failed to send control remove brlock request");
}
