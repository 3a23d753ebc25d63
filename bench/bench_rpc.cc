// The RPC engine on loopback (127.0.0.1) against raw TCP moving the same
// bytes between two plain threads with blocking sockets and TCP_NODELAY.
//
//   tcp_pingpong     32 bytes one way, 32 bytes back. Baseline of the
//                    round trip and of the requests in flight.
//   rpc_noop         a 32-byte request answered with a 32-byte reply. The
//                    client engine runs on one process's loop (the timed
//                    loop in a coroutine there), the server engine on
//                    another's, so that client and server run on different
//                    threads as in production. Target: p50 and p99 within
//                    1.3x of tcp_pingpong.
//   tcp_stream_4m    512 + 4 MiB written with blocking writes, a 32-byte
//                    ack back per 4 MiB; the partner reads into one reused
//                    buffer. Baseline of the write-like transfer.
//   rpc_write_4m     requests of a 512-byte head (the message's own buffer)
//                    and a 4 MiB caller buffer behind a chunk function, so
//                    the engine sends from the caller's memory; the server
//                    receives with qov_rpc_enable_rxbuf(.., 512) and answers
//                    with 32 bytes. One request at a time. Target: at least
//                    0.8x tcp_stream_4m.
//   rpc_noop_inflight64  NOOP requests with kWindow outstanding at a time
//                    on one connection: kWindow coroutines on the client's
//                    loop, each calling again as soon as its call returned.
//                    Reported against the tcp_pingpong rate.
//
// The engine's own framing (an 8-byte prefix per message) travels on top
// of the bytes counted; the raw baselines send none. Every RPC request is
// allocated, given a new transaction id and freed with its reply, as a
// caller would. Iteration counts are fixed. The p50 and p99 figures come
// from histograms taken after the table, with raw and RPC round trips in
// alternating blocks (see noop_latency): the machine is shared, and its
// load changes faster than a benchmark run.
//
// Placement: the client side (the benchmark thread, the client's loop) is
// pinned to one CPU and the server side (the raw partner, the server's
// loop) to another, for the raw and the RPC runs alike. Left alone, the
// scheduler sometimes puts the two raw threads on one CPU, which halves
// their round trip and makes the ratio say nothing about the engine.
//
// Authentication: a fresh cluster key is written to a private scratch
// directory, loaded into both engines' domains and removed before any
// figure is taken; the connection authenticates once, at the first call.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <filesystem>

#include "bench/bench_common.h"
#include "qov_auth/auth.h"
#include "qov_io/co_sync.h"
#include "qov_rpc/rpc.h"
#include "common/tuvo_conn.h"

namespace {

constexpr uint32_t kNoop = 300;   // answered at once with kSmall bytes
constexpr uint32_t kWrite = 302;  // the body landed; answered with kSmall bytes

constexpr uint32_t kSmall = 32;             // NOOP request and reply, every reply and ack
constexpr uint32_t kHead = 512;             // head of a write request
constexpr uint32_t kData = 4u << 20;        // caller's buffer of a write request
constexpr uint32_t kWindow = 64;            // requests in flight
constexpr uint32_t kBatch = kWindow * 128;  // requests per iteration of the in-flight run

constexpr int kRoundTrips = 10000;   // iterations of the round-trip benchmarks
constexpr int kLatencyBlock = 1000;  // round trips of one kind in a row in the histograms
constexpr int kWrites = 256;         // iterations of the transfers: 1 GiB of caller data
constexpr int kBatches = 25;         // iterations of the in-flight run
constexpr int kWarmup = 1000;        // untimed round trips before each timed loop
// Untimed transfers first. The server's heap needs some 50 of them before
// it reuses receive buffers instead of faulting in fresh pages (the engine
// allocates one per request); the figure is the steady state.
constexpr int kWarmupWrites = 64;

// The client side (the benchmark thread, the client's loop) runs on the
// first CPU, the server side (the raw partner, the server's loop) on the
// second; see bench_cpu_pair.
std::pair<int, int> g_cpus{-1, -1};

// ---- Raw TCP ----------------------------------------------------------------------

// Reads exactly n bytes. 0, -EPIPE at end of stream, or -errno.
int read_full(int fd, void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    if (r == 0) return -EPIPE;
    p += r;
    n -= size_t(r);
  }
  return 0;
}

// Writes every byte of the iovecs (modified as it goes). 0 or -errno.
int writev_full(int fd, iovec *iov, int cnt) {
  while (cnt > 0) {
    ssize_t w = writev(fd, iov, cnt);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -errno;
    while (cnt > 0 && size_t(w) >= iov->iov_len) {
      w -= ssize_t(iov->iov_len);
      iov++, cnt--;
    }
    if (cnt > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + w;
      iov->iov_len -= size_t(w);
    }
  }
  return 0;
}

int write_full(int fd, const void *buf, size_t n) {
  iovec iov{const_cast<void *>(buf), n};
  return writev_full(fd, &iov, 1);
}

// A connected pair of loopback TCP sockets with TCP_NODELAY at both ends,
// and a partner thread on the far one, on the server side's CPU, that
// answers every `request` bytes it reads with `reply` bytes, until the
// near end closes.
class tcp_responder {
 public:
  tcp_responder(size_t request, size_t reply) : in_(request), out_(reply) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    bool ok = lfd >= 0 && bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
              listen(lfd, 1) == 0 &&
              getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len) == 0;
    if (ok) near_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = ok && near_ >= 0 && connect(near_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
    if (ok) far_ = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (lfd >= 0) close(lfd);
    int one = 1;
    ok = ok && far_ >= 0 && setsockopt(near_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0 &&
         setsockopt(far_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
    if (ok) partner_ = std::thread([this] { answer(); });
  }
  ~tcp_responder() {
    if (near_ >= 0) shutdown(near_, SHUT_WR);  // the partner reads the end and stops
    if (partner_.joinable()) partner_.join();
    if (near_ >= 0) close(near_);
    if (far_ >= 0) close(far_);
  }
  tcp_responder(const tcp_responder &) = delete;
  tcp_responder &operator=(const tcp_responder &) = delete;

  bool ok() const { return partner_.joinable(); }

  // Sends `request` bytes from the iovecs and reads the reply. 0 or -errno.
  int round_trip(iovec *iov, int cnt) {
    int rc = writev_full(near_, iov, cnt);
    return rc < 0 ? rc : read_full(near_, out_.data(), out_.size());
  }

 private:
  void answer() {
    bench_pin_thread(g_cpus.second);
    std::vector<char> reply(out_.size(), 'r');
    while (read_full(far_, in_.data(), in_.size()) == 0)
      if (write_full(far_, reply.data(), reply.size()) < 0) break;
  }

  std::vector<char> in_;   // partner's receive buffer, reused
  std::vector<char> out_;  // caller's reply buffer
  int near_ = -1, far_ = -1;
  std::thread partner_;  // last: starts once the rest is built
};

// ---- The RPC rig: two processes, a server and a client engine ------------------------

struct rpc_rig {
  qov_process *cli_p = nullptr;  // the bench_main process
  qov_process *srv_p = nullptr;
  qov_auth_domain *srv_auth = nullptr, *cli_auth = nullptr;
  qov_rpc srv{}, cli{};
  qov_rpc_ep *ep = nullptr;  // the client's endpoint to the server
} g;

const qov_rpc_params kServerParams = {24, kHead + kData + 4096, 5000, 50, 20000, 3, 0};
const qov_rpc_params kClientParams = {24, 1 << 20, 5000, 50, 60000, 1, 0};

// The server answers both request types at once without looking at them.
int server_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  qov_rpc_msg *r = qov_alloc_response(req, kSmall);
  qov_free_msg(req);
  if (!r) return QOV_RPC_ENOMEM;
  qov_rpc_respond(r);
  return 0;
}

const qov_rpc_ops kServerOps = {server_demux, nullptr, nullptr, nullptr, nullptr,
                                nullptr,      nullptr, nullptr, nullptr, nullptr};
const qov_rpc_ops kClientOps = {};

void set_type(qov_rpc_msg *m, uint32_t type) { memcpy(static_cast<char *>(m->buf) + 4, &type, 4); }

// Gives `req` a new transaction id and the completion `done` with `arg`,
// and sends it on the rig's connection. On the client's loop.
void start_call(qov_rpc_msg *req, qov_rpc_complete_fn done, void *arg) {
  uint8_t xid[16];
  qov_rpc_get_new_xid(&g.cli, xid);
  memcpy(static_cast<char *>(req->buf) + 8, xid, 16);
  req->priv = arg;
  req->complete = done;
  qov_rpc_call(g.ep, req);
}

void wake_caller(qov_rpc_msg *req) { qov_co_event_set(static_cast<qov_co_event *>(req->priv)); }

// Sends `req`, waits for its completion (suspends) and frees it. Returns
// its error code. In a coroutine on the client's loop.
uint32_t call_and_free(qov_rpc_msg *req) {
  qov_co_event ev;
  qov_co_event_init(&ev);
  start_call(req, wake_caller, &ev);
  qov_co_event_wait(&ev);
  qov_co_event_fini(&ev);
  uint32_t err = req->error;
  qov_free_msg(req);
  return err;
}

qov_rpc_msg *new_noop() {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(kSmall);
  if (req) set_type(req, kNoop);
  return req;
}

uint32_t noop_call() {
  qov_rpc_msg *req = new_noop();
  return req ? call_and_free(req) : uint32_t(QOV_RPC_ENOMEM);
}

// A write request: bytes [0, kHead) are the message's own buffer, the rest
// the caller's kData bytes at priv2, sent from there.
void *write_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  if (off < kHead) {
    *len = kHead - off;
    return static_cast<char *>(m->buf) + off;
  }
  *len = kHead + kData - off;
  return static_cast<char *>(m->priv2) + (off - kHead);
}

uint32_t write_call(char *data) {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(kHead);
  if (!req) return QOV_RPC_ENOMEM;
  set_type(req, kWrite);
  req->priv2 = data;
  req->get_chunk = write_chunk;
  qov_rpc_msg_set_size(req, kHead + kData);
  return call_and_free(req);
}

// Makes an engine of `kind` on `p` with the family's identity and the key
// in `key`. 0 or -errno; *d is set (to free) even on failure.
int make_engine(qov_rpc *rpc, qov_process *p, int kind, const std::string &key,
                qov_auth_domain **d) {
  qov_auth_set_key_file(key.c_str());
  int rc = qov_auth_create_domain(d);
  if (rc == 0) rc = qov_auth_init_domain(*d, TUVO_FAMILY_AUTH_WORD);
  qov_auth_set_key_file(nullptr);
  if (rc == 0) rc = qov_rpc_init(rpc, p, kind);
  if (rc < 0) return rc;
  qov_rpc_set_cluster_id(rpc, tuvo_family_cluster_id);
  qov_rpc_set_auth_domain(rpc, *d);
  return 0;
}

bool rig_setup() {
  g.srv_p = bench_start_process(1);
  // After the start: the server's threads keep the mask they were born with.
  if (int rc = bench_pin_thread(g_cpus.first); rc < 0) {
    fprintf(stderr, "bench_rpc: pinning to cpu %d: %s\n", g_cpus.first, strerror(-rc));
    return false;
  }
  std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/bench_rpc.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    fprintf(stderr, "bench_rpc: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
    return false;
  }
  std::string key = tmpl + "/cluster.key";
  int rc = qov_auth_write_key_file(key.c_str());
  qov_netaddr at{};
  if (rc == 0) {
    int co_rc = bench_run_in_co(g.srv_p, [&] {
      rc = bench_pin_thread(g_cpus.second);
      if (rc == 0) rc = make_engine(&g.srv, g.srv_p, QOV_RPC_KIND_SERVER, key, &g.srv_auth);
      if (rc < 0) return;
      qov_rpc_enable_rxbuf(&g.srv, kHead + kData, kHead);
      qov_rpc_ep *lep = qov_rpc_create(&g.srv, &kServerParams, &kServerOps);
      rc = lep ? qov_parse_netaddr("127.0.0.1:0", 0, &at) : -ENOMEM;
      if (rc == 0) rc = qov_rpc_listen_ext(lep, &at, 0);
      if (rc == 0) rc = qov_rpc_get_local_addr(lep, &at);
    });
    if (co_rc < 0) rc = co_rc;
  }
  if (rc == 0) {
    int co_rc = bench_run_in_co(g.cli_p, [&] {
      rc = bench_pin_thread(g_cpus.first);
      if (rc == 0) rc = make_engine(&g.cli, g.cli_p, QOV_RPC_KIND_DS_CLIENT, key, &g.cli_auth);
      if (rc == 0 && !(g.ep = qov_rpc_create(&g.cli, &kClientParams, &kClientOps))) rc = -ENOMEM;
      if (rc < 0) return;
      qov_rpc_set_address(g.ep, &at);
      // Connects and authenticates.
      if (uint32_t err = noop_call()) {
        fprintf(stderr, "bench_rpc: first call: %s\n", qov_strerror(err));
        rc = -ECONNREFUSED;
      }
    });
    if (co_rc < 0) rc = co_rc;
  }
  // The domains hold the secret now; the file is no longer needed.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (rc < 0) fprintf(stderr, "bench_rpc: setting up the engines: %s\n", strerror(-rc));
  return rc == 0;
}

void rig_teardown() {
  if (g.cli.e) bench_run_in_co(g.cli_p, [] { qov_rpc_fini(&g.cli); });
  if (g.srv.e) bench_run_in_co(g.srv_p, [] { qov_rpc_fini(&g.srv); });
  if (g.cli_auth) qov_auth_destroy_domain(g.cli_auth);
  if (g.srv_auth) qov_auth_destroy_domain(g.srv_auth);
  qov_process_free(g.srv_p);
  g.srv_p = nullptr;
}

// ---- Benchmarks ------------------------------------------------------------------

// The timed loop of a raw benchmark: a responder answering `request`
// bytes with kSmall, `warmup` untimed calls of `op` (0 or -errno) and one
// per iteration.
template <class Op>
void raw_loop(benchmark::State &state, size_t request, int warmup, Op &&op) {
  tcp_responder tr(request, kSmall);
  if (!tr.ok()) {
    state.SkipWithError("cannot set up the loopback sockets");
    return;
  }
  int rc = 0;
  for (int i = 0; i < warmup && rc == 0; i++) rc = op(&tr);
  if (rc == 0)
    for (auto _ : state)
      if ((rc = op(&tr)) < 0) break;
  if (rc < 0) state.SkipWithError(strerror(-rc));
}

// The timed loop of an RPC benchmark, in a coroutine on the client's loop:
// `warmup` untimed calls of `op` (0 or an RPC error code) and one per
// iteration.
template <class Op>
void rpc_loop(benchmark::State &state, int warmup, Op &&op) {
  uint32_t err = 0;
  int rc = bench_run_in_co(g.cli_p, [&] {
    for (int i = 0; i < warmup && !err; i++) err = op();
    if (err) return;
    for (auto _ : state)
      if ((err = op())) break;
  });
  if (rc < 0)
    state.SkipWithError("qov_co_spawn failed");
  else if (err)
    state.SkipWithError(qov_strerror(err));
}

// One raw round trip of kSmall bytes each way. 0 or -errno.
int tcp_round_trip(tcp_responder *tr) {
  char req[kSmall] = {};
  iovec iov{req, sizeof(req)};
  return tr->round_trip(&iov, 1);
}

void count_round_trips(benchmark::State &state) {
  state.counters["round_trips"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void tcp_pingpong(benchmark::State &state) {
  raw_loop(state, kSmall, kWarmup, tcp_round_trip);
  count_round_trips(state);
}

void rpc_noop(benchmark::State &state) {
  rpc_loop(state, kWarmup, noop_call);
  count_round_trips(state);
}

// Latency histograms of both round trips, BENCH_LATENCY_SAMPLES each,
// taken in alternating blocks of kLatencyBlock so that a change in the
// machine's load (other builds) hits both alike; the first block of each
// is a warm-up. Prints them and fills *tcp and *rpc; false when a round
// trip failed.
bool noop_latency(bench_latency *tcp, bench_latency *rpc) {
  tcp_responder tr(kSmall, kSmall);
  if (!tr.ok()) return false;
  std::vector<uint64_t> tcp_ns, rpc_ns;
  bool ok = true;
  for (size_t b = 0; ok && tcp_ns.size() < BENCH_LATENCY_SAMPLES; b++) {
    for (int i = 0; ok && i < kLatencyBlock; i++) {
      uint64_t t0 = bench_now_ns();
      ok = tcp_round_trip(&tr) == 0;
      if (b > 0) tcp_ns.push_back(bench_now_ns() - t0);
    }
    ok = ok && bench_run_in_co(g.cli_p, [&] {
      for (int i = 0; ok && i < kLatencyBlock; i++) {
        uint64_t t0 = bench_now_ns();
        ok = noop_call() == 0;
        if (b > 0) rpc_ns.push_back(bench_now_ns() - t0);
      }
    }) == 0;
  }
  if (!ok) return false;
  *tcp = bench_report_latency("tcp_pingpong", std::move(tcp_ns));
  *rpc = bench_report_latency("rpc_noop", std::move(rpc_ns));
  return true;
}

void count_bytes(benchmark::State &state) {
  state.counters["bytes_per_second"] = benchmark::Counter(
      kHead + kData, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
}

void tcp_stream_4m(benchmark::State &state) {
  std::vector<char> head(kHead, 'h'), data(kData, 'd');
  raw_loop(state, kHead + kData, kWarmupWrites, [&](tcp_responder *tr) {
    iovec iov[2] = {{head.data(), head.size()}, {data.data(), data.size()}};
    return tr->round_trip(iov, 2);
  });
  count_bytes(state);
}

void rpc_write_4m(benchmark::State &state) {
  std::vector<char> data(kData, 'd');
  rpc_loop(state, kWarmupWrites, [&] { return write_call(data.data()); });
  count_bytes(state);
}

// One of the kWindow callers of the in-flight run: kBatch / kWindow NOOP
// calls one after the other. Returns the first error code.
int noop_caller(void *) {
  for (uint32_t i = 0; i < kBatch / kWindow; i++)
    if (uint32_t err = noop_call()) return int(err);
  return 0;
}

// kWindow coroutines calling at once, kBatch calls in all; each starts its
// next call as soon as its last one completed. Returns the first error
// code. In a coroutine on the client's loop.
uint32_t noop_batch() {
  qov_co *cos[kWindow];
  uint32_t first = 0;
  for (auto &co : cos)
    if (qov_co_create(g.cli_p, noop_caller, nullptr, nullptr, &co) < 0) co = nullptr, first = QOV_RPC_ENOMEM;
  for (auto *co : cos) {
    uint32_t err = co ? uint32_t(qov_co_join(co)) : 0;
    if (!first) first = err;
  }
  return first;
}

// One iteration: one noop_batch, after one untimed.
void rpc_noop_inflight64(benchmark::State &state) {
  rpc_loop(state, 1, noop_batch);
  state.counters["requests"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(tcp_pingpong)->UseRealTime()->Iterations(kRoundTrips);
BENCHMARK(rpc_noop)->UseRealTime()->Iterations(kRoundTrips);
BENCHMARK(tcp_stream_4m)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kWrites);
BENCHMARK(rpc_write_4m)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kWrites);
BENCHMARK(rpc_noop_inflight64)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kBatches);

// Prints "# target <name>: <ratio>x, wanted <op> <limit>x: met|MISSED".
void print_target(const char *name, double ratio, bool at_most, double limit) {
  bool met = at_most ? ratio <= limit : ratio >= limit;
  printf("# target %s: %.2fx, wanted %s %.2fx: %s\n", name, ratio, at_most ? "<=" : ">=", limit,
         met ? "met" : "MISSED");
}

// Histograms and figures only for what was selected to run
// (--benchmark_filter).
void print_figures(bench_reporter &rep) {
  bench_latency b, r;
  if (rep.find("tcp_pingpong") && rep.find("rpc_noop")) {
    if (noop_latency(&b, &r)) {
      bench_print_figure("rpc_noop_p50", r.p50, "us", b.p50, "us");
      bench_print_figure("rpc_noop_p99", r.p99, "us", b.p99, "us");
      print_target("rpc_noop_p50", r.p50 / b.p50, true, 1.3);
      print_target("rpc_noop_p99", r.p99 / b.p99, true, 1.3);
    } else {
      fprintf(stderr, "bench_rpc: a round trip failed while taking the latency histograms\n");
    }
  }
  const bench_result *ts = rep.find("tcp_stream_4m"), *rw = rep.find("rpc_write_4m");
  if (ts && rw) {
    double mib = 1024.0 * 1024.0;
    double rpc_mib = rw->counters.at("bytes_per_second") / mib;
    double raw_mib = ts->counters.at("bytes_per_second") / mib;
    bench_print_figure("rpc_write_4m_throughput", rpc_mib, "MiB/s", raw_mib, "MiB/s");
    print_target("rpc_write_4m_throughput", rpc_mib / raw_mib, false, 0.8);
  }
  const bench_result *pp = rep.find("tcp_pingpong"), *fl = rep.find("rpc_noop_inflight64");
  if (pp && fl)
    bench_print_figure("rpc_noop_inflight64_throughput", fl->counters.at("requests"), "requests/s",
                       pp->counters.at("round_trips"), "round_trips/s");
}

}  // namespace

int main(int argc, char **argv) {
  g_cpus = bench_cpu_pair();
  char config[320];
  snprintf(config, sizeof(config),
           "client side on cpu %d, server side on cpu %d; loopback 127.0.0.1; "
           "noop %u+%u B x %d (histograms: %zu, blocks of %d); "
           "write %u+%u B with %u B reply x %d; %u in flight x %d batches of %u",
           g_cpus.first, g_cpus.second, kSmall, kSmall, kRoundTrips, BENCH_LATENCY_SAMPLES,
           kLatencyBlock, kHead, kData, kSmall, kWrites, kWindow, kBatches, kBatch);
  return bench_main(argc, argv, "bench_rpc", config, 1, &g.cli_p, print_figures, rig_setup,
                    rig_teardown);
}
