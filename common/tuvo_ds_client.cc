/*
 * Implements the client side of data-server calls. Each request writer builds a message inside a
 * caller-owned ds_call, stores its reply out-pointers in the call's context bytes and hands the
 * call to the client's loop through ds_call_send. On the loop, send_attempt resolves the target,
 * takes a pooled connection and sends. on_response then checks the reply and runs the per-type
 * handler, while handle_error logs, reports, and either finishes the call or schedules a back-off
 * retry through a timer. finish publishes the final state through a coroutine event or a condition
 * variable, and the caller then waits, reads results with the result helpers and must end with
 * ds_call_fini.
 */
#include "common/tuvo_ds_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/coroutine.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "qov_io/time.h"
#include "qov_rpc/rpc.h"

// Allocated at the first retry, freed when the call finishes.
struct ds_retry_state {
  uint32_t retries;     // scheduled so far
  uint32_t delay;       // current, ms
  uint64_t next_send;   // retry clock, ms
  uint64_t deadline;    // retry clock, ms
  qov_timer timer;      // on the client's loop
};

namespace {

// With these values, the delays after successive failures are 1000, 2000, 4000, 8000, 16000 and
// 32000 ms, then 60000 ms for every further retry. A re-registration resend uses 0, and the retry
// after it doubles from kFirstDelay again, giving 2000.
constexpr uint32_t kFirstDelay = 1000;
constexpr uint32_t kMaxDelay = 60000;
// Longer waits are split into ticks, so retry_timer sees a cancellation within one tick of virtual
// time.
constexpr uint32_t kTick = 1000;  // the retry timer's longest sleep

// Supplies the padding bytes of messages whose data part comes from the caller; req_chunk hands
// out at most DS_REQ_ALIGN of it per chunk.
const uint8_t kZeros[DS_REQ_ALIGN] = {};

// These helpers read and write wire fields at any byte offset through memcpy, so alignment does
// not matter; values are in host byte order.
uint32_t get32(const void *p, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
  return v;
}
uint64_t get64(const void *p, size_t off) {
  uint64_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 8);
  return v;
}
void put16(uint8_t *p, size_t off, uint16_t v) { memcpy(p + off, &v, 2); }
void put32(uint8_t *p, size_t off, uint32_t v) { memcpy(p + off, &v, 4); }
void put64(uint8_t *p, size_t off, uint64_t v) { memcpy(p + off, &v, 8); }

// The writer's out-pointers live in the call's 32 context bytes.
template <typename T>
T *hctx(ds_call *call) {
  // Rejects at compile time any context struct larger than those bytes or aligned above 8.
  static_assert(sizeof(T) <= sizeof(call->hctx) && alignof(T) <= 8);
  return reinterpret_cast<T *>(call->hctx);
}

// ---- Retry clock ----------------------------------------------------------------
// Virtual milliseconds: real ones times the client's time scale (1 outside
// tests), so that tests can run the back-off schedule quickly.

uint64_t retry_now(const ds_client *c) { return qov_time_mono_us() * c->time_scale / 1000; }
// Converts a virtual wait back to real milliseconds for the timer. For example, with time_scale
// 10, a 1000 ms tick sleeps 100 real ms.
uint32_t real_ms(const ds_client *c, uint32_t ms) { return ms / c->time_scale; }

// A zeroed address means the call is not resolved yet; handle_error resets call->resolved to this,
// so the next attempt resolves the target again.
bool addr_empty(const tuvo_rpc_addr &a) { return a.host_id == 0 && a.ip == 0 && a.port == 0; }

// Coroutine-mode calls follow their coroutine context's error, and thread-mode calls follow the
// optional token from ds_call_make_cancellable. A call with neither is never cancelled.
bool cancelled(const ds_call *call) {
  if (call->co_mode) return call->cctx && qov_cctx_err(call->cctx) != 0;
  return call->token && tuvo_cancel_token_is_cancelled(call->token);
}

// Marks a malformed reply. Because it is a transport result, whether it is retried is left to
// qov_rpc_error_is_retryable.
constexpr ds_call_result kProtoError = {QOV_RPC_EPROTO, DS_RESULT_TRANSPORT, 0};

// Picks the text by result kind: status text, strerror_r or transport text. The connection layer
// then builds the line with the call name, resolved address, code and remote flag. Here strerror_r
// is the variant returning char *, so the text may or may not live in errbuf.
void format_error(const ds_call *call, char *buf, size_t size) {
  const ds_call_result &r = call->result;
  char errbuf[128];
  const char *text;
  switch (r.kind) {
    case DS_RESULT_STATUS: text = ds_status_text(r.code); break;
    case DS_RESULT_ERRNO: text = strerror_r(int(r.code), errbuf, sizeof(errbuf)); break;
    case DS_RESULT_TRANSPORT: text = qov_strerror(r.code); break;
    default: QOV_BUG();
  }
  tuvo_conn_format_call_error(buf, size, call->name, "DS", call->resolved, text, int(r.code), r.remote);
}

// ---- Messages --------------------------------------------------------------------

// Request: the message's own head, the caller's data, the zero fill.
void *req_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  // Serves the request as three ranges by offset: the message buffer below head_size, then
  // bulk_len caller bytes, then padding from kZeros up to msg_size, with length 0 beyond that.
  // Example with head_size 200 and bulk_len 1000: offset 150 gives 50 head bytes, offset 700 gives
  // caller bytes from 500 on, and offset 1200 gives zeros.
  auto *call = static_cast<ds_call *>(m->priv);
  if (off < call->head_size) {
    *len = call->head_size - off;
    return static_cast<uint8_t *>(m->buf) + off;
  }
  uint64_t d = off - call->head_size;
  if (d < call->bulk_len) {
    *len = uint32_t(call->bulk_len - d);
    return static_cast<uint8_t *>(call->bulk) + d;
  }
  *len = off < call->msg_size ? std::min(call->msg_size - off, DS_REQ_ALIGN) : 0;
  return const_cast<uint8_t *>(kZeros);
}

// Bulk reply: the reply head in the message, the data in the caller's buffer.
void *resp_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  // Offsets below buf_size, the reply head size chosen by ds_call_create_resp, land in the
  // message. Later offsets land at the same distance into call->bulk, each chunk capped at
  // UINT32_MAX, and the length becomes 0 once the caller's buffer is full.
  auto *call = static_cast<ds_call *>(m->priv);
  if (off < m->buf_size) {
    *len = m->buf_size - off;
    return static_cast<uint8_t *>(m->buf) + off;
  }
  uint64_t d = off - m->buf_size;
  *len = d < call->bulk_len ? uint32_t(std::min<uint64_t>(call->bulk_len - d, UINT32_MAX)) : 0;
  return static_cast<uint8_t *>(call->bulk) + d;
}

// A request message of the call's sizes; its own bytes zeroed.
qov_rpc_msg *alloc_req_msg(ds_call *call) {
  // With caller data, the buffer holds only the head and the rest is pulled through req_chunk up
  // to msg_size. Without it, the buffer is the whole padded message, and zeroing it gives both the
  // unset fields and the padding.
  bool bulk = call->bulk_out;
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(bulk ? call->head_size : call->msg_size);
  if (!m) return nullptr;
  memset(m->buf, 0, m->buf_size);
  m->priv = call;
  if (bulk) {
    m->get_chunk = req_chunk;
    qov_rpc_msg_set_size(m, call->msg_size);
  }
  return m;
}

// Fails an idle call at once; nothing was sent.
void fail_unsent(ds_call *call, int err) {
  // Sets the state directly instead of going through finish. Nothing was queued or sent, so
  // ds_call_wait_for_result sees a settled state at once. Local errno results carry remote 0.
  call->result = {uint32_t(err), DS_RESULT_ERRNO, 0};
  call->state = DS_CALL_FAILED;
}

// Starts a writer's request: `head` bytes of its own (a multiple of 512 with
// the zero fill when there is no bulk data) and `bulk_len` bytes of the
// caller's after them. Returns the head with the common header filled, or
// NULL after failing the call.
uint8_t *msg_start(ds_call *call, const char *name, uint32_t type, uint32_t head, const void *bulk,
                   uint64_t bulk_len) {
  // A call carries exactly one request and must be fresh from ds_call_init. The name is stored
  // before any check so that a failed call can still be formatted.
  QOV_ASSERT(call->state == DS_CALL_IDLE && call->name == nullptr);
  call->name = name;
  // head + bulk_len is computed in 64 bits, so a large data part cannot wrap before the size
  // check.
  uint64_t total = ds_req_padded_size(head + bulk_len);
  if (total > DS_MAX_MSG_SIZE) {
    fail_unsent(call, EMSGSIZE);
    return nullptr;
  }
  // Without data, head_size is the padded total, so the message buffer covers the fill. With data,
  // only the writer's own bytes live in the buffer.
  call->head_size = bulk_len ? head : uint32_t(total);
  call->msg_size = uint32_t(total);
  call->bulk = const_cast<void *>(bulk);
  call->bulk_len = bulk_len;
  call->bulk_out = bulk_len > 0;
  qov_rpc_msg *m = alloc_req_msg(call);
  if (!m) {
    fail_unsent(call, ENOMEM);
    return nullptr;
  }
  call->msg = m;
  auto *p = static_cast<uint8_t *>(m->buf);
  put32(p, QOV_RPC_OFF_LENGTH, call->msg_size);
  put32(p, QOV_RPC_OFF_TYPE, type);
  // Every request carries the client id, the client's epoch and the cluster version.
  put64(p, DS_OFF_CLIENT_ID, call->client->id);
  put32(p, DS_OFF_EPOCH, call->client->epoch);
  put32(p, DS_OFF_CLUSTER_VERSION, DS_CLUSTER_VERSION);
  return p;
}

// Adds the vDisk, file and credentials fields shared by per-file requests; only requests that send
// caller data pass bulk.
uint8_t *file_msg_start(ds_call *call, const char *name, uint32_t type, uint32_t head, uint64_t vdisk,
                        uint64_t file, const wire_credentials *creds, const void *bulk = nullptr,
                        uint64_t bulk_len = 0) {
  uint8_t *p = msg_start(call, name, type, head, bulk, bulk_len);
  if (!p) return nullptr;
  put64(p, DS_OFF_VDISK, vdisk);
  put64(p, DS_OFF_FILE, file);
  wire_credentials_encode(creds, p + DS_OFF_CREDS);
  return p;
}

// A new message with the same head for the next attempt; the data part
// still comes from the caller's buffer.
bool renew_msg(ds_call *call) {
  // The copy carries any flag or epoch edits handle_error made to the old head just before. With
  // data, only head_size bytes are copied. On failure the old message stays attached, and finish
  // frees it.
  qov_rpc_msg *m = alloc_req_msg(call);
  if (!m) return false;
  memcpy(m->buf, call->msg->buf, m->buf_size);
  qov_free_msg(call->msg);
  call->msg = m;
  return true;
}

// ---- Finishing and failure handling ------------------------------------------------

// The last step of every path on the loop: afterwards the waiter may free
// the call, so nothing touches it once the state is published.
void finish(ds_call *call, uint32_t state) {
  // Frees the retry state, whose timer must not be pending, and the request message. The pooled
  // connection stays with the call until ds_call_fini.
  if (ds_retry_state *rs = call->retry) {
    QOV_ASSERT(!timer_pending(&rs->timer));
    delete rs;
    call->retry = nullptr;
  }
  qov_free_msg(call->msg);
  call->msg = nullptr;
  // Completion and waiter share the loop thread here, so a plain store plus the event suffices. A
  // null waiter means nobody waits yet, and a later wait sees the state before sleeping.
  if (call->co_mode) {
    call->state = state;
    if (call->waiter) qov_co_event_set(call->waiter);
    return;
  }
  // Publishing under the mutex keeps the waiter's check-then-wait in ds_call_wait_for_result from
  // missing the signal.
  pthread_mutex_lock(&call->mutex);
  call->state = state;
  pthread_cond_signal(&call->cond);
  pthread_mutex_unlock(&call->mutex);
}

// Records the result and finishes as failed without any retry decision; used for cancellation and
// allocation failures.
void fail(ds_call *call, ds_call_result r) {
  call->result = r;
  finish(call, DS_CALL_FAILED);
}

void send_attempt(ds_call *call);

// Runs on the loop each tick while a retry is pending. A cancellation fails the call at once, a
// tick before next_send re-arms for one more tick, and otherwise the renewed message is sent with
// a freshly resolved address.
void retry_timer(void *arg) {
  auto *call = static_cast<ds_call *>(arg);
  ds_retry_state *rs = call->retry;
  if (cancelled(call)) {
    fail(call, {ECANCELED, DS_RESULT_ERRNO, 0});
    return;
  }
  if (retry_now(call->client) < rs->next_send) {
    mod_timer(&rs->timer, real_ms(call->client, kTick));
    return;
  }
  send_attempt(call);
}

// Transport errors that say the peer host is unreachable (4, 10-14).
bool host_unreachable_code(uint32_t code) {
  return code == QOV_RPC_ECONNECT || (code >= QOV_RPC_ECONNTIMEOUT && code <= QOV_RPC_EABORTED);
}

// Status 1: the data server lost or never had our registration. Resend at
// once with the register flag, unless the request already carried it;
// then it is an ordinary retryable failure.
void prepare_reregister(ds_call *call, uint8_t *hdr, bool had_flag) {
  // When the failed request had the flag, the flag that handle_error cleared is written back and
  // reregister stays 0, so the usual retryability checks, deadline and back-off apply. Otherwise
  // the current epoch is fetched: a read failure or a changed epoch ends the process, and a match
  // marks the call for an immediate resend.
  ds_client *c = call->client;
  if (had_flag) {
    put32(hdr, DS_OFF_FLAGS, DS_REQ_FLAG_REGISTER);
    return;
  }
  uint32_t epoch = 0;
  if (c->get_epoch(c->epoch_ctx, &epoch) < 0) qov_fatal_exit(1, "failed to get the current client epoch");
  if (epoch != c->epoch) qov_fatal_exit(1, "the client epoch has changed");
  put32(hdr, DS_OFF_FLAGS, DS_REQ_FLAG_REGISTER);
  put32(hdr, DS_OFF_EPOCH, epoch);
  call->reregister = 1;
}

// One attempt failed with `r`: report, then retry or finish. On the loop.
void handle_error(ds_call *call, ds_call_result r) {
  // Order matters here. Header flags are edited on the old message before renew_msg copies it,
  // reports use call->resolved before it is cleared, and the cancel check follows the give-up
  // checks so a final failure keeps its own result.
  ds_client *c = call->client;
  call->result = r;
  bool is_status = r.kind == DS_RESULT_STATUS;
  // A missing file and a lost registration are routine; the rest is news.
  int level = is_status && (r.code == DS_ERR_NOENT || r.code == DS_ERR_EPOCH_UNKNOWN) ? QOV_LOG_DEBUG : QOV_LOG_WARN;
  if (QOV_LOG_ENABLED(level)) {
    char text[2048];
    format_error(call, text, sizeof(text));
    qov_log(level, "%s", text);
  }

  auto *hdr = static_cast<uint8_t *>(call->msg->buf);
  bool had_flag = get32(hdr, DS_OFF_FLAGS) & DS_REQ_FLAG_REGISTER;
  // Every retry starts with flags cleared; only a lost registration sets DS_REQ_FLAG_REGISTER
  // again.
  put32(hdr, DS_OFF_FLAGS, 0);
  if (is_status && r.code == DS_ERR_EPOCH_UNKNOWN) prepare_reregister(call, hdr, had_flag);
  // A stale epoch is not retried: the process exits.
  if (is_status && r.code == DS_ERR_STALE_EPOCH) qov_fatal_exit(1, "DS reported this process is a zombie");

  if (call->target.kind == DS_TARGET_VDISK) {
    // Reports go out only for vDisk-index targets and name the index and the resolved host. An
    // unmount is reported only for a result marked remote.
    uint16_t idx = call->target.vdisk_index;
    if (r.kind == DS_RESULT_TRANSPORT && host_unreachable_code(r.code) && c->report_host_unreachable)
      c->report_host_unreachable(c->ctx, idx, call->resolved.host_id);
    if (is_status && r.code == DS_ERR_NOT_MOUNTED && r.remote) {
      QOV_ASSERT(c->report_vdisk_unmounted);  // required with vDisk-index targets
      c->report_vdisk_unmounted(c->ctx, idx, call->resolved.host_id);
    }
  }

  ds_retry_state *rs = call->retry;
  uint64_t now = retry_now(c);
  // A pending re-registration skips both the retry_ms check and the deadline. For example, with
  // retry_ms 0 and status EPOCH_UNKNOWN, the call is resent once at once with the register flag,
  // and the next failure finishes it.
  if (!call->reregister) {
    if (call->retry_ms == 0 || !ds_result_is_retryable(&r)) return finish(call, DS_CALL_FAILED);
    // rs exists only from the second failure on, so the first retryable failure is always retried.
    // Example with retry_ms 10000 and a first failure at virtual 0: the deadline is 10000, and
    // attempts fail near 1000, 3000 and 7000. The failure near 15000 is past the deadline, so the
    // call gives up after 4 retries.
    if (rs && call->retry_ms != DS_RETRY_FOREVER && now >= rs->deadline) {
      qov_log(QOV_LOG_WARN, "Still failing after %u retries, giving up", rs->retries);
      return finish(call, DS_CALL_FAILED);
    }
  }
  if (cancelled(call)) return fail(call, {ECANCELED, DS_RESULT_ERRNO, 0});

  // Dropping the connection and the address makes the next attempt resolve the target and take a
  // connection anew.
  if (call->conn) {
    tuvo_conn_pool_put_conn(call->conn);
    call->conn = nullptr;
  }
  call->resolved = {};
  // On the first retry, the deadline is counted from this failure, and the timer is bound to the
  // loop and this call; both live until finish.
  if (!rs) {
    rs = new ds_retry_state{};
    rs->deadline = now + call->retry_ms;
    init_timer(&rs->timer, c->loop, retry_timer, call);
    call->retry = rs;
  }
  // Failing here is allowed after rs was created: fail goes through finish, which frees rs while
  // its timer is not yet armed.
  if (!renew_msg(call)) return fail(call, {ENOMEM, DS_RESULT_ERRNO, 0});

  uint32_t delay;
  if (call->reregister) {
    delay = 0;
    call->reregister = 0;
  } else if (rs->retries == 0) {
    delay = kFirstDelay;
  } else {
    // rs->delay holds the previous delay. Taking the max with kFirstDelay keeps a 0 from a
    // re-registration from stalling the doubling.
    delay = std::min(2 * std::max(rs->delay, kFirstDelay), kMaxDelay);
  }
  rs->delay = delay;
  rs->next_send = now + delay;
  // The timer sleeps at most one tick, and retry_timer re-arms it until next_send. retries counts
  // scheduled retries, so the first is logged as #1.
  mod_timer(&rs->timer, real_ms(c, std::min(delay, kTick)));
  rs->retries++;
  qov_log(QOV_LOG_WARN, "Scheduled retry #%u in %ldms", rs->retries, long(delay));
}

// The completion of a request message. On the loop.
void on_response(qov_rpc_msg *req) {
  // inflight is cleared first, so a cancel from ds_call_wait_for_result never targets a completed
  // message. A transport error keeps only its masked code.
  auto *call = static_cast<ds_call *>(req->priv);
  call->inflight = nullptr;
  if (req->error) return handle_error(call, {req->error & QOV_RPC_ERROR_MASK, DS_RESULT_TRANSPORT, 1});
  qov_rpc_msg *r = req->reply;
  if (r->size < DS_REPLY_HDR_SIZE) {
    qov_log(QOV_LOG_WARN, "Response is too short: %u", r->size);
    return handle_error(call, kProtoError);
  }
  uint32_t status = get32(r->buf, DS_OFF_STATUS);
  // The result is reset so that the asserts below can tell whether a handler that returned false
  // recorded its reason.
  call->result = {};
  if (status != 0) {
    ds_call_result res = {status, DS_RESULT_STATUS, 1};
    // A failure handler returning true keeps the server status. Returning false replaces it with
    // the handler's own result, such as kProtoError from too_short.
    if (call->on_fail_reply && !call->on_fail_reply(call, r)) {
      QOV_ASSERT(call->result.kind != DS_RESULT_NONE);
      res = call->result;
    }
    return handle_error(call, res);
  }
  // Without a handler, a zero status is success. A handler returning false turns the reply into an
  // error that goes through the normal retry decision.
  if (!call->on_reply || call->on_reply(call, r)) return finish(call, DS_CALL_DONE);
  QOV_ASSERT(call->result.kind != DS_RESULT_NONE);
  handle_error(call, call->result);
}

// Resolves the target, takes a connection and sends. On the loop.
void send_attempt(ds_call *call) {
  ds_client *c = call->client;
  // Resolution runs only while no address is held, that is, on the first attempt and after
  // handle_error cleared it. A locate failure becomes an errno result and is retried only when it
  // is EAGAIN.
  if (addr_empty(call->resolved)) {
    if (call->target.kind == DS_TARGET_VDISK) {
      int rc = c->locate(c->ctx, call->target.vdisk_index, &call->resolved);
      if (rc < 0) {
        call->resolved = {};
        return handle_error(call, {uint32_t(-rc), DS_RESULT_ERRNO, 0});
      }
    } else if (call->target.kind == DS_TARGET_HOST) {
      call->resolved = call->target.addr;
    } else {
      qov_bug_at(__FILE__, __LINE__, "resolve_target_host", "unknown target kind");
    }
  }
  // A connection left from an earlier attempt goes back to the pool before a new one is taken.
  if (call->conn) {
    tuvo_conn_pool_put_conn(call->conn);
    call->conn = nullptr;
  }
  // Each attempt passes a fresh random 32-bit key to the pool along with the address and the
  // endpoint description.
  uint32_t key = uint32_t(qov_rng_next_u64(&c->rng));
  int rc = tuvo_conn_pool_get_conn(c->pool, &call->resolved, &key, sizeof(key), &ds_conn_ep_desc, &call->conn);
  if (rc < 0) {
    call->conn = nullptr;
    return handle_error(call, {uint32_t(-rc), DS_RESULT_ERRNO, 0});
  }
  qov_rpc_msg *m = call->msg;
  // The timeout travels in a 16-bit field; ds_call_set_call_timeout bounds it by
  // DS_CALL_MAX_TIMEOUT.
  m->timeout = uint16_t(call->timeout_ms);
  m->complete = on_response;
  // Set before sending, so a cancel issued while waiting can reach this message.
  call->inflight = m;
  tuvo_conn_send_call(call->conn, m);
}

// The job that ds_call_send queues onto the client's loop.
void send_job(void *arg) { send_attempt(static_cast<ds_call *>(arg)); }

// ---- Endpoint operations --------------------------------------------------------------

// Bulk replies (READ, REPLICATE, GETXATTR) are read straight into the
// caller's buffer: the message keeps the reply head, its data part is the
// buffer. Anything else, or a reply shorter than the head, goes to a
// message of the library's.
qov_rpc_msg *ds_call_create_resp(qov_rpc_ep *, qov_rpc_msg *req, const void *hdr) {
  // Reply types are the request type plus one. Returning null leaves allocation to the library:
  // for other types, for calls without reply_hdr, and for replies shorter than the head, such as a
  // bare failure reply.
  uint32_t type = get32(hdr, QOV_RPC_OFF_TYPE);
  if (type != DS_READ + 1 && type != DS_REPLICATE + 1 && type != DS_GETXATTR + 1) return nullptr;
  auto *call = static_cast<ds_call *>(req->priv);
  QOV_ASSERT(call);
  uint32_t len = get32(hdr, QOV_RPC_OFF_LENGTH);
  if (call->reply_hdr == 0 || len < call->reply_hdr) return nullptr;
  qov_rpc_msg *m = qov_rpc_alloc_input_msg(call->reply_hdr);
  if (!m) return nullptr;
  // The message accepts at most the head plus the caller's buffer. For example, with reply_hdr 64
  // and bulk_len 4096, an announced length of 1000 gives size 1000, while 10000 gives 4160.
  m->size = uint32_t(std::min<uint64_t>(len, call->reply_hdr + call->bulk_len));
  m->get_chunk = resp_chunk;
  m->priv = call;
  return m;
}

// Endpoint parameters for data-server connections; max_msg_size is the same limit that msg_start
// enforces.
const qov_rpc_params kDsParams = {
    .alloc_hdr_size = QOV_RPC_HDR_SIZE,
    .max_msg_size = DS_MAX_MSG_SIZE,
    .connect_timeout = 5000,
    .holddown_timeout = 50,
    .response_timeout = 60000,
    .max_conn_retry = 1,
    .flags = 0,
};

constexpr qov_rpc_ops kDsOps = tuvo_conn_client_ops(ds_call_create_resp);

// ---- Reply handlers -------------------------------------------------------------------

bool too_short(ds_call *call, qov_rpc_msg *r, uint32_t need) {
  // On a short reply, records kProtoError and returns true, so the handler returns false and
  // on_response passes the result to handle_error.
  if (r->size >= need) return false;
  qov_log(QOV_LOG_WARN, "Response is too short: %u", r->size);
  call->result = kProtoError;
  return true;
}

bool more_than_expected(ds_call *call, uint64_t got, uint64_t max, const char *what = "Received") {
  // Rejects a count from the server above what the caller's buffer or request allows, before any
  // data is copied.
  if (got <= max) return false;
  qov_log(QOV_LOG_WARN, "%s more data than expected: %lu > %lu", what, (unsigned long)got, (unsigned long)max);
  call->result = kProtoError;
  return true;
}

// The `n` data bytes that follow a bulk reply's head of `hdr` bytes must
// all have arrived: a short reply would hand back stale buffer bytes. A
// reply in a message of the library's (never made for these types unless
// our allocation failed) is copied out of it.
bool bulk_received(ds_call *call, qov_rpc_msg *r, uint32_t hdr, uint64_t n) {
  // hdr + n is computed in 64 bits. For example, a READ with n 4096 needs r->size of at least
  // DS_READ_REPLY_HDR + 4096. Data read through resp_chunk is already in call->bulk; otherwise it
  // is copied from the library's buffer.
  if (hdr + n > r->size) {
    qov_log(QOV_LOG_WARN, "Response is shorter than its data: %u < %lu", r->size, (unsigned long)(hdr + n));
    call->result = kProtoError;
    return false;
  }
  if (r->get_chunk != resp_chunk && n) memcpy(call->bulk, static_cast<uint8_t *>(r->buf) + hdr, n);
  return true;
}

// Holds the out-pointers of ds_read_async and the requested length that bounds the reply's count.
struct read_ctx {
  uint32_t *bytes_read;
  bool *eof;
  ds_wcc_post *post;
  uint32_t length;
};

// The count is checked against the request before the data check, so an oversized count is
// rejected without touching the caller's buffer; the outputs are written only after both checks
// pass.
bool read_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<read_ctx>(call);
  if (too_short(call, r, DS_READ_REPLY_HDR)) return false;
  uint32_t n = get32(r->buf, DS_READ_REPLY_OFF_COUNT);
  if (more_than_expected(call, n, h->length)) return false;
  if (!bulk_received(call, r, DS_READ_REPLY_HDR, n)) return false;
  *h->bytes_read = n;
  *h->eof = get32(r->buf, DS_READ_REPLY_OFF_FLAGS) & DS_READ_FLAG_EOF;  // u16 flags, u16 zero
  if (h->post) ds_wcc_post_decode(static_cast<uint8_t *>(r->buf) + DS_READ_REPLY_OFF_POST, h->post);
  return true;
}

// Keeps the server status and still decodes the post-operation attributes when the failure reply
// is long enough.
bool read_fail_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<read_ctx>(call);
  if (r->size >= DS_READ_FAIL_SIZE && h->post)
    ds_wcc_post_decode(static_cast<uint8_t *>(r->buf) + DS_READ_REPLY_OFF_POST, h->post);
  return true;
}

// Shared by WRITE, COMMIT and SETATTR: unused pointers are null, and length is 0 outside WRITE.
struct write_ctx {
  uint32_t *bytes_written;
  uint64_t *epoch;
  ds_wcc_data *wcc;
  uint32_t length;
};

// The written count may fall short of length but never exceed it; epoch and wcc are optional
// outputs.
bool write_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<write_ctx>(call);
  if (too_short(call, r, DS_WRITE_REPLY_SIZE)) return false;
  uint32_t n = get32(r->buf, DS_WRITE_REPLY_OFF_WRITTEN);
  if (more_than_expected(call, n, h->length, "Written")) return false;
  *h->bytes_written = n;
  if (h->epoch) *h->epoch = get64(r->buf, DS_WRITE_REPLY_OFF_EPOCH);
  if (h->wcc) ds_wcc_data_decode(static_cast<uint8_t *>(r->buf) + DS_WRITE_REPLY_OFF_WCC, h->wcc);
  return true;
}

// WRITE, COMMIT and SETATTR failures: the wcc block when it is there.
bool wcc_fail_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<write_ctx>(call);
  if (r->size >= DS_WCC_FAIL_SIZE && h->wcc)
    ds_wcc_data_decode(static_cast<uint8_t *>(r->buf) + DS_WCC_REPLY_OFF_WCC, h->wcc);
  return true;
}

// Decodes the optional epoch and wcc data from a successful COMMIT reply.
bool commit_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<write_ctx>(call);
  if (too_short(call, r, DS_COMMIT_REPLY_SIZE)) return false;
  if (h->epoch) *h->epoch = get64(r->buf, DS_COMMIT_REPLY_OFF_EPOCH);
  if (h->wcc) ds_wcc_data_decode(static_cast<uint8_t *>(r->buf) + DS_COMMIT_REPLY_OFF_WCC, h->wcc);
  return true;
}

// Only the optional wcc data is taken from a successful SETATTR reply.
bool setattr_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<write_ctx>(call);
  if (too_short(call, r, DS_SETATTR_REPLY_SIZE)) return false;
  if (h->wcc) ds_wcc_data_decode(static_cast<uint8_t *>(r->buf) + DS_WCC_REPLY_OFF_WCC, h->wcc);
  return true;
}

// create_reply accepts a null attrs, but getattr_reply decodes unconditionally, so
// ds_get_attrs_async needs a non-null one.
struct attrs_ctx {
  ds_wire_attrs *attrs;
};

bool create_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<attrs_ctx>(call);
  if (too_short(call, r, DS_CREATE_REPLY_SIZE)) return false;
  if (h->attrs) ds_wire_attrs_decode(static_cast<uint8_t *>(r->buf) + DS_CREATE_REPLY_OFF_ATTRS, h->attrs);
  return true;
}

bool getattr_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<attrs_ctx>(call);
  if (too_short(call, r, DS_GETATTR_REPLY_SIZE)) return false;
  ds_wire_attrs_decode(static_cast<uint8_t *>(r->buf) + DS_GETATTR_REPLY_OFF_ATTRS, h->attrs);
  return true;
}

// buf_size bounds the value length the server may report.
struct getxattr_ctx {
  uint32_t *value_len;
  uint32_t buf_size;
};

bool getxattr_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<getxattr_ctx>(call);
  if (too_short(call, r, DS_GETXATTR_REPLY_HDR)) return false;
  uint32_t n = get32(r->buf, DS_GETXATTR_REPLY_OFF_LEN);
  if (more_than_expected(call, n, h->buf_size)) return false;
  if (!bulk_received(call, r, DS_GETXATTR_REPLY_HDR, n)) return false;
  *h->value_len = n;
  return true;
}

// A bare failure reply is accepted as is. A longer one must hold the getxattr head, whose length
// field goes to value_len when that is given.
bool getxattr_fail_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<getxattr_ctx>(call);
  if (r->size == DS_REPLY_HDR_SIZE) return true;
  if (too_short(call, r, DS_GETXATTR_REPLY_HDR)) return false;
  if (h->value_len) *h->value_len = get32(r->buf, DS_GETXATTR_REPLY_OFF_LEN);
  return true;
}

struct listxattrs_ctx {
  ds_xattr_name_fn fn;
  void *ctx;
};

// Calls fn once per NUL-terminated name after the head and stops early when fn returns false. The
// bound is the smaller of size and buf_size. For example, name bytes a\0bc\0d yield a and bc, and
// the trailing d is dropped.
bool listxattrs_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<listxattrs_ctx>(call);
  if (too_short(call, r, DS_LISTXATTRS_REPLY_HDR)) return false;
  // Library messages of these replies are contiguous.
  const char *p = static_cast<const char *>(r->buf) + DS_LISTXATTRS_REPLY_OFF_NAMES;
  const char *end = static_cast<const char *>(r->buf) + std::min(r->size, r->buf_size);
  while (p < end) {
    auto *nul = static_cast<const char *>(memchr(p, 0, size_t(end - p)));
    if (!nul) break;  // bytes after the last NUL are no name
    if (!h->fn(p, h->ctx)) break;
    p = nul + 1;
  }
  return true;
}

struct usage_ctx {
  ds_vdisk_usage *usage;
  bool *no_limits;
};

// usage and no_limits are written unconditionally, so both must be non-null.
bool usage_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<usage_ctx>(call);
  if (too_short(call, r, DS_USAGE_REPLY_SIZE)) return false;
  ds_vdisk_usage_decode(static_cast<uint8_t *>(r->buf) + DS_USAGE_REPLY_OFF_USAGE, h->usage);
  *h->no_limits = get32(r->buf, DS_USAGE_REPLY_OFF_FLAGS) & DS_USAGE_NO_LIMITS;
  return true;
}

struct replicate_ctx {
  uint32_t *count;
  uint64_t *cookie;
  uint32_t *ticket;
};

// The count is scaled to bytes in 64 bits; those bytes must fit the caller's buffer and must have
// fully arrived. On success, count and cookie are always written, and ticket only when given.
bool replicate_reply(ds_call *call, qov_rpc_msg *r) {
  auto *h = hctx<replicate_ctx>(call);
  if (too_short(call, r, DS_REPLICATE_REPLY_HDR)) return false;
  uint32_t count = get32(r->buf, DS_REPLICATE_REPLY_OFF_COUNT);
  uint64_t bytes = uint64_t(count) * DS_REPLICATED_CHANGE_SIZE;
  if (more_than_expected(call, bytes, call->bulk_len)) return false;
  if (!bulk_received(call, r, DS_REPLICATE_REPLY_HDR, bytes)) return false;
  *h->count = count;
  *h->cookie = get64(r->buf, DS_REPLICATE_REPLY_OFF_COOKIE);
  if (h->ticket) *h->ticket = get32(r->buf, DS_REPLICATE_REPLY_OFF_TICKET);
  return true;
}

// on_reply runs on a zero status and on_fail_reply on a nonzero one. A null handler accepts the
// status as it is.
void set_handlers(ds_call *call, ds_reply_fn ok, ds_reply_fn failed) {
  call->on_reply = ok;
  call->on_fail_reply = failed;
}

}  // namespace

// The endpoint description that send_attempt passes to the pool for every data-server connection.
const tuvo_conn_ep_desc ds_conn_ep_desc = {&kDsParams, &kDsOps};

// ---- Client ------------------------------------------------------------------------------

int ds_client_create(tuvo_conn_pool *pool, uint64_t client_id, ds_epoch_fn get_epoch, void *epoch_ctx,
                     qov_process *loop, ds_client **out, void *ctx, ds_locate_fn locate,
                     ds_report_fn report_vdisk_unmounted, ds_report_fn report_host_unreachable) {
  // The epoch is read before anything is allocated. A negative result from get_epoch is returned
  // unchanged, and *out is then not written. time_scale starts at 1, which is real time.
  uint32_t epoch = 0;
  int rc = get_epoch(epoch_ctx, &epoch);
  if (rc < 0) return rc;
  auto *c = new ds_client{};
  c->pool = pool;
  c->ctx = ctx;
  c->locate = locate;
  c->report_vdisk_unmounted = report_vdisk_unmounted;
  c->report_host_unreachable = report_host_unreachable;
  c->id = client_id;
  c->epoch = epoch;
  c->get_epoch = get_epoch;
  c->epoch_ctx = epoch_ctx;
  c->loop = loop;
  qov_rng_seed_random(&c->rng);
  c->time_scale = 1;
  *out = c;
  return 0;
}

void ds_client_destroy(ds_client *client) { delete client; }

// ---- Call life cycle ------------------------------------------------------------------------

void ds_call_init(ds_call *call, ds_client *client, uint32_t retry_ms, const ds_call_target *target) {
  *call = ds_call{};
  // The whole call is reset first, so no result, message, retry state or name survives from
  // earlier use.
  call->client = client;
  call->retry_ms = retry_ms;
  call->target = *target;
  call->timeout_ms = DS_CALL_DEFAULT_TIMEOUT;
  // Coroutine mode needs the waiter on the client's loop: completion and
  // waiter then share one thread and a coroutine event suffices.
  if (qov_in_coroutine() && qov_current_process() == client->loop) {
    // The coroutine context reference is held until ds_call_fini.
    call->co_mode = true;
    call->cctx = qov_co_cctx();
    if (call->cctx) qov_cctx_get(call->cctx);
  } else {
    // Thread mode waits on this mutex and condition variable, which ds_call_fini destroys.
    QOV_ASSERT(pthread_mutex_init(&call->mutex, nullptr) == 0);
    QOV_ASSERT(pthread_cond_init(&call->cond, nullptr) == 0);
  }
}

// Tokens apply only to thread-mode calls and must be set before sending; coroutine calls follow
// their context instead.
void ds_call_make_cancellable(ds_call *call, const tuvo_cancel_token *token) {
  QOV_ASSERT(!call->co_mode && call->state == DS_CALL_IDLE);
  call->token = token;
}

void ds_call_set_call_timeout(ds_call *call, uint32_t ms) {
  QOV_ASSERT(ms <= DS_CALL_MAX_TIMEOUT);
  call->timeout_ms = ms;
}

void ds_call_send(ds_call *call) {
  QOV_ASSERT(call->state == DS_CALL_IDLE);
  // The state is set to in flight before queuing, because the job may run on the loop and reach
  // finish before this returns.
  call->state = DS_CALL_IN_FLIGHT;
  if (qov_call_in_job(call->client->loop, send_job, call) < 0) {
    // The loop is shutting down: nothing will ever answer.
    qov_free_msg(call->msg);
    call->msg = nullptr;
    // fail_unsent sets the failed state, so a following wait returns at once.
    fail_unsent(call, ESHUTDOWN);
  }
}

void ds_call_wait_for_result(ds_call *call) {
  // Thread mode: the state is rechecked under the mutex after every wake, so spurious wakeups are
  // harmless.
  if (!call->co_mode) {
    pthread_mutex_lock(&call->mutex);
    while (call->state == DS_CALL_IN_FLIGHT) pthread_cond_wait(&call->cond, &call->mutex);
    pthread_mutex_unlock(&call->mutex);
    return;
  }
  // The event lives on this coroutine's stack and is published in call->waiter for finish to set.
  // waiter is cleared before the event is finalized.
  qov_co_event ev;
  qov_co_event_init(&ev);
  call->waiter = &ev;
  bool cancel_sent = false;
  while (call->state == DS_CALL_IN_FLIGHT) {
    if (!cancel_sent && call->cctx && qov_cctx_err(call->cctx)) {
      // Once: the request in flight ends with a cancelled transport error
      // and failure handling turns that into ECANCELED; between attempts
      // the retry timer does.
      cancel_sent = true;
      if (call->inflight) qov_rpc_cancel(call->inflight);
      continue;
    }
    // Until the cancel is sent, the cancellable wait is used so that a context error can wake this
    // loop; after that, the plain wait is used.
    if (cancel_sent)
      qov_co_event_wait(&ev);
    else
      qov_co_event_wait_cancellable(&ev, nullptr);
  }
  call->waiter = nullptr;
  qov_co_event_fini(&ev);
}

// Required after every init, whatever the outcome. It returns the connection that a finished call
// keeps and releases either the context reference or the pthread objects.
void ds_call_fini(ds_call *call) {
  QOV_ASSERT(call->state != DS_CALL_IN_FLIGHT);
  if (call->conn) tuvo_conn_pool_put_conn(call->conn);
  call->conn = nullptr;
  qov_free_msg(call->msg);  // a writer that never sent
  call->msg = nullptr;
  if (call->co_mode) {
    if (call->cctx) qov_cctx_put(call->cctx);
    call->cctx = nullptr;
  } else {
    QOV_ASSERT(pthread_cond_destroy(&call->cond) == 0);
    QOV_ASSERT(pthread_mutex_destroy(&call->mutex) == 0);
  }
}

// ---- Results ----------------------------------------------------------------------------------

void ds_call_format_error(const ds_call *call, char *buf, size_t size) {
  QOV_ASSERT(call->state == DS_CALL_FAILED);
  format_error(call, buf, size);
}

// Only EAGAIN among errno results and three statuses are retryable. Transport results, and
// anything of another kind, defer to qov_rpc_error_is_retryable.
bool ds_result_is_retryable(const ds_call_result *r) {
  switch (r->kind) {
    case DS_RESULT_ERRNO: return r->code == EAGAIN;
    case DS_RESULT_STATUS:
      return r->code == DS_ERR_EPOCH_UNKNOWN || r->code == DS_ERR_NOT_MOUNTED || r->code == DS_ERR_DELAY;
    default: return qov_rpc_error_is_retryable(r->code);
  }
}

bool ds_call_is_retryable(const ds_call *call) {
  QOV_ASSERT(call->state == DS_CALL_FAILED);
  return ds_result_is_retryable(&call->result);
}

// Only cancellations made on this side count: ECANCELED as an errno result with remote 0.
bool ds_call_is_cancelled(const ds_call *call) {
  QOV_ASSERT(call->state == DS_CALL_FAILED);
  const ds_call_result &r = call->result;
  return r.code == ECANCELED && r.kind == DS_RESULT_ERRNO && r.remote == 0;
}

// A cancellation always overrides. Otherwise the first failure fills an empty aggregate, and a
// later failure replaces it only while it is retryable. For example, EAGAIN, then a NOENT status,
// then EAGAIN leaves NOENT.
void ds_call_merge_result(const ds_call *call, ds_call_result *agg) {
  if (call->state != DS_CALL_FAILED) return;
  if (ds_call_is_cancelled(call) || agg->kind == DS_RESULT_NONE || ds_result_is_retryable(agg))
    *agg = call->result;
}

// Errno results pass through, and no result or status 0 means success. Retryable transport results
// and statuses become EAGAIN, other transport results become EIO, and other statuses go through
// ds_status_errno.
int ds_call2posix_error(const ds_call_result *r) {
  switch (r->kind) {
    case DS_RESULT_NONE: return 0;
    case DS_RESULT_ERRNO: return int(r->code);
    case DS_RESULT_TRANSPORT: return ds_result_is_retryable(r) ? EAGAIN : EIO;
    case DS_RESULT_STATUS:
      if (r->code == 0) return 0;
      return ds_result_is_retryable(r) ? EAGAIN : ds_status_errno(r->code);
  }
  QOV_BUG();
}

// ---- Request writers -------------------------------------------------------------------------

void ds_noop_async(ds_call *call) {
  // A head-only request. If the message cannot be built, the call is already failed and the send
  // is skipped.
  if (msg_start(call, __func__, DS_NOOP, DS_REQ_HDR_SIZE, nullptr, 0)) ds_call_send(call);
}

namespace {

// Clamping the head to UINT32_MAX keeps a huge count from wrapping, so msg_start fails it with
// EMSGSIZE.
void mount_request(ds_call *call, const char *name, uint32_t type, const uint64_t *ids, uint32_t count) {
  uint8_t *p = msg_start(call, name, type, uint32_t(std::min<uint64_t>(DS_MOUNT_HDR_SIZE + 8ull * count, UINT32_MAX)),
                         nullptr, 0);
  if (!p) return;
  put32(p, DS_MOUNT_OFF_COUNT, count);
  if (count) memcpy(p + DS_MOUNT_OFF_IDS, ids, 8ull * count);  // an empty list may come without ids
  ds_call_send(call);
}

}  // namespace

void ds_mount_vdisk_async(ds_call *call, const uint64_t *vdisk_ids, uint32_t count) {
  mount_request(call, __func__, DS_MOUNT, vdisk_ids, count);
}

void ds_unmount_vdisk_async(ds_call *call, const uint64_t *vdisk_ids, uint32_t count) {
  mount_request(call, __func__, DS_UNMOUNT, vdisk_ids, count);
}

void ds_remove_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds) {
  // A head-only per-file request with no reply handler, so any zero status is success.
  if (file_msg_start(call, __func__, DS_REMOVE, DS_FILE_HDR_SIZE, vdisk, file, creds)) ds_call_send(call);
}

void ds_read_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds, uint64_t offset,
                   void *buf, uint32_t length, uint32_t *bytes_read, bool *eof, ds_wcc_post *post) {
  // post is invalidated first, so it is only valid when a reply filled it.
  if (post) post->valid = 0;
  uint8_t *p = file_msg_start(call, __func__, DS_READ, DS_READ_REQ_SIZE, vdisk, file, creds);
  if (!p) return;
  // The whole reply, head plus up to length data bytes, must fit in one message. The request is
  // already built at this point, so its message is freed before failing.
  if (DS_READ_REPLY_HDR + uint64_t(length) > DS_MAX_MSG_SIZE) {
    qov_free_msg(call->msg);
    call->msg = nullptr;
    return fail_unsent(call, EMSGSIZE);
  }
  put64(p, DS_READ_OFF_OFFSET, offset);
  put32(p, DS_READ_OFF_LENGTH, length);
  // The reply's data goes to the caller's buffer (bulk reply).
  call->bulk = buf;
  call->bulk_len = length;
  call->reply_hdr = DS_READ_REPLY_HDR;
  *hctx<read_ctx>(call) = {bytes_read, eof, post, length};
  set_handlers(call, read_reply, read_fail_reply);
  ds_call_send(call);
}

void ds_write_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds, uint64_t offset,
                    const void *buf, uint32_t length, uint8_t sync, uint32_t *bytes_written, uint64_t *epoch,
                    ds_wcc_data *wcc) {
  // The wcc parts are invalidated first, and the caller's buffer is sent as the data part after
  // the head.
  if (wcc) wcc->pre.valid = wcc->post.valid = 0;
  uint8_t *p = file_msg_start(call, __func__, DS_WRITE, DS_WRITE_HDR_SIZE, vdisk, file, creds, buf, length);
  if (!p) return;
  put32(p, DS_WRITE_OFF_FLAGS, sync ? DS_WRITE_FLAG_SYNC : 0);
  put64(p, DS_WRITE_OFF_OFFSET, offset);
  put32(p, DS_WRITE_OFF_LENGTH, length);
  *hctx<write_ctx>(call) = {bytes_written, epoch, wcc, length};
  set_handlers(call, write_reply, wcc_fail_reply);
  ds_call_send(call);
}

void ds_commit_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds, uint64_t *epoch,
                     ds_wcc_data *wcc) {
  // The wcc parts are invalidated first, so they are only valid once a reply decoded them.
  if (wcc) wcc->pre.valid = wcc->post.valid = 0;
  if (!file_msg_start(call, __func__, DS_COMMIT, DS_FILE_HDR_SIZE, vdisk, file, creds)) return;
  *hctx<write_ctx>(call) = {nullptr, epoch, wcc, 0};
  set_handlers(call, commit_reply, wcc_fail_reply);
  ds_call_send(call);
}

void ds_create_file_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                          uint64_t md_ino, const uint8_t ref_tail[24], const ds_wire_set_attrs *set,
                          ds_wire_attrs *attrs) {
  // ref_tail is copied as DS_CREATE_REF_TAIL_SIZE bytes, and attrs is optional.
  uint8_t *p = file_msg_start(call, __func__, DS_CREATE, DS_CREATE_REQ_SIZE, vdisk, file, creds);
  if (!p) return;
  put64(p, DS_CREATE_OFF_INO, md_ino);
  memcpy(p + DS_CREATE_OFF_REF_TAIL, ref_tail, DS_CREATE_REF_TAIL_SIZE);
  ds_wire_set_attrs_encode(set, p + DS_CREATE_OFF_ATTRS);
  *hctx<attrs_ctx>(call) = {attrs};
  set_handlers(call, create_reply, nullptr);
  ds_call_send(call);
}

void ds_get_attrs_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        ds_wire_attrs *attrs) {
  // attrs must be non-null, because getattr_reply decodes into it unconditionally.
  if (!file_msg_start(call, __func__, DS_GETATTR, DS_FILE_HDR_SIZE, vdisk, file, creds)) return;
  *hctx<attrs_ctx>(call) = {attrs};
  set_handlers(call, getattr_reply, nullptr);
  ds_call_send(call);
}

void ds_set_attrs_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        const ds_wire_set_attrs *set, const uint8_t *guard, ds_wcc_data *wcc) {
  // The guard is optional; without it, its bytes stay zero from alloc_req_msg.
  if (wcc) wcc->pre.valid = wcc->post.valid = 0;
  uint8_t *p = file_msg_start(call, __func__, DS_SETATTR, DS_SETATTR_REQ_SIZE, vdisk, file, creds);
  if (!p) return;
  ds_wire_set_attrs_encode(set, p + DS_SETATTR_OFF_ATTRS);
  if (guard) memcpy(p + DS_SETATTR_OFF_GUARD, guard, DS_SETATTR_GUARD_SIZE);
  *hctx<write_ctx>(call) = {nullptr, nullptr, wcc, 0};
  set_handlers(call, setattr_reply, wcc_fail_reply);
  ds_call_send(call);
}

void ds_list_xattrs(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                    ds_xattr_name_fn fn, void *ctx) {
  // The reply's names are passed to fn by listxattrs_reply; the request asks for at most
  // DS_LISTXATTRS_LIMIT.
  uint8_t *p = file_msg_start(call, __func__, DS_LISTXATTRS, DS_LISTXATTRS_REQ_SIZE, vdisk, file, creds);
  if (!p) return;
  put32(p, DS_LISTXATTRS_OFF_LIMIT, DS_LISTXATTRS_LIMIT);
  *hctx<listxattrs_ctx>(call) = {fn, ctx};
  set_handlers(call, listxattrs_reply, nullptr);
  ds_call_send(call);
}

void ds_get_xattr_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        const char *name, void *buf, uint32_t buf_size, uint32_t *value_len) {
  // The name is sent with its NUL. Clamping the head to DS_MAX_MSG_SIZE + 1 keeps a huge name from
  // wrapping the 32-bit head and lets msg_start fail it with EMSGSIZE.
  uint64_t name_len = strlen(name) + 1;
  uint8_t *p = file_msg_start(call, __func__, DS_GETXATTR, uint32_t(std::min<uint64_t>(
                                  DS_GETXATTR_HDR_SIZE + name_len, DS_MAX_MSG_SIZE + 1)),
                              vdisk, file, creds);
  if (!p) return;
  // Asks for at most the caller's buffer plus the reply head, capped at the message size limit.
  put32(p, DS_GETXATTR_OFF_LIMIT,
        uint32_t(std::min<uint64_t>(uint64_t(buf_size) + DS_GETXATTR_REPLY_HDR, DS_MAX_MSG_SIZE)));
  memcpy(p + DS_GETXATTR_OFF_NAME, name, name_len);
  call->bulk = buf;
  call->bulk_len = buf_size;
  call->reply_hdr = DS_GETXATTR_REPLY_HDR;
  *hctx<getxattr_ctx>(call) = {value_len, buf_size};
  set_handlers(call, getxattr_reply, getxattr_fail_reply);
  ds_call_send(call);
}

void ds_set_xattr_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        const char *name, const void *value, uint32_t value_len, uint16_t flags) {
  size_t name_len = strlen(name) + 1;
  // A too-long name fails before msg_start, so the idle check and the name it would set are done
  // here.
  if (name_len > DS_XATTR_NAME_MAX) {
    QOV_ASSERT(call->state == DS_CALL_IDLE && call->name == nullptr);
    call->name = __func__;
    return fail_unsent(call, E2BIG);
  }
  // The head includes the NUL-terminated name, and the value follows it as caller data.
  uint32_t head = DS_SETXATTR_HDR_SIZE + uint32_t(name_len);
  uint8_t *p = file_msg_start(call, __func__, DS_SETXATTR, head, vdisk, file, creds, value, value_len);
  if (!p) return;
  put16(p, DS_SETXATTR_OFF_FLAGS, flags);
  put32(p, DS_SETXATTR_OFF_NAME_LEN, uint32_t(name_len));
  put32(p, DS_SETXATTR_OFF_VALUE_LEN, value_len);
  memcpy(p + DS_SETXATTR_OFF_NAME, name, name_len);
  ds_call_send(call);
}

void ds_remove_xattr_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                           const char *name) {
  // The name is sent with its NUL; the clamp works as in ds_get_xattr_async.
  uint64_t name_len = strlen(name) + 1;
  uint8_t *p = file_msg_start(call, __func__, DS_REMOVEXATTR,
                              uint32_t(std::min<uint64_t>(DS_REMOVEXATTR_HDR_SIZE + name_len, DS_MAX_MSG_SIZE + 1)),
                              vdisk, file, creds);
  if (!p) return;
  memcpy(p + DS_REMOVEXATTR_OFF_NAME, name, name_len);
  ds_call_send(call);
}

void ds_modify_range_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                           uint32_t op, uint64_t offset, uint64_t length, uint32_t flags) {
  // No flags are accepted yet; callers must pass 0.
  QOV_ASSERT(flags == 0);
  uint8_t *p = file_msg_start(call, __func__, DS_MODRANGE, DS_MODRANGE_REQ_SIZE, vdisk, file, creds);
  if (!p) return;
  put32(p, DS_MODRANGE_OFF_OP, op);
  put64(p, DS_MODRANGE_OFF_OFFSET, offset);
  put64(p, DS_MODRANGE_OFF_LENGTH, length);
  ds_call_send(call);
}

void ds_vdisk_usage_ctl_async(ds_call *call, uint64_t vdisk_id, const ds_usage_limits *limits,
                              ds_vdisk_usage *usage, bool *no_limits) {
  // Without limits, the soft, hard and flag fields stay zero from alloc_req_msg.
  uint8_t *p = msg_start(call, __func__, DS_VDISK_USAGE_CTL, DS_USAGE_REQ_SIZE, nullptr, 0);
  if (!p) return;
  put64(p, DS_USAGE_OFF_VDISK, vdisk_id);
  if (limits) {
    put64(p, DS_USAGE_OFF_SOFT, limits->soft);
    put64(p, DS_USAGE_OFF_HARD, limits->hard);
    put32(p, DS_USAGE_OFF_FLAGS, DS_USAGE_SET_LIMITS);
  }
  *hctx<usage_ctx>(call) = {usage, no_limits};
  set_handlers(call, usage_reply, nullptr);
  ds_call_send(call);
}

void ds_replicate_async(ds_call *call, uint64_t vdisk_id, uint32_t wait_ms, void *buf, uint64_t buf_size,
                        uint32_t *count, uint64_t *cookie, uint32_t *ticket) {
  // buf receives the reply's data. *cookie is read into the request and, on success, replaced by
  // the reply's cookie.
  uint8_t *p = msg_start(call, __func__, DS_REPLICATE, DS_REPLICATE_REQ_SIZE, nullptr, 0);
  if (!p) return;
  put64(p, DS_REPLICATE_OFF_VDISK, vdisk_id);
  put32(p, DS_REPLICATE_OFF_WAIT, wait_ms);
  put32(p, DS_REPLICATE_OFF_LIMIT, uint32_t(std::min<uint64_t>(buf_size + DS_REPLICATE_REPLY_HDR, DS_MAX_MSG_SIZE)));
  put64(p, DS_REPLICATE_OFF_COOKIE, *cookie);
  call->bulk = buf;
  call->bulk_len = buf_size;
  call->reply_hdr = DS_REPLICATE_REPLY_HDR;
  *hctx<replicate_ctx>(call) = {count, cookie, ticket};
  set_handlers(call, replicate_reply, nullptr);
  ds_call_send(call);
}

void ds_repl_recovery_async(ds_call *call, uint64_t vdisk_id, uint32_t ticket, uint64_t offset, const void *buf,
                            uint32_t size, bool end_of_data) {
  // buf is sent as the data part after the head, and its size is also written into the head.
  uint8_t *p = msg_start(call, __func__, DS_REPL_RECOVERY, DS_RECOVERY_HDR_SIZE, buf, size);
  if (!p) return;
  put64(p, DS_RECOVERY_OFF_VDISK, vdisk_id);
  put32(p, DS_RECOVERY_OFF_TICKET, ticket);
  put32(p, DS_RECOVERY_OFF_EOD, end_of_data ? 1 : 0);
  put64(p, DS_RECOVERY_OFF_OFFSET, offset);
  put32(p, DS_RECOVERY_OFF_SIZE, size);
  ds_call_send(call);
}

void ds_test_async(ds_call *call, uint32_t op) {
  uint8_t *p = msg_start(call, __func__, DS_TEST, DS_TEST_REQ_SIZE, nullptr, 0);
  if (!p) return;
  put32(p, DS_TEST_OFF_OP, op);
  // The CRC covers DS_TEST_CRC_SPAN bytes starting at the op field, so op must be written before
  // it.
  put32(p, DS_TEST_OFF_CRC, qov_crc32(0, p + DS_TEST_OFF_OP, DS_TEST_CRC_SPAN));
  ds_call_send(call);
}

// ---- Fencing -------------------------------------------------------------------------------------

int ds_fence(ds_client *client, uint32_t count, uint32_t retry_ms, const tuvo_cancel_token *token) {
  // A zero count returns success without creating any call.
  qov_log(QOV_LOG_TRACE, "Fencing off %u vdisks", count);
  if (count == 0) return 0;
  // Being outside any coroutine makes every call thread-mode, so the waits below block on
  // condition variables.
  QOV_ASSERT(!qov_in_coroutine());
  auto *calls = new ds_call[count];
  // Every NOOP is sent before any wait, so the vDisks are contacted concurrently; call i targets
  // vDisk index i.
  for (uint32_t i = 0; i < count; i++) {
    ds_call_target t{};
    t.kind = DS_TARGET_VDISK;
    t.vdisk_index = uint16_t(i);
    ds_call_init(&calls[i], client, retry_ms, &t);
    if (token) ds_call_make_cancellable(&calls[i], token);
    ds_noop_async(&calls[i]);
  }
  ds_call_result agg{};
  // Waits in order, merges each result and finalizes the call right after.
  for (uint32_t i = 0; i < count; i++) {
    ds_call_wait_for_result(&calls[i]);
    ds_call_merge_result(&calls[i], &agg);
    ds_call_fini(&calls[i]);
  }
  delete[] calls;
  // Returns 0 or the negated errno of the merged result.
  return -ds_call2posix_error(&agg);
}
