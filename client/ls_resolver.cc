/*
 * Turns the service records of the watched discovery namespace into a map from file-system id to
 * lock-server entry. Each watch update builds a fresh map from the current records through
 * make_entry and keeps the first record seen for each id. The new map is then swapped in under mu.
 * The finders read only under mu and copy out, so a reader on any thread sees either the whole old
 * map or the whole new one.
 */
#include "client/ls_resolver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "client/ls_client.h"
#include "client/tuvo_client_utils.h"
#include "discovery/discov.h"
#include "discovery/discov_watcher.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/hostid.h"
#include "qov_io/netaddr.h"
#include "qov_io/process.h"

namespace {
using ls_map = std::unordered_map<uint64_t, ls_addr_entry>;
}

struct ls_resolver {
  qov_process *loop;
  dsc_co_watcher *watcher;
  discov *d;     // "tuvo/ls" of the cluster, owned
  std::mutex mu;  // guards map
  ls_map map;
};

namespace {

// The value of the first tag "fsid:...", or NULL.
const char *find_fsid_tag(const discov_svc &s) {
  for (uint32_t i = 0; i < s.tag_count; i++)
    if (strncmp(s.tags[i], "fsid:", 5) == 0) return s.tags[i] + 5;
  return nullptr;
}

// The entry of a lock-server record, or false when `s` is none.
bool make_entry(const discov_svc &s, ls_addr_entry *out) {
  if (!s.name || strcmp(s.name, "ls") != 0) return false;
  const char *fsid = find_fsid_tag(s);
  if (!fsid || qov_parse_host_id(fsid, &out->fs_id) < 0) return false;
  char text[46];
  qov_netaddr na;
  if (!s.addr || snprintf(text, sizeof text, "%s:%u", s.addr, unsigned(s.port)) >= int(sizeof text) ||
      qov_parse_netaddr(text, 0, &na) < 0)
    return false;
  out->host_id = s.host_id;
  out->addr = ls_addr_from_netaddr(&na);
  return true;
}

void on_service_discovery_update(void *arg) {
  auto *r = static_cast<ls_resolver *>(arg);
  discov_svc_map *svcs = discov_get_curr_svc_map(r->watcher);
  if (!svcs) return;
  ls_map m;
  m.reserve(svcs->count);
  for (uint32_t i = 0; i < svcs->count; i++) {
    ls_addr_entry e{};
    if (!make_entry(svcs->records[i], &e)) continue;
    // On a duplicate id, emplace leaves the earlier entry in place, so the first record in the
    // array wins.
    auto [it, added] = m.emplace(e.fs_id, e);
    if (!added)
      LS_LOG(LS_LOG_WARN, "Two lock servers announce fs_id %lx: keeping host %016lx, skipping \"%s\"",
             (unsigned long)e.fs_id, (unsigned long)it->second.host_id, svcs->records[i].instance_id);
  }
  discov_svc_map_put(svcs);
  {
    std::lock_guard lk(r->mu);
    // After the swap, m holds the old map, and it is destroyed when the function returns, after
    // the lock has been released.
    r->map.swap(m);
  }
}

}  // namespace

int ls_resolver_create(qov_process *loop, const char *cluster, ls_resolver **out) {
  QOV_ASSERT(!qov_in_coroutine() && !qov_process_on_loop_thread(loop));
  auto *r = new ls_resolver{};
  r->loop = loop;
  discov_create(cluster, "tuvo/ls", 0, loop, &r->d);
  int rc = tuvo_start_discov_watch(loop, r->d, on_service_discovery_update, r, &r->watcher);
  if (rc < 0) {
    delete r;
    return rc;
  }
  *out = r;
  return 0;
}

void ls_resolver_destroy(ls_resolver *r) {
  if (!r) return;
  tuvo_stop_discov_watch(r->loop, r->d, r->watcher);
  delete r;
}

int ls_resolver_find_ls(ls_resolver *r, uint64_t fs_id, ls_addr_entry *out) {
  std::lock_guard lk(r->mu);
  auto it = r->map.find(fs_id);
  if (it == r->map.end()) return -ENOENT;
  *out = it->second;
  return 0;
}

int ls_resolver_get_ls_list(ls_resolver *r, ls_list *l) {
  std::lock_guard lk(r->mu);
  for (const auto &[fs_id, e] : r->map) {
    // On -ENOMEM the list is emptied through fini, which also frees any items the caller put in it
    // before this call.
    int rc = ls_list_add_item(l, fs_id, &e);
    if (rc < 0) {
      ls_list_fini(l);
      return rc;
    }
  }
  return 0;
}
