// The stand-in key-value service on the RPC engine; see kv_server.h.
#include "devcluster/kvstore/kv_server.h"

#include <errno.h>
#include <string.h>

#include <list>
#include <sstream>
#include <vector>

#include "devcluster/kvstore/kv_persist.h"
#include "devcluster/kvstore/kv_store.h"
#include "discovery/kvstore_msg_format.h"
#include "qov_auth/auth.h"
#include "qov_client/mds_client.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

namespace {

// A watch with a zero wait (its first item's ttl) waits kDefaultWaitS seconds; any wait is capped
// at kMaxWaitS. process converts seconds to milliseconds for the timer.
constexpr uint32_t kDefaultWaitS = 10;
constexpr uint32_t kMaxWaitS = 45;
constexpr uint32_t kExpiryTickMs = 1000;

// A request parked on a timer: a watch with nothing to report yet, or any request postponed by the
// "delay" control. It owns req until it is answered or freed, and `it` lets unhold and held_fired
// erase it from held_reqs without a search.
struct held {
  kv_server *s = nullptr;
  qov_rpc_msg *req = nullptr;
  kv_request rq;
  bool watch = false;  // a watch waiting for a change, else a delayed request
  qov_timer timer{};
  std::list<held *>::iterator it;
};

}  // namespace

struct kv_server {
  qov_process *p = nullptr;
  qov_rpc rpc{};
  bool rpc_up = false;
  qov_auth_domain *auth = nullptr;
  qov_rpc_ep *lep = nullptr;
  qov_rpc_params params{24, KVSTORE_MAX_MSG_SIZE + 4096, 5000, 50, 60000, 0, QOV_RPC_PF_DEMUX_ERROR_REPLY};
  qov_rpc_ops ops{};
  kv_store store;
  std::list<held *> held_reqs;
  qov_timer expiry{};
  bool stopping = false;
  // A checkpoint of the persistence files, run off the loop.
  kv_checkpoint *checkpoint = nullptr;
  // Reset when a checkpoint coroutine is spawned and set again when it ends or fails to spawn, so
  // kv_server_destroy can wait on it before freeing the store.
  qov_co_event checkpoint_done{};  // set while none runs
  // Test controls.
  uint32_t inject_status[7] = {};
  uint32_t inject_count[7] = {};
  uint32_t delay_ms = 0;

  explicit kv_server(std::string path) : store(std::move(path)) {}
};

namespace {

void process(kv_server *s, qov_rpc_msg *req, kv_request &&rq, bool deferred, uint32_t *status_out);

// Answers with a status decided after demux, as the request's RPC error.
void respond_status(qov_rpc_msg *req, uint32_t status) {
  // Frees req after answering, so the caller must not touch it again.
  qov_rpc_respond_error(req, status);
  qov_free_msg(req);
}

// The response is allocated 24 bytes longer than the body, and the body is copied after those
// bytes. If the allocation fails, nothing is sent, but req is still freed.
void respond_reply(qov_rpc_msg *req, uint32_t op, const kv_reply &rep) {
  std::vector<uint8_t> body = kv_encode_reply(op, rep);
  qov_rpc_msg *r = qov_alloc_response(req, uint32_t(24 + body.size()));
  if (r) {
    uint32_t len = 0;
    auto *p = static_cast<uint8_t *>(qov_rpc_msg_chunk(r, 0, &len));
    memcpy(p + 24, body.data(), body.size());
    qov_rpc_respond(r);
  } else {
    qov_log(QOV_LOG_ERROR, "kvstore: failed to allocate response");
  }
  qov_free_msg(req);
}

// Status from demux goes back as the RPC error frame; later as a reply.
void finish(qov_rpc_msg *req, uint32_t status, bool deferred, uint32_t *status_out) {
  // A deferred request comes from held_fired after demux has returned, so its status must go out
  // here. Otherwise the status goes back through status_out for demux to return, and req is not
  // freed here.
  if (deferred)
    respond_status(req, status);
  else
    *status_out = status;
}

// Runs the checkpoint on a thread, then migrates back before end_checkpoint because kv_persist
// belongs to the loop. Clearing checkpoint and setting the event lets maybe_checkpoint start the
// next one and lets destroy proceed.
int checkpoint_co(void *arg) {
  auto *s = static_cast<kv_server *>(arg);
  qov_co_migrate_to_thread(nullptr);
  int rc = kv_persist_run_checkpoint(s->checkpoint);
  qov_co_migrate_from_thread();
  s->store.end_checkpoint(s->checkpoint, rc);
  s->checkpoint = nullptr;
  qov_co_event_set(&s->checkpoint_done);
  return 0;
}

// After changes: folds the change logs into a new image once they have
// grown past it, on a file-job thread, so that no client waits for it.
void maybe_checkpoint(kv_server *s) {
  // At most one checkpoint runs, shown by a non-null s->checkpoint. None starts once stopping, so
  // destroy's wait ends.
  if (s->stopping || s->checkpoint || !s->store.checkpoint_due()) return;
  s->checkpoint = s->store.begin_checkpoint();
  if (!s->checkpoint) return;
  qov_co_event_reset(&s->checkpoint_done);
  // If the spawn fails, the checkpoint ends with -ENOMEM: its logs stay for a later checkpoint,
  // and the event is set again so destroy does not block.
  if (qov_co_spawn(s->p, checkpoint_co, s, nullptr) < 0) {
    s->store.end_checkpoint(s->checkpoint, -ENOMEM);
    s->checkpoint = nullptr;
    qov_co_event_set(&s->checkpoint_done);
  }
}

void unhold(held *h) {
  // The timer is cancelled synchronously so that held_fired cannot run for h after the caller
  // deletes it.
  del_timer_sync(&h->timer);
  h->s->held_reqs.erase(h->it);
}

// Answers every held watch that now has changes to report.
void wake_watches(kv_server *s) {
  // Watches are copied out first because answering one erases it from held_reqs, which would break
  // a loop over the list itself.
  std::vector<held *> ready;
  for (held *h : s->held_reqs)
    if (h->watch) ready.push_back(h);
  for (held *h : ready) {
    kv_reply rep;
    // false means nothing to report yet; that watch stays held with its timer still running.
    if (!s->store.watch(h->rq, &rep)) continue;
    unhold(h);
    if (rep.status)
      respond_status(h->req, rep.status);
    else
      respond_reply(h->req, h->rq.op, rep);
    delete h;
  }
}

// The timer has already fired, so only the list entry is removed. A watch times out; a delayed
// request runs now with deferred set, so its status goes out as an error frame.
void held_fired(void *arg) {
  auto *h = static_cast<held *>(arg);
  kv_server *s = h->s;
  s->held_reqs.erase(h->it);
  if (h->watch) {
    respond_status(h->req, KVSTORE_S_TIMED_OUT);
  } else {
    uint32_t unused = 0;
    process(s, h->req, std::move(h->rq), true, &unused);
  }
  delete h;
}

void hold(kv_server *s, qov_rpc_msg *req, kv_request &&rq, bool watch, uint32_t ms) {
  auto *h = new held;
  h->s = s;
  h->req = req;
  h->rq = std::move(rq);
  h->watch = watch;
  h->it = s->held_reqs.insert(s->held_reqs.end(), h);
  init_timer(&h->timer, s->p, held_fired, h);
  mod_timer(&h->timer, ms);
}

void process(kv_server *s, qov_rpc_msg *req, kv_request &&rq, bool deferred, uint32_t *status_out) {
  kv_reply rep;
  // A watch is answered at once when the store has something or KVSTORE_F_NO_WAIT is set;
  // otherwise it is held. Examples: ttl 0 waits 10000 ms, ttl 100 is capped to 45000 ms.
  if (rq.op == KVSTORE_OP_WATCH) {
    if (!s->store.watch(rq, &rep) && !(rq.flags & KVSTORE_F_NO_WAIT)) {
      uint64_t wait = rq.items[0].ttl ? rq.items[0].ttl : kDefaultWaitS;
      if (wait > kMaxWaitS) wait = kMaxWaitS;
      hold(s, req, std::move(rq), true, uint32_t(wait * 1000));
      return;
    }
  } else {
    // Only a change in generation wakes watches and may start a checkpoint; reads and failed
    // changes leave it alone.
    uint64_t before = s->store.generation();
    s->store.exec(rq, &rep);
    if (s->store.generation() != before) {
      wake_watches(s);
      maybe_checkpoint(s);
    }
  }
  if (rep.status) {
    finish(req, rep.status, deferred, status_out);
    return;
  }
  respond_reply(req, rq.op, rep);
}

// The message type is read from bytes 4 to 7 of the first chunk. Returning 0 means the request was
// answered or held here; a nonzero status goes back as the RPC error frame.
int demux(qov_rpc_ep *ep, qov_rpc_msg *req) {
  auto *s = static_cast<kv_server *>(qov_rpc_ep_get_priv(ep));
  uint32_t len = 0;
  auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(req, 0, &len));
  uint32_t type = 0;
  memcpy(&type, p + 4, 4);
  if (s->stopping || type != KVSTORE_MSG_TYPE) return QOV_RPC_EPROTO;
  // The parser takes one flat buffer, so the whole request must sit in the first chunk.
  if (len < req->size) return QOV_RPC_EPROTO;  // requests arrive contiguous
  kv_request rq;
  uint32_t st = kv_parse_request(p, req->size, &rq);
  if (st) return int(st);
  // Injection is checked before the delay, so an injected failure returns at once even while a
  // delay is set.
  if (s->inject_count[rq.op]) {
    s->inject_count[rq.op]--;
    return int(s->inject_status[rq.op]);
  }
  if (s->delay_ms) {
    hold(s, req, std::move(rq), false, s->delay_ms);
    return 0;
  }
  uint32_t status = 0;
  process(s, req, std::move(rq), false, &status);
  return int(status);
}

// Re-arms itself each tick, but stops re-arming once the server is stopping.
void expiry_tick(void *arg) {
  auto *s = static_cast<kv_server *>(arg);
  if (s->stopping) return;
  if (s->store.expire()) {
    wake_watches(s);
    maybe_checkpoint(s);
  }
  mod_timer(&s->expiry, kExpiryTickMs);
}

void reset_incoming(qov_rpc_ep *ep, void *arg) {
  if (qov_rpc_get_flags(ep) & QOV_RPC_EPF_INCOMING) {
    qov_rpc_reset(ep);
    (*static_cast<int *>(arg))++;
  }
}

// Accepts decimal digits only, at most 19 of them, so n cannot overflow: 9999999999999999999 is
// below 2^64. An empty or missing argument fails, leaving its flag false.
bool parse_u64(const std::string &t, uint64_t *v) {
  if (t.empty() || t.size() > 19) return false;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
  }
  *v = n;
  return true;
}

}  // namespace

// The event is set before anything can fail, so kv_server_destroy on an error path does not wait.
// rpc_up tells destroy whether RPC, and the expiry timer initialised after it, need teardown.
int kv_server_create(qov_process *p, const kv_server_config &cfg, kv_server **out) {
  auto *s = new kv_server(cfg.data_path);
  s->p = p;
  qov_co_event_init(&s->checkpoint_done);
  qov_co_event_set(&s->checkpoint_done);
  int rc = s->store.load();
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "kvstore: cannot load persistence file path=%s: %s (errno %d)", cfg.data_path.c_str(),
            strerror(-rc), -rc);
    goto out;
  }
  rc = qov_auth_create_domain(&s->auth);
  if (rc == 0) rc = qov_auth_init_domain(s->auth, cfg.cluster.c_str());
  if (rc < 0) goto out;
  rc = qov_rpc_init(&s->rpc, p, QOV_RPC_KIND_SERVER);
  if (rc < 0) goto out;
  s->rpc_up = true;
  init_timer(&s->expiry, p, expiry_tick, s);
  qov_rpc_set_cluster_id(&s->rpc, mds_client_cluster_id);
  qov_rpc_set_auth_domain(&s->rpc, s->auth);
  // The daemons' limits: unread replies must not grow without bound here
  // either.
  qov_rpc_set_memlimits(&s->rpc, QOV_RPC_DEFAULT_MEM_PRESSURE, QOV_RPC_DEFAULT_MEM_LIMIT);
  {
    char ip[QOV_NETADDR_STRLEN];
    qov_netaddr a = cfg.listen;
    // The address is formatted with port 0 and cut at its last ':' to keep only the host part for
    // seed_membership.
    a.port = 0;
    qov_format_netaddr(&a, ip, sizeof(ip));
    std::string ipaddr(ip);
    ipaddr.resize(ipaddr.rfind(':'));
    rc = s->store.seed_membership(cfg.host_id_hex, ipaddr);
    if (rc < 0) goto out;
  }
  s->ops.demux_request = demux;
  s->lep = qov_rpc_create(&s->rpc, &s->params, &s->ops);
  QOV_ASSERT(s->lep != nullptr);
  qov_rpc_ep_set_priv(s->lep, s);
  rc = qov_rpc_listen_ext(s->lep, &cfg.listen, 0);
  if (rc < 0) goto out;
  // Expiry starts only after listening succeeded, so a failed create has no timer to cancel beyond
  // its initialisation.
  mod_timer(&s->expiry, kExpiryTickMs);
  *out = s;
  return 0;
out:
  kv_server_destroy(s);
  return rc;
}

qov_netaddr kv_server_addr(const kv_server *s) {
  qov_netaddr a{};
  qov_rpc_get_local_addr(s->lep, &a);
  return a;
}

// Up to three numeric arguments; n1 to n3 tell whether each parsed. For example, "inject 2 5 3"
// makes the next 3 op-2 requests fail with status 5.
std::string kv_server_control(kv_server *s, const std::string &line) {
  std::istringstream in(line);
  std::string cmd, a1, a2, a3;
  in >> cmd >> a1 >> a2 >> a3;
  uint64_t v1 = 0, v2 = 0, v3 = 0;
  bool n1 = parse_u64(a1, &v1), n2 = parse_u64(a2, &v2), n3 = parse_u64(a3, &v3);
  uint64_t before = s->store.generation();
  std::string res = "ok";
  if (cmd == "page-cap" && n1) {
    s->store.set_page_cap(uint32_t(v1));
  } else if (cmd == "watch-cap" && n1) {
    s->store.set_watch_cap(uint32_t(v1));
  } else if (cmd == "inject" && n1 && n2 && n3 && v1 >= 1 && v1 <= 6 && v2 > 0 && v2 <= QOV_RPC_ERROR_MASK) {
    s->inject_status[v1] = uint32_t(v2);
    s->inject_count[v1] = uint32_t(v3);
  } else if (cmd == "delay" && n1 && v1 <= 60000) {
    s->delay_ms = uint32_t(v1);
  } else if (cmd == "drop") {
    int n = 0;
    qov_rpc_for_each_ep(&s->rpc, reset_incoming, &n);
    res = "ok " + std::to_string(n);
  } else if (cmd == "compact") {
    s->store.compact();
  } else if (cmd == "advance" && n1) {
    s->store.advance_clock(v1);
    s->store.expire();
  } else if (cmd == "master-change" && (a1.empty() || n1)) {
    s->store.master_change(v1);
  } else if (cmd == "gen") {
    res = "ok " + std::to_string(s->store.generation());
  } else if (cmd == "checkpoint-min" && n1) {
    s->store.set_checkpoint_min(v1);
  } else {
    return "error unknown or malformed command";
  }
  // Commands such as compact, advance or master-change can move the generation. maybe_checkpoint
  // runs after every accepted command, since for example a lowered checkpoint-min can make one
  // due.
  if (s->store.generation() != before) wake_watches(s);
  maybe_checkpoint(s);
  return res;
}

// stopping is set first so that demux refuses requests, expiry stops re-arming and no new
// checkpoint starts. Then destroy waits for a running checkpoint. Held requests are freed without
// an answer.
void kv_server_destroy(kv_server *s) {
  if (!s) return;
  s->stopping = true;
  qov_co_event_wait(&s->checkpoint_done);  // it uses the store
  qov_co_event_fini(&s->checkpoint_done);
  if (s->rpc_up) {
    del_timer_sync(&s->expiry);
    while (!s->held_reqs.empty()) {
      held *h = s->held_reqs.front();
      unhold(h);
      qov_free_msg(h->req);
      delete h;
    }
    qov_rpc_fini(&s->rpc);
  }
  qov_auth_destroy_domain(s->auth);
  delete s;
}
