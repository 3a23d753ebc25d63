/*
 * Keeps the metadata server's list of data servers current and builds what talks to them. Each
 * time the discovery watcher fires, the tracker rebuilds a list sorted by host id from the
 * discovery records. It swaps that list in under list_mutex only when tuvo_ds_list_cmp finds a
 * difference, then calls the subscribers under sub_mutex. The client factory makes one connection
 * factory and one pool on the first create_client call and hands that pool to each client it
 * builds. The data-file helpers send one SETATTR or REMOVE through the volume's client and wait
 * for its result.
 */
#include "mds/ds_tracker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <xxhash.h>

#include <algorithm>
#include <list>
#include <mutex>

#include "common/tuvo_ds_client.h"
#include "discovery/discov.h"
#include "discovery/discov_watcher.h"
#include "mds/attrs.h"
#include "mds/mds_conversions.h"
#include "mds/mds_epoch.h"
#include "mds/vdisk_list.h"
#include "mds/vdisk_mgr.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

// ---- Lists ----------------------------------------------------------------------------

void tuvo_ds_list_sort(tuvo_ds_list *list) {
  std::sort(list->entries.begin(), list->entries.end(),
            [](const tuvo_ds_info &a, const tuvo_ds_info &b) { return a.host_id < b.host_id; });
}

int tuvo_ds_list_cmp(const tuvo_ds_list *a, const tuvo_ds_list *b) {
  // The three-way helper compares each operand in its own type, so unsigned fields stay unsigned:
  // an ip of 0xffffffff sorts after 10.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  // The counts are compared first, so by the loop both lists have the same size and indexing b by
  // a's positions stays in range.
  if (int c = cmp(a->entries.size(), b->entries.size())) return c;
  for (size_t i = 0; i < a->entries.size(); i++) {
    const tuvo_ds_info &x = a->entries[i], &y = b->entries[i];
    if (int c = cmp(x.host_id, y.host_id)) return c;
    if (int c = cmp(x.ip, y.ip)) return c;
    // pad is never compared: two entries that differ only in padding are equal.
    if (int c = cmp(x.port, y.port)) return c;
  }
  return 0;
}

int tuvo_ds_list_find(const tuvo_ds_list *list, uint64_t host_id) {
  // Requires the list sorted ascending by host id. lower_bound yields the first entry whose host
  // id is not below host_id; that is a hit only if it is equal. For ids {1,2}, looking for 3
  // reaches end() and returns -1.
  auto it = std::lower_bound(list->entries.begin(), list->entries.end(), host_id,
                             [](const tuvo_ds_info &d, uint64_t h) { return d.host_id < h; });
  return it != list->entries.end() && it->host_id == host_id ? int(it - list->entries.begin()) : -1;
}

// Fields are copied in tuvo_rpc_addr's order, and the trailing {} zeroes the padding.
tuvo_rpc_addr tuvo_ds_info_get_rpc_addr(const tuvo_ds_info *ds) { return {ds->host_id, ds->ip, ds->port, {}}; }

// ---- Tracker ----------------------------------------------------------------------------

struct ds_tracker_sub {
  ds_tracker_cb cb;
  void *ctx;
};

struct ds_tracker {
  discov *d = nullptr;  // narrowed to the data servers' namespace
  dsc_co_watcher *watcher = nullptr;
  std::mutex list_mutex;
  tuvo_ds_list list;  // guarded by list_mutex
  std::mutex sub_mutex;
  std::list<ds_tracker_sub *> subs;  // guarded by sub_mutex
};

namespace {

// The watcher's callback, and once at creation: the records named "ds" as
// a sorted list; a list that differs goes to every subscriber.
void on_service_discovery_update(void *arg) {
  auto *t = static_cast<ds_tracker *>(arg);
  // With no current map, nothing changes and nobody is called.
  discov_svc_map *m = discov_get_curr_svc_map(t->watcher);
  if (!m) return;
  tuvo_ds_list l;
  for (uint32_t i = 0; i < m->count; i++) {
    const discov_svc &s = m->records[i];
    if (!s.name || strcmp(s.name, TUVO_DS_RECORD_NAME) != 0) continue;
    in_addr a;
    // inet_pton with AF_INET accepts only dotted IPv4, so host names and IPv6 text land here and
    // are skipped with a warning.
    if (!s.addr || inet_pton(AF_INET, s.addr, &a) != 1) {
      qov_log(QOV_LOG_WARN, "Failed to parse address \"%s\", ignoring DS on host %016lx", s.addr ? s.addr : "",
              (unsigned long)s.host_id);
      continue;
    }
    l.entries.push_back({s.host_id, ntohl(a.s_addr), s.port, {}});
  }
  // The map is put back before either mutex is taken.
  discov_svc_map_put(m);
  tuvo_ds_list_sort(&l);
  {
    std::lock_guard<std::mutex> g(t->list_mutex);
    // An equal list means no swap and no announcement; the guard releases the mutex on return.
    if (tuvo_ds_list_cmp(&l, &t->list) == 0) return;
    // After the swap, l holds the old list, which is freed when the function returns, outside the
    // lock.
    std::swap(l, t->list);
  }
  qov_log(QOV_LOG_INFO, "DS list has changed");
  // Callbacks run with sub_mutex held, so they must not subscribe or unsubscribe. They may read
  // the list, because list_mutex is already released.
  std::lock_guard<std::mutex> g(t->sub_mutex);
  for (ds_tracker_sub *s : t->subs) s->cb(s->ctx);
}

}  // namespace

int ds_tracker_co_create(discov *d, ds_tracker **out) {
  auto *t = new ds_tracker;
  // The tracker owns this narrowed handle and destroys it on failure or in ds_tracker_co_destroy.
  t->d = discov_narrow_namespace(d, TUVO_DS_NAMESPACE);
  int rc = discov_co_start_watching(t->d, on_service_discovery_update, t, &t->watcher);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to start service discovery watcher: %s (errno %d)", strerror(-rc), -rc);
    discov_destroy(t->d);
    delete t;
    return rc;
  }
  // No one has subscribed yet, so this run only fills the list before create returns.
  on_service_discovery_update(t);
  *out = t;
  return 0;
}

void ds_tracker_co_destroy(ds_tracker *t) {
  QOV_ASSERT(t->watcher);
  // The watcher is stopped before the subscriptions are freed, so the update step cannot walk subs
  // while it is being freed.
  discov_co_stop_watching(t->watcher);
  for (ds_tracker_sub *s : t->subs) delete s;
  discov_destroy(t->d);
  delete t;
}

void ds_tracker_get_ds_list(ds_tracker *t, tuvo_ds_list *out) {
  std::lock_guard<std::mutex> g(t->list_mutex);
  *out = t->list;
}

ds_tracker_sub *ds_tracker_subscribe(ds_tracker *t, void *ctx, ds_tracker_cb cb) {
  auto *s = new ds_tracker_sub{cb, ctx};
  std::lock_guard<std::mutex> g(t->sub_mutex);
  t->subs.push_back(s);
  return s;
}

void ds_tracker_unsubscribe(ds_tracker *t, ds_tracker_sub *sub) {
  {
    std::lock_guard<std::mutex> g(t->sub_mutex);
    // remove matches by pointer value. A pointer that is not in the list leaves subs unchanged but
    // is still deleted below, outside the lock.
    t->subs.remove(sub);
  }
  delete sub;
}

// ---- Client factory --------------------------------------------------------------------

struct ds_client_factory {
  qov_process *loop = nullptr;
  uint32_t conns = DS_CONNS_PER_ADDRESS;
  std::mutex mutex;
  // Made with the first client; guarded by mutex.
  tuvo_conn_factory *conn_factory = nullptr;
  tuvo_conn_pool *pool = nullptr;
};

int ds_client_factory_create(qov_process *loop, uint32_t conns_per_address, ds_client_factory **out) {
  auto *f = new ds_client_factory;
  f->loop = loop;
  f->conns = conns_per_address;
  *out = f;
  return 0;
}

void ds_client_factory_destroy(ds_client_factory *f) {
  if (!f) return;
  if (f->pool) {
    qov_log(QOV_LOG_INFO, "Shutting down DS connection pool");
    tuvo_conn_pool_destroy(f->pool);
  }
  if (f->conn_factory) {
    qov_log(QOV_LOG_INFO, "Shutting down DS connection factory");
    tuvo_conn_factory_destroy(f->conn_factory);
  }
  delete f;
}

int ds_client_factory_create_client(ds_client_factory *f, vdisk_mgr *mgr, uint64_t client_id, mds_epoch *epoch,
                                    ds_client **out) {
  qov_log(QOV_LOG_DEBUG, "Creating DS client");
  tuvo_conn_pool *pool;
  {
    std::lock_guard<std::mutex> g(f->mutex);
    // The factory is made once, so the first caller's client_id binds it; later ids do not change
    // it.
    if (!f->conn_factory) {
      int rc = tuvo_conn_factory_create(client_id, f->loop, &f->conn_factory);
      if (rc < 0) {
        // Resetting to null lets the next call retry the creation.
        f->conn_factory = nullptr;
        qov_log(QOV_LOG_ERROR, "Cannot create DS connection factory: %s (errno %d)", strerror(-rc), -rc);
        return rc;
      }
    }
    if (!f->pool) {
      int rc = tuvo_conn_pool_create(f->conns, f->conn_factory, create_rpc_conn, &f->pool);
      if (rc < 0) {
        f->pool = nullptr;
        qov_log(QOV_LOG_ERROR, "Cannot create DS connection pool: %s (errno %d)", strerror(-rc), -rc);
        return rc;
      }
    }
    // The pool pointer is read under the mutex; the client itself is built after the lock is
    // released.
    pool = f->pool;
  }
  // mgr is the context for find_vdisk_host and report_vdisk_unmounted, and epoch is the context
  // for the epoch callback.
  int rc = ds_client_create(pool, client_id, ds_client_epoch_provider_cb, epoch, f->loop, out, mgr, find_vdisk_host,
                            report_vdisk_unmounted, nullptr);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Cannot create DS client");
  return rc;
}

int ds_client_epoch_provider_cb(void *epoch, uint32_t *out) {
  return mds_epoch_read(static_cast<mds_epoch *>(epoch), out);
}

int find_vdisk_host(void *mgr, uint16_t vdisk_index, tuvo_rpc_addr *out) {
  // The shared_ptr keeps this map alive while it is read, even if the manager publishes another
  // one.
  std::shared_ptr<const vdisk_map> m = vdisk_mgr_get_map(static_cast<vdisk_mgr *>(mgr));
  if (!m) return -EAGAIN;
  const tuvo_ds_info *d = vdisk_map_server(m.get(), vdisk_index);
  if (!d) return -EINVAL;
  *out = tuvo_ds_info_get_rpc_addr(d);
  return 0;
}

void report_vdisk_unmounted(void *mgr, uint16_t vdisk_index, uint64_t host_id) {
  qov_log(QOV_LOG_WARN, "Vdisk #%u is unmounted on host %016lx", unsigned(vdisk_index), (unsigned long)host_id);
  vdisk_mgr_start_remount(static_cast<vdisk_mgr *>(mgr), vdisk_index);
}

// ---- Data files ------------------------------------------------------------------------------

namespace {

// One SETATTR of the link count (remove false) or REMOVE of a data file.
int ds_file_call(tuvo_volume *v, uint64_t file_id, const mds_attrs *attrs, bool remove, const wire_credentials *creds,
                 uint32_t retry_ms, const tuvo_cancel_token *token) {
  QOV_ASSERT(attrs->mask & MDS_ATTR_VDISK);
  QOV_ASSERT(remove || (attrs->mask & MDS_ATTR_NLINK));
  // The vDisk index comes from the file's attributes and is checked against the volume's vDisk id
  // list before it is used.
  if (attrs->vdisk_index >= v->vdisks->ids.size()) return -EINVAL;  // a damaged own record
  uint64_t vdisk = v->vdisks->ids[attrs->vdisk_index];
  wire_credentials wc{};
  // With creds null, zeroed credentials are sent.
  if (creds) mds2ds_cred(creds, &wc);
  ds_call call;
  ds_call_target t{};
  t.kind = DS_TARGET_VDISK;
  t.vdisk_index = attrs->vdisk_index;
  ds_call_init(&call, v->ds_client, retry_ms, &t);
  // Only a thread-mode call is made cancellable; a coroutine-mode call ignores the token.
  if (token && !call.co_mode) ds_call_make_cancellable(&call, token);
  if (remove) {
    ds_remove_async(&call, vdisk, file_id, &wc);
  } else {
    ds_wire_set_attrs set{};
    // Only the link count is converted, whatever else attrs carries.
    mds2ds_attrs(attrs, &set, MDS_ATTR_NLINK);
    ds_set_attrs_async(&call, vdisk, file_id, &wc, &set, nullptr, nullptr);
  }
  ds_call_wait_for_result(&call);
  int rc = 0;
  if (call.state == DS_CALL_FAILED) {
    char text[2048];
    ds_call_format_error(&call, text, sizeof text);
    qov_log(QOV_LOG_WARN, "%s", text);
    // The wire result is mapped to a positive errno and negated, so success stays 0.
    rc = -ds_call2posix_error(&call.result);
  }
  ds_call_fini(&call);
  return rc;
}

}  // namespace

int update_nlinks_on_ds(tuvo_volume *v, uint64_t file_id, const mds_attrs *attrs, const wire_credentials *creds,
                        uint32_t retry_ms, const tuvo_cancel_token *token) {
  return ds_file_call(v, file_id, attrs, false, creds, retry_ms, token);
}

int remove_on_ds(tuvo_volume *v, uint64_t file_id, const mds_attrs *attrs, const wire_credentials *creds,
                 uint32_t retry_ms, const tuvo_cancel_token *token) {
  return ds_file_call(v, file_id, attrs, true, creds, retry_ms, token);
}

uint16_t pick_vdisk(uint64_t value, uint16_t count) {
  QOV_ASSERT(count > 0);
  uint8_t le[8];
  // The bytes are laid out little-endian explicitly, so the hash does not depend on host byte
  // order: value 1 gives 01 followed by seven zero bytes. With count 1, the result is always 0.
  for (int i = 0; i < 8; i++) le[i] = uint8_t(value >> (8 * i));
  return uint16_t(XXH3_64bits(le, sizeof le) % count);
}
