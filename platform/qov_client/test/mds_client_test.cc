// The metadata-service client: its cluster configuration file, and late
// statuses turned into the message's error code (against an in-process
// server on the same loop).
#include "qov_client/mds_client.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qov_auth/auth.h"
#include "qov_io/co_sync.h"
#include "qov_rpc/rpc.h"
#include "platform/qov_io/testing/qov_test_keyed_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

constexpr uint32_t kType = 576;

// Request byte 24 picks the answer: 0 a plain 40-byte reply, 1 the status
// 70 as the request's RPC error, 2 a 32-byte reply.
int demux(qov_rpc_ep *, qov_rpc_msg *req) {
  // The selector sits at byte 24, just past the smallest request mds_client_alloc_msg allows.
  uint8_t what = static_cast<uint8_t *>(req->buf)[24];
  if (what == 1)
    qov_rpc_respond_error(req, 70);
  else
    qov_rpc_respond(qov_alloc_response(req, what == 0 ? 40 : 32));
  qov_free_msg(req);
  return 0;
}

// One per call: the completion records the message's error and reply size, then sets the event the
// test coroutine waits on.
struct waiter {
  qov_co_event ev;
  uint32_t error = 0;
  uint32_t reply_size = 0;
};

void on_done(qov_rpc_msg *m) {
  auto *w = static_cast<waiter *>(m->priv);
  w->error = m->error;
  w->reply_size = m->reply ? m->reply->size : 0;
  qov_co_event_set(&w->ev);
}

void write_file(const std::string &path, const std::string &text) {
  // "e" opens the file close-on-exec, a glibc mode letter.
  FILE *f = fopen(path.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

class MdsClientTest : public KeyedLoopTest {
 protected:
  void SetUp() override {
    KeyedLoopTest::SetUp();
    // Every cluster name in these tests resolves to a .conf file in the test's temporary
    // directory.
    mds_client_set_conf_dir(dir_.path().c_str());
  }
  void TearDown() override {
    mds_client_set_conf_dir(nullptr);
    KeyedLoopTest::TearDown();
  }
};

}  // namespace

// Names are checked before they reach a path; kv_address must hold
// addresses with ports.
TEST_F(MdsClientTest, ClusterConfiguration) {
  // parse_addrs trims the space after the comma, so both addresses parse and the first, port 7001,
  // is selected first.
  write_file(dir_.path("good.conf"), "kv_address = 127.0.0.1:7001, 127.0.0.2:7002\n");
  write_file(dir_.path("noport.conf"), "kv_address = 127.0.0.1\n");
  write_file(dir_.path("nokey.conf"), "other = 1\n");
  write_file(dir_.path("junk.conf"), "kv_address = 127.0.0.1:7001,,\n");
  struct {
    const char *cluster;
    int rc;
  } cases[] = {
      {"good", 0},         {"noport", -EINVAL},  {"nokey", -ENOENT}, {"junk", -EINVAL},
      {"absent", -ENOENT}, {"../good", -EINVAL}, {"a/b", -EINVAL},   {"", -EINVAL},
  };
  InLoop([&] {
    for (const auto &c : cases) {
      // Each case gets a fresh engine and client, since a client can be set up only once.
      qov_rpc rpc{};
      ASSERT_EQ(qov_rpc_init(&rpc, p_, QOV_RPC_KIND_TOOL), 0);
      mds_client *mc = mds_client_alloc();
      EXPECT_EQ(qov_init_client_env(c.cluster, &rpc, mc, 0), c.rc) << c.cluster;
      if (c.rc == 0) {
        ASSERT_EQ(mds_select(mc, 1), 0);
        EXPECT_EQ(qov_rpc_get_address(mds_client_conn(mc))->port, 7001);
      } else {
        // A failed setup leaves no endpoint, so there is nothing to select.
        EXPECT_EQ(mds_select(mc, 1), -ENOENT);
      }
      // The client is finished, then the engine, and only then is the client freed with its
      // domain, the order the client requires.
      mds_client_fini(mc);
      qov_rpc_fini(&rpc);
      mds_client_free(mc);
    }
  });
}

TEST_F(MdsClientTest, StatusesArriveAsErrorCodes) {
  InLoop([&] {
    // The server: the cluster's domain and the service's cluster id.
    qov_auth_domain *auth;
    ASSERT_EQ(qov_auth_create_domain(&auth), 0);
    // In this one process the server's domain reads the same key file as the client's, and the
    // name "c1" matches the cluster name used below.
    ASSERT_EQ(qov_auth_init_domain(auth, "c1"), 0);
    qov_rpc srv{};
    ASSERT_EQ(qov_rpc_init(&srv, p_, QOV_RPC_KIND_SERVER), 0);
    qov_rpc_set_cluster_id(&srv, mds_client_cluster_id);
    qov_rpc_set_auth_domain(&srv, auth);
    static const qov_rpc_params params{24, 1 << 20, 5000, 50, 20000, 0, 0};
    static const qov_rpc_ops ops{demux,   nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr};
    qov_rpc_ep *lep = qov_rpc_create(&srv, &params, &ops);
    qov_netaddr any{}, at{};
    qov_parse_netaddr("127.0.0.1:0", 0, &any);
    // Port 0 lets the system pick a free port, which is read back into at and written into
    // c1.conf.
    ASSERT_EQ(qov_rpc_listen_ext(lep, &any, 0), 0);
    ASSERT_EQ(qov_rpc_get_local_addr(lep, &at), 0);
    write_file(dir_.path("c1.conf"), "kv_address = 127.0.0.1:" + std::to_string(at.port) + "\n");

    qov_rpc cli{};
    ASSERT_EQ(qov_rpc_init(&cli, p_, QOV_RPC_KIND_TOOL), 0);
    mds_client *mc = mds_client_alloc();
    ASSERT_EQ(qov_init_client_env("c1", &cli, mc, 0), 0);
    ASSERT_EQ(mds_select(mc, 1), 0);
    struct {
      const char *what;
      uint8_t ask;
      uint32_t error, reply_size;
    } cases[] = {
        {"plain reply", 0, 0, 40},
        {"status as the RPC error", 1, 70, 0},
        {"a short reply stays a reply", 2, 0, 32},
    };
    for (const auto &c : cases) {
      // 32 bytes: the 24-byte minimum plus room for the selector at byte 24.
      qov_rpc_msg *m = mds_client_alloc_msg(mc, kType, 32);
      ASSERT_NE(m, nullptr);
      static_cast<uint8_t *>(m->buf)[24] = c.ask;
      waiter w;
      qov_co_event_init(&w.ev);
      m->priv = &w;
      m->complete = on_done;
      ASSERT_EQ(mds_submit(mc, m), 0);
      qov_co_event_wait(&w.ev);
      // In case 1, status 70 arrives as the message error with no reply; cases 0 and 2 get their
      // 40- and 32-byte replies with error 0.
      EXPECT_EQ(w.error, c.error) << c.what;
      EXPECT_EQ(w.reply_size, c.reply_size) << c.what;
      // The same message again, with a new transaction id.
      uint8_t xid[16];
      // The transaction id sits at bytes 8..23; it is saved so the test can show the resend uses a
      // new one.
      memcpy(xid, static_cast<uint8_t *>(m->buf) + 8, 16);
      qov_co_event_reset(&w.ev);
      ASSERT_EQ(mds_retry(mc, m), 0);
      qov_co_event_wait(&w.ev);
      EXPECT_EQ(w.error, c.error) << c.what << " (resent)";
      EXPECT_NE(memcmp(xid, static_cast<uint8_t *>(m->buf) + 8, 16), 0) << c.what;
      qov_co_event_fini(&w.ev);
      qov_free_msg(m);
    }
    mds_client_fini(mc);
    // Allocation still works after fini; only the submit is refused. With -ESHUTDOWN nothing was
    // sent, so the test frees the message itself.
    qov_rpc_msg *late = mds_client_alloc_msg(mc, kType, 32);
    late->complete = on_done;
    EXPECT_EQ(mds_submit(mc, late), -ESHUTDOWN);
    qov_free_msg(late);
    qov_rpc_fini(&cli);
    mds_client_free(mc);
    // The server engine is finished before its domain is destroyed, since the engine points at the
    // domain.
    qov_rpc_fini(&srv);
    qov_auth_destroy_domain(auth);
  });
}
