// The lock protocol: requests and replies between the lock-server client
// and tarsel-tuvo-ls over the RPC engine (qov_rpc/rpc.h). The server and
// the client library both build and read the layouts here, so they cannot
// drift apart.
//
// All integers are little-endian; offsets are bytes from the start of the
// message. Fields not named are zero when sent and ignored when received.
//
// Header (32 bytes, every request and reply):
//   off 0 transport header (u32 length, u32 type, 16-byte xid; a reply's
//   type is the request's + 1) | 24 u32 sender's cluster version (requests;
//   0 in replies) | 28 u32 transport error (replies: 0 when handled)
//
// Requests (fixed part; then names, handles and opaque item bytes anywhere
// behind it; "exact" is the total length the request must have, with n
// opaque items of L bytes in all, a name of N bytes, a handle of H):
//   NULL                  header only                          >= 32
//   TEST, UNLOCK, CANCEL  32 ls_lock_info | 112 u8 n | 116 descriptors
//                                                              120 + 8n + L + N
//   LOCK                  32 ls_lock_info | 112 u32 client epoch | 116 u8 n
//                         | 120 descriptors                    120 + 8n + L + N
//   BLOCKING_LOCK         32 ls_lock_info | 112 callback ls_addr | 136 u32
//                         client epoch | 140 u8 n | 144 descriptors
//                                                              144 + 8n + L + N
//   SHARE, UNSHARE        32 ls_share_info | 96 u8 n | 100 descriptors
//                                                              104 + 8n + L + N + H
//   FREE_ALL              32 u32 client epoch | 36 u32 name length | 40 u32
//                         name offset | 44 zero                48 + N
//   CTRL_SEARCH_BRLOCKS   32 ls_ctrl_search_filter | 48 u32 semantics (2) |
//                         52 u32 batch size | 56 u32 cookie length (0 or
//                         48) | 60 u32 cookie offset (>= 64)   64 + cookie
//   CTRL_REMOVE_BRLOCK    32 u32 lock-server epoch | 40 u64 lock id | 48 u32
//                         semantics (2)                        56
// (The descriptors of TEST and SHARE start 4 bytes before the end of the
// counted fixed part; the exact lengths are as the protocol defines them.)
//
// Replies:
//   refused by a handler  32 bytes, the code at 28
//   NULL, FREE_ALL        32 bytes
//   LOCK, BLOCKING_LOCK, SHARE, UNSHARE, CTRL_REMOVE_BRLOCK
//                         40: 32 u32 ls_status
//   UNLOCK, CANCEL        40 + 8n + L of the request: 32 u32 ls_status
//   TEST                  128 + holder's opaque block: 32 u32 ls_status |
//                         120 u8 n | 124 descriptors | 128 + 8n item bytes
//   CTRL_SEARCH_BRLOCKS   64 + 120 entries + names + cookie (ls_ctrl_search_reply)
//
// Opaque items: up to 255, each described by {u32 length, u32 offset}
// (offset from the message start); every length > 0, and the sum over the
// items of (length + 8) at most 8192.
//
// (P1) A receiver reads a name, handle, cookie or item only after checking
//      that it lies inside the message (and, for a name, that it ends with
//      its NUL); lengths are summed in 64 bits, so no sum of u32 fields can
//      wrap past a check.
// (P2) The server reads a request's fixed part (the struct of its type)
//      only after checking that the message is at least that long.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qov_io/netaddr.h"

// ---- Message types and limits ---------------------------------------------------

enum ls_msg_type : uint32_t {
  LS_NULL_REQ = 8194,
  LS_TEST_REQ = 8196,
  LS_LOCK_REQ = 8198,
  LS_CANCEL_REQ = 8200,
  LS_UNLOCK_REQ = 8202,
  LS_GRANTED_REQ = 8204,  // grant notice to an NLM proxy; not served
  LS_SHARE_REQ = 8206,
  LS_UNSHARE_REQ = 8208,
  LS_FREE_ALL_REQ = 8210,
  LS_BLOCKING_LOCK_REQ = 8212,
  LS_GRANTED_RES = 8214,  // counted in the metrics only
  CTRL_SEARCH_BRLOCKS_REQ = 8292,
  LS_CTRL_REMOVE_BRLOCK_REQ = 8294,
};

// ls_status of a reply.
enum ls_status : uint32_t {
  LS_STATUS_OK = 0,          // done: taken, released, absent (test), reserved
  LS_STATUS_CONFLICT = 1,    // another owner's lock or reservation
  LS_STATUS_REF_LIMIT = 2,   // a Windows lock holds 64 references already
  LS_STATUS_QUEUED = 3,      // blocking lock queued
  LS_STATUS_NOT_FOUND = 9,   // lock, reservation, queued request or host
  LS_STATUS_FAILED = 10,     // store failure or unsupported semantics
};

#define LS_SEM_POSIX 1u
#define LS_SEM_WINDOWS 2u
#define LS_LOCK_READ 1u
#define LS_LOCK_WRITE 2u

#define LS_HDR_SIZE 32u
#define LS_MAX_MSG_SIZE 122880u
#define LS_NAME_MAX 2048u         // owner host name with its NUL; owner handle
#define LS_OPAQUE_MAX_ITEMS 255u
#define LS_OPAQUE_MAX_BYTES 8192u  // sum of (length + 8) over the items
#define LS_SEARCH_BATCH_MAX 55u
#define LS_SEARCH_COOKIE_SIZE 48u
#define LS_SEARCH_FILTER_BY_FILE 0x1u

// Reply sizes.
#define LS_REPLY_SIZE 32u          // refused, NULL, FREE_ALL
#define LS_STATUS_REPLY_SIZE 40u   // + 8n + L for UNLOCK and CANCEL
#define LS_TEST_REPLY_SIZE 128u    // + the holder's opaque block
#define LS_SEARCH_REPLY_SIZE 64u   // + entries, names, cookie

// The RPC cluster identifier of the lock protocol's engines: mixed into the
// authentication of every connection, so that no peer of the
// metadata/data family is taken for a lock server or its client.
extern const uint8_t tuvo_ls_cluster_id[16];

// ---- Records ---------------------------------------------------------------------

struct ls_hdr {  // 32 bytes
  uint32_t len;
  uint32_t type;
  uint8_t xid[16];
  uint32_t cluster_version;  // requests
  uint32_t error;            // replies: transport error
};

// Network address of an owner or a callback: IPv4 or none.
#define LS_ADDR_NONE 0u
#define LS_ADDR_IPV4 2u
struct ls_addr {  // 24 bytes
  uint32_t kind;  // LS_ADDR_*
  uint32_t ip;    // IPv4 address in network byte order
  uint16_t port;
  uint8_t zero[14];
};

struct ls_opaque_desc {  // 8 bytes
  uint32_t len;
  uint32_t off;  // from the start of the message (or opaque block)
};

struct ls_lock_info {  // 80 bytes, at 32 of every byte-range request
  uint32_t name_len;  // owner host name, with its NUL, <= LS_NAME_MAX
  uint32_t name_off;
  ls_addr owner_addr;
  uint64_t fs_id;
  uint64_t file_id;  // never 0
  uint64_t owner_id;
  uint64_t start;
  uint64_t len;
  uint32_t type;       // LS_LOCK_*
  uint32_t semantics;  // LS_SEM_*
};

struct ls_share_info {  // 64 bytes, at 32 of share and unshare requests
  uint32_t name_len;
  uint32_t name_off;
  ls_addr owner_addr;
  uint64_t fs_id;
  uint64_t file_id;  // never 0
  uint32_t handle_len;  // owner handle, <= LS_NAME_MAX
  uint32_t handle_off;
  uint32_t mode;
  uint32_t access;
};

struct ls_ctrl_search_filter {  // 16 bytes
  uint32_t flags;  // LS_SEARCH_FILTER_BY_FILE
  uint32_t zero;
  uint64_t file_id;
};

// ---- Requests ---------------------------------------------------------------------

struct ls_test_req {  // LS_TEST_REQ, LS_UNLOCK_REQ, LS_CANCEL_REQ
  ls_hdr hdr;
  ls_lock_info li;
  uint8_t opaque_cnt;
  uint8_t zero[3];
  ls_opaque_desc opaque[];
};

struct ls_lock_req {  // LS_LOCK_REQ
  ls_hdr hdr;
  ls_lock_info li;
  uint32_t client_epoch;
  uint8_t opaque_cnt;
  uint8_t zero[3];
  ls_opaque_desc opaque[];
};

struct ls_blocking_lock_req {  // LS_BLOCKING_LOCK_REQ
  ls_hdr hdr;
  ls_lock_info li;
  ls_addr cb_addr;
  uint32_t client_epoch;
  uint8_t opaque_cnt;
  uint8_t zero[3];
  ls_opaque_desc opaque[];
};

struct ls_share_req {  // LS_SHARE_REQ, LS_UNSHARE_REQ
  ls_hdr hdr;
  ls_share_info si;
  uint8_t opaque_cnt;
  uint8_t zero[3];
  ls_opaque_desc opaque[];
};

struct ls_free_all_req {  // LS_FREE_ALL_REQ
  ls_hdr hdr;
  uint32_t client_epoch;
  uint32_t name_len;
  uint32_t name_off;
  uint32_t zero;
};

struct ls_ctrl_search_req {  // CTRL_SEARCH_BRLOCKS_REQ
  ls_hdr hdr;
  ls_ctrl_search_filter filter;
  uint32_t semantics;
  uint32_t batch;
  uint32_t cookie_len;
  uint32_t cookie_off;
};

struct ls_ctrl_remove_req {  // LS_CTRL_REMOVE_BRLOCK_REQ
  ls_hdr hdr;
  uint32_t epoch;
  uint32_t zero1;
  uint64_t lock_id;
  uint32_t semantics;
  uint32_t zero2;
};

// ---- Replies ----------------------------------------------------------------------

struct ls_status_reply {  // 40 bytes and more (UNLOCK, CANCEL)
  ls_hdr hdr;
  uint32_t status;
  uint32_t zero;
};

// 128 bytes counted (descriptors from 124), then the holder's items.
struct alignas(8) ls_test_reply {
  ls_hdr hdr;
  uint32_t status;
  uint8_t zero[84];
  uint8_t opaque_cnt;
  uint8_t zero2[3];
  ls_opaque_desc opaque[];
};

struct ls_ctrl_search_reply {  // 64 bytes, then entries, names, cookie
  ls_hdr hdr;
  uint32_t status;
  uint32_t count;
  uint32_t more;
  uint32_t entries_size;  // 120 x count
  uint32_t entries_off;   // 64, or 0 without entries
  uint32_t cookie_len;    // 48 when the page is full, else 0
  uint32_t cookie_off;
  uint32_t zero;
};

struct ls_ctrl_search_entry {  // 120 bytes; 16-95 have the ls_lock_info layout
  uint32_t epoch;
  uint32_t zero1;
  uint64_t lock_id;
  uint32_t name_len;  // 0 when the owner host is not known
  uint32_t name_off;  // from the start of the reply
  ls_addr owner_addr;
  uint64_t fs_id;  // 0
  uint64_t file_id;
  uint64_t owner_id;
  uint64_t start;
  uint64_t len;
  uint32_t type;
  uint32_t semantics;  // 2
  uint32_t client_epoch;
  uint16_t refcnt;
  uint16_t zero2;
  uint64_t acquired_us;
  uint64_t updated_us;
};

#define LS_STATIC_LAYOUT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)
static_assert(sizeof(ls_hdr) == 32 && sizeof(ls_addr) == 24 && sizeof(ls_opaque_desc) == 8);
static_assert(sizeof(ls_lock_info) == 80 && sizeof(ls_share_info) == 64 && sizeof(ls_ctrl_search_filter) == 16);
LS_STATIC_LAYOUT(ls_lock_info, fs_id, 32);
LS_STATIC_LAYOUT(ls_lock_info, type, 72);
LS_STATIC_LAYOUT(ls_share_info, handle_len, 48);
LS_STATIC_LAYOUT(ls_test_req, opaque_cnt, 112);
LS_STATIC_LAYOUT(ls_test_req, opaque, 116);
static_assert(sizeof(ls_test_req) == 120);
LS_STATIC_LAYOUT(ls_lock_req, opaque_cnt, 116);
LS_STATIC_LAYOUT(ls_lock_req, opaque, 120);
static_assert(sizeof(ls_lock_req) == 120);
LS_STATIC_LAYOUT(ls_blocking_lock_req, client_epoch, 136);
LS_STATIC_LAYOUT(ls_blocking_lock_req, opaque, 144);
static_assert(sizeof(ls_blocking_lock_req) == 144);
LS_STATIC_LAYOUT(ls_share_req, opaque_cnt, 96);
LS_STATIC_LAYOUT(ls_share_req, opaque, 100);
static_assert(sizeof(ls_share_req) == 104);
static_assert(sizeof(ls_free_all_req) == 48 && sizeof(ls_ctrl_search_req) == 64 && sizeof(ls_ctrl_remove_req) == 56);
LS_STATIC_LAYOUT(ls_ctrl_remove_req, lock_id, 40);
static_assert(sizeof(ls_status_reply) == LS_STATUS_REPLY_SIZE);
LS_STATIC_LAYOUT(ls_test_reply, opaque_cnt, 120);
LS_STATIC_LAYOUT(ls_test_reply, opaque, 124);
static_assert(sizeof(ls_test_reply) == LS_TEST_REPLY_SIZE);
static_assert(sizeof(ls_ctrl_search_reply) == LS_SEARCH_REPLY_SIZE && sizeof(ls_ctrl_search_entry) == 120);
LS_STATIC_LAYOUT(ls_ctrl_search_entry, name_len, 16);
LS_STATIC_LAYOUT(ls_ctrl_search_entry, refcnt, 100);
LS_STATIC_LAYOUT(ls_ctrl_search_entry, updated_us, 112);

// ---- Addresses ----------------------------------------------------------------------

// The record of an IPv4 address (kind LS_ADDR_IPV4).
ls_addr ls_addr_from_netaddr(const qov_netaddr *a);
// 0 with *out set for an IPv4 record; -EAFNOSUPPORT for any other kind.
int ls_addr_to_netaddr(const ls_addr *a, qov_netaddr *out);
// "A.B.C.D:PORT", or "none" for another kind; returns buf.
const char *ls_addr_format(const ls_addr *a, char *buf, size_t size);

// ---- Bounded readers (P1) ---------------------------------------------------------------

// The `len` bytes at `off` when they lie inside the `size` bytes of `msg`,
// else NULL (nothing logged). len 0 at an offset inside or at the end: msg + off.
const void *ls_msg_bytes(const void *msg, uint32_t size, uint32_t off, uint32_t len);
// An owner host name: 1 to LS_NAME_MAX bytes at `off` inside the message,
// the last one its NUL. The name, or NULL with the reason logged at level 0.
const char *ls_msg_name(const void *msg, uint32_t size, uint32_t off, uint32_t len);
// Sum over the items of their lengths, in 64 bits.
uint64_t ls_opaque_bytes(const ls_opaque_desc *d, uint32_t count);
// True when every item lies inside the message; else false, logged.
bool ls_opaque_inside(const void *msg, uint32_t size, const ls_opaque_desc *d, uint32_t count);

// ---- Validators (each logs its reason at level 0 and returns false) ------------------------

// Exact total lengths. The descriptors must lie inside the message before
// their lengths are summed; a message that cannot hold them is refused
// with the same text.
bool ls_testmsg_size_valid(const ls_test_req *m, uint32_t size);
bool ls_unlockmsg_size_valid(const ls_test_req *m, uint32_t size);
bool ls_cancelmsg_size_valid(const ls_test_req *m, uint32_t size);
bool ls_brlock_msg_size_valid(const ls_lock_req *m, uint32_t size);
bool ls_blocking_brlock_msg_size_valid(const ls_blocking_lock_req *m, uint32_t size);
bool ls_sharemsg_size_valid(const ls_share_req *m, uint32_t size);
bool ls_freeallmsg_size_valid(const ls_free_all_req *m, uint32_t size);
// Also: a cookie lies at offset 64 or later, inside the message.
bool ls_ctrl_searchmsg_size_valid(const ls_ctrl_search_req *m, uint32_t size);
bool ls_ctrl_remove_brlock_msg_size_valid(const ls_ctrl_remove_req *m, uint32_t size);

// File id not 0, a range that does not wrap, and an owner host name that
// ls_msg_name accepts.
bool ls_lock_info_valid(const ls_lock_info *li, const void *msg, uint32_t size);
// No item of length 0, at most LS_OPAQUE_MAX_BYTES in all.
bool ls_opaque_data_valid(uint32_t count, const ls_opaque_desc *d);
// File id not 0, the owner host name as ls_lock_info_valid, an owner handle
// of at most LS_NAME_MAX bytes inside the message.
bool ls_share_info_valid(const ls_share_info *si, const void *msg, uint32_t size);
bool ls_ctrl_search_filter_valid(const ls_ctrl_search_filter *f);

// Whole requests: the size validator and the content validators of the
// type, with every name, handle, cookie and item inside the message.
bool ls_test_req_valid(const ls_test_req *m, uint32_t size);  // TEST, UNLOCK, CANCEL
bool ls_lock_req_valid(const ls_lock_req *m, uint32_t size);
bool ls_blocking_lock_req_valid(const ls_blocking_lock_req *m, uint32_t size);
bool ls_share_req_valid(const ls_share_req *m, uint32_t size);
bool ls_free_all_req_valid(const ls_free_all_req *m, uint32_t size);
bool ls_ctrl_search_req_valid(const ls_ctrl_search_req *m, uint32_t size);

// ---- Opaque items ------------------------------------------------------------------------

// Copies `count` items, described by `in` with offsets into `src`, one
// after the other into `dst` from offset `first`, and writes their
// descriptors in `dst` terms into `out`. Returns the offset behind the
// last item. The caller has checked the items against `src` and sized
// `dst`; `out` may lie inside `dst`.
uint32_t ls_copy_opaque(void *dst, ls_opaque_desc *out, uint32_t first, const ls_opaque_desc *in, const void *src,
                        uint32_t count);
