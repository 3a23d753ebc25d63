// The data server's request front on loopback (127.0.0.1) against the same
// RPC engine answering in its demux callback, so that the figures show
// what the front adds: the admission checks, a coroutine per request, the
// handler call, the timing and the reply built after the handler.
//
//   raw_noop          a 512-byte NOOP (common header and zero fill) to an
//                     engine set up as the front's (server kind, receive
//                     buffers, memory limits, the family's identity) whose
//                     demux_request answers with 32 bytes at once: no
//                     checks, no coroutine. Baseline.
//   front_noop        the same NOOP to ds_rpc_server with one handler,
//                     which returns status 0 at once.
//   raw_inflight64, front_inflight64
//                     the same with kWindow requests outstanding: kWindow
//                     coroutines on the client's loop, each calling again
//                     as soon as its call returned.
// Goals: front_noop p50 within 1.1x of raw_noop; front_inflight64 at least
// 0.9x the rate of raw_inflight64.
//
// Both servers run on one process (loop thread) on one CPU, the client on
// another. Requests are allocated and freed per call, as a caller would.
// The figures come from runs after the table, raw and front in turn (the
// machine is shared and its load changes faster than a run): the p50/p99
// from histograms of alternating blocks of round trips, the in-flight rate
// as the median of alternating batches. The metrics are not started (the
// observation of a request is skipped), as in a server whose endpoint
// failed to start.
//
// Authentication: a fresh cluster key in a private scratch directory,
// loaded into the engines and removed before any figure is taken.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_common.h"
#include "bench/bench_ds_engine.h"
#include "common/tuvo_cluster_version.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"
#include "ds/ds_rpc_server.h"
#include "qov_auth/auth.h"
#include "qov_io/co_sync.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr int kNoops = 20000;
constexpr int kWarmup = 1000;
constexpr uint32_t kWindow = 64;
constexpr int kBatch = kWindow * 128;  // calls per iteration of the in-flight runs
constexpr int kBatches = 20;
constexpr int kLatencyBlock = 1000;
constexpr uint64_t kClient = 0xbe4c;

std::pair<int, int> g_cpus{-1, -1};

struct rig {
  qov_process *cli_p = nullptr;  // bench_main's
  qov_process *srv_p = nullptr;
  ds_rpc_server *front = nullptr;
  qov_rpc raw{};  // the baseline server's engine
  qov_auth_domain *raw_auth = nullptr;
  tuvo_conn_factory *factory = nullptr;
  qov_rpc_ep *to_raw = nullptr, *to_front = nullptr;  // on the factory's engine
} g;

uint32_t noop_handler(ds_vdisk_mgr *, qov_rpc_msg *, qov_rpc_msg **) { return DS_OK; }
const ds_handler_desc kHandlers[] = {{DS_NOOP, 0, DS_REQ_HDR_SIZE, noop_handler}};

// The baseline: every request answered in demux with a 32-byte reply.
int raw_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  qov_rpc_msg *r = qov_alloc_response(req, DS_REPLY_HDR_SIZE);
  qov_free_msg(req);
  if (!r) return QOV_RPC_ENOMEM;
  qov_rpc_respond(r);
  return 0;
}
const qov_rpc_params kServerParams = {24, DS_RPC_MAX_MSG_SIZE, 5000, 50, 20000, 3, 0};
const qov_rpc_ops kRawServerOps = {raw_demux, nullptr, nullptr, nullptr, nullptr,
                                   nullptr,   nullptr, nullptr, nullptr, nullptr};
const qov_rpc_params kClientParams = {24, DS_RPC_MAX_MSG_SIZE, 5000, 50, 60000, 1, 0};
const qov_rpc_ops kClientOps = {};

// ---- Calls (in coroutines on the client's loop) -----------------------------------

void wake(qov_rpc_msg *req) { qov_co_event_set(static_cast<qov_co_event *>(req->priv)); }

// One NOOP on `ep`: 0 or the transport error.
uint32_t noop(qov_rpc_ep *ep) {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(DS_REQ_ALIGN);
  if (!req) return QOV_RPC_ENOMEM;
  auto *b = static_cast<char *>(req->buf);
  uint32_t type = DS_NOOP, epoch = 1, flags = DS_REQ_FLAG_REGISTER, version = DS_CLUSTER_VERSION;
  uint64_t client = kClient;
  memcpy(b + 4, &type, 4);
  qov_rpc_get_new_xid(&g.factory->rpc, reinterpret_cast<uint8_t *>(b + 8));
  memcpy(b + DS_OFF_CLIENT_ID, &client, 8);
  memcpy(b + DS_OFF_EPOCH, &epoch, 4);
  memcpy(b + DS_OFF_FLAGS, &flags, 4);
  memcpy(b + DS_OFF_CLUSTER_VERSION, &version, 4);
  qov_co_event ev;
  qov_co_event_init(&ev);
  req->priv = &ev;
  req->complete = wake;
  qov_rpc_call(ep, req);
  qov_co_event_wait(&ev);
  qov_co_event_fini(&ev);
  uint32_t err = req->error;
  qov_free_msg(req);
  return err;
}

// `n` NOOPs on `ep` with kWindow of them outstanding: 0 or the first error.
uint32_t noop_window(qov_rpc_ep *ep, int n) {
  struct shared {
    qov_rpc_ep *ep;
    int left;
    uint32_t err;
  } s = {ep, n, 0};
  auto caller = [](void *arg) {
    auto *s = static_cast<shared *>(arg);
    while (s->left > 0 && !s->err) {
      s->left--;
      if (uint32_t e = noop(s->ep)) s->err = e;
    }
    return 0;
  };
  qov_co *cos[kWindow];
  for (auto &co : cos)
    if (qov_co_create(g.cli_p, caller, &s, nullptr, &co) < 0) co = nullptr;
  for (auto *co : cos)
    if (co) qov_co_join(co);
  return s.err;
}

// ---- Set-up -------------------------------------------------------------------------

qov_rpc_ep *client_ep(const qov_netaddr &at) {
  qov_rpc_ep *ep = qov_rpc_create(&g.factory->rpc, &kClientParams, &kClientOps);
  if (ep) qov_rpc_set_address(ep, &at);
  return ep;
}

bool rig_setup() {
  g.srv_p = bench_start_process(1);
  if (bench_pin_thread(g_cpus.first) < 0) return false;
  std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/bench_ds_rpc_server.XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  std::string key = tmpl + "/cluster.key", version = tmpl + "/cluster_version";
  std::ofstream(version) << DS_CLUSTER_VERSION << "\n";
  int rc = tuvo_load_cluster_version(version.c_str());
  if (rc == 0) rc = qov_auth_write_key_file(key.c_str());
  qov_auth_set_key_file(key.c_str());
  qov_netaddr front_at{}, raw_at{};
  if (rc == 0) {
    bench_run_in_co(g.srv_p, [&] {
      rc = bench_pin_thread(g_cpus.second);
      qov_netaddr any{};
      if (rc == 0) rc = qov_parse_netaddr("127.0.0.1:0", 0, &any);
      ds_rpc_memlimits limits = {1000, 900};
      if (rc == 0) rc = ds_rpc_server_co_create(&any, 1, kHandlers, 1, nullptr, &limits, g.srv_p, &g.front);
      if (rc < 0) return;
      front_at = ds_rpc_server_addr(g.front);
      // The baseline engine, set up as the front sets up its own.
      rc = bench_ds_engine_listen(g.srv_p, &g.raw, &g.raw_auth, &kServerParams, &kRawServerOps, &raw_at);
    });
  }
  if (rc == 0) rc = tuvo_conn_factory_create(kClient, g.cli_p, &g.factory);
  qov_auth_set_key_file(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);  // the domains hold the secret now
  if (rc == 0) {
    bench_run_in_co(g.cli_p, [&] {
      if (bench_pin_thread(g_cpus.first) < 0) rc = -EINVAL;
      g.to_raw = client_ep(raw_at);
      g.to_front = client_ep(front_at);
      if (rc == 0 && (!g.to_raw || !g.to_front)) rc = -ENOMEM;
      if (rc == 0 && (noop(g.to_raw) != 0 || noop(g.to_front) != 0)) rc = -ECONNREFUSED;  // connect, register
    });
  }
  if (rc < 0) fprintf(stderr, "bench_ds_rpc_server: set-up failed: %s\n", strerror(-rc));
  return rc == 0;
}

void rig_teardown() {
  bench_run_in_co(g.cli_p, [] {
    if (g.to_raw) qov_rpc_close(g.to_raw);
    if (g.to_front) qov_rpc_close(g.to_front);
    tuvo_conn_factory_destroy(g.factory);
  });
  bench_run_in_co(g.srv_p, [] {
    ds_rpc_server_co_destroy(g.front);
    if (g.raw.e) qov_rpc_fini(&g.raw);
  });
  qov_auth_destroy_domain(g.raw_auth);
  qov_process_free(g.srv_p);
}

// ---- Benchmarks ---------------------------------------------------------------------

void noop_one(benchmark::State &state, qov_rpc_ep **ep) {
  uint32_t err = 0;
  bench_run_in_co(g.cli_p, [&] {
    for (int i = 0; i < kWarmup && !err; i++) err = noop(*ep);
    for (auto _ : state)
      if (err || (err = noop(*ep))) break;
  });
  if (err) state.SkipWithError(qov_strerror(err));
  state.counters["calls"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void noop_inflight(benchmark::State &state, qov_rpc_ep **ep) {
  uint32_t err = 0;
  bench_run_in_co(g.cli_p, [&] {
    err = noop_window(*ep, kBatch);
    for (auto _ : state)
      if (err || (err = noop_window(*ep, kBatch))) break;
  });
  if (err) state.SkipWithError(qov_strerror(err));
  state.counters["calls"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(noop_one, raw_noop, &g.to_raw)->Name("raw_noop")->UseRealTime()->Iterations(kNoops);
BENCHMARK_CAPTURE(noop_one, front_noop, &g.to_front)->Name("front_noop")->UseRealTime()->Iterations(kNoops);
BENCHMARK_CAPTURE(noop_inflight, raw_inflight64, &g.to_raw)
    ->Name("raw_inflight64")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kBatches)
    ->Repetitions(3);
BENCHMARK_CAPTURE(noop_inflight, front_inflight64, &g.to_front)
    ->Name("front_inflight64")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kBatches)
    ->Repetitions(3);

// Median rates of raw and front in-flight batches taken in turn.
void print_inflight_figure() {
  std::vector<double> raw, front;
  bench_run_in_co(g.cli_p, [&] {
    for (int i = 0; i < kBatches; i++)
      for (auto [ep, rates] : {std::pair{g.to_raw, &raw}, std::pair{g.to_front, &front}}) {
        uint64_t t0 = bench_now_ns();
        noop_window(ep, kBatch);
        rates->push_back(double(kBatch) * 1e9 / double(bench_now_ns() - t0));
      }
  });
  auto median = [](std::vector<double> &v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  bench_print_figure("front_inflight64_rate", median(front), "calls/s", median(raw), "calls/s");
}

void print_figures(bench_reporter &rep) {
  if (rep.find("raw_inflight64") && rep.find("front_inflight64")) print_inflight_figure();
  if (!rep.find("raw_noop") || !rep.find("front_noop")) return;
  // Round trips one at a time, raw and front in alternating blocks.
  std::vector<uint64_t> raw_ns, front_ns;
  bench_run_in_co(g.cli_p, [&] {
    for (size_t done = 0; done < BENCH_LATENCY_SAMPLES; done += kLatencyBlock) {
      for (auto [ep, ns] : {std::pair{g.to_raw, &raw_ns}, std::pair{g.to_front, &front_ns}})
        for (int i = 0; i < kLatencyBlock; i++) {
          uint64_t t0 = bench_now_ns();
          noop(ep);
          ns->push_back(bench_now_ns() - t0);
        }
    }
  });
  bench_latency r = bench_report_latency("raw_noop", std::move(raw_ns));
  bench_latency f = bench_report_latency("front_noop", std::move(front_ns));
  bench_print_figure("front_noop_p50", f.p50, "us", r.p50, "us");
  bench_print_figure("front_noop_p99", f.p99, "us", r.p99, "us");
}

}  // namespace

int main(int argc, char **argv) {
  g_cpus = bench_cpu_pair();
  char config[256];
  snprintf(config, sizeof(config),
           "client on cpu %d, servers on cpu %d; loopback; NOOP 512 B / 32 B x %d; %u in flight x %d x %d",
           g_cpus.first, g_cpus.second, kNoops, kWindow, kBatch, kBatches);
  return bench_main(argc, argv, "bench_ds_rpc_server", config, 1, &g.cli_p, print_figures, rig_setup,
                    rig_teardown);
}
