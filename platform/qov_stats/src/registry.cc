// Registry, metric families, children, updates and collection.
#include <errno.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "internal.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

namespace {

bool name_ok(const char *s, bool colon) {
  if (!s || !*s) return false;
  for (const char *p = s; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (colon && c == ':') || (p != s && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool label_name_ok(const char *s) { return name_ok(s, false) && strncmp(s, "__", 2) != 0; }

// Atomic add on a double (a compare-and-swap loop; fetch_add of
// atomic<double> compiles to the same).
void atomic_add(std::atomic<double> &a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

int metric_create(qov_stats_registry *reg, qov_stats_kind kind, const char *name, const char *help,
                  const char *const *labels, size_t nlabels, const double *bounds,
                  size_t nbounds, qov_stats_metric **out) {
  if (!name_ok(name, true) || (nlabels && !labels)) return -EINVAL;
  for (size_t i = 0; i < nlabels; i++) {
    if (!label_name_ok(labels[i])) return -EINVAL;
    if (kind == QOV_STATS_HISTOGRAM && strcmp(labels[i], "le") == 0) return -EINVAL;
    for (size_t j = 0; j < i; j++)
      if (strcmp(labels[i], labels[j]) == 0) return -EINVAL;
  }
  if (kind == QOV_STATS_HISTOGRAM) {
    if (nbounds && !bounds) return -EINVAL;
    for (size_t i = 0; i < nbounds; i++)
      if (!isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) return -EINVAL;
  }

  std::unique_ptr<qov_stats_metric> m(new (std::nothrow) qov_stats_metric);
  if (!m) return -ENOMEM;
  try {
    m->core = reg->core;
    m->kind = kind;
    m->name = name;
    m->help = help ? help : "";
    m->labels.assign(labels, labels + nlabels);
    if (kind == QOV_STATS_HISTOGRAM) m->bounds.assign(bounds, bounds + nbounds);
    std::lock_guard<std::mutex> g(reg->core->mu);
    for (const auto &o : reg->core->metrics)
      if (o->name == m->name) return -EEXIST;
    reg->core->metrics.push_back(std::move(m));
    *out = reg->core->metrics.back().get();
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

// True when the caller owns the loop that collections of `core` use: on
// the loop thread (in a coroutine or not), or a foreign thread that moved
// into the loop's context. A migrated coroutine is not on it.
bool on_loop(qov_process *p) {
  return p && (qov_process_on_loop_thread(p) || (qov_in_coroutine() && qov_current_process() == p));
}

bool on_bound_loop(qov_stats_core *core) { return on_loop(core->process); }

// Waits until pred() holds, with `g` (on core->mu) held around each test.
// On the bound loop a coroutine yields (what it waits for runs on the loop
// too); elsewhere the thread sleeps on the core's condition.
template <class Pred>
void wait_for(qov_stats_core *core, std::unique_lock<std::mutex> &g, Pred pred) {
  while (!pred()) {
    if (on_bound_loop(core)) {
      // Blocking here would stop the coroutine we wait for.
      QOV_ASSERT(qov_in_coroutine());
      g.unlock();
      qov_co_yield();
      g.lock();
    } else {
      core->cv.wait(g);
    }
  }
}

// Runs the collectors of `core` one at a time; the caller has set
// core->collecting. Collectors removed meanwhile are passed over.
void run_collectors(qov_stats_core *core) {
  std::vector<std::shared_ptr<qov_stats_collector>> list;
  {
    std::lock_guard<std::mutex> g(core->mu);
    list = core->collectors;
  }
  for (auto &c : list) {
    {
      std::lock_guard<std::mutex> g(core->mu);
      if (c->removed || core->dead) continue;
      c->running = 1;
    }
    c->fn(c->arg);
    std::lock_guard<std::mutex> g(core->mu);
    c->running = 0;
    core->cv.notify_all();
  }
  qov_stats_refresh_process_metrics(core);
}

// One collection in the caller: waits for the one under way, if any.
// 0, or -EBUSY on the bound loop thread outside a coroutine while a
// collection coroutine is suspended (it cannot be waited for there).
int collect_here(qov_stats_core *core) {
  {
    std::unique_lock<std::mutex> g(core->mu);
    if (core->collecting && on_bound_loop(core) && !qov_in_coroutine()) return -EBUSY;
    wait_for(core, g, [&] { return !core->collecting; });
    if (core->dead) return 0;
    core->collecting = true;
  }
  run_collectors(core);
  std::lock_guard<std::mutex> g(core->mu);
  core->collecting = false;
  core->cv.notify_all();
  return 0;
}

// A collection handed to the loop; the requester may stop waiting for it.
struct collect_req {
  std::shared_ptr<qov_stats_core> core;
  bool done = false;  // guarded by core->mu
};

int collect_co(void *arg) {
  std::unique_ptr<std::shared_ptr<collect_req>> ref(static_cast<std::shared_ptr<collect_req> *>(arg));
  std::shared_ptr<collect_req> req = *ref;
  collect_here(req->core.get());
  std::lock_guard<std::mutex> g(req->core->mu);
  req->done = true;
  req->core->cv.notify_all();
  return 0;
}

}  // namespace

int qov_stats_registry_create(qov_stats_registry **out) {
  auto *reg = new (std::nothrow) qov_stats_registry;
  if (!reg) return -ENOMEM;
  try {
    reg->core = std::make_shared<qov_stats_core>();
  } catch (const std::bad_alloc &) {
    delete reg;
    return -ENOMEM;
  }
  *out = reg;
  return 0;
}

void qov_stats_registry_destroy(qov_stats_registry *reg) {
  if (!reg) return;
  qov_stats_core *core = reg->core.get();
  std::vector<std::unique_ptr<qov_stats_metric>> metrics;
  {
    std::unique_lock<std::mutex> g(core->mu);
    core->dead = true;
    // A collector that runs now still uses the caller's data: let it end.
    wait_for(core, g, [&] {
      for (const auto &c : core->collectors)
        if (c->running) return false;
      return true;
    });
    core->collectors.clear();
    metrics.swap(core->metrics);
    core->proc_cpu = core->proc_rss = core->proc_fds = core->proc_start = nullptr;
  }
  // A queued collection keeps the core alive and finds it dead.
  delete reg;
}

void qov_stats_registry_set_process(qov_stats_registry *reg, qov_process *p) {
  std::lock_guard<std::mutex> g(reg->core->mu);
  reg->core->process = p;
}

int qov_stats_counter_create(qov_stats_registry *reg, const char *name, const char *help,
                             const char *const *labels, size_t nlabels, qov_stats_metric **out) {
  return metric_create(reg, QOV_STATS_COUNTER, name, help, labels, nlabels, nullptr, 0, out);
}

int qov_stats_gauge_create(qov_stats_registry *reg, const char *name, const char *help,
                           const char *const *labels, size_t nlabels, qov_stats_metric **out) {
  return metric_create(reg, QOV_STATS_GAUGE, name, help, labels, nlabels, nullptr, 0, out);
}

int qov_stats_histogram_create(qov_stats_registry *reg, const char *name, const char *help,
                               const char *const *labels, size_t nlabels, const double *bounds,
                               size_t nbounds, qov_stats_metric **out) {
  return metric_create(reg, QOV_STATS_HISTOGRAM, name, help, labels, nlabels, bounds, nbounds,
                       out);
}

void qov_stats_metric_destroy(qov_stats_metric *m) {
  if (!m) return;
  std::unique_ptr<qov_stats_metric> owned;
  if (auto core = m->core.lock()) {
    std::lock_guard<std::mutex> g(core->mu);
    auto it = std::find_if(core->metrics.begin(), core->metrics.end(),
                           [&](const auto &p) { return p.get() == m; });
    if (it != core->metrics.end()) {
      owned = std::move(*it);
      core->metrics.erase(it);
    }
  }
}

qov_stats_kind qov_stats_metric_kind(const qov_stats_metric *m) { return m->kind; }

int qov_stats_metric_child(qov_stats_metric *m, const char *const *values, size_t nvalues,
                           qov_stats_child **out) {
  if (nvalues != m->labels.size() || (nvalues && !values)) return -EINVAL;
  for (size_t i = 0; i < nvalues; i++)
    if (!values[i]) return -EINVAL;
  try {
    std::vector<std::string> key(values, values + nvalues);
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->by_values.find(key);
    if (it != m->by_values.end()) {
      *out = it->second;
      return 0;
    }
    auto c = std::make_unique<qov_stats_child>();
    c->kind = m->kind;
    c->values = key;
    if (m->kind == QOV_STATS_HISTOGRAM) {
      c->bounds = &m->bounds;
      c->buckets.reset(new std::atomic<uint64_t>[m->bounds.size() + 1]);
      for (size_t i = 0; i <= m->bounds.size(); i++) c->buckets[i].store(0);
    }
    m->children.push_back(std::move(c));
    m->by_values.emplace(std::move(key), m->children.back().get());
    *out = m->children.back().get();
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

void qov_stats_counter_add(qov_stats_child *c, double v) {
  QOV_ASSERT(c->kind == QOV_STATS_COUNTER);
  if (!(v >= 0)) return;  // (I3); also drops NaN
  atomic_add(c->value, v);
}

void qov_stats_gauge_set(qov_stats_child *c, double v) {
  QOV_ASSERT(c->kind == QOV_STATS_GAUGE);
  c->value.store(v, std::memory_order_relaxed);
}

void qov_stats_gauge_add(qov_stats_child *c, double v) {
  QOV_ASSERT(c->kind == QOV_STATS_GAUGE);
  atomic_add(c->value, v);
}

void qov_stats_histogram_observe(qov_stats_child *c, double v) {
  QOV_ASSERT(c->kind == QOV_STATS_HISTOGRAM);
  const std::vector<double> &b = *c->bounds;
  // First bound >= v, i.e. the "le" bucket; NaN compares false everywhere
  // and would land in the first bucket, so it goes to +Inf explicitly.
  size_t i = isnan(v) ? b.size() : size_t(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  c->buckets[i].fetch_add(1, std::memory_order_relaxed);
  atomic_add(c->value, v);
}

double qov_stats_child_value(const qov_stats_child *c) {
  return c->value.load(std::memory_order_relaxed);
}

uint64_t qov_stats_histogram_bucket(const qov_stats_child *c, size_t i) {
  QOV_ASSERT(c->kind == QOV_STATS_HISTOGRAM);
  if (i > c->bounds->size()) return 0;
  uint64_t n = 0;
  for (size_t k = 0; k <= i; k++) n += c->buckets[k].load(std::memory_order_relaxed);
  return n;
}

int qov_stats_collector_add(qov_stats_registry *reg, qov_stats_collector_fn fn, void *arg) {
  qov_stats_core *core = reg->core.get();
  try {
    auto c = std::make_shared<qov_stats_collector>();
    c->fn = fn;
    c->arg = arg;
    std::lock_guard<std::mutex> g(core->mu);
    for (const auto &o : core->collectors)
      if (o->fn == fn && o->arg == arg) return -EEXIST;
    core->collectors.push_back(std::move(c));
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
  return 0;
}

int qov_stats_collector_remove(qov_stats_registry *reg, qov_stats_collector_fn fn, void *arg) {
  qov_stats_core *core = reg->core.get();
  std::unique_lock<std::mutex> g(core->mu);
  auto it = std::find_if(core->collectors.begin(), core->collectors.end(),
                         [&](const auto &c) { return c->fn == fn && c->arg == arg; });
  if (it == core->collectors.end()) return -ENOENT;
  std::shared_ptr<qov_stats_collector> c = *it;
  core->collectors.erase(it);
  c->removed = true;
  wait_for(core, g, [&] { return !c->running; });
  return 0;
}

int qov_stats_collect_abortable(qov_stats_registry *reg, uint32_t timeout_ms,
                                const std::atomic<bool> *abort) {
  std::shared_ptr<qov_stats_core> core = reg->core;
  qov_process *p;
  {
    std::lock_guard<std::mutex> g(core->mu);
    p = core->process;
  }
  if (!p || on_loop(p)) return collect_here(core.get());

  std::shared_ptr<collect_req> req;
  auto *ref = new (std::nothrow) std::shared_ptr<collect_req>;
  if (!ref) return -ENOMEM;
  try {
    req = std::make_shared<collect_req>();
  } catch (const std::bad_alloc &) {
    delete ref;
    return -ENOMEM;
  }
  req->core = core;
  *ref = req;
  int rc = qov_co_spawn(p, collect_co, ref, nullptr);
  if (rc < 0) {
    delete ref;
    return rc == -ENOMEM ? rc : -ESHUTDOWN;
  }
  std::unique_lock<std::mutex> g(core->mu);
  core->cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                    [&] { return req->done || (abort && abort->load()); });
  if (req->done) return 0;
  return abort && abort->load() ? -ECANCELED : -ETIMEDOUT;
}

int qov_stats_collect(qov_stats_registry *reg, uint32_t timeout_ms) {
  return qov_stats_collect_abortable(reg, timeout_ms, nullptr);
}

void qov_stats_wake_waiters(qov_stats_registry *reg) {
  std::lock_guard<std::mutex> g(reg->core->mu);
  reg->core->cv.notify_all();
}
