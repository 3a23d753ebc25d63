// Metrics of the discovery library; see discov_stats.h.
#include "discovery/discov_stats.h"

#include <errno.h>

#include "qov_io/log.h"
#include "qov_io/time.h"
#include "qov_stats/stats.h"

namespace {

// Number of per-operation children. kOpNames is indexed by the discov_stats_op values, so its
// order must follow that enum: 0 register through 7 get_local_addr.
constexpr unsigned kOps = 8;
const char *const kOpNames[kOps] = {"register",      "unregister",     "get_svc",        "get_svc_map",
                                    "watch_svc_map", "update_svc",     "start_watching", "get_local_addr"};
// Histogram bucket upper bounds in milliseconds. There are 17 of them, the count per_op passes,
// running in steps of 1 and 5 per decade from 0.1 microseconds to 10 seconds.
const double kBounds[] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1,
                          5,      10,     50,    100,   500,  1000, 5000, 10000};

// Holds the children every recording call writes to. active_watchers is a plain count kept here
// because the gauge is only ever set, never read back.
struct discov_stats {
  qov_stats_child *op_total[kOps], *op_latency[kOps], *op_errors[kOps];
  qov_stats_child *conn_retries, *conn_failures, *conn_success;
  qov_stats_child *watchers_active, *watcher_updates, *watcher_timeouts;
  qov_stats_child *svc_map_services, *svc_map_generation;
  int64_t active_watchers;
};

// Null until discov_stats_create succeeds and again after discov_stats_destroy. Every recorder
// tests it first, so recording outside that window does nothing.
discov_stats *g_stats = nullptr;

// Creates an unlabelled metric with the given constructor (counter or gauge) and takes its single
// child with no label values. A nonzero status from the constructor skips the child.
int plain(qov_stats_registry *reg, int (*create)(qov_stats_registry *, const char *, const char *,
                                                  const char *const *, size_t, qov_stats_metric **),
          const char *name, const char *help, qov_stats_child **out) {
  qov_stats_metric *m = nullptr;
  int rc = create(reg, name, help, nullptr, 0, &m);
  if (rc == 0) rc = qov_stats_metric_child(m, nullptr, 0, out);
  return rc;
}

// Makes one metric labelled "operation" and one child per kOpNames entry, written to out[0..7].
// After a failure the remaining slots keep what they held, which is null here because the record
// is zero-initialised.
int per_op(qov_stats_registry *reg, const char *name, const char *help, bool histogram, qov_stats_child **out) {
  static const char *const labels[] = {"operation"};
  qov_stats_metric *m = nullptr;
  int rc = histogram ? qov_stats_histogram_create(reg, name, help, labels, 1, kBounds, 17, &m)
                     : qov_stats_counter_create(reg, name, help, labels, 1, &m);
  for (unsigned i = 0; rc == 0 && i < kOps; i++) rc = qov_stats_metric_child(m, &kOpNames[i], 1, &out[i]);
  return rc;
}

void add(qov_stats_child *c) {
  if (g_stats) qov_stats_counter_add(c, 1);
}

}  // namespace

// A failure part way leaves the earlier metrics in the registry but frees the record, so g_stats
// stays null and nothing is recorded.
int discov_stats_create(qov_stats_registry *reg) {
  if (g_stats) {
    qov_log(QOV_LOG_WARN, "Discov stats already initialized");
    return 0;
  }
  auto *s = new discov_stats{};
  int rc = per_op(reg, "discov_op_total", "Total number of discovery operations", false, s->op_total);
  if (rc == 0) rc = per_op(reg, "discov_op_latency_ms", "Discovery operation latency in ms", true, s->op_latency);
  if (rc == 0)
    rc = per_op(reg, "discov_error_total", "Total number of discovery operation errors", false, s->op_errors);
  const struct {
    bool gauge;
    const char *name, *help;
    qov_stats_child **out;
  } plain_metrics[] = {
      {false, "discov_conn_retries", "Total number of connection retry attempts", &s->conn_retries},
      {false, "discov_conn_failures", "Total number of connection failures", &s->conn_failures},
      {false, "discov_conn_success", "Total number of successful connections", &s->conn_success},
      {true, "discov_watchers_active", "Number of active service watchers", &s->watchers_active},
      {false, "discov_watcher_updates", "Total number of watcher updates received", &s->watcher_updates},
      {false, "discov_watcher_timeouts", "Total number of watcher timeouts", &s->watcher_timeouts},
      {true, "discov_svc_map_services", "Number of services in the service map", &s->svc_map_services},
      {true, "discov_svc_map_generation", "Current service map generation number", &s->svc_map_generation},
  };
  // Visits every entry but creates nothing once rc is nonzero, so the first error is the one
  // returned.
  for (const auto &m : plain_metrics)
    if (rc == 0) rc = plain(reg, m.gauge ? qov_stats_gauge_create : qov_stats_counter_create, m.name, m.help, m.out);
  if (rc < 0) {
    // What was made stays in the registry (it owns it); nothing records.
    qov_log(QOV_LOG_ERROR, "discovery: cannot create metrics: %d", rc);
    delete s;
    return rc;
  }
  g_stats = s;
  return 0;
}

void discov_stats_destroy(void) {
  // Frees only the record of child pointers; the metrics themselves stay in the registry.
  delete g_stats;
  g_stats = nullptr;
}

// Returns the monotonic start time even without metrics, so callers can always pass it on to
// discov_stats_op_complete. An op of 8 or more is timed but not counted.
uint64_t discov_stats_op_start(unsigned op) {
  if (g_stats && op < kOps) add(g_stats->op_total[op]);
  return qov_time_mono_us();
}

void discov_stats_op_complete(unsigned op, int result, uint64_t start_us) {
  if (!g_stats || op >= kOps) return;
  uint64_t now = qov_time_mono_us();
  // Clamps to 0 when the clock has not moved past the start. For example, 2500 us elapsed is
  // observed as 2.5 ms.
  double ms = now > start_us ? double(now - start_us) / 1000.0 : 0.0;
  qov_stats_histogram_observe(g_stats->op_latency[op], ms);
  if (result != 0) add(g_stats->op_errors[op]);
}

void discov_stats_conn_retry(void) { if (g_stats) add(g_stats->conn_retries); }
void discov_stats_conn_failed(void) { if (g_stats) add(g_stats->conn_failures); }
void discov_stats_conn_established(void) { if (g_stats) add(g_stats->conn_success); }
void discov_stats_watcher_updated(void) { if (g_stats) add(g_stats->watcher_updates); }
void discov_stats_watcher_timeout(void) { if (g_stats) add(g_stats->watcher_timeouts); }

void discov_stats_watcher_created(void) {
  if (!g_stats) return;
  g_stats->active_watchers++;
  qov_stats_gauge_set(g_stats->watchers_active, double(g_stats->active_watchers));
}

// A destroy at zero leaves the count at zero instead of going negative; the gauge is set either
// way.
void discov_stats_watcher_destroyed(void) {
  if (!g_stats) return;
  if (g_stats->active_watchers > 0) g_stats->active_watchers--;
  qov_stats_gauge_set(g_stats->watchers_active, double(g_stats->active_watchers));
}

// Sets both gauges, whereas the function below touches only the generation.
void discov_stats_update_svc_map(uint32_t services, uint64_t generation) {
  if (!g_stats) return;
  qov_stats_gauge_set(g_stats->svc_map_services, double(services));
  qov_stats_gauge_set(g_stats->svc_map_generation, double(generation));
}

void discov_stats_update_svc_map_generation(uint64_t generation) {
  if (g_stats) qov_stats_gauge_set(g_stats->svc_map_generation, double(generation));
}
