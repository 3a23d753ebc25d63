// The lock server's RPC endpoint (see ls_rpc.h).
#include "ls/ls_rpc.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "common/tuvo_cluster_version.h"
#include "ls/bt_stor/ls_bt_stor_handlers.h"
#include "ls/in_memory_handlers/ls_in_memory.h"
#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_stats.h"
#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/time.h"

namespace {

// Declared ahead of the dispatch table so the table's first row can name it before its definition.
int handle_null(ls_req *req);

// The engine parameters of the listening endpoint. With the demux-error-reply flag, a nonzero
// return from msg_input goes back to the sender as the transport error in place of a reply.
const qov_rpc_params kParams = {
    24,      // alloc_hdr_size
    LS_MAX_MSG_SIZE,
    5000,    // connect_timeout
    1000,    // holddown_timeout
    60000,   // response_timeout
    3,       // max_conn_retry
    QOV_RPC_PF_DEMUX_ERROR_REPLY,  // 34, 2 and 1 reach the sender
};

}  // namespace

// Each row gives a type, the smallest size a message of that type may have, and its handler.
// Unlock and cancel reuse the test request's size, and the null request needs only the header.
const ls_handler_desc ls_bt_stor_handlers[] = {
    {LS_NULL_REQ, LS_HDR_SIZE, handle_null},
    {LS_TEST_REQ, sizeof(ls_test_req), ls_bt_stor_handle_brlock_test},
    {LS_LOCK_REQ, sizeof(ls_lock_req), ls_bt_stor_handle_brlock_lock},
    {LS_UNLOCK_REQ, sizeof(ls_test_req), ls_bt_stor_handle_brlock_free},
    {LS_FREE_ALL_REQ, sizeof(ls_free_all_req), ls_bt_stor_handle_free_all},
    {LS_SHARE_REQ, sizeof(ls_share_req), ls_bt_stor_handle_sharemode_lock},
    {LS_UNSHARE_REQ, sizeof(ls_share_req), ls_bt_stor_handle_sharemode_free},
    {LS_BLOCKING_LOCK_REQ, sizeof(ls_blocking_lock_req), ls_bt_stor_handle_blocking_brlock_lock},
    {LS_CANCEL_REQ, sizeof(ls_test_req), ls_bt_stor_handle_blocking_brlock_cancel},
    {CTRL_SEARCH_BRLOCKS_REQ, sizeof(ls_ctrl_search_req), ls_bt_stor_ctrl_handle_search_locks},
    {LS_CTRL_REMOVE_BRLOCK_REQ, sizeof(ls_ctrl_remove_req), ls_bt_stor_ctrl_handle_remove_brlock},
};
// Derived from the array's size, so adding a row needs no other change.
const size_t ls_bt_stor_nhandlers = sizeof ls_bt_stor_handlers / sizeof ls_bt_stor_handlers[0];

namespace {

// A linear scan in which the first row with the type wins; nullptr makes msg_input refuse the
// frame with QOV_RPC_EPROTO.
const ls_handler_desc *get_handler(const ls_rpc_server *s, uint32_t type) {
  for (size_t i = 0; i < s->nhandlers; i++)
    if (s->handlers[i].type == type) return &s->handlers[i];
  return nullptr;
}

// The completion of every request: the reply goes out on the request's
// connection, then the request is freed (in this order: the request holds
// the connection's endpoint).
void req_complete_cb(ls_req *req) {
  QOV_ASSERT(req->msg && req->reply);
  uint64_t now = qov_time_mono_us();
  // Clamped so that an equal or earlier clock reading gives 0 rather than an unsigned wrap; for
  // example, an arrival of 1000 and now of 1000 gives 0.
  uint64_t latency = now > req->arrival_us ? now - req->arrival_us : 0;
  // The type is read from req->data, which points into req->msg, so this must come before the
  // message is freed below.
  ls_observe_msg(req->srv->stats, static_cast<const ls_hdr *>(req->data)->type, req->error, latency);
  qov_rpc_respond(req->reply);  // the library's from now on
  req->reply = nullptr;
  qov_free_msg(req->msg);
  // Release decrements the in-flight count and may wake ls_rpc_server_fini.
  ls_req_release(req);
}

// A refusal by the handler: a 32-byte reply with the code at 28, in place
// of any reply the handler made.
void req_refuse(ls_req *req, int code) {
  // Any reply the handler already built is dropped, so the sender sees only the 32-byte refusal.
  qov_free_msg(req->reply);
  req->reply = nullptr;
  qov_rpc_msg *reply = ls_alloc_response(req, LS_REPLY_SIZE);
  QOV_ASSERT(reply);
  static_cast<ls_hdr *>(reply->buf)->error = uint32_t(code);
  // Recorded so that req_complete_cb counts this request under its refusal code.
  req->error = uint32_t(code);
  ls_req_complete(req);
}

int msg_input(qov_rpc_ep *ep, qov_rpc_msg *msg) {
  auto *s = static_cast<ls_rpc_server *>(qov_rpc_ep_get_priv(ep));
  ls_srv *srv = s->srv;
  const auto *hdr = static_cast<const ls_hdr *>(msg->buf);
  // The type field lies within the first 8 bytes; a shorter frame is logged as type 0 and refused
  // by the header check.
  uint32_t type = msg->size >= 8 ? hdr->type : 0;
  qov_log(QOV_LOG_DEBUG, "Received message %p type %u", static_cast<void *>(msg), type);
  // Checked before any length or type, so while starting or terminating every frame gets 34
  // whatever it holds.
  if (srv->state != LS_STATE_READY) {
    qov_log(QOV_LOG_ERROR, "Service not ready");
    return QOV_RPC_ENOTREADY;
  }
  if (msg->size < LS_HDR_SIZE) {
    qov_log(QOV_LOG_ERROR, "Received message is shorter than header");
    return QOV_RPC_EPROTO;
  }
  const ls_handler_desc *h = get_handler(s, type);
  if (!h) {
    qov_log(QOV_LOG_ERROR, "There is no handler for message type %u", type);
    return QOV_RPC_EPROTO;
  }
  if (msg->size < h->min_len) {
    qov_log(QOV_LOG_ERROR, "Received message is shorter than it should be");
    return QOV_RPC_EPROTO;
  }
  // Unsigned: a server that could not read its version (0) takes all.
  if (hdr->cluster_version < uint32_t(tuvo_get_cluster_version())) {
    qov_log(QOV_LOG_ERROR, "Received message from outdated client");
    return QOV_RPC_EPROTO;
  }
  // The request object is made only after every check has passed, so the in-flight count holds
  // only accepted requests.
  ls_req *req = ls_req_create(srv, msg, req_complete_cb);
  if (!req) return QOV_RPC_ENOMEM;
  ls_stat_msg(srv->stats, type);
  int rc = h->handler(req);
  // A handler that returns 0 owns completion; otherwise the gate answers for it. Either way the
  // engine gets 0, because a reply is on its way.
  if (rc != 0) req_refuse(req, rc);
  return 0;
}

int authenticate(qov_rpc_ep *ep, int authorised) {
  qov_log(QOV_LOG_DEBUG, "Authenticate message %p, acq %d, authorized %d", static_cast<void *>(ep), 1, authorised);
  // The engine reports whether the peer proved the cluster key; a nonzero result rejects the
  // connection.
  return authorised ? 0 : QOV_RPC_EAUTH;
}

void client_aborted(qov_rpc_ep *ep, uint32_t error) {
  qov_log(QOV_LOG_DEBUG, "Client ep %p aborted: %s", static_cast<void *>(ep), qov_strerror(error));
}

// Built through a lambda so that every callback not set here stays zeroed.
const qov_rpc_ops kOps = [] {
  qov_rpc_ops ops{};
  ops.demux_request = msg_input;
  ops.authenticate = authenticate;
  ops.client_aborted = client_aborted;
  return ops;
}();

int handle_null(ls_req *req) {
  qov_log(QOV_LOG_DEBUG, "Received LS_NULL_REQ");
  // An out-of-memory failure is returned, so msg_input's refusal path answers in place of this
  // reply.
  if (!ls_alloc_response(req, LS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  ls_req_complete(req);
  return 0;
}

// Called once per endpoint by qov_rpc_for_each_ep. Only incoming connections are reset, and each
// one is counted so the caller knows whether to scan again.
void reset_incoming(qov_rpc_ep *ep, void *arg) {
  if (!(qov_rpc_get_flags(ep) & QOV_RPC_EPF_INCOMING)) return;
  qov_rpc_reset(ep);
  ++*static_cast<int *>(arg);
}

// Shared by a failed init and by fini. The metrics drop the engine before it is finalised, and the
// engine is finalised only when its engine field is set.
void server_free(ls_rpc_server *s) {
  ls_stats_forget_rpc(s->srv->stats);
  if (s->rpc.e) qov_rpc_fini(&s->rpc);
  qov_auth_destroy_domain(s->auth);
  qov_co_waitq_fini(&s->idle);
  delete s;
}

}  // namespace

int ls_rpc_server_init(ls_srv *srv) {
  const ls_config *cfg = srv->cfg;
  auto *s = new ls_rpc_server{};
  s->srv = srv;
  s->handlers = ls_bt_stor_handlers;
  s->nhandlers = ls_bt_stor_nhandlers;
  qov_co_waitq_init(&s->idle);
  ls_set_granting_interval(cfg->granting_interval_ms);

  char addr[QOV_NETADDR_STRLEN];
  qov_format_netaddr(&cfg->listen, addr, sizeof addr);
  qov_netaddr bound{};
  int rc = qov_rpc_init(&s->rpc, srv->p, QOV_RPC_KIND_SERVER);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to initialize RPC engine: %d", rc);
    goto fail;
  }
  qov_rpc_set_local_id(&s->rpc, cfg->local_host_id);
  qov_rpc_set_engine_flags(&s->rpc, QOV_RPC_EF_NODE_ID);
  qov_rpc_set_cluster_id(&s->rpc, tuvo_ls_cluster_id);
  rc = qov_auth_create_domain(&s->auth);
  if (rc == 0) rc = qov_auth_init_domain(s->auth, cfg->cluster_name.c_str());
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to initialize authentication domain: %d", rc);
    goto fail;
  }
  qov_rpc_set_auth_domain(&s->rpc, s->auth);
  // The configuration holds megabytes and the engine takes bytes: 64 shifted left by 20 gives
  // 67108864.
  qov_rpc_set_memlimits(&s->rpc, uint64_t(cfg->rpc_memory_pressure_mb) << 20, uint64_t(cfg->rpc_memory_limit_mb) << 20);
  s->listen_ep = qov_rpc_create(&s->rpc, &kParams, &kOps);
  if (!s->listen_ep) {
    qov_log(QOV_LOG_ERROR, "Failed to create RPC endpoint");
    goto fail;
  }
  qov_rpc_ep_set_priv(s->listen_ep, s);
  ls_stats_observe_rpc(srv->stats, &s->rpc);
  // The bound address is read back because a configured port of 0 lets the system choose one.
  if (qov_rpc_listen_ext(s->listen_ep, &cfg->listen, 0) < 0 || qov_rpc_get_local_addr(s->listen_ep, &bound) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to listen at %s", addr);
    goto fail;
  }
  // main reads cfg->listen.port after start-up to write the port file, so the chosen port must be
  // stored there.
  if (cfg->listen.port == 0) srv->cfg->listen.port = bound.port;
  qov_format_netaddr(&cfg->listen, addr, sizeof addr);
  qov_log(QOV_LOG_INFO, "Lock server is listening at %s", addr);
  // Set only on success; ls_req_create counts in-flight requests only while srv->rpc is set.
  srv->rpc = s;
  return 0;
fail:
  server_free(s);  // closes the endpoint with the engine
  return -1;
}

void ls_rpc_server_fini(ls_srv *srv) {
  ls_rpc_server *s = srv->rpc;
  if (!s) return;
  // Closing the listener first stops new connections from arriving while the server drains.
  qov_rpc_close(s->listen_ep);
  s->listen_ep = nullptr;
  // (R2) The requests inside answer first; new ones meet the gate (34).
  while (s->inflight > 0) qov_co_waitq_wait(&s->idle);
  // A pass that resets connections is followed by a yield so the resets can proceed; the loop ends
  // on the first pass that finds no incoming endpoint.
  for (;;) {
    int reset = 0;
    qov_rpc_for_each_ep(&s->rpc, reset_incoming, &reset);
    if (reset == 0) break;
    qov_co_yield();
  }
  server_free(s);
  srv->rpc = nullptr;
}

ls_req *ls_req_create(ls_srv *srv, qov_rpc_msg *msg, void (*complete)(ls_req *req)) {
  // Allocated with nothrow so that a memory shortage reaches msg_input as nullptr instead of an
  // exception.
  auto *req = new (std::nothrow) ls_req{};
  if (!req) return nullptr;
  req->srv = srv;
  req->msg = msg;
  req->data = msg->buf;
  req->complete = complete;
  req->arrival_us = qov_time_mono_us();
  if (srv->rpc) srv->rpc->inflight++;
  return req;
}

void ls_req_complete(ls_req *req) {
  // A request made with no completion callback is left as it is.
  if (req->complete) req->complete(req);
}

void ls_req_release(ls_req *req) {
  // The server pointer is taken before the request is deleted, because it is reached through
  // req->srv.
  ls_rpc_server *s = req->srv->rpc;
  delete req;
  if (s && --s->inflight == 0) qov_co_waitq_wake_all(&s->idle);
}

qov_rpc_msg *ls_alloc_response(ls_req *req, uint32_t size) {
  qov_rpc_msg *reply = qov_alloc_response(req->msg, size);
  if (!reply) return nullptr;
  auto *hdr = static_cast<ls_hdr *>(reply->buf);
  // Only these two header fields are set here; the status and any body are left to the handler.
  hdr->cluster_version = 0;
  hdr->error = 0;
  req->reply = reply;
  return reply;
}

int ls_req_answer_status(ls_req *req, uint32_t status, const char *what) {
  // The handler must already have allocated a reply of at least LS_STATUS_REPLY_SIZE bytes, since
  // this writes into req->reply without checking.
  static_cast<ls_status_reply *>(req->reply->buf)->status = status;
  qov_log(QOV_LOG_DEBUG, "%s finished. stat %u", what, status);
  ls_req_complete(req);
  return 0;
}

void ls_log_lock_info(int level, const ls_lock_info *li) {
  // Returns early so that disabled levels skip formatting the address.
  if (!QOV_LOG_ENABLED(level)) return;
  char addr[QOV_NETADDR_STRLEN];
  qov_log(level, "Dump ls_lock_info\nowner_addr: %s\nfs_id %lu fh %lu owner_id %lu start %lu len %lu type %u",
          ls_addr_format(&li->owner_addr, addr, sizeof addr), (unsigned long)li->fs_id, (unsigned long)li->file_id,
          (unsigned long)li->owner_id, (unsigned long)li->start, (unsigned long)li->len, li->type);
}
