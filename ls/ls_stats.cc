// Metrics of the lock server (see ls_stats.h).
#include "ls/ls_stats.h"

#include <errno.h>
#include <stdio.h>

#include "common/tuvo_ls_proto.h"
#include "qov_io/log.h"
#include "qov_rpc/rpc_stats.h"
#include "qov_stats/prom.h"
#include "qov_stats/stats.h"
#include "utils/stats_utils.h"

namespace {

// Label values of the `req` series, indexed by the kind that ls_req_prometheus_type returns;
// LS_REQ_NO_KIND (10) has no entry, so only kinds 0 to 9 may index this table.
const char *const kReqNames[LS_REQ_KINDS] = {"null_req", "test",    "lock",     "blocking_lock", "cancel",
                                             "unlock",   "share",   "unshare",  "free_all",      "granted_res"};
// ls_observed_hists: every kind but null_req.
bool observed(uint32_t kind) { return kind > 0 && kind < LS_REQ_KINDS; }

// Upper bounds of the histograms, in milliseconds.
const double kBuckets[] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1,
                           5,      10,     50,    100,   500,  1000, 5000, 10000};
const size_t kNumBuckets = sizeof kBuckets / sizeof kBuckets[0];

// One row of kMetrics: `field` points at the ls_stats member that receives the created metric, so
// a single loop in ls_statistics_create fills every member; `label` is the one label name, or null
// for an unlabelled metric.
struct metric_def {
  qov_stats_metric *ls_stats::*field;
  qov_stats_kind kind;
  const char *name, *help, *label;
};

// Metrics are created in this order; after a failure the later rows are not created and their
// members keep their null.
const metric_def kMetrics[] = {
    {&ls_stats::nr_pending, QOV_STATS_GAUGE, "ls_nr_pending", "Number of pending requests", nullptr},
    {&ls_stats::req_latency, QOV_STATS_HISTOGRAM, "ls_req_latency_ms", "Histogram with request latency in ms", "req"},
    {&ls_stats::req_total, QOV_STATS_COUNTER, "ls_req_total", "How many operations done", "req"},
    {&ls_stats::error_total, QOV_STATS_COUNTER, "ls_error_total",
     "The total number of request, completed with error", "req"},
    {&ls_stats::delivery_retry, QOV_STATS_GAUGE, "ls_lock_delivery_retry_cnt",
     "The number of attempts to deliver granted lock", "address"},
    {&ls_stats::delivery_latency, QOV_STATS_HISTOGRAM, "ls_lock_delivery_latency_ms",
     "Histogram with lock delivery latency in ms", "address"},
    {&ls_stats::queuing_latency, QOV_STATS_HISTOGRAM, "ls_lock_queuing_latency_ms",
     "Histogram with lock queuing latency in ms", "file"},
    {&ls_stats::cancelled, QOV_STATS_COUNTER, "ls_lock_cancelled", "The number of cancelled locks", "address"},
    {&ls_stats::queue_len, QOV_STATS_GAUGE, "ls_file_queue_len", "File pending queue length", "file"},
    {&ls_stats::rejected, QOV_STATS_COUNTER, "ls_file_rejected_cnt", "The number of the rejected pending locks",
     "file"},
};

// Picks the registry constructor by kind, with zero or one label name; a kind outside the three
// cases returns -EINVAL and leaves *out untouched.
int create_metric(qov_stats_registry *reg, const metric_def &d, qov_stats_metric **out) {
  const char *const labels[] = {d.label};
  size_t nlabels = d.label ? 1 : 0;
  switch (d.kind) {
    case QOV_STATS_COUNTER: return qov_stats_counter_create(reg, d.name, d.help, labels, nlabels, out);
    case QOV_STATS_GAUGE: return qov_stats_gauge_create(reg, d.name, d.help, labels, nlabels, out);
    case QOV_STATS_HISTOGRAM:
      return qov_stats_histogram_create(reg, d.name, d.help, labels, nlabels, kBuckets, kNumBuckets, out);
  }
  return -EINVAL;
}

// The series of `m` for one label value; a null value asks for the unlabelled series, as used for
// ls_nr_pending.
int child(qov_stats_metric *m, const char *value, qov_stats_child **out) {
  const char *const values[] = {value};
  return qov_stats_metric_child(m, value ? values : nullptr, value ? 1 : 0, out);
}

// The child of a facility metric for one label value; NULL before the
// start or when it cannot be made.
qov_stats_child *label_child(ls_stats *s, qov_stats_metric *m, const char *value) {
  qov_stats_child *c = nullptr;
  if (!s->started || child(m, value, &c) < 0) return nullptr;
  return c;
}

// Formats the file id in decimal as the label value, e.g. file 42 gives the series {file="42"}; 24
// bytes hold the 20 digits of the largest 64-bit value and the NUL.
qov_stats_child *file_child(ls_stats *s, qov_stats_metric *m, uint64_t file_id) {
  char file[24];
  snprintf(file, sizeof file, "%lu", (unsigned long)file_id);
  return label_child(s, m, file);
}

}  // namespace

// Builds every metric, then the unlabelled pending child and, for each kind 0 to 9, its total and
// error children, and for kinds 1 to 9 only its latency child; rc carries the first failure past
// the later steps, so one cleanup path frees whatever exists.
int ls_statistics_create(qov_process *p, const char *run_base, const char *run_instance, ls_stats **out) {
  auto *s = new ls_stats;
  s->run_base = run_base;
  s->run_instance = run_instance;
  int rc = qov_stats_registry_create(&s->reg);
  // Nothing but the struct exists yet, so a plain delete is enough here.
  if (rc < 0) {
    delete s;
    return rc;
  }
  qov_stats_registry_set_process(s->reg, p);
  for (const metric_def &d : kMetrics)
    if (rc == 0) rc = create_metric(s->reg, d, &(s->*d.field));
  if (rc == 0) rc = child(s->nr_pending, nullptr, &s->pending);
  // latency[0] stays null; ls_observe_msg never reads it, because observed(0) is false.
  for (uint32_t k = 0; k < LS_REQ_KINDS && rc == 0; k++) {
    rc = child(s->req_total, kReqNames[k], &s->total[k]);
    if (rc == 0) rc = child(s->error_total, kReqNames[k], &s->errors[k]);
    if (rc == 0 && observed(k)) rc = child(s->req_latency, kReqNames[k], &s->latency[k]);
  }
  // Destroy also releases the partly filled registry and the metrics already in it.
  if (rc < 0) {
    ls_statistics_destroy(s);
    return rc;
  }
  *out = s;
  return 0;
}

qov_stats_registry *ls_statistics_registry(ls_stats *s) { return s ? s->reg : nullptr; }

// A repeated call returns 0 without a second exporter; started turns true only once the exporter
// is up, so after a failed start every update stays a no-op and the start may be tried again.
int ls_statistics_start(ls_stats *s) {
  if (s->started) return 0;
  int rc = tuvo_prometheus_start(s->reg, LS_PROMETHEUS_ADDR, s->run_base.c_str(), "ls", s->run_instance.c_str(),
                                 &s->exporter);
  if (rc < 0) return rc;
  s->started = true;
  return 0;
}

// Leaves started true, so updates keep changing the metrics after the endpoint is gone.
void ls_statistics_stop(ls_stats *s) {
  if (!s) return;
  qov_prom_exporter_stop(s->exporter);
  s->exporter = nullptr;
}

// Stops the endpoint first, then detaches the registry from the process before destroying it.
void ls_statistics_destroy(ls_stats *s) {
  if (!s) return;
  ls_statistics_stop(s);
  qov_stats_registry_set_process(s->reg, nullptr);
  qov_stats_registry_destroy(s->reg);  // and every metric in it
  delete s;
}

// Attaches at most once and only after the start; a failure is only logged and the server runs
// without RPC series.
void ls_stats_observe_rpc(ls_stats *s, qov_rpc *rpc) {
  if (!s->started || s->rpc_obs) return;
  int rc = qov_rpc_stats_observe(s->reg, rpc, "ls", &s->rpc_obs);
  if (rc < 0) qov_log(QOV_LOG_WARN, "RPC metrics not available: %d", rc);
}

// Clearing rpc_obs lets a later ls_stats_observe_rpc attach to a new engine.
void ls_stats_forget_rpc(ls_stats *s) {
  if (!s || !s->rpc_obs) return;
  qov_rpc_stats_detach(s->rpc_obs);
  s->rpc_obs = nullptr;
}

// Maps a wire type to its index in kReqNames and the per-kind arrays; any other type, such as the
// control requests or 0, gives LS_REQ_NO_KIND (10).
uint32_t ls_req_prometheus_type(uint32_t type) {
  switch (type) {
    case LS_NULL_REQ: return 0;
    case LS_TEST_REQ: return 1;
    case LS_LOCK_REQ: return 2;
    case LS_BLOCKING_LOCK_REQ: return 3;
    case LS_CANCEL_REQ: return 4;
    case LS_UNLOCK_REQ: return 5;
    case LS_SHARE_REQ: return 6;
    case LS_UNSHARE_REQ: return 7;
    case LS_FREE_ALL_REQ: return 8;
    case LS_GRANTED_RES: return 9;
  }
  return LS_REQ_NO_KIND;
}

// Raises the pending gauge whatever the type, so each call needs exactly one matching
// ls_observe_msg to bring the gauge back down.
void ls_stat_msg(ls_stats *s, uint32_t type) {
  (void)type;
  if (s->started) qov_stats_gauge_add(s->pending, 1);
}

void ls_observe_msg(ls_stats *s, uint32_t type, uint32_t transport_error, uint64_t latency_us) {
  if (!s->started) return;
  // The decrement comes before the kind check, so null and control requests, which have no kind
  // series, still leave the pending gauge.
  qov_stats_gauge_add(s->pending, -1);
  uint32_t k = ls_req_prometheus_type(type);
  if (!observed(k)) return;
  qov_stats_counter_add(s->total[k], 1);
  // Latency arrives in microseconds and is recorded in milliseconds: 2500 us is observed as 2.5.
  qov_stats_histogram_observe(s->latency[k], double(latency_us) / 1000);
  // Only a nonzero transport error counts as an error; the reply is already counted in the total
  // either way.
  if (transport_error != 0) qov_stats_counter_add(s->errors[k], 1);
}

void ls_statistics_add_delivered(ls_stats *s, const char *address, uint32_t attempts, uint64_t latency_us) {
  // The retry gauge is set, not added to, so it holds the attempts of the latest delivery to that
  // address.
  if (qov_stats_child *c = label_child(s, s->delivery_retry, address)) qov_stats_gauge_set(c, attempts);
  if (qov_stats_child *c = label_child(s, s->delivery_latency, address))
    qov_stats_histogram_observe(c, double(latency_us / 1000));
}

void ls_statistics_add_queued(ls_stats *s, uint64_t file_id, uint64_t latency_us) {
  if (qov_stats_child *c = file_child(s, s->queuing_latency, file_id))
    qov_stats_histogram_observe(c, double(latency_us / 1000));
}

void ls_statistics_add_cancelled(ls_stats *s, const char *address) {
  if (qov_stats_child *c = label_child(s, s->cancelled, address)) qov_stats_counter_add(c, 1);
}

void ls_statistics_inc_queue_len(ls_stats *s, uint64_t file_id) {
  if (qov_stats_child *c = file_child(s, s->queue_len, file_id)) qov_stats_gauge_add(c, 1);
}

// Brings back down what ls_statistics_inc_queue_len raised for the same file id.
void ls_statistics_dec_queue_len(ls_stats *s, uint64_t file_id) {
  if (qov_stats_child *c = file_child(s, s->queue_len, file_id)) qov_stats_gauge_add(c, -1);
}

void ls_statistics_add_rejected(ls_stats *s, uint64_t file_id) {
  if (qov_stats_child *c = file_child(s, s->rejected, file_id)) qov_stats_counter_add(c, 1);
}
