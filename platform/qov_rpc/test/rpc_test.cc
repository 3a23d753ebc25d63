// RPC engine over loopback: calls, authentication, failures, zero copy.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qov_auth/auth.h"
#include "qov_io/cctx.h"
#include "qov_io/co_sync.h"
#include "qov_io/file.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"
#include "qov_rpc/rpc_stats.h"
#include "qov_stats/prom.h"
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
constexpr uint32_t kSlow = 110;     // answered by a handler after a slow file call
constexpr uint32_t kFlagOnly = 112;  // an error reply whose code has only the top bit

constexpr uint32_t kServerMax = (4 << 20) + 512;

const uint8_t kFamilyId[16] = {'t', 'u', 'v', 'o', '-', 'f', 'a', 'm'};

uint32_t hdr_u32(const qov_rpc_msg *m, uint32_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const char *>(m->buf) + off, 4);
  return v;
}

void set_hdr(qov_rpc_msg *m, uint32_t type) { memcpy(static_cast<char *>(m->buf) + 4, &type, 4); }

struct server_state {
  qov_process *p = nullptr;
  int demuxed = 0;
  int slow_fd = -1;                  // kSlow handlers read a byte from it on a file-job thread
  std::atomic<int> slow_on_thread{0};
  int slow_done = 0;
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

// A request handler that does blocking work on a file-job thread and then
// answers, as the data server's handlers do.
int slow_handler_co(void *arg) {
  auto *req = static_cast<qov_rpc_msg *>(arg);
  auto *s = static_cast<server_state *>(qov_rpc_ep_get_priv(req->ep));
  EXPECT_EQ(qov_co_migrate_to_thread(nullptr), 0);
  s->slow_on_thread++;
  char c;
  EXPECT_EQ(read(s->slow_fd, &c, 1), 1);
  EXPECT_EQ(qov_co_migrate_from_thread(), 0);
  echo(req);
  s->slow_done++;
  return 0;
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
    case kSlow:
      EXPECT_EQ(qov_co_spawn(s->p, slow_handler_co, req, nullptr), 0);
      return 0;
    case kFlagOnly:
      qov_rpc_respond_error(req, ~QOV_RPC_ERROR_MASK);
      qov_free_msg(req);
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
  int completions = 0;
  uint32_t error = 0;
};

void on_complete(qov_rpc_msg *m) {
  auto *w = static_cast<waiter *>(m->priv);
  w->completions++;
  w->error = m->error;
  qov_co_event_set(&w->ev);
}

class RpcTest : public KeyedLoopTest {
 protected:
  void SetUp() override {
    KeyedLoopTest::SetUp();
    InLoop([&] {
      ASSERT_EQ(MakeEngine(&srv_, QOV_RPC_KIND_SERVER, key_, "family-word1", &srv_auth_), 0);
      ASSERT_EQ(MakeEngine(&cli_, QOV_RPC_KIND_DS_CLIENT, key_, "family-word1", &cli_auth_), 0);
      sep_ = qov_rpc_create(&srv_, &srv_params_, &srv_ops_);
      state_.p = p_;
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
    auto fini = [&] {
      for (auto *m : state_.silent) qov_free_msg(m);
      state_.silent.clear();
      qov_rpc_fini(&cli_);
      qov_rpc_fini(&srv_);
    };
    // After a terminate the loop's data is ours once it has ended.
    if (qov_process_terminated(p_)) {
      qov_process_wait(p_);
      fini();
    } else {
      InLoop(fini);
    }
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
    // An error reply whose code reads as 0 is malformed, not a success.
    EXPECT_EQ(Call(&cli_, cep_, kFlagOnly, 64, 5000), uint32_t(QOV_RPC_EPROTO));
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

namespace {

// Lets the loop run for `ms` milliseconds.
void co_sleep_ms(uint32_t ms) {
  qov_co_event ev;
  qov_co_event_init(&ev);
  qov_co_event_timedwait(&ev, &ms);
  qov_co_event_fini(&ev);
}

// get_hdr of a client that cancels its call as the reply's header arrives.
qov_rpc_msg *cancel_on_reply(qov_rpc_ep *, qov_rpc_msg *req, const void *) {
  qov_rpc_cancel(req);
  return nullptr;
}

}  // namespace

// A result decided while the request's bytes are still being written, or
// while its reply's body is being read, is the one the caller gets, once:
// a timeout stands against a later cancel and the reply that follows; a
// cancel stands against the reply being read.
TEST_F(RpcTest, FirstResultWinsWhileBytesAreInTransit) {
  InLoop([&] {
    // A server that stops reading request bodies while it holds any
    // request, on its own listener taking requests larger than every
    // socket buffer on the way.
    static const qov_rpc_params big_params{24, 32 << 20, 5000, 50, 20000, 3, 0};
    qov_rpc_ep *lep = qov_rpc_create(&srv_, &big_params, &srv_ops_);
    qov_rpc_ep_set_priv(lep, &state_);
    qov_netaddr any{}, at{};
    ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &any), 0);
    ASSERT_EQ(qov_rpc_listen_ext(lep, &any, 0), 0);
    ASSERT_EQ(qov_rpc_get_local_addr(lep, &at), 0);
    qov_rpc_set_memlimits(&srv_, 0, UINT64_MAX);
    qov_rpc_ep *ep = Connect(&cli_, at);
    waiter held;
    qov_rpc_msg *silent = qov_rpc_alloc_output_msg(64);
    set_hdr(silent, kSilent);
    qov_co_event_init(&held.ev);
    Start(&cli_, ep, silent, &held);
    for (int i = 0; i < 5000 && state_.silent.empty(); i++) co_sleep_ms(1);
    ASSERT_EQ(state_.silent.size(), 1u);

    qov_rpc_counters before, now;
    qov_rpc_get_counters(&cli_, &before);
    qov_rpc_msg *big = qov_rpc_alloc_output_msg(16 << 20);
    set_hdr(big, kBig);
    uint32_t small_reply = 64;
    memcpy(static_cast<char *>(big->buf) + 24, &small_reply, 4);
    waiter w;
    qov_co_event_init(&w.ev);
    uint8_t xid[16];
    qov_rpc_get_new_xid(&cli_, xid);
    memcpy(static_cast<char *>(big->buf) + QOV_RPC_OFF_XID, xid, 16);
    big->priv = &w;
    big->complete = on_complete;
    big->timeout = 50;
    qov_rpc_call(ep, big);
    // The timeout is decided (counted) while the write cannot end.
    for (int i = 0; i < 5000; i++) {
      qov_rpc_get_counters(&cli_, &now);
      if (now.call_errors > before.call_errors) break;
      co_sleep_ms(1);
    }
    ASSERT_GT(now.call_errors, before.call_errors);
    EXPECT_EQ(w.completions, 0) << "not while its bytes are being written";
    qov_rpc_cancel(big);  // too late: the timeout stands
    // The server lets go: the write ends, the call completes, its reply
    // comes and finds nobody.
    for (auto *m : state_.silent) qov_free_msg(m);
    state_.silent.clear();
    uint32_t ms = 10000;
    EXPECT_EQ(qov_co_event_timedwait(&w.ev, &ms), 0);
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.error, uint32_t(QOV_RPC_ETIMEOUT));
    qov_free_msg(big);
    EXPECT_EQ(Call(&cli_, ep, kEcho, 64), 0u) << "the connection goes on";
    qov_rpc_cancel(silent);  // never answered: the server dropped it
    qov_co_event_wait(&held.ev);
    qov_free_msg(silent);
    qov_rpc_set_memlimits(&srv_, UINT64_MAX, UINT64_MAX);

    // Cancelled while its reply's body is read.
    static const qov_rpc_ops cancel_ops = {nullptr, nullptr, cancel_on_reply, nullptr, nullptr,
                                           nullptr, nullptr, nullptr,         nullptr, nullptr};
    qov_rpc_ep *cep = qov_rpc_create(&cli_, &cli_params_, &cancel_ops);
    qov_rpc_set_address(cep, &addr_);
    qov_rpc_msg *req = qov_rpc_alloc_output_msg(64);
    set_hdr(req, kEcho);
    waiter w2;
    qov_co_event_init(&w2.ev);
    qov_rpc_get_new_xid(&cli_, xid);
    memcpy(static_cast<char *>(req->buf) + QOV_RPC_OFF_XID, xid, 16);
    req->priv = &w2;
    req->complete = on_complete;
    qov_rpc_call(cep, req);
    ms = 10000;
    EXPECT_EQ(qov_co_event_timedwait(&w2.ev, &ms), 0);
    EXPECT_EQ(w2.completions, 1);
    EXPECT_EQ(w2.error, uint32_t(QOV_RPC_ECANCELED));
    EXPECT_EQ(req->reply, nullptr) << "the reply read meanwhile is dropped";
    qov_free_msg(req);
    qov_rpc_close(cep);
    qov_rpc_close(ep);
    qov_rpc_close(lep);
    qov_co_event_fini(&w.ev);
    qov_co_event_fini(&w2.ev);
    qov_co_event_fini(&held.ev);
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

// A connect starts the link's coroutine on a later turn; an endpoint
// closed before that turn is gone when the coroutine first runs.
TEST_F(RpcTest, EndpointClosedBeforeItsLinkRan) {
  InLoop([&] {
    qov_rpc_ep *ep = Connect(&cli_, addr_);
    ASSERT_EQ(qov_rpc_connect(ep), 0);
    qov_rpc_close(ep);
    for (int i = 0; i < 10; i++) qov_co_yield();
    EXPECT_EQ(Call(&cli_, cep_, kEcho, 64), 0u) << "the engine goes on";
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

namespace {

// A server's own terminate hook: requests it holds without a coroutine go
// back (here: freed) when the loop drains.
void free_held(void *arg) {
  auto *s = static_cast<server_state *>(arg);
  for (auto *m : s->silent) qov_free_msg(m);
  s->silent.clear();
}

}  // namespace

// Terminate with calls in flight on both ends: clients wait for replies
// that the server's handlers are still working on (on file-job threads) or
// that it holds. The drain ends every connection: each call completes once
// with 14, each handler comes back, answers into the closed connection and
// frees its request, and the engines are finalised after the loop ended.
TEST_F(RpcTest, TerminateWithCallsInFlightOnBothEnds) {
  constexpr int kSlowCalls = 6, kSilentCalls = 2;
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  state_.slow_fd = gate[0];
  struct scoped_hook {
    qov_process *p;
    qov_terminate_hook h;
    ~scoped_hook() { qov_process_del_terminate_hook(p, &h); }
  } hold{p_, {}};
  qov_terminate_hook_init(&hold.h, free_held, &state_);
  qov_process_add_terminate_hook(p_, &hold.h);

  std::vector<uint32_t> errors(kSlowCalls + kSilentCalls, 0);
  std::vector<std::function<int()>> callers;
  for (int i = 0; i < kSlowCalls + kSilentCalls; i++)
    callers.push_back([this, i, &errors] {
      errors[i] = Call(&cli_, cep_, i < kSlowCalls ? kSlow : kSilent, 64, 60000);
      return 0;
    });
  for (auto &c : callers) ASSERT_EQ(qov_co_spawn(p_, Trampoline, &c, nullptr), 0);
  int demuxed = 0;
  for (int i = 0; i < 5000 && (demuxed < kSlowCalls + kSilentCalls || state_.slow_on_thread < kSlowCalls); i++) {
    usleep(1000);
    InLoop([&] { demuxed = state_.demuxed; });
  }
  ASSERT_EQ(demuxed, kSlowCalls + kSilentCalls);
  ASSERT_EQ(state_.slow_on_thread.load(), kSlowCalls);

  qov_process_terminate(p_);
  std::string bytes(kSlowCalls, 'x');
  ASSERT_EQ(write(gate[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  qov_process_wait(p_);
  for (int i = 0; i < kSlowCalls + kSilentCalls; i++)
    EXPECT_EQ(errors[i], uint32_t(QOV_RPC_EABORTED)) << "call " << i;
  EXPECT_EQ(state_.slow_done, kSlowCalls);
  EXPECT_TRUE(state_.silent.empty());
  EXPECT_EQ(qov_co_count(p_), 0u);
  close(gate[0]);
  close(gate[1]);
}

namespace {

// What /proc/<pid>/fd of a process lists: descriptor -> link target.
std::map<int, std::string> fd_targets(const std::string &dir) {
  std::map<int, std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[512];
    ssize_t n = readlinkat(dirfd(d), e->d_name, buf, sizeof(buf) - 1);
    if (n >= 0) out[atoi(e->d_name)] = std::string(buf, size_t(n));
  }
  closedir(d);
  return out;
}

// Descriptors the test process had before any of it ran (its parent's,
// close-on-exec or not: not ours to judge).
const std::map<int, std::string> g_inherited = fd_targets("/proc/self/fd");

// Runs `ls -l /proc/self/fd` as a child and returns what it inherited of
// ours: descriptors beyond standard input, output and error and the
// listing's own directory that this process still holds after the spawn.
// (A sanitizer build opens short-lived pipes of its own on any thread while
// it checks memory; those are gone by then.)
std::vector<std::string> fds_a_child_inherits() {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char *argv[] = {"/bin/ls", "-l", "/proc/self/fd", nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
  close(out[0]);
  int status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  const std::map<int, std::string> ours = fd_targets("/proc/self/fd");
  std::vector<std::string> extra;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t sp = line.rfind(' ', arrow - 1);
    int fd = atoi(line.c_str() + sp + 1);
    std::string target = line.substr(arrow + 4);
    bool inherited = g_inherited.count(fd) && g_inherited.at(fd) == target;
    bool still_ours = ours.count(fd) && ours.at(fd) == target;
    if (fd > 2 && !inherited && still_ours) extra.push_back(std::to_string(fd) + " -> " + target);
  }
  return extra;
}

void on_usr1(qov_process *, int, void *) {}

}  // namespace

// A child the process runs (the data server's mount scripts) inherits no
// descriptor of the platform: listening, accepted and connecting sockets,
// the loop's epoll, eventfd and timerfd, a signalfd, the log file, files
// opened with qov_open, the metrics exporter's socket.
TEST_F(RpcTest, AChildInheritsNoDescriptorOfThePlatform) {
  InLoop([&] { ASSERT_EQ(Call(&cli_, cep_, kEcho, 64), 0u); });  // connected and accepted
  qov_timer t;
  init_timer(&t, p_, [](void *) {}, nullptr);
  mod_timer(&t, 60000);
  qov_process *sp;
  ASSERT_EQ(qov_process_alloc_(&sp), 0);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGUSR1);
  ASSERT_EQ(qov_process_set_signal_handler(sp, &sigs, on_usr1, nullptr), 0);
  ASSERT_EQ(qov_process_start(sp, "sig-evloop"), 0);
  ASSERT_EQ(qov_log_open_file(dir_.path("log").c_str(), "cloexec", nullptr), 0);
  int fd = qov_open(dir_.path("file").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  qov_stats_registry *reg;
  ASSERT_EQ(qov_stats_registry_create(&reg), 0);
  qov_prom_exporter *prom;
  ASSERT_EQ(qov_prom_exporter_start(reg, "127.0.0.1:0", &prom), 0);

  std::vector<std::string> extra = fds_a_child_inherits();
  EXPECT_TRUE(extra.empty()) << "inherited: " << ::testing::PrintToString(extra);

  qov_prom_exporter_stop(prom);
  qov_stats_registry_destroy(reg);
  qov_close(fd);
  qov_log_close();
  qov_process_free(sp);
  del_timer_sync(&t);
}
