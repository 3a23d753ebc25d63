// The data-server call engine: the client side of the data-server protocol
// (tuvo_ds_proto.h).
//
// A ds_client binds a connection pool, a client id and epoch, and the
// owner's callbacks that locate vDisks and receive reports. A ds_call is
// one logical request: a request writer builds it and sends it through the
// pool to the data server of its target; it is retried with back-off while
// the failure is retryable and the caller's retry time lasts; it finishes
// with a result the caller reads after ds_call_wait_for_result.
//
// States of a call (ds_call::state):
//   0 idle      --ds_call_send-->  1 in flight   (a writer's failed
//   allocation goes straight to 3)
//   1 in flight --reply accepted--> 2 succeeded
//               --failure handling, cancelled retry--> 3 failed
//   2, 3        --ds_call_fini--> gone
// Inside state 1 a call alternates between a message in flight and waiting
// for its retry timer.
//
// Retries: delays run 1000, 2000, 4000, ... 32000, 60000, 60000 ms; the
// resend after a re-registration (status 1) goes out at once with the
// register flag; the deadline (first retry + retry time) is tested from the
// second failure on; retry time 0 never retries, 0xffffffff has no deadline.
// The retry timer ticks at least once a second, so a cancelled call ends
// with ECANCELED within about a second between attempts.
//
// Bulk data (READ, WRITE, SETXATTR, REPL_RECOVERY requests; READ, GETXATTR
// and REPLICATE replies) is sent from and received into the caller's buffer,
// never copied into a message. A bulk reply is accepted only when its
// header and the count it declares were actually received.
//
// Invariants:
// (C1) Sending, replies, failure handling, retry timers and finishing run
//      on the client's event loop only. The waiter touches nothing of a
//      call in flight but its state (under the mutex in thread mode) and,
//      in coroutine mode, on the same loop, the message it cancels.
// (C2) Every path of a sent call ends in state 2 or 3 with a result.
// (C3) A process whose client epoch has been superseded ends itself (the
//      data server said status 2, or the epoch provider disagrees).
//
// Modes: a call initialised inside a coroutine of the client's loop waits
// as that coroutine (cancelled through its cancellable context); any other
// caller, a coroutine of another loop included, waits as a plain thread
// (cancelled through an optional token): a coroutine event may only be set
// from its own loop.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qov_io/co_sync.h"
#include "qov_io/process.h"
#include "qov_io/random.h"
#include "common/tuvo_cancel.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"

struct qov_cctx;
struct qov_rpc_msg;

#define DS_RETRY_FOREVER 0xffffffffu
#define DS_CALL_DEFAULT_TIMEOUT 30000u
#define DS_CALL_MAX_TIMEOUT 60000u

// Which data server serves `vdisk_index` now. 0 with *out set, or -errno
// (-EAGAIN is retried).
typedef int (*ds_locate_fn)(void *ctx, uint16_t vdisk_index, tuvo_rpc_addr *out);
typedef void (*ds_report_fn)(void *ctx, uint16_t vdisk_index, uint64_t host_id);
// The current client epoch. 0 or -errno.
typedef int (*ds_epoch_fn)(void *ctx, uint32_t *epoch);
// LISTXATTRS: one name; true to go on.
typedef bool (*ds_xattr_name_fn)(const char *name, void *ctx);

// Owned by its creator; the pool is borrowed and must outlive it.
struct ds_client {
  tuvo_conn_pool *pool;
  void *ctx;  // of the callbacks below
  ds_locate_fn locate;
  ds_report_fn report_vdisk_unmounted;   // required for vDisk-index targets
  ds_report_fn report_host_unreachable;  // may be NULL
  uint64_t id;
  uint32_t epoch;  // read once, at creation
  ds_epoch_fn get_epoch;
  void *epoch_ctx;
  qov_process *loop;
  qov_rng rng;  // connection keys; loop only
  // Test hook: virtual milliseconds per real millisecond of the retry
  // clock (1 in production). Logged delays stay the same.
  uint32_t time_scale;
};

enum ds_target_kind : uint32_t { DS_TARGET_VDISK = 0, DS_TARGET_HOST = 1 };

struct ds_call_target {
  uint32_t kind;          // ds_target_kind
  uint16_t vdisk_index;   // DS_TARGET_VDISK: resolved before every attempt
  tuvo_rpc_addr addr;     // DS_TARGET_HOST
};

enum ds_result_kind : uint32_t {
  DS_RESULT_NONE = 0,
  DS_RESULT_TRANSPORT = 1,  // an RPC engine code
  DS_RESULT_ERRNO = 2,      // a local positive errno
  DS_RESULT_STATUS = 3,     // a data-server status
};

struct ds_call_result {
  uint32_t code;
  uint32_t kind;    // ds_result_kind
  uint32_t remote;  // 1: the error came from the peer side
};

enum ds_call_state : uint32_t { DS_CALL_IDLE = 0, DS_CALL_IN_FLIGHT = 1, DS_CALL_DONE = 2, DS_CALL_FAILED = 3 };

struct ds_call;
struct ds_retry_state;
// Reply handlers of a writer: true accepts (success) or keeps the status
// (failure reply); false means the handler set call->result itself.
typedef bool (*ds_reply_fn)(ds_call *call, qov_rpc_msg *reply);

// Caller-owned (usually on its stack); never copied after ds_call_init.
struct ds_call {
  uint32_t state;  // ds_call_state
  ds_call_result result;
  ds_reply_fn on_reply;
  ds_reply_fn on_fail_reply;
  const char *name;  // the writer's name
  ds_call_target target;
  tuvo_rpc_addr resolved;  // all zero while unresolved
  tuvo_conn *conn;         // of the current attempt
  uint32_t timeout_ms;
  uint32_t retry_ms;
  ds_client *client;
  ds_retry_state *retry;
  uint8_t reregister;
  // The request: its own head bytes, then the caller's bulk data, then the
  // zero fill up to `msg_size`. Bulk replies: `reply_hdr` bytes in the
  // message, the data in `bulk`.
  qov_rpc_msg *msg;
  uint32_t head_size;
  uint32_t msg_size;
  void *bulk;
  uint64_t bulk_len;
  bool bulk_out;       // the bulk data belongs to the request
  uint32_t reply_hdr;
  alignas(8) uint8_t hctx[32];  // the writer's out-pointers
  // Waiting. Thread mode: token, mutex, cond. Coroutine mode: cctx, event.
  bool co_mode;
  const tuvo_cancel_token *token;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  qov_cctx *cctx;
  qov_co_event *waiter;
  qov_rpc_msg *inflight;
};

// ---- Client -----------------------------------------------------------------------

// Reads the epoch once through the provider. 0 with *out owned by the
// caller, or the provider's error (nothing created).
int ds_client_create(tuvo_conn_pool *pool, uint64_t client_id, ds_epoch_fn get_epoch, void *epoch_ctx,
                     qov_process *loop, ds_client **out, void *ctx, ds_locate_fn locate,
                     ds_report_fn report_vdisk_unmounted, ds_report_fn report_host_unreachable);
// Frees the client only; no call may be in flight. NULL is a no-op.
void ds_client_destroy(ds_client *client);

// ---- Call life cycle --------------------------------------------------------------

// Zeroes the call; timeout 30000 ms. Inside a coroutine of the client's
// loop the call is in coroutine mode and holds a reference on that
// coroutine's context; otherwise thread mode.
void ds_call_init(ds_call *call, ds_client *client, uint32_t retry_ms, const ds_call_target *target);
// Thread mode, before sending; the token must outlive the call.
void ds_call_make_cancellable(ds_call *call, const tuvo_cancel_token *token);
// At most 60000 (a broken invariant above).
void ds_call_set_call_timeout(ds_call *call, uint32_t ms);
// Until the call is in state 2 or 3. May suspend (coroutine mode); a
// cancelled context cancels the request in flight.
void ds_call_wait_for_result(ds_call *call);
// The call must not be in flight. Releases the connection and the wait
// primitives; coroutine mode must call it on the loop.
void ds_call_fini(ds_call *call);
// Hands the built request to the loop (state 0 -> 1). Used by the writers.
void ds_call_send(ds_call *call);

// ---- Results (state 3 only) ---------------------------------------------------------

// "Error from RPC "<name>" to DS <host id> (<a.b.c.d:port>): <text> (rc=<code>,
// remote|local)"; a text that does not fit ends in "..." (size >= 4).
void ds_call_format_error(const ds_call *call, char *buf, size_t size);
bool ds_call_is_retryable(const ds_call *call);
// True for {ECANCELED, local errno, local}.
bool ds_call_is_cancelled(const ds_call *call);
// Folds a failed call into `agg`: a cancelled call, an empty aggregate or
// a retryable aggregate take the call's result; a non-retryable one stays.
void ds_call_merge_result(const ds_call *call, ds_call_result *agg);
// 0 for no error; local errno as it is; transport EAGAIN (retryable) or
// EIO; status EAGAIN (retryable) or its errno (tuvo_ds_proto.h).
int ds_call2posix_error(const ds_call_result *r);
bool ds_result_is_retryable(const ds_call_result *r);

// ---- Request writers ----------------------------------------------------------------
// Each takes an idle call (one writer per call), builds the request and
// sends it; out-pointers are written on the loop before the call finishes
// and must stay valid until then; buffers too. `optional` ones may be NULL.

void ds_noop_async(ds_call *call);
void ds_mount_vdisk_async(ds_call *call, const uint64_t *vdisk_ids, uint32_t count);
void ds_unmount_vdisk_async(ds_call *call, const uint64_t *vdisk_ids, uint32_t count);
void ds_remove_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds);
// *eof from bit 0 of the read flags; `post` optional.
void ds_read_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds, uint64_t offset,
                   void *buf, uint32_t length, uint32_t *bytes_read, bool *eof, ds_wcc_post *post);
// `epoch` and `wcc` optional.
void ds_write_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds, uint64_t offset,
                    const void *buf, uint32_t length, uint8_t sync, uint32_t *bytes_written, uint64_t *epoch,
                    ds_wcc_data *wcc);
void ds_commit_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds, uint64_t *epoch,
                     ds_wcc_data *wcc);
// `attrs` optional.
void ds_create_file_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                          uint64_t md_ino, const uint8_t ref_tail[24], const ds_wire_set_attrs *set,
                          ds_wire_attrs *attrs);
void ds_get_attrs_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        ds_wire_attrs *attrs);
// `guard` (16 bytes) and `wcc` optional.
void ds_set_attrs_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        const ds_wire_set_attrs *set, const uint8_t *guard, ds_wcc_data *wcc);
// The callback runs on the loop for each name of the reply.
void ds_list_xattrs(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                    ds_xattr_name_fn fn, void *ctx);
// Success: the value in buf, its length in *value_len. Status 15: the
// needed length in *value_len.
void ds_get_xattr_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        const char *name, void *buf, uint32_t buf_size, uint32_t *value_len);
// A name over 255 characters fails locally with E2BIG.
void ds_set_xattr_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                        const char *name, const void *value, uint32_t value_len, uint16_t flags);
void ds_remove_xattr_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                           const char *name);
// No flag is defined: `flags` must be 0.
void ds_modify_range_async(ds_call *call, uint64_t vdisk, uint64_t file, const wire_credentials *creds,
                           uint32_t op, uint64_t offset, uint64_t length, uint32_t flags);
// `limits` (fragment-size blocks) optional: without it only reads usage.
void ds_vdisk_usage_ctl_async(ds_call *call, uint64_t vdisk_id, const ds_usage_limits *limits,
                              ds_vdisk_usage *usage, bool *no_limits);
// Changes land in buf (ds_replicated_change records, *count of them);
// *cookie is sent and replaced; `ticket` optional.
void ds_replicate_async(ds_call *call, uint64_t vdisk_id, uint32_t wait_ms, void *buf, uint64_t buf_size,
                        uint32_t *count, uint64_t *cookie, uint32_t *ticket);
void ds_repl_recovery_async(ds_call *call, uint64_t vdisk_id, uint32_t ticket, uint64_t offset, const void *buf,
                            uint32_t size, bool end_of_data);
void ds_test_async(ds_call *call, uint32_t op);

// ---- Fencing ------------------------------------------------------------------------

// Sends a NOOP to vDisk indexes 0 .. count-1 and waits for all: registers
// this client's epoch with every data server holding one of them. From a
// thread, not a coroutine. 0 or the negative errno of the merged result.
int ds_fence(ds_client *client, uint32_t count, uint32_t retry_ms, const tuvo_cancel_token *token);

// The endpoint descriptor of every data-server connection.
extern const tuvo_conn_ep_desc ds_conn_ep_desc;
