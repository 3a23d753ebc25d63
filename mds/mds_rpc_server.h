// The metadata server's RPC server: the engine and listening endpoint of
// the metadata protocol (common/tuvo_mds_proto.h), the dispatch table, the
// checks made on every request before a handler runs, and the handler
// coroutines.
//
// Checks on the event loop (demux), in this order; a request refused by
// one of the first four gets no reply at all (the caller's call times
// out):
//   1. at least the 136-byte header;
//   2. a type of the dispatch table;
//   3. a length word not below the type's minimum length;
//   4. a cluster version not below the server's (tuvo_get_cluster_version;
//      0, when the file was unreadable, lets every version in);
//   5. the client: an unseen client id without the register flag gets
//      status 1, with it it is recorded with its epoch; a known one with an
//      older epoch (serial-number order) gets status 2, with a newer one
//      moves to it. Statuses 1 and 2 carry no body and count in no metric.
// Then every request runs its handler in a coroutine of its own that moves
// to a file-job thread for the handler's whole run (up to as many handlers
// in parallel as the process has file-job threads), and back to the loop
// to answer.
//
// Handlers take (volume manager, request, out reply) and return the
// status; a handler that built a reply (mds_alloc_resp) stores it, else the
// bare 32-byte reply goes out. The reply's status word is written here.
//
// Shutdown (mds_rpc_server_co_destroy): from the moment it starts no
// request is answered any more, except those already inside a handler,
// which finish and are answered; then the connections are dropped and the
// engine finalised.
//
// Threads: create, destroy, the demux and the client map run on the event
// loop only; a registered client is remembered until the server goes.
#pragma once

#include <stdint.h>

#include "qov_io/netaddr.h"

struct mds_metrics;
struct mds_rpc_server;
struct qov_process;
struct qov_rpc_msg;
struct tuvo_volume_mgr;

// Status of the request; *reply starts NULL.
typedef uint32_t (*mds_handler_fn)(struct tuvo_volume_mgr *mgr, struct qov_rpc_msg *req,
                                   struct qov_rpc_msg **reply);

#define MDS_HANDLER_INLINE 0x1u  // run in the demux, on the loop (no entry sets it)

struct mds_handler_desc {
  uint32_t type;
  uint64_t min_len;  // of the request, header included
  mds_handler_fn handler;
  uint64_t flags;    // MDS_HANDLER_*
};

struct mds_rpc_limits {
  uint32_t memory_limit_mb;     // incoming requests held above it are refused
  uint32_t memory_pressure_mb;  // reading pauses above it
};

// Builds the server and listens on `listen` (port 0: one the system
// chooses). The handler table is copied; `mgr` and `metrics` (NULL: no
// metrics) are borrowed and must outlive the server. Needs the cluster key
// (qov_auth). In a coroutine on `p`'s loop. 0 with *out, or -errno (a
// failed listen is logged).
int mds_rpc_server_co_create(const struct qov_netaddr *listen, uint64_t host_id,
                             const struct mds_handler_desc *handlers, int count,
                             struct tuvo_volume_mgr *mgr, const struct mds_rpc_limits *limits,
                             struct qov_process *p, struct mds_metrics *metrics,
                             struct mds_rpc_server **out);
// Stops serving as described above, waiting for the handlers that run,
// and frees the server. In a coroutine on the loop; may suspend.
void mds_rpc_server_co_destroy(struct mds_rpc_server *s);

// When addr's port is 0, fills in the bound address of the listening
// endpoint (0 or -errno); otherwise leaves it and returns 0. On the loop.
int mds_rpc_service_get_addr(struct mds_rpc_server *s, struct qov_netaddr *addr);

// A zeroed reply of `size` bytes bound to `req`, or NULL when memory is
// exhausted. Safe on any thread.
struct qov_rpc_msg *mds_alloc_resp(struct qov_rpc_msg *req, uint32_t size);

// The number of requests inside their handlers: the metrics' in-flight
// source. On the loop.
int server_observer(void *server);
