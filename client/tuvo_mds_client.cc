/*
 * Runs requests to the metadata server for caller threads: a call is initialized, given a request
 * by mds_call_create_req, handed to the client's loop by mds_call_send and awaited with
 * mds_call_wait_for_result, then released by mds_call_fini. On the loop, send_req resolves the
 * server for the file system, waiting on the resolver when none is known yet, takes a pooled
 * connection and sends. Replies and failures meet in handle_error, which re-registers after an
 * unknown epoch, schedules retries with doubling back-off on a virtual clock, or ends the call.
 * finish_call is the last step on the loop; it frees the retry state and message and wakes the
 * waiter under the call's mutex.
 */
#include "client/tuvo_mds_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "client/tuvo_mds_resolver.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_io/time.h"
#include "qov_rpc/rpc.h"

// Made at the first retry, freed at the finish.
struct mds_call_retry {
  uint32_t retries;    // scheduled so far
  // Virtual ms; doubles with each retry up to kMaxDelay.
  uint32_t delay;      // current, ms
  // Virtual ms when the resend is due; the timer wakes at most kTick apart until then.
  uint64_t fire_at;    // retry clock, ms
  // Set once at the first retry: that moment plus deadline_ms.
  uint64_t deadline;   // retry clock, ms
  qov_timer timer;     // on the client's loop
};

// A send that found no server: the first of a resolver change and the
// timer wins; it unsubscribes, stops the timer and frees the wait.
struct mds_resolver_wait {
  mds_call *call;
  mds_resolver_sub *sub;
  // Bounds the wait to MDS_RESOLVER_WAIT_MS; expiry fails the attempt with EAGAIN, so it goes on
  // through handle_error.
  qov_timer timer;
};

namespace {

// Back-off runs 1000, 2000, 4000 and so on, doubling to 32000 and then holding at kMaxDelay.
constexpr uint32_t kFirstDelay = 1000;
constexpr uint32_t kMaxDelay = 60000;
// Waking at least once per kTick lets cancellation be noticed during a long back-off.
constexpr uint32_t kTick = 1000;  // the retry timer's longest sleep

// ---- Clocks ------------------------------------------------------------------------
// Virtual milliseconds: real ones times the client's time scale (1 outside
// tests), so that tests can run the back-off schedule quickly.

uint64_t retry_now(const tuvo_mds_client *c) { return qov_time_mono_us() * c->time_scale / 1000; }
// Turns a virtual delay into a real timer delay; with scale 100, 1000 virtual ms sleep 10 real ms.
uint32_t real_ms(const tuvo_mds_client *c, uint32_t ms) { return ms / c->time_scale; }

// An all-zero address means no server is chosen yet; send_req then resolves one.
bool addr_empty(const tuvo_rpc_addr &a) { return a.host_id == 0 && a.ip == 0 && a.port == 0; }

// The flags live in the request buffer itself, so changing them changes what the next attempt
// sends.
uint32_t get_flags(qov_rpc_msg *m) {
  uint32_t v;
  memcpy(&v, static_cast<uint8_t *>(m->buf) + offsetof(mds_req_hdr, flags), 4);
  return v;
}
void put_flags(qov_rpc_msg *m, uint32_t v) {
  memcpy(static_cast<uint8_t *>(m->buf) + offsetof(mds_req_hdr, flags), &v, 4);
}

// ---- Endpoint ----------------------------------------------------------------------

const qov_rpc_params kMdsParams = {
    .alloc_hdr_size = QOV_RPC_HDR_SIZE,
    .max_msg_size = MDS_MAX_MSG_SIZE,
    .connect_timeout = 5000,
    .holddown_timeout = 50,
    .response_timeout = 60000,
    .max_conn_retry = 1,
    .flags = 0,
};

constexpr qov_rpc_ops kMdsOps = tuvo_conn_client_ops();


// ---- Finishing ----------------------------------------------------------------------

// The last step of every path on the loop (E1): afterwards the waiter may
// free the call.
void finish_call(mds_call *call, uint32_t state) {
  // The resolver wait must already be over and the retry timer idle before the retry state is
  // freed, so no callback can reach it afterwards.
  QOV_ASSERT(!call->wait);
  if (mds_call_retry *rs = call->retry) {
    QOV_ASSERT(!timer_pending(&rs->timer));
    delete rs;
    call->retry = nullptr;
  }
  qov_free_msg(call->msg);
  call->msg = nullptr;
  // State is set and signalled under the mutex that mds_call_wait_for_result waits on; once it is
  // unlocked the waiter may free the call, so nothing touches call afterwards.
  pthread_mutex_lock(&call->mutex);
  call->state = state;
  pthread_cond_signal(&call->cond);
  pthread_mutex_unlock(&call->mutex);
}

void fail_call(mds_call *call, mds_call_result r) {
  call->result = r;
  finish_call(call, MDS_CALL_FAILED);
}

// Gives the connection back to the pool; a null conn makes this a no-op, so it may be called on
// every path.
void put_conn(mds_call *call) {
  if (!call->conn) return;
  tuvo_conn_pool_put_conn(call->conn);
  call->conn = nullptr;
}

// The text depends on the result class: transport codes go through the RPC library, errnos through
// strerror_r and statuses through mds_status_text, while a NONE result cannot reach this point.
void format_error(const mds_call *call, char *buf, size_t size) {
  const mds_call_result &r = call->result;
  char errbuf[128];
  const char *text;
  switch (r.cls) {
    case MDS_RESULT_TRANSPORT: text = qov_strerror(r.code); break;
    case MDS_RESULT_ERRNO: text = strerror_r(int(r.code), errbuf, sizeof(errbuf)); break;
    case MDS_RESULT_STATUS: text = mds_status_text(r.code); break;
    default: QOV_BUG();
  }
  tuvo_conn_format_call_error(buf, size, call->name, "MDS", call->target, text, int(r.code), r.remote);
}

void send_req(mds_call *call);

// ---- Retries ------------------------------------------------------------------------

bool cancelled(const mds_call *call) { return call->token && tuvo_cancel_token_is_cancelled(call->token); }

// Runs each tick: a cancelled call fails with ECANCELED, an early tick re-arms, and the request is
// sent once the virtual clock reaches fire_at; a 4000 ms delay wakes about four times.
void retry_timer_cb(void *arg) {
  auto *call = static_cast<mds_call *>(arg);
  mds_call_retry *rs = call->retry;
  if (cancelled(call)) return fail_call(call, mds_call_error(ECANCELED, MDS_RESULT_ERRNO, 0));
  if (retry_now(call->client) < rs->fire_at) {
    mod_timer(&rs->timer, real_ms(call->client, kTick));
    return;
  }
  send_req(call);
}

// The pending request goes out again after the back-off (at once after a
// re-registration).
void schedule_retry(mds_call *call) {
  tuvo_mds_client *c = call->client;
  if (cancelled(call)) return fail_call(call, mds_call_error(ECANCELED, MDS_RESULT_ERRNO, 0));
  put_conn(call);
  // Dropping the connection and target makes send_req resolve the server again on the next
  // attempt.
  call->target = {};
  uint64_t now = retry_now(c);
  mds_call_retry *rs = call->retry;
  // The retry state and its timer are made at the first retry, so the deadline counts from that
  // moment and not from the first send.
  if (!rs) {
    rs = new mds_call_retry{};
    rs->deadline = now + call->deadline_ms;
    init_timer(&rs->timer, c->loop, retry_timer_cb, call);
    call->retry = rs;
  }
  // A sent message carries its reply and error: the next attempt goes out
  // in a fresh copy of the request.
  qov_rpc_msg *copy = qov_rpc_alloc_output_msg(call->msg->size);
  // Without the copy there is nothing to resend, so the call fails with ENOMEM.
  if (!copy) return fail_call(call, mds_call_error(ENOMEM, MDS_RESULT_ERRNO, 0));
  memcpy(copy->buf, call->msg->buf, call->msg->size);
  copy->priv = call;
  qov_free_msg(call->msg);
  call->msg = copy;

  uint32_t delay;
  // No wait after a re-registration; 1000 at the first retry; otherwise double the last delay, at
  // least 1000, capped at 60000. After a zero delay the next one is 2 * 1000 = 2000.
  if (call->resend_now) {
    delay = 0;
    call->resend_now = 0;
  } else if (rs->retries == 0) {
    delay = kFirstDelay;
  } else {
    delay = std::min(2 * std::max(rs->delay, kFirstDelay), kMaxDelay);
  }
  rs->delay = delay;
  rs->fire_at = now + delay;
  // The timer sleeps the delay or kTick, whichever is less; retry_timer_cb re-arms it until
  // fire_at.
  mod_timer(&rs->timer, real_ms(c, std::min(delay, kTick)));
  rs->retries++;
  qov_log(QOV_LOG_WARN, "Scheduled retry #%u in %ldms", rs->retries, long(delay));
}

// Status 1: the server has not seen this client id. Resend at once with
// the register flag and the epoch of the creation, unless this request
// carried the flag already: then it is an ordinary retryable failure.
void handle_epoch_unknown(mds_call *call, bool had_flag) {
  tuvo_mds_client *c = call->client;
  // The flag is set on both paths, so even an ordinary retry after a failed registration carries
  // it again.
  put_flags(call->msg, MDS_REQ_FLAG_REGISTER);
  if (had_flag) return;
  uint32_t epoch = 0;
  // Reading the epoch failing, or giving a value other than the one taken at creation, ends the
  // process.
  if (c->get_epoch(c->epoch_ctx, &epoch) < 0) qov_fatal_exit(1, "failed to get the current client epoch");
  if (epoch != c->epoch) qov_fatal_exit(1, "the client epoch has changed");
  // The creation epoch goes into the header so the immediate resend registers under it.
  memcpy(static_cast<uint8_t *>(call->msg->buf) + offsetof(mds_req_hdr, epoch), &c->epoch, 4);
  call->resend_now = 1;
}

// One attempt failed with `r`: report it, then retry or finish. On the loop.
void handle_error(mds_call *call, mds_call_result r) {
  QOV_ASSERT(r.cls != MDS_RESULT_NONE);
  call->result = r;
  bool is_status = r.cls == MDS_RESULT_STATUS;
  // A lost registration and a missing name are routine; the rest is news.
  int level = is_status && (r.code == MDS_ERR_EPOCH_UNKNOWN || r.code == MDS_ERR_NOENT) ? QOV_LOG_DEBUG
                                                                                        : QOV_LOG_WARN;
  if (QOV_LOG_ENABLED(level)) {
    char text[512];
    format_error(call, text, sizeof(text));
    qov_log(level, "%s", text);
  }

  // The failed attempt's flag is remembered and cleared; only the epoch-unknown path sets it
  // again.
  bool had_flag = get_flags(call->msg) & MDS_REQ_FLAG_REGISTER;
  put_flags(call->msg, 0);
  if (is_status) {
    if (r.code == MDS_ERR_EPOCH_UNKNOWN) handle_epoch_unknown(call, had_flag);
    // A stale epoch ends the process rather than returning a result.
    if (r.code == MDS_ERR_STALE_EPOCH) qov_fatal_exit(1, "MDS reported this process is a zombie");
    // Only a status sent by a server makes the call give up its target.
    if (r.code == MDS_ERR_NO_FS && r.remote) {
      // This server does not serve the file system (any more): find it anew.
      put_conn(call);
      call->target = {};
    }
  }

  // A re-registration resends at once, skipping both checks; otherwise deadline_ms 0 allows a
  // single attempt, a non-retryable result ends the call, and MDS_CALL_NO_DEADLINE retries with no
  // time limit.
  if (!call->resend_now) {
    if (call->deadline_ms == 0 || !mds_call_result_is_retryable(&r)) return finish_call(call, MDS_CALL_FAILED);
    mds_call_retry *rs = call->retry;
    // The deadline can end the call only from the second failure on, as rs exists only once the
    // first retry is scheduled.
    if (rs && call->deadline_ms != MDS_CALL_NO_DEADLINE && retry_now(call->client) >= rs->deadline) {
      qov_log(QOV_LOG_WARN, "Still failing after %u retries, giving up", rs->retries);
      return finish_call(call, MDS_CALL_FAILED);
    }
  }
  schedule_retry(call);
}

// ---- Resolver wait ------------------------------------------------------------------

void end_wait(mds_resolver_wait *w) {
  // Unsubscribing and stopping the timer before the free keeps the other of the two callbacks from
  // running on the freed wait.
  mds_resolver_unsubscribe(w->sub);
  del_timer_sync(&w->timer);
  w->call->wait = nullptr;
  delete w;
}

void on_resolver_updated(void *arg) {
  auto *w = static_cast<mds_resolver_wait *>(arg);
  mds_call *call = w->call;
  end_wait(w);
  // Sends again with the target still empty, so the new resolver state is consulted.
  send_req(call);
}

void on_resolver_wait_timeout(void *arg) {
  auto *w = static_cast<mds_resolver_wait *>(arg);
  mds_call *call = w->call;
  end_wait(w);
  // A server that never appeared counts as a retryable EAGAIN, so the deadline and back-off apply.
  handle_error(call, mds_call_error(EAGAIN, MDS_RESULT_ERRNO, 0));
}

void wait_for_resolver(mds_call *call) {
  // At most one resolver wait per call; finish_call relies on wait being null.
  QOV_ASSERT(!call->wait);
  auto *w = new mds_resolver_wait{};
  w->call = call;
  call->wait = w;
  init_timer(&w->timer, call->client->loop, on_resolver_wait_timeout, w);
  mod_timer(&w->timer, real_ms(call->client, MDS_RESOLVER_WAIT_MS));
  w->sub = mds_resolver_subscribe(call->client->resolver, on_resolver_updated, w);
}

// 0 with call->target set, -ENOENT when the resolver knows no server yet,
// or another -errno.
int resolve_target_host(tuvo_mds_client *c, tuvo_rpc_addr *target) {
  // The file-system id is looked up by name once and cached on the client, 0 meaning not yet
  // known; later calls only ask for the server of that id.
  if (c->fs_id == 0) {
    uint64_t id = 0;
    int rc = mds_resolver_find_fs(c->resolver, c->fs_name, &id);
    if (rc < 0) return rc;
    c->fs_id = id;
  }
  return mds_resolver_find_mds(c->resolver, c->fs_id, target);
}

// ---- Sending and replies -------------------------------------------------------------

void mds_response_handler(qov_rpc_msg *req) {
  auto *call = static_cast<mds_call *>(req->priv);
  // Transport failures are flagged remote and keep only the bits under QOV_RPC_ERROR_MASK.
  if (req->error) return handle_error(call, mds_call_error(req->error & QOV_RPC_ERROR_MASK, MDS_RESULT_TRANSPORT, 1));
  qov_rpc_msg *r = req->reply;
  // A reply shorter than the header is a protocol error and is not flagged remote.
  if (r->size < MDS_RESP_HDR_SIZE) {
    qov_log(QOV_LOG_WARN, "Response is too short: %u", r->size);
    return handle_error(call, mds_call_error(QOV_RPC_EPROTO, MDS_RESULT_TRANSPORT, 0));
  }
  uint32_t status;
  memcpy(&status, static_cast<uint8_t *>(r->buf) + offsetof(mds_resp_hdr, status), 4);
  mds_call_result err{};
  if (status != MDS_OK) {
    mds_call_result res = mds_call_error(status, MDS_RESULT_STATUS, 1);
    // When on_error_reply returns false, the result it filled in replaces the status result.
    if (call->on_error_reply && !call->on_error_reply(call, r, &err)) res = err;
    return handle_error(call, res);
  }
  // Success finishes the call unless on_reply returns false; then its filled result goes through
  // handle_error, retries included.
  if (!call->on_reply || call->on_reply(call, r, &err)) return finish_call(call, MDS_CALL_DONE);
  handle_error(call, err);
}

// Resolves the target, takes a connection and sends. On the loop, for the
// first attempt, every retry and after a resolver change.
void send_req(mds_call *call) {
  tuvo_mds_client *c = call->client;
  if (addr_empty(call->target)) {
    int rc = resolve_target_host(c, &call->target);
    // -ENOENT means the resolver knows no server yet: the call waits for an update or the timeout
    // instead of failing.
    if (rc == -ENOENT) {
      call->target = {};
      return wait_for_resolver(call);
    }
    if (rc < 0) return handle_error(call, mds_call_error(uint32_t(-rc), MDS_RESULT_ERRNO, 0));
  }
  // fs_id is written into every attempt, because it may have been learned only during this
  // attempt's resolution.
  memcpy(static_cast<uint8_t *>(call->msg->buf) + offsetof(mds_req_hdr, fs_id), &c->fs_id, 8);
  put_conn(call);
  // A fresh random key goes to the pool with the target for each attempt.
  uint32_t key = uint32_t(qov_rng_next_u64(&c->rng));
  int rc = tuvo_conn_pool_get_conn(c->pool, &call->target, &key, sizeof(key), &mds_conn_ep_desc, &call->conn);
  if (rc < 0) {
    call->conn = nullptr;
    return handle_error(call, mds_call_error(uint32_t(-rc), MDS_RESULT_ERRNO, 0));
  }
  qov_rpc_msg *m = call->msg;
  m->timeout = uint16_t(MDS_CALL_RESPONSE_TIMEOUT);
  m->complete = mds_response_handler;
  // The reply, a transport error or a timeout comes back through mds_response_handler, which finds
  // the call through m->priv.
  tuvo_conn_send_call(call->conn, m);
}

// Job entry point: runs the first send on the loop for mds_call_send.
void send_in_job(void *arg) { send_req(static_cast<mds_call *>(arg)); }

}  // namespace

const tuvo_conn_ep_desc mds_conn_ep_desc = {&kMdsParams, &kMdsOps};

// ---- Client ----------------------------------------------------------------------------

int mds_client_create(const char *fs_name, tuvo_conn_pool *pool, uint64_t client_id, mds_epoch_fn get_epoch,
                      void *epoch_ctx, mds_resolver *resolver, qov_process *loop, tuvo_mds_client **out) {
  uint32_t epoch = 0;
  // The epoch is read once here; handle_epoch_unknown later requires it to be unchanged.
  int rc = get_epoch(epoch_ctx, &epoch);
  if (rc < 0) return rc;
  auto *c = new tuvo_mds_client{};
  c->fs_name = qov_strdup(fs_name);
  c->pool = pool;
  c->resolver = resolver;
  c->client_id = client_id;
  c->epoch = epoch;
  c->get_epoch = get_epoch;
  c->epoch_ctx = epoch_ctx;
  c->loop = loop;
  qov_rng_seed_random(&c->rng);
  // Scale 1 makes the retry clock real milliseconds; only tests change it.
  c->time_scale = 1;
  *out = c;
  return 0;
}

void mds_client_destroy(tuvo_mds_client *c) {
  if (!c) return;
  qov_free(c->fs_name);
  delete c;
}

int mds_client_find_mds(tuvo_mds_client *c, tuvo_rpc_addr *out) {
  *out = {};
  // The resolver is consulted on the loop's coroutine, then control comes back to the caller.
  int rc = qov_move_to_coroutine(c->loop);
  if (rc < 0) return rc;
  rc = resolve_target_host(c, out);
  qov_move_from_coroutine();
  // A file system with no known server yet reads as -EAGAIN, with *out zeroed.
  if (rc == -ENOENT) {
    *out = {};
    return -EAGAIN;
  }
  return rc;
}

// ---- Calls ------------------------------------------------------------------------------

void mds_call_init(mds_call *call, tuvo_mds_client *c, const mds_call_opts *opts) {
  *call = mds_call{};
  call->client = c;
  // Deadline 0 means a single attempt; MDS_CALL_NO_DEADLINE retries without a time limit.
  call->deadline_ms = opts->deadline_ms;
  call->token = opts->token;
  call->creds = opts->creds;
  QOV_ASSERT(pthread_mutex_init(&call->mutex, nullptr) == 0);
  QOV_ASSERT(pthread_cond_init(&call->cond, nullptr) == 0);
}

void mds_call_fini(mds_call *call) {
  // An in-flight call still has its message and connection in use on the loop.
  QOV_ASSERT(call->state != MDS_CALL_IN_FLIGHT);
  put_conn(call);
  // Frees a request that was created but never sent; after a finish the message is already null.
  qov_free_msg(call->msg);  // a writer that never sent
  call->msg = nullptr;
  QOV_ASSERT(pthread_cond_destroy(&call->cond) == 0);
  QOV_ASSERT(pthread_mutex_destroy(&call->mutex) == 0);
}

// Builds the header from the client's id and current epoch and the call's credentials; the caller
// fills the body after it and then calls mds_call_send.
qov_rpc_msg *mds_call_create_req(mds_call *call, uint32_t size, uint32_t type) {
  QOV_ASSERT(call->state == MDS_CALL_IDLE && !call->msg);
  QOV_ASSERT(size >= MDS_REQ_HDR_SIZE && size <= MDS_MAX_MSG_SIZE);
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(size);  // zeroed
  if (!m) return nullptr;
  m->priv = call;
  mds_req_hdr h{};
  h.length = size;
  h.type = type;
  h.cluster_version = MDS_CLUSTER_VERSION;
  h.client_id = call->client->client_id;
  h.epoch = call->client->epoch;
  if (call->creds) h.creds = *call->creds;
  memcpy(m->buf, &h, sizeof(h));
  call->msg = m;
  return m;
}

mds_call *mds_call_of(qov_rpc_msg *req) { return static_cast<mds_call *>(req->priv); }

void mds_call_send(qov_rpc_msg *req) {
  mds_call *call = mds_call_of(req);
  QOV_ASSERT(call->state == MDS_CALL_IDLE && call->msg == req);
  // The state turns in-flight before the job is posted, so a waiter that starts at once blocks
  // until finish_call.
  call->state = MDS_CALL_IN_FLIGHT;
  if (qov_call_in_job(call->client->loop, send_in_job, call) < 0) {
    // The loop is shutting down: nothing would ever answer.
    qov_free_msg(call->msg);
    call->msg = nullptr;
    call->result = mds_call_error(ESHUTDOWN, MDS_RESULT_ERRNO, 0);
    // Set directly since no loop will run finish_call; the waiter returns at once.
    call->state = MDS_CALL_FAILED;
  }
}

void mds_call_wait_for_result(mds_call *call) {
  pthread_mutex_lock(&call->mutex);
  while (call->state == MDS_CALL_IN_FLIGHT) pthread_cond_wait(&call->cond, &call->mutex);
  pthread_mutex_unlock(&call->mutex);
}

void mds_call_set_resp_handler_ctx(mds_call *call, const void *ctx, size_t size) {
  // The context is copied into the call, so the caller's copy may go once this returns.
  QOV_ASSERT(size <= sizeof(call->hctx));
  memcpy(call->hctx, ctx, size);
}

void *mds_call_get_resp_handler_ctx(mds_call *call) { return call->hctx; }

void mds_call_format_error(const mds_call *call, char *buf, size_t size) {
  QOV_ASSERT(call->state == MDS_CALL_FAILED);
  format_error(call, buf, size);
}

// ---- Results ------------------------------------------------------------------------------

bool mds_call_result_is_retryable(const mds_call_result *r) {
  // Errnos are retried only on EAGAIN; statuses only on unknown epoch, no file system or delay;
  // transport codes as the RPC library decides.
  switch (r->cls) {
    case MDS_RESULT_NONE: return false;
    case MDS_RESULT_ERRNO: return r->code == EAGAIN;
    case MDS_RESULT_STATUS:
      return r->code == MDS_ERR_EPOCH_UNKNOWN || r->code == MDS_ERR_NO_FS || r->code == MDS_ERR_DELAY;
    default: return qov_rpc_error_is_retryable(r->code);
  }
}

int mds2posix_error(uint32_t status) {
  switch (status) {
    case MDS_OK: return 0;
    // The three retryable statuses all map to EAGAIN.
    case MDS_ERR_EPOCH_UNKNOWN:
    case MDS_ERR_NO_FS:
    case MDS_ERR_DELAY: return EAGAIN;
    case MDS_ERR_EXIST: return EEXIST;
    case MDS_ERR_INVAL: return EINVAL;
    case MDS_ERR_PERM: return EPERM;
    case MDS_ERR_NOENT: return ENOENT;
    case MDS_ERR_NOTDIR: return ENOTDIR;
    case MDS_ERR_CONFLICT: return EREMCHG;
    case MDS_ERR_SERVER_FAULT: return EREMOTE;
    case MDS_ERR_NOTEMPTY: return ENOTEMPTY;
    case MDS_ERR_2BIG: return EOVERFLOW;
    case MDS_ERR_NOSPC: return ENOSPC;
    case MDS_ERR_NOTSUPP: return ENOSYS;
    case MDS_ERR_ROFS: return EROFS;
    default: return EIO;  // 4, a stale epoch (never reaches a caller), unknown ones
  }
}

int mds_call2posix_error(const mds_call_result *r) {
  switch (r->cls) {
    case MDS_RESULT_NONE: return 0;
    case MDS_RESULT_ERRNO: return int(r->code);
    // A transport failure gives EAGAIN when a retry could help, otherwise EIO.
    case MDS_RESULT_TRANSPORT: return mds_call_result_is_retryable(r) ? EAGAIN : EIO;
    case MDS_RESULT_STATUS: return mds2posix_error(r->code);
  }
  QOV_BUG();
}
