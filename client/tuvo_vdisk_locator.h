// The vDisk locator of an opened file system: which data server serves
// each data vDisk (the map of the metadata server), and the reports to the
// metadata server of vDisks a data server said it does not serve, so that
// the metadata server mounts them again.
//
// The talking to the metadata server runs on a worker thread of its own,
// "tuvo-clnt-sync", started when there is work and ending when there is
// none. Its loop, under the mutex (released around each request):
//   1. stopping: end.
//   2. refresh set: fetch the map (5000 ms deadline); install it as the
//      new table, clear refresh, wake every waiter; drop the report marks
//      of vDisks whose host changed (moved: the report is moot).
//   3. nothing to refresh or report: end.
//   4. send one report entry per marked vDisk; on success clear the marks
//      whose host is still the same.
// A failed request is repeated at the next pass after a pause of
// LOCATOR_RETRY_PAUSE_MS (cut short by destruction).
//
// States: no map (waiters block) -> map (waiters answered at once, also
// while a refresh is pending). A map with another vDisk count than the
// one before replaces the table and the count (logged).
//
// Threads: callers wait for a location; the data-server client's callbacks
// run on the event loop and never block on the network; the worker; the
// destroyer. The mutex guards every field.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <vector>

struct tuvo_mds_client;
struct tuvo_rpc_addr;

#define LOCATOR_MDS_DEADLINE_MS 5000u
#define LOCATOR_RETRY_PAUSE_MS 1000u

// From an entry of the metadata server's map.
struct tuvo_vdisk_location {
  uint64_t host_id;
  uint64_t vdisk_id;
  uint32_t ip;  // host order
  uint16_t port;
};

struct tuvo_vdisk_locator {
  tuvo_mds_client *mds;  // borrowed, outlives the locator
  std::mutex mu;
  std::condition_variable cv;  // a map was installed; stopping was set
  pthread_t thread;
  bool started;
  bool exited;
  bool stopping;
  bool have_map;
  bool refresh;
  std::vector<tuvo_vdisk_location> table;  // by vDisk index
  std::vector<uint8_t> report;             // 1: report as not mounted
};

// Starts the worker, which fetches the map at once. 0 with *out, or the
// negative error of the thread's creation.
int tuvo_vdisk_locator_create(tuvo_mds_client *mds, tuvo_vdisk_locator **out);
// Stops and joins the worker (after a request in progress has finished)
// and frees the locator. NULL is a no-op.
void tuvo_vdisk_locator_destroy(tuvo_vdisk_locator *l);

// The location of vDisk `index` now: 0, -EAGAIN before the first map, or
// -EINVAL when the index is not below the vDisk count. Never waits.
int tuvo_vdisk_locator_get_location(tuvo_vdisk_locator *l, uint32_t index, tuvo_vdisk_location *out);
// The same, waiting up to `timeout_ms` for the first map: -ETIMEDOUT when
// none came.
int tuvo_vdisk_locator_wait_for_location(tuvo_vdisk_locator *l, uint32_t index, uint32_t timeout_ms,
                                         tuvo_vdisk_location *out);
// A data server `host_id` said it does not serve vDisk `index`: when the
// map names that host, fetch the map again and report the vDisk. Reports
// about another host are ignored (the map moved on).
void tuvo_vdisk_locator_on_vdisk_unmounted(tuvo_vdisk_locator *l, uint32_t index, uint64_t host_id);
// Data server `host_id` of vDisk `index` could not be reached: when the
// map names that host, fetch the map again.
void tuvo_vdisk_locator_on_host_unreachable(tuvo_vdisk_locator *l, uint32_t index, uint64_t host_id);

// The data server of a location as an RPC address.
void tuvo_vdisk_location_addr(const tuvo_vdisk_location *loc, tuvo_rpc_addr *out);
