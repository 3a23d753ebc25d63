// The lock operations of the lock-server client (ls_client.h): test, take,
// take-or-queue, release and cancel byte-range locks, take and release
// share-mode reservations, release what a host holds on every known lock
// server, and the control search and removal of Windows byte-range locks.
//
// Each operation writes one request of the lock protocol
// (common/tuvo_ls_proto.h), runs it as a call on the client's loop and
// blocks until the reply has been read. All return 0 when a reply was
// received and read (the server's ls_status then in *status), -1 otherwise:
// no message, no lock server, a transport failure, a reply the server
// refused, or a reply that breaks the protocol. Why is in the log.
//
// Replies are read only inside their bytes: a status needs 36 bytes; a
// test reply's opaque count 121, and every descriptor and item must lie
// inside it; a search reply's fixed fields 60, its entries (entry offset +
// 120 x count), each owner name (offset + length, ending with its NUL) and
// its cookie must lie inside it. A reply that breaks this fails the call.
//
// Threads: any thread but the client's loop; several at once.
#pragma once

#include <stdint.h>

#include "client/ls_client.h"

// ---- Arguments (the caller's, read during the call) ------------------------------------------

struct ls_lock_owner {
  ls_addr addr;           // the owner's host
  const char *host_name;  // the owner's host name
  uint32_t client_epoch;
  uint64_t owner_id;
};

struct ls_lock_range {
  uint64_t file_id;
  uint64_t start;
  uint64_t len;
  uint32_t type;       // LS_LOCK_READ, LS_LOCK_WRITE
  uint32_t semantics;  // LS_SEM_POSIX, LS_SEM_WINDOWS
};

// An opaque item stored with a lock (at most 255 per request).
struct ls_opaque {
  uint64_t len;
  void *data;
};

struct ls_share_owner {
  ls_addr addr;
  const char *host_name;
  uint64_t handle_len;
  const void *handle;
};

struct ls_share_mode {
  uint64_t file_id;
  uint32_t mode;
  uint32_t access;
};

struct ls_search_filter {
  uint32_t flags;  // LS_SEARCH_FILTER_BY_FILE: only the locks of file_id
  uint64_t file_id;
};

// The cookie of the previous search batch (its bytes are the server's).
struct ls_search_cookie {
  uint64_t len;
  const void *data;
};

// ---- Results ---------------------------------------------------------------------------

// The lock server's test reply says whether the range is free and hands
// back the holder's opaque items, but it does not describe the conflicting
// lock (it leaves those bytes zero): the conflict fields are always 0.
struct lock_test_res {
  uint8_t free;  // 1: the range can be locked; 0: a conflicting lock exists
  uint64_t conflict_start;
  uint64_t conflict_len;
  uint32_t conflict_type;
  uint32_t conflict_semantics;
  uint32_t conflict_epoch;
};

// One Windows byte-range lock of a search.
struct ls_client_brlock_info {
  ls_addr owner_addr;
  char *owner_host;  // owned copy, or NULL when the server knows no host
  uint32_t owner_client_epoch;
  uint64_t owner_id;
  uint64_t file_id;
  uint64_t start;
  uint64_t len;
  uint32_t type;
  uint32_t semantics;
  uint32_t ls_epoch;  // the lock server's epoch when the lock was made
  uint64_t lock_id;
  uint32_t client_epoch;
  uint64_t acquired_us;
  uint16_t refcnt;
  uint64_t updated_us;
};

// One batch of a search. The record lives for the callback's run; what it
// points to is the callback's, released with ls_client_search_result_free.
struct ls_client_search_result {
  uint32_t count;
  uint32_t more;  // non-zero: further locks follow (ask with the cookie)
  ls_client_brlock_info *locks;
  uint64_t cookie_len;
  void *cookie;
};

// Called once per search batch on the loop: the result and 0, or NULL and
// -EIO (the server's status was not 0), -EPROTO (a malformed reply) or
// -ENOMEM.
typedef void (*ls_search_cb)(void *ctx, ls_client_search_result *res, int err);

// ---- Operations ------------------------------------------------------------------------

int ls_null_req(void);

// `res` is required. With `opaque_cnt` and `opaques` given and a holder
// with items: *opaques is a malloc'd array of malloc'd copies, the
// caller's to free(); else *opaque_cnt 0 and *opaques NULL.
int ls_brlock_test(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                   lock_test_res *res, uint32_t *opaque_cnt, ls_opaque **opaques);
int ls_brlock_take(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                   uint32_t opaque_cnt, const ls_opaque *opaques, uint32_t *status);
// Takes the lock or queues the request (status 3); `cb_addr` is where the
// server reports a later grant.
int ls_blocking_brlock_take(ls_client *c, uint64_t fs_id, const ls_addr *cb_addr, const ls_lock_owner *owner,
                            const ls_lock_range *range, uint32_t opaque_cnt, const ls_opaque *opaques,
                            uint32_t *status);
int ls_brlock_free(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                   uint32_t *status);
int ls_blocking_brlock_cancel(ls_client *c, uint64_t fs_id, const ls_lock_owner *owner, const ls_lock_range *range,
                              uint32_t *status);
int ls_sharemode_lock_take(ls_client *c, uint64_t fs_id, const ls_share_owner *owner, const ls_share_mode *mode,
                           uint32_t *status);
int ls_sharemode_lock_free(ls_client *c, uint64_t fs_id, const ls_share_owner *owner, const ls_share_mode *mode,
                           uint32_t *status);
// Releases what host `host_name` holds on every lock server the resolver
// knows, one after the other; statuses and failures are only logged. 0, or
// -1 when the list of servers cannot be made.
int ls_free_all_locks(ls_client *c, const char *host_name, uint32_t epoch);
// One batch of at most `batch` Windows locks (the server gives at most 55),
// from the start or after `cookie`. `cb(ctx, ...)` runs before this
// returns; it gets no result when this returns -1 or the server's status
// was not 0 (then this returns 0).
int ls_ctrl_search_win_brlocks(ls_client *c, uint64_t fs_id, const ls_search_filter *filter, uint32_t batch,
                               const ls_search_cookie *cookie, ls_search_cb cb, void *ctx);
void ls_client_search_result_free(ls_client_search_result *res);
int ls_ctrl_remove_brlock(ls_client *c, uint64_t fs_id, uint32_t ls_epoch, uint64_t lock_id, uint32_t semantics,
                          uint32_t *status);
