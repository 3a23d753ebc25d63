/*
 * Routes the lock-server client's log lines, creates and destroys the client, and runs each
 * request as a blocking call. A caller thread builds a request with ls_call_create_rpc_msg,
 * prepares an ls_call and starts it with ls_call, which posts ls_call_job to the event loop. On
 * the loop the job picks a connection (direct or pooled), retries on a per-call timer while no
 * lock server is known, and sends. ls_resp_handler checks the reply header and runs the call's
 * handler. Each of its outcomes ends in ls_call_done, which frees the message and wakes the thread
 * blocked in ls_call_wait. ls_call_fini must follow to drop the connection reference and the retry
 * state.
 */
#include "client/ls_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "client/ls_client_conn.h"
#include "client/ls_client_conn_pool.h"
#include "client/ls_resolver.h"
#include "common/tuvo_conn.h"
#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

// ---- Log -------------------------------------------------------------------------------------

namespace {
// Read with load() on every line, so a hook set or cleared from another thread applies from the
// next line on, without a lock.
std::atomic<ls_client_log_fn> custom_log{nullptr};
// Indexed by the client's level 0..4 (error..trace); ls_client_log clamps the index before using
// it.
const int kQovLevel[] = {QOV_LOG_ERROR, QOV_LOG_WARN, QOV_LOG_INFO, QOV_LOG_DEBUG, QOV_LOG_TRACE};
}  // namespace

void ls_client_custom_log_init(ls_client_log_fn fn) { custom_log = fn; }
void ls_client_custom_log_fini(void) { custom_log = nullptr; }

// With a hook, the raw fmt and va_list go to it unformatted; otherwise the text is formatted only
// when its mapped level passes the current qov threshold, so filtered lines cost no formatting.
void ls_client_log(int level, const char *where, const char *func, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ls_client_log_fn fn = custom_log.load()) {
    fn(level, where, func, fmt, ap);
  } else {
    // Out-of-range levels are clamped: -1 maps like error (index 0) and 9 like trace (index 4).
    int ql = kQovLevel[level < 0 ? 0 : level > 4 ? 4 : level];
    if (ql <= qov_get_log_level()) {
      // vsnprintf truncates longer messages to 1023 characters plus the NUL.
      char text[1024];
      vsnprintf(text, sizeof text, fmt, ap);
      qov_log_str(ql, text);
    }
  }
  va_end(ap);
}

// ---- Client ----------------------------------------------------------------------------------

namespace {

// Written into every request header by ls_call_create_rpc_msg.
#define LS_CLUSTER_VERSION 2u
// With a 100 ms delay, a call whose lock server is never found fails after 3 retries, about 300 ms
// after its first attempt.
#define LS_RETRY_MAX 3u
#define LS_RETRY_MS 100

// The client's engine: kind 1, node id = the client id, no cluster id (it
// takes the server's), authentication domain named after the cluster.
int make_engine(ls_client *c) {
  auto *f = new tuvo_conn_factory{};
  f->loop = c->loop;
  // If entering the loop's context fails, nothing is attached to the factory yet, so it is deleted
  // directly rather than through tuvo_conn_factory_destroy.
  int rc = qov_move_to_coroutine(c->loop);
  if (rc < 0) {
    delete f;
    return rc;
  }
  // A failure of the engine's own init is asserted rather than returned to the caller.
  QOV_ASSERT(qov_rpc_init(&f->rpc, c->loop, QOV_RPC_KIND_DS_CLIENT) == 0);
  qov_rpc_set_local_id(&f->rpc, c->cfg.client_id);
  qov_rpc_set_engine_flags(&f->rpc, QOV_RPC_EF_NODE_ID);
  // Each auth step runs only if the previous one succeeded; the first failure's rc is what
  // make_engine returns.
  rc = qov_auth_create_domain(&f->auth);
  if (rc == 0) rc = qov_auth_init_domain(f->auth, c->cfg.cluster);
  if (rc == 0) qov_rpc_set_auth_domain(&f->rpc, f->auth);
  qov_move_from_coroutine();
  // ls_client_create destroys the whole client whenever rc is negative.
  c->factory = f;  // tuvo_conn_factory_destroy undoes it, also half made
  return rc;
}

}  // namespace

// Builds in a fixed order: engine, pool, resolver. The client is value-initialized, so
// pool_capacity is 0 when the pool is made, and the pool takes its default of 4.
int ls_client_create(const ls_client_config *cfg, qov_process *loop, ls_client **out) {
  auto *c = new (std::nothrow) ls_client{};
  if (!c) {
    LS_LOG(LS_LOG_ERROR, "Failed to allocate ls client");
    return -1;
  }
  c->loop = loop;
  c->cfg = *cfg;
  // The client keeps its own copy of the name; ls_client_destroy frees it.
  c->cfg.cluster = strdup(cfg->cluster);
  int rc = make_engine(c);
  if (rc < 0) {
    LS_LOG(LS_LOG_ERROR, "Failed to initialize lock server client engine: %d", rc);
  } else if (ls_client_conn_pool_create(c, &c->pool) < 0) {
    LS_LOG(LS_LOG_ERROR, "Failed to create client conn pool");
    rc = -1;
  } else if (ls_resolver_create(loop, c->cfg.cluster, &c->resolver) < 0) {
    LS_LOG(LS_LOG_ERROR, "Failed to initialize lock server resolver");
    rc = -1;
  }
  // Any failure hands the partial client to ls_client_destroy; every error reaches the caller as
  // -1.
  if (rc < 0) {
    ls_client_destroy(c);
    return -1;
  }
  *out = c;
  return 0;
}

// Releases in reverse order of creation: resolver, then the pool (dropping its connection
// references), then the factory those connections came from, then the cluster name.
void ls_client_destroy(ls_client *c) {
  if (!c) return;
  ls_resolver_destroy(c->resolver);
  ls_client_conn_pool_destroy(c->pool);
  tuvo_conn_factory_destroy(c->factory);
  free(const_cast<char *>(c->cfg.cluster));
  delete c;
}

// ---- Calls -----------------------------------------------------------------------------------

struct ls_call_retries {
  // Retries scheduled so far, compared against LS_RETRY_MAX.
  uint32_t count;
  // Fires retry_timer_cb on the loop, which reruns ls_call_job for the same call.
  qov_timer timer;
};

namespace {

void ls_call_job(void *arg);

void retry_timer_cb(void *arg) { ls_call_job(arg); }

// The lock server of the call's file system is not known (yet): try again
// later, at most LS_RETRY_MAX times.
void schedule_retry(struct ls_call *call, int err) {
  // Allocated at the first -ENOENT only, so a call that finds its lock server at once never
  // creates a timer.
  if (!call->retry) {
    call->retry = new ls_call_retries{};
    init_timer(&call->retry->timer, call->client->loop, retry_timer_cb, call);
  }
  // Trace: the first attempt, then retries with count 1, 2 and 3; the fourth -ENOENT finds count 3
  // >= 3 and fails the call.
  if (call->retry->count >= LS_RETRY_MAX) {
    LS_LOG(LS_LOG_WARN, "Max retries (%d) reached for fs_id %lx, giving up", LS_RETRY_MAX,
           (unsigned long)call->fs_id);
    ls_call_done(call->msg, LS_CALL_FAILED);
    return;
  }
  call->retry->count++;
  LS_LOG(LS_LOG_DEBUG, "Scheduling retry #%u in %dms for fs_id %lx (error: %d)", call->retry->count, LS_RETRY_MS,
         (unsigned long)call->fs_id, err);
  mod_timer(&call->retry->timer, LS_RETRY_MS);
}

// On the loop: a connection, then the request.
void ls_call_job(void *arg) {
  auto *call = static_cast<struct ls_call *>(arg);
  ls_client *c = call->client;
  // Set again on every run, including retries, so that ls_resp_handler and ls_call_done can find
  // the call from the message.
  call->msg->priv = call;
  // A direct address bypasses the resolver and the pool: each call opens its own connection, which
  // ls_call_fini releases.
  if (c->cfg.direct_addr.kind != LS_ADDR_NONE) {
    LS_LOG(LS_LOG_WARN, "Using direct tuvo ls address");
    ls_addr_entry e = {c->cfg.direct_host_id, 0, c->cfg.direct_addr};
    ls_client_conn_create(c->factory, &e, &call->conn);
  } else {
    int rc = ls_client_conn_pool_get_conn(c->pool, c, call->fs_id, &call->conn);
    // -ENOENT means the resolver knows no lock server for fs_id yet and is retried; any other
    // error fails the call at once.
    if (rc == -ENOENT) return schedule_retry(call, rc);
    if (rc < 0) {
      LS_LOG(LS_LOG_ERROR, "Failed to get ls client conn: %d (%s)", rc, strerror(-rc));
      return ls_call_done(call->msg, LS_CALL_FAILED);
    }
  }
  // Once a connection is held, the retry timer is stopped before its state is freed.
  if (call->retry) {
    del_timer_sync(&call->retry->timer);
    delete call->retry;
    call->retry = nullptr;
  }
  // From here the message is the RPC layer's until it calls msg->complete, set to ls_resp_handler.
  tuvo_conn_send_call(call->conn, call->msg);
}

// The completion of every request, on the loop.
void ls_resp_handler(qov_rpc_msg *msg) {
  auto *call = static_cast<struct ls_call *>(msg->priv);
  // A transport-level error fails the call before any reply bytes are read.
  if (msg->error != 0) {
    LS_LOG(LS_LOG_ERROR, "RPC call failed: %d (%s)", int(msg->error), qov_strerror(msg->error));
    return ls_call_done(msg, LS_CALL_FAILED);
  }
  uint32_t size;
  const uint8_t *reply = ls_call_reply(msg, &size);
  // A reply shorter than the header cannot carry the error word, so it fails; a missing reply has
  // size 0 and fails here too.
  if (size < LS_HDR_SIZE) {
    LS_LOG(LS_LOG_ERROR, "RPC call resp is too short: %d", int(size));
    return ls_call_done(msg, LS_CALL_FAILED);
  }
  uint32_t err;
  // Read through memcpy, so the reply buffer need not be aligned for ls_hdr.
  memcpy(&err, reply + offsetof(ls_hdr, error), 4);
  if (err != 0) {
    LS_LOG(LS_LOG_ERROR, "lock server failed to handle request: %d (%s)", int(err), qov_strerror(err));
    return ls_call_done(msg, LS_CALL_FAILED);
  }
  uint32_t type;
  memcpy(&type, reply + offsetof(ls_hdr, type), 4);
  LS_LOG(LS_LOG_DEBUG, "RPC call done. msg %p type %d", static_cast<void *>(msg), int(type));
  // Without a handler, a call succeeds on the header checks alone; any non-zero handler result
  // fails it, whatever its sign.
  int rc = call->handler ? call->handler(call, msg) : 0;
  if (rc != 0) {
    LS_LOG(LS_LOG_ERROR, "There is an error while handling the response: %d (%s)", rc, strerror(rc < 0 ? -rc : rc));
    return ls_call_done(msg, LS_CALL_FAILED);
  }
  ls_call_done(msg, LS_CALL_DONE);
}

}  // namespace

// Fills only the header; the caller writes the body behind it. Returns null when the message
// cannot be allocated.
qov_rpc_msg *ls_call_create_rpc_msg(uint32_t type, uint32_t size) {
  QOV_ASSERT(size >= LS_HDR_SIZE);
  qov_rpc_msg *msg = qov_rpc_alloc_output_msg(size);
  if (!msg) return nullptr;
  auto *h = static_cast<ls_hdr *>(msg->buf);
  h->len = size;
  h->type = type;
  h->cluster_version = LS_CLUSTER_VERSION;
  h->error = 0;
  // Every request completes through ls_resp_handler; the call's own handler is reached from there.
  msg->complete = ls_resp_handler;
  return msg;
}

// Resets every field except mu and cond. Must run before ls_call, which asserts the idle state.
void ls_call_init(struct ls_call *call, ls_client *c, uint64_t fs_id) {
  call->client = c;
  call->state = LS_CALL_IDLE;
  call->handler = nullptr;
  call->conn = nullptr;
  call->fs_id = fs_id;
  call->ctx = nullptr;
  call->msg = nullptr;
  call->retry = nullptr;
}

void ls_call(qov_rpc_msg *msg, struct ls_call *call) {
  QOV_ASSERT(call->client);
  QOV_ASSERT(call->state == LS_CALL_IDLE);
  // The caller then blocks in ls_call_wait on work only the loop performs, so this runs off the
  // loop thread.
  QOV_ASSERT(!qov_process_on_loop_thread(call->client->loop));  // it would wait for itself
  call->msg = msg;
  msg->priv = call;
  // Set before posting: the job could finish on the loop before this thread continues.
  call->state = LS_CALL_IN_FLIGHT;
  // When the loop no longer takes jobs, the call ends as failed right here, on the caller's
  // thread.
  if (qov_call_in_job(call->client->loop, ls_call_job, call) < 0) {
    LS_LOG(LS_LOG_ERROR, "Failed to post ls call: the event loop has ended");
    ls_call_done(msg, LS_CALL_FAILED);
  }
}

void ls_call_wait(struct ls_call *call) {
  std::unique_lock lk(call->mu);
  // The predicate covers spurious wakeups and a call that ended before the wait began.
  call->cond.wait(lk, [&] { return call->state != LS_CALL_IN_FLIGHT; });
}

// Runs after either outcome: drops the call's connection reference (pooled or direct) and any
// retry state left by a call that failed while retrying.
void ls_call_fini(struct ls_call *call) {
  if (call->conn) ls_client_conn_unref(call->conn);
  call->conn = nullptr;
  if (call->retry) {
    del_timer_sync(&call->retry->timer);
    delete call->retry;
    call->retry = nullptr;
  }
}

// Frees the message first, then updates state and msg under mu and notifies while holding it, so
// the waiter sees both together.
void ls_call_done(qov_rpc_msg *msg, uint32_t state) {
  auto *call = static_cast<struct ls_call *>(msg->priv);
  qov_free_msg(msg);
  std::lock_guard lk(call->mu);
  call->msg = nullptr;
  call->state = state;
  call->cond.notify_all();
}

// Returns only the first chunk, capped at the reply's size, so callers check size before reading
// any field. No reply yields null with size 0, which each size check rejects.
const uint8_t *ls_call_reply(qov_rpc_msg *req, uint32_t *size) {
  qov_rpc_msg *reply = req->reply;
  if (!reply) {
    *size = 0;
    return nullptr;
  }
  uint32_t len = 0;
  auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(reply, 0, &len));
  *size = len < reply->size ? len : reply->size;
  return p;
}
