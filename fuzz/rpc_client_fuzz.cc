// The RPC engine's client side (qov_rpc/rpc.h): what a server sends back on
// the connection the engine opened for three calls: the handshake (the
// server's hello and proof), then frames: replies, error replies, requests
// (which a client endpoint has no demux for). One call reads its reply
// into a message of its own that is shorter than most replies (get_hdr).
// Every input gets a fresh engine with a fixed node id, so the calls carry
// the transaction ids {0x1122, 1}, {0x1122, 2}, {0x1122, 3}, which the
// input can name.
//
// Input: u8 flags (bit 0: the input's bytes are the whole stream, the
// handshake included; else the harness completes the handshake and the
// input's bytes are the frames after it), then the stream. The connection
// is closed after it.
// Checks: every call completes exactly once (I1); a reply is of the
// request's type + 1 and at least the transport header; a reply read into
// the caller's message stays within it (ASan).
//
// Links: tuvo_fuzz_peers
#include <atomic>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_rpc_peer.h"
#include "fuzz/fuzz_target.h"
#include "qov_auth/auth.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr uint64_t kNode = 0x1122;
constexpr int kCalls = 3;
constexpr uint32_t kTypes[kCalls] = {200, 202, 204};
constexpr uint32_t kOwnReply = 40;  // the size of call 2's own reply message
constexpr int kWaitMs = 20000;

struct call_state {
  std::atomic<int> completions{0};
  uint32_t error = 0;
  uint32_t reply_type = 0, reply_size = 0;
  bool has_reply = false;
};

call_state g_calls[kCalls];

void complete(qov_rpc_msg *req) {
  auto *c = static_cast<call_state *>(req->priv);
  FUZZ_CHECK(c->completions.fetch_add(1) == 0, "a call completed twice");
  c->error = req->error;
  c->has_reply = req->reply != nullptr;
  if (req->reply) {
    uint32_t len = 0;
    auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(req->reply, 0, &len));
    memcpy(&c->reply_type, p + QOV_RPC_OFF_TYPE, 4);
    c->reply_size = req->reply->size;
  }
}

qov_rpc_msg *get_hdr(qov_rpc_ep *, qov_rpc_msg *req, const void *) {
  return req->priv == &g_calls[1] ? qov_rpc_alloc_input_msg(kOwnReply) : nullptr;
}

const qov_rpc_params kParams = {
    QOV_RPC_HDR_SIZE,  // alloc_hdr_size
    1u << 20,          // max_msg_size
    5000,              // connect_timeout (bounds the handshake)
    10,                // holddown_timeout
    kWaitMs,           // response_timeout
    0,                 // max_conn_retry
    0,
};

const qov_rpc_ops kOps = [] {
  qov_rpc_ops ops{};
  ops.get_hdr = get_hdr;
  return ops;
}();

qov_auth_domain *domain() {
  static qov_auth_domain *d = [] {
    fuzz_use_cluster_key();
    qov_auth_domain *a = nullptr;
    if (qov_auth_create_domain(&a) < 0 || qov_auth_init_domain(a, fuzz_family_mds_ds().domain.c_str()) < 0)
      fuzz_fail("no authentication domain");
    return a;
  }();
  return d;
}

bool all_completed() {
  for (const call_state &c : g_calls)
    if (c.completions.load() == 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_isolated();
  domain();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  bool raw = in.u8() & 1;
  std::string stream = in.rest();
  static fuzz_raw_listener listener;
  fuzz_rpc_family fam = fuzz_family_mds_ds();

  qov_rpc rpc{};
  qov_rpc_ep *ep = nullptr;
  qov_rpc_msg *reqs[kCalls] = {};
  fuzz_in_loop([&] {
    if (qov_rpc_init(&rpc, fuzz_loop(), QOV_RPC_KIND_TOOL) < 0) fuzz_fail("no RPC engine");
    qov_rpc_set_local_id(&rpc, kNode);
    qov_rpc_set_cluster_id(&rpc, fam.cluster_id);
    qov_rpc_set_auth_domain(&rpc, domain());
    ep = qov_rpc_create(&rpc, &kParams, &kOps);
    qov_netaddr at = listener.addr();
    qov_rpc_set_address(ep, &at);
    for (int i = 0; i < kCalls; i++) {
      g_calls[i].completions = 0;
      g_calls[i].has_reply = false;
      reqs[i] = qov_rpc_alloc_output_msg(QOV_RPC_HDR_SIZE + 10);
      auto *p = static_cast<uint8_t *>(reqs[i]->buf);
      memcpy(p + QOV_RPC_OFF_TYPE, &kTypes[i], 4);
      qov_rpc_get_new_xid(&rpc, p + QOV_RPC_OFF_XID);
      reqs[i]->priv = &g_calls[i];
      reqs[i]->complete = complete;
      qov_rpc_call(ep, reqs[i]);
    }
  });

  int fd = listener.accept(raw ? nullptr : &fam, kWaitMs);
  FUZZ_CHECK(fd >= 0, "the engine did not connect, or its handshake failed");
  fuzz_write_all(fd, stream);
  close(fd);
  for (int i = 0; i < kWaitMs && !all_completed(); i++) usleep(1000);
  FUZZ_CHECK(all_completed(), "a call never completed");

  fuzz_run_co([&] {
    for (int i = 0; i < kCalls; i++) {
      const call_state &c = g_calls[i];
      if (c.error == 0) {
        FUZZ_CHECK(c.has_reply, "call %d succeeded without a reply", i);
        FUZZ_CHECK(c.reply_type == kTypes[i] + 1, "call %d got a reply of type %u", i, c.reply_type);
        FUZZ_CHECK(c.reply_size >= QOV_RPC_HDR_SIZE, "call %d got a reply of %u bytes", i, c.reply_size);
        if (i == 1) FUZZ_CHECK(c.reply_size <= kOwnReply, "a reply outgrew the caller's message");
      }
      qov_free_msg(reqs[i]);
    }
    qov_rpc_close(ep);
    qov_rpc_fini(&rpc);
    return 0;
  });
  return 0;
}

// Servers' streams: a reply to every call in order and out of order, an
// error reply, a reply longer than call 2's own message, a request.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto frame = [](uint8_t kind, uint32_t error, uint32_t type, uint64_t n, const std::string &body) {
    std::string msg(QOV_RPC_HDR_SIZE, '\0');
    msg += body;
    std::string x(16, '\0');
    memcpy(&x[0], &kNode, 8);
    memcpy(&x[8], &n, 8);
    fuzz_msg_set_header(&msg, type, x);
    std::string f(8, '\0');
    f[0] = char(kind);
    memcpy(&f[4], &error, 4);
    return f + msg;
  };
  std::string ok = std::string(1, '\0');
  out->push_back({"replies", ok + frame(2, 0, 201, 1, "one") + frame(2, 0, 203, 2, "two") + frame(2, 0, 205, 3, "")});
  out->push_back({"reversed", ok + frame(2, 0, 205, 3, "c") + frame(2, 0, 203, 2, std::string(100, 'b')) +
                                  frame(2, 0, 201, 1, "a")});
  out->push_back({"errors", ok + frame(3, 9, 201, 1, "") + frame(2, 0, 999, 2, "wrong type") +
                                frame(1, 0, 300, 7, "a request")});
}
