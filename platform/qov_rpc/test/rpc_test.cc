// RPC engine over loopback: calls, authentication, failures, zero copy.
#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

#include "qov_auth/auth.h"
#include "qov_io/cctx.h"
#include "qov_io/co_sync.h"
#include "qov_rpc/rpc.h"
#include "qov_rpc/rpc_stats.h"
#include "qov_stats/stats.h"
#include "platform/qov_rpc/src/rpc_wire.h"
#include "platform/qov_io/testing/qov_test_keyed_loop.h"
#include "platform/qov_io/testing/qov_test_log.h"

namespace {

constexpr uint32_t kEcho = 100;     // reply with the same payload
constexpr uint32_t kSilent = 102;   // taken, never answered
constexpr uint32_t kRefuse = 104;   // demux refuses with 2
constexpr uint32_t kReverse = 106;  // held until 8 arrived, answered last-first
constexpr uint32_t kBig = 108;      // reply of the size asked for in the payload

constexpr uint32_t kServerMax = (4 << 20) + 512;

const uint8_t kFamilyId[16] = {'t', 'u', 'v', 'o', '-', 'f', 'a', 'm'};

uint32_t hdr_u32(const qov_rpc_msg *m, uint32_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const char *>(m->buf) + off, 4);
  return v;
}

void set_hdr(qov_rpc_msg *m, uint32_t type) { memcpy(static_cast<char *>(m->buf) + 4, &type, 4); }

struct server_state {
  int demuxed = 0;
  std::vector<qov_rpc_msg *> held;  // kSilent and kReverse requests
  std::vector<qov_rpc_msg *> silent;
  uintptr_t last_payload_addr = 0;
};

void echo(qov_rpc_msg *req) {
  qov_rpc_msg *r = qov_alloc_response(req, req->size);
  memcpy(static_cast<char *>(r->buf) + 24, static_cast<char *>(req->buf) + 24, req->size - 24);
  qov_rpc_respond(r);
  qov_free_msg(req);
}

int server_demux(qov_rpc_ep *ep, qov_rpc_msg *req) {
  auto *s = static_cast<server_state *>(qov_rpc_ep_get_priv(ep));
  s->demuxed++;
  s->last_payload_addr = reinterpret_cast<uintptr_t>(req->buf) + 512;
  switch (hdr_u32(req, 4)) {
    case kEcho:
      echo(req);
      return 0;
    case kSilent:
      s->silent.push_back(req);
      return 0;
    case kRefuse:
      return QOV_RPC_EPROTO;
    case kReverse:
      s->held.push_back(req);
      if (s->held.size() == 8) {
        for (auto it = s->held.rbegin(); it != s->held.rend(); ++it) echo(*it);
        s->held.clear();
      }
      return 0;
    case kBig: {
      uint32_t size = hdr_u32(req, 24);
      qov_rpc_msg *r = qov_alloc_response(req, size);
      for (uint32_t i = 24; i < size; i++) static_cast<uint8_t *>(r->buf)[i] = uint8_t(i);
      qov_rpc_respond(r);
      qov_free_msg(req);
      return 0;
    }
  }
  return QOV_RPC_EPROTO;
}

struct waiter {
  qov_co_event ev;
};

void on_complete(qov_rpc_msg *m) { qov_co_event_set(&static_cast<waiter *>(m->priv)->ev); }

class RpcTest : public KeyedLoopTest {
 protected:
  void SetUp() override {
    KeyedLoopTest::SetUp();
    InLoop([&] {
      ASSERT_EQ(MakeEngine(&srv_, QOV_RPC_KIND_SERVER, key_, "family-word1", &srv_auth_), 0);
      ASSERT_EQ(MakeEngine(&cli_, QOV_RPC_KIND_DS_CLIENT, key_, "family-word1", &cli_auth_), 0);
      sep_ = qov_rpc_create(&srv_, &srv_params_, &srv_ops_);
      qov_rpc_ep_set_priv(sep_, &state_);
      qov_netaddr any{};
      ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &any), 0);
      ASSERT_EQ(qov_rpc_listen_ext(sep_, &any, 0), 0);
      ASSERT_EQ(qov_rpc_get_local_addr(sep_, &addr_), 0);
      EXPECT_NE(addr_.port, 0);
      cep_ = Connect(&cli_, addr_);
    });
  }

  void TearDown() override {
    InLoop([&] {
      for (auto *m : state_.silent) qov_free_msg(m);
      state_.silent.clear();
      qov_rpc_fini(&cli_);
      qov_rpc_fini(&srv_);
    });
    qov_auth_destroy_domain(srv_auth_);
    qov_auth_destroy_domain(cli_auth_);
    for (auto *d : extra_auth_) qov_auth_destroy_domain(d);
    KeyedLoopTest::TearDown();
  }

  int MakeEngine(qov_rpc *rpc, int kind, const std::string &key, const char *word, qov_auth_domain **d) {
    qov_auth_set_key_file(key.c_str());
    int rc = qov_auth_create_domain(d);
    if (rc == 0) rc = qov_auth_init_domain(*d, word);
    qov_auth_set_key_file(key_.c_str());
    if (rc < 0) return rc;
    rc = qov_rpc_init(rpc, p_, kind);
    if (rc < 0) return rc;
    qov_rpc_set_cluster_id(rpc, kFamilyId);
    qov_rpc_set_auth_domain(rpc, *d);
    return 0;
  }

  qov_rpc_ep *Connect(qov_rpc *rpc, const qov_netaddr &to) {
    qov_rpc_ep *ep = qov_rpc_create(rpc, &cli_params_, &cli_ops_);
    qov_rpc_set_address(ep, &to);
    return ep;
  }

  // Gives `req` a new xid, points its completion at `w` and sends it.
  void Start(qov_rpc *rpc, qov_rpc_ep *ep, qov_rpc_msg *req, waiter *w) {
    uint8_t xid[16];
    qov_rpc_get_new_xid(rpc, xid);
    uint32_t n;
    memcpy(static_cast<char *>(qov_rpc_msg_chunk(req, 0, &n)) + 8, xid, 16);
    qov_co_event_reset(&w->ev);
    req->priv = w;
    req->complete = on_complete;
    qov_rpc_call(ep, req);
  }

  // Sends a request the server takes and never answers; returns it.
  qov_rpc_msg *StartSilent(waiter *w) {
    qov_rpc_msg *req = qov_rpc_alloc_output_msg(64);
    set_hdr(req, kSilent);
    qov_co_event_init(&w->ev);
    Start(&cli_, cep_, req, w);
    return req;
  }

  // Sends a request of `size` bytes and type `type` and waits for it.
  // Returns the error code; the reply stays in *out (freed by the caller
  // through the request) when out is given.
  uint32_t Call(qov_rpc *rpc, qov_rpc_ep *ep, uint32_t type, uint32_t size, uint16_t timeout = 5000,
                qov_rpc_msg **out = nullptr) {
    qov_rpc_msg *req = qov_rpc_alloc_output_msg(size);
    set_hdr(req, type);
    for (uint32_t i = 24; i < size; i++) static_cast<uint8_t *>(req->buf)[i] = uint8_t(i * 7);
    uint8_t xid[16];
    qov_rpc_get_new_xid(rpc, xid);
    memcpy(static_cast<char *>(req->buf) + 8, xid, 16);
    waiter w;
    qov_co_event_init(&w.ev);
    req->priv = &w;
    req->complete = on_complete;
    req->timeout = timeout;
    qov_rpc_call(ep, req);
    qov_co_event_wait(&w.ev);
    qov_co_event_fini(&w.ev);
    uint32_t err = req->error;
    if (err == 0) {
      EXPECT_EQ(hdr_u32(req->reply, 4), type + 1);
      EXPECT_EQ(memcmp(static_cast<char *>(req->reply->buf) + 8, xid, 16), 0);
    }
    if (out)
      *out = req;
    else
      qov_free_msg(req);
    return err;
  }

  qov_rpc srv_{}, cli_{};
  qov_auth_domain *srv_auth_ = nullptr, *cli_auth_ = nullptr;
  std::vector<qov_auth_domain *> extra_auth_;
  qov_rpc_params srv_params_{24, kServerMax, 5000, 50, 20000, 3, 0};
  qov_rpc_params cli_params_{24, 8 << 20, 1000, 10, 60000, 1, 0};
  qov_rpc_ops srv_ops_{server_demux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  qov_rpc_ops cli_ops_{};
  server_state state_;
  qov_rpc_ep *sep_ = nullptr, *cep_ = nullptr;
  qov_netaddr addr_{};
};

}  // namespace

TEST_F(RpcTest, ReplyCarriesTypePlusOneAndTheXid) {
  InLoop([&] {
    qov_rpc_msg *req;
    ASSERT_EQ(Call(&cli_, cep_, kEcho, 200, 5000, &req), 0u);
    EXPECT_EQ(req->reply->size, 200u);
    EXPECT_EQ(memcmp(static_cast<char *>(req->reply->buf) + 24, static_cast<char *>(req->buf) + 24, 176), 0);
    EXPECT_EQ(qov_rpc_get_state(cep_), QOV_RPC_WORK);
    qov_free_msg(req);
  });
}

TEST_F(RpcTest, ManyCallsInFlightWithRepliesOutOfOrder) {
  InLoop([&] {
    constexpr int kCalls = 8;
    waiter w[kCalls];
    qov_rpc_msg *reqs[kCalls];
    for (int i = 0; i < kCalls; i++) {
      qov_co_event_init(&w[i].ev);
      reqs[i] = qov_rpc_alloc_output_msg(32);
      set_hdr(reqs[i], kReverse);
      memcpy(static_cast<char *>(reqs[i]->buf) + 24, &i, 4);
      Start(&cli_, cep_, reqs[i], &w[i]);
    }
    for (int i = 0; i < kCalls; i++) {
      qov_co_event_wait(&w[i].ev);
      ASSERT_EQ(reqs[i]->error, 0u);
      EXPECT_EQ(hdr_u32(reqs[i]->reply, 24), uint32_t(i)) << "reply matched to its request";
      qov_free_msg(reqs[i]);
      qov_co_event_fini(&w[i].ev);
    }
  });
}

TEST_F(RpcTest, FailuresEndCallsWithTheirCodes) {
  InLoop([&] {
    // No answer in time.
    EXPECT_EQ(Call(&cli_, cep_, kSilent, 64, 50), uint32_t(QOV_RPC_ETIMEOUT));
    // Demux refusal: dropped, so the caller times out...
    EXPECT_EQ(Call(&cli_, cep_, kRefuse, 64, 100), uint32_t(QOV_RPC_ETIMEOUT));
    // ...unless the server reports refusals back.
    srv_params_.flags = QOV_RPC_PF_DEMUX_ERROR_REPLY;
    EXPECT_EQ(Call(&cli_, cep_, kRefuse, 64, 5000), uint32_t(QOV_RPC_EPROTO));
    srv_params_.flags = 0;
    // Memory limit: a request larger than the server may hold is refused.
    qov_rpc_set_memlimits(&srv_, 1 << 20, 1000);
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 2000), uint32_t(QOV_RPC_EPRESSURE));
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 500), 0u);
    // Only the unanswered requests are held (the first one may have timed
    // out before it was even sent, on a loaded machine).
    EXPECT_EQ(qov_rpc_mem_held(&srv_), 64u * state_.silent.size());
    // Nobody listens.
    qov_netaddr closed = addr_;
    qov_rpc_close(sep_);
    qov_rpc_ep *ep = Connect(&cli_, closed);
    EXPECT_EQ(Call(&cli_, ep, kEcho, 64), uint32_t(QOV_RPC_ECONNECT));
    qov_rpc_close(ep);
  });
}

TEST_F(RpcTest, CancelAndPeerCloseEndPendingCalls) {
  InLoop([&] {
    ASSERT_EQ(Call(&cli_, cep_, kEcho, 64), 0u);
    // Cancel: the completion still runs, once, with the cancel code.
    waiter w;
    qov_rpc_msg *req = StartSilent(&w);
    qov_co_yield();
    qov_rpc_cancel(req);
    qov_co_event_wait(&w.ev);
    EXPECT_EQ(req->error, uint32_t(QOV_RPC_ECANCELED));
    qov_rpc_cancel(req);  // completed: nothing happens

    // The server resets its incoming connection with a call pending. (The
    // cancelled call may never have reached it.)
    size_t held = state_.silent.size();
    Start(&cli_, cep_, req, &w);
    while (state_.silent.size() == held) qov_co_yield();
    qov_rpc_for_each_ep(
        &srv_,
        [](qov_rpc_ep *ep, void *) {
          if (qov_rpc_get_flags(ep) & QOV_RPC_EPF_INCOMING) qov_rpc_reset(ep);
        },
        nullptr);
    qov_co_event_wait(&w.ev);
    EXPECT_EQ(req->error, uint32_t(QOV_RPC_ECLOSED));
    EXPECT_TRUE(qov_rpc_error_is_retryable(req->error));
    qov_free_msg(req);
    qov_co_event_fini(&w.ev);
    // The endpoint reconnects on the next call.
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 64), 0u);
  });
}

TEST_F(RpcTest, FinalisingTheEngineFailsCallsAtOnce) {
  InLoop([&] {
    waiter w;
    qov_rpc_msg *req = StartSilent(&w);
    while (state_.silent.empty()) qov_co_yield();
    qov_rpc_fini(&cli_);
    EXPECT_TRUE(qov_co_event_is_set(&w.ev));
    EXPECT_EQ(req->error, uint32_t(QOV_RPC_EABORTED));
    qov_free_msg(req);
    qov_co_event_fini(&w.ev);
    ASSERT_EQ(qov_rpc_init(&cli_, p_, QOV_RPC_KIND_DS_CLIENT), 0);  // for TearDown
  });
}

TEST_F(RpcTest, PeersWithoutTheKeyOrOfAnotherFamilyNeverReachDemux) {
  QovLogCapture log(QOV_LOG_WARN);
  InLoop([&] {
    struct {
      const char *what;
      bool other_key;
      const char *word;
    } cases[] = {
        {"another cluster key", true, "family-word1"},
        {"another domain word", false, "cluster-name"},
    };
    for (const auto &c : cases) {
      std::string key = key_;
      if (c.other_key) {
        key = dir_.path("other.key");
        ASSERT_EQ(qov_auth_write_key_file(key.c_str()), 0);
      }
      qov_rpc other{};
      qov_auth_domain *d;
      ASSERT_EQ(MakeEngine(&other, QOV_RPC_KIND_TOOL, key, c.word, &d), 0);
      extra_auth_.push_back(d);
      qov_rpc_ep *ep = Connect(&other, addr_);
      // Refused, and told so: not a connection that merely closed.
      EXPECT_EQ(Call(&other, ep, kEcho, 64), uint32_t(QOV_RPC_EAUTH)) << c.what;
      qov_rpc_fini(&other);
    }
    EXPECT_EQ(state_.demuxed, 0);
  });
  // The server names the peer of each refusal.
  EXPECT_TRUE(log.wait_for("rpc: handshake refused peer=127.0.0.1:")) << log.all();

  // A raw TCP peer that sends a well-formed request gets nothing back and
  // is disconnected.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = qov_netaddr_to_sockaddr(&addr_);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  uint8_t frame[8 + 72] = {1};
  uint32_t len = 72, type = kEcho;
  memcpy(frame + 8, &len, 4);
  memcpy(frame + 12, &type, 4);
  ASSERT_EQ(write(fd, frame, sizeof(frame)), ssize_t(sizeof(frame)));
  char buf[256];
  ssize_t got = 0, n;
  pollfd pfd{fd, POLLIN, 0};
  while (poll(&pfd, 1, 5000) == 1 && (n = read(fd, buf, sizeof(buf))) > 0) got += n;
  EXPECT_EQ(got, 72) << "only the server's hello, then the close";
  close(fd);
  EXPECT_EQ(state_.demuxed, 0);
}

// A flood of refused handshakes leaves a bounded number of log lines.
TEST_F(RpcTest, RefusedHandshakesAreLoggedRateLimited) {
  QovLogCapture log(QOV_LOG_WARN);
  std::string key = dir_.path("other.key");
  ASSERT_EQ(qov_auth_write_key_file(key.c_str()), 0);
  InLoop([&] {
    qov_rpc other{};
    qov_auth_domain *d;
    ASSERT_EQ(MakeEngine(&other, QOV_RPC_KIND_TOOL, key, "family-word1", &d), 0);
    extra_auth_.push_back(d);
    qov_rpc_ep *ep = Connect(&other, addr_);
    for (int i = 0; i < 25; i++) EXPECT_EQ(Call(&other, ep, kEcho, 64), uint32_t(QOV_RPC_EAUTH));
    qov_rpc_fini(&other);
  });
  std::string all = log.all();
  size_t lines = 0;
  for (size_t at = 0; (at = all.find("rpc: handshake refused", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, 10u) << all;
}

namespace {

// Zero copy: a request whose data part is the caller's buffer, and replies
// that land in a caller's buffer through get_hdr.
struct user_buf {
  char head[512];
  std::vector<char> *data;
};

void *user_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  auto *u = static_cast<user_buf *>(m->priv2);
  if (off < 512) {
    *len = 512 - off;
    return u->head + off;
  }
  *len = uint32_t(u->data->size()) - (off - 512);
  return u->data->data() + (off - 512);
}

qov_rpc_msg *into_user_buffer(qov_rpc_ep *, qov_rpc_msg *req, const void *hdr) {
  (void)hdr;
  auto *u = static_cast<user_buf *>(req->priv2);
  if (!u) return nullptr;  // not a bulk call: the library allocates
  qov_rpc_msg *r = qov_rpc_alloc_input_msg(512);
  r->priv2 = u;
  r->get_chunk = user_chunk;
  r->size = 512 + uint32_t(u->data->size());
  return r;
}

}  // namespace

TEST_F(RpcTest, ZeroCopyBothWays) {
  InLoop([&] {
    qov_rpc_enable_rxbuf(&srv_, 8 << 20, 512);
    // Send: 512-byte head from the message, 4 MiB from the caller.
    std::vector<char> data(4 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 13);
    user_buf u{{}, &data};
    qov_rpc_msg *req = qov_rpc_alloc_output_msg(512);
    memcpy(u.head, req->buf, 24);
    req->priv2 = &u;
    req->get_chunk = user_chunk;
    qov_rpc_msg_set_size(req, 512 + uint32_t(data.size()));
    uint32_t type = kEcho;
    memcpy(u.head + 4, &type, 4);
    waiter w;
    qov_co_event_init(&w.ev);
    Start(&cli_, cep_, req, &w);
    qov_co_event_wait(&w.ev);
    ASSERT_EQ(req->error, 0u);
    EXPECT_EQ(state_.last_payload_addr % 512, 0u) << "payload at byte 512 lands aligned";
    ASSERT_EQ(req->reply->size, 512 + data.size());
    uint32_t n;
    char *p = static_cast<char *>(qov_rpc_msg_chunk(req->reply, 512, &n));
    ASSERT_EQ(n, data.size());
    EXPECT_EQ(memcmp(p, data.data(), data.size()), 0);
    qov_free_msg(req);

    // Receive into the caller's buffer: exact fit, and a reply longer than
    // the buffer whose excess is dropped.
    static const qov_rpc_ops zc_ops = {nullptr, nullptr, into_user_buffer, nullptr, nullptr,
                                       nullptr, nullptr, nullptr,          nullptr, nullptr};
    qov_rpc_ep *zep = qov_rpc_create(&cli_, &cli_params_, &zc_ops);
    qov_rpc_set_address(zep, &addr_);
    for (uint32_t extra : {0u, 1000u}) {
      std::vector<char> dst(8192, 'x');
      user_buf ub{{}, &dst};
      qov_rpc_msg *big = qov_rpc_alloc_output_msg(32);
      set_hdr(big, kBig);
      uint32_t want = 512 + uint32_t(dst.size()) + extra;
      memcpy(static_cast<char *>(big->buf) + 24, &want, 4);
      big->priv2 = &ub;
      Start(&cli_, zep, big, &w);
      qov_co_event_wait(&w.ev);
      ASSERT_EQ(big->error, 0u) << extra;
      EXPECT_EQ(big->reply->size, 512 + dst.size()) << extra;
      for (uint32_t i = 0; i < dst.size(); i++)
        if (uint8_t(dst[i]) != uint8_t(512 + i)) {
          ADD_FAILURE() << "byte " << i << " extra " << extra;
          break;
        }
      qov_free_msg(big);
    }
    // The connection is still in step after dropping the excess.
    EXPECT_EQ(Call(&cli_, zep, kEcho, 64), 0u);
    qov_rpc_close(zep);
    qov_co_event_fini(&w.ev);
  });
}

namespace {

// A peer that speaks the wire by hand, with blocking calls: handshake with
// the cluster key, then frames. For peers the engine would never be.
class RawPeer {
 public:
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  // Connects and proves the key of `d`. True when the server admitted it.
  bool Handshake(const qov_netaddr &to, qov_auth_domain *d) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = qov_netaddr_to_sockaddr(&to);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) return false;
    qov_rpc_wire::hello mine{}, theirs{};
    memcpy(mine.magic, qov_rpc_wire::kMagic, sizeof(mine.magic));
    mine.version = qov_rpc_wire::kVersion;
    mine.kind = QOV_RPC_KIND_TOOL;
    qov_auth_new_nonce(mine.nonce);
    uint8_t proof[QOV_AUTH_PROOF_BYTES];
    if (!Write(&mine, sizeof(mine)) || !Read(&theirs, sizeof(theirs))) return false;
    qov_auth_proof(d, 'C', theirs.cluster_id, mine.nonce, theirs.nonce, proof);
    if (!Write(proof, sizeof(proof)) || !Read(proof, sizeof(proof))) return false;
    return qov_auth_check(d, 'S', theirs.cluster_id, mine.nonce, theirs.nonce, proof);
  }
  // A request frame of `type` whose payload is `payload`.
  bool Send(uint32_t type, uint64_t xid, const std::string &payload) {
    std::string f(qov_rpc_wire::kPrefixSize + QOV_RPC_HDR_SIZE, '\0');
    f[0] = char(qov_rpc_wire::kRequest);
    uint32_t len = uint32_t(QOV_RPC_HDR_SIZE + payload.size());
    memcpy(&f[8], &len, 4);
    memcpy(&f[12], &type, 4);
    memcpy(&f[16], &xid, 8);
    return Write((f + payload).data(), f.size() + payload.size());
  }
  bool Write(const void *p, size_t n) { return write(fd_, p, n) == ssize_t(n); }
  bool Read(void *p, size_t n) { return recv(fd_, p, n, MSG_WAITALL) == ssize_t(n); }

 private:
  int fd_ = -1;
};

}  // namespace

// A peer that pipelines requests for large replies and never reads them
// must not make the server hold them all: its connection stops being read
// while its output is queued, what is held stays under the limit, and
// other clients are served meanwhile.
TEST_F(RpcTest, UnreadRepliesAreBoundedAndOthersAreServed) {
  constexpr uint64_t kLimit = 32 << 20;
  constexpr int kRequests = 400;
  constexpr uint32_t kReply = 1 << 20;
  InLoop([&] {
    qov_rpc_set_memlimits(&srv_, kLimit / 2, kLimit);
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 64), 0u);
  });
  qov_auth_domain *d;
  ASSERT_EQ(qov_auth_create_domain(&d), 0);
  extra_auth_.push_back(d);
  ASSERT_EQ(qov_auth_init_domain(d, "family-word1"), 0);
  RawPeer flood;
  ASSERT_TRUE(flood.Handshake(addr_, d));
  std::string want(4, '\0');
  memcpy(want.data(), &kReply, 4);
  for (int i = 0; i < kRequests; i++) ASSERT_TRUE(flood.Send(kBig, 1000 + i, want));

  // Until the server stops taking the flood's requests.
  uint64_t most_held = 0;
  int demuxed = 0, same = 0;
  for (int round = 0; round < 200 && same < 5; round++) {
    usleep(20000);
    int now = 0;
    InLoop([&] {
      now = state_.demuxed;
      most_held = std::max(most_held, qov_rpc_mem_held(&srv_));
    });
    same = now == demuxed ? same + 1 : 0;
    demuxed = now;
  }
  InLoop([&] { EXPECT_EQ(Call(&cli_, cep_, kEcho, 64), 0u) << "another client is served"; });
  EXPECT_LT(demuxed, kRequests / 4) << "requests read from a peer that reads no reply";
  EXPECT_LE(most_held, kLimit);
}

// Descriptors run out while clients queue up: the accept fails with
// EMFILE. The listener must go on accepting once descriptors are back.
TEST_F(RpcTest, ListenerKeepsAcceptingAfterDescriptorsRanOut) {
  // A connection first: while descriptors are short the sanitizers cannot
  // check types they meet for the first time (their check needs a pipe).
  InLoop([&] { EXPECT_EQ(Call(&cli_, cep_, kEcho, 64), 0u); });
  QovLogCapture log(QOV_LOG_ERROR);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open_fds = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    open_fds++;
  }
  rlimit low = old;
  low.rlim_cur = open_fds + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Raw connects take every descriptor left; the server cannot accept the
  // ones still queued.
  std::vector<int> raw;
  raw.reserve(low.rlim_cur);
  sockaddr_in sin = qov_netaddr_to_sockaddr(&addr_);
  int connect_errno = 0;
  for (int fd; (fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0;) {
    raw.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) connect_errno = errno;
  }
  bool failed = log.wait_for("rpc: accept failed");
  for (int fd : raw) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(connect_errno, 0);
  EXPECT_TRUE(failed && log.contains("Too many open files")) << log.all();
  InLoop([&] {
    qov_rpc_ep *ep = Connect(&cli_, addr_);  // a connection of its own
    EXPECT_EQ(Call(&cli_, ep, kEcho, 64), 0u);
  });
}

TEST_F(RpcTest, FramesOutsideTheLimitsCloseTheConnection) {
  InLoop([&] {
    // Larger than the server's max_msg_size.
    EXPECT_EQ(Call(&cli_, cep_, kEcho, kServerMax + 1), uint32_t(QOV_RPC_ECLOSED));
    // A length word below the header size.
    qov_rpc_msg *req = qov_rpc_alloc_output_msg(64);
    set_hdr(req, kEcho);
    uint32_t bad = 10;
    memcpy(req->buf, &bad, 4);
    waiter w;
    qov_co_event_init(&w.ev);
    Start(&cli_, cep_, req, &w);
    qov_co_event_wait(&w.ev);
    EXPECT_EQ(req->error, uint32_t(QOV_RPC_ECLOSED));
    qov_free_msg(req);
    qov_co_event_fini(&w.ev);
    EXPECT_EQ(state_.demuxed, 0);
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 64), 0u);
  });
}

TEST_F(RpcTest, ServerFinalisedUnderLiveConnections) {
  InLoop([&] {
    ASSERT_EQ(Call(&cli_, cep_, kEcho, 64), 0u);
    waiter w;
    qov_rpc_msg *req = StartSilent(&w);
    while (state_.silent.empty()) qov_co_yield();
    for (auto *m : state_.silent) qov_free_msg(m);
    state_.silent.clear();
    qov_rpc_fini(&srv_);  // incoming connections still open
    qov_co_event_wait(&w.ev);
    EXPECT_EQ(req->error, uint32_t(QOV_RPC_ECLOSED));
    qov_free_msg(req);
    qov_co_event_fini(&w.ev);
    ASSERT_EQ(qov_rpc_init(&srv_, p_, QOV_RPC_KIND_SERVER), 0);  // for TearDown
  });
}

TEST_F(RpcTest, EngineCountersReachTheMetricsRegistry) {
  qov_stats_registry *reg;
  ASSERT_EQ(qov_stats_registry_create(&reg), 0);
  qov_stats_registry_set_process(reg, p_);
  qov_rpc_observer *obs;
  ASSERT_EQ(qov_rpc_stats_observe(reg, &srv_, "tst", &obs), 0);
  InLoop([&] {
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 100), 0u);
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 100), 0u);
    EXPECT_EQ(Call(&cli_, cep_, kSilent, 100, 20), uint32_t(QOV_RPC_ETIMEOUT));
  });
  ASSERT_EQ(qov_stats_collect(reg, 5000), 0);
  char *text;
  size_t len;
  ASSERT_EQ(qov_stats_render(reg, &text, &len), 0);
  std::string out(text, len);
  free(text);
  for (const char *want : {"tst_rpc_requests_total 3\n", "tst_rpc_responses_total 2\n", "tst_rpc_connections 1\n",
                           "tst_rpc_connections_total 1\n", "tst_rpc_request_memory_bytes 100\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  qov_rpc_stats_detach(obs);
  qov_stats_registry_destroy(reg);
}

namespace {
struct relay {
  qov_rpc *rpc = nullptr;
  qov_rpc_ep *ep = nullptr;
  int left = 0;
  int outstanding = 0;
  uint32_t err = 0;
  qov_co_event done{};
};

void relay_send(relay *r);

// Completion that calls again at once, from inside the engine.
void relay_complete(qov_rpc_msg *req) {
  auto *r = static_cast<relay *>(req->priv);
  if (req->error && !r->err) r->err = req->error;
  qov_free_msg(req);
  r->outstanding--;
  if (r->left > 0 && !r->err)
    relay_send(r);
  else if (r->outstanding == 0)
    qov_co_event_set(&r->done);
}

void relay_send(relay *r) {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(32);
  set_hdr(req, kEcho);
  uint8_t xid[16];
  qov_rpc_get_new_xid(r->rpc, xid);
  memcpy(static_cast<char *>(req->buf) + 8, xid, 16);  // a completion cannot wait, so no Start()
  req->priv = r;
  req->complete = relay_complete;
  req->timeout = 5000;
  r->left--;
  r->outstanding++;
  qov_rpc_call(r->ep, req);
}
}  // namespace

TEST_F(RpcTest, CompletionsThatCallAgainWithManyInFlight) {
  InLoop([&] {
    ASSERT_EQ(Call(&cli_, cep_, kEcho, 64), 0u);
    relay r;
    r.rpc = &cli_;
    r.ep = cep_;
    r.left = 5000;
    qov_co_event_init(&r.done);
    for (int i = 0; i < 64; i++) relay_send(&r);
    qov_co_event_wait(&r.done);
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(state_.demuxed, 5001);
    qov_co_event_fini(&r.done);
  });
}
