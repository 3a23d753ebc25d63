// The metadata-server call engine of an opened file system.
//
// A blocking caller builds one request (mds_call_create_req, then the
// body), hands it to the client's event loop (mds_call_send) and waits
// (mds_call_wait_for_result). On the loop the engine finds the share's
// metadata server through the resolver, takes a pooled connection, sends,
// runs the request's reply handler and, on failure, registers and resends
// at once, retries with back-off until the call's deadline, drops a stale
// server address, stops the process, or gives up. The request writers
// (tuvo_mds_client_ops.h) follow this pattern.
//
// Request header (common/tuvo_mds_proto.h, mds_req_hdr), as written here:
//   length and type; cluster version 2; client id and epoch of the
//   tuvo_mds_client; flags 0, bit 0 (register) only on the resend after
//   status 1; the call's credentials or zeros; the file-system id, written
//   at every send.
//
// States of a call (mds_call::state):
//   0 idle --mds_call_send--> 1 in flight --finish_call--> 2 done | 3 failed
// Inside state 1 a call is in one of: a request on the wire, waiting for
// the resolver (at most 1000 ms, then an EAGAIN failure), waiting for its
// retry timer.
//
// Retries: delays of 1000, 2000, 4000, ... 32000, 60000, 60000 ms; the
// resend after status 1 goes out at once with the register flag and the
// epoch read at creation; the deadline (first retry + the call's deadline)
// is tested from the second failure on; deadline 0 never retries,
// MDS_CALL_NO_DEADLINE never gives up. Retryable: a local EAGAIN, statuses
// 1, 7 and 10, and the transport codes 4, 9-14, 34 and 40.
//
// Invariants:
// (E1) Between mds_call_send and the finish only the loop touches the
//      call; the waiter reads its state under the call's mutex, and after
//      the finish the loop touches it no more.
// (E2) Every path of a sent call ends in state 2 or 3 with a result.
// (E3) At most one of {a request on the wire, the resolver wait, the retry
//      timer} is pending, so no timer is armed when a call finishes.
// (E4) A process whose epoch the server has superseded (status 2), or whose
//      epoch provider changed its answer, ends itself.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "common/tuvo_cancel.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_mds_proto.h"
#include "qov_io/random.h"

struct mds_resolver;
struct mds_resolver_wait;
struct mds_call_retry;
struct qov_process;
struct qov_rpc_msg;

#define MDS_CALL_NO_DEADLINE 0xffffffffu
#define MDS_CALL_RESPONSE_TIMEOUT 30000u  // per attempt, ms
#define MDS_RESOLVER_WAIT_MS 1000u

// The current client epoch. 0 or -errno.
typedef int (*mds_epoch_fn)(void *ctx, uint32_t *epoch);

// One per opened file system. Named apart from the storage cluster's
// metadata-service client (qov_client), which shares the programs.
struct tuvo_mds_client {
  char *fs_name;       // owned
  uint64_t fs_id;      // 0 until the resolver mapped the name; loop only
  tuvo_conn_pool *pool;       // borrowed
  mds_resolver *resolver;     // borrowed
  uint64_t client_id;
  uint32_t epoch;  // read once, at creation
  mds_epoch_fn get_epoch;
  void *epoch_ctx;
  qov_process *loop;  // borrowed
  qov_rng rng;        // connection keys; loop only
  // Test hook: virtual milliseconds per real millisecond of the retry and
  // resolver-wait clocks (1 in production), set before the first call.
  // Logged delays stay the same.
  uint32_t time_scale;
};

struct mds_call_opts {
  uint32_t deadline_ms;             // 0: never retry; MDS_CALL_NO_DEADLINE
  const tuvo_cancel_token *token;   // or NULL; must outlive the call
  const wire_credentials *creds;    // or NULL (zeros); must outlive the call
};

enum mds_result_class : uint32_t {
  MDS_RESULT_NONE = 0,
  MDS_RESULT_TRANSPORT = 1,  // an RPC engine code
  MDS_RESULT_ERRNO = 2,      // a positive errno
  MDS_RESULT_STATUS = 3,     // a metadata-server status
};

struct mds_call_result {
  uint32_t code;
  uint32_t cls;     // mds_result_class
  uint32_t remote;  // 1: reported by the peer or the transport
};

static inline mds_call_result mds_call_error(uint32_t code, uint32_t cls, uint32_t remote) {
  return {code, cls, remote};
}

enum mds_call_state : uint32_t { MDS_CALL_IDLE = 0, MDS_CALL_IN_FLIGHT = 1, MDS_CALL_DONE = 2, MDS_CALL_FAILED = 3 };

struct mds_call;
// Reply handlers run on the loop. Success replies: true takes the reply;
// false fails the attempt with *err (which goes to failure handling).
// Replies with a status: true lets the status stand, false replaces it
// with *err.
typedef bool (*mds_reply_fn)(mds_call *call, qov_rpc_msg *reply, mds_call_result *err);

// One request; lives in the caller's frame, never copied after init.
struct mds_call {
  uint32_t state;  // mds_call_state; under `mutex` once sent
  mds_call_result result;
  mds_reply_fn on_reply;        // or NULL
  mds_reply_fn on_error_reply;  // or NULL
  const char *name;             // the writer's, for messages
  const wire_credentials *creds;
  tuvo_rpc_addr target;  // all zero until resolved
  tuvo_conn *conn;       // of the last attempt, or NULL
  uint32_t deadline_ms;
  const tuvo_cancel_token *token;
  tuvo_mds_client *client;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  mds_call_retry *retry;  // from the first retry to the finish
  mds_resolver_wait *wait;  // while waiting for the resolver
  uint8_t resend_now;
  qov_rpc_msg *msg;  // the request, then its pending copy
  alignas(8) uint8_t hctx[32];  // the writer's out-pointers, for the handlers
};

// The endpoint description of every metadata-server connection.
extern const tuvo_conn_ep_desc mds_conn_ep_desc;

// ---- Client ------------------------------------------------------------------------

// Reads the epoch once through the provider. 0 with *out owned by the
// caller, or the provider's error. The pool, resolver and loop are
// borrowed and must outlive the client.
int mds_client_create(const char *fs_name, tuvo_conn_pool *pool, uint64_t client_id, mds_epoch_fn get_epoch,
                      void *epoch_ctx, mds_resolver *resolver, qov_process *loop, tuvo_mds_client **out);
// No call may be in flight. NULL is a no-op.
void mds_client_destroy(tuvo_mds_client *c);
// The address of the file system's metadata server as a send would find
// it. From a thread outside the loop's context. 0 with *out, -EAGAIN when
// the resolver knows no server for the name (*out zeroed).
int mds_client_find_mds(tuvo_mds_client *c, tuvo_rpc_addr *out);

// ---- Calls --------------------------------------------------------------------------

void mds_call_init(mds_call *call, tuvo_mds_client *c, const mds_call_opts *opts);
// The call must not be in flight. Releases the connection and the waiting
// primitives.
void mds_call_fini(mds_call *call);
// A zeroed request of `size` bytes (at most MDS_MAX_MSG_SIZE) linked to
// the call, with the header written but for the file-system id; NULL when
// no message can be had. The call must be idle and have no request yet.
qov_rpc_msg *mds_call_create_req(mds_call *call, uint32_t size, uint32_t type);
// The request's call (the writers' shortcut).
mds_call *mds_call_of(qov_rpc_msg *req);
// Hands the request to the loop (state 0 -> 1).
void mds_call_send(qov_rpc_msg *req);
// Until the call is in state 2 or 3. From a thread outside the loop.
void mds_call_wait_for_result(mds_call *call);
// The writers' context for their handlers: at most 32 bytes (a broken
// invariant above).
void mds_call_set_resp_handler_ctx(mds_call *call, const void *ctx, size_t size);
void *mds_call_get_resp_handler_ctx(mds_call *call);

// "Error from RPC "<name>" to MDS <host> (<a.b.c.d:port>): <text> (rc=<code>,
// remote|local)", cut with "..." to `size` (>= 4). The call must have failed.
void mds_call_format_error(const mds_call *call, char *buf, size_t size);
// 0 for success; EAGAIN for a retryable result; EIO for other transport
// codes and statuses above 17; the local errno; the errno of a status.
int mds_call2posix_error(const mds_call_result *r);
bool mds_call_result_is_retryable(const mds_call_result *r);
// The errno of a metadata-server status (EIO for unknown ones).
int mds2posix_error(uint32_t status);
