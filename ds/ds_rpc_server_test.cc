// The request front over loopback, with the real RPC engine and cluster
// key on both ends: the admission rules (requests built byte by byte and
// sent through the services' connection factory), the register-and-resend
// road of the data-server call engine, a server without a usable key, and
// destruction while a handler waits.
#include "ds/ds_rpc_server.h"

#include <arpa/inet.h>
#include <string.h>

#include <fstream>
#include <string>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_ds_proto.h"
#include "common/tuvo_test_util.h"
#include "platform/qov_io/testing/qov_test_keyed_loop.h"
#include "qov_auth/auth.h"
#include "qov_io/co_sync.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr uint64_t kHostId = 0xd5;
constexpr uint64_t kProbe = 0x9909;  // a registered client whose NOOPs mark "answered by now"
constexpr uint32_t kWaitType = DS_REPLICATE;

// What the test handlers saw; loop-owned.
struct handler_log {
  int served = 0;
  qov_co_event entered;  // set by the waiting handler
  qov_co_event never;    // nobody sets it: only cancellation ends the wait
} g;

uint32_t serve(ds_vdisk_mgr *, qov_rpc_msg *, qov_rpc_msg **) {
  g.served++;
  return 0;
}

// Waits until the server's context is cancelled, then answers with a
// 48-byte reply holding the wait's result at 32.
uint32_t wait_for_cancel(ds_vdisk_mgr *, qov_rpc_msg *req, qov_rpc_msg **reply) {
  qov_co_event_set(&g.entered);
  int rc = qov_co_event_wait_cancellable(&g.never, nullptr);
  *reply = ds_alloc_resp(req, 48);
  if (*reply) memcpy(static_cast<char *>((*reply)->buf) + 32, &rc, 4);
  return 0;
}

const ds_handler_desc kHandlers[] = {
    {DS_REMOVE, 0, 144, serve},     {DS_NOOP, 0, 48, serve},        {DS_WRITE, 0, 512, serve},
    {kWaitType, 0, 72, wait_for_cancel}, {DS_SETXATTR, 0, 160, serve},
};

// A request's completion, waited for in a coroutine.
struct pending_call {
  qov_rpc_msg *m = nullptr;
  qov_co_event done;
};

void call_done(qov_rpc_msg *m) { qov_co_event_set(&static_cast<pending_call *>(m->priv)->done); }

struct outcome {
  uint32_t error;   // transport error; 0: a reply came
  uint32_t status;  // of the reply
  uint32_t size;    // of the reply
  uint32_t word;    // the reply's u32 at 32, when it has one
};

class DsRpcServerTest : public KeyedLoopTest {
 protected:
  void SetUp() override {
    KeyedLoopTest::SetUp();
    SetClusterVersion(2);
    InLoop([&] {
      qov_co_event_init(&g.entered);
      qov_co_event_init(&g.never);
      g.served = 0;
    });
    ASSERT_EQ(StartServer(), 0);
    qov_netaddr a = ds_rpc_server_addr(srv_);
    addr_ = {kHostId, ntohl(a.ip), a.port, {}};
    ASSERT_EQ(tuvo_conn_factory_create(0xc1, p_, &factory_), 0);
    ASSERT_EQ(tuvo_conn_create(factory_, &addr_, &ds_conn_ep_desc, &conn_), 0);
  }

  void TearDown() override {
    InLoop([&] {
      if (conn_) tuvo_conn_unref(conn_);
      ds_rpc_server_co_destroy(srv_);
    });
    tuvo_conn_factory_destroy(factory_);
    KeyedLoopTest::TearDown();
  }

  int StartServer() {
    qov_netaddr any{};
    EXPECT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &any), 0);
    ds_rpc_memlimits limits = {1000, 900};
    int rc = 0;
    InLoop([&] {
      rc = ds_rpc_server_co_create(&any, kHostId, kHandlers, sizeof kHandlers / sizeof kHandlers[0], nullptr,
                                   &limits, p_, &srv_);
    });
    return rc;
  }

  void SetClusterVersion(int v) {
    std::string path = dir_.path("cluster_version");
    std::ofstream(path) << v << "\n";
    ASSERT_EQ(tuvo_load_cluster_version(path.c_str()), 0);
    ASSERT_EQ(tuvo_get_cluster_version(), v);
  }

 public:
  // A request of `size` bytes whose header carries the given fields (as
  // far as they fit).
  static qov_rpc_msg *Req(uint32_t type, uint32_t size, uint64_t client, uint32_t epoch, uint32_t flags = 0,
                          uint32_t cluster_version = DS_CLUSTER_VERSION) {
    qov_rpc_msg *m = qov_rpc_alloc_output_msg(size);
    auto *b = static_cast<uint8_t *>(m->buf);
    memcpy(b + 4, &type, 4);
    if (size >= DS_OFF_CLUSTER_VERSION + 4) {
      memcpy(b + DS_OFF_CLIENT_ID, &client, 8);
      memcpy(b + DS_OFF_EPOCH, &epoch, 4);
      memcpy(b + DS_OFF_FLAGS, &flags, 4);
      memcpy(b + DS_OFF_CLUSTER_VERSION, &cluster_version, 4);
    }
    return m;
  }

  // Sends `m` on the test connection; in a coroutine on the loop.
  void Send(pending_call *c, qov_rpc_msg *m) {
    c->m = m;
    qov_co_event_init(&c->done);
    m->priv = c;
    m->complete = call_done;
    m->timeout = 30000;
    tuvo_conn_send_call(conn_, m);
  }
  static outcome Finish(pending_call *c) {
    qov_co_event_wait(&c->done);
    outcome o = {c->m->error, 0, 0, 0};
    if (o.error == 0) {
      auto *r = static_cast<const char *>(c->m->reply->buf);
      o.size = c->m->reply->size;
      memcpy(&o.status, r + DS_OFF_STATUS, 4);
      if (o.size >= 36) memcpy(&o.word, r + 32, 4);
    }
    qov_free_msg(c->m);
    qov_co_event_fini(&c->done);
    return o;
  }
  outcome Call(qov_rpc_msg *m) {
    pending_call c;
    Send(&c, m);
    return Finish(&c);
  }
  // True when `m` got no answer: a NOOP of the probe client sent behind it
  // on the same connection came back first (the server answers or drops a
  // request before it reads the next), so none will come.
  bool Unanswered(qov_rpc_msg *m) {
    pending_call bad;
    Send(&bad, m);
    outcome probe = Call(Req(DS_NOOP, 512, kProbe, 1));
    EXPECT_EQ(probe.error, 0u);
    bool answered = qov_co_event_is_set(&bad.done);
    if (!answered) qov_rpc_cancel(bad.m);
    Finish(&bad);
    return !answered;
  }

  tuvo_rpc_addr addr_{};
  ds_rpc_server *srv_ = nullptr;
  tuvo_conn_factory *factory_ = nullptr;
  tuvo_conn *conn_ = nullptr;
};

TEST_F(DsRpcServerTest, AdmissionRules) {
  constexpr int kNone = -1;  // no reply
  struct {
    const char *what;
    uint32_t type, size;
    uint64_t client;
    uint32_t epoch, flags, cluster_version;
    int status;  // of the reply, or kNone
  } cases[] = {
      {"shorter than the common header", DS_NOOP, 47, kProbe, 1, 0, 2, kNone},
      {"odd type inside the range", DS_NOOP - 1, 512, kProbe, 1, 0, 2, kNone},
      {"type in range without handler", DS_MOUNT, 512, kProbe, 1, 0, 2, kNone},
      {"type above the range", DS_SETXATTR + 2, 512, kProbe, 1, 0, 2, kNone},
      {"type below the range", DS_REMOVE - 1, 512, kProbe, 1, 0, 2, kNone},
      {"below the type's minimum", DS_WRITE, 511, kProbe, 1, 0, 2, kNone},
      {"exactly the type's minimum", DS_WRITE, 512, kProbe, 1, 0, 2, 0},
      {"older cluster version", DS_NOOP, 512, kProbe, 1, 0, 1, kNone},
      {"newer cluster version", DS_NOOP, 512, kProbe, 1, 0, 3, 0},
      {"unseen client", DS_NOOP, 512, 0xa, 7, 0, 2, DS_ERR_EPOCH_UNKNOWN},
      {"unseen client registers", DS_NOOP, 512, 0xa, 8, DS_REQ_FLAG_REGISTER, 2, 0},
      {"then served without the flag", DS_REMOVE, 512, 0xa, 8, 0, 2, 0},
      {"older epoch", DS_NOOP, 512, 0xa, 7, 0, 2, DS_ERR_STALE_EPOCH},
      {"older epoch with the register flag", DS_NOOP, 512, 0xa, 7, DS_REQ_FLAG_REGISTER, 2, DS_ERR_STALE_EPOCH},
      {"newer epoch", DS_NOOP, 512, 0xa, 9, 0, 2, 0},
      {"the newer epoch is the client's now", DS_NOOP, 512, 0xa, 8, 0, 2, DS_ERR_STALE_EPOCH},
      {"register at the last epoch", DS_NOOP, 512, 0xb, 0xffffffff, DS_REQ_FLAG_REGISTER, 2, 0},
      {"epoch 0 after 2^32 - 1 is newer", DS_NOOP, 512, 0xb, 0, 0, 2, 0},
      {"2^32 - 1 after 0 is older", DS_NOOP, 512, 0xb, 0xffffffff, 0, 2, DS_ERR_STALE_EPOCH},
  };
  ASSERT_EQ(RunCo([&] {
              // The probe client first.
              outcome reg = Call(Req(DS_NOOP, 512, kProbe, 1, DS_REQ_FLAG_REGISTER));
              EXPECT_EQ(reg.error, 0u);
              EXPECT_EQ(reg.status, 0u);
              for (const auto &c : cases) {
                int served = g.served;
                qov_rpc_msg *m = Req(c.type, c.size, c.client, c.epoch, c.flags, c.cluster_version);
                if (c.status == kNone) {
                  EXPECT_TRUE(Unanswered(m)) << c.what;
                  EXPECT_EQ(g.served, served + 1) << c.what << ": only the probe was served";
                  continue;
                }
                outcome o = Call(m);
                EXPECT_EQ(o.error, 0u) << c.what;
                EXPECT_EQ(o.status, uint32_t(c.status)) << c.what;
                EXPECT_EQ(o.size, DS_REPLY_HDR_SIZE) << c.what;
                EXPECT_EQ(g.served, served + (c.status == 0)) << c.what;
              }
              return 0;
            }),
            0);

  // A server whose cluster-version file could not be read (version 0)
  // takes requests of every version.
  SetClusterVersion(0);
  ASSERT_EQ(RunCo([&] {
              outcome o = Call(Req(DS_NOOP, 512, kProbe, 1, 0, 0));
              EXPECT_EQ(o.error, 0u);
              EXPECT_EQ(o.status, 0u);
              return 0;
            }),
            0);
}

// The call engine's road: status 1 to an unseen client, then the resend
// with the register flag is served.
TEST_F(DsRpcServerTest, CallEngineRegistersAndResends) {
  tuvo_conn_pool *pool = nullptr;
  ds_client *client = nullptr;
  ASSERT_EQ(tuvo_conn_pool_create(1, factory_, create_rpc_conn, &pool), 0);
  static tuvo_rpc_addr addr;
  addr = addr_;
  auto epoch = [](void *, uint32_t *e) {
    *e = 3;
    return 0;
  };
  auto locate = [](void *, uint16_t, tuvo_rpc_addr *out) {
    *out = addr;
    return 0;
  };
  auto report = [](void *, uint16_t, uint64_t) {};
  ASSERT_EQ(ds_client_create(pool, 0x5eed, epoch, nullptr, p_, &client, nullptr, locate, report, report), 0);
  TuvoLogCapture log(QOV_LOG_INFO);
  for (int round = 0; round < 2; round++) {
    ds_call call;
    ds_call_target t{};
    t.kind = DS_TARGET_VDISK;
    ds_call_init(&call, client, 0, &t);
    ds_noop_async(&call);
    ds_call_wait_for_result(&call);
    EXPECT_EQ(call.state, DS_CALL_DONE) << "round " << round;
    ds_call_fini(&call);
  }
  EXPECT_TRUE(log.contains("Request from unseen client detected, sent by client 0000000000005eed from epoch 3"))
      << log.all();
  EXPECT_TRUE(log.contains("Registering previosly unknown client 0000000000005eed from epoch 3")) << log.all();
  EXPECT_EQ(g.served, 2);
  ds_client_destroy(client);
  tuvo_conn_pool_destroy(pool);
}

// Destruction cancels the handler's wait; its reply still goes out, and
// destruction completes.
TEST_F(DsRpcServerTest, DestroyEndsWaitingHandlerWhichStillReplies) {
  ASSERT_EQ(RunCo([&] {
              pending_call c;
              Send(&c, Req(kWaitType, 512, kProbe, 1, DS_REQ_FLAG_REGISTER));
              qov_co_event_wait(&g.entered);
              ds_rpc_server_co_destroy(srv_);
              srv_ = nullptr;
              outcome o = Finish(&c);
              EXPECT_EQ(o.error, 0u);
              EXPECT_EQ(o.status, 0u);
              EXPECT_EQ(o.size, 48u);
              EXPECT_EQ(int(o.word), -ECANCELED) << "the handler's wait ended by the destruction";
              return 0;
            }),
            0);
}

TEST_F(DsRpcServerTest, NoServerWithoutUsableKey) {
  InLoop([&] { ds_rpc_server_co_destroy(srv_); });
  srv_ = nullptr;
  for (const char *key : {"missing", "cluster.key-group-readable"}) {
    std::string path = dir_.path(key);
    if (strcmp(key, "missing") != 0) {
      ASSERT_EQ(qov_auth_write_key_file(path.c_str()), 0);
      ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    }
    qov_auth_set_key_file(path.c_str());
    EXPECT_LT(StartServer(), 0) << key;
    EXPECT_EQ(srv_, nullptr) << key;
  }
}

}  // namespace
