// Metrics of the data server: one process-wide registry and its Prometheus
// endpoint on "0.0.0.0:0", whose port is published in ".prometheus_listen"
// of the run directory "/var/run/tarsel/tuvo/ds/" (utils/stats_utils.h).
//
// Series (label "req" is the request kind, "disk_id" the vDisk id "%016lx"):
//   ds_nr_pending                 gauge      requests in the RPC server
//   ds_req_latency_ms{req}        histogram  latency of observed requests
//   ds_req_total{req}             counter    observed requests
//   ds_error_total{req}           counter    observed requests with status != 0
//   ds_read_bytes{disk_id}        gauge      per mounted vDisk, set by the
//   ds_write_bytes{disk_id}       gauge      vDisk manager's collector
//   ds_replication_queue_len{disk_id} gauge
//   ds_file_cache_hit{disk_id}    gauge
//   ds_file_cache_miss{disk_id}   gauge
//   ds_file_cache_size            gauge      used slots of the file cache
//   ds_rpc_*                      the RPC engine's series (qov_rpc/rpc_stats.h)
// Observed request kinds: every request type with a "req" label but NOOP;
// REPL_RECOVERY, TEST, MODRANGE and unknown types are not counted.
//
// Life cycle: create -> start -> fini. Every update, collector and engine
// registration is skipped until the endpoint has started (and after fini).
// Event loop only; collectors run in a coroutine on the loop.
#pragma once

#include <stdint.h>

#include "qov_stats/stats.h"

struct qov_process;
struct qov_rpc;
struct qov_rpc_msg;

// Index of the requests without a "req" label.
#define DS_REQ_NONE 16u

// Allocates the registry (collectors run on `p`'s loop) and every metric.
// 0 or -errno (nothing kept).
int ds_stats_create(struct qov_process *p);
// Starts the endpoint and publishes its port (a failure there is only
// logged). 0, also when started before, or the endpoint's -errno.
int ds_stats_start(void);
// Stops the endpoint, takes out the collectors left (waiting for one that
// runs: in a coroutine, may suspend) and frees everything. Without stats,
// a no-op.
void ds_stats_fini(void);

// Counts a request of the RPC server (see the head of this file).
void ds_observe_msg(struct qov_rpc_msg *req, uint32_t status, uint64_t elapsed_us);
// The "req" index of the request's type, DS_REQ_NONE when it has none.
unsigned ds_req_prometheus_type(struct qov_rpc_msg *req);

void ds_stats_update_read_bytes(uint64_t disk_id, uint64_t value);
void ds_stats_update_written_bytes(uint64_t disk_id, uint64_t value);
void ds_stats_update_replication_queue(uint64_t disk_id, uint64_t value);
void ds_stats_update_file_cache_hit(uint64_t disk_id, uint64_t value);
void ds_stats_update_file_cache_miss(uint64_t disk_id, uint64_t value);
void ds_stats_update_pendind_req(uint64_t value);
void ds_stats_update_file_cache_size(uint64_t value);

// Registers a collector; its owner removes it before it goes away.
void ds_stats_add_collector(qov_stats_collector_fn fn, void *arg);
// Waits for a running collection of it (may suspend). Unknown: a no-op.
void ds_stats_remove_collector(qov_stats_collector_fn fn, void *arg);
// Attaches the engine's own series; the engine's owner detaches them
// before the engine is finalised.
void ds_stats_observe_rpc(struct qov_rpc *rpc);
void ds_stats_forget_rpc(struct qov_rpc *rpc);
