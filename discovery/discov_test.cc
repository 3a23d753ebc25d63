// The discovery client against the stand-in service (a child process):
// register, read, update, list in pages, watch, unregister; transient
// statuses; an unreachable service; metrics.
#include "discovery/discov.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discov_stats.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "discovery/kvstore_msg.h"
#include "qov_client/mds_client.h"
#include "qov_io/alloc.h"
#include "qov_io/time.h"
#include "qov_stats/prom.h"
#include "qov_stats/stats.h"
#include "discovery/discov_test_fixture.h"
#include "discovery/kvstore_msg_format.h"
#include "discovery/tasks/mds_conn.h"
#include "platform/qov_io/testing/qov_test_log.h"
#include "qov_auth/auth.h"

namespace {

// A record that owns its strings.
struct svc {
  discov_svc s;
  svc(const char *name, const char *id, uint64_t host = 0xa1, uint16_t port = 4000,
      std::vector<const char *> tags = {}) {
    discov_svc_init(&s);
    s.name = qov_strdup(name);
    s.instance_id = qov_strdup(id);
    s.host_id = host;
    s.addr = qov_strdup("10.0.0.1");
    s.port = port;
    if (!tags.empty()) s.tags = static_cast<char **>(qov_calloc(tags.size(), sizeof(char *)));
    for (const char *t : tags) s.tags[s.tag_count++] = qov_strdup(t);
  }
  ~svc() { discov_svc_fini(&s); }
};

std::vector<std::string> ids(const discov_svc_map *m) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < m->count; i++) v.push_back(m->records[i].instance_id);
  return v;
}

class DiscovTest : public DiscovStoreTest {
 protected:
  int Register(discov *d, const svc &s) { return discov_co_register_svc(d, &s.s); }

  // Stops the service and spawns a coroutine that reads a record through a
  // new handle; it queues behind the connection. Its result lands in
  // getter_rc_ (1 until then). Returns the handle.
  discov *SpawnGetterBehindConnection() {
    kv_.Stop();
    discov *other;
    discov_create("devc", "tuvo", 0, p_, &other);
    getter_ = [this, other] {
      discov_svc got;
      discov_svc_init(&got);
      return getter_rc_ = discov_co_get_svc(other, "a", &got);
    };
    InLoop([&] {
      EXPECT_EQ(qov_co_spawn(p_, Trampoline, &getter_, nullptr), 0);
      qov_co_yield();
    });
    return other;
  }

  std::function<int()> getter_;
  int getter_rc_ = 1;
};

}  // namespace

TEST_F(DiscovTest, RegisterGetUpdateUnregister) {
  InLoop([&] {
    svc a("mds", "share1", 0xa1, 4000, {"fsname:share1", "fsid:00000000000000ff"});
    ASSERT_EQ(Register(d_, a), 0);
    discov_svc got;
    discov_svc_init(&got);
    ASSERT_EQ(discov_co_get_svc(d_, "share1", &got), 0);
    EXPECT_STREQ(got.name, "mds");
    EXPECT_STREQ(got.instance_id, "share1");
    EXPECT_EQ(got.host_id, 0xa1u);
    ASSERT_EQ(got.tag_count, 2u);
    EXPECT_STREQ(got.tags[1], "fsid:00000000000000ff");
    EXPECT_EQ(got.port, 4000);
    EXPECT_GE(got.generation, 2u);

    // Update at the generation read: stored; again at the old one: stale.
    uint64_t old = got.generation;
    got.port = 4001;
    ASSERT_EQ(discov_co_update_svc(d_, &got), 0);
    EXPECT_EQ(discov_co_update_svc(d_, &got), -ESTALE);
    discov_svc_fini(&got);
    ASSERT_EQ(discov_co_get_svc(d_, "share1", &got), 0);
    EXPECT_EQ(got.port, 4001) << "the stale update changed nothing";
    EXPECT_GT(got.generation, old);

    EXPECT_EQ(discov_co_unregister_svc(d_, "share1", &old), -ESTALE);
    EXPECT_EQ(discov_co_unregister_svc(d_, "share1", &got.generation), 0);
    EXPECT_EQ(discov_co_unregister_svc(d_, "share1", nullptr), -ENOENT);
    discov_svc_fini(&got);
    EXPECT_EQ(discov_co_get_svc(d_, "share1", &got), -ENOENT);
    EXPECT_EQ(got.name, nullptr);
    svc missing("mds", "nobody");
    missing.s.generation = 5;
    EXPECT_EQ(discov_co_update_svc(d_, &missing.s), -ENOENT);
  });
}

TEST_F(DiscovTest, ListIsPagedAndCoversChildNamespaces) {
  discov *ds = discov_narrow_namespace(d_, "ds");
  InLoop([&] {
    discov_svc_map *m = nullptr;
    ASSERT_EQ(discov_co_get_svc_map(d_, &m), 0);
    EXPECT_EQ(m->count, 0u);
    EXPECT_GT(m->generation, 0u) << "an empty list carries the store generation";
    discov_svc_map_put(m);

    for (const char *id : {"c", "a", "e", "b", "d"}) ASSERT_EQ(Register(d_, svc("x", id)), 0);
    ASSERT_EQ(Register(ds, svc("ds", "00000000000000a1", 0xa1, 30720)), 0);
    ASSERT_EQ(Register(d_, svc("x", "-hidden")), 0) << "valid, but outside the list range";
    discov_svc got;
    discov_svc_init(&got);
    EXPECT_EQ(discov_co_get_svc(d_, "-hidden", &got), 0);
    discov_svc_fini(&got);
  });
  ASSERT_EQ(kv_.Control("page-cap 2"), "ok");
  InLoop([&] {
    discov_svc_map *m = nullptr;
    ASSERT_EQ(discov_co_get_svc_map(d_, &m), 0);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"a", "b", "c", "d", "ds/00000000000000a1", "e"}));
    discov_svc_map_put(m);
    ASSERT_EQ(discov_co_get_svc_map(ds, &m), 0);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"00000000000000a1"}));
    discov_svc_map_put(m);
    discov_destroy(ds);
  });
}

// A write that lands between two pages moves the store generation: the
// list starts over and returns one consistent snapshot.
TEST_F(DiscovTest, ListStartsOverWhenTheGenerationMoves) {
  InLoop([&] {
    for (const char *id : {"a", "b", "c"}) ASSERT_EQ(Register(d_, svc("x", id)), 0);
  });
  ASSERT_EQ(kv_.Control("page-cap 1"), "ok");
  // Every request waits 100 ms in the store, in arrival order: the first
  // page is answered, then the put (sent right after it) is applied, then
  // the second page sees the new generation.
  ASSERT_EQ(kv_.Control("delay 100"), "ok");
  discov_svc_map *m = nullptr;
  int list_rc = -1, put_rc = -1;
  std::function<int()> lister = [&] { return list_rc = discov_co_get_svc_map(d_, &m); };
  std::function<int()> writer = [&] { return put_rc = Register(d_, svc("x", "bb")); };
  InLoop([&] {
    qov_co *a, *b;
    ASSERT_EQ(qov_co_create(p_, Trampoline, &lister, nullptr, &a), 0);
    ASSERT_EQ(qov_co_create(p_, Trampoline, &writer, nullptr, &b), 0);
    qov_co_join(a);
    qov_co_join(b);
  });
  ASSERT_EQ(kv_.Control("delay 0"), "ok");
  ASSERT_EQ(put_rc, 0);
  ASSERT_EQ(list_rc, 0);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"a", "b", "bb", "c"}));
  InLoop([&] {
    discov_svc got;
    discov_svc_init(&got);
    ASSERT_EQ(discov_co_get_svc(d_, "bb", &got), 0);
    EXPECT_EQ(m->generation, got.generation) << "the snapshot is of the generation after the put";
    discov_svc_fini(&got);
  });
  discov_svc_map_put(m);
}

TEST_F(DiscovTest, WatchReportsChangesTimeoutsAndOverflow) {
  InLoop([&] {
    discov_svc_map *m = nullptr;
    ASSERT_EQ(discov_co_get_svc_map(d_, &m), 0);
    uint64_t g = m->generation;
    discov_svc_map_put(m);
    EXPECT_EQ(discov_co_watch_svc_map(d_, g, 1, &m), -ETIMEDOUT);
    ASSERT_EQ(Register(d_, svc("x", "a")), 0);
    ASSERT_EQ(Register(d_, svc("x", "b")), 0);
    ASSERT_EQ(discov_co_unregister_svc(d_, "a", nullptr), 0);
    ASSERT_EQ(discov_co_watch_svc_map(d_, g, 1, &m), 0);
    ASSERT_EQ(m->count, 2u);
    EXPECT_STREQ(m->records[0].instance_id, "b");
    EXPECT_FALSE(m->records[0].deleted);
    EXPECT_STREQ(m->records[1].instance_id, "a");
    EXPECT_TRUE(m->records[1].deleted);
    EXPECT_EQ(m->records[1].port, 4000) << "a deleted record keeps its last value";
    discov_svc_map_put(m);
  });
  ASSERT_EQ(kv_.Control("watch-cap 1"), "ok");
  InLoop([&] {
    discov_svc_map *m = nullptr;
    EXPECT_EQ(discov_co_watch_svc_map(d_, 0, 1, &m), -ESTALE) << "more changes than one reply";
  });
}

TEST_F(DiscovTest, TransientStatusesAreResentThreeTimes) {
  struct {
    const char *what;
    const char *inject;
    int rc;
  } cases[] = {
      {"three transient failures, then success", "inject 2 9 3", 0},
      // Every transient status once, then success.
      {"4 once", "inject 2 4 1", 0},
      {"10 once", "inject 2 10 1", 0},
      {"11 once", "inject 2 11 1", 0},
      {"12 once", "inject 2 12 1", 0},
      {"13 once", "inject 2 13 1", 0},
      {"14 once", "inject 2 14 1", 0},
      {"200 (the store's own) once", "inject 2 200 1", 0},
      {"four transient failures", "inject 2 40 4", -EIO},
      {"timed out four times", "inject 2 13 4", -ETIMEDOUT},
      {"already exists is final", "inject 2 70 1", -EIO},
      {"invalid is final", "inject 2 29 1", -EINVAL},
  };
  InLoop([&] { ASSERT_EQ(Register(d_, svc("x", "a")), 0); });
  for (const auto &c : cases) {
    ASSERT_EQ(kv_.Control(c.inject), "ok") << c.what;
    InLoop([&] {
      discov_svc got;
      discov_svc_init(&got);
      EXPECT_EQ(discov_co_get_svc(d_, "a", &got), c.rc) << c.what;
      discov_svc_fini(&got);
      // Whatever was left of the injection is used up now.
      ASSERT_EQ(discov_co_get_svc(d_, "a", &got), 0) << c.what;
      discov_svc_fini(&got);
    });
  }
  // A watch's timeout is not resent: two injected, two watches end.
  ASSERT_EQ(kv_.Control("inject 5 13 2"), "ok");
  InLoop([&] {
    discov_svc_map *m = nullptr;
    EXPECT_EQ(discov_co_watch_svc_map(d_, 0, 1, &m), -ETIMEDOUT);
    EXPECT_EQ(discov_co_watch_svc_map(d_, 0, 1, &m), -ETIMEDOUT);
    ASSERT_EQ(discov_co_watch_svc_map(d_, 0, 1, &m), 0);
    discov_svc_map_put(m);
  });
}

// A stopped service: the operation gives up after 5000 ms; once the
// service is back the same handle works again.
TEST_F(DiscovTest, UnreachableServiceTimesOutAndHandleRecovers) {
  InLoop([&] { ASSERT_EQ(Register(d_, svc("x", "a")), 0); });
  kv_.Stop();
  InLoop([&] {
    discov_svc got;
    discov_svc_init(&got);
    // A request in flight when the service went away fails on its own
    // (its resends find nobody); the one after it waits for the connection.
    uint64_t t0 = qov_time_mono_us();
    int rc = discov_co_get_svc(d_, "a", &got);
    if (rc != -ETIMEDOUT) {
      EXPECT_EQ(rc, -EIO);
      t0 = qov_time_mono_us();
      rc = discov_co_get_svc(d_, "a", &got);
    }
    uint64_t ms = (qov_time_mono_us() - t0) / 1000;
    EXPECT_EQ(rc, -ETIMEDOUT);
    EXPECT_GE(ms, 4900u) << "the operation waits its whole time for the connection";
  });
  ASSERT_EQ(kv_.Start(), 0);
  InLoop([&] {
    discov_svc got;
    discov_svc_init(&got);
    // The retry timer runs every 5000 ms: at most one more wait.
    int rc = discov_co_get_svc(d_, "a", &got);
    if (rc == -ETIMEDOUT) rc = discov_co_get_svc(d_, "a", &got);
    EXPECT_EQ(rc, 0);
    discov_svc_fini(&got);
  });
}

TEST_F(DiscovTest, DestroyWhileWaitingForTheConnectionCancels) {
  discov *other = SpawnGetterBehindConnection();
  InLoop([&] {
    discov_destroy(other);
    while (getter_rc_ == 1) qov_co_yield();
  });
  EXPECT_EQ(getter_rc_, -ECANCELED);
}

// The loop terminates while a request waits for its connection: the task
// ends with -ESHUTDOWN, the caller's coroutine unwinds, and the handle is
// destroyed after the loop ended, leaving nothing behind.
TEST_F(DiscovTest, TerminateWhileWaitingForTheConnection) {
  discov *other = SpawnGetterBehindConnection();
  qov_process_terminate(p_);
  qov_process_wait(p_);
  EXPECT_EQ(getter_rc_, -ESHUTDOWN);
  discov_destroy(other);
}

namespace {

// A port on loopback where nobody listens (bound, so nobody else takes it
// while the test runs): a connect there is refused at once.
class DeadPort {
 public:
  DeadPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

void finish_at_once(mds_conn_task *t, void *) { mds_conn_task_finish(t, 0); }

}  // namespace

// With the first address dead, the client goes on to the next one at once:
// the first operation succeeds instead of waiting out the retry.
TEST_F(DiscovTest, NextAddressIsTriedAtOnce) {
  DeadPort dead;
  ASSERT_EQ(kv_.WriteConf("kv_address = " + dead.addr() + ", 127.0.0.1:" + std::to_string(kv_.port()) + "\n"), 0);
  InLoop([&] { EXPECT_EQ(Register(d_, svc("x", "a")), 0); });
}

// Each connection problem says what it is and who refused.
TEST_F(DiscovTest, ConnectionFailuresSayWhich) {
  DeadPort dead;
  std::string live = "127.0.0.1:" + std::to_string(kv_.port());
  std::string other_key = dir_.path("other.key");
  ASSERT_EQ(qov_auth_write_key_file(other_key.c_str()), 0);
  std::ofstream(dir_.path("other.conf")) << "kv_address = " << live << "\n";
  struct {
    const char *what;
    const char *cluster;
    std::string addr;
    std::string key;
    std::string text;
  } cases[] = {
      {"nobody listens", "devc", dead.addr(), kv_.key_file(), "connection refused by " + dead.addr()},
      {"another cluster key", "devc", live, other_key, "authentication refused by " + live},
      {"another cluster name", "other", live, kv_.key_file(), "authentication refused by " + live},
  };
  for (const auto &c : cases) {
    QovLogCapture log(QOV_LOG_WARN);
    ASSERT_EQ(kv_.WriteConf("kv_address = " + c.addr + "\n"), 0);
    qov_auth_set_key_file(c.key.c_str());
    InLoop([&] {
      mds_conn *conn;
      ASSERT_EQ(mds_conn_create(c.cluster, 0, p_, &conn), 0) << c.what;
      EXPECT_EQ(mds_conn_co_task_run(mds_conn_task_create(conn, 300, finish_at_once, nullptr)), -ETIMEDOUT)
          << c.what;
      mds_conn_close(conn);
    });
    EXPECT_TRUE(log.contains("Failed to establish connection to MDS: " + c.text)) << c.what << "\n" << log.all();
  }
}

// A request larger than the store takes is refused before it is sent, as
// too large: not as a connection that keeps breaking.
TEST_F(DiscovTest, OversizeRequestIsRefusedUnsent) {
  QovLogCapture log(QOV_LOG_WARN);
  InLoop([&] {
    svc big("x", "big", 0xa1, 4000, {std::string(KVSTORE_MAX_MSG_SIZE, 't').c_str()});
    EXPECT_EQ(Register(d_, big), -EMSGSIZE);
    EXPECT_EQ(Register(d_, svc("x", "small")), 0);
  });
  EXPECT_FALSE(log.contains("Failed to establish connection")) << log.all();
}

TEST_F(DiscovTest, LocalAddress) {
  InLoop([&] {
    char buf[32];
    ASSERT_EQ(discov_co_get_local_private_addr(d_, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(discov_co_get_local_private_addr(d_, buf, 9), -ERANGE);
  });
}

namespace {

std::string http_get(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
    const char req[] = "GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n";
    if (write(fd, req, sizeof(req) - 1) == ssize_t(sizeof(req) - 1)) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
    }
  }
  close(fd);
  return out;
}

}  // namespace

// The metrics record lives for the process: this test frees it at its end,
// so that the other tests run without metrics.
TEST_F(DiscovTest, MetricsOnTheExporter) {
  qov_stats_registry *reg;
  ASSERT_EQ(qov_stats_registry_create(&reg), 0);
  discov_set_stats_registry(d_, reg);
  discov_set_stats_registry(d_, reg);  // logs a warning, changes nothing
  InLoop([&] {
    ASSERT_EQ(Register(d_, svc("x", "a")), 0);
    discov_svc got;
    discov_svc_init(&got);
    EXPECT_EQ(discov_co_get_svc(d_, "nobody", &got), -ENOENT);
    discov_svc_map *m = nullptr;
    ASSERT_EQ(discov_co_get_svc_map(d_, &m), 0);
    discov_svc_map_put(m);
  });
  qov_prom_exporter *e;
  ASSERT_EQ(qov_prom_exporter_start(reg, "127.0.0.1:0", &e), 0);
  std::string text = http_get(qov_prom_exporter_port(e));
  qov_prom_exporter_stop(e);
  for (const char *want : {
           "discov_op_total{operation=\"register\"} 1",
           "discov_op_total{operation=\"get_svc\"} 1",
           "discov_error_total{operation=\"get_svc\"} 1",
           "discov_error_total{operation=\"register\"} 0",
           "discov_op_latency_ms_count{operation=\"get_svc_map\"} 1",
           "discov_svc_map_services 1",
           "discov_conn_success",
           "discov_watchers_active 0",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  discov_stats_destroy();
  qov_stats_registry_destroy(reg);
}

namespace {

// A store on the test's own loop that answers every request with what
// `answer` returns: the reply body from byte 24 on (status 0).
class FakeStoreTest : public LoopTest {
 protected:
  using answer_fn = std::function<std::vector<uint8_t>(const uint8_t *req, uint32_t len)>;

  void SetUp() override {
    LoopTest::SetUp();
    std::string key = dir_.path("cluster.key");
    ASSERT_EQ(qov_auth_write_key_file(key.c_str()), 0);
    qov_auth_set_key_file(key.c_str());
    mds_client_set_conf_dir(dir_.path().c_str());
    InLoop([&] {
      ASSERT_EQ(qov_auth_create_domain(&auth_), 0);
      ASSERT_EQ(qov_auth_init_domain(auth_, "fake"), 0);
      ASSERT_EQ(qov_rpc_init(&srv_, p_, QOV_RPC_KIND_SERVER), 0);
      qov_rpc_set_cluster_id(&srv_, mds_client_cluster_id);
      qov_rpc_set_auth_domain(&srv_, auth_);
      lep_ = qov_rpc_create(&srv_, &params_, &ops_);
      qov_rpc_ep_set_priv(lep_, this);
      qov_netaddr any{}, at{};
      qov_parse_netaddr("127.0.0.1:0", 0, &any);
      ASSERT_EQ(qov_rpc_listen_ext(lep_, &any, 0), 0);
      ASSERT_EQ(qov_rpc_get_local_addr(lep_, &at), 0);
      FILE *f = fopen(dir_.path("fake.conf").c_str(), "we");
      fprintf(f, "kv_address = 127.0.0.1:%u\n", at.port);
      fclose(f);
    });
    discov_create("fake", "tuvo", 1, p_, &d_);
  }

  void TearDown() override {
    InLoop([&] {
      discov_destroy(d_);
      qov_rpc_fini(&srv_);
    });
    qov_auth_destroy_domain(auth_);
    qov_auth_set_key_file(nullptr);
    mds_client_set_conf_dir(nullptr);
    LoopTest::TearDown();
  }

  static int Demux(qov_rpc_ep *ep, qov_rpc_msg *req) {
    auto *t = static_cast<FakeStoreTest *>(qov_rpc_ep_get_priv(ep));
    t->requests_.emplace_back(static_cast<uint8_t *>(req->buf), static_cast<uint8_t *>(req->buf) + req->size);
    std::vector<uint8_t> body = t->answer_(static_cast<uint8_t *>(req->buf), req->size);
    qov_rpc_msg *r = qov_alloc_response(req, uint32_t(24 + body.size()));
    memcpy(static_cast<uint8_t *>(r->buf) + 24, body.data(), body.size());
    qov_rpc_respond(r);
    qov_free_msg(req);
    return 0;
  }

  // A reply body: op, flags, generation and records {instance id} of "tuvo".
  static std::vector<uint8_t> Page(uint32_t op, uint32_t flags, uint64_t gen, std::vector<std::string> ids,
                                   std::string v = R"({"name":"x","host_id":"1","tags":[],"addr":"a","port":1})") {
    std::vector<uint8_t> b(KVSTORE_HDR_SIZE - 24, 0);
    for (const auto &id : ids) {
      std::string k = "/discov/services/tuvo/" + id;
      std::vector<uint8_t> h(KVSTORE_ITEM_HDR_SIZE, 0);
      kvstore_st64(&h[KVITEM_OFF_GEN], gen);
      kvstore_st32(&h[KVITEM_OFF_SIZE], uint32_t(KVSTORE_ITEM_HDR_SIZE + k.size() + v.size()));
      kvstore_st32(&h[KVITEM_OFF_KEY_SIZE], uint32_t(k.size()));
      kvstore_st32(&h[KVITEM_OFF_VALUE_OFF], uint32_t(k.size()));
      kvstore_st32(&h[KVITEM_OFF_VALUE_SIZE], uint32_t(v.size()));
      b.insert(b.end(), h.begin(), h.end());
      b.insert(b.end(), k.begin(), k.end());
      b.insert(b.end(), v.begin(), v.end());
    }
    kvstore_st32(&b[KVSTORE_OFF_OP - 24], op);
    kvstore_st32(&b[KVSTORE_OFF_FLAGS - 24], flags);
    kvstore_st64(&b[KVSTORE_OFF_STOR_GEN - 24], gen);
    kvstore_st32(&b[KVSTORE_OFF_ITEM_BYTES - 24], uint32_t(b.size() - (KVSTORE_HDR_SIZE - 24)));
    return b;
  }

  QovTmpDir dir_;
  qov_auth_domain *auth_ = nullptr;
  qov_rpc srv_{};
  qov_rpc_ep *lep_ = nullptr;
  qov_rpc_params params_{24, 1 << 21, 5000, 50, 20000, 0, 0};
  qov_rpc_ops ops_{Demux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  answer_fn answer_;
  std::vector<std::vector<uint8_t>> requests_;
  discov *d_ = nullptr;
};

}  // namespace

TEST_F(FakeStoreTest, ListReadsAgainFromTheStartWhenTheGenerationMoves) {
  int n = 0;
  answer_ = [&](const uint8_t *, uint32_t) {
    switch (n++) {
      case 0: return Page(KVSTORE_OP_GETRANGE, KVSTORE_F_MORE, 7, {"a"});
      case 1: return Page(KVSTORE_OP_GETRANGE, 0, 8, {"b"});
      case 2: return Page(KVSTORE_OP_GETRANGE, KVSTORE_F_MORE, 8, {"a"});
      default: return Page(KVSTORE_OP_GETRANGE, 0, 8, {"b"});
    }
  };
  InLoop([&] {
    discov_svc_map *m = nullptr;
    ASSERT_EQ(discov_co_get_svc_map(d_, &m), 0);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m->generation, 8u);
    discov_svc_map_put(m);
  });
  ASSERT_EQ(requests_.size(), 4u);
  const uint32_t flags[] = {0, KVSTORE_F_CONTINUE, 0, KVSTORE_F_CONTINUE};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(kvstore_ld32(&requests_[i][KVSTORE_OFF_FLAGS]), flags[i]) << "page " << i;
    std::string key(reinterpret_cast<const char *>(&requests_[i][KVSTORE_HDR_SIZE + 56]),
                    kvstore_ld32(&requests_[i][KVSTORE_HDR_SIZE + KVITEM_OFF_KEY_SIZE]));
    EXPECT_EQ(key, flags[i] ? "/discov/services/tuvo/a" : "/discov/services/tuvo/0") << "page " << i;
  }
}

// Replies the store should never send must end the call, not spin it.
TEST_F(FakeStoreTest, MalformedRepliesAreProtocolErrors) {
  struct {
    const char *what;
    std::vector<uint8_t> body;
    int rc;
  } cases[] = {
      {"more promised, no item", Page(KVSTORE_OP_GETRANGE, KVSTORE_F_MORE, 3, {}), -EPROTO},
      {"reply shorter than its header", std::vector<uint8_t>(40, 0), -EPROTO},
      {"record of another namespace", [] {
         auto b = Page(KVSTORE_OP_GETRANGE, 0, 3, {"a"});
         b[KVSTORE_HDR_SIZE - 24 + 56 + 17] = 'X';  // "/discov/services/Xuvo/a"
         return b;
       }(), -EPROTO},
  };
  for (const auto &c : cases) {
    answer_ = [&](const uint8_t *, uint32_t) { return c.body; };
    InLoop([&] {
      discov_svc_map *m = nullptr;
      EXPECT_EQ(discov_co_get_svc_map(d_, &m), c.rc) << c.what;
    });
  }
}

TEST_F(FakeStoreTest, WatchRequestCarriesWaitAndGeneration) {
  answer_ = [&](const uint8_t *, uint32_t) { return Page(KVSTORE_OP_WATCH, 0, 12, {"a"}); };
  InLoop([&] {
    discov_svc_map *m = nullptr;
    ASSERT_EQ(discov_co_watch_svc_map(d_, 11, 40, &m), 0);
    EXPECT_EQ(m->generation, 12u);
    discov_svc_map_put(m);
  });
  ASSERT_EQ(requests_.size(), 1u);
  const uint8_t *r = requests_[0].data();
  EXPECT_EQ(kvstore_ld32(r + KVSTORE_OFF_OP), uint32_t(KVSTORE_OP_WATCH));
  EXPECT_EQ(kvstore_ld64(r + KVSTORE_OFF_STOR_GEN), 11u);
  EXPECT_EQ(kvstore_ld64(r + KVSTORE_HDR_SIZE + KVITEM_OFF_TTL), 40u);
}

// A record the library cannot read fails the list (-EINVAL, the reason
// logged), and the log names the record.
TEST_F(FakeStoreTest, UnreadableRecordIsNamedInTheLog) {
  QovLogCapture log(QOV_LOG_ERROR);
  answer_ = [&](const uint8_t *, uint32_t) { return Page(KVSTORE_OP_GETRANGE, 0, 3, {"bad"}, R"({"name":1})"); };
  InLoop([&] {
    discov_svc_map *m = nullptr;
    EXPECT_EQ(discov_co_get_svc_map(d_, &m), -EINVAL);
  });
  EXPECT_TRUE(log.contains("name must be a string")) << log.all();
  EXPECT_TRUE(log.contains("Invalid service record key=/discov/services/tuvo/bad")) << log.all();
}
