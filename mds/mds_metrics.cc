/*
 * Keeps one metrics object per process in `g_metrics`, with its mutex guarding the shared state.
 * `mds_metrics_init` builds a registry, the process metrics, the collector and the three series.
 * It then posts a job carrying a new generation number, and `prometheus_start` later starts the
 * endpoint only if that same init is still live. Request handlers record through
 * `mds_metrics_observe_req` without the lock, using children made at init or made lazily in an
 * atomic table. `mds_metrics_observe_rpc` and `mds_metrics_detach_rpc` attach the RPC engine and
 * set the in-flight source the collector reads at each scrape. `mds_metrics_fini` clears state
 * under the lock, stops the exporter and collector outside it, then destroys the registry so the
 * next init starts over.
 */
#include "mds/mds_metrics.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/tuvo_mds_proto.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc_stats.h"
#include "qov_stats/prom.h"
#include "qov_stats/stats.h"
#include "utils/stats_utils.h"

namespace {

// Upper bounds in milliseconds, one per bucket. For example, a request of 1500 us is observed as
// 1.5, which misses le="1" and lands in le="5".
const double kBuckets[MDS_METRICS_BUCKETS] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                              0.1,    0.5,    1,     5,     10,   50,
                                              100,    500,    1000,  5000,  10000};
// One column per status from 0 to 4095, so a status indexes its slot directly in `reqs_child`.
constexpr size_t kStatuses = MDS_METRICS_STATUS_MAX + 1;

}  // namespace

struct mds_metrics {
  // Guarded by mu; the series pointers are set at init and stay until fini.
  std::mutex mu;
  // Set between a successful init and fini. While it is set, init returns the existing object at
  // once, so a later call with another volume name changes nothing.
  bool initialised = false;
  // Raised by each successful init. A job posted by an init that has since been finalised, or
  // replaced by a newer init, carries an older number and does nothing.
  uint64_t generation = 0;  // of the init whose endpoint job is pending
  std::string volume;
  qov_process *process = nullptr;
  qov_stats_registry *registry = nullptr;
  qov_prom_exporter *exporter = nullptr;
  qov_stats_metric *duration = nullptr, *reqs = nullptr, *inflight = nullptr;
  // Indexed by `mds_req_label_index`, one child per `mds_req_name` entry, all made in
  // `create_series_locked`.
  qov_stats_child *duration_child[MDS_REQ_COUNT] = {};
  qov_stats_child *inflight_child = nullptr;
  qov_rpc_observer *rpc_observer = nullptr;
  // While null, the collector reports 0 for `mds_inflight`.
  mds_inflight_fn inflight_fn = nullptr;
  void *inflight_arg = nullptr;

  // mds_reqs children by (label, status), filled on first use. Two threads
  // may both make one; the registry hands both the same child.
  std::atomic<qov_stats_child *> *reqs_child = nullptr;  // MDS_REQ_COUNT x kStatuses
};

namespace {

// One per process (see mds_metrics.h).
mds_metrics g_metrics;

// Drops the registry of a failed init. `initialised` stays false, so the next init starts again
// from a new registry.
void fail_init_locked(mds_metrics *m) {
  qov_stats_registry_destroy(m->registry);
  m->registry = nullptr;
}

// Job on the loop: starts the endpoint of the init `gen`, unless that init
// has been undone meanwhile.
void prometheus_start(void *arg) {
  // The argument carries only the generation; the object is always the process-wide one.
  mds_metrics *m = &g_metrics;
  uint64_t gen = uintptr_t(arg);
  std::lock_guard lk(m->mu);
  // Returns early when fini ran, when a later init replaced the one that posted this job, or when
  // an endpoint already runs.
  if (!m->initialised || m->generation != gen || m->exporter) return;
  // Port 0 lets the system pick the port. On success the exporter lands in `m->exporter`. On
  // failure only the endpoint is lost; observing still works.
  int rc = tuvo_prometheus_start(m->registry, "0.0.0.0:0", TUVO_RUN_DIR, "mds", m->volume.c_str(),
                                 &m->exporter);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "failed to start Prometheus registry (%d), no metrics will be reported",
            rc);
}

// Each step runs only while the previous ones returned 0, so the first failing code is returned
// and the rest are skipped.
int create_series_locked(mds_metrics *m) {
  static const char *const kReq[] = {"req"};
  static const char *const kReqErr[] = {"req", "err"};
  int rc = qov_stats_histogram_create(m->registry, "mds_req_duration_milliseconds",
                                      "Input request duration histogram", kReq, 1, kBuckets,
                                      MDS_METRICS_BUCKETS, &m->duration);
  for (int i = 0; rc == 0 && i < MDS_REQ_COUNT; i++) {
    // A single label value, passed by address as a one-element array.
    const char *label = mds_req_name[i];
    rc = qov_stats_metric_child(m->duration, &label, 1, &m->duration_child[i]);
  }
  // Only the metric is made here; its (req, err) children are made on first use in
  // `mds_metrics_observe_req`.
  if (rc == 0)
    rc = qov_stats_counter_create(m->registry, "mds_reqs", "Total amount of input requests",
                                  kReqErr, 2, &m->reqs);
  if (rc == 0)
    rc = qov_stats_gauge_create(m->registry, "mds_inflight", "Number of inflight requests",
                                nullptr, 0, &m->inflight);
  // A gauge without labels still needs one child, made with zero label values, for
  // `qov_stats_gauge_set`.
  if (rc == 0) rc = qov_stats_metric_child(m->inflight, nullptr, 0, &m->inflight_child);
  return rc;
}

}  // namespace

int mds_metrics_init(struct mds_metrics **out, struct qov_process *p, const char *volume_name) {
  mds_metrics *m = &g_metrics;
  std::lock_guard lk(m->mu);
  if (m->initialised) {
    *out = m;
    return 0;
  }
  // On this failure nothing else has been set yet, so there is nothing to undo.
  int rc = qov_stats_registry_create(&m->registry);
  if (rc < 0) return rc;
  qov_stats_registry_set_process(m->registry, p);
  m->process = p;
  // Names the run directory of the endpoint; only the first init's name is used.
  m->volume = volume_name;
  rc = qov_stats_enable_process_metrics(m->registry);
  if (rc == 0) rc = qov_stats_collector_add(m->registry, mds_metrics_collector, m);
  if (rc == 0) rc = create_series_locked(m);
  if (rc < 0) {
    fail_init_locked(m);
    return rc;
  }
  // The trailing () value-initialises every slot to null, which `mds_metrics_observe_req` reads as
  // "not made yet".
  m->reqs_child = new std::atomic<qov_stats_child *>[MDS_REQ_COUNT * kStatuses]();
  // Raised before the job is posted, so the job's number matches only this init.
  m->generation++;
  m->initialised = true;
  // After the current coroutine yields; a loop that no longer runs jobs
  // only costs the endpoint.
  if (qov_call_in_job(p, prometheus_start, reinterpret_cast<void *>(uintptr_t(m->generation))) < 0)
    qov_log(QOV_LOG_ERROR, "failed to start Prometheus registry (%d), no metrics will be reported",
            -ESHUTDOWN);
  *out = m;
  return 0;
}

void mds_metrics_fini(struct mds_metrics *m) {
  std::unique_lock lk(m->mu);
  if (!m->initialised) return;
  // Cleared first, so a pending `prometheus_start` job and a repeated fini both return early.
  m->initialised = false;
  // Both pointers are taken out under the lock and torn down after it is released.
  qov_prom_exporter *exporter = m->exporter;
  qov_rpc_observer *observer = m->rpc_observer;
  m->exporter = nullptr;
  m->rpc_observer = nullptr;
  m->inflight_fn = nullptr;
  lk.unlock();
  // Without the lock: a scrape waits for the collector, which takes it.
  qov_prom_exporter_stop(exporter);
  // The collector is removed before the registry and its series are destroyed below.
  qov_stats_collector_remove(m->registry, mds_metrics_collector, m);
  if (observer) qov_rpc_stats_detach(observer);
  lk.lock();
  qov_stats_registry_destroy(m->registry);
  m->registry = nullptr;
  m->duration = m->reqs = m->inflight = nullptr;
  m->inflight_child = nullptr;
  // The next init makes a fresh table of nulls, so none of the old (req, err) children reappear.
  delete[] m->reqs_child;
  m->reqs_child = nullptr;
  m->volume.clear();
}

// Takes no lock; it relies on the series pointers set at init staying valid until fini.
void mds_metrics_observe_req(struct mds_metrics *m, uint32_t type, uint32_t status,
                             uint64_t elapsed_us) {
  QOV_ASSERT(type >= MDS_REQ_TYPE_FIRST && type <= MDS_REQ_TYPE_LAST);
  QOV_ASSERT(status <= MDS_METRICS_STATUS_MAX);
  // Negative for types without a label, such as 4203 or 4214 in the tests; those pass the asserts
  // and are dropped here.
  int label = mds_req_label_index(type);
  if (label < 0) return;
  // Microseconds to milliseconds: 1500 becomes 1.5.
  qov_stats_histogram_observe(m->duration_child[label], double(elapsed_us) / 1000.0);
  // Row per label, column per status: label 2 with status 5 gives slot 2 * 4096 + 5 = 8197.
  std::atomic<qov_stats_child *> &slot = m->reqs_child[size_t(label) * kStatuses + status];
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished child.
  qov_stats_child *c = slot.load(std::memory_order_acquire);
  if (!c) {
    const char *values[] = {mds_req_name[label], mds_status_text(status)};
    // On failure this request goes uncounted and the slot stays null, so the next call tries
    // again.
    if (qov_stats_metric_child(m->reqs, values, 2, &c) < 0) return;
    slot.store(c, std::memory_order_release);
  }
  qov_stats_counter_add(c, 1);
}

int mds_metrics_observe_rpc(struct mds_metrics *m, struct qov_rpc *rpc, mds_inflight_fn fn,
                            void *arg) {
  std::lock_guard lk(m->mu);
  // Only one engine may be attached at a time, and only after init.
  QOV_ASSERT(m->initialised && !m->rpc_observer);
  int rc = qov_rpc_stats_observe(m->registry, rpc, "mds", &m->rpc_observer);
  if (rc < 0) return rc;
  // Set under the lock, which the collector also takes, so a scrape never sees a new source with
  // an old argument.
  m->inflight_fn = fn;
  m->inflight_arg = arg;
  return 0;
}

void mds_metrics_detach_rpc(struct mds_metrics *m, struct qov_rpc *rpc) {
  (void)rpc;  // one engine per process
  std::unique_lock lk(m->mu);
  qov_rpc_observer *observer = m->rpc_observer;
  m->rpc_observer = nullptr;
  m->inflight_fn = nullptr;
  m->inflight_arg = nullptr;
  // The observer is detached outside the lock, as in `mds_metrics_fini`.
  lk.unlock();
  if (observer) qov_rpc_stats_detach(observer);
}

// Reads without the lock; the pointer is valid only between init and fini.
struct qov_stats_registry *mds_metrics_get_registry(struct mds_metrics *m) { return m->registry; }

void mds_metrics_collector(void *arg) {
  auto *m = static_cast<mds_metrics *>(arg);
  std::lock_guard lk(m->mu);
  // The source runs with `mu` held. In the test, `seven` yields "mds_inflight 7", and after detach
  // the gauge reads 0.
  int n = m->inflight_fn ? m->inflight_fn(m->inflight_arg) : 0;
  qov_stats_gauge_set(m->inflight_child, double(n));
}
