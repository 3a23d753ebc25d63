// Metrics of the data server (see ds_stats.h).
#include "ds/ds_stats.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <utility>
#include <vector>

#include "common/tuvo_ds_proto.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_rpc/rpc.h"
#include "qov_rpc/rpc_stats.h"
#include "qov_stats/prom.h"
#include "utils/stats_utils.h"

namespace {

// kReqs equals DS_REQ_NONE, so DS_REQ_NONE is one past the last valid "req" index and serves as
// the not-found result of ds_req_prometheus_type.
constexpr unsigned kReqs = DS_REQ_NONE;
constexpr unsigned kNoop = 5;  // counted by nobody: fencing traffic
// Position i is the "req" label of index i; kTypeIndex must map each type onto the position of its
// name, e.g. DS_WRITE onto 11, "write".
const char *const kReqNames[kReqs] = {"commit",  "create",     "get_attr",  "vdisk_usage_ctl",
                                      "mount",   "noop",       "read",      "remove",
                                      "replicate", "set_attr", "unmount",   "write",
                                      "get_xattr", "list_xattr", "remove_xattr", "set_xattr"};
// Bounds in milliseconds, as ds_observe_msg divides microseconds by 1000: 2500 us becomes 2.5 ms
// and is counted under bound 5.
const double kLatencyBounds[] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1,
                                 5,      10,     50,    100,   500,  1000, 5000, 10000};

// The "req" index of each request type.
const std::pair<uint32_t, unsigned> kTypeIndex[] = {
    {DS_REMOVE, 7},   {DS_NOOP, 5},       {DS_MOUNT, 4},          {DS_UNMOUNT, 10},
    {DS_READ, 6},     {DS_WRITE, 11},     {DS_COMMIT, 0},         {DS_GETATTR, 2},
    {DS_SETATTR, 9},  {DS_CREATE, 1},     {DS_VDISK_USAGE_CTL, 3}, {DS_REPLICATE, 8},
    {DS_GETXATTR, 12}, {DS_LISTXATTRS, 13}, {DS_REMOVEXATTR, 14}, {DS_SETXATTR, 15},
};

// DISK_GAUGES is the number of per-disk gauges and the size of ds_stats::disk.
enum disk_gauge { READ_BYTES, WRITE_BYTES, QUEUE_LEN, CACHE_HIT, CACHE_MISS, DISK_GAUGES };

struct ds_stats {
  qov_stats_registry *reg = nullptr;
  qov_prom_exporter *exporter = nullptr;  // set once started
  qov_stats_child *req_total[kReqs] = {}, *req_errors[kReqs] = {}, *req_latency[kReqs] = {};
  qov_stats_child *pending = nullptr, *cache_size = nullptr;
  qov_stats_metric *disk[DISK_GAUGES] = {};
  // Each observed RPC engine with its observer, so ds_stats_forget_rpc and ds_stats_fini can
  // detach them.
  std::vector<std::pair<qov_rpc *, qov_rpc_observer *>> engines;
  // Registered collectors: fini takes out those left, waiting for one that
  // runs, before the registry goes.
  std::vector<std::pair<qov_stats_collector_fn, void *>> collectors;
};

ds_stats *g_stats = nullptr;

// Updates and collectors take effect only between ds_stats_start and ds_stats_fini; after
// ds_stats_create alone the metrics exist but nothing is recorded.
bool started() { return g_stats && g_stats->exporter; }

// Creates every metric and child in one chain that stops at the first failure and returns its
// code; ds_stats_create then destroys the registry.
int create_metrics(ds_stats *s) {
  static const char *const req[] = {"req"}, *const disk[] = {"disk_id"};
  qov_stats_registry *reg = s->reg;
  qov_stats_metric *m = nullptr;
  int rc = qov_stats_gauge_create(reg, "ds_nr_pending", "Number of pending requests", nullptr, 0, &m);
  if (rc == 0) rc = qov_stats_metric_child(m, nullptr, 0, &s->pending);
  if (rc == 0)
    rc = qov_stats_histogram_create(reg, "ds_req_latency_ms", "Histogram with request latency in ms", req, 1,
                                    kLatencyBounds, sizeof kLatencyBounds / sizeof kLatencyBounds[0], &m);
  // "noop" gets no latency child, so req_latency[kNoop] stays NULL; ds_observe_msg returns early
  // for kNoop and never reaches it. Totals and errors still get a "noop" child.
  for (unsigned i = 0; rc == 0 && i < kReqs; i++)
    if (i != kNoop) rc = qov_stats_metric_child(m, &kReqNames[i], 1, &s->req_latency[i]);
  if (rc == 0) rc = qov_stats_counter_create(reg, "ds_req_total", "How many operations done", req, 1, &m);
  for (unsigned i = 0; rc == 0 && i < kReqs; i++) rc = qov_stats_metric_child(m, &kReqNames[i], 1, &s->req_total[i]);
  if (rc == 0)
    rc = qov_stats_counter_create(reg, "ds_error_total", "The total number of request, completed with error", req,
                                  1, &m);
  for (unsigned i = 0; rc == 0 && i < kReqs; i++)
    rc = qov_stats_metric_child(m, &kReqNames[i], 1, &s->req_errors[i]);
  const struct {
    disk_gauge which;
    const char *name, *help;
  } per_disk[] = {
      {READ_BYTES, "ds_read_bytes", "The total number of read bytes"},
      {WRITE_BYTES, "ds_write_bytes", "The total number of written bytes"},
      {QUEUE_LEN, "ds_replication_queue_len", "The replication queue lenth"},
      {CACHE_HIT, "ds_file_cache_hit", "The number of cache hits"},
      {CACHE_MISS, "ds_file_cache_miss", "The number of cache misses"},
  };
  // The per-disk gauges get no children here; set_disk_gauge looks up the child of the disk id on
  // every update.
  for (const auto &g : per_disk)
    if (rc == 0) rc = qov_stats_gauge_create(reg, g.name, g.help, disk, 1, &s->disk[g.which]);
  if (rc == 0) rc = qov_stats_gauge_create(reg, "ds_file_cache_size", "File cache size", nullptr, 0, &m);
  if (rc == 0) rc = qov_stats_metric_child(m, nullptr, 0, &s->cache_size);
  return rc;
}

void set_disk_gauge(disk_gauge which, uint64_t disk_id, uint64_t value) {
  if (!started()) return;
  char id[17];
  // The label is 16 zero-padded lowercase hex digits plus the terminator, e.g. disk 0x2a becomes
  // "000000000000002a".
  snprintf(id, sizeof id, "%016" PRIx64, disk_id);
  const char *values[] = {id};
  qov_stats_child *c = nullptr;
  if (qov_stats_metric_child(g_stats->disk[which], values, 1, &c) == 0) qov_stats_gauge_set(c, double(value));
}

}  // namespace

int ds_stats_create(qov_process *p) {
  // One instance per process: a second create needs a ds_stats_fini in between.
  QOV_ASSERT(!g_stats);
  auto *s = new (std::nothrow) ds_stats;
  if (!s) return -ENOMEM;
  int rc = qov_stats_registry_create(&s->reg);
  if (rc == 0) {
    qov_stats_registry_set_process(s->reg, p);
    rc = create_metrics(s);
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create metrics: %s (errno %d)", strerror(-rc), -rc);
    qov_stats_registry_destroy(s->reg);
    delete s;
    return rc;
  }
  // Published only once every metric exists, so a failure leaves g_stats NULL and every update a
  // no-op.
  g_stats = s;
  return 0;
}

int ds_stats_start(void) {
  // Without stats, or when already started, this returns 0 and starts nothing.
  if (!g_stats || g_stats->exporter) return 0;
  return tuvo_prometheus_start(g_stats->reg, "0.0.0.0:0", TUVO_RUN_DIR, "ds", "", &g_stats->exporter);
}

void ds_stats_fini(void) {
  if (!g_stats) return;
  // The exporter stops first, then the collectors and RPC observers still registered are removed
  // before the registry they refer to; g_stats becomes NULL last, making every update a no-op from
  // then on.
  qov_prom_exporter_stop(g_stats->exporter);
  for (auto &[fn, arg] : g_stats->collectors) qov_stats_collector_remove(g_stats->reg, fn, arg);
  for (auto &[rpc, obs] : g_stats->engines) qov_rpc_stats_detach(obs);
  qov_stats_registry_destroy(g_stats->reg);
  delete g_stats;
  g_stats = nullptr;
}

unsigned ds_req_prometheus_type(qov_rpc_msg *req) {
  uint32_t len = 0, type;
  const void *hdr = qov_rpc_msg_chunk(req, 0, &len);
  // The type is read from bytes 4 to 7 of the first chunk, so at least 8 bytes are needed; memcpy
  // avoids an unaligned read and takes the value in host byte order.
  if (len < 8) return DS_REQ_NONE;
  memcpy(&type, static_cast<const char *>(hdr) + 4, 4);
  // Linear search over the 16 entries; an unlisted type yields DS_REQ_NONE and counts nowhere.
  for (const auto &[t, index] : kTypeIndex)
    if (t == type) return index;
  return DS_REQ_NONE;
}

void ds_observe_msg(qov_rpc_msg *req, uint32_t status, uint64_t elapsed_us) {
  if (!started()) return;
  unsigned i = ds_req_prometheus_type(req);
  // Unknown types and fencing noops are not counted; a nonzero status counts as an error besides
  // the total.
  if (i == DS_REQ_NONE || i == kNoop) return;
  qov_stats_counter_add(g_stats->req_total[i], 1);
  qov_stats_histogram_observe(g_stats->req_latency[i], double(elapsed_us) / 1000.0);
  if (status != 0) qov_stats_counter_add(g_stats->req_errors[i], 1);
}

void ds_stats_update_read_bytes(uint64_t disk_id, uint64_t value) { set_disk_gauge(READ_BYTES, disk_id, value); }
void ds_stats_update_written_bytes(uint64_t disk_id, uint64_t value) { set_disk_gauge(WRITE_BYTES, disk_id, value); }
void ds_stats_update_replication_queue(uint64_t disk_id, uint64_t value) {
  set_disk_gauge(QUEUE_LEN, disk_id, value);
}
void ds_stats_update_file_cache_hit(uint64_t disk_id, uint64_t value) { set_disk_gauge(CACHE_HIT, disk_id, value); }
void ds_stats_update_file_cache_miss(uint64_t disk_id, uint64_t value) { set_disk_gauge(CACHE_MISS, disk_id, value); }

void ds_stats_update_pendind_req(uint64_t value) {
  if (started()) qov_stats_gauge_set(g_stats->pending, double(value));
}

void ds_stats_update_file_cache_size(uint64_t value) {
  if (started()) qov_stats_gauge_set(g_stats->cache_size, double(value));
}

void ds_stats_add_collector(qov_stats_collector_fn fn, void *arg) {
  // Listed only when the registry accepted it, so ds_stats_fini removes exactly the collectors
  // still registered; before start nothing is added.
  if (started() && qov_stats_collector_add(g_stats->reg, fn, arg) == 0) g_stats->collectors.emplace_back(fn, arg);
}

void ds_stats_remove_collector(qov_stats_collector_fn fn, void *arg) {
  if (!g_stats) return;
  qov_stats_collector_remove(g_stats->reg, fn, arg);
  auto &v = g_stats->collectors;
  // The registry removal above runs even when not started; only the first matching pair is erased.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->first == fn && it->second == arg) {
      v.erase(it);
      return;
    }
}

void ds_stats_observe_rpc(qov_rpc *rpc) {
  if (!started()) return;
  qov_rpc_observer *obs = nullptr;
  int rc = qov_rpc_stats_observe(g_stats->reg, rpc, "ds", &obs);
  // A failure only logs a warning: the engine runs unobserved and is not listed for detaching.
  if (rc == 0)
    g_stats->engines.emplace_back(rpc, obs);
  else
    qov_log(QOV_LOG_WARN, "Cannot observe the RPC engine: %s (errno %d)", strerror(-rc), -rc);
}

void ds_stats_forget_rpc(qov_rpc *rpc) {
  if (!g_stats) return;
  auto &v = g_stats->engines;
  // Only the first entry for `rpc` is detached and erased.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->first != rpc) continue;
    qov_rpc_stats_detach(it->second);
    v.erase(it);
    return;
  }
}
