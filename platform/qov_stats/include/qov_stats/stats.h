// Metrics of the service programs: a registry of counters, gauges and
// histograms, each a family of series told apart by label values, rendered
// in the Prometheus text exposition format (version 0.0.4).
//
// Objects and ownership:
//   registry  --owns-->  metric (family: kind, name, help, label names,
//                        bucket bounds)  --owns-->  child (one series)
//   registry  --holds--> collectors (fn, arg), run before every render
// A child pointer stays valid until its metric is destroyed; a metric
// until it or its registry is destroyed.
//
// Exposition (one block per metric, in creation order; children in the
// order they were first asked for):
//   # HELP <name> <help, "\" -> "\\", newline -> "\n">
//   # TYPE <name> counter|gauge|histogram
//   <name>{<l1>="<v1>",...} <value>                       counter, gauge
//   <name>_bucket{<labels>,le="<bound>"} <cumulative count>  per bound
//   <name>_bucket{<labels>,le="+Inf"} <count>
//   <name>_sum{<labels>} <sum>
//   <name>_count{<labels>} <count>
// Label values escape "\" as "\\", '"' as "\"" and newline as "\n".
// Numbers are written in their shortest exact form; +Inf, -Inf, NaN.
//
// Invariants:
//  (I1) Metric names match [a-zA-Z_:][a-zA-Z0-9_:]*, label names
//       [a-zA-Z_][a-zA-Z0-9_]* without a leading "__"; a histogram has no
//       label "le"; names are unique within a registry.
//  (I2) Bucket bounds are finite and strictly increasing; the +Inf bucket
//       is implied. A histogram child's +Inf bucket equals its _count in
//       every render (both come from one read of the bucket counters).
//  (I3) A counter never goes down: adding a negative value or NaN is
//       ignored.
//
// Threads: every update (add, set, observe) is lock-free and safe from any
// thread, file-job threads included. Creating metrics and children, adding
// and removing collectors and rendering take short internal locks and are
// safe from any thread too.
//
// Collectors run at collection time (qov_stats_collect). With a process
// bound to the registry (qov_stats_registry_set_process) they run one after
// the other in a coroutine on that process's loop, so they may touch
// loop-owned data and may yield; without one they run on the collecting
// thread. Collections of one registry never overlap.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct qov_process;
struct qov_stats_registry;
struct qov_stats_metric;
struct qov_stats_child;

enum qov_stats_kind {
  QOV_STATS_COUNTER = 1,
  QOV_STATS_GAUGE = 2,
  QOV_STATS_HISTOGRAM = 3,
};

// ---- Registry ---------------------------------------------------------------

// 0 with *out set (caller owns; free with qov_stats_registry_destroy), or
// -ENOMEM.
int qov_stats_registry_create(struct qov_stats_registry **out);
// Frees the registry with every metric, child and collector left in it.
// No exporter may serve it any longer and no collection may run. NULL is a
// no-op.
void qov_stats_registry_destroy(struct qov_stats_registry *reg);
// Runs the collectors on `p`'s loop from now on (NULL: on the collecting
// thread). `p` must outlive the registry or be unbound first.
void qov_stats_registry_set_process(struct qov_stats_registry *reg, struct qov_process *p);

// Adds the standard process metrics, refreshed at every collection:
// process_cpu_seconds_total (counter), process_resident_memory_bytes,
// process_open_fds and process_start_time_seconds (gauges). 0, also when
// already enabled; -EEXIST when one of the names is taken; -ENOMEM.
int qov_stats_enable_process_metrics(struct qov_stats_registry *reg);

// ---- Metrics ----------------------------------------------------------------

// Create a metric family in the registry. `labels` holds `nlabels` label
// names (NULL when 0); `help` may be empty. Strings are copied.
// 0 with *out set (owned by the registry), -EINVAL for a name that breaks
// (I1) or bounds that break (I2), -EEXIST when the name is taken, -ENOMEM.
int qov_stats_counter_create(struct qov_stats_registry *reg, const char *name, const char *help,
                             const char *const *labels, size_t nlabels,
                             struct qov_stats_metric **out);
int qov_stats_gauge_create(struct qov_stats_registry *reg, const char *name, const char *help,
                           const char *const *labels, size_t nlabels,
                           struct qov_stats_metric **out);
int qov_stats_histogram_create(struct qov_stats_registry *reg, const char *name, const char *help,
                               const char *const *labels, size_t nlabels, const double *bounds,
                               size_t nbounds, struct qov_stats_metric **out);
// Removes the metric from its registry and frees it with its children.
// Nobody may update its children any longer; call it before the registry
// is destroyed (that frees every metric left in it). NULL is a no-op.
void qov_stats_metric_destroy(struct qov_stats_metric *m);

enum qov_stats_kind qov_stats_metric_kind(const struct qov_stats_metric *m);

// The series of `m` for the label values (`nvalues` must equal the number
// of label names; 0 for a metric without labels). Asking again with the
// same values gives the same child; it is created, with zero values, on
// first use. Values are copied and may hold any bytes but NUL.
// 0 with *out set (owned by the metric), -EINVAL for a wrong count or a
// NULL value, -ENOMEM.
int qov_stats_metric_child(struct qov_stats_metric *m, const char *const *values, size_t nvalues,
                           struct qov_stats_child **out);

// ---- Updates (lock-free, any thread) ----------------------------------------
// Each is for one kind of child; the wrong kind is a broken invariant.

// Counter: value += v; negative v and NaN are ignored (I3).
void qov_stats_counter_add(struct qov_stats_child *c, double v);
// Gauge: value = v, or value += v (v may be negative).
void qov_stats_gauge_set(struct qov_stats_child *c, double v);
void qov_stats_gauge_add(struct qov_stats_child *c, double v);
// Histogram: counts v in the first bucket whose bound is >= v (the +Inf
// bucket when none is) and adds v to the sum. NaN is counted in +Inf.
void qov_stats_histogram_observe(struct qov_stats_child *c, double v);

// ---- Reading back (any thread) ----------------------------------------------

// Counter or gauge: its value. Histogram: the sum of the observations.
double qov_stats_child_value(const struct qov_stats_child *c);
// Histogram: observations <= bounds[i] (cumulative); i == nbounds gives all
// of them (the +Inf bucket, equal to the count). 0 for i > nbounds.
uint64_t qov_stats_histogram_bucket(const struct qov_stats_child *c, size_t i);

// ---- Collection and rendering -----------------------------------------------

// Called at every collection with its argument; sets gauges and the like.
typedef void (*qov_stats_collector_fn)(void *arg);

// 0, -EEXIST when the same (fn, arg) is registered already, -ENOMEM.
int qov_stats_collector_add(struct qov_stats_registry *reg, qov_stats_collector_fn fn, void *arg);
// Removes (fn, arg); once it returns the collector neither runs nor will
// run. When it runs at that moment, waits for it: a coroutine yields, a
// foreign thread blocks. Must not be called by the collector itself, nor
// on the bound loop thread outside a coroutine while a collection runs.
// 0 or -ENOENT.
int qov_stats_collector_remove(struct qov_stats_registry *reg, qov_stats_collector_fn fn,
                               void *arg);

// Runs every collector once (see the head of this file for where), then
// refreshes the process metrics. From a foreign thread with a bound process
// it waits for the loop's coroutine, at most `timeout_ms`; a late
// collection finishes on its own. On the bound loop (its thread, or a
// thread that moved into its context) the collectors run in the caller.
// 0; -ETIMEDOUT; -ESHUTDOWN when the loop no longer runs jobs (nothing
// collected); -EBUSY on the loop thread outside a coroutine while another
// collection is suspended (it cannot be waited for there).
int qov_stats_collect(struct qov_stats_registry *reg, uint32_t timeout_ms);

// Renders every metric in the exposition format into a malloc'ed,
// NUL-terminated text (*text, caller frees with free(); *len excludes the
// NUL). Does not run the collectors. 0 or -ENOMEM.
int qov_stats_render(struct qov_stats_registry *reg, char **text, size_t *len);
