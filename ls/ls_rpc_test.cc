// The lock server's RPC endpoint in-process, with the real engine and the
// cluster key on both ends, over a lock store: the gate while the server is
// not ready, the reply every request type gets from its handler, and the end of the
// endpoint with a request still inside (it must answer before its
// connection is reset and before the engine goes away).
#include "ls/ls_rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/testing/ls_test_msgs.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_stats.h"
#include "ls/testing/ls_test_client.h"
#include "platform/qov_io/testing/qov_test_log.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_auth/auth.h"

namespace {

class LsRpcTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    std::string key = dir_.path("cluster.key");
    ASSERT_EQ(qov_auth_write_key_file(key.c_str()), 0);
    qov_auth_set_key_file(key.c_str());
    srv_.p = p_;
    srv_.cfg = new ls_config;
    ls_config_merge_defaults(srv_.cfg);
    srv_.cfg->cluster_name = "ls-test";
    srv_.cfg->local_host_id = 0xa7;
    ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &srv_.cfg->listen), 0);
    srv_.cfg->stor_dir = dir_.path("stor");
    srv_.epoch = 1;
    ASSERT_EQ(ls_statistics_create(p_, dir_.path("run").c_str(), "share1", &srv_.stats), 0);
    ASSERT_EQ(RunCo([&] { return ls_init_bt_storage(&srv_) < 0 ? -1 : ls_bt_stor_wait_startup(&srv_); }), 0);
    ASSERT_EQ(RunCo([&] { return ls_rpc_server_init(&srv_); }), 0);
    ASSERT_NE(srv_.cfg->listen.port, 0) << "the bound port";
    srv_.state = LS_STATE_READY;
    ASSERT_EQ(client_.Start("ls-test", srv_.cfg->listen, 2), 0);
  }

  void TearDown() override {
    client_.Stop();
    RunCo([&] {
      srv_.state = LS_STATE_TERMINATING;
      ls_rpc_server_fini(&srv_);
      while (ls_bt_storage_fini(&srv_) < 0) qov_co_yield();
      return 0;
    });
    ls_statistics_destroy(srv_.stats);
    delete srv_.cfg;
    qov_auth_set_key_file(nullptr);
    LoopTest::TearDown();
  }

  void SetState(uint32_t state) {
    RunCo([&] {
      srv_.state = state;
      return 0;
    });
  }

  QovTmpDir dir_;
  ls_srv srv_;
  LsTestClient client_;
};

uint32_t U32At(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  if (b.size() >= off + 4) memcpy(&v, b.data() + off, 4);
  return v;
}

TEST_F(LsRpcTest, NotReadyIsRefusedWith34) {
  for (uint32_t state : {LS_STATE_STARTING, LS_STATE_TERMINATING}) {
    SetState(state);
    LsTestClient::Reply r = client_.Call(LsHeaderOnly(LS_NULL_REQ, 32));
    EXPECT_EQ(r.error, QOV_RPC_ENOTREADY) << "state " << state;
  }
  SetState(LS_STATE_READY);
  EXPECT_EQ(client_.Call(LsHeaderOnly(LS_NULL_REQ, 32)).error, 0u);
}

// Every type of the table, valid and with the refusals its handler makes,
// in this order on one store: the test finds nothing, the lock is taken,
// the unlock (with an item the reply makes room for) releases it. The
// operations not in the store yet answer a valid request with 10.
TEST_F(LsRpcTest, EveryRequestTypeGetsItsReply) {
  auto sem = [](uint32_t s) {
    LsLockArgs a;
    a.semantics = s;
    return a;
  };
  LsLockArgs with_item;
  with_item.items = {"12345"};
  struct {
    const char *name;
    LsBytes req;
    uint32_t size;       // of the reply
    uint32_t error;      // at 28
    uint32_t status;     // at 32, when the reply has one
  } cases[] = {
      {"null", LsHeaderOnly(LS_NULL_REQ, 32), 32, 0, 0},
      {"null with a body", LsHeaderOnly(LS_NULL_REQ, 100), 32, 0, 0},
      {"test", LsTestReq(LS_TEST_REQ, LsLockArgs()), LS_TEST_REPLY_SIZE, 0, LS_STATUS_OK},
      {"test, POSIX", LsTestReq(LS_TEST_REQ, sem(LS_SEM_POSIX)), LS_TEST_REPLY_SIZE, 0, LS_STATUS_OK},
      {"test, semantics 3", LsTestReq(LS_TEST_REQ, sem(3)), 32, 2, 0},
      {"lock", LsLockReq(LsLockArgs()), 40, 0, LS_STATUS_OK},
      {"lock, semantics 7", LsLockReq(sem(7)), 40, 0, LS_STATUS_FAILED},
      {"unlock with a 5-byte item", LsTestReq(LS_UNLOCK_REQ, with_item), 40 + 8 + 5, 0, LS_STATUS_OK},
      {"free all", LsFreeAllReq(LsLockArgs()), 32, 0, 0},
      {"share", LsShareReq(LS_SHARE_REQ, LsLockArgs()), 40, 0, LS_STATUS_OK},
      {"unshare", LsShareReq(LS_UNSHARE_REQ, LsLockArgs()), 40, 0, LS_STATUS_OK},
      {"blocking lock", LsBlockingLockReq(sem(LS_SEM_POSIX), ls_addr{}), 40, 0, LS_STATUS_OK},
      {"blocking lock, Windows", LsBlockingLockReq(LsLockArgs(), ls_addr{}), 40, 0, LS_STATUS_FAILED},
      {"cancel of nothing queued", LsTestReq(LS_CANCEL_REQ, sem(LS_SEM_POSIX)), 40, 0, LS_STATUS_NOT_FOUND},
      {"search of no locks", LsSearchReq(0, 50), LS_SEARCH_REPLY_SIZE, 0, LS_STATUS_OK},
      {"search, batch size 0", LsSearchReq(0, 0), 32, 2, 0},
      {"search, POSIX", LsSearchReq(0, 50, "", LS_SEM_POSIX), 32, 2, 0},
      {"remove of an unknown lock", LsRemoveReq(1, 1), 40, 0, LS_STATUS_NOT_FOUND},
      {"remove, POSIX", LsRemoveReq(1, 1, LS_SEM_POSIX), 32, 2, 0},
      {"lock with a name outside the message",
       [] {
         LsBytes b = LsLockReq(LsLockArgs());
         LsReq<ls_lock_req>(b)->li.name_off = 1u << 16;
         return b;
       }(),
       32, 2, 0},
  };
  for (auto &c : cases) {
    uint32_t type = LsReq<ls_hdr>(c.req)->type;
    LsTestClient::Reply r = client_.Call(c.req);
    ASSERT_EQ(r.error, 0u) << c.name;
    EXPECT_EQ(r.bytes.size(), c.size) << c.name;
    EXPECT_EQ(U32At(r.bytes, 0), c.size) << c.name << ": length word";
    EXPECT_EQ(U32At(r.bytes, 4), type + 1) << c.name;
    EXPECT_EQ(U32At(r.bytes, 28), c.error) << c.name;
    if (c.size >= 40) {
      EXPECT_EQ(U32At(r.bytes, 32), c.status) << c.name;
    }
  }
}

// A request held inside the server, as a store operation that waits for a
// block holds it; it is completed by a timer.
std::atomic<int> g_held{0};
ls_req *g_req = nullptr;

int hold_null(ls_req *req) {
  g_req = req;
  g_held++;
  return 0;
}

void answer_held(void *) {
  ls_alloc_response(g_req, LS_REPLY_SIZE);
  ls_req_complete(g_req);
  g_req = nullptr;
}

TEST_F(LsRpcTest, EndAnswersTheRequestsInsideBeforeResettingTheirConnections) {
  static const ls_handler_desc kHold[] = {{LS_NULL_REQ, LS_HDR_SIZE, hold_null}};
  srv_.rpc->handlers = kHold;
  srv_.rpc->nhandlers = 1;
  LsTestClient::Reply held;
  std::thread caller([&] { held = client_.Call(LsHeaderOnly(LS_NULL_REQ, 32), 0); });
  while (g_held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Terminating: new requests meet the gate while the held one is inside.
  SetState(LS_STATE_TERMINATING);
  EXPECT_EQ(client_.Call(LsHeaderOnly(LS_NULL_REQ, 32), 1).error, QOV_RPC_ENOTREADY);

  qov_timer t;
  init_timer(&t, p_, answer_held, nullptr);
  RunCo([&] {
    mod_timer(&t, 100);
    ls_rpc_server_fini(&srv_);  // waits for the held request first
    return 0;
  });
  caller.join();
  del_timer_sync(&t);
  EXPECT_EQ(srv_.rpc, nullptr);
  EXPECT_EQ(g_req, nullptr) << "answered before the end returned";
  // The reply went out before the connection was reset.
  EXPECT_EQ(held.error, 0u);
  EXPECT_EQ(held.bytes.size(), LS_REPLY_SIZE);
  EXPECT_EQ(U32At(held.bytes, 4), uint32_t(LS_NULL_REQ) + 1);
}

}  // namespace
