// Metrics of the discovery library: one process-wide record in a registry
// the program hands over once (discov_set_stats_registry); until then every
// recording call does nothing. All recording happens on the loop thread.
//
// Metrics (in creation order; the labelled ones get a child per operation):
//   discov_op_total{operation}       counter
//   discov_op_latency_ms{operation}  histogram, bounds 0.0001 .. 10000 ms
//   discov_error_total{operation}    counter
//   discov_conn_retries, discov_conn_failures, discov_conn_success  counters
//   discov_watchers_active           gauge
//   discov_watcher_updates, discov_watcher_timeouts                 counters
//   discov_svc_map_services, discov_svc_map_generation              gauges
#pragma once

#include <stdint.h>

struct qov_stats_registry;

enum discov_stats_op {
  DISCOV_OP_REGISTER = 0,
  DISCOV_OP_UNREGISTER = 1,
  DISCOV_OP_GET_SVC = 2,
  DISCOV_OP_GET_SVC_MAP = 3,
  DISCOV_OP_WATCH_SVC_MAP = 4,
  DISCOV_OP_UPDATE_SVC = 5,
  DISCOV_OP_START_WATCHING = 6,
  DISCOV_OP_GET_LOCAL_ADDR = 7,
};

// Creates the metrics in `reg`; a second call logs "Discov stats already
// initialized" and changes nothing. 0 or the registry's -errno.
int discov_stats_create(struct qov_stats_registry *reg);
void discov_stats_destroy(void);

// The current time in microseconds; counts the operation.
uint64_t discov_stats_op_start(unsigned op);
// Observes the latency; counts an error when `result` is not 0.
void discov_stats_op_complete(unsigned op, int result, uint64_t start_us);

void discov_stats_conn_retry(void);
void discov_stats_conn_failed(void);
void discov_stats_conn_established(void);
void discov_stats_watcher_updated(void);
void discov_stats_watcher_timeout(void);
void discov_stats_watcher_created(void);
void discov_stats_watcher_destroyed(void);
void discov_stats_update_svc_map(uint32_t services, uint64_t generation);
void discov_stats_update_svc_map_generation(uint64_t generation);
