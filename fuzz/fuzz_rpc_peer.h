// Raw peers of the RPC engine (qov_rpc/rpc.h) for the targets: a client
// that puts hand-made frames on a connection to a server of the tree, and a
// server thread that answers a client of the tree with hand-made replies.
// Both speak the engine's handshake (platform/qov_rpc/src/rpc_wire.h) with
// the process's cluster key (fuzz_use_cluster_key), or leave it to the
// input. Blocking sockets; every wait is bounded, so a peer of the tree
// that never answers ends the run as a hang would.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qov_io/netaddr.h"

struct qov_auth_domain;

// The authentication of one protocol family: the domain name and the
// cluster id the proofs cover.
struct fuzz_rpc_family {
  std::string domain;
  uint8_t cluster_id[16];
};
// The metadata/data family (common/tuvo_conn.h).
fuzz_rpc_family fuzz_family_mds_ds();

// A frame: prefix kind (1 request, 2 reply, 3 error), error code, and the
// message, transport header first.
struct fuzz_frame {
  uint8_t kind = 0;
  uint32_t error = 0;
  std::string msg;
  uint32_t type() const;
  std::string xid() const;
};

// The transport header of `msg` set: length = its size (at least the
// header), `type`, `xid` (16 bytes).
void fuzz_msg_set_header(std::string *msg, uint32_t type, const std::string &xid);

class fuzz_raw_client {
 public:
  // Connects to `to`; with a family, completes the handshake as a client.
  // ok() says whether it worked.
  fuzz_raw_client(const qov_netaddr &to, const fuzz_rpc_family *family);
  ~fuzz_raw_client();
  fuzz_raw_client(const fuzz_raw_client &) = delete;
  fuzz_raw_client &operator=(const fuzz_raw_client &) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why it is not: the step that failed and its error.
  const std::string &failure() const { return failure_; }
  bool send_bytes(const std::string &bytes);
  bool send(const fuzz_frame &f);
  // The next frame; false at the end of the connection or after
  // `timeout_ms` without one.
  bool read(fuzz_frame *f, int timeout_ms);
  // Half-closes: the server reads the end of the stream.
  void shutdown_write();
  // Reads until the server closes; false after `timeout_ms`.
  bool drain(int timeout_ms);

 private:
  bool read_exact(void *buf, size_t n, int timeout_ms);
  int fd_ = -1;
  std::string failure_;
};

// A listening socket on 127.0.0.1 (a port the system chooses) whose
// connections the caller serves by hand.
class fuzz_raw_listener {
 public:
  fuzz_raw_listener();
  ~fuzz_raw_listener();
  fuzz_raw_listener(const fuzz_raw_listener &) = delete;
  fuzz_raw_listener &operator=(const fuzz_raw_listener &) = delete;

  qov_netaddr addr() const { return addr_; }
  // The next connection within `timeout_ms`, after the server side of the
  // handshake when a family is given; -1 when none came or the handshake
  // failed. The caller closes it.
  int accept(const fuzz_rpc_family *family, int timeout_ms);

 private:
  int fd_ = -1;
  qov_netaddr addr_{};
};

// Writes all of `bytes` to a connected socket; false when the peer is gone.
bool fuzz_write_all(int fd, const std::string &bytes);

// A server on 127.0.0.1 (a port the system chooses) on a thread of its
// own: completes the handshake of every connection as a server of
// `family` and answers each request frame with what `answer` gives (its
// transport header is set here: length, the request's type + 1, its xid),
// or not at all when it returns false.
class fuzz_fake_server {
 public:
  using answer_fn = std::function<bool(const fuzz_frame &req, fuzz_frame *reply)>;
  explicit fuzz_fake_server(const fuzz_rpc_family &family);
  ~fuzz_fake_server();
  fuzz_fake_server(const fuzz_fake_server &) = delete;
  fuzz_fake_server &operator=(const fuzz_fake_server &) = delete;

  qov_netaddr addr() const { return addr_; }
  // The answer of the requests from now on.
  void set_answer(answer_fn fn);

 private:
  void accept_loop();
  void serve(int fd);

  fuzz_rpc_family family_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  qov_netaddr addr_{};
  std::mutex mu_;
  answer_fn answer_;
  std::vector<int> conns_;  // guarded by mu_
  std::thread acceptor_;
  std::vector<std::thread> servers_;  // accept thread only, joined at the end
};
