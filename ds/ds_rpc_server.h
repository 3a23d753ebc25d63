// The data server's request front: its only RPC endpoint. It owns the RPC
// engine (the metadata/data family's identity and cluster key) and the
// listening endpoint, checks every incoming request of the data-server
// protocol (common/tuvo_ds_proto.h) before any work is done, runs the
// request's handler in a coroutine of its own and sends exactly one reply
// for every request that passed the checks.
//
// Admission, in this order (a dropped request gets no reply; its caller's
// call times out):
//   1. shorter than the 48-byte common header             dropped
//   2. type outside the handler list or without handler   dropped
//   3. header length below the type's minimum             dropped
//   4. cluster version below the server's (unsigned;
//      a server at version 0 takes every version)         dropped
//   5. client id unknown, register flag clear             status 1
//      client id unknown, register flag set               registered, served
//      epoch older than the client's (serial numbers)     status 2
//      epoch newer                                        stored, served
// (A1) A client once registered stays known for the life of the server;
//      its epoch only moves forward.
// (A2) Every request handed to a handler is answered once: the handler's
//      reply, or a bare 32-byte reply carrying its status.
// (A3) Destruction waits for every request coroutine to end: those inside
//      a handler (their cancellable waits end early) and those spawned but
//      not yet running, which end without a reply. Nothing runs on the
//      server once it is freed.
//
// Everything runs on the event loop; no locks.
#pragma once

#include <stdint.h>

#include "qov_io/netaddr.h"

struct qov_process;
struct qov_rpc_msg;
struct ds_vdisk_mgr;
struct ds_rpc_server;

#define DS_RPC_MAX_MSG_SIZE 4194816u  // 4 MiB of data and a 512-byte head
#define DS_RPC_RXBUF_SIZE 8422400u
#define DS_RPC_RXBUF_ALIGN 512u

// A handler: reads the request, may store a reply it allocated
// (ds_alloc_resp) in *reply, and returns the status the reply carries
// (0, or 1-15 of tuvo_ds_proto.h). Runs in a coroutine; may suspend. The
// request stays the server's.
typedef uint32_t (*ds_handler_fn)(struct ds_vdisk_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply);

struct ds_handler_desc {
  uint32_t type;
  uint32_t reserved;     // 0
  uint64_t min_length;   // shortest header length accepted
  ds_handler_fn handler;
};

// Memory bounds of received requests, in MiB.
struct ds_rpc_memlimits {
  uint32_t limit_mb;
  uint32_t pressure_mb;
};

// Makes the server and listens on `addr` (port 30720 in production, 0 for
// one the system chooses). `handlers` (count >= 1, else a broken
// invariant) is copied; `mgr` is handed to every handler and must outlive
// the server. In a coroutine on `p`'s loop. 0 with *out set, or -errno:
// the cluster key's error (no usable key: no server), or the listen's
// ("Failed to listen: ..." logged).
int ds_rpc_server_co_create(const struct qov_netaddr *addr, uint64_t local_host_id,
                            const struct ds_handler_desc *handlers, uint32_t count, struct ds_vdisk_mgr *mgr,
                            const struct ds_rpc_memlimits *limits, struct qov_process *p,
                            struct ds_rpc_server **out);
// Stops taking requests, cancels and waits for the running handlers (their
// replies go out), closes every connection and frees the server. In a
// coroutine; suspends. NULL is a no-op.
void ds_rpc_server_co_destroy(struct ds_rpc_server *srv);
// The bound listening address.
struct qov_netaddr ds_rpc_server_addr(const struct ds_rpc_server *srv);
// Metrics collector: ds_nr_pending from the requests in the server.
void ds_rpc_server_stats_collector(void *srv);

// A reply of `size` bytes bound to `req`, or NULL when memory is exhausted.
struct qov_rpc_msg *ds_alloc_resp(struct qov_rpc_msg *req, uint32_t size);
// The same, with bytes from `head` on in a separate buffer aligned for
// direct I/O.
struct qov_rpc_msg *ds_alloc_aligned_resp(struct qov_rpc_msg *req, uint32_t size, uint32_t head);
