// The RPC engine: endpoints, connections ("links") and calls.
//
// A link is one TCP connection of an endpoint. A coroutine per link
// connects (client side), runs the handshake and then reads frames; writes
// are started from the loop with a queue per link. A client endpoint gets
// a new link when a call finds it unconnected; an incoming endpoint lives
// and dies with its one link.
//
// Life of an outgoing request (msg_state):
//   qov_rpc_call -> WAITING (endpoint connecting) -> QUEUED (link send
//   queue, also in the link's pending map) -> PENDING (written; pending map
//   only) -> reply, error frame, timeout, cancel or link failure.
// (I1) The completion runs exactly once and never while the request's
//      bytes are being written or its reply body is being read: a result
//      decided then is kept (`finished`) and delivered when both are over.
// (I2) The first result decided wins; a later reply is freed.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "qov_auth/auth.h"
#include "qov_io/asio.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/random.h"
#include "qov_io/time.h"
#include "qov_rpc/rpc_stats.h"
#include "rpc_internal.h"
#include "rpc_wire.h"

namespace asio = boost::asio;
using asio::ip::tcp;
namespace wire = qov_rpc_wire;

namespace {

struct xid_key {
  uint64_t a, b;
  bool operator==(const xid_key &o) const { return a == o.a && b == o.b; }
};

struct xid_hash {
  size_t operator()(const xid_key &k) const { return size_t(k.a * 0x9E3779B97F4A7C15ull ^ k.b); }
};

xid_key key_of(const uint8_t *xid) {
  xid_key k;
  memcpy(&k.a, xid, 8);
  memcpy(&k.b, xid + 8, 8);
  return k;
}

constexpr size_t kReadBuf = 64 * 1024;
constexpr size_t kDirectRead = 16 * 1024;  // larger reads go straight to the destination
constexpr size_t kMaxWriteFrames = 64;
constexpr size_t kLowMarkMax = 512 * 1024;  // SO_RCVLOWAT cap for large reads
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after a failed accept
// Refused handshakes: at most this many log lines per window.
constexpr unsigned kRefusalLines = 10;
constexpr uint64_t kRefusalWindowUs = 60 * 1000000ull;

}  // namespace

struct rpc_frame {
  // What a queued reply or error frame costs beyond its message bytes.
  static constexpr size_t kOverhead = 128;
  wire::prefix prefix{};
  uint8_t hdr[QOV_RPC_HDR_SIZE];  // error replies
  qov_rpc_msg *m = nullptr;       // NULL for error replies
  bool reply = false;             // owned by the library: freed once written
};

struct qov_rpc_engine {
  qov_process *p = nullptr;
  int kind = 0;
  uint64_t local_id = 0;
  uint32_t flags = 0;
  uint8_t cluster_id[16] = {};
  bool has_cluster_id = false;
  qov_auth_domain *auth = nullptr;
  uint64_t pressure = QOV_RPC_DEFAULT_MEM_PRESSURE, limit = QOV_RPC_DEFAULT_MEM_LIMIT;
  uint32_t rx_align = 16;
  std::shared_ptr<mem_account> account = std::make_shared<mem_account>();
  uint64_t xid_origin = 0, xid_next = 0;
  std::list<qov_rpc_ep *> eps;  // open endpoints, in creation order
  std::atomic<int> refs{1};     // the owner and every endpoint
  qov_rpc_counters counters{};
  int busy = 0;                 // link coroutines and accepts under way
  qov_co_waitq idle;            // woken when busy drops to 0
  qov_terminate_hook on_terminate{};
  bool shut = false;            // the loop drains: no connection starts again
  // Refused handshakes logged in the current window, and those not logged.
  uint64_t refusal_window_us = 0;
  unsigned refusals_logged = 0;
  uint64_t refusals_unlogged = 0;
};

struct qov_rpc_ep {
  qov_rpc_engine *e;
  qov_rpc *rpc;
  const qov_rpc_params *params;
  const qov_rpc_ops *ops;
  uint64_t peer_id = 0;
  int peer_kind = 0;
  qov_netaddr addr{};
  int state = QOV_RPC_UNCONN;
  int conn_errno = 0;  // of the last failed connect attempt
  uint32_t flags = 0;
  void *priv = nullptr;
  std::shared_ptr<rpc_link> link;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;  // between a failed accept and the next
  bool accept_failing = false;                       // logged; cleared by the next accept
  std::list<qov_rpc_msg *> waiting;  // calls waiting for the connection
  std::list<qov_rpc_ep *>::iterator it;
  bool open = true;         // in e->eps, not closed by its user
  std::atomic<int> refs{1};  // its user (or, incoming, the engine) + link + requests
};

struct rpc_link : std::enable_shared_from_this<rpc_link> {
  rpc_link(qov_rpc_engine *eng, qov_rpc_ep *endpoint, bool is_client)
      : e(eng), ep(endpoint), client(is_client), sock(qov_process_io(eng->p)) {
    qov_co_event_init(&drained);
  }
  ~rpc_link() { qov_co_event_fini(&drained); }

  qov_rpc_engine *e;
  qov_rpc_ep *ep;  // NULL once detached
  bool client;
  tcp::socket sock;
  bool ready = false;  // handshake done: frames may flow
  bool dead = false;
  uint32_t dead_code = 0;
  std::unordered_map<xid_key, qov_rpc_msg *, xid_hash> pending;
  std::list<rpc_frame> queue;
  size_t writing = 0;  // frames at the queue's head in the write under way
  size_t out_queued = 0;  // bytes of replies and error frames in `queue`
  bool reader_paused = false;  // waits on `drained` for out_queued to fall
  qov_co_event drained;
  std::vector<char> rbuf = std::vector<char>(kReadBuf);
  size_t rpos = 0, rlen = 0;
  qov_timer guard{};  // bounds connect and handshake
  bool guard_fired = false;
};

namespace {

// ---- Reference counts ----------------------------------------------------------

void engine_unref(qov_rpc_engine *e) {
  if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

}  // namespace

void rpc_ep_unref(qov_rpc_ep *ep) {
  if (ep->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  qov_rpc_engine *e = ep->e;
  delete ep;
  engine_unref(e);
}

namespace {

void ep_ref(qov_rpc_ep *ep) { ep->refs.fetch_add(1, std::memory_order_relaxed); }

// ---- Completing requests -------------------------------------------------------

void req_deliver(qov_rpc_msg *req) {
  msg_state *st = msg_st(req);
  st->in_call = false;
  st->finished = false;
  st->link.reset();
  req->error = st->result & QOV_RPC_ERROR_MASK;
  req->reply = st->result_reply;
  st->result_reply = nullptr;
  req->complete(req);
}

// Decides the request's result (I2) and delivers it unless its bytes are
// still moving (I1).
void req_finish(qov_rpc_msg *req, uint32_t code, qov_rpc_msg *reply) {
  msg_state *st = msg_st(req);
  if (!st->in_call || st->finished) {
    qov_free_msg(reply);
    return;
  }
  st->finished = true;
  st->result = code;
  st->result_reply = reply;
  if (code && st->call_ep) st->call_ep->e->counters.call_errors++;
  switch (st->place) {
    case REQ_WAITING:
      st->call_ep->waiting.erase(st->wait_it);
      break;
    case REQ_QUEUED:
      if (!st->writing) st->link->queue.erase(st->frame_it);
      [[fallthrough]];
    case REQ_PENDING: {
      auto it = st->link->pending.find(key_of(rpc_hdr_xid(req)));
      if (it != st->link->pending.end() && it->second == req) st->link->pending.erase(it);
      break;
    }
  }
  st->place = REQ_NOWHERE;
  if (st->timer_armed) {
    del_timer_sync(&st->timer);
    st->timer_armed = false;
  }
  if (!st->writing && !st->receiving) req_deliver(req);
}

void req_timeout(void *arg) {
  auto *req = static_cast<qov_rpc_msg *>(arg);
  msg_st(req)->timer_armed = false;
  req_finish(req, QOV_RPC_ETIMEOUT, nullptr);
}

// ---- Writing --------------------------------------------------------------------

void link_fail(const std::shared_ptr<rpc_link> &l, uint32_t code);

void add_msg_buffers(qov_rpc_msg *m, std::vector<asio::const_buffer> &bufs) {
  uint32_t off = 0;
  while (off < m->size) {
    uint32_t len = 0;
    void *p = qov_rpc_msg_chunk(m, off, &len);
    if (len == 0) break;  // a chunk function that runs out: send what there is
    len = std::min(len, m->size - off);
    bufs.emplace_back(p, len);
    off += len;
  }
}

void write_done(const std::shared_ptr<rpc_link> &l, const boost::system::error_code &ec, size_t bytes);
void maybe_write(const std::shared_ptr<rpc_link> &l);

// Replies and error frames: what the link holds for its peer.
size_t out_cost(const rpc_frame &f) { return rpc_frame::kOverhead + (f.m ? f.m->size : sizeof(f.hdr)); }

// Queues a reply or an error frame (the link's output, as opposed to the
// caller's requests) and starts writing.
void link_queue_out(const std::shared_ptr<rpc_link> &l, const rpc_frame &f) {
  l->out_queued += out_cost(f);
  l->queue.push_back(f);
  maybe_write(l);
}

void link_wake_reader(const std::shared_ptr<rpc_link> &l) {
  if (!l->reader_paused) return;
  l->reader_paused = false;
  qov_co_event_set(&l->drained);
}

// Takes a written or dropped output frame off the count and lets a paused
// reader go on once the output is back under the bound.
void link_out_gone(const std::shared_ptr<rpc_link> &l, const rpc_frame &f) {
  l->out_queued -= out_cost(f);
  if (l->out_queued <= QOV_RPC_CONN_OUT_MAX) link_wake_reader(l);
}

void maybe_write(const std::shared_ptr<rpc_link> &l) {
  if (l->writing || l->dead || !l->ready || l->queue.empty()) return;
  std::vector<asio::const_buffer> bufs;
  for (auto &f : l->queue) {
    if (l->writing == kMaxWriteFrames) break;
    bufs.emplace_back(&f.prefix, sizeof(f.prefix));
    if (f.m) {
      add_msg_buffers(f.m, bufs);
      if (!f.reply) msg_st(f.m)->writing = true;
    } else {
      bufs.emplace_back(f.hdr, sizeof(f.hdr));
    }
    l->writing++;
  }
  asio::async_write(l->sock, bufs,
                    [l](const boost::system::error_code &ec, size_t bytes) { write_done(l, ec, bytes); });
}

void write_done(const std::shared_ptr<rpc_link> &l, const boost::system::error_code &ec, size_t bytes) {
  l->e->counters.bytes_sent += bytes;
  // Take the written frames off the queue before any completion runs: a
  // completion may call again, and that starts the next write at once.
  std::list<rpc_frame> done;
  done.splice(done.end(), l->queue, l->queue.begin(), std::next(l->queue.begin(), ptrdiff_t(l->writing)));
  l->writing = 0;
  while (!done.empty()) {
    rpc_frame f = done.front();
    done.pop_front();
    if (!f.m || f.reply) {
      link_out_gone(l, f);
      qov_free_msg(f.m);
      continue;
    }
    msg_state *st = msg_st(f.m);
    st->writing = false;
    if (st->finished) {
      if (!st->receiving) req_deliver(f.m);
    } else {
      st->place = REQ_PENDING;
    }
  }
  if (ec && !l->dead) link_fail(l, QOV_RPC_ECLOSED);
  maybe_write(l);
}

void link_send_request(const std::shared_ptr<rpc_link> &l, qov_rpc_msg *req) {
  msg_state *st = msg_st(req);
  xid_key k = key_of(rpc_hdr_xid(req));
  if (!l->pending.emplace(k, req).second) {
    // Two calls with one transaction id could never be told apart.
    st->place = REQ_NOWHERE;
    req_finish(req, QOV_RPC_EPROTO, nullptr);
    return;
  }
  st->link = l;
  st->place = REQ_QUEUED;
  rpc_frame f;
  f.prefix.kind = wire::kRequest;
  f.m = req;
  st->frame_it = l->queue.insert(l->queue.end(), f);
  maybe_write(l);
}

void link_send_error(const std::shared_ptr<rpc_link> &l, const uint8_t *req_hdr, uint32_t code) {
  rpc_frame f;
  f.prefix.kind = wire::kError;
  f.prefix.error = code;
  uint32_t len = QOV_RPC_HDR_SIZE, type;
  memcpy(&type, req_hdr + 4, 4);
  type++;
  memcpy(f.hdr, &len, 4);
  memcpy(f.hdr + 4, &type, 4);
  memcpy(f.hdr + 8, req_hdr + 8, 16);
  link_queue_out(l, f);
}

// ---- Link failure ---------------------------------------------------------------

void ep_detach_incoming(qov_rpc_ep *ep) {
  if (!ep->open) return;
  ep->open = false;
  ep->e->eps.erase(ep->it);
  rpc_ep_unref(ep);  // the engine's reference
}

// Ends the link: every call on it fails with `code` and its endpoint hears
// about it. Idempotent.
void link_fail(const std::shared_ptr<rpc_link> &l, uint32_t code) {
  if (l->dead) return;
  l->dead = true;
  l->dead_code = code;
  boost::system::error_code ignored;
  l->sock.close(ignored);
  del_timer_sync(&l->guard);

  std::vector<qov_rpc_msg *> reqs;
  for (auto &[k, req] : l->pending) reqs.push_back(req);
  for (auto *req : reqs) req_finish(req, code, nullptr);
  // Replies and error frames not yet written go nowhere now.
  size_t keep = l->writing;
  auto it = l->queue.begin();
  std::advance(it, keep);
  while (it != l->queue.end()) {
    if (!it->m || it->reply) {
      link_out_gone(l, *it);
      qov_free_msg(it->m);
    }
    it = l->queue.erase(it);
  }
  link_wake_reader(l);

  qov_rpc_ep *ep = l->ep;
  if (!ep) return;
  l->ep = nullptr;
  if (ep->link == l) ep->link.reset();
  ep->state = QOV_RPC_ABORT;
  if (ep->flags & QOV_RPC_EPF_INCOMING) {
    if (ep->ops->client_aborted) ep->ops->client_aborted(ep, code);
    ep_detach_incoming(ep);
  } else {
    // Calls that waited for this connection fail with it.
    while (!ep->waiting.empty()) req_finish(ep->waiting.front(), code, nullptr);
    // Without a state_change of its own the endpoint resets itself, so
    // that the next call connects again.
    if (ep->open && ep->ops->state_change)
      ep->ops->state_change(ep, QOV_RPC_ABORT, code);
    else if (ep->open)
      ep->state = QOV_RPC_UNCONN;
  }
  rpc_ep_unref(ep);  // the link's reference
}

// ---- Coroutine I/O on the link's socket -------------------------------------------

struct io_wait {
  qov_co_event ev;
  boost::system::error_code ec;
  size_t n = 0;
  io_wait() { qov_co_event_init(&ev); }
  ~io_wait() { qov_co_event_fini(&ev); }
  auto handler() {
    return [this](const boost::system::error_code &e, size_t n_) {
      ec = e;
      n = n_;
      qov_co_event_set(&ev);
      qov_co_run_ready();  // the link goes on now, not on the next loop turn
    };
  }
  void wait() { qov_co_event_wait(&ev); }
};

// The code a failed read or write on a link stands for.
uint32_t io_code(const std::shared_ptr<rpc_link> &l) {
  if (l->dead) return l->dead_code;
  if (l->guard_fired) return QOV_RPC_ECONNTIMEOUT;
  return QOV_RPC_ECLOSED;
}

// Reads a large piece straight into its destination. The socket's low
// mark makes each wake-up bring a big share of it: every wake-up costs a
// poll and a read.
uint32_t read_large(const std::shared_ptr<rpc_link> &l, char *out, size_t n) {
  int fd = l->sock.native_handle();
  int lowat = 1;
  while (n > 0) {
    int want = int(std::min<size_t>(n, kLowMarkMax));
    if (want != lowat) {
      lowat = want;
      setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
    }
    io_wait w;
    l->sock.async_read_some(asio::buffer(out, n), w.handler());
    w.wait();
    if (w.ec || w.n == 0) break;
    l->e->counters.bytes_received += w.n;
    out += w.n;
    n -= w.n;
  }
  if (lowat != 1) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
  }
  return n ? io_code(l) : 0;
}

// Reads exactly n bytes into dst (NULL: discard them). 0 or a code.
uint32_t read_exact(const std::shared_ptr<rpc_link> &l, void *dst, size_t n) {
  auto *out = static_cast<char *>(dst);
  while (n > 0) {
    if (l->rpos < l->rlen) {
      size_t take = std::min(n, l->rlen - l->rpos);
      if (out) {
        memcpy(out, l->rbuf.data() + l->rpos, take);
        out += take;
      }
      l->rpos += take;
      n -= take;
      continue;
    }
    if (l->dead) return l->dead_code;
    io_wait w;
    if (out && n >= kDirectRead) return read_large(l, out, n);
    l->sock.async_read_some(asio::buffer(l->rbuf), w.handler());
    w.wait();
    if (w.ec || w.n == 0) return io_code(l);
    l->e->counters.bytes_received += w.n;
    l->rpos = 0;
    l->rlen = w.n;
  }
  return 0;
}

uint32_t write_all(const std::shared_ptr<rpc_link> &l, const void *src, size_t n) {
  io_wait w;
  asio::async_write(l->sock, asio::buffer(src, n), w.handler());
  w.wait();
  return w.ec ? io_code(l) : 0;
}

// Reads n bytes into the chunks of m from offset off.
uint32_t read_into_msg(const std::shared_ptr<rpc_link> &l, qov_rpc_msg *m, uint32_t off, uint32_t end) {
  while (off < end) {
    uint32_t len = 0;
    void *p = qov_rpc_msg_chunk(m, off, &len);
    if (len == 0) return QOV_RPC_EPROTO;
    len = std::min(len, end - off);
    if (uint32_t rc = read_exact(l, p, len)) return rc;
    off += len;
  }
  return 0;
}

void guard_fired(void *arg) {
  auto *l = static_cast<rpc_link *>(arg);
  l->guard_fired = true;
  boost::system::error_code ignored;
  l->sock.close(ignored);
}

void sleep_ms(uint32_t ms) {
  qov_co_event ev;
  qov_co_event_init(&ev);
  qov_co_event_timedwait(&ev, &ms);
  qov_co_event_fini(&ev);
}

// ---- Sockets ----------------------------------------------------------------------
// Every descriptor is close-on-exec from its first instant: Boost.Asio opens
// and accepts without it, and a child a daemon runs (a mount script) would
// otherwise keep the daemon's port and connections open.

// Opens `s` (a socket or an acceptor) on a close-on-exec descriptor. 0 or
// -errno.
template <typename S>
int open_cloexec(S &s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  boost::system::error_code ec;
  s.assign(tcp::v4(), fd, ec);
  if (!ec) return 0;
  ::close(fd);
  return -ec.value();
}

// ---- Handshake ------------------------------------------------------------------

void make_hello(qov_rpc_engine *e, wire::hello *h) {
  memcpy(h->magic, wire::kMagic, sizeof(h->magic));
  h->version = wire::kVersion;
  h->kind = uint32_t(e->kind);
  h->node_id = e->local_id;
  memcpy(h->cluster_id, e->cluster_id, 16);
  qov_auth_new_nonce(h->nonce);
}

bool hello_ok(const wire::hello &h) {
  return memcmp(h.magic, wire::kMagic, sizeof(h.magic)) == 0 && h.version == wire::kVersion;
}

// The server side logs every handshake it refuses with the peer's address,
// at most kRefusalLines a window, so that a flood cannot fill the log.
void log_refusal(const std::shared_ptr<rpc_link> &l, const char *why) {
  qov_rpc_engine *e = l->e;
  uint64_t now = qov_time_mono_us();
  if (now - e->refusal_window_us >= kRefusalWindowUs) {
    if (e->refusals_unlogged)
      qov_log(QOV_LOG_WARN, "rpc: refused handshakes not logged count=%lu", (unsigned long)e->refusals_unlogged);
    e->refusal_window_us = now;
    e->refusals_logged = 0;
    e->refusals_unlogged = 0;
  }
  if (e->refusals_logged == kRefusalLines) {
    e->refusals_unlogged++;
    return;
  }
  e->refusals_logged++;
  boost::system::error_code ec;
  tcp::endpoint peer = l->sock.remote_endpoint(ec);
  std::string at = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
  qov_log(QOV_LOG_WARN, "rpc: handshake refused peer=%s reason=%s", at.c_str(), why);
}

// A proof no key produces: what a refused client reads instead of the
// server's proof. It learns that it was refused, never why.
const uint8_t kRefusedProof[wire::kProofSize] = {};

// Server side of a refusal: log it, answer with the refusal, end.
uint32_t refuse(const std::shared_ptr<rpc_link> &l, const char *why) {
  log_refusal(l, why);
  write_all(l, kRefusedProof, sizeof(kRefusedProof));
  return QOV_RPC_EAUTH;
}

uint32_t handshake(const std::shared_ptr<rpc_link> &l) {
  qov_rpc_engine *e = l->e;
  if (!e->auth) return QOV_RPC_EAUTH;  // no key, no peers
  wire::hello mine, theirs;
  make_hello(e, &mine);
  if (uint32_t rc = write_all(l, &mine, sizeof(mine))) return rc;
  if (uint32_t rc = read_exact(l, &theirs, sizeof(theirs))) return rc;
  if (!hello_ok(theirs)) {
    if (!l->client) log_refusal(l, "not a peer of this protocol");
    return QOV_RPC_EPROTO;
  }

  const wire::hello &client = l->client ? mine : theirs;
  const wire::hello &server = l->client ? theirs : mine;
  // A client with a cluster id of its own talks only to that cluster.
  if (l->client && e->has_cluster_id && memcmp(server.cluster_id, e->cluster_id, 16) != 0) return QOV_RPC_EAUTH;

  uint8_t proof[wire::kProofSize];
  if (l->client) {
    qov_auth_proof(e->auth, 'C', server.cluster_id, client.nonce, server.nonce, proof);
    if (uint32_t rc = write_all(l, proof, sizeof(proof))) return rc;
    if (uint32_t rc = read_exact(l, proof, sizeof(proof))) return rc;
    if (!qov_auth_check(e->auth, 'S', server.cluster_id, client.nonce, server.nonce, proof)) return QOV_RPC_EAUTH;
    return 0;
  }
  if (uint32_t rc = read_exact(l, proof, sizeof(proof))) return rc;
  if (!qov_auth_check(e->auth, 'C', server.cluster_id, client.nonce, server.nonce, proof))
    return refuse(l, "proof does not match the cluster key and domain");
  qov_rpc_ep *ep = l->ep;
  if (ep && ep->ops->authenticate && ep->ops->authenticate(ep, 1) == QOV_RPC_EAUTH)
    return refuse(l, "refused by the server");
  qov_auth_proof(e->auth, 'S', server.cluster_id, client.nonce, server.nonce, proof);
  return write_all(l, proof, sizeof(proof));
}

uint32_t client_connect(const std::shared_ptr<rpc_link> &l) {
  // Closed before its coroutine first ran: the endpoint may be gone.
  if (l->dead) return l->dead_code;
  qov_rpc_ep *ep = l->ep;
  const qov_rpc_params *pr = ep->params;
  sockaddr_in sin = qov_netaddr_to_sockaddr(&ep->addr);
  tcp::endpoint to(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), ep->addr.port);
  uint32_t code = QOV_RPC_ECONNECT;
  for (uint32_t attempt = 0; attempt <= pr->max_conn_retry; attempt++) {
    if (attempt > 0) sleep_ms(pr->holddown_timeout);
    if (l->dead) return l->dead_code;
    boost::system::error_code ignored;
    l->sock.close(ignored);
    if (open_cloexec(l->sock)) return QOV_RPC_ECONNECT;
    l->guard_fired = false;
    mod_timer(&l->guard, pr->connect_timeout ? pr->connect_timeout : 5000);
    io_wait w;
    l->sock.async_connect(to, [&w](const boost::system::error_code &ec) { w.handler()(ec, 0); });
    w.wait();
    del_timer_sync(&l->guard);
    if (!w.ec) {
      l->sock.set_option(tcp::no_delay(true), ignored);
      ep->conn_errno = 0;
      return 0;
    }
    if (l->dead) return l->dead_code;
    code = l->guard_fired ? QOV_RPC_ECONNTIMEOUT : QOV_RPC_ECONNECT;
    ep->conn_errno = l->guard_fired ? ETIMEDOUT : w.ec.value();
  }
  return code;
}

// ---- Reading frames ----------------------------------------------------------------

uint32_t handle_request(const std::shared_ptr<rpc_link> &l, const uint8_t *hdr, uint32_t len) {
  qov_rpc_engine *e = l->e;
  qov_rpc_ep *ep = l->ep;
  if (!ep || !ep->ops->demux_request) return QOV_RPC_EPROTO;
  if (e->account->held.load() + len > e->limit) {
    if (uint32_t rc = read_exact(l, nullptr, len - QOV_RPC_HDR_SIZE)) return rc;
    link_send_error(l, hdr, QOV_RPC_EPRESSURE);
    return 0;
  }
  // Above the pressure mark, let the server work off the requests it holds.
  // (Only requests: replies stuck behind a peer that does not read must not
  // stop every other connection.)
  while (e->account->requests.load() > e->pressure && !l->dead) sleep_ms(1);
  qov_rpc_msg *m = rpc_msg_alloc(len, e->rx_align);
  if (!m) {
    if (uint32_t rc = read_exact(l, nullptr, len - QOV_RPC_HDR_SIZE)) return rc;
    link_send_error(l, hdr, QOV_RPC_ENOMEM);
    return 0;
  }
  msg_state *st = msg_st(m);
  st->account = e->account;
  st->accounted = len;
  st->is_request = true;
  e->account->held.fetch_add(len);
  e->account->requests.fetch_add(len);
  memcpy(m->buf, hdr, QOV_RPC_HDR_SIZE);
  if (uint32_t rc = read_exact(l, static_cast<char *>(m->buf) + QOV_RPC_HDR_SIZE, len - QOV_RPC_HDR_SIZE)) {
    qov_free_msg(m);
    return rc;
  }
  if (l->dead || l->ep != ep) {
    qov_free_msg(m);
    return l->dead ? l->dead_code : QOV_RPC_EABORTED;
  }
  m->ep = ep;
  ep_ref(ep);
  st->holds_ep = true;
  e->counters.requests++;
  int rc = ep->ops->demux_request(ep, m);
  if (rc != 0) {
    if (ep->params->flags & QOV_RPC_PF_DEMUX_ERROR_REPLY && !l->dead) link_send_error(l, hdr, uint32_t(rc));
    qov_free_msg(m);
  }
  return 0;
}

uint32_t handle_reply(const std::shared_ptr<rpc_link> &l, const wire::prefix &pf, const uint8_t *hdr,
                      uint32_t len) {
  auto it = l->pending.find(key_of(hdr + 8));
  if (it == l->pending.end()) return read_exact(l, nullptr, len - QOV_RPC_HDR_SIZE);  // ended already
  qov_rpc_msg *req = it->second;
  l->pending.erase(it);
  msg_state *st = msg_st(req);
  st->place = REQ_NOWHERE;
  uint32_t type;
  memcpy(&type, hdr + 4, 4);
  if (pf.kind == wire::kError || type != rpc_hdr_type(req) + 1) {
    // A code the caller would read as 0 (none of the code bits set) is as
    // malformed as none: the call must not succeed without a reply.
    uint32_t code = pf.kind == wire::kError ? pf.error & QOV_RPC_ERROR_MASK : 0;
    req_finish(req, code ? code : QOV_RPC_EPROTO, nullptr);
    return read_exact(l, nullptr, len - QOV_RPC_HDR_SIZE);
  }

  st->receiving = true;
  qov_rpc_ep *ep = l->ep;
  qov_rpc_msg *r = ep && ep->ops->get_hdr ? ep->ops->get_hdr(ep, req, hdr) : nullptr;
  if (!r) r = qov_rpc_alloc_input_msg(len);
  uint32_t rc = 0;
  if (!r) {
    rc = read_exact(l, nullptr, len - QOV_RPC_HDR_SIZE);
  } else {
    if (len < r->size) r->size = len;
    uint32_t n = 0;
    void *p = qov_rpc_msg_chunk(r, 0, &n);
    QOV_ASSERT(n >= QOV_RPC_HDR_SIZE);
    memcpy(p, hdr, QOV_RPC_HDR_SIZE);
    rc = read_into_msg(l, r, QOV_RPC_HDR_SIZE, r->size);
    if (rc == 0 && len > r->size) rc = read_exact(l, nullptr, len - r->size);  // past the caller's buffer
  }
  st->receiving = false;
  if (r) r->req = req;
  if (st->finished) {
    // Cancelled or timed out meanwhile: that result stands.
    qov_free_msg(r);
    if (!st->writing) req_deliver(req);
    return rc;
  }
  if (rc) {
    qov_free_msg(r);
    req_finish(req, rc, nullptr);
    return rc;
  }
  req_finish(req, r ? 0 : QOV_RPC_ENOMEM, r);
  return 0;
}

// A peer that does not read its replies is not read either: its requests
// stay in the kernel's buffers instead of turning into replies here.
uint32_t wait_output_drained(const std::shared_ptr<rpc_link> &l) {
  while (l->out_queued > QOV_RPC_CONN_OUT_MAX && !l->dead) {
    qov_co_event_reset(&l->drained);
    l->reader_paused = true;
    qov_co_event_wait(&l->drained);
  }
  return l->dead ? l->dead_code : 0;
}

uint32_t read_frames(const std::shared_ptr<rpc_link> &l) {
  for (;;) {
    if (uint32_t rc = wait_output_drained(l)) return rc;
    uint8_t head[wire::kPrefixSize + QOV_RPC_HDR_SIZE];
    if (uint32_t rc = read_exact(l, head, sizeof(head))) return rc;
    wire::prefix pf;
    memcpy(&pf, head, sizeof(pf));
    const uint8_t *hdr = head + wire::kPrefixSize;
    uint32_t len;
    memcpy(&len, hdr, 4);
    qov_rpc_ep *ep = l->ep;
    if (!ep) return l->dead ? l->dead_code : QOV_RPC_EABORTED;
    bool kind_ok = pf.kind >= wire::kRequest && pf.kind <= wire::kError && !pf.zero[0] && !pf.zero[1] && !pf.zero[2];
    if (!kind_ok || len < QOV_RPC_HDR_SIZE || len > ep->params->max_msg_size) return QOV_RPC_EPROTO;
    uint32_t rc = pf.kind == wire::kRequest ? handle_request(l, hdr, len) : handle_reply(l, pf, hdr, len);
    if (rc) return rc;
    // A reply woke its caller: let it run (and send its next request)
    // before this link goes back to the socket and finds it empty.
    if (pf.kind != wire::kRequest && l->rpos == l->rlen) qov_co_yield();
  }
}

// ---- The link coroutine ------------------------------------------------------------

void engine_idle_one(qov_rpc_engine *e) {
  if (--e->busy == 0) qov_co_waitq_wake_all(&e->idle);
}

void link_ready(const std::shared_ptr<rpc_link> &l) {
  l->ready = true;
  qov_rpc_ep *ep = l->ep;
  ep->state = QOV_RPC_WORK;
  if (ep->ops->auth_complete) ep->ops->auth_complete(ep, 0);
  while (!ep->waiting.empty() && l->ep == ep && !l->dead) {
    qov_rpc_msg *req = ep->waiting.front();
    ep->waiting.pop_front();
    link_send_request(l, req);
  }
  maybe_write(l);
}

int link_main(void *arg) {
  std::shared_ptr<rpc_link> l = std::move(*static_cast<std::shared_ptr<rpc_link> *>(arg));
  delete static_cast<std::shared_ptr<rpc_link> *>(arg);
  qov_rpc_engine *e = l->e;
  uint32_t rc = 0;
  if (l->client) rc = client_connect(l);
  if (rc == 0 && !l->dead) {
    if (l->ep) l->ep->state = QOV_RPC_AUTH;
    l->guard_fired = false;
    mod_timer(&l->guard, l->ep && l->ep->params->connect_timeout ? l->ep->params->connect_timeout : 5000);
    rc = handshake(l);
    del_timer_sync(&l->guard);
  }
  if (rc == 0 && !l->dead && l->ep) {
    link_ready(l);
    rc = read_frames(l);
  }
  link_fail(l, rc ? rc : QOV_RPC_EABORTED);
  engine_idle_one(e);
  e->counters.open_connections--;
  l.reset();
  engine_unref(e);  // the link coroutine's reference
  return 0;
}

void link_start(qov_rpc_ep *ep, std::shared_ptr<rpc_link> l) {
  qov_rpc_engine *e = ep->e;
  init_timer(&l->guard, e->p, guard_fired, l.get());
  ep->link = l;
  ep_ref(ep);  // the link's
  e->refs.fetch_add(1);
  e->busy++;
  e->counters.connections++;
  e->counters.open_connections++;
  auto *arg = new std::shared_ptr<rpc_link>(std::move(l));
  if (qov_co_spawn(e->p, link_main, arg, nullptr) == 0) return;
  // No coroutine (the loop is ending, or no memory): the link ends as
  // link_main would end it.
  std::shared_ptr<rpc_link> never = std::move(*arg);
  delete arg;
  link_fail(never, QOV_RPC_EABORTED);
  engine_idle_one(e);
  e->counters.open_connections--;
  engine_unref(e);
}

void start_connect(qov_rpc_ep *ep) {
  ep->state = QOV_RPC_CONNECT;
  link_start(ep, std::make_shared<rpc_link>(ep->e, ep, true));
}

// ---- Accepting ---------------------------------------------------------------------

void accept_next(qov_rpc_ep *lep);

bool listening(const qov_rpc_ep *lep) { return lep->open && lep->acceptor && lep->acceptor->is_open(); }

// A failed accept (no descriptor or memory left, a connection that died in
// the queue) must not end the listener: every later client would wait in
// the queue for ever. Log the first failure of a run, pause briefly (the
// error usually lasts while descriptors are short, and the socket stays
// readable) and accept again; only closing the endpoint ends the loop.
void accept_failed(qov_rpc_ep *lep, const boost::system::error_code &ec) {
  if (!lep->accept_failing) {
    char at[QOV_NETADDR_STRLEN] = "?";
    qov_netaddr bound{};
    if (qov_rpc_get_local_addr(lep, &bound) == 0) qov_format_netaddr(&bound, at, sizeof(at));
    qov_log(QOV_LOG_ERROR, "rpc: accept failed, retrying addr=%s error=%s (errno %d)", at, ec.message().c_str(),
            ec.value());
    lep->accept_failing = true;
  }
  if (!lep->accept_pause) lep->accept_pause = std::make_unique<asio::steady_timer>(qov_process_io(lep->e->p));
  lep->e->busy++;
  lep->accept_pause->expires_after(kAcceptPause);
  lep->accept_pause->async_wait([lep](const boost::system::error_code &) {
    engine_idle_one(lep->e);
    if (listening(lep) && !lep->e->shut)
      accept_next(lep);
    else
      rpc_ep_unref(lep);  // the accept's reference
  });
}

void on_accept(qov_rpc_ep *lep, std::shared_ptr<tcp::socket> s, const boost::system::error_code &ec) {
  qov_rpc_engine *e = lep->e;
  engine_idle_one(e);
  if (!listening(lep) || e->shut) {
    rpc_ep_unref(lep);  // the accept's reference
    return;
  }
  if (ec) {
    accept_failed(lep, ec);
    return;
  }
  lep->accept_failing = false;
  auto *ep = new qov_rpc_ep{};
  ep->e = e;
  ep->rpc = lep->rpc;
  ep->params = lep->params;
  ep->ops = lep->ops;
  ep->priv = lep->priv;
  ep->flags = QOV_RPC_EPF_INCOMING;
  ep->state = QOV_RPC_AUTH;
  e->refs.fetch_add(1);
  ep->it = e->eps.insert(e->eps.end(), ep);
  boost::system::error_code ignored;
  s->set_option(tcp::no_delay(true), ignored);
  auto l = std::make_shared<rpc_link>(e, ep, false);
  l->sock = std::move(*s);
  link_start(ep, std::move(l));
  accept_next(lep);
}

void accept_wait(qov_rpc_ep *lep);

// The listening socket is readable: accept4 with close-on-exec (see
// open_cloexec); a connection that went away meanwhile means wait again.
void on_acceptable(qov_rpc_ep *lep, const boost::system::error_code &wait_ec) {
  auto s = std::make_shared<tcp::socket>(qov_process_io(lep->e->p));
  boost::system::error_code ec = wait_ec;
  if (!ec) {
    int fd = ::accept4(lep->acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)) {
      accept_wait(lep);
      return;
    }
    if (fd < 0)
      ec.assign(errno, boost::system::system_category());
    else
      s->assign(tcp::v4(), fd, ec);
  }
  on_accept(lep, s, ec);
}

void accept_wait(qov_rpc_ep *lep) {
  lep->acceptor->async_wait(tcp::acceptor::wait_read,
                            [lep](const boost::system::error_code &ec) { on_acceptable(lep, ec); });
}

void accept_next(qov_rpc_ep *lep) {
  lep->e->busy++;
  accept_wait(lep);
}

void call_fail_later(void *arg) {
  auto *req = static_cast<qov_rpc_msg *>(arg);
  req_finish(req, QOV_RPC_EABORTED, nullptr);
}

// Terminate hook (the loop drains): every connection ends, so that calls
// complete with QOV_RPC_EABORTED, the link coroutines end, and servers see their
// clients go; nothing connects or accepts again.
void engine_shut(void *arg) {
  auto *e = static_cast<qov_rpc_engine *>(arg);
  e->shut = true;
  std::vector<qov_rpc_ep *> eps(e->eps.begin(), e->eps.end());
  for (auto *ep : eps) ep_ref(ep);  // callbacks may close any of them
  for (auto *ep : eps) {
    if (ep->acceptor) {
      boost::system::error_code ignored;
      ep->acceptor->close(ignored);
    }
    if (ep->link) link_fail(ep->link, QOV_RPC_EABORTED);
    while (!ep->waiting.empty()) req_finish(ep->waiting.front(), QOV_RPC_EABORTED, nullptr);
  }
  for (auto *ep : eps) rpc_ep_unref(ep);
}

}  // namespace

// ---- Engine --------------------------------------------------------------------------

int qov_rpc_init(qov_rpc *rpc, qov_process *p, int kind) {
  auto *e = new (std::nothrow) qov_rpc_engine;
  if (!e) return -ENOMEM;
  e->p = p;
  e->kind = kind;
  qov_co_waitq_init(&e->idle);
  qov_random_bytes(&e->xid_origin, sizeof(e->xid_origin));
  qov_terminate_hook_init(&e->on_terminate, engine_shut, e);
  qov_process_add_terminate_hook(p, &e->on_terminate);
  rpc->e = e;
  return 0;
}

void qov_rpc_fini(qov_rpc *rpc) {
  qov_rpc_engine *e = rpc->e;
  if (!e) return;
  qov_process_del_terminate_hook(e->p, &e->on_terminate);
  std::vector<qov_rpc_ep *> eps(e->eps.begin(), e->eps.end());
  for (auto *ep : eps) qov_rpc_close(ep);
  // Link coroutines and aborted accepts end on later loop turns; wait for
  // them when we can.
  if (qov_in_coroutine())
    while (e->busy > 0) qov_co_waitq_wait(&e->idle);
  rpc->e = nullptr;
  engine_unref(e);
}

void qov_rpc_set_local_id(qov_rpc *rpc, uint64_t id) {
  rpc->e->local_id = id;
  rpc->e->xid_origin = id;
}

void qov_rpc_set_engine_flags(qov_rpc *rpc, uint32_t flags) { rpc->e->flags |= flags; }

void qov_rpc_set_cluster_id(qov_rpc *rpc, const uint8_t id[16]) {
  memcpy(rpc->e->cluster_id, id, 16);
  rpc->e->has_cluster_id = true;
}

void qov_rpc_set_auth_domain(qov_rpc *rpc, qov_auth_domain *d) { rpc->e->auth = d; }

void qov_rpc_set_memlimits(qov_rpc *rpc, uint64_t pressure, uint64_t limit) {
  rpc->e->pressure = pressure;
  rpc->e->limit = limit;
}

void qov_rpc_enable_rxbuf(qov_rpc *rpc, uint32_t size, uint32_t align) {
  (void)size;
  QOV_ASSERT(align && (align & (align - 1)) == 0);
  rpc->e->rx_align = align;
}

void qov_rpc_get_new_xid(qov_rpc *rpc, uint8_t xid[16]) {
  uint64_t next = ++rpc->e->xid_next;
  memcpy(xid, &rpc->e->xid_origin, 8);
  memcpy(xid + 8, &next, 8);
}

void qov_rpc_for_each_ep(qov_rpc *rpc, void (*fn)(qov_rpc_ep *, void *), void *arg) {
  std::vector<qov_rpc_ep *> eps(rpc->e->eps.begin(), rpc->e->eps.end());
  for (auto *ep : eps) ep_ref(ep);
  for (auto *ep : eps) {
    if (ep->open) fn(ep, arg);
    rpc_ep_unref(ep);
  }
}

uint64_t qov_rpc_mem_held(qov_rpc *rpc) { return rpc->e->account->held.load(); }

// ---- Endpoints ------------------------------------------------------------------------

qov_rpc_ep *qov_rpc_create(qov_rpc *rpc, const qov_rpc_params *params, const qov_rpc_ops *ops) {
  qov_rpc_engine *e = rpc->e;
  auto *ep = new (std::nothrow) qov_rpc_ep{};
  if (!ep) return nullptr;
  ep->e = e;
  ep->rpc = rpc;
  ep->params = params;
  ep->ops = ops;
  e->refs.fetch_add(1);
  ep->it = e->eps.insert(e->eps.end(), ep);
  return ep;
}

void qov_rpc_set_peer_id(qov_rpc_ep *ep, uint64_t id, int kind) {
  ep->peer_id = id;
  ep->peer_kind = kind;
}

uint64_t qov_rpc_get_peer_id(const qov_rpc_ep *ep) { return ep->peer_id; }

void qov_rpc_set_address(qov_rpc_ep *ep, const qov_netaddr *addr) { ep->addr = *addr; }

const qov_netaddr *qov_rpc_get_address(const qov_rpc_ep *ep) { return &ep->addr; }

int qov_rpc_connect(qov_rpc_ep *ep) {
  if (!ep->open || (ep->flags & QOV_RPC_EPF_INCOMING) || ep->acceptor) return -EINVAL;
  if (ep->e->shut) return -ESHUTDOWN;
  if (ep->state == QOV_RPC_UNCONN) start_connect(ep);
  return 0;
}

void qov_rpc_reset(qov_rpc_ep *ep) {
  ep_ref(ep);  // callbacks of the failing link may close the endpoint
  if (ep->link) link_fail(ep->link, QOV_RPC_ERESET);
  if (!(ep->flags & QOV_RPC_EPF_INCOMING) && ep->open) ep->state = QOV_RPC_UNCONN;
  rpc_ep_unref(ep);
}

void qov_rpc_close(qov_rpc_ep *ep) {
  if (!ep->open) return;
  if (ep->flags & QOV_RPC_EPF_INCOMING) {
    ep_ref(ep);  // the link's failure may drop every other reference
    if (ep->link) link_fail(ep->link, QOV_RPC_EABORTED);
    ep_detach_incoming(ep);
    rpc_ep_unref(ep);
    return;
  }
  ep->open = false;
  ep->e->eps.erase(ep->it);
  ep->state = QOV_RPC_DESTROY;
  if (ep->acceptor) {
    boost::system::error_code ignored;
    ep->acceptor->close(ignored);
    if (ep->accept_pause) ep->accept_pause->cancel();
  }
  if (ep->link) link_fail(ep->link, QOV_RPC_EABORTED);
  while (!ep->waiting.empty()) req_finish(ep->waiting.front(), QOV_RPC_EABORTED, nullptr);
  rpc_ep_unref(ep);  // its user's
}

int qov_rpc_listen_ext(qov_rpc_ep *ep, const qov_netaddr *addr, uint32_t flags) {
  (void)flags;
  if (!ep->open || ep->acceptor || ep->link) return -EINVAL;
  if (ep->e->shut) return -ESHUTDOWN;
  sockaddr_in sin = qov_netaddr_to_sockaddr(addr);
  tcp::endpoint at(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), addr->port);
  auto acc = std::make_unique<tcp::acceptor>(qov_process_io(ep->e->p));
  if (int rc = open_cloexec(*acc)) return rc;
  boost::system::error_code ec;
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(at, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -ec.value();
  ep->acceptor = std::move(acc);
  ep->addr = *addr;
  ep->state = QOV_RPC_WORK;
  ep_ref(ep);  // the pending accept's
  accept_next(ep);
  return 0;
}

int qov_rpc_get_local_addr(const qov_rpc_ep *ep, qov_netaddr *addr) {
  boost::system::error_code ec;
  tcp::endpoint at;
  if (ep->acceptor)
    at = ep->acceptor->local_endpoint(ec);
  else if (ep->link && !ep->link->dead)
    at = ep->link->sock.local_endpoint(ec);
  else
    return -ENOTCONN;
  if (ec) return -ec.value();
  addr->ip = htonl(at.address().to_v4().to_uint());
  addr->port = at.port();
  return 0;
}

int qov_rpc_get_state(const qov_rpc_ep *ep) { return ep->state; }

int qov_rpc_get_conn_errno(const qov_rpc_ep *ep) { return ep->conn_errno; }

uint32_t qov_rpc_get_flags(const qov_rpc_ep *ep) { return ep->flags; }

void qov_rpc_set_flags(qov_rpc_ep *ep, uint32_t set, uint32_t clear) {
  ep->flags = (ep->flags & ~clear) | (set & ~QOV_RPC_EPF_INCOMING);
}

void qov_rpc_ep_set_priv(qov_rpc_ep *ep, void *priv) { ep->priv = priv; }

void *qov_rpc_ep_get_priv(const qov_rpc_ep *ep) { return ep->priv; }

qov_rpc *qov_rpc_ep_engine(const qov_rpc_ep *ep) { return ep->rpc; }

// ---- Calls ---------------------------------------------------------------------------

void qov_rpc_call(qov_rpc_ep *ep, qov_rpc_msg *req) {
  msg_state *st = msg_st(req);
  QOV_ASSERT(!st->in_call && req->complete);
  if (req->reply) {
    qov_free_msg(req->reply);
    req->reply = nullptr;
  }
  req->error = 0;
  st->in_call = true;
  st->finished = false;
  st->call_ep = ep;
  st->place = REQ_NOWHERE;
  ep->e->counters.calls++;
  if (!ep->open || ep->acceptor || ep->e->shut || ep->state == QOV_RPC_ABORT || ep->state == QOV_RPC_DESTROY) {
    // The endpoint may be gone by the time the job runs.
    ep->e->counters.call_errors++;
    st->call_ep = nullptr;
    // Refused only once the loop has ended, when its owner tears down:
    // the completion then runs here rather than never.
    if (qov_call_in_job(ep->e->p, call_fail_later, req) < 0) call_fail_later(req);
    return;
  }
  uint32_t ms = req->timeout ? req->timeout : ep->params->response_timeout;
  init_timer(&st->timer, ep->e->p, req_timeout, req);
  if (ms) {
    mod_timer(&st->timer, ms);
    st->timer_armed = true;
  }
  if (ep->link && ep->link->ready && !ep->link->dead) {
    link_send_request(ep->link, req);
    return;
  }
  st->place = REQ_WAITING;
  st->wait_it = ep->waiting.insert(ep->waiting.end(), req);
  if (ep->state == QOV_RPC_UNCONN) start_connect(ep);
}

void qov_rpc_cancel(qov_rpc_msg *req) { req_finish(req, QOV_RPC_ECANCELED, nullptr); }

void qov_rpc_respond(qov_rpc_msg *reply) {
  qov_rpc_ep *ep = reply->ep;
  std::shared_ptr<rpc_link> l = ep ? ep->link : nullptr;
  if (!l || l->dead || !l->ready) {
    qov_free_msg(reply);
    return;
  }
  l->e->counters.responses++;
  // Held for the peer until written: counted against the memory limit.
  msg_state *st = msg_st(reply);
  if (!st->account) {
    st->account = l->e->account;
    st->accounted = reply->size;
    l->e->account->held.fetch_add(reply->size);
  }
  rpc_frame f;
  f.prefix.kind = wire::kReply;
  f.m = reply;
  f.reply = true;
  link_queue_out(l, f);
}

void qov_rpc_respond_error(qov_rpc_msg *req, uint32_t code) {
  qov_rpc_ep *ep = req->ep;
  std::shared_ptr<rpc_link> l = ep ? ep->link : nullptr;
  if (!l || l->dead || !l->ready) return;
  uint32_t len;
  auto *hdr = static_cast<const uint8_t *>(qov_rpc_msg_chunk(req, 0, &len));
  link_send_error(l, hdr, code ? code : QOV_RPC_EPROTO);
}

// ---- Error texts -----------------------------------------------------------------------

const char *qov_strerror(uint32_t code) {
  switch (code & QOV_RPC_ERROR_MASK) {
    case QOV_RPC_OK: return "Success";
    case QOV_RPC_ENOMEM: return "Out of memory";
    case QOV_RPC_EPROTO: return "Protocol error";
    case QOV_RPC_EAUTH: return "Peer not authorised";
    case QOV_RPC_ECONNECT: return "Connection failed";
    case QOV_RPC_ECANCELED: return "Request cancelled";
    case QOV_RPC_ECONNTIMEOUT: return "Connection timed out";
    case QOV_RPC_ERESET: return "Connection reset";
    case QOV_RPC_ECLOSED: return "Connection closed by peer";
    case QOV_RPC_ETIMEOUT: return "Response timed out";
    case QOV_RPC_EABORTED: return "Connection aborted";
    case QOV_RPC_ENOTREADY: return "Service not ready";
    case QOV_RPC_EPRESSURE: return "Peer memory limit reached";
  }
  return "Unknown error";
}

bool qov_rpc_error_is_retryable(uint32_t code) {
  code &= QOV_RPC_ERROR_MASK;
  return code == QOV_RPC_ECONNECT || (code >= QOV_RPC_ECONNTIMEOUT && code <= QOV_RPC_EABORTED) ||
         code == QOV_RPC_ECANCELED || code == QOV_RPC_ENOTREADY || code == QOV_RPC_EPRESSURE;
}

void qov_rpc_get_counters(qov_rpc *rpc, qov_rpc_counters *out) { *out = rpc->e->counters; }
