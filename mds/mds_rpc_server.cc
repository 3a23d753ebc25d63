#include "mds/mds_rpc_server.h"

#include <errno.h>
#include <string.h>

#include <map>
#include <new>
#include <vector>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_mds_proto.h"
#include "common/tuvo_utils.h"
#include "mds/mds_metrics.h"
#include "mds/sys_creds.h"
#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/time.h"
#include "qov_rpc/rpc.h"

namespace {

// Receive buffers of the engine: size and alignment.
constexpr uint32_t kRxBufSize = 2097152;
constexpr uint32_t kRxBufAlign = 512;

constexpr qov_rpc_params kEndpointParams = {
    .alloc_hdr_size = 24,
    .max_msg_size = MDS_MAX_MSG_SIZE,
    .connect_timeout = 5000,
    .holddown_timeout = 50,
    .response_timeout = 20000,
    .max_conn_retry = 3,
    .flags = 0,  // a request refused in the demux stays unanswered
};

// The demux's verdict on a message it leaves to the engine: no reply.
constexpr int kRefuse = QOV_RPC_EPROTO;

}  // namespace

struct mds_rpc_server {
  // Immutable after create.
  qov_process *p = nullptr;
  tuvo_volume_mgr *mgr = nullptr;
  mds_metrics *metrics = nullptr;  // NULL: none
  int32_t min_type = 0;
  std::vector<mds_handler_desc> dispatch;  // by type - min_type; NULL handler: none
  qov_rpc_ops ops{};

  // Loop only.
  qov_rpc rpc{};
  bool rpc_up = false;
  qov_auth_domain *auth = nullptr;
  qov_rpc_ep *ep = nullptr;  // listening
  bool metrics_attached = false;
  std::map<uint64_t, uint32_t> clients;  // client id -> last accepted epoch
  int inflight = 0;  // requests inside their handlers
  int live = 0;      // handler coroutines not yet ended
  bool stopping = false;
  qov_co_event stopped;  // set by the last coroutine once stopping
};

namespace {

mds_rpc_server *server_of(qov_rpc_msg *req) {
  return static_cast<mds_rpc_server *>(qov_rpc_ep_get_priv(req->ep));
}

// Sends the handler's reply, or the bare header, with `status`. The
// request stays the caller's.
void respond(qov_rpc_msg *req, uint32_t status, qov_rpc_msg *reply) {
  if (!reply) reply = mds_alloc_resp(req, MDS_RESP_HDR_SIZE);
  if (!reply) {
    qov_log(QOV_LOG_ERROR, "Failed to allocate response");
    return;
  }
  uint32_t len = 0;
  auto *hdr = static_cast<uint8_t *>(qov_rpc_msg_chunk(reply, 0, &len));
  QOV_ASSERT(len >= MDS_RESP_HDR_SIZE);
  uint32_t zero = 0;
  memcpy(hdr + offsetof(mds_resp_hdr, status), &status, 4);
  memcpy(hdr + offsetof(mds_resp_hdr, zero), &zero, 4);
  qov_rpc_respond(reply);
}

void observe(mds_rpc_server *s, uint32_t type, uint32_t status, uint64_t start_us) {
  if (!s->metrics) return;
  uint64_t now = qov_time_mono_us();
  mds_metrics_observe_req(s->metrics, type, status, now > start_us ? now - start_us : 0);
}

// One request, from the demux to its answer. The handler runs on a
// file-job thread; everything else on the loop.
int handle_io_req_co(void *arg) {
  auto *req = static_cast<qov_rpc_msg *>(arg);
  mds_rpc_server *s = server_of(req);
  auto *desc = static_cast<const mds_handler_desc *>(req->priv);
  if (!s->stopping) {
    s->inflight++;
    uint64_t start = qov_time_mono_us();
    qov_rpc_msg *reply = nullptr;
    uint32_t status = MDS_ERR_SERVER_FAULT;
    if (qov_co_migrate_to_thread(nullptr) == 0) {
      status = desc->handler(s->mgr, req, &reply);
      // A handler that acts with a caller's identity gives it back before
      // it returns: the thread serves other requests next.
      QOV_ASSERT(syscreds_in_default());
      qov_co_migrate_from_thread();
    }
    observe(s, desc->type, status, start);
    respond(req, status, reply);
    s->inflight--;
  }
  qov_free_msg(req);
  if (--s->live == 0 && s->stopping) qov_co_event_set(&s->stopped);
  return 0;
}

// Statuses 1 and 2 are answered here, on the loop; neither is counted.
void refuse_client(qov_rpc_msg *req, uint32_t status) {
  respond(req, status, nullptr);
  qov_free_msg(req);
}

// The client rules (check 5). True when the request may go on; false when
// it was answered and released.
bool admit_client(mds_rpc_server *s, qov_rpc_msg *req, const mds_req_hdr &h) {
  auto it = s->clients.find(h.client_id);
  if (it == s->clients.end()) {
    if (!(h.flags & MDS_REQ_FLAG_REGISTER)) {
      qov_log(QOV_LOG_WARN,
              "Request from unseen client detected, sent by client %016lx from epoch %u, rejecting",
              (unsigned long)h.client_id, h.epoch);
      refuse_client(req, MDS_ERR_EPOCH_UNKNOWN);
      return false;
    }
    qov_log(QOV_LOG_INFO, "Registering previosly unknown client %016lx from epoch %u",
            (unsigned long)h.client_id, h.epoch);
    s->clients.emplace(h.client_id, h.epoch);
    return true;
  }
  int cmp = tuvo_revision_cmp_u32(h.epoch, it->second);
  if (cmp < 0) {
    qov_log(QOV_LOG_WARN,
            "Request from the past detected, sent by client %016lx from epoch %u, rejecting",
            (unsigned long)h.client_id, h.epoch);
    refuse_client(req, MDS_ERR_STALE_EPOCH);
    return false;
  }
  if (cmp > 0) {
    qov_log(QOV_LOG_INFO,
            "Request from a new epoch detected, sent by client %016lx from epoch %u, entering the "
            "new epoch",
            (unsigned long)h.client_id, h.epoch);
    it->second = h.epoch;
  }
  return true;
}

void dispatch(mds_rpc_server *s, qov_rpc_msg *req, const mds_handler_desc *desc) {
  if (desc->flags & MDS_HANDLER_INLINE) {
    uint64_t start = qov_time_mono_us();
    qov_rpc_msg *reply = nullptr;
    uint32_t status = desc->handler(s->mgr, req, &reply);
    observe(s, desc->type, status, start);
    respond(req, status, reply);
    qov_free_msg(req);
    return;
  }
  req->priv = const_cast<mds_handler_desc *>(desc);
  s->live++;
  int rc = qov_co_spawn(s->p, handle_io_req_co, req, nullptr);
  if (rc < 0) {
    // No coroutine (no memory for its stack): the request fails, the
    // server goes on.
    s->live--;
    qov_log(QOV_LOG_ERROR, "Failed to start a request handler: %s (errno %d)", strerror(-rc), -rc);
    respond(req, MDS_ERR_SERVER_FAULT, nullptr);
    qov_free_msg(req);
  }
}

int demux_request(qov_rpc_ep *ep, qov_rpc_msg *req) {
  auto *s = static_cast<mds_rpc_server *>(qov_rpc_ep_get_priv(ep));
  // Once shutdown began nothing new is answered, statuses 1 and 2 included.
  if (s->stopping || req->size < MDS_REQ_HDR_SIZE) return kRefuse;
  // Requests arrive contiguous; the header's length word is req->size.
  mds_req_hdr h;
  memcpy(&h, req->buf, sizeof h);
  int64_t index = int64_t(h.type) - s->min_type;
  if (index < 0 || uint64_t(index) >= s->dispatch.size()) return kRefuse;
  const mds_handler_desc *desc = &s->dispatch[size_t(index)];
  if (!desc->handler || h.length < desc->min_len) return kRefuse;
  if (h.cluster_version < uint32_t(tuvo_get_cluster_version())) return kRefuse;
  if (!admit_client(s, req, h)) return 0;
  dispatch(s, req, desc);
  return 0;
}

void client_aborted(qov_rpc_ep *, uint32_t) {}

void reset_incoming_rpc_cb(qov_rpc_ep *ep, void *arg) {
  if (qov_rpc_get_flags(ep) & QOV_RPC_EPF_INCOMING) {
    qov_rpc_reset(ep);
    (*static_cast<int *>(arg))++;
  }
}

int build_dispatch(mds_rpc_server *s, const mds_handler_desc *handlers, int count) {
  QOV_ASSERT(count > 0);
  uint32_t lo = handlers[0].type, hi = handlers[0].type;
  for (int i = 1; i < count; i++) {
    lo = std::min(lo, handlers[i].type);
    hi = std::max(hi, handlers[i].type);
  }
  s->min_type = int32_t(lo);
  try {
    s->dispatch.assign(hi - lo + 1, mds_handler_desc{});
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  for (int i = 0; i < count; i++) s->dispatch[handlers[i].type - lo] = handlers[i];
  return 0;
}

int init_engine(mds_rpc_server *s, uint64_t host_id, const mds_rpc_limits *limits) {
  int rc = qov_rpc_init(&s->rpc, s->p, QOV_RPC_KIND_SERVER);
  if (rc < 0) return rc;
  s->rpc_up = true;
  qov_rpc_enable_rxbuf(&s->rpc, kRxBufSize, kRxBufAlign);
  qov_rpc_set_memlimits(&s->rpc, uint64_t(limits->memory_pressure_mb) << 20,
                        uint64_t(limits->memory_limit_mb) << 20);
  qov_rpc_set_local_id(&s->rpc, host_id);
  qov_rpc_set_engine_flags(&s->rpc, 1);
  qov_rpc_set_cluster_id(&s->rpc, tuvo_family_cluster_id);
  rc = qov_auth_create_domain(&s->auth);
  if (rc == 0) rc = qov_auth_init_domain(s->auth, TUVO_FAMILY_AUTH_WORD);
  if (rc < 0) return rc;
  qov_rpc_set_auth_domain(&s->rpc, s->auth);
  return 0;
}

}  // namespace

int mds_rpc_server_co_create(const struct qov_netaddr *listen, uint64_t host_id,
                             const struct mds_handler_desc *handlers, int count,
                             struct tuvo_volume_mgr *mgr, const struct mds_rpc_limits *limits,
                             struct qov_process *p, struct mds_metrics *metrics,
                             struct mds_rpc_server **out) {
  auto *s = new (std::nothrow) mds_rpc_server;
  if (!s) return -ENOMEM;
  s->p = p;
  s->mgr = mgr;
  qov_co_event_init(&s->stopped);
  s->ops.demux_request = demux_request;
  s->ops.client_aborted = client_aborted;
  int rc = build_dispatch(s, handlers, count);
  if (rc == 0) rc = init_engine(s, host_id, limits);
  if (rc < 0) {
    mds_rpc_server_co_destroy(s);
    return rc;
  }
  s->ep = qov_rpc_create(&s->rpc, &kEndpointParams, &s->ops);
  QOV_ASSERT(s->ep != nullptr);
  qov_rpc_ep_set_priv(s->ep, s);
  if (metrics) {
    rc = mds_metrics_observe_rpc(metrics, &s->rpc, server_observer, s);
    if (rc < 0) {
      mds_rpc_server_co_destroy(s);
      return rc;
    }
    s->metrics = metrics;
    s->metrics_attached = true;
  }
  rc = qov_rpc_listen_ext(s->ep, listen, 0);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to listen: %s (errno %d)", strerror(-rc), -rc);
    mds_rpc_server_co_destroy(s);
    return rc;
  }
  *out = s;
  return 0;
}

void mds_rpc_server_co_destroy(struct mds_rpc_server *s) {
  QOV_ASSERT(qov_in_coroutine());
  // From here on the demux refuses everything and handler coroutines that
  // have not started end without running their handler.
  s->stopping = true;
  if (s->live > 0) {
    qov_log(QOV_LOG_DEBUG, "Waiting for request handlers to complete");
    qov_co_event_wait(&s->stopped);
    qov_log(QOV_LOG_DEBUG, "Request handlers completed");
  }
  QOV_ASSERT(s->inflight == 0 && s->live == 0);
  if (s->metrics_attached) mds_metrics_detach_rpc(s->metrics, &s->rpc);
  if (s->ep) qov_rpc_close(s->ep);
  if (s->rpc_up) {
    for (;;) {
      int reset = 0;
      qov_rpc_for_each_ep(&s->rpc, reset_incoming_rpc_cb, &reset);
      if (reset == 0) break;
      qov_co_yield();
    }
    qov_rpc_fini(&s->rpc);
  }
  qov_auth_destroy_domain(s->auth);
  qov_co_event_fini(&s->stopped);
  delete s;
}

int mds_rpc_service_get_addr(struct mds_rpc_server *s, struct qov_netaddr *addr) {
  if (addr->port != 0) return 0;
  return qov_rpc_get_local_addr(s->ep, addr);
}

struct qov_rpc_msg *mds_alloc_resp(struct qov_rpc_msg *req, uint32_t size) {
  return qov_alloc_response(req, size);
}

int server_observer(void *server) { return static_cast<mds_rpc_server *>(server)->inflight; }
