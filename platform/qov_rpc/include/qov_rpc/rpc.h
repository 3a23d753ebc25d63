// The RPC engine: request/reply messages over authenticated TCP
// connections on an event loop.
//
// Every message starts with the 24-byte transport header; the protocols
// put their fields after it:
//   off 0  u32 length   whole message, header included
//   off 4  u32 type     a reply has the request's type + 1
//   off 8  u8[16] xid   transaction id; a reply carries its request's
// Below the header each message travels in a frame (rpc_wire.h): an 8-byte
// prefix {u8 kind, u8[3] zero, u32 error code} and then the message. A
// connection starts with the mutual challenge-response of qov_auth; no
// frame is read before it succeeded, so no unauthenticated peer ever
// reaches demux_request. A refused client learns that it was refused (its
// calls end with 3) but not why; the server logs each refusal with the
// peer's address, at most 10 lines a minute.
//
// Threads: the engine, its endpoints and calls are used on the loop of the
// engine's process only (or from a thread that entered it with
// qov_move_to_coroutine). Message allocation and free are safe anywhere.
// Callbacks run on the loop and must not wait.
//
// Shutdown: when the loop drains after qov_process_terminate (process.h),
// every connection of the engine ends (outstanding calls complete with
// QOV_RPC_EABORTED, servers see their clients abort) and none starts again:
// later calls complete with QOV_RPC_EABORTED, connect and listen return
// -ESHUTDOWN. qov_rpc_fini is
// still the owner's, in the loop's context or after the loop has ended.
//
// Every socket the engine opens or accepts is close-on-exec.
//
// Error codes (a message's `error`, the `state_change` and `client_aborted`
// argument); classes: 2 protocol; 4 and 10-14 peer unreachable (retried);
// 9, 34 and 40 temporary (retried); all others final.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qov_io/netaddr.h"

#define QOV_RPC_OK 0
#define QOV_RPC_ENOMEM 1        // no memory
#define QOV_RPC_EPROTO 2        // protocol error: malformed, unlisted or outdated
#define QOV_RPC_EAUTH 3         // peer not authorised
#define QOV_RPC_ECONNECT 4      // connect failed
#define QOV_RPC_ECANCELED 9     // request cancelled (busy)
#define QOV_RPC_ECONNTIMEOUT 10 // connect timed out
#define QOV_RPC_ERESET 11       // connection reset
#define QOV_RPC_ECLOSED 12      // peer closed the connection
#define QOV_RPC_ETIMEOUT 13     // no response in time
#define QOV_RPC_EABORTED 14     // endpoint closed or engine finalised
#define QOV_RPC_ENOTREADY 34    // service not ready
#define QOV_RPC_EPRESSURE 40    // peer's memory limit reached
#define QOV_RPC_ERROR_MASK 0x7fffffffu

// Transport header fields.
#define QOV_RPC_OFF_LENGTH 0
#define QOV_RPC_OFF_TYPE 4
#define QOV_RPC_OFF_XID 8
#define QOV_RPC_XID_SIZE 16
#define QOV_RPC_HDR_SIZE 24
#ifdef __cplusplus
static_assert(QOV_RPC_OFF_TYPE == QOV_RPC_OFF_LENGTH + 4 && QOV_RPC_OFF_XID == QOV_RPC_OFF_TYPE + 4 &&
              QOV_RPC_HDR_SIZE == QOV_RPC_OFF_XID + QOV_RPC_XID_SIZE);
#endif

// Engine flags.
#define QOV_RPC_EF_NODE_ID 0x1u  // the engine's own node id is set

// Memory limits (qov_rpc_set_memlimits) of an engine that sets none: those
// of the daemons' configuration files.
#define QOV_RPC_DEFAULT_MEM_PRESSURE (900ull << 20)
#define QOV_RPC_DEFAULT_MEM_LIMIT (1000ull << 20)
// Queued output above which a connection is not read.
#define QOV_RPC_CONN_OUT_MAX (8u << 20)

// Engine kinds.
#define QOV_RPC_KIND_DS_CLIENT 1
#define QOV_RPC_KIND_TOOL 4
#define QOV_RPC_KIND_SERVER 5

// Endpoint states.
enum qov_rpc_state {
  QOV_RPC_UNCONN = 0,
  QOV_RPC_CONNECT = 1,
  QOV_RPC_AUTH = 2,
  QOV_RPC_WORK = 5,
  QOV_RPC_HOLDDOWN = 6,
  QOV_RPC_ABORT = 7,
  QOV_RPC_DESTROY = 8,
};

// Endpoint flags.
#define QOV_RPC_EPF_INCOMING 0x2u  // accepted by a listening endpoint

// Parameter flags.
#define QOV_RPC_PF_DEMUX_ERROR_REPLY 0x1u  // a non-zero demux result is sent
                                           // back as the request's error
                                           // (default: no answer at all)

struct qov_process;
struct qov_auth_domain;
struct qov_rpc_engine;
struct qov_rpc_ep;
struct qov_rpc_msg;

// The engine, embedded by its owner.
struct qov_rpc {
  struct qov_rpc_engine *e;
};

// Times in milliseconds.
struct qov_rpc_params {
  uint32_t alloc_hdr_size;    // bytes of a request the library reads before demux (>= 24)
  uint32_t max_msg_size;      // larger frames are a protocol error
  uint32_t connect_timeout;   // per connect attempt (also bounds the handshake)
  uint32_t holddown_timeout;  // pause between connect attempts
  uint32_t response_timeout;  // for requests whose own timeout is 0
  uint32_t max_conn_retry;    // connect attempts after the first
  uint32_t flags;             // QOV_RPC_PF_*
};

struct qov_rpc_ops {
  // A request arrived (contiguous, header at byte 0). 0: the server took
  // it and will respond and free it. Otherwise an error code: the request
  // is freed and, with QOV_RPC_PF_DEMUX_ERROR_REPLY, answered with it.
  int (*demux_request)(struct qov_rpc_ep *ep, struct qov_rpc_msg *req);
  void (*hook_response)(struct qov_rpc_ep *ep, struct qov_rpc_msg *reply);
  // A reply header arrived for `req`: return the message its body is read
  // into (its chunks up to its size; bytes beyond it are discarded, and a
  // shorter reply shrinks it), or NULL to let the library allocate one.
  struct qov_rpc_msg *(*get_hdr)(struct qov_rpc_ep *ep, struct qov_rpc_msg *req, const void *hdr);
  // The endpoint changed state; `error` says why it left WORK or failed.
  void (*state_change)(struct qov_rpc_ep *ep, int state, uint32_t error);
  void (*auth_complete)(struct qov_rpc_ep *ep, int result);
  // Server side, after the peer proved the cluster key: 0 admits it, 3
  // refuses it (the connection is closed).
  int (*authenticate)(struct qov_rpc_ep *ep, int authorised);
  int (*accept_payload)(struct qov_rpc_ep *ep, struct qov_rpc_msg *msg);
  // An incoming connection ended with `error`.
  void (*client_aborted)(struct qov_rpc_ep *ep, uint32_t error);
  int (*keep_waiting)(struct qov_rpc_msg *req);
  void (*send_stats)(struct qov_rpc_ep *ep);
};

// ---- Messages ------------------------------------------------------------------
// Bytes [off, size) of a message as one contiguous piece at the returned
// pointer, *len bytes long (possibly fewer than remain).
typedef void *(*qov_rpc_chunk_fn)(struct qov_rpc_msg *m, uint32_t off, uint32_t *len);
// Releases what a caller attached to a message; chainable (save the one
// you replace and call it).
typedef void (*qov_rpc_release_fn)(struct qov_rpc_msg *m);
typedef void (*qov_rpc_complete_fn)(struct qov_rpc_msg *req);

struct qov_rpc_msg {
  uint32_t size;            // bytes sent or received, header included
  void *buf;                // the message's own contiguous head
  uint32_t buf_size;        // bytes allocated at buf
  qov_rpc_chunk_fn get_chunk;
  qov_rpc_release_fn release;
  void *priv;               // the caller's
  void *priv2;              // the caller's
  qov_rpc_complete_fn complete;  // requests: once per qov_rpc_call, on the loop
  uint16_t timeout;         // requests: ms; 0 = the endpoint's response_timeout
  uint32_t error;           // after completion: 0 = `reply` holds the reply
  struct qov_rpc_msg *reply;     // freed with the request
  struct qov_rpc_ep *ep;    // requests received: the connection
  struct qov_rpc_msg *req;  // replies: the request they answer
  void *impl;               // private
};

// A contiguous message of `size` bytes, zeroed; its header says {size, 0,
// 0}. NULL when memory is exhausted.
struct qov_rpc_msg *qov_rpc_alloc_output_msg(uint32_t size);
struct qov_rpc_msg *qov_rpc_alloc_input_msg(uint32_t size);
// A zeroed reply of `size` bytes bound to `req` (type + 1, the request's
// xid).
struct qov_rpc_msg *qov_alloc_response(struct qov_rpc_msg *req, uint32_t size);
// A reply whose first `head` bytes are the contiguous head and the rest a
// separate 4096-aligned buffer (direct I/O); chunk 2 starts at `head`.
struct qov_rpc_msg *qov_alloc_aligned_response(struct qov_rpc_msg *req, uint32_t size, uint32_t head);
// Sets the size and the header's length word (through the chunk function,
// which must work by then).
void qov_rpc_msg_set_size(struct qov_rpc_msg *m, uint32_t size);
// Releases the caller's pieces, the reply (of a request) and the message.
void qov_free_msg(struct qov_rpc_msg *m);
void *qov_rpc_msg_chunk(struct qov_rpc_msg *m, uint32_t off, uint32_t *len);

// Sends `req` on `ep` (connecting first when needed). The header's xid
// must be set (qov_rpc_get_new_xid). The completion runs exactly once, on
// the loop, with `error` 0 and the reply, or a transport error: the timeout
// ran out (QOV_RPC_ETIMEOUT), the connection failed (QOV_RPC_ECONNECT,
// _ECONNTIMEOUT, _ERESET, _ECLOSED, _EABORTED), the peer refused it (its
// code), or qov_rpc_cancel (QOV_RPC_ECANCELED). Never inside this call.
void qov_rpc_call(struct qov_rpc_ep *ep, struct qov_rpc_msg *req);
// Ends an outstanding call with QOV_RPC_ECANCELED; nothing when it has
// completed already.
void qov_rpc_cancel(struct qov_rpc_msg *req);
// Sends a reply made by qov_alloc_response on its request's connection;
// the library owns and frees the reply from now on. The request stays the
// caller's. A connection that is gone drops the reply.
void qov_rpc_respond(struct qov_rpc_msg *reply);

// ---- Engine ----------------------------------------------------------------------
int qov_rpc_init(struct qov_rpc *rpc, struct qov_process *p, int kind);
// Fails every outstanding call (QOV_RPC_EABORTED) and closes every endpoint.
void qov_rpc_fini(struct qov_rpc *rpc);
void qov_rpc_set_local_id(struct qov_rpc *rpc, uint64_t id);
void qov_rpc_set_engine_flags(struct qov_rpc *rpc, uint32_t flags);
void qov_rpc_set_cluster_id(struct qov_rpc *rpc, const uint8_t id[16]);
// The engine uses the domain (borrowed; it must outlive the engine).
void qov_rpc_set_auth_domain(struct qov_rpc *rpc, struct qov_auth_domain *d);
// Memory held for peers: incoming requests and the replies queued for them.
// While incoming requests hold more than `pressure` bytes, reading pauses
// so that the server works them off; a request that would take everything
// held above `limit` is refused with 40. Apart from these, a connection
// whose queued replies pass QOV_RPC_CONN_OUT_MAX bytes is not read until
// they drain: a peer that never reads its replies cannot make the server
// answer more. Every engine starts with the daemons' default limits.
void qov_rpc_set_memlimits(struct qov_rpc *rpc, uint64_t pressure, uint64_t limit);
// Incoming requests land in buffers aligned to `align` (a power of two).
void qov_rpc_enable_rxbuf(struct qov_rpc *rpc, uint32_t size, uint32_t align);
void qov_rpc_get_new_xid(struct qov_rpc *rpc, uint8_t xid[16]);
// Calls fn for every endpoint of the engine, listening and incoming ones
// included; fn may reset or close the endpoint it is given.
void qov_rpc_for_each_ep(struct qov_rpc *rpc, void (*fn)(struct qov_rpc_ep *ep, void *arg), void *arg);
uint64_t qov_rpc_mem_held(struct qov_rpc *rpc);  // bytes of requests alive and replies queued

// ---- Endpoints -------------------------------------------------------------------
// The tables are borrowed and must outlive the endpoint. NULL on no memory.
struct qov_rpc_ep *qov_rpc_create(struct qov_rpc *rpc, const struct qov_rpc_params *params,
                                  const struct qov_rpc_ops *ops);
void qov_rpc_set_peer_id(struct qov_rpc_ep *ep, uint64_t id, int kind);
uint64_t qov_rpc_get_peer_id(const struct qov_rpc_ep *ep);
void qov_rpc_set_address(struct qov_rpc_ep *ep, const struct qov_netaddr *addr);
const struct qov_netaddr *qov_rpc_get_address(const struct qov_rpc_ep *ep);
// Starts connecting an unconnected client endpoint; 0, -EINVAL, or
// -ESHUTDOWN once the loop drains.
int qov_rpc_connect(struct qov_rpc_ep *ep);
// Drops the connection (outstanding calls end with QOV_RPC_ERESET) and
// returns the endpoint to UNCONN, so that the next call connects again.
// Safe inside the endpoint's own callbacks.
void qov_rpc_reset(struct qov_rpc_ep *ep);
// Closes and frees the endpoint (outstanding calls end with QOV_RPC_EABORTED).
void qov_rpc_close(struct qov_rpc_ep *ep);
int qov_rpc_listen_ext(struct qov_rpc_ep *ep, const struct qov_netaddr *addr, uint32_t flags);
// The local address of a listening or connected endpoint; -ENOTCONN else.
int qov_rpc_get_local_addr(const struct qov_rpc_ep *ep, struct qov_netaddr *addr);
int qov_rpc_get_state(const struct qov_rpc_ep *ep);
// The system's reason (a positive errno, ETIMEDOUT for the connect
// timeout) of the last connect attempt that failed, 0 after one succeeded
// or before any: what lies behind a QOV_RPC_ECONNECT.
int qov_rpc_get_conn_errno(const struct qov_rpc_ep *ep);
uint32_t qov_rpc_get_flags(const struct qov_rpc_ep *ep);
void qov_rpc_set_flags(struct qov_rpc_ep *ep, uint32_t set, uint32_t clear);
void qov_rpc_ep_set_priv(struct qov_rpc_ep *ep, void *priv);
void *qov_rpc_ep_get_priv(const struct qov_rpc_ep *ep);
struct qov_rpc *qov_rpc_ep_engine(const struct qov_rpc_ep *ep);

// Answers `req` with the error `code` (non-zero) instead of a reply: the
// caller's completion sees `code` in `error`. The request stays the
// caller's. A connection that is gone drops it.
void qov_rpc_respond_error(struct qov_rpc_msg *req, uint32_t code);

// Text of an error code.
const char *qov_strerror(uint32_t code);
// True for the codes that are worth retrying (4, 9-14, 34, 40).
bool qov_rpc_error_is_retryable(uint32_t code);
