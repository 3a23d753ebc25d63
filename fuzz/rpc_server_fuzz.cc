// The RPC engine's server side (qov_rpc/rpc.h): the bytes a peer sends to
// a listening endpoint, read by the engine's link coroutine: the handshake
// (hello and proof), then frames. The endpoint's server answers every
// request: an echo reply, an aligned (two-piece) reply, an error reply, or
// a refusal of the demux that the engine sends back as an error.
//
// Input: u8 flags (bit 0: the input's bytes are the whole stream, the
// handshake included; else the harness completes the handshake with the
// cluster key and the input's bytes are the frames after it), then the
// stream. The connection is half-closed after it.
// Checks: the engine closes the connection (no read stalls after the
// stream ended); the memory it holds for peers goes back to zero and its
// descriptors to what they were once the connection is gone; the listener
// takes the next connection.
//
// Links: tuvo_fuzz_peers
#include <dirent.h>
#include <errno.h>

#include <memory>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_rpc_peer.h"
#include "fuzz/fuzz_target.h"
#include "qov_auth/auth.h"
#include "qov_io/coroutine.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr int kStreamMs = 20000;

// What the server answers, by request type modulo 4.
enum { kEcho = 0, kAligned = 1, kError = 2, kRefuse = 3 };

int demux(qov_rpc_ep *, qov_rpc_msg *req) {
  uint32_t len = 0;
  auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(req, 0, &len));
  uint32_t type;
  memcpy(&type, p + QOV_RPC_OFF_TYPE, 4);
  qov_rpc_msg *reply = nullptr;
  switch (type % 4) {
    case kEcho:
      reply = qov_alloc_response(req, req->size);
      if (reply)
        memcpy(static_cast<uint8_t *>(reply->buf) + QOV_RPC_HDR_SIZE, p + QOV_RPC_HDR_SIZE,
               req->size - QOV_RPC_HDR_SIZE);
      break;
    case kAligned:
      reply = qov_alloc_aligned_response(req, req->size + 100, QOV_RPC_HDR_SIZE);
      if (reply) {
        uint32_t n = 0;
        void *d = qov_rpc_msg_chunk(reply, QOV_RPC_HDR_SIZE, &n);
        memset(d, 0x5a, n);
      }
      break;
    case kError:
      qov_rpc_respond_error(req, type);
      qov_free_msg(req);
      return 0;
    case kRefuse:
      return int(1 + (type >> 2) % 200);
  }
  if (reply) qov_rpc_respond(reply);
  qov_free_msg(req);
  return 0;
}

const qov_rpc_params kParams = {
    QOV_RPC_HDR_SIZE,  // alloc_hdr_size
    1u << 20,          // max_msg_size
    5000,              // connect_timeout (bounds the handshake)
    50,                // holddown_timeout
    5000,              // response_timeout
    0,                 // max_conn_retry
    QOV_RPC_PF_DEMUX_ERROR_REPLY,
};

const qov_rpc_ops kOps = [] {
  qov_rpc_ops ops{};
  ops.demux_request = demux;
  return ops;
}();

struct server {
  qov_rpc rpc{};
  qov_auth_domain *auth = nullptr;
  qov_rpc_ep *lep = nullptr;
  qov_netaddr addr{};
};

server &srv() {
  static server s;
  return s;
}

uint64_t held() {
  uint64_t n = 0;
  fuzz_in_loop([&] { n = qov_rpc_mem_held(&srv().rpc); });
  return n;
}

// Descriptors open in this process.
size_t open_fds() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_isolated();
  fuzz_use_cluster_key();
  server &s = srv();
  fuzz_rpc_family fam = fuzz_family_mds_ds();
  int rc = fuzz_run_co([&] {
    int r = qov_rpc_init(&s.rpc, fuzz_loop(), QOV_RPC_KIND_SERVER);
    if (r < 0) return r;
    qov_rpc_set_cluster_id(&s.rpc, fam.cluster_id);
    if ((r = qov_auth_create_domain(&s.auth)) < 0 || (r = qov_auth_init_domain(s.auth, fam.domain.c_str())) < 0)
      return r;
    qov_rpc_set_auth_domain(&s.rpc, s.auth);
    s.lep = qov_rpc_create(&s.rpc, &kParams, &kOps);
    qov_parse_netaddr("127.0.0.1:0", 0, &s.addr);
    if ((r = qov_rpc_listen_ext(s.lep, &s.addr, 0)) < 0) return r;
    return qov_rpc_get_local_addr(s.lep, &s.addr);
  });
  if (rc < 0) fuzz_fail("no RPC server: %d", rc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  bool raw = in.u8() & 1;
  std::string stream = in.rest();
  fuzz_rpc_family fam = fuzz_family_mds_ds();
  const size_t fds = open_fds();
  {
    fuzz_raw_client c(srv().addr, raw ? nullptr : &fam);
    FUZZ_CHECK(c.ok(), "the listener takes no connection (%s)", c.failure().c_str());
    c.send_bytes(stream);
    c.shutdown_write();
    FUZZ_CHECK(c.drain(kStreamMs), "the server keeps the connection open after the stream ended");
  }
  // The connection's requests and queued replies are freed as it ends.
  for (int i = 0; i < 1000 && (held() != 0 || open_fds() > fds); i++) usleep(1000);
  FUZZ_CHECK(held() == 0, "%lu bytes still held for a closed connection", (unsigned long)held());
  FUZZ_CHECK(open_fds() <= fds, "a closed connection keeps %zu descriptors", open_fds() - fds);
  return 0;
}

// Streams as the engine's clients send them: requests of every kind of
// answer, in one write and one after the other, and a handshake with a
// wrong proof.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto request = [](uint32_t type, uint64_t xid, const std::string &body) {
    std::string msg(QOV_RPC_HDR_SIZE, '\0');
    msg += body;
    std::string x(16, '\0');
    memcpy(&x[8], &xid, 8);
    fuzz_msg_set_header(&msg, type, x);
    std::string frame(8, '\0');
    frame[0] = 1;
    return frame + msg;
  };
  std::string all;
  for (uint32_t t = 100; t < 108; t++) all += request(t, t, std::string(t - 90, char('a' + t % 26)));
  out->push_back({"requests", std::string(1, '\0') + all});
  out->push_back({"echo", std::string(1, '\0') + request(4, 1, "ping")});
  out->push_back({"same-xid", std::string(1, '\0') + request(8, 5, "a") + request(8, 5, "b")});
  // A peer with the magic but not the key: hello, then a proof of zeros.
  std::string hello = "TUVORPC1";
  fuzz_put<uint32_t>(&hello, 1);
  fuzz_put<uint32_t>(&hello, 4);
  hello.append(8 + 16 + 32, '\x11');
  out->push_back({"handshake", std::string(1, '\1') + hello + std::string(32, '\0')});
}
