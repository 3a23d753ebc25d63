// Metrics of an RPC engine in a statistics registry.
//
// Series, each named after `prefix` (e.g. "ds"):
//   <prefix>_rpc_calls_total            calls sent
//   <prefix>_rpc_call_errors_total      calls that ended with a transport error
//   <prefix>_rpc_requests_total         requests received
//   <prefix>_rpc_responses_total        replies sent
//   <prefix>_rpc_bytes_sent_total, <prefix>_rpc_bytes_received_total
//   <prefix>_rpc_connections_total      connections made or accepted
//   <prefix>_rpc_connections            open connections (gauge)
//   <prefix>_rpc_request_memory_bytes   bytes of received requests alive and of
//                                       replies queued for peers (gauge)
// The collector reads the engine on its loop, so the registry must be
// bound to the engine's process (qov_stats_registry_set_process).
#pragma once

#include <stdint.h>

struct qov_rpc;
struct qov_stats_registry;
struct qov_rpc_observer;

// Counters of an engine since its init. Loop only.
struct qov_rpc_counters {
  uint64_t calls, call_errors, requests, responses;
  uint64_t bytes_sent, bytes_received;
  uint64_t connections, open_connections;
};
void qov_rpc_get_counters(struct qov_rpc *rpc, struct qov_rpc_counters *out);

// Registers the series and their collector. 0 with *out set, or the
// registry's error (-EEXIST when the names are taken).
int qov_rpc_stats_observe(struct qov_stats_registry *reg, struct qov_rpc *rpc, const char *prefix,
                          struct qov_rpc_observer **out);
// Removes the collector and the series; before the engine is finalised.
void qov_rpc_stats_detach(struct qov_rpc_observer *obs);
