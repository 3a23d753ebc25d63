// The lock server's RPC endpoint: the gate every request passes, the
// dispatch table, the request object that carries a request to its reply,
// and the orderly end of the endpoint.
//
// Identity: engine kind QOV_RPC_KIND_SERVER, node id = the local host id,
// engine flag bit 0, the lock protocol's cluster id (tuvo_ls_cluster_id),
// an authentication domain named after the cluster; memory limits from
// rpc_memory.{pressure,limit}. Every connection proves the cluster key
// before any frame reaches the gate (qov_rpc/rpc.h).
//
// Gate (msg_input), in order; each refusal is a transport error the engine
// sends back in place of a reply (QOV_RPC_PF_DEMUX_ERROR_REPLY):
//   34  the server is not READY (starting, or terminating)
//   2   shorter than the 32-byte header; a type not in the table; shorter
//       than the type's minimum; a cluster version below the server's
//   1   no memory for the request object
// A handler that refuses a request (failed validation: 2; no memory for
// its reply: 1) gets a 32-byte reply with the code at 28. Failures inside
// an operation are an ls_status with transport error 0.
//
// (R1) Every request that passes the gate gets exactly one reply (or its
//      connection is gone), through ls_req_complete.
// (R2) The server counts the requests between the gate and their reply;
//      its end waits for them before it resets the connections they came
//      on, so a request inside a store operation answers before the
//      engine and the store go away.
//
// Loop only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/tuvo_ls_proto.h"
#include "qov_io/co_sync.h"
#include "qov_rpc/rpc.h"

struct ls_srv;
struct ls_req;
struct qov_auth_domain;

// 0: the handler owns the request and completes it (now or later).
// Otherwise a transport error: the server answers with it.
typedef int (*ls_handler_fn)(ls_req *req);

struct ls_handler_desc {
  uint32_t type;
  uint32_t min_len;
  ls_handler_fn handler;
};

// The dispatch table, searched in order.
extern const ls_handler_desc ls_bt_stor_handlers[];
extern const size_t ls_bt_stor_nhandlers;

// One accepted request, from the gate to its reply.
struct ls_req {
  ls_srv *srv;
  const void *data;   // the request's bytes (contiguous), header first
  qov_rpc_msg *msg;   // the request
  qov_rpc_msg *reply; // NULL until a handler allocates it
  uint64_t arrival_us;
  uint32_t error;     // transport error of the reply (0, or the refusal)
  void (*complete)(ls_req *req);
};

struct ls_rpc_server {
  ls_srv *srv;
  qov_rpc rpc;
  qov_auth_domain *auth;
  qov_rpc_ep *listen_ep;
  const ls_handler_desc *handlers;  // ls_bt_stor_handlers; tests put their own
  size_t nhandlers;
  uint64_t inflight;  // (R2) requests between the gate and their reply
  qov_co_waitq idle;  // woken when inflight drops to 0
};

// Builds the endpoint and listens on the configured address (a port of 0
// is replaced in the configuration by the one bound). In a coroutine of
// the loop, with the configuration and the metrics in place. 0 with
// srv->rpc set, or -1 with the reason logged and nothing left.
int ls_rpc_server_init(ls_srv *srv);
// The end of the endpoint (R2): closes the listener, waits for the
// requests inside, resets every incoming connection until none is left,
// finalises the engine. In a coroutine of the loop; may suspend. Nothing
// when there is no endpoint.
void ls_rpc_server_fini(ls_srv *srv);

// The request object of an accepted message; NULL when out of memory.
ls_req *ls_req_create(ls_srv *srv, qov_rpc_msg *msg, void (*complete)(ls_req *req));
void ls_req_complete(ls_req *req);
// Frees the request object (not its messages).
void ls_req_release(ls_req *req);
// A zeroed reply of `size` bytes for the request (type + 1, its xid),
// kept in req->reply; NULL when out of memory.
qov_rpc_msg *ls_alloc_response(ls_req *req, uint32_t size);
// Writes `status` at 32 of the reply (LS_STATUS_REPLY_SIZE bytes or more),
// logs "<what> finished. stat <status>" at level 4 and completes it.
// Returns 0 (the handler's result).
int ls_req_answer_status(ls_req *req, uint32_t status, const char *what);

void ls_log_lock_info(int level, const ls_lock_info *li);
