// The data server's request front (see ds_rpc_server.h).
#include "ds/ds_rpc_server.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"
#include "common/tuvo_utils.h"
#include "ds/ds_stats.h"
#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/time.h"
#include "qov_rpc/rpc.h"

namespace {

uint32_t demux_request(qov_rpc_ep *ep, qov_rpc_msg *req);
void client_aborted(qov_rpc_ep *, uint32_t) {}

const qov_rpc_params k_params = {
    QOV_RPC_HDR_SIZE,     // alloc_hdr_size
    DS_RPC_MAX_MSG_SIZE,  // max_msg_size
    5000,                 // connect_timeout
    50,                   // holddown_timeout
    20000,                // response_timeout
    3,                    // max_conn_retry
    0,                    // flags: a dropped request gets no answer
};

int demux(qov_rpc_ep *ep, qov_rpc_msg *req) { return int(demux_request(ep, req)); }

const qov_rpc_ops k_ops = {demux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, client_aborted, nullptr, nullptr};

}  // namespace

struct ds_rpc_server {
  // Fixed after creation.
  qov_process *p = nullptr;
  qov_cctx *ctx = nullptr;  // every handler coroutine runs in it
  qov_rpc rpc = {};
  qov_auth_domain *auth = nullptr;
  qov_rpc_ep *lep = nullptr;  // listening; its private pointer is the server
  ds_vdisk_mgr *mgr = nullptr;
  std::vector<ds_handler_desc> dispatch;  // by type - min_type; handler NULL: none
  int32_t min_type = 0;
  bool observed = false;  // the engine's metrics and our collector are registered

  // Loop-owned.
  std::map<uint64_t, uint32_t> clients;  // client id -> last accepted epoch (A1)
  uint32_t pending = 0;  // request coroutines from dispatch to their end (A3)
  bool shutting_down = false;
  qov_co_event idle;  // set by the last request coroutine while shutting down
};

namespace {

// The header field of type T at byte `off` (the header is contiguous).
template <typename T>
T field(const uint8_t *hdr, size_t off) {
  T v;
  memcpy(&v, hdr + off, sizeof v);
  return v;
}

// Sends `reply` (NULL: a bare 32-byte one) carrying `status`.
void respond(qov_rpc_msg *req, uint32_t status, qov_rpc_msg *reply) {
  if (!reply) reply = ds_alloc_resp(req, DS_REPLY_HDR_SIZE);
  if (!reply) {
    qov_log(QOV_LOG_ERROR, "Failed to allocate response");
    return;
  }
  uint32_t len = 0;
  auto *hdr = static_cast<uint8_t *>(qov_rpc_msg_chunk(reply, 0, &len));
  QOV_ASSERT(len >= DS_REPLY_HDR_SIZE);
  const uint32_t zero = 0;
  memcpy(hdr + DS_OFF_STATUS, &status, 4);
  memcpy(hdr + DS_OFF_STATUS + 4, &zero, 4);
  qov_rpc_respond(reply);
}

// Answers at once, without a handler, and releases the request.
void reject(qov_rpc_msg *req, uint32_t status) {
  respond(req, status, nullptr);
  qov_free_msg(req);
}

int handle_req_co(void *arg) {
  auto *req = static_cast<qov_rpc_msg *>(arg);
  auto *desc = static_cast<const ds_handler_desc *>(req->priv);
  auto *s = static_cast<ds_rpc_server *>(req->priv2);
  if (!s->shutting_down) {
    uint64_t start = qov_time_mono_us();
    qov_rpc_msg *reply = nullptr;
    uint32_t status = desc->handler(s->mgr, req, &reply);
    uint64_t end = qov_time_mono_us();
    ds_observe_msg(req, status, end > start ? end - start : 0);
    respond(req, status, reply);
  }
  qov_free_msg(req);
  QOV_ASSERT(s->pending > 0);
  if (--s->pending == 0 && s->shutting_down) qov_co_event_set(&s->idle);
  return 0;
}

// Admission of the client's epoch. True to serve the request; false when
// it was answered here.
bool admit_client(ds_rpc_server *s, qov_rpc_msg *req, const uint8_t *h) {
  uint64_t client = field<uint64_t>(h, DS_OFF_CLIENT_ID);
  uint32_t epoch = field<uint32_t>(h, DS_OFF_EPOCH);
  auto it = s->clients.find(client);
  if (it == s->clients.end()) {
    if (!(field<uint32_t>(h, DS_OFF_FLAGS) & DS_REQ_FLAG_REGISTER)) {
      qov_log(QOV_LOG_WARN, "Request from unseen client detected, sent by client %016lx from epoch %u, rejecting",
              (unsigned long)client, epoch);
      reject(req, DS_ERR_EPOCH_UNKNOWN);
      return false;
    }
    qov_log(QOV_LOG_INFO, "Registering previosly unknown client %016lx from epoch %u", (unsigned long)client, epoch);
    s->clients.emplace(client, epoch);
    return true;
  }
  int cmp = tuvo_revision_cmp_u32(epoch, it->second);
  if (cmp < 0) {
    qov_log(QOV_LOG_WARN, "Request from the past detected, sent by client %016lx from epoch %u, rejecting",
            (unsigned long)client, epoch);
    reject(req, DS_ERR_STALE_EPOCH);
    return false;
  }
  if (cmp > 0) {
    qov_log(QOV_LOG_INFO,
            "Request from a new epoch detected, sent by client %016lx from epoch %u, entering the new epoch",
            (unsigned long)client, epoch);
    it->second = epoch;
  }
  return true;
}

// The checks of ds_rpc_server.h, on the request header only. 0: taken
// (answered or dispatched); QOV_RPC_EPROTO: dropped without an answer.
uint32_t demux_request(qov_rpc_ep *ep, qov_rpc_msg *req) {
  auto *s = static_cast<ds_rpc_server *>(qov_rpc_ep_get_priv(ep));
  uint32_t len = 0;
  auto *h = static_cast<const uint8_t *>(qov_rpc_msg_chunk(req, 0, &len));
  if (req->size < DS_REQ_HDR_SIZE || len < DS_REQ_HDR_SIZE) return QOV_RPC_EPROTO;
  int64_t index = int64_t(field<uint32_t>(h, 4)) - s->min_type;
  if (index < 0 || uint64_t(index) >= s->dispatch.size()) return QOV_RPC_EPROTO;
  const ds_handler_desc *desc = &s->dispatch[size_t(index)];
  if (!desc->handler) return QOV_RPC_EPROTO;
  if (field<uint32_t>(h, 0) < desc->min_length) return QOV_RPC_EPROTO;
  if (field<uint32_t>(h, DS_OFF_CLUSTER_VERSION) < uint32_t(tuvo_get_cluster_version())) return QOV_RPC_EPROTO;
  if (!admit_client(s, req, h)) return 0;
  // A request that arrives while the server goes away is dropped here,
  // not in a coroutine that might run after the server is freed.
  if (s->shutting_down) return QOV_RPC_EPROTO;
  req->priv = const_cast<ds_handler_desc *>(desc);
  req->priv2 = s;
  s->pending++;
  int rc = qov_co_spawn(s->p, handle_req_co, req, s->ctx);
  if (rc < 0) {
    s->pending--;
    qov_log(QOV_LOG_ERROR, "Failed to start request handler: %s (errno %d)", strerror(-rc), -rc);
    return QOV_RPC_ENOMEM;
  }
  return 0;
}

void reset_incoming(qov_rpc_ep *ep, void *count) {
  if (!(qov_rpc_get_flags(ep) & QOV_RPC_EPF_INCOMING)) return;
  qov_rpc_reset(ep);
  ++*static_cast<unsigned *>(count);
}

}  // namespace

qov_rpc_msg *ds_alloc_resp(qov_rpc_msg *req, uint32_t size) { return qov_alloc_response(req, size); }

qov_rpc_msg *ds_alloc_aligned_resp(qov_rpc_msg *req, uint32_t size, uint32_t head) {
  return qov_alloc_aligned_response(req, size, head);
}

int ds_rpc_server_co_create(const qov_netaddr *addr, uint64_t local_host_id, const ds_handler_desc *handlers,
                            uint32_t count, ds_vdisk_mgr *mgr, const ds_rpc_memlimits *limits, qov_process *p,
                            ds_rpc_server **out) {
  QOV_ASSERT(qov_in_coroutine());
  QOV_ASSERT(count > 0);
  auto *s = new ds_rpc_server;
  s->p = p;
  s->ctx = qov_cctx_create(p, nullptr);
  s->mgr = mgr;
  qov_co_event_init(&s->idle);

  uint32_t lo = handlers[0].type, hi = handlers[0].type;
  for (uint32_t i = 1; i < count; i++) {
    lo = std::min(lo, handlers[i].type);
    hi = std::max(hi, handlers[i].type);
  }
  s->min_type = int32_t(lo);
  s->dispatch.assign(size_t(hi - lo) + 1, ds_handler_desc{});
  for (uint32_t i = 0; i < count; i++) s->dispatch[handlers[i].type - lo] = handlers[i];

  int rc = qov_rpc_init(&s->rpc, p, QOV_RPC_KIND_SERVER);
  if (rc == 0) {
    qov_rpc_enable_rxbuf(&s->rpc, DS_RPC_RXBUF_SIZE, DS_RPC_RXBUF_ALIGN);
    qov_rpc_set_memlimits(&s->rpc, uint64_t(limits->pressure_mb) << 20, uint64_t(limits->limit_mb) << 20);
    qov_rpc_set_local_id(&s->rpc, local_host_id);
    qov_rpc_set_engine_flags(&s->rpc, 1);
    qov_rpc_set_cluster_id(&s->rpc, tuvo_family_cluster_id);
    rc = qov_auth_create_domain(&s->auth);
  }
  // Without a usable cluster key no peer could be told from any other.
  if (rc == 0) rc = qov_auth_init_domain(s->auth, TUVO_FAMILY_AUTH_WORD);
  if (rc < 0) {
    ds_rpc_server_co_destroy(s);
    return rc;
  }
  qov_rpc_set_auth_domain(&s->rpc, s->auth);
  s->lep = qov_rpc_create(&s->rpc, &k_params, &k_ops);
  QOV_ASSERT(s->lep);
  qov_rpc_ep_set_priv(s->lep, s);
  ds_stats_observe_rpc(&s->rpc);
  ds_stats_add_collector(ds_rpc_server_stats_collector, s);
  s->observed = true;

  rc = qov_rpc_listen_ext(s->lep, addr, 0);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to listen: %s (errno %d)", strerror(-rc), -rc);
    ds_rpc_server_co_destroy(s);
    return rc;
  }
  *out = s;
  return 0;
}

void ds_rpc_server_co_destroy(ds_rpc_server *s) {
  if (!s) return;
  QOV_ASSERT(qov_in_coroutine());
  s->shutting_down = true;
  qov_cctx_cancel(s->ctx);  // cancellable waits of the handlers end now
  if (s->pending > 0) {
    qov_log(QOV_LOG_DEBUG, "Waiting for request handlers to complete");
    qov_co_event_wait(&s->idle);
    qov_log(QOV_LOG_DEBUG, "Request handlers completed");
  }
  QOV_ASSERT(s->pending == 0);
  if (s->observed) {
    ds_stats_remove_collector(ds_rpc_server_stats_collector, s);
    ds_stats_forget_rpc(&s->rpc);
  }
  if (s->lep) qov_rpc_close(s->lep);
  if (s->rpc.e) {
    for (;;) {
      unsigned reset = 0;
      qov_rpc_for_each_ep(&s->rpc, reset_incoming, &reset);
      if (reset == 0) break;
      qov_co_yield();
    }
    qov_rpc_fini(&s->rpc);
  }
  QOV_ASSERT(s->pending == 0);
  qov_auth_destroy_domain(s->auth);
  qov_cctx_put(s->ctx);
  qov_co_event_fini(&s->idle);
  delete s;
}

qov_netaddr ds_rpc_server_addr(const ds_rpc_server *s) {
  qov_netaddr a = {};
  qov_rpc_get_local_addr(s->lep, &a);
  return a;
}

void ds_rpc_server_stats_collector(void *srv) {
  ds_stats_update_pendind_req(static_cast<ds_rpc_server *>(srv)->pending);
}
