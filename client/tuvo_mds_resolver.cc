/*
 * Keeps a map from file-system id to metadata-server address. A discovery watcher feeds it: its
 * callback builds a fresh map from the current service records, swaps it in under the mutex and
 * then walks the subscriber list. The finders and the subscription calls take the same mutex, so a
 * lookup sees either the old map or the new one, never a mix. The walk keeps its place in the
 * shared cursor instead of a local iterator. That way unsubscribe can step the cursor past a
 * subscription it removes while the mutex is dropped for a callback.
 */
#include "client/tuvo_mds_resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "client/tuvo_client_utils.h"
#include "common/tuvo_conn.h"
#include "discovery/discov.h"
#include "discovery/discov_watcher.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/hostid.h"
#include "qov_io/list.h"
#include "qov_io/log.h"
#include "qov_io/netaddr.h"
#include "qov_io/process.h"

namespace {

struct mds_record {
  std::string fs_name;
  uint64_t fs_id;
  tuvo_rpc_addr addr;
};

using mds_map = std::unordered_map<uint64_t, mds_record>;

}  // namespace

// One subscription; the back-pointer lets unsubscribe reach the resolver's mutex and list from the
// handle alone.
struct mds_resolver_sub {
  mds_resolver *r;
  qov_list link;
  mds_resolver_cb cb;
  void *ctx;
};

struct mds_resolver {
  qov_process *loop;
  discov *d;                // narrowed to "tuvo/mds", owned
  dsc_co_watcher *watcher;
  std::mutex mu;            // guards the three below
  mds_map map;
  qov_list subs;            // mds_resolver_sub::link, newest first
  qov_list *cursor;         // the next subscription to notify, or &subs
};

namespace {

// The value of the first tag "<name>:...", or NULL.
const char *find_tag_value_by_name(const discov_svc &s, const char *name) {
  size_t n = strlen(name);
  for (uint32_t i = 0; i < s.tag_count; i++)
    if (strncmp(s.tags[i], name, n) == 0 && s.tags[i][n] == ':') return s.tags[i] + n + 1;
  return nullptr;
}

// The record of a metadata server, or false when `s` is none.
bool make_record(const discov_svc &s, mds_record *out) {
  if (!s.name || strcmp(s.name, "mds") != 0) return false;
  const char *fsid = find_tag_value_by_name(s, "fsid");
  const char *fsname = find_tag_value_by_name(s, "fsname");
  // A value that qov_parse_host_id rejects, such as the "zz" of "fsid:zz", drops the whole record.
  if (!fsid || !fsname || qov_parse_host_id(fsid, &out->fs_id) < 0) return false;
  qov_netaddr na;
  if (!s.addr || !discov_is_valid_address(s.addr) || qov_parse_netaddr(s.addr, s.port, &na) < 0) return false;
  out->fs_name = fsname;
  out->addr = {};
  out->addr.host_id = s.host_id;
  out->addr.ip = ntohl(na.ip);
  out->addr.port = s.port;
  return true;
}

mds_map make_mds_map(const discov_svc_map *svcs) {
  mds_map m;
  m.reserve(svcs->count);
  for (uint32_t i = 0; i < svcs->count; i++) {
    mds_record rec;
    if (!make_record(svcs->records[i], &rec)) continue;
    uint64_t id = rec.fs_id;
    // emplace keeps the existing entry on a duplicate id, so the record met first in the service
    // map's order wins. rec may already have been moved from, so the log takes the skipped name
    // from the record itself.
    auto [it, added] = m.emplace(id, std::move(rec));
    if (!added)
      qov_log(QOV_LOG_WARN, "Two metadata servers announce file system %016lx: keeping \"%s\", skipping \"%s\"",
              (unsigned long)id, it->second.fs_name.c_str(), find_tag_value_by_name(svcs->records[i], "fsname"));
  }
  return m;
}

void notify_subscribers(mds_resolver *r) {
  std::unique_lock lk(r->mu);
  // The cursor is moved on before the mutex is dropped. If a callback unsubscribes the next
  // subscription, unsubscribe advances the cursor past it. cb and ctx are copied first because a
  // callback may free its own subscription.
  r->cursor = r->subs.next;
  while (r->cursor != &r->subs) {
    auto *s = qov_list_entry(r->cursor, mds_resolver_sub, link);
    mds_resolver_cb cb = s->cb;
    void *ctx = s->ctx;
    r->cursor = r->cursor->next;
    lk.unlock();
    cb(ctx);
    lk.lock();
  }
}

// The watcher's callback, on its coroutine.
void on_service_discovery_update(void *arg) {
  auto *r = static_cast<mds_resolver *>(arg);
  discov_svc_map *svcs = discov_get_curr_svc_map(r->watcher);
  // With no current record set there is nothing to rebuild, and subscribers are not called.
  if (!svcs) return;
  mds_map m = make_mds_map(svcs);
  discov_svc_map_put(svcs);
  {
    std::lock_guard lk(r->mu);
    r->map.swap(m);
  }
  m.clear();  // the old map, outside the mutex
  notify_subscribers(r);
}

}  // namespace

int mds_resolver_create(discov *d, qov_process *loop, mds_resolver **out) {
  QOV_ASSERT(!qov_in_coroutine() && !qov_process_on_loop_thread(loop));
  auto *r = new mds_resolver{};
  r->loop = loop;
  r->d = discov_narrow_namespace(d, "tuvo/mds");
  qov_list_init(&r->subs);
  // A cursor at the list head means no walk is in progress.
  r->cursor = &r->subs;
  r->map.reserve(16);
  int rc = tuvo_start_discov_watch(loop, r->d, on_service_discovery_update, r, &r->watcher);
  if (rc < 0) {
    delete r;
    return rc;
  }
  *out = r;
  return 0;
}

void mds_resolver_destroy(mds_resolver *r) {
  if (!r) return;
  QOV_ASSERT(qov_list_empty(&r->subs));
  tuvo_stop_discov_watch(r->loop, r->d, r->watcher);
  delete r;
}

int mds_resolver_find_fs(mds_resolver *r, const char *name, uint64_t *id) {
  std::lock_guard lk(r->mu);
  // Linear scan in the map's iteration order, comparing whole names, so "share" never matches
  // "share1".
  for (const auto &[fs_id, rec] : r->map) {
    if (rec.fs_name == name) {
      *id = fs_id;
      return 0;
    }
  }
  return -ENOENT;
}

int mds_resolver_find_mds(mds_resolver *r, uint64_t id, tuvo_rpc_addr *out) {
  std::lock_guard lk(r->mu);
  auto it = r->map.find(id);
  if (it == r->map.end()) return -ENOENT;
  *out = it->second.addr;
  return 0;
}

mds_resolver_sub *mds_resolver_subscribe(mds_resolver *r, mds_resolver_cb cb, void *ctx) {
  auto *s = new mds_resolver_sub{r, {}, cb, ctx};
  std::lock_guard lk(r->mu);
  // A subscription added at the head during a walk is not reached by that walk, since the cursor
  // is already past the head.
  qov_list_add_head(&r->subs, &s->link);
  return s;
}

void mds_resolver_unsubscribe(mds_resolver_sub *s) {
  mds_resolver *r = s->r;
  {
    std::lock_guard lk(r->mu);
    // If the walk would visit this subscription next, the cursor moves to its successor before the
    // unlink. This keeps the walk off freed memory.
    if (r->cursor == &s->link) r->cursor = s->link.next;
    qov_list_del(&s->link);
  }
  delete s;
}
