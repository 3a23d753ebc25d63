#include "client/tuvo_vdisk_locator.h"

#include <errno.h>

#include <chrono>

#include "client/tuvo_mds_client.h"
#include "client/tuvo_mds_client_ops.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_utils.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

using lock = std::unique_lock<std::mutex>;

void *vdisk_locator_worker_thread(void *arg);

// Under the mutex. 0, or the negative error of the thread's creation.
int ensure_worker_thread_started(tuvo_vdisk_locator *l) {
  if (l->started && !l->exited) return 0;
  if (l->started) {
    // It has left its loop and only returns now.
    pthread_join(l->thread, nullptr);
    l->started = l->exited = false;
  }
  int rc = pthread_create(&l->thread, nullptr, vdisk_locator_worker_thread, l);
  if (rc != 0) return -rc;
  l->started = true;
  return 0;
}

// After a failed request: a pause before the next pass, so that a server
// that answers at once with a failure is not asked again and again.
void pause_after_failure(tuvo_vdisk_locator *l, lock &lk) {
  auto pause = std::chrono::milliseconds(LOCATOR_RETRY_PAUSE_MS / l->mds->time_scale);
  l->cv.wait_for(lk, pause, [&] { return l->stopping; });
}

// Installs the map as the new table and wakes the waiters. Under the mutex.
void install_map(tuvo_vdisk_locator *l, const mds_vdisk_map *map) {
  std::vector<tuvo_vdisk_location> table(map->count);
  for (uint32_t i = 0; i < map->count; i++) {
    const mds_vdisk_map_entry &e = map->entries[i];
    table[i] = {e.host_id, e.vdisk_id, e.ip, e.port};
  }
  if (l->have_map && table.size() != l->table.size())
    qov_log(QOV_LOG_WARN, "The vDisk map changed its count from %zu to %u: replacing the table", l->table.size(),
            map->count);
  table.swap(l->table);  // `table` is the old one now
  l->report.resize(l->table.size(), 0);
  // A vDisk that moved to another host needs no report any more.
  for (size_t i = 0; i < std::min(table.size(), l->table.size()); i++)
    if (table[i].host_id != l->table[i].host_id) l->report[i] = 0;
  l->have_map = true;
  l->refresh = false;
  l->cv.notify_all();
}

bool any_marked(const tuvo_vdisk_locator *l) {
  for (uint8_t m : l->report)
    if (m) return true;
  return false;
}

std::vector<mds_vdisk_report> create_unmounted_vdisk_reports(const tuvo_vdisk_locator *l) {
  std::vector<mds_vdisk_report> reports;
  for (uint32_t i = 0; i < l->report.size(); i++)
    if (l->report[i]) reports.push_back({MDS_VDISK_REPORT_UNREACHABLE, i, l->table[i].host_id});
  return reports;
}

void *vdisk_locator_worker_thread(void *arg) {
  auto *l = static_cast<tuvo_vdisk_locator *>(arg);
  tuvo_set_current_thread_name("tuvo-clnt-sync");
  const mds_call_opts opts = {LOCATOR_MDS_DEADLINE_MS, nullptr, nullptr};
  lock lk(l->mu);
  while (!l->stopping) {
    if (l->refresh) {
      lk.unlock();
      mds_vdisk_map *map = nullptr;
      int rc = mds_client_get_vdisk_map(l->mds, &map, &opts);
      lk.lock();
      if (rc < 0) {
        pause_after_failure(l, lk);
        continue;
      }
      install_map(l, map);
      mds_client_free_vdisk_map(map);
      continue;
    }
    if (!any_marked(l)) break;
    std::vector<mds_vdisk_report> reports = create_unmounted_vdisk_reports(l);
    lk.unlock();
    int rc = mds_client_report_vdisk(l->mds, reports.data(), uint32_t(reports.size()), &opts);
    lk.lock();
    if (rc < 0) {
      pause_after_failure(l, lk);
      continue;
    }
    for (const mds_vdisk_report &r : reports)
      if (r.index < l->table.size() && l->table[r.index].host_id == r.host_id) l->report[r.index] = 0;
  }
  l->exited = true;
  return nullptr;
}

// The event of a data-server call about vDisk `index` at `host_id`: true
// when the current map still names that host. Under the mutex.
bool names_host(const tuvo_vdisk_locator *l, uint32_t index, uint64_t host_id) {
  QOV_ASSERT(!l->stopping);
  return l->have_map && index < l->table.size() && l->table[index].host_id == host_id;
}

}  // namespace

int tuvo_vdisk_locator_create(tuvo_mds_client *mds, tuvo_vdisk_locator **out) {
  auto *l = new tuvo_vdisk_locator{};
  l->mds = mds;
  l->refresh = true;
  int rc;
  {
    std::lock_guard lk(l->mu);
    rc = ensure_worker_thread_started(l);
  }
  if (rc < 0) {
    delete l;
    return rc;
  }
  *out = l;
  return 0;
}

void tuvo_vdisk_locator_destroy(tuvo_vdisk_locator *l) {
  if (!l) return;
  bool started;
  {
    std::lock_guard lk(l->mu);
    l->stopping = true;
    started = l->started;
    l->cv.notify_all();
  }
  if (started) pthread_join(l->thread, nullptr);
  delete l;
}

int tuvo_vdisk_locator_get_location(tuvo_vdisk_locator *l, uint32_t index, tuvo_vdisk_location *out) {
  std::lock_guard lk(l->mu);
  QOV_ASSERT(!l->stopping);
  if (!l->have_map) return -EAGAIN;
  if (index >= l->table.size()) return -EINVAL;
  *out = l->table[index];
  return 0;
}

int tuvo_vdisk_locator_wait_for_location(tuvo_vdisk_locator *l, uint32_t index, uint32_t timeout_ms,
                                         tuvo_vdisk_location *out) {
  lock lk(l->mu);
  QOV_ASSERT(!l->stopping);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!l->cv.wait_until(lk, until, [&] { return l->have_map; })) return -ETIMEDOUT;
  if (index >= l->table.size()) return -EINVAL;
  *out = l->table[index];
  return 0;
}

void tuvo_vdisk_locator_on_vdisk_unmounted(tuvo_vdisk_locator *l, uint32_t index, uint64_t host_id) {
  std::lock_guard lk(l->mu);
  if (!names_host(l, index, host_id)) return;
  l->refresh = true;
  l->report[index] = 1;
  ensure_worker_thread_started(l);  // on failure refresh stays set: the next event tries again
}

void tuvo_vdisk_locator_on_host_unreachable(tuvo_vdisk_locator *l, uint32_t index, uint64_t host_id) {
  std::lock_guard lk(l->mu);
  if (!names_host(l, index, host_id)) return;
  l->refresh = true;
  ensure_worker_thread_started(l);
}

void tuvo_vdisk_location_addr(const tuvo_vdisk_location *loc, tuvo_rpc_addr *out) {
  *out = {};
  out->host_id = loc->host_id;
  out->ip = loc->ip;
  out->port = loc->port;
}
