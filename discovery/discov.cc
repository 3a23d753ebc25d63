// The discovery client; see discov.h.
#include "discovery/discov.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>

#include "discovery/discov_stats.h"
#include "discovery/kvstore_msg.h"
#include "qov_client/mds_client.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/netaddr.h"
#include "qov_rpc/rpc.h"
#include "discovery/tasks/mds_conn.h"

namespace {

// Default timeout of one request message; kv_start clamps any timeout to 65535 ms because the
// message field is 16 bits wide.
constexpr uint32_t kTimeoutMs = 5000;
// How long each task is given by mds_conn_task_create for get, put, delete, list pages and the
// local address; a watch passes its own wait instead.
constexpr uint32_t kConnWaitMs = 5000;
// A transient status is resent at most this many times, so one request is sent at most four times.
constexpr uint32_t kMaxResends = 3;

// Shared by a handle and every handle narrowed from it; refs counts those handles, conn is opened
// on first use by ensure_conn and closed by the last discov_destroy.
struct discov_conn_ctx {
  char *cluster;
  int write_access;
  qov_process *p;
  mds_conn *conn;
  std::atomic<int> refs;
};

}  // namespace

// A handle: the shared connection context plus its own copy of the namespace (null for the root).
struct discov {
  discov_conn_ctx *ctx;
  char *ns;
};

// ---- Service maps --------------------------------------------------------------------

discov_svc_map *dsc_svc_map_create(void) {
  // A new map holds one reference, no records and generation 0, which read_page takes as not yet
  // known.
  auto *m = static_cast<discov_svc_map *>(qov_calloc(1, sizeof(discov_svc_map)));
  m->refs = 1;
  return m;
}

discov_svc_map *dsc_svc_map_ref(discov_svc_map *m) {
  __atomic_add_fetch(&m->refs, 1, __ATOMIC_RELAXED);
  return m;
}

// Besides emptying, this resets refs to 1 and generation to 0: read_page uses it to restart a
// listing on a map its caller still holds.
void dsc_svc_map_clear(discov_svc_map *m) {
  for (uint32_t i = 0; i < m->count; i++) discov_svc_fini(&m->records[i]);
  qov_free(m->records);
  m->records = nullptr;
  m->count = 0;
  m->generation = 0;
  m->refs = 1;
}

void dsc_svc_map_unref(discov_svc_map *m) {
  // Null is accepted; the map is freed only when the last reference goes.
  if (!m || __atomic_sub_fetch(&m->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  dsc_svc_map_clear(m);
  qov_free(m);
}

void discov_svc_map_put(discov_svc_map *m) { dsc_svc_map_unref(m); }

// Grows storage to n records without changing count; at least one record is allocated so realloc
// never gets size zero, and the new slots are initialised so they can later be finalised.
void dsc_svc_map_reserve(discov_svc_map *m, uint32_t n) {
  QOV_ASSERT(n >= m->count);
  m->records = static_cast<discov_svc *>(qov_realloc(m->records, size_t(n ? n : 1) * sizeof(discov_svc)));
  for (uint32_t i = m->count; i < n; i++) discov_svc_init(&m->records[i]);
}

namespace {

// ---- Requests ------------------------------------------------------------------------

// One request, on the calling coroutine's stack.
struct kv_args {
  // Only the namespace and operation are given; every other field keeps its default unless the
  // operation sets it.
  kv_args(const char *ns_, uint32_t op_) : ns(ns_), op(op_) {}
  mds_conn_task *task = nullptr;
  const char *ns = nullptr;
  uint32_t op = 0, flags = 0;
  uint64_t item_gen = 0, ttl = 0, stor_gen = 0;
  std::string key, value;
  uint32_t timeout_ms = kTimeoutMs;
  uint32_t resends = 0;
  bool watch = false;
  // Reads a status-0 reply; NULL: 0 (put, delete).
  int (*read)(kv_args *a, const qov_rpc_msg *reply) = nullptr;
  // Outputs: read_one fills svc, read_items appends to map.
  discov_svc *svc = nullptr;
  discov_svc_map *map = nullptr;
};

// Statuses on which the request is sent again: the transport's retryable
// errors but 34, and the store's own transient status.
bool transient(uint32_t s) {
  switch (s) {
    case QOV_RPC_ECONNECT:
    case QOV_RPC_ECANCELED:
    case QOV_RPC_ECONNTIMEOUT:
    case QOV_RPC_ERESET:
    case QOV_RPC_ECLOSED:
    case QOV_RPC_ETIMEOUT:
    case QOV_RPC_EABORTED:
    case QOV_RPC_EPRESSURE:
    case KVSTORE_S_TRANSIENT:
      return true;
  }
  return false;
}

int status2errno(uint32_t s) {
  switch (s) {
    case KVSTORE_S_NOT_FOUND: return -ENOENT;
    case KVSTORE_S_TIMED_OUT: return -ETIMEDOUT;
    case KVSTORE_S_INVALID: return -EINVAL;
    case KVSTORE_S_GEN_MISMATCH: return -ESTALE;
  }
  return -EIO;
}

void kv_complete(qov_rpc_msg *m) {
  auto *a = static_cast<kv_args *>(m->priv);
  uint32_t status = m->error & QOV_RPC_ERROR_MASK;
  // For a watch, a timed-out status means nothing changed within the wait: it ends the task with
  // -ETIMEDOUT at once and is never resent.
  if (status == KVSTORE_S_TIMED_OUT && a->watch) {
    qov_free_msg(m);
    mds_conn_task_finish(a->task, -ETIMEDOUT);
    return;
  }
  mds_client *client = mds_conn_get_client(a->task);
  // A resend needs the client still present; when mds_retry accepts the message this completion
  // runs again later, otherwise the status is reported below.
  if (status && transient(status) && a->resends < kMaxResends && client) {
    a->resends++;
    if (mds_retry(client, m) == 0) return;
  }
  // Order of results: a failed status, then a malformed reply, then whatever the reader returns;
  // any other nonzero status, resends exhausted included, becomes -EIO.
  int rc = 0;
  if (status)
    rc = status2errno(status);
  else if (!kvstore_msg_reply_ok(m->reply))
    rc = -EPROTO;
  else if (a->read)
    rc = a->read(a, m->reply);
  // The reader has consumed the reply before the message is freed; after the task finishes, the
  // arguments may be gone with the caller's stack.
  qov_free_msg(m);
  mds_conn_task_finish(a->task, rc);
}

void kv_start(mds_conn_task *t, void *arg) {
  auto *a = static_cast<kv_args *>(arg);
  mds_client *client = mds_conn_get_client(t);
  if (!client) {
    mds_conn_task_finish(t, -ECANCELED);
    return;
  }
  // The message is built from the arguments on every start; run has already checked that key and
  // value fit.
  qov_rpc_msg *m = kvstore_msg_alloc(client, a->op, a->item_gen, a->ttl, a->flags, a->key.data(),
                                     uint32_t(a->key.size()), a->value.data(), uint32_t(a->value.size()));
  if (a->stor_gen) kvstore_msg_set_stor_gen(m, a->stor_gen);
  m->priv = a;
  m->complete = kv_complete;
  // Example: a watch of 60 s asks for 70000 ms, sent as 65535.
  m->timeout = uint16_t(a->timeout_ms > 65535 ? 65535 : a->timeout_ms);
  // On a submit failure the message is freed and the task finished here; on success kv_complete
  // finishes it.
  int rc = mds_submit(client, m);
  if (rc < 0) {
    qov_free_msg(m);
    mds_conn_task_finish(t, rc);
  }
}

// Opens the context's connection on first use.
int ensure_conn(discov *d) {
  discov_conn_ctx *ctx = d->ctx;
  if (ctx->conn) return 0;
  return mds_conn_create(ctx->cluster, ctx->write_access, ctx->p, &ctx->conn);
}

// Needs the context's connection opened by ensure_conn; returns the code the task finished with.
int run(discov *d, kv_args *a, uint32_t wait_ms) {
  // A message larger than the store takes is never answered: the store
  // drops the connection, and every resend would read as one more broken
  // connection. Say what it is, before anything is sent.
  if (uint64_t(KVSTORE_HDR_SIZE) + KVSTORE_ITEM_HDR_SIZE + a->key.size() + a->value.size() > KVSTORE_MAX_MSG_SIZE)
    return -EMSGSIZE;
  a->task = mds_conn_task_create(d->ctx->conn, wait_ms, kv_start, a);
  return mds_conn_co_task_run(a->task);
}

// One request as one operation of `metric`: the connection opens first
// (its failure is returned and not counted), then the request runs.
int run_metered(discov *d, unsigned metric, kv_args *a) {
  int rc = ensure_conn(d);
  if (rc < 0) return rc;
  // Only the request itself is timed and counted, not the opening of the connection.
  uint64_t start = discov_stats_op_start(metric);
  rc = run(d, a, kConnWaitMs);
  discov_stats_op_complete(metric, rc, start);
  return rc;
}

// Example: namespace "a/b" gives the root followed by "a/b/"; a null namespace gives the root
// alone.
std::string prefix_of(const char *ns) { return std::string(DISCOV_KEY_ROOT) + (ns ? std::string(ns) + "/" : ""); }

std::string key_of(const char *ns, const char *id) {
  char *k = dsc_make_svc_key(ns, id);
  std::string s(k);
  qov_free(k);
  return s;
}

// Appends every item of a reply to a->map.
int read_items(kv_args *a, const qov_rpc_msg *reply) {
  discov_svc_map *m = a->map;
  uint32_t n = kvstore_msg_get_item_count(reply);
  // Room for every item is reserved first so records do not move while filled; on a conversion
  // failure count stays at the items already converted.
  dsc_svc_map_reserve(m, m->count + n);
  for (auto *it = kvstore_msg_get_first_item(reply); it; it = kvstore_msg_get_next_item(reply, it)) {
    int rc = dsc_convert_msg_item_to_svc(it, a->ns, &m->records[m->count]);
    if (rc < 0) return rc;
    m->count++;
  }
  return 0;
}

int read_one(kv_args *a, const qov_rpc_msg *reply) {
  auto *it = kvstore_msg_get_first_item(reply);
  if (!it) return -EPROTO;
  return dsc_convert_msg_item_to_svc(it, a->ns, a->svc);
}

// One page of a list: -EAGAIN asks for the next one (or, with the map
// emptied, for the first one again).
int read_page(kv_args *a, const qov_rpc_msg *reply) {
  discov_svc_map *m = a->map;
  // The first page sets the generation; a later page from another generation means the store
  // changed mid-listing, so the map is emptied and, with count 0, the listing loop starts again
  // from the range's beginning.
  uint64_t g = kvstore_msg_get_stor_gen(reply);
  if (m->generation == 0) m->generation = g;
  if (g != m->generation) {
    dsc_svc_map_clear(m);
    return -EAGAIN;
  }
  bool more = kvstore_msg_get_flags(reply) & KVSTORE_F_MORE;
  // A page that promises more but carries nothing has no key to go on
  // from: asking again would loop for ever.
  if (more && !kvstore_msg_get_first_item(reply)) return -EPROTO;
  int rc = read_items(a, reply);
  if (rc < 0) return rc;
  // -EAGAIN here makes discov_co_get_svc_map send the next page, continuing after the last record.
  return more ? -EAGAIN : 0;
}

int read_watch(kv_args *a, const qov_rpc_msg *reply) {
  // A watch reply that would need more than one message is reported as -ESTALE rather than as a
  // partial map.
  if (kvstore_msg_get_flags(reply) & KVSTORE_F_MORE) return -ESTALE;
  // The reply's generation is what the caller passes to its next watch.
  a->map->generation = kvstore_msg_get_stor_gen(reply);
  return read_items(a, reply);
}

// Writes assert that the handle was created with write_access exactly 1.
void check_writable(discov *d) { QOV_ASSERT(d->ctx->write_access == 1); }

void check_svc(const discov_svc *s) {
  QOV_ASSERT(s->name && *s->name);
  QOV_ASSERT(discov_is_valid_instance_id(s->instance_id));
  QOV_ASSERT(s->addr && *s->addr);
}

int put_svc(discov *d, const discov_svc *s, bool conditional, unsigned metric) {
  check_writable(d);
  check_svc(s);
  kv_args a(d->ns, KVSTORE_OP_PUT);
  a.key = key_of(d->ns, s->instance_id);
  char *v = dsc_make_svc_value(s);
  a.value = v;
  qov_free(v);
  // A conditional put carries the record's generation; a store mismatch comes back as -ESTALE.
  if (conditional) {
    a.flags = KVSTORE_F_GEN_CHECK;
    a.item_gen = s->generation;
  }
  return run_metered(d, metric, &a);
}

struct local_addr_args {
  char *buf;
  size_t size;
};

void local_addr_start(mds_conn_task *t, void *arg) {
  auto *a = static_cast<local_addr_args *>(arg);
  mds_client *client = mds_conn_get_client(t);
  qov_netaddr at{};
  // The local address is that of this process's connection to the store.
  int rc = client ? qov_rpc_get_local_addr(mds_client_conn(client), &at) : -ECANCELED;
  if (rc == 0) {
    // The record wants the address without a port.
    char text[QOV_NETADDR_STRLEN];
    at.port = 0;
    rc = qov_format_netaddr(&at, text, sizeof(text));
    if (rc >= 0) {
      std::string ip(text, size_t(rc));
      ip.resize(ip.rfind(':'));
      // buf must hold the address and its terminating NUL, else -ERANGE.
      if (ip.size() >= a->size) {
        rc = -ERANGE;
      } else {
        memcpy(a->buf, ip.c_str(), ip.size() + 1);
        rc = 0;
      }
    }
  }
  mds_conn_task_finish(t, rc);
}

}  // namespace

// ---- Handles -------------------------------------------------------------------------

int discov_create(const char *cluster, const char *ns, int write_access, qov_process *p, discov **out) {
  QOV_ASSERT(cluster && *cluster);
  QOV_ASSERT(!ns || kvstore_key_is_valid_key(ns));
  // Creation always returns 0; nothing is connected until the first operation.
  auto *ctx = new discov_conn_ctx;
  ctx->cluster = qov_strdup(cluster);
  ctx->write_access = write_access;
  ctx->p = p;
  ctx->conn = nullptr;
  ctx->refs = 1;
  auto *d = new discov;
  d->ctx = ctx;
  d->ns = ns ? qov_strdup(ns) : nullptr;
  *out = d;
  return 0;
}

// The child is joined with '/', e.g. namespace "a" and child "b" give "a/b"; the new handle shares
// the context and its connection.
discov *discov_narrow_namespace(discov *d, const char *child) {
  QOV_ASSERT(kvstore_key_is_valid_key(child));
  d->ctx->refs.fetch_add(1);
  auto *n = new discov;
  n->ctx = d->ctx;
  n->ns = qov_strdup(d->ns ? (std::string(d->ns) + "/" + child).c_str() : child);
  return n;
}

void discov_destroy(discov *d) {
  if (!d) return;
  discov_conn_ctx *ctx = d->ctx;
  qov_free(d->ns);
  delete d;
  // fetch_sub returns the previous count, so 1 means this was the last handle of the context.
  if (ctx->refs.fetch_sub(1) != 1) return;
  if (ctx->conn) mds_conn_close(ctx->conn);
  qov_free(ctx->cluster);
  delete ctx;
}

// The handle is not used; the statistics are kept without reference to any handle.
void discov_set_stats_registry(discov *, qov_stats_registry *reg) { discov_stats_create(reg); }

const char *discov_get_cluster(const discov *d) { return d->ctx->cluster; }
const char *discov_get_ns(const discov *d) { return d->ns; }
qov_process *discov_get_process(const discov *d) { return d->ctx->p; }

// ---- Operations ----------------------------------------------------------------------

int discov_co_register_svc(discov *d, const discov_svc *s) { return put_svc(d, s, false, DISCOV_OP_REGISTER); }

int discov_co_update_svc(discov *d, const discov_svc *s) { return put_svc(d, s, true, DISCOV_OP_UPDATE_SVC); }

int discov_co_unregister_svc(discov *d, const char *instance_id, const uint64_t *expected_gen) {
  check_writable(d);
  QOV_ASSERT(discov_is_valid_instance_id(instance_id));
  kv_args a(d->ns, KVSTORE_OP_DELETE);
  a.key = key_of(d->ns, instance_id);
  if (expected_gen) {
    a.flags = KVSTORE_F_GEN_CHECK;
    a.item_gen = *expected_gen;
  }
  return run_metered(d, DISCOV_OP_UNREGISTER, &a);
}

int discov_co_get_svc(discov *d, const char *instance_id, discov_svc *out) {
  QOV_ASSERT(discov_is_valid_instance_id(instance_id));
  kv_args a(d->ns, KVSTORE_OP_GET);
  a.key = key_of(d->ns, instance_id);
  a.read = read_one;
  a.svc = out;
  // On any failure out is finalised, so the caller has nothing to release.
  int rc = run_metered(d, DISCOV_OP_GET_SVC, &a);
  if (rc < 0) discov_svc_fini(out);
  return rc;
}

// A listing spans several requests, so it is metered here once for all pages rather than through
// run_metered.
int discov_co_get_svc_map(discov *d, discov_svc_map **out) {
  int rc = ensure_conn(d);
  if (rc < 0) return rc;
  uint64_t start = discov_stats_op_start(DISCOV_OP_GET_SVC_MAP);
  std::string prefix = prefix_of(d->ns);
  discov_svc_map *m = dsc_svc_map_create();
  do {
    kv_args a(d->ns, KVSTORE_OP_GETRANGE);
    a.read = read_page;
    a.map = m;
    a.value = prefix + kvstore_key_name_range_end();
    if (m->count == 0) {
      a.key = prefix + kvstore_key_name_range_begin();
    } else {
      // A continued page starts from the last record's instance id, with the continue flag set.
      a.key = prefix + m->records[m->count - 1].instance_id;
      a.flags = KVSTORE_F_CONTINUE;
    }
    rc = run(d, &a, kConnWaitMs);
  } while (rc == -EAGAIN);
  // On success the caller holds the map's one reference and releases it with discov_svc_map_put.
  if (rc == 0) {
    discov_stats_update_svc_map(m->count, m->generation);
    *out = m;
  } else {
    dsc_svc_map_unref(m);
  }
  discov_stats_op_complete(DISCOV_OP_GET_SVC_MAP, rc, start);
  return rc;
}

int discov_co_watch_svc_map(discov *d, uint64_t gen, uint32_t wait_s, discov_svc_map **out) {
  int rc = ensure_conn(d);
  if (rc < 0) return rc;
  uint64_t start = discov_stats_op_start(DISCOV_OP_WATCH_SVC_MAP);
  std::string prefix = prefix_of(d->ns);
  discov_svc_map *m = dsc_svc_map_create();
  kv_args a(d->ns, KVSTORE_OP_WATCH);
  a.watch = true;
  a.read = read_watch;
  a.map = m;
  a.key = prefix + kvstore_key_name_range_begin();
  a.value = prefix + kvstore_key_name_range_end();
  // Example: wait_s 30 gives the store a 30 s wait, the message a 40000 ms timeout and the task
  // 30000 ms.
  a.ttl = wait_s;
  a.stor_gen = gen;
  a.timeout_ms = wait_s * 1000 + 10000;
  rc = run(d, &a, wait_s * 1000);
  if (rc == 0) {
    discov_stats_update_svc_map_generation(m->generation);
    *out = m;
  } else {
    // Only a watch that ended with no change is counted as a watcher timeout.
    if (rc == -ETIMEDOUT) discov_stats_watcher_timeout();
    dsc_svc_map_unref(m);
  }
  discov_stats_op_complete(DISCOV_OP_WATCH_SVC_MAP, rc, start);
  return rc;
}

int discov_co_get_local_private_addr(discov *d, char *buf, size_t size) {
  int rc = ensure_conn(d);
  if (rc < 0) return rc;
  uint64_t start = discov_stats_op_start(DISCOV_OP_GET_LOCAL_ADDR);
  local_addr_args a{buf, size};
  // No size check applies here: the task only reads the connection's address into buf.
  rc = mds_conn_co_task_run(mds_conn_task_create(d->ctx->conn, kConnWaitMs, local_addr_start, &a));
  discov_stats_op_complete(DISCOV_OP_GET_LOCAL_ADDR, rc, start);
  return rc;
}
