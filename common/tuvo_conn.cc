/*
 * Builds outgoing RPC connections on one factory's engine and event loop. The factory sets up the
 * engine and authentication domain on the loop. Each connection is reference-counted, makes its
 * endpoint on the loop at its first send, and closes it there when the last reference goes. Calls
 * from other threads are posted to the loop as jobs, and a terminated loop fails them at once. The
 * pool maps a host id to n slots picked by hashing a key, and it holds one reference on each
 * connection in a slot.
 */
#include "common/tuvo_conn.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <xxhash.h>

#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/netaddr.h"
#include "qov_io/process.h"

const uint8_t tuvo_family_cluster_id[16] = {0x73, 0x64, 0x6d, 0x2d, 0x6f, 0x76, 0x75, 0x74,
                                            0x31, 0x6d, 0x61, 0x66, 0x2d, 0x73, 0x64, 0x2d};

namespace {

// Runs `fn` in the loop's context: directly on the loop, else entering
// it; once the loop has ended, right here (its data is the caller's then).
// -ESHUTDOWN, without running `fn`, while a terminated loop still drains.
template <typename F>
int on_loop(qov_process *p, F fn) {
  // A zero result means this thread entered the loop's context; it must be left again after fn.
  if (qov_move_to_coroutine(p) == 0) {
    fn();
    qov_move_from_coroutine();
    return 0;
  }
  // The loop could not be entered and is still running, so it is draining after termination and fn
  // must not run.
  if (qov_process_is_running(p)) return -ESHUTDOWN;
  fn();
  return 0;
}

bool on_loop_thread(qov_process *p) {
  // Either this is the loop's own thread, or a coroutine of this process is running.
  return qov_process_on_loop_thread(p) || (qov_in_coroutine() && qov_current_process() == p);
}

#define ADDR_FMT "%u.%u.%u.%u:%u"
#define ADDR_ARGS(a) (a).ip >> 24, ((a).ip >> 16) & 0xff, ((a).ip >> 8) & 0xff, (a).ip & 0xff, unsigned((a).port)

// Makes the connection's endpoint. On the loop; the first send does it.
void make_ep(tuvo_conn *c) {
  tuvo_conn_factory *f = c->factory;
  // The endpoint is made on the factory's engine with the caller's tables, which must outlive it.
  c->ep = qov_rpc_create(&f->rpc, c->desc.params, c->desc.ops);
  QOV_ASSERT(c->ep);
  qov_rpc_set_peer_id(c->ep, c->addr.host_id, QOV_RPC_KIND_SERVER);
  char text[32];
  // The address is printed and then parsed back to build the qov_netaddr the endpoint takes.
  snprintf(text, sizeof(text), ADDR_FMT, ADDR_ARGS(c->addr));
  qov_netaddr na;
  QOV_ASSERT(qov_parse_netaddr(text, 0, &na) == 0);
  qov_rpc_set_address(c->ep, &na);
}

void send_now(tuvo_conn *c, qov_rpc_msg *msg) {
  if (!c->ep) make_ep(c);
  uint8_t xid[16];
  // Each call gets a fresh id from the shared engine. It is written into header bytes 8 to 23, so
  // the first chunk must hold a whole header.
  qov_rpc_get_new_xid(&c->factory->rpc, xid);
  uint32_t len;
  auto *hdr = static_cast<uint8_t *>(qov_rpc_msg_chunk(msg, 0, &len));
  QOV_ASSERT(len >= QOV_RPC_HDR_SIZE);
  memcpy(hdr + 8, xid, 16);
  qov_rpc_call(c->ep, msg);
}

// On the loop: the last reference is gone.
void conn_close(void *arg) {
  auto *c = static_cast<tuvo_conn *>(arg);
  qov_log(QOV_LOG_TRACE, "Closing RPC connection to host %016lx (" ADDR_FMT ")", (unsigned long)c->addr.host_id,
          ADDR_ARGS(c->addr));
  // A connection that never sent has no endpoint to close.
  if (c->ep) qov_rpc_close(c->ep);
  QOV_ASSERT(pthread_cond_destroy(&c->cond) == 0);
  QOV_ASSERT(pthread_mutex_destroy(&c->mutex) == 0);
  delete c;
}

// This adapts the two-argument job callback to send_now.
void send_job(void *conn, void *msg) { send_now(static_cast<tuvo_conn *>(conn), static_cast<qov_rpc_msg *>(msg)); }

}  // namespace

int tuvo_conn_factory_create(uint64_t client_id, qov_process *loop, tuvo_conn_factory **out) {
  auto *f = new tuvo_conn_factory{};
  f->loop = loop;
  int rc = 0;
  // The lambda runs only when on_loop succeeds, so on a negative result the engine was never set
  // up and a plain delete is enough.
  int entered = on_loop(loop, [&] {
    rc = qov_rpc_init(&f->rpc, loop, QOV_RPC_KIND_DS_CLIENT);
    QOV_ASSERT(rc == 0);
    qov_rpc_set_local_id(&f->rpc, client_id);
    qov_rpc_set_engine_flags(&f->rpc, QOV_RPC_EF_NODE_ID);
    qov_rpc_set_cluster_id(&f->rpc, tuvo_family_cluster_id);
    rc = qov_auth_create_domain(&f->auth);
    if (rc == 0) rc = qov_auth_init_domain(f->auth, TUVO_FAMILY_AUTH_WORD);
    if (rc == 0) qov_rpc_set_auth_domain(&f->rpc, f->auth);
  });
  if (entered < 0) {
    delete f;
    return entered;
  }
  // Here the engine was set up, so the failure path must finish it on the loop through destroy.
  if (rc < 0) {
    tuvo_conn_factory_destroy(f);
    return rc;
  }
  *out = f;
  return 0;
}

void tuvo_conn_factory_destroy(tuvo_conn_factory *f) {
  if (!f) return;
  // The engine is finished on the loop. When the loop is draining, the factory and its domain are
  // left allocated.
  if (on_loop(f->loop, [&] { qov_rpc_fini(&f->rpc); }) < 0) {
    // The engine may still run on the draining loop: leave it all.
    qov_log(QOV_LOG_ERROR, "tuvo_conn: factory destroyed while its loop drains, left behind");
    return;
  }
  qov_auth_destroy_domain(f->auth);
  delete f;
}

int tuvo_conn_create(tuvo_conn_factory *f, const tuvo_rpc_addr *addr, const tuvo_conn_ep_desc *desc,
                     tuvo_conn **out) {
  // Nothing here touches the loop, so this works from any thread. The endpoint waits for the first
  // send, and the single reference belongs to the caller.
  auto *c = new tuvo_conn{};
  c->factory = f;
  c->addr = *addr;
  c->desc = *desc;
  c->refs = 1;
  QOV_ASSERT(pthread_mutex_init(&c->mutex, nullptr) == 0);
  QOV_ASSERT(pthread_cond_init(&c->cond, nullptr) == 0);
  qov_log(QOV_LOG_TRACE, "Creating RPC connection to host %016lx (" ADDR_FMT ")", (unsigned long)addr->host_id,
          ADDR_ARGS(*addr));
  *out = c;
  return 0;
}

void tuvo_conn_ref(tuvo_conn *c) { c->refs.fetch_add(1); }

void tuvo_conn_unref(tuvo_conn *c) {
  // fetch_sub returns the count from before the decrement, so a count of 1 means this was the last
  // reference. A count below 1 means the connection was released once too often.
  int32_t before = c->refs.fetch_sub(1);
  if (before != 1) {
    QOV_ASSERT(before > 1);
    return;
  }
  qov_process *p = c->factory->loop;
  if (on_loop_thread(p)) {
    conn_close(c);
    return;
  }
  // The posted job now owns the close. If the loop refuses the job, the connection is closed here
  // once the loop has ended, and left behind while the loop drains.
  if (qov_call_in_job(p, conn_close, c) == 0) return;
  // The loop takes no more jobs: close here once it has ended.
  if (!qov_process_is_running(p))
    conn_close(c);
  else
    qov_log(QOV_LOG_ERROR, "tuvo_conn: connection released while its loop drains, left behind");
}

const tuvo_rpc_addr *tuvo_conn_get_addr(tuvo_conn *c) { return &c->addr; }

void tuvo_conn_send_call(tuvo_conn *c, qov_rpc_msg *msg) {
  qov_process *p = c->factory->loop;
  if (on_loop_thread(p)) {
    send_now(c, msg);
    return;
  }
  // Both pointers travel to the job, so c and msg must stay valid until it runs.
  if (qov_call_in_job2(p, send_job, c, msg) == 0) return;
  // A terminated loop takes no new calls: this one fails here, as the
  // engine fails calls once its loop drains.
  msg->error = QOV_RPC_EABORTED;
  // The completion runs on this thread, as the engine's own failed calls would report it.
  msg->complete(msg);
}

// ---- Pool ------------------------------------------------------------------------------

int tuvo_conn_pool_create(uint32_t n, void *ctx, tuvo_conn_create_fn create, tuvo_conn_pool **out) {
  // Because n is at least 1, the modulo in get_conn never divides by zero.
  QOV_ASSERT(n >= 1);
  auto *pool = new tuvo_conn_pool;
  pool->ctx = ctx;
  pool->create = create;
  pool->n = n;
  pool->slots_size = n * sizeof(tuvo_conn *);
  *out = pool;
  return 0;
}

void tuvo_conn_pool_destroy(tuvo_conn_pool *pool) {
  if (!pool) return;
  // Each non-null slot holds one pool reference. A connection that callers still hold survives
  // this.
  for (auto &[host, slots] : pool->map)
    for (tuvo_conn *c : slots)
      if (c) tuvo_conn_unref(c);
  pool->map.clear();
  delete pool;
}

int tuvo_conn_pool_get_conn(tuvo_conn_pool *pool, const tuvo_rpc_addr *addr, const void *key, size_t key_len,
                            const tuvo_conn_ep_desc *desc, tuvo_conn **out) {
  // The slot depends only on the key and n, so it is computed before taking the lock. With n = 4,
  // 64 keys land in slots 0 to 3.
  size_t slot = size_t(XXH3_64bits(key, key_len) % pool->n);
  std::lock_guard lk(pool->mutex);
  auto it = pool->map.find(addr->host_id);
  tuvo_conn *old = nullptr;
  if (it != pool->map.end()) {
    tuvo_conn *c = it->second[slot];
    // The host id already matched as the map key, so only the ip and port decide whether the
    // pooled connection is still right.
    if (c && c->addr.ip == addr->ip && c->addr.port == addr->port) {
      tuvo_conn_ref(c);
      *out = c;
      return 0;
    }
    // Empty slot, or the host moved: the slot is emptied; a host left with
    // no connection at all leaves the map.
    old = c;
    it->second[slot] = nullptr;
    bool others = false;
    // The remaining slots are scanned, and the host's entry is erased only when all are empty.
    for (tuvo_conn *o : it->second) others |= o != nullptr;
    if (!others) {
      pool->map.erase(it);
      // Resetting it makes the creation below emplace a fresh vector of n empty slots.
      it = pool->map.end();
    }
  }
  // This drops only the pool's reference on the replaced connection. unref does not wait for the
  // loop, so it is done under the pool's mutex.
  if (old) tuvo_conn_unref(old);

  tuvo_conn *c = nullptr;
  int rc = pool->create(pool->ctx, addr, desc, &c);
  // On failure the slot was already emptied and the entry possibly erased, so nothing of this host
  // is left pointing at the old connection.
  if (rc < 0) return rc;
  if (it == pool->map.end()) it = pool->map.emplace(addr->host_id, std::vector<tuvo_conn *>(pool->n)).first;
  // The mutex is held from the lookup on, so no other caller can have filled the slot.
  QOV_ASSERT(it->second[slot] == nullptr);
  it->second[slot] = c;
  tuvo_conn_ref(c);  // the caller's; the pool keeps the one from creation
  *out = c;
  return 0;
}

void tuvo_conn_pool_put_conn(tuvo_conn *c) { tuvo_conn_unref(c); }

int create_rpc_conn(void *factory, const tuvo_rpc_addr *addr, const tuvo_conn_ep_desc *desc, tuvo_conn **out) {
  return tuvo_conn_create(static_cast<tuvo_conn_factory *>(factory), addr, desc, out);
}

void tuvo_conn_reset_on_abort(qov_rpc_ep *ep, int state, uint32_t) {
  // Only the abort state resets the endpoint, so the next call connects again; other states are
  // ignored.
  if (state == QOV_RPC_ABORT) qov_rpc_reset(ep);
}

void tuvo_conn_format_call_error(char *buf, size_t size, const char *name, const char *peer,
                                 const tuvo_rpc_addr &a, const char *text, int code, bool remote) {
  // There must be room for "..." and its terminating NUL.
  QOV_ASSERT(size >= 4);
  int n = snprintf(buf, size, "Error from RPC \"%s\" to %s %016lx (%u.%u.%u.%u:%u): %s (rc=%d, %s)", name ? name : "",
                   peer, (unsigned long)a.host_id, a.ip >> 24, (a.ip >> 16) & 0xff, (a.ip >> 8) & 0xff, a.ip & 0xff,
                   unsigned(a.port), text, code, remote ? "remote" : "local");
  // snprintf returns the full length it wanted, so n >= size means the text was cut. For size 16,
  // bytes 12 to 15 become "...\0".
  if (n >= 0 && size_t(n) >= size) memcpy(buf + size - 4, "...", 4);
}
