// Connection factory, connections and the per-host pool.
#include <string.h>

#include <atomic>
#include <thread>

#include "qov_auth/auth.h"
#include "qov_io/co_sync.h"
#include "platform/qov_io/testing/qov_test_keyed_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "common/tuvo_conn.h"

namespace {

const qov_rpc_params kParams = {24, 1 << 20, 1000, 10, 5000, 1, 0};
// With zeroed client operations there is no reply-header hook and no state-change handler on these
// endpoints.
const qov_rpc_ops kOps = {};
const tuvo_conn_ep_desc kDesc = {&kParams, &kOps};

// The server answers each request with a reply of the same size and frees the request.
int echo_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  qov_rpc_msg *r = qov_alloc_response(req, req->size);
  qov_rpc_respond(r);
  qov_free_msg(req);
  return 0;
}

const qov_rpc_ops kServerOps = {echo_demux, nullptr, nullptr, nullptr, nullptr,
                                nullptr,    nullptr, nullptr, nullptr, nullptr};

// created counts successful creations, so a test can check sharing. A non-zero fail returns that
// error without creating anything.
struct counting_ctx {
  tuvo_conn_factory *f;
  int created = 0;
  int fail = 0;  // negative errno to return instead
};

int counting_create(void *ctx, const tuvo_rpc_addr *addr, const tuvo_conn_ep_desc *desc, tuvo_conn **out) {
  auto *c = static_cast<counting_ctx *>(ctx);
  if (c->fail) return c->fail;
  c->created++;
  return tuvo_conn_create(c->f, addr, desc, out);
}

// Each test gets a factory with client id 0x1234 on the keyed loop, and TearDown destroys it
// before the base teardown.
class ConnTest : public KeyedLoopTest {
 protected:
  void SetUp() override {
    KeyedLoopTest::SetUp();
    ASSERT_EQ(tuvo_conn_factory_create(0x1234, p_, &f_), 0);
  }
  void TearDown() override {
    tuvo_conn_factory_destroy(f_);
    KeyedLoopTest::TearDown();
  }
  tuvo_conn_factory *f_ = nullptr;
};

}  // namespace

// With n = 1 every key falls in slot 0. moved has the same host id 7 as a but a different port.
TEST_F(ConnTest, PoolSharesReplacesAndReleasesConnections) {
  counting_ctx ctx{f_};
  tuvo_conn_pool *pool;
  ASSERT_EQ(tuvo_conn_pool_create(1, &ctx, counting_create, &pool), 0);
  tuvo_rpc_addr a{7, 0x7f000001, 4000, {}}, moved{7, 0x7f000001, 4001, {}};
  uint32_t key = 1;

  // Same host: the same connection, a reference for each caller.
  tuvo_conn *c1, *c2;
  ASSERT_EQ(tuvo_conn_pool_get_conn(pool, &a, &key, sizeof(key), &kDesc, &c1), 0);
  ASSERT_EQ(tuvo_conn_pool_get_conn(pool, &a, &key, sizeof(key), &kDesc, &c2), 0);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(ctx.created, 1);
  // The count of 3 is the pool's reference plus one for each caller.
  EXPECT_EQ(c1->refs.load(), 3);  // pool + two callers
  tuvo_conn_pool_put_conn(c1);
  tuvo_conn_pool_put_conn(c2);
  EXPECT_EQ(c1->refs.load(), 1) << "the pool keeps an idle connection";

  // The host moved: a new connection in the slot; the old one lives on
  // while a caller holds it.
  tuvo_conn *old;
  ASSERT_EQ(tuvo_conn_pool_get_conn(pool, &a, &key, sizeof(key), &kDesc, &old), 0);
  tuvo_conn *c3;
  // The port differs, so the pooled connection is replaced and the pool drops its reference on
  // old.
  ASSERT_EQ(tuvo_conn_pool_get_conn(pool, &moved, &key, sizeof(key), &kDesc, &c3), 0);
  EXPECT_NE(c3, old);
  EXPECT_EQ(ctx.created, 2);
  EXPECT_EQ(old->refs.load(), 1) << "only the caller's reference is left";
  EXPECT_EQ(tuvo_conn_get_addr(old)->port, 4000);
  tuvo_conn_pool_put_conn(old);

  // A creation failure returns its error and leaves no entry behind.
  ctx.fail = -EHOSTUNREACH;
  tuvo_conn *none = nullptr;
  // The slot holds c3 (port 4001), which does not match a (port 4000). The slot is emptied and
  // c3's pool reference dropped, the host leaves the map, and then creation fails.
  EXPECT_EQ(tuvo_conn_pool_get_conn(pool, &a, &key, sizeof(key), &kDesc, &none), -EHOSTUNREACH);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(pool->map.count(7), 0u);
  EXPECT_EQ(c3->refs.load(), 1) << "the replaced connection was released by the pool";

  // Destroying the pool releases pooled connections; the caller's survives.
  ctx.fail = 0;
  tuvo_conn *kept;
  // kept has the pool's reference and the caller's; destroying the pool leaves only the caller's.
  ASSERT_EQ(tuvo_conn_pool_get_conn(pool, &a, &key, sizeof(key), &kDesc, &kept), 0);
  tuvo_conn_pool_destroy(pool);
  EXPECT_EQ(kept->refs.load(), 1);
  tuvo_conn_pool_put_conn(kept);
  tuvo_conn_pool_put_conn(c3);
}

TEST_F(ConnTest, SlotsSpreadByKey) {
  counting_ctx ctx{f_};
  tuvo_conn_pool *pool;
  ASSERT_EQ(tuvo_conn_pool_create(4, &ctx, counting_create, &pool), 0);
  tuvo_rpc_addr a{9, 0x7f000001, 4000, {}};
  std::vector<tuvo_conn *> got;
  for (uint32_t key = 0; key < 64; key++) {
    tuvo_conn *c;
    ASSERT_EQ(tuvo_conn_pool_get_conn(pool, &a, &key, sizeof(key), &kDesc, &c), 0);
    got.push_back(c);
  }
  // All four slots were hit by the 64 keys, and each slot was created only once.
  EXPECT_EQ(ctx.created, 4) << "at most n connections per host";
  for (auto *c : got) tuvo_conn_pool_put_conn(c);
  tuvo_conn_pool_destroy(pool);
}

TEST_F(ConnTest, CallsReachAServerOfTheFamily) {
  qov_rpc srv{};
  qov_auth_domain *auth;
  qov_rpc_ep *lep;
  qov_netaddr at{};
  InLoop([&] {
    // The server uses the family's cluster id and authentication word, like the factory's engine,
    // and listens on port 0.
    ASSERT_EQ(qov_rpc_init(&srv, p_, QOV_RPC_KIND_SERVER), 0);
    qov_rpc_set_cluster_id(&srv, tuvo_family_cluster_id);
    ASSERT_EQ(qov_auth_create_domain(&auth), 0);
    ASSERT_EQ(qov_auth_init_domain(auth, TUVO_FAMILY_AUTH_WORD), 0);
    qov_rpc_set_auth_domain(&srv, auth);
    lep = qov_rpc_create(&srv, &kParams, &kServerOps);
    qov_parse_netaddr("127.0.0.1:0", 0, &at);
    ASSERT_EQ(qov_rpc_listen_ext(lep, &at, 0), 0);
    // The port the system chose is read back for the client's address.
    ASSERT_EQ(qov_rpc_get_local_addr(lep, &at), 0);
  });

  // Host id 1 becomes the endpoint's peer id in make_ep.
  tuvo_rpc_addr a{1, 0x7f000001, at.port, {}};
  tuvo_conn *c;
  ASSERT_EQ(tuvo_conn_create(f_, &a, &kDesc, &c), 0);
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(64);
  memcpy(static_cast<char *>(req->buf) + 4, "\x10\0\0\0", 4);
  struct done_t {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } done;
  // The completion finds its waiter through priv and wakes this thread.
  req->priv = &done;
  req->complete = [](qov_rpc_msg *m) {
    auto *d = static_cast<done_t *>(m->priv);
    std::lock_guard lk(d->mu);
    d->done = true;
    d->cv.notify_all();
  };

  // A second thread holds the loop: a send from here must return at once,
  // before its transaction id is written (that happens on the loop).
  std::atomic<bool> holding{false}, release{false};
  // While the holder thread stays inside the loop, the main thread is not on it, so the send must
  // be posted as a job.
  std::thread holder([&] {
    InLoop([&] {
      holding = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!holding) std::this_thread::yield();
  tuvo_conn_send_call(c, req);
  uint8_t zero[16] = {};
  // The transaction id is written only by send_now on the loop, so it is still zero here.
  EXPECT_EQ(memcmp(static_cast<char *>(req->buf) + 8, zero, 16), 0);
  release = true;
  holder.join();
  {
    std::unique_lock lk(done.mu);
    // The wait gives up after 10 seconds instead of hanging if the reply never comes.
    ASSERT_TRUE(done.cv.wait_for(lk, std::chrono::seconds(10), [&] { return done.done; }));
  }
  EXPECT_EQ(req->error, 0u);
  // Once the call completed, send_now had written a fresh transaction id into bytes 8 to 23.
  EXPECT_NE(memcmp(static_cast<char *>(req->buf) + 8, zero, 16), 0);
  qov_free_msg(req);
  tuvo_conn_unref(c);

  // The server's engine is finished on the loop, the same way tuvo_conn_factory_destroy finishes
  // the factory's engine.
  InLoop([&] { qov_rpc_fini(&srv); });
  qov_auth_destroy_domain(auth);
}
