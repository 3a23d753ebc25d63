// Test support: a lock-protocol client on the real RPC engine, sending
// requests given as bytes (common/testing/ls_test_msgs.h, or anything
// else) and handing back the transport error and the reply's bytes.
//
// The client has its own event-loop process and engine: kind
// QOV_RPC_KIND_TOOL, an authentication domain named after the cluster (the
// cluster key: qov_auth_set_key_file, or the default), no cluster id of its
// own (it accepts the server's). Connections are endpoints 0, 1, ... to
// one server.
//
// Network namespace: a daemon of a devcluster host listens in the host's
// network namespace, which the test process is not in. Given the pid of a
// process there, the client's threads are started inside that namespace
// (setns on a thread of their own before they are made), so its sockets
// reach the host's loopback; nothing else of the test process moves.
//
// Calls are made from the test thread; they run on the client's loop.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "qov_io/netaddr.h"
#include "qov_rpc/rpc.h"

struct qov_process;
struct qov_auth_domain;

// Runs `fn` on a new thread inside the network namespace of process `pid`
// (0: this process's own) and waits for it. -errno when the namespace
// cannot be entered, else fn's result.
int ls_run_in_netns(pid_t pid, const std::function<int()> &fn);

// One HTTP/1.0 GET of `path` from 127.0.0.1:`port` in the network
// namespace of `pid`: the whole response (status line, headers, body), or
// empty on failure.
std::string ls_http_get(pid_t pid, uint16_t port, const std::string &path);

class LsTestClient {
 public:
  struct Reply {
    uint32_t error = 0;          // the call's transport error; 0: a reply came
    std::vector<uint8_t> bytes;  // the reply's bytes
  };

  LsTestClient() = default;
  ~LsTestClient() { Stop(); }
  LsTestClient(const LsTestClient &) = delete;
  LsTestClient &operator=(const LsTestClient &) = delete;

  // Starts the loop (in the network namespace of `netns_pid`, 0: this
  // process's) and the engine, with `nconns` endpoints to `server`.
  // 0 or -errno.
  int Start(const std::string &cluster, const qov_netaddr &server, int nconns = 1, pid_t netns_pid = 0);
  // Closes the endpoints and ends the loop. Idempotent.
  void Stop();

  // Sends `msg` (its length word and type as they stand; a fresh xid) on
  // connection `conn` and waits for the outcome.
  Reply Call(const std::vector<uint8_t> &msg, int conn = 0);
  // Runs `fn` in a fiber of the client's loop and returns its result.
  int RunCo(std::function<int()> fn);

  qov_rpc *rpc() { return &rpc_; }
  qov_rpc_ep *ep(int conn) { return eps_[size_t(conn)]; }
  int nconns() const { return int(eps_.size()); }

  // In a fiber of the client's loop: one call of `msg` on `ep`, waited for.
  // The caller frees msg (and with it the reply).
  static void CallCo(qov_rpc *rpc, qov_rpc_ep *ep, qov_rpc_msg *msg);

 private:
  qov_process *p_ = nullptr;
  qov_auth_domain *auth_ = nullptr;
  qov_rpc rpc_{};
  std::vector<qov_rpc_ep *> eps_;
};
