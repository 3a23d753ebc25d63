// Test support: a lock-protocol client (see ls_test_client.h).
#include "ls/testing/ls_test_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "qov_auth/auth.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

// Returns -errno from open or setns when the namespace cannot be entered, and fn is then never
// run; otherwise it returns fn's result.
int ls_run_in_netns(pid_t pid, const std::function<int()> &fn) {
  int result = 0;
  // The switch is made on a throwaway thread because setns changes only the calling thread's
  // namespace, so the test thread keeps its own. result is written by that thread and read only
  // after join, which orders the write before the read.
  std::thread t([&] {
    if (pid != 0) {
      std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
      int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) {
        result = -errno;
        if (fd >= 0) close(fd);
        return;
      }
      // Once setns has succeeded the thread stays in the namespace, so the descriptor is no longer
      // needed.
      close(fd);
    }
    result = fn();
  });
  t.join();
  return result;
}

std::string ls_http_get(pid_t pid, uint16_t port, const std::string &path) {
  std::string out;
  // fn's return value is ignored here; the only outcome is out, which stays empty when socket,
  // connect or the write fails, and otherwise holds whatever was read before EOF or a read error.
  ls_run_in_netns(pid, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 &&
        write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      // HTTP/1.0 without keep-alive makes the server close the connection after the response, so
      // reading until read returns 0 collects all of it.
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    }
    close(fd);
    return 0;
  });
  return out;
}

namespace {

const qov_rpc_params kClientParams = {24, 1u << 20, 5000, 50, 60000, 1, 0};
const qov_rpc_ops kClientOps{};

// Adapts a std::function to the plain entry pointer qov_co_create takes; arg must outlive the
// coroutine, which RunCo ensures by joining before fn is destroyed.
int trampoline(void *arg) { return (*static_cast<std::function<int()> *>(arg))(); }

}  // namespace

int LsTestClient::Start(const std::string &cluster, const qov_netaddr &server, int nconns, pid_t netns_pid) {
  // The loop and file-job threads are made inside the namespace.
  int rc = ls_run_in_netns(netns_pid, [&] {
    int r = qov_process_alloc_(&p_);
    return r < 0 ? r : qov_process_start(p_, "ls-test-cli");
  });
  if (rc < 0) return rc;
  // A failure returns at once, and any endpoints already created stay in eps_ for Stop to close.
  return RunCo([&] {
    int r = qov_auth_create_domain(&auth_);
    if (r == 0) r = qov_auth_init_domain(auth_, cluster.c_str());
    if (r == 0) r = qov_rpc_init(&rpc_, p_, QOV_RPC_KIND_TOOL);
    if (r < 0) return r;
    qov_rpc_set_auth_domain(&rpc_, auth_);
    for (int i = 0; i < nconns; i++) {
      qov_rpc_ep *ep = qov_rpc_create(&rpc_, &kClientParams, &kClientOps);
      if (!ep) return -ENOMEM;
      qov_rpc_set_address(ep, &server);
      eps_.push_back(ep);
    }
    return 0;
  });
}

void LsTestClient::Stop() {
  // p_ is null until Start allocates the process and again after Stop, so a second Stop, or the
  // destructor's call after one, returns here.
  if (!p_) return;
  RunCo([&] {
    for (qov_rpc_ep *ep : eps_) qov_rpc_close(ep);
    eps_.clear();
    if (rpc_.e) qov_rpc_fini(&rpc_);  // waits for the connections' coroutines
    return 0;
  });
  // The domain and process are freed only after the loop's coroutine has finished closing the
  // engine, which was given both.
  qov_auth_destroy_domain(auth_);
  auth_ = nullptr;
  qov_process_free(p_);
  p_ = nullptr;
}

int LsTestClient::RunCo(std::function<int()> fn) {
  // If coroutine creation fails, the join is skipped but the thread still leaves the loop context.
  int rc = qov_move_to_coroutine(p_);
  if (rc < 0) return rc;
  qov_co *co = nullptr;
  rc = qov_co_create(p_, trampoline, &fn, nullptr, &co);
  if (rc == 0) rc = qov_co_join(co);
  qov_move_from_coroutine();
  return rc;
}

void LsTestClient::CallCo(qov_rpc *rpc, qov_rpc_ep *ep, qov_rpc_msg *msg) {
  qov_co_event done;
  qov_co_event_init(&done);
  msg->priv = &done;
  // A captureless lambda converts to the plain completion pointer; it only wakes the waiting
  // coroutine through priv.
  msg->complete = [](qov_rpc_msg *m) { qov_co_event_set(static_cast<qov_co_event *>(m->priv)); };
  uint32_t len;
  auto *hdr = static_cast<uint8_t *>(qov_rpc_msg_chunk(msg, 0, &len));
  // A fresh xid goes into the header at byte offset 8 of the first chunk, overwriting whatever the
  // caller's bytes held there.
  qov_rpc_get_new_xid(rpc, hdr + 8);
  qov_rpc_call(ep, msg);
  qov_co_event_wait(&done);
  qov_co_event_fini(&done);
}

LsTestClient::Reply LsTestClient::Call(const std::vector<uint8_t> &bytes, int conn) {
  Reply r;
  RunCo([&] {
    qov_rpc_msg *msg = qov_rpc_alloc_output_msg(uint32_t(bytes.size()));
    if (!msg) return -ENOMEM;
    memcpy(msg->buf, bytes.data(), bytes.size());
    CallCo(&rpc_, ep(conn), msg);
    r.error = msg->error;
    if (msg->error == 0 && msg->reply) {
      uint32_t len;
      auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(msg->reply, 0, &len));
      // The copy is limited to the first chunk, and to the reply's stated size when that is
      // smaller.
      r.bytes.assign(p, p + std::min(len, msg->reply->size));
    }
    qov_free_msg(msg);
    return 0;
  });
  return r;
}
