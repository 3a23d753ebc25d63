// The service watcher; see discov_watcher.h.
#include "discovery/discov_watcher.h"

#include <errno.h>

#include <atomic>
#include <mutex>

#include "discovery/discov_stats.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"

namespace {

constexpr uint32_t kWatchWaitS = 40;
constexpr uint32_t kReloadPauseMs = 5000;

}  // namespace

struct dsc_co_watcher {
  // Immutable after start.
  discov *handle = nullptr;  // read-only, owned; destroyed by the stop
  discov_watch_cb cb = nullptr;
  void *cb_ctx = nullptr;
  qov_co *worker = nullptr;  // joined by the stop

  std::atomic<bool> stop{false};  // set once
  qov_co_event wake{};            // cuts the pause after a failed load short

  // Guarded by mu: the current map (NULL until the first load). The lock
  // is never held across a suspension; it only makes taking a reference
  // and swapping the pointer one step for readers on other threads.
  std::mutex mu;
  discov_svc_map *curr = nullptr;
};

namespace {

// Makes `m` current unless the current map is at an equal or greater
// generation (I1). Takes over the caller's reference either way. True when
// `m` was installed.
bool watcher_install(dsc_co_watcher *w, discov_svc_map *m) {
  discov_svc_map *old;
  {
    std::lock_guard<std::mutex> g(w->mu);
    old = w->curr;
    if (old && old->generation >= m->generation) {
      old = m;  // dropped below, outside the lock
      m = nullptr;
    } else {
      w->curr = m;
    }
  }
  dsc_svc_map_unref(old);
  return m != nullptr;
}

// Long polls from the current generation until something happened that
// asks for a reload (or the stop).
void watcher_co_watch(dsc_co_watcher *w, uint64_t gen) {
  while (!w->stop.load()) {
    discov_svc_map *m = nullptr;
    int rc = discov_co_watch_svc_map(w->handle, gen, kWatchWaitS, &m);
    if (rc == -ETIMEDOUT) continue;
    if (rc < 0) {
      qov_log(QOV_LOG_DEBUG, "discov watcher: watch failed, reloading: %d", rc);
      return;
    }
    bool changed = m->count > 0;
    gen = m->generation;
    discov_svc_map_put(m);
    if (changed) return;
  }
}

int watcher_co_worker(void *arg) {
  auto *w = static_cast<dsc_co_watcher *>(arg);
  qov_log(QOV_LOG_TRACE, "discov watcher: worker started");
  while (!w->stop.load()) {
    discov_svc_map *m = nullptr;
    int rc = discov_co_get_svc_map(w->handle, &m);
    if (w->stop.load()) {
      if (rc == 0) discov_svc_map_put(m);
      break;
    }
    if (rc < 0) {
      qov_log(QOV_LOG_DEBUG, "discov watcher: load failed: %d", rc);
      uint32_t ms = kReloadPauseMs;
      qov_co_event_timedwait(&w->wake, &ms);
      continue;
    }
    uint64_t gen = m->generation;
    if (watcher_install(w, m)) {
      discov_stats_watcher_updated();
      if (!w->stop.load()) w->cb(w->cb_ctx);
    }
    // Watch from the current map's generation: after an install that was
    // refused, it is the older map's (equal or greater) one.
    {
      std::lock_guard<std::mutex> g(w->mu);
      gen = w->curr ? w->curr->generation : gen;
    }
    watcher_co_watch(w, gen);
  }
  qov_log(QOV_LOG_TRACE, "discov watcher: worker finished");
  return 0;
}

}  // namespace

int discov_co_start_watching(discov *d, discov_watch_cb cb, void *cb_ctx, dsc_co_watcher **out) {
  QOV_ASSERT(cb);
  uint64_t start = discov_stats_op_start(DISCOV_OP_START_WATCHING);
  auto *w = new dsc_co_watcher;
  w->cb = cb;
  w->cb_ctx = cb_ctx;
  qov_co_event_init(&w->wake);
  qov_process *p = discov_get_process(d);
  int rc = discov_create(discov_get_cluster(d), discov_get_ns(d), 0, p, &w->handle);
  if (rc == 0) rc = qov_co_create(p, watcher_co_worker, w, nullptr, &w->worker);
  if (rc < 0) {
    discov_destroy(w->handle);
    qov_co_event_fini(&w->wake);
    delete w;
  } else {
    discov_stats_watcher_created();
    *out = w;
  }
  discov_stats_op_complete(DISCOV_OP_START_WATCHING, rc, start);
  return rc;
}

void discov_co_stop_watching(dsc_co_watcher *w) {
  if (!w) return;
  qov_log(QOV_LOG_TRACE, "discov watcher: destroying watcher");
  w->stop.store(true);
  qov_co_event_set(&w->wake);
  // Let a worker that is ready to run (a reply just finished its request)
  // reach its next suspension first: the handle must not go away while
  // the worker is between two requests of a paged list, where it still
  // reads the handle. Once it waits for a request, closing the connection
  // ends that request (in flight or waiting) and the worker sees the stop.
  qov_co_yield();
  discov_destroy(w->handle);
  qov_log(QOV_LOG_TRACE, "discov watcher: waiting for the worker to finish");
  qov_co_join(w->worker);
  dsc_svc_map_unref(w->curr);
  discov_stats_watcher_destroyed();
  qov_co_event_fini(&w->wake);
  delete w;
  qov_log(QOV_LOG_TRACE, "discov watcher: watcher destroyed");
}

discov_svc_map *discov_get_curr_svc_map(dsc_co_watcher *w) {
  std::lock_guard<std::mutex> g(w->mu);
  return w->curr ? dsc_svc_map_ref(w->curr) : nullptr;
}
