// Outgoing RPC connections of the services: a factory that owns one RPC
// engine with the identity of the metadata-server/data-server family,
// reference-counted connections to single peers, and a per-host pool.
//
// The engine and the endpoints are used on the factory's event loop only.
// A connection's endpoint is made on the loop by its first send and closed
// there after its last release; neither waits for the loop, so the pool's
// mutex is never held while waiting for the loop (a coroutine on the loop
// may be waiting for that mutex).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include "qov_rpc/rpc.h"

struct qov_process;
struct qov_auth_domain;

// The family's identity, shared by the metadata server, the data server
// and the client library; the lock server has its own.
#define TUVO_FAMILY_AUTH_WORD "tuvo-fam-mds"  // 12 characters
extern const uint8_t tuvo_family_cluster_id[16];

// Peer address: pool key and connection identity.
struct tuvo_rpc_addr {
  uint64_t host_id;  // the peer host's ID64
  uint32_t ip;       // IPv4 address in host byte order
  uint16_t port;
  uint8_t pad[2];    // never compared
};

// The error line of a failed call to `peer` ("MDS", "DS") at `a`:
// "Error from RPC "<name>" to <peer> <host id> (<a.b.c.d:port>): <text>
// (rc=<code>, remote|local)", cut with "..." to `size` (at least 4).
void tuvo_conn_format_call_error(char *buf, size_t size, const char *name, const char *peer,
                                 const tuvo_rpc_addr &a, const char *text, int code, bool remote);

// Handed unchanged to the RPC library; both tables are the caller's
// (static) and must outlive every connection made with them.
struct tuvo_conn_ep_desc {
  const qov_rpc_params *params;
  const qov_rpc_ops *ops;
};

// The state change of an outgoing endpoint: a connection that failed is
// reset, so that the next call connects again.
void tuvo_conn_reset_on_abort(qov_rpc_ep *ep, int state, uint32_t error);

// The operations of an outgoing endpoint: replies are read into the
// message `get_hdr` returns (NULL: the library allocates one), and a failed
// connection is reset.
constexpr qov_rpc_ops tuvo_conn_client_ops(qov_rpc_msg *(*get_hdr)(qov_rpc_ep *, qov_rpc_msg *, const void *) = nullptr) {
  return qov_rpc_ops{
      .demux_request = nullptr,
      .hook_response = nullptr,
      .get_hdr = get_hdr,
      .state_change = tuvo_conn_reset_on_abort,
      .auth_complete = nullptr,
      .authenticate = nullptr,
      .accept_payload = nullptr,
      .client_aborted = nullptr,
      .keep_waiting = nullptr,
      .send_stats = nullptr,
  };
}

struct tuvo_conn_factory {
  qov_process *loop;
  qov_rpc rpc;  // the engine, embedded
  qov_auth_domain *auth;
};

struct tuvo_conn {
  tuvo_conn_factory *factory;  // borrowed; outlives the connection
  tuvo_rpc_addr addr;
  tuvo_conn_ep_desc desc;
  qov_rpc_ep *ep;  // made on the loop by the first send
  pthread_mutex_t mutex;  // kept for its users; no operation here takes it
  pthread_cond_t cond;
  std::atomic<int32_t> refs;
};

typedef int (*tuvo_conn_create_fn)(void *ctx, const tuvo_rpc_addr *addr, const tuvo_conn_ep_desc *desc,
                                   tuvo_conn **out);

struct tuvo_conn_pool {
  void *ctx;                   // the creation context (the factory)
  tuvo_conn_create_fn create;  // called under `mutex`
  uint32_t n;                  // slots per host, >= 1
  size_t slots_size;           // n * sizeof(tuvo_conn *)
  std::mutex mutex;            // guards the map, its slots and `create`
  // host id -> n slots; the pool holds one reference on every connection
  // in a slot.
  std::unordered_map<uint64_t, std::vector<tuvo_conn *>> map;
};

// Allocates the factory and sets its engine up on `loop`: kind 1, node id
// `client_id` with flag bit 0, the family's cluster id and authentication
// domain. 0, or the authentication domain's error when the cluster key
// cannot be loaded.
int tuvo_conn_factory_create(uint64_t client_id, qov_process *loop, tuvo_conn_factory **out);
// Every connection must have been released. NULL is a no-op. After the
// loop was terminated: from the thread that waited for it to end.
void tuvo_conn_factory_destroy(tuvo_conn_factory *f);

// A connection with one reference. 0.
int tuvo_conn_create(tuvo_conn_factory *f, const tuvo_rpc_addr *addr, const tuvo_conn_ep_desc *desc,
                     tuvo_conn **out);
void tuvo_conn_ref(tuvo_conn *c);
// The last reference closes the endpoint on the loop (at once on the loop
// thread, else in a posted job; once the loop has ended, at once) and frees
// `c`.
void tuvo_conn_unref(tuvo_conn *c);
const tuvo_rpc_addr *tuvo_conn_get_addr(tuvo_conn *c);
// Gives `msg` a fresh transaction id and sends it. Off the loop thread the
// steps are posted to the loop and this returns at once; `c` and `msg`
// must stay valid until the call completes. A terminated loop refuses the
// call: its completion then runs here with QOV_RPC_EABORTED.
void tuvo_conn_send_call(tuvo_conn *c, qov_rpc_msg *msg);

int tuvo_conn_pool_create(uint32_t n, void *ctx, tuvo_conn_create_fn create, tuvo_conn_pool **out);
// Drops the pool's reference on every pooled connection. NULL is a no-op.
void tuvo_conn_pool_destroy(tuvo_conn_pool *pool);
// A connection to `addr` on which the caller holds a reference of its own;
// the slot is XXH3(key) modulo n. 0 or the creation callback's error.
int tuvo_conn_pool_get_conn(tuvo_conn_pool *pool, const tuvo_rpc_addr *addr, const void *key, size_t key_len,
                            const tuvo_conn_ep_desc *desc, tuvo_conn **out);
void tuvo_conn_pool_put_conn(tuvo_conn *c);

// The services' creation callback: tuvo_conn_create with the factory as
// context.
int create_rpc_conn(void *factory, const tuvo_rpc_addr *addr, const tuvo_conn_ep_desc *desc, tuvo_conn **out);
