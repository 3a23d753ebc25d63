/*
 * Publishes an RPC engine's counters to a stats registry. qov_rpc_stats_observe makes one metric
 * with one unlabelled child for each kSeries entry, plus a gauge for request memory, and then
 * registers collect as a collector. On each collection, collect reads the engine's counters. It
 * sets gauges to their current value and adds to counters only the growth since the snapshot it
 * kept last time. qov_rpc_stats_detach removes the collector before it destroys the metrics and
 * the observer.
 */
#include "qov_rpc/rpc_stats.h"

#include <errno.h>

#include <string>
#include <vector>

#include "qov_rpc/rpc.h"
#include "qov_stats/stats.h"

namespace {

// field is a pointer to a member of qov_rpc_counters, so a single loop in collect reads every
// series.
struct series {
  const char *suffix;
  const char *help;
  bool gauge;
  uint64_t qov_rpc_counters::*field;
};

// The order fixes the indexes: children[i] in the observer belongs to kSeries[i].
const series kSeries[] = {
    {"_rpc_calls_total", "RPC calls sent", false, &qov_rpc_counters::calls},
    {"_rpc_call_errors_total", "RPC calls ended by a transport error", false, &qov_rpc_counters::call_errors},
    {"_rpc_requests_total", "RPC requests received", false, &qov_rpc_counters::requests},
    {"_rpc_responses_total", "RPC replies sent", false, &qov_rpc_counters::responses},
    {"_rpc_bytes_sent_total", "Bytes sent on RPC connections", false, &qov_rpc_counters::bytes_sent},
    {"_rpc_bytes_received_total", "Bytes received on RPC connections", false, &qov_rpc_counters::bytes_received},
    {"_rpc_connections_total", "RPC connections made or accepted", false, &qov_rpc_counters::connections},
    {"_rpc_connections", "Open RPC connections", true, &qov_rpc_counters::open_connections},
};

}  // namespace

// last starts zeroed, so the first collection adds each counter's whole total.
struct qov_rpc_observer {
  qov_stats_registry *reg;
  qov_rpc *rpc;
  std::vector<qov_stats_metric *> metrics;
  std::vector<qov_stats_child *> children;
  qov_stats_child *memory = nullptr;
  qov_rpc_counters last{};
};

namespace {

void collect(void *arg) {
  auto *o = static_cast<qov_rpc_observer *>(arg);
  qov_rpc_counters now;
  qov_rpc_get_counters(o->rpc, &now);
  for (size_t i = 0; i < std::size(kSeries); i++) {
    // Counters are fed deltas, for example 5 calls now against 3 last time adds 2.
    uint64_t v = now.*kSeries[i].field, before = o->last.*kSeries[i].field;
    if (kSeries[i].gauge)
      qov_stats_gauge_set(o->children[i], double(v));
    else
      qov_stats_counter_add(o->children[i], double(v - before));
  }
  qov_stats_gauge_set(o->memory, double(qov_rpc_mem_held(o->rpc)));
  o->last = now;
}

// The metric is pushed before its child is made, so a failure at the child still leaves the metric
// for the caller to destroy.
int add_series(qov_rpc_observer *o, const std::string &name, const char *help, bool gauge) {
  qov_stats_metric *m;
  int rc = gauge ? qov_stats_gauge_create(o->reg, name.c_str(), help, nullptr, 0, &m)
                 : qov_stats_counter_create(o->reg, name.c_str(), help, nullptr, 0, &m);
  if (rc < 0) return rc;
  o->metrics.push_back(m);
  qov_stats_child *c;
  rc = qov_stats_metric_child(m, nullptr, 0, &c);
  if (rc < 0) return rc;
  o->children.push_back(c);
  return 0;
}

}  // namespace

int qov_rpc_stats_observe(qov_stats_registry *reg, qov_rpc *rpc, const char *prefix, qov_rpc_observer **out) {
  auto *o = new qov_rpc_observer{reg, rpc, {}, {}, nullptr, {}};
  int rc = 0;
  for (const auto &s : kSeries) {
    rc = add_series(o, std::string(prefix) + s.suffix, s.help, s.gauge);
    if (rc < 0) break;
  }
  // The memory gauge is added last and then popped off children, which keeps children matched one
  // to one with kSeries.
  if (rc == 0) rc = add_series(o, std::string(prefix) + "_rpc_request_memory_bytes",
                               "Bytes of received RPC requests alive", true);
  if (rc == 0) {
    o->memory = o->children.back();
    o->children.pop_back();
    rc = qov_stats_collector_add(reg, collect, o);
  }
  // On any failure every metric made so far is destroyed; the collector was never added.
  if (rc < 0) {
    for (auto *m : o->metrics) qov_stats_metric_destroy(m);
    delete o;
    return rc;
  }
  *out = o;
  return 0;
}

void qov_rpc_stats_detach(qov_rpc_observer *o) {
  if (!o) return;
  qov_stats_collector_remove(o->reg, collect, o);
  for (auto *m : o->metrics) qov_stats_metric_destroy(m);
  delete o;
}
