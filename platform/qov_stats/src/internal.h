// Private structures of the statistics library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qov_stats/stats.h"

struct qov_stats_child {
  // Immutable after creation.
  enum qov_stats_kind kind;
  std::vector<std::string> values;  // label values, in label-name order
  const std::vector<double> *bounds = nullptr;  // histogram: the metric's bounds
  // Updated lock-free.
  std::atomic<double> value{0};  // counter, gauge; histogram: sum
  // Histogram: per-bucket (not cumulative) counts; bounds->size() + 1
  // entries, the last one for +Inf.
  std::unique_ptr<std::atomic<uint64_t>[]> buckets;
};

struct qov_stats_core;

struct qov_stats_metric {
  // Immutable after creation.
  std::weak_ptr<qov_stats_core> core;
  enum qov_stats_kind kind;
  std::string name, help;
  std::vector<std::string> labels;
  std::vector<double> bounds;
  // Guarded by mu: the children in creation order and their index.
  std::mutex mu;
  std::vector<std::unique_ptr<qov_stats_child>> children;
  std::map<std::vector<std::string>, qov_stats_child *> by_values;
};

struct qov_stats_collector {
  qov_stats_collector_fn fn;
  void *arg;
  // Guarded by the core's mu.
  bool removed = false;
  int running = 0;  // 1 while fn runs
};

// The part of a registry that a collection coroutine may still hold after
// the registry is gone: it keeps a reference and finds `dead` set.
struct qov_stats_core {
  std::mutex mu;
  // Signalled whenever a collector or a collection ends, and by
  // qov_stats_wake_waiters.
  std::condition_variable cv;
  // Guarded by mu.
  bool dead = false;
  bool collecting = false;  // a collection is under way
  struct qov_process *process = nullptr;
  std::vector<std::unique_ptr<qov_stats_metric>> metrics;
  std::vector<std::shared_ptr<qov_stats_collector>> collectors;
  // Process metrics (NULL until enabled); children of metrics above.
  qov_stats_child *proc_cpu = nullptr, *proc_rss = nullptr, *proc_fds = nullptr,
                  *proc_start = nullptr;
};

struct qov_stats_registry {
  std::shared_ptr<qov_stats_core> core;
};

// qov_stats_collect, with a flag that makes a waiting caller give up at
// once when it turns true (the exporter's stop). Wake the waiters after
// setting it with qov_stats_wake_waiters.
int qov_stats_collect_abortable(struct qov_stats_registry *reg, uint32_t timeout_ms,
                                const std::atomic<bool> *abort);
void qov_stats_wake_waiters(struct qov_stats_registry *reg);

// Refreshes the process metrics from /proc (no-op until enabled).
void qov_stats_refresh_process_metrics(qov_stats_core *core);
