// The lock-server client: talks to the lock servers of one cluster for the
// lock operations of ls_client_ops.h. Each operation names the file system
// it concerns; the client finds that file system's lock server in service
// discovery (ls_resolver.h), keeps pooled connections to the lock servers
// it uses (ls_client_conn_pool.h) and runs each request as a blocking call
// on the client's event loop.
//
// A call (one request in flight, on the caller's stack):
//   ls_call_create_rpc_msg   the request with its 32-byte header filled:
//                            off 0 u32 length | 4 u32 type | 8 xid (set
//                            when sent) | 24 u32 cluster version 2 | 28 0
//   ls_call_init             the call for a file system
//   (set handler, ctx)       read the reply on the loop
//   ls_call                  posts ls_call_job to the loop
//   ls_call_wait             until the call is done (2) or failed (3)
//   ls_call_fini             releases the connection and the retry state
//
// States: 0 idle -> 1 in flight (ls_call) -> 2 done or 3 failed
// (ls_call_done, on the loop, the only way out of 1).
//
// On the loop, ls_call_job gets a connection: with a direct address a new
// one for this call alone; else the pooled one of the file system. A file
// system whose lock server is not (yet) known is tried again 3 times, 100
// ms apart, then the call fails. A reply is accepted when it has at least
// 32 bytes and its word at 28 (the server's handling error) is 0; then the
// call's handler reads it (a non-zero result fails the call).
//
// Threads: create, destroy and the calls from any thread but the loop's
// (they wait for it). Several calls may be in flight, from several
// threads; replies and handlers run on the loop.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "common/tuvo_ls_proto.h"

struct qov_process;
struct qov_rpc_msg;
struct tuvo_conn;
struct tuvo_conn_factory;
struct ls_resolver;
struct ls_client_conn_pool;

// Copied by ls_client_create (the cluster name duplicated).
struct ls_client_config {
  ls_addr direct_addr;      // the lock server to use for every call; absent
                            // when its kind (first 32 bits) is 0
  const char *cluster;      // the cluster's name (discovery, authentication)
  uint64_t direct_host_id;  // the direct lock server's host id
  uint64_t client_id;       // this client's RPC node id
};

struct ls_client {
  ls_client_config cfg;  // cfg.cluster owned
  uint32_t pool_capacity;  // 0: 4
  tuvo_conn_factory *factory;  // the engine: kind 1, node id = client id,
                               // no cluster id, domain = cluster name
  qov_process *loop;           // borrowed; outlives the client
  ls_resolver *resolver;
  ls_client_conn_pool *pool;
};

// 0 with *out, or -1 (logged). `loop` is started; called outside it.
int ls_client_create(const ls_client_config *cfg, qov_process *loop, ls_client **out);
// No call may be in flight. NULL is a no-op.
void ls_client_destroy(ls_client *c);

// ---- Log hook ------------------------------------------------------------------------------

// level: 0 error, 1 warning, 2 info, 3 debug, 4 trace; `where` is
// "file:line". Called on whatever thread logs.
typedef void (*ls_client_log_fn)(int level, const char *where, const char *func, const char *fmt, va_list ap);
// Every line of the lock-server client goes to `fn` from now on (process
// wide); without a hook the lines go to qov_log at 0, 1, 2, 4 and 7.
void ls_client_custom_log_init(ls_client_log_fn fn);
void ls_client_custom_log_fini(void);

void ls_client_log(int level, const char *where, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define LS_LOG_STR2(x) #x
#define LS_LOG_STR(x) LS_LOG_STR2(x)
#define LS_LOG(level, ...) ls_client_log((level), __FILE__ ":" LS_LOG_STR(__LINE__), __func__, __VA_ARGS__)
#define LS_LOG_ERROR 0
#define LS_LOG_WARN 1
#define LS_LOG_INFO 2
#define LS_LOG_DEBUG 3
#define LS_LOG_TRACE 4

// ---- Calls -------------------------------------------------------------------------------

enum ls_call_state : uint32_t {
  LS_CALL_IDLE = 0,
  LS_CALL_IN_FLIGHT = 1,
  LS_CALL_DONE = 2,
  LS_CALL_FAILED = 3,
};

struct ls_call;
// Reads the reply of `req` (req->reply, at least 32 bytes, handled by the
// server) on the loop. 0, or a negative errno that fails the call.
typedef int (*ls_resp_handler_fn)(struct ls_call *call, qov_rpc_msg *req);

struct ls_call_retries;  // ls_client.cc

struct ls_call {
  ls_client *client;
  uint32_t state;  // ls_call_state, guarded by mu
  ls_resp_handler_fn handler;
  std::mutex mu;
  std::condition_variable cond;
  tuvo_conn *conn;  // the call's own reference, once it has one
  uint64_t fs_id;
  void *ctx;        // the handler's
  qov_rpc_msg *msg;
  struct ls_call_retries *retry;  // made at the first retry
};

// A request of `size` bytes (>= 32) with its header filled, or NULL.
qov_rpc_msg *ls_call_create_rpc_msg(uint32_t type, uint32_t size);
void ls_call_init(struct ls_call *call, ls_client *c, uint64_t fs_id);
// Takes `msg` (freed when the call ends) and starts the call.
void ls_call(qov_rpc_msg *msg, struct ls_call *call);
void ls_call_wait(struct ls_call *call);
void ls_call_fini(struct ls_call *call);
// Ends the call of `msg` with `state` (2 or 3): frees the message, wakes
// the waiter. On the loop.
void ls_call_done(qov_rpc_msg *msg, uint32_t state);

// The reply of `req` as contiguous bytes and their count.
const uint8_t *ls_call_reply(qov_rpc_msg *req, uint32_t *size);
