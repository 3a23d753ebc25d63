// Prometheus endpoint over cpp-httplib.
#include "qov_stats/prom.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include <httplib.h>

#include "internal.h"
#include "qov_io/log.h"

namespace {

// Scrapes are rare and serialised by the registry; a few threads keep one
// slow client from holding up the others without costing much.
constexpr size_t kThreads = 4;
constexpr uint32_t kCollectTimeoutMs = 5000;

}  // namespace

struct qov_prom_exporter {
  qov_stats_registry *reg = nullptr;
  qov_netaddr addr{};
  httplib::Server srv;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listen_ended{false};
};

namespace {

void serve_metrics(qov_prom_exporter *e, httplib::Response &res) {
  int rc = qov_stats_collect_abortable(e->reg, kCollectTimeoutMs, &e->stopping);
  if (rc == -ECANCELED) {
    res.status = 503;
    return;
  }
  if (rc < 0) qov_log(QOV_LOG_WARN, "metrics collection failed (%d), serving the last values", rc);
  char *text = nullptr;
  size_t len = 0;
  rc = qov_stats_render(e->reg, &text, &len);
  if (rc < 0) {
    res.status = 500;
    return;
  }
  res.set_content(text, len, "text/plain; version=0.0.4; charset=utf-8");
  free(text);
}

// Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, with which a
// second endpoint could bind a busy port and take half of its scrapes.
void socket_options(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The bind's error, found again with a socket of our own: the library does
// not report it.
int bind_error(const qov_netaddr &a) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -errno;
  socket_options(s);
  sockaddr_in sin = qov_netaddr_to_sockaddr(&a);
  int rc = bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ? -errno : -EADDRINUSE;
  close(s);
  return rc;
}

}  // namespace

int qov_prom_exporter_start(qov_stats_registry *reg, const char *addr, qov_prom_exporter **out) {
  qov_netaddr a;
  if (!addr || qov_parse_netaddr(addr, 0, &a) < 0) return -EINVAL;
  std::unique_ptr<qov_prom_exporter> e(new (std::nothrow) qov_prom_exporter);
  if (!e) return -ENOMEM;
  e->reg = reg;
  qov_prom_exporter *ep = e.get();
  try {
    e->srv.set_socket_options(socket_options);
    e->srv.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    e->srv.Get("/metrics",
               [ep](const httplib::Request &, httplib::Response &res) { serve_metrics(ep, res); });

    char host[INET_ADDRSTRLEN];
    in_addr ia{a.ip};
    inet_ntop(AF_INET, &ia, host, sizeof host);
    e->srv.set_address_family(AF_INET);
    int port = a.port;
    if (port == 0) {
      port = e->srv.bind_to_any_port(host);
      if (port < 0) return bind_error(a);
    } else if (!e->srv.bind_to_port(host, port)) {
      return bind_error(a);
    }
    e->addr = a;
    e->addr.port = uint16_t(port);

    e->thread = std::thread([ep] {
      ep->srv.listen_after_bind();
      ep->listen_ended = true;
    });
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  } catch (const std::system_error &) {
    return -EAGAIN;
  }
  // The library ignores a stop() that comes before its accept loop has
  // begun; wait for it here so that stop always works. This is a moment.
  while (!e->srv.is_running() && !e->listen_ended) sched_yield();
  if (!e->srv.is_running()) {
    e->thread.join();
    return -EADDRNOTAVAIL;
  }
  *out = e.release();
  return 0;
}

qov_netaddr qov_prom_exporter_addr(const qov_prom_exporter *e) { return e->addr; }

uint16_t qov_prom_exporter_port(const qov_prom_exporter *e) { return e->addr.port; }

void qov_prom_exporter_stop(qov_prom_exporter *e) {
  if (!e) return;
  // A scrape that waits for a collection on the loop gives up first, so a
  // caller on that loop does not wait for a scrape that waits for it.
  e->stopping = true;
  qov_stats_wake_waiters(e->reg);
  e->srv.stop();
  e->thread.join();
  delete e;
}
