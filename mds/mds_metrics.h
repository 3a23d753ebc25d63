// Request metrics of the metadata server and its Prometheus endpoint.
//
// Series (besides the process and RPC-engine series):
//   mds_req_duration_milliseconds{req}  histogram, one child per request
//                                        label, made at init
//   mds_reqs{req,err}                    counter, a child per (label,
//                                        status) made on first use; err is
//                                        the status text ("Unknown error
//                                        code" for 0 and unknown statuses)
//   mds_inflight                         gauge, set from the in-flight
//                                        source at every collection
// The endpoint listens on "0.0.0.0:0"; its port is published in
// ".prometheus_listen" of the run directory TUVO_RUN_DIR/mds/<volume>.
//
// One metrics object per process: the first mds_metrics_init() builds it,
// later calls return it. Observing is lock-free and safe from any thread;
// the collector runs on the event loop, where the in-flight source lives.
#pragma once

#include <stdint.h>

struct qov_process;
struct qov_rpc;
struct qov_stats_registry;
struct mds_metrics;

// Histogram buckets, milliseconds.
#define MDS_METRICS_BUCKETS 17
// Statuses a request may end with: 0 to 4095.
#define MDS_METRICS_STATUS_MAX 4095u

// The number of requests inside their handlers; called on the loop.
typedef int (*mds_inflight_fn)(void *arg);

// Builds the metrics of the process once (later calls return the same
// object): the registry bound to `p`'s loop, the process metrics, the
// series above and the collector; the endpoint is started by a job posted
// to the loop (a failure there is logged and only costs the metrics).
// 0 with *out, or -errno.
int mds_metrics_init(struct mds_metrics **out, struct qov_process *p, const char *volume_name);
// Stops the endpoint, removes the collector and frees the series; the
// next init builds them anew. Not on the loop thread outside a coroutine.
void mds_metrics_fini(struct mds_metrics *m);

// One handled request: its type (4200-4247), status (at most 4095) and
// time in microseconds. Requests of odd or unused types are not recorded.
void mds_metrics_observe_req(struct mds_metrics *m, uint32_t type, uint32_t status,
                             uint64_t elapsed_us);

// Adds the RPC engine's series ("mds_rpc_...") and makes fn(arg) the
// in-flight source. On the engine's loop. 0 or -errno.
int mds_metrics_observe_rpc(struct mds_metrics *m, struct qov_rpc *rpc, mds_inflight_fn fn,
                            void *arg);
// Removes them again; before the engine is finalised.
void mds_metrics_detach_rpc(struct mds_metrics *m, struct qov_rpc *rpc);

// The registry, for service discovery's series.
struct qov_stats_registry *mds_metrics_get_registry(struct mds_metrics *m);
// The collector: mds_inflight = the in-flight source's count, 0 without one.
void mds_metrics_collector(void *m);
