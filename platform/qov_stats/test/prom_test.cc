#include "qov_stats/prom.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "qov_io/coroutine.h"
#include "qov_stats/stats.h"
#include "platform/qov_io/testing/qov_test_loop.h"

namespace {

qov_stats_registry *new_registry() {
  qov_stats_registry *r = nullptr;
  EXPECT_EQ(qov_stats_registry_create(&r), 0);
  return r;
}

// A listening loopback socket on a port the system chose.
int listen_loopback(uint16_t *port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  EXPECT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof sin;
  getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return s;
}

TEST(PromExporter, RefusesBadOrBusyAddresses) {
  qov_stats_registry *r = new_registry();
  qov_prom_exporter *e = nullptr;
  for (const char *bad : {"", "127.0.0.1:", "127.0.0.1:65536", "localhost:0", "127.0.0.1:-1",
                          "::1:0", "127.0.0.1:0 "}) {
    EXPECT_EQ(qov_prom_exporter_start(r, bad, &e), -EINVAL) << bad;
  }
  EXPECT_EQ(qov_prom_exporter_start(r, nullptr, &e), -EINVAL);

  uint16_t port;
  int s = listen_loopback(&port);
  std::string busy = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(qov_prom_exporter_start(r, busy.c_str(), &e), -EADDRINUSE);
  close(s);

  // A second endpoint on the first one's port is refused too: the two may
  // not share the port and split the scrapes.
  qov_prom_exporter *first = nullptr;
  ASSERT_EQ(qov_prom_exporter_start(r, "127.0.0.1:0", &first), 0);
  std::string taken = "127.0.0.1:" + std::to_string(qov_prom_exporter_port(first));
  EXPECT_EQ(qov_prom_exporter_start(r, taken.c_str(), &e), -EADDRINUSE);
  qov_prom_exporter_stop(first);
  qov_stats_registry_destroy(r);
}

TEST(PromExporter, ServesTheRegistryAndStops) {
  qov_stats_registry *r = new_registry();
  qov_stats_metric *m;
  ASSERT_EQ(qov_stats_gauge_create(r, "tst_value", "A value", nullptr, 0, &m), 0);
  qov_stats_child *c;
  ASSERT_EQ(qov_stats_metric_child(m, nullptr, 0, &c), 0);
  qov_stats_gauge_set(c, 42);

  qov_prom_exporter *e = nullptr;
  ASSERT_EQ(qov_prom_exporter_start(r, "127.0.0.1:0", &e), 0);
  uint16_t port = qov_prom_exporter_port(e);
  ASSERT_NE(port, 0);
  qov_netaddr a = qov_prom_exporter_addr(e);
  EXPECT_EQ(a.ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(a.port, port);

  {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/metrics");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res->body, "# HELP tst_value A value\n# TYPE tst_value gauge\ntst_value 42\n");
    auto other = cli.Get("/");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
  }

  qov_prom_exporter_stop(e);
  httplib::Client cli("127.0.0.1", port);
  EXPECT_FALSE(cli.Get("/metrics")) << "still served after stop";
  qov_stats_registry_destroy(r);
}

// Stopping on the registry's loop while a scrape waits for that loop to
// run the collectors: the scrape gives up (503) instead of holding the
// stop until the collection time limit.
class PromOnLoop : public LoopTest {};

void count_collect(void *arg) { ++*static_cast<int *>(arg); }

TEST_F(PromOnLoop, StopOnTheLoopDoesNotWaitForAWaitingScrape) {
  qov_stats_registry *r = new_registry();
  qov_stats_registry_set_process(r, p_);
  int runs = 0;
  ASSERT_EQ(qov_stats_collector_add(r, count_collect, &runs), 0);
  qov_prom_exporter *e = nullptr;
  ASSERT_EQ(qov_prom_exporter_start(r, "127.0.0.1:0", &e), 0);
  uint16_t port = qov_prom_exporter_port(e);

  int status = 0;
  std::thread scraper;
  InLoop([&] {
    // This thread owns the loop, so the scrape's collection cannot run.
    scraper = std::thread([&] {
      httplib::Client cli("127.0.0.1", port);
      auto res = cli.Get("/metrics");
      status = res ? res->status : -1;
    });
    while (qov_co_count(p_) < 2) std::this_thread::yield();  // this thread + the scrape's
    qov_prom_exporter_stop(e);
  });
  scraper.join();
  EXPECT_EQ(status, 503);
  InLoop([&] {
    while (qov_co_count(p_) > 1) qov_co_yield();  // 1: this thread
  });
  EXPECT_EQ(runs, 1);  // the abandoned collection still ran, once
  qov_stats_registry_destroy(r);
}

}  // namespace
