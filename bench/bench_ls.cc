// The lock server's request path: LS_NULL_REQ round trips through the
// release tarsel-tuvo-ls, beside a bare endpoint of the same engine and
// authentication answering 32 bytes.
//
//   ls_null_daemon  one LS_NULL_REQ (32 bytes) and its 32-byte reply,
//                   through the daemon: its gate, request object, metrics,
//                   handler and reply path.
//   rpc_null_bare   the same request to an endpoint with the daemon's
//                   identity and parameters (kind SERVER, the lock
//                   protocol's cluster id, the cluster's authentication
//                   domain, DEMUX_ERROR_REPLY) whose demux answers at once.
//                   The baseline. Target: the daemon's p50 within 1.1x and
//                   its p99 within 1.2x of it.
//
// Set-up: a devcluster (devcluster/host/devhost.h; root) with one host;
// the daemon runs there as its start program runs it. The bare endpoint
// and the clients run in this process with their threads inside the
// host's network namespace, so that all round trips cross the host's
// loopback. The clients are pinned to one CPU, the daemon's threads and
// the bare endpoint's loop to another (see bench_cpu_pair). p50 and p99
// come from histograms taken in alternating blocks of both round trips.
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <string.h>

#include <memory>
#include <string>

#include "bench/bench_common.h"
#include "common/tuvo_ls_proto.h"
#include "ls/testing/ls_daemon_runner.h"
#include "ls/testing/ls_test_client.h"
#include "qov_auth/auth.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr int kWarmup = 1000;        // untimed round trips before each timed loop
constexpr int kLatencyBlock = 1000;  // round trips of one kind in a row in the histograms
const char kHost[] = "ls1";

std::pair<int, int> g_cpus{-1, -1};

struct rig {
  std::unique_ptr<DevCluster> cluster;
  std::unique_ptr<LsDaemon> daemon;
  qov_process *bare_p = nullptr;
  qov_rpc bare{};
  qov_auth_domain *bare_auth = nullptr;
  LsTestClient to_daemon, to_bare;
} g;

// The bare endpoint's answer: 32 bytes, at once.
int bare_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  qov_rpc_msg *reply = qov_alloc_response(req, LS_REPLY_SIZE);
  if (reply) qov_rpc_respond(reply);
  qov_free_msg(req);  // after the reply: the request holds the connection
  return reply ? 0 : QOV_RPC_ENOMEM;
}

const qov_rpc_params kBareParams = {24, LS_MAX_MSG_SIZE, 5000, 1000, 60000, 3, QOV_RPC_PF_DEMUX_ERROR_REPLY};
const qov_rpc_ops kBareOps = [] {
  qov_rpc_ops ops{};
  ops.demux_request = bare_demux;
  return ops;
}();

// One LS_NULL_REQ on the client's connection; its transport error. In a
// fiber of the client's loop.
uint32_t null_call(LsTestClient *cl) {
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(LS_HDR_SIZE);
  if (!m) return QOV_RPC_ENOMEM;
  auto *h = static_cast<ls_hdr *>(m->buf);
  h->type = LS_NULL_REQ;
  h->cluster_version = 2;
  LsTestClient::CallCo(cl->rpc(), cl->ep(0), m);
  uint32_t err = m->error;
  qov_free_msg(m);
  return err;
}

// Pins every thread of process `pid` to `cpu`.
void pin_process(pid_t pid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  while (dirent *e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') sched_setaffinity(pid_t(atoi(e->d_name)), sizeof set, &set);
  if (d) closedir(d);
}

int start_bare(pid_t netns_pid, qov_netaddr *at) {
  int rc = ls_run_in_netns(netns_pid, [] {
    int r = qov_process_alloc_(&g.bare_p);
    return r < 0 ? r : qov_process_start(g.bare_p, "bench-bare");
  });
  if (rc < 0) return rc;
  int co_rc = bench_run_in_co(g.bare_p, [&] {
    rc = bench_pin_thread(g_cpus.second);
    if (rc == 0) rc = qov_auth_create_domain(&g.bare_auth);
    if (rc == 0) rc = qov_auth_init_domain(g.bare_auth, g.cluster->cluster().c_str());
    if (rc == 0) rc = qov_rpc_init(&g.bare, g.bare_p, QOV_RPC_KIND_SERVER);
    if (rc < 0) return;
    qov_rpc_set_engine_flags(&g.bare, QOV_RPC_EF_NODE_ID);
    qov_rpc_set_cluster_id(&g.bare, tuvo_ls_cluster_id);
    qov_rpc_set_auth_domain(&g.bare, g.bare_auth);
    qov_rpc_set_memlimits(&g.bare, 900ull << 20, 1000ull << 20);
    qov_rpc_ep *lep = qov_rpc_create(&g.bare, &kBareParams, &kBareOps);
    rc = lep ? qov_parse_netaddr("127.0.0.1:0", 0, at) : -ENOMEM;
    if (rc == 0) rc = qov_rpc_listen_ext(lep, at, 0);
    if (rc == 0) rc = qov_rpc_get_local_addr(lep, at);
  });
  return co_rc < 0 ? co_rc : rc;
}

// A client on the host's loopback to `port`, pinned, connected and
// authenticated by a first call.
int start_client(LsTestClient *cl, uint16_t port) {
  qov_netaddr at{};
  qov_parse_netaddr("127.0.0.1", port, &at);
  int rc = cl->Start(g.cluster->cluster(), at, 1, g.daemon->pid());
  if (rc == 0) rc = cl->RunCo([&] { return bench_pin_thread(g_cpus.first); });
  if (rc == 0 && cl->RunCo([&] { return int(null_call(cl)); }) != 0) rc = -ECONNREFUSED;
  return rc;
}

bool rig_setup() {
  g.cluster = std::make_unique<DevCluster>();
  if (g.cluster->Create() < 0 || g.cluster->Up(kHost, 0xa7) < 0 ||
      g.cluster->Run(kHost, {"mkdir", "-p", "/mnt/vdisks/tarsel/tuvo/ls"}).status != 0) {
    fprintf(stderr, "bench_ls: cannot set up the devcluster host (root and namespaces needed)\n");
    return false;
  }
  g.daemon = std::make_unique<LsDaemon>(*g.cluster, kHost);
  if (g.daemon->Start() < 0) {
    fprintf(stderr, "bench_ls: the daemon did not start:\n%s\n", g.daemon->Log().c_str());
    return false;
  }
  pin_process(g.daemon->pid(), g_cpus.second);
  qov_auth_set_key_file(g.cluster->KeyFile().c_str());
  qov_netaddr bare{};
  int rc = start_bare(g.daemon->pid(), &bare);
  if (rc == 0) rc = start_client(&g.to_daemon, g.daemon->port());
  if (rc == 0) rc = start_client(&g.to_bare, bare.port);
  if (rc < 0) fprintf(stderr, "bench_ls: setting up the endpoints: %s\n", strerror(-rc));
  return rc == 0;
}

void rig_teardown() {
  g.to_daemon.Stop();
  g.to_bare.Stop();
  if (g.bare_p) bench_run_in_co(g.bare_p, [] {
      if (g.bare.e) qov_rpc_fini(&g.bare);
    });
  qov_auth_destroy_domain(g.bare_auth);
  qov_process_free(g.bare_p);
  if (g.daemon) g.daemon->Stop();
  g.daemon.reset();
  g.cluster.reset();
  qov_auth_set_key_file(nullptr);
}

// The timed loop, in a fiber of the client's loop.
void null_loop(benchmark::State &state, LsTestClient *cl) {
  uint32_t err = 0;
  cl->RunCo([&] {
    for (int i = 0; i < kWarmup && !err; i++) err = null_call(cl);
    if (err) return 0;
    for (auto _ : state)
      if ((err = null_call(cl))) break;
    return 0;
  });
  if (err) state.SkipWithError(qov_strerror(err));
  state.counters["round_trips"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void ls_null_daemon(benchmark::State &state) { null_loop(state, &g.to_daemon); }
void rpc_null_bare(benchmark::State &state) { null_loop(state, &g.to_bare); }

BENCHMARK(rpc_null_bare)->Iterations(10000)->UseRealTime();
BENCHMARK(ls_null_daemon)->Iterations(10000)->UseRealTime();

// Histograms of both round trips in alternating blocks, the first block of
// each a warm-up; false when a call failed.
bool null_latency(bench_latency *daemon, bench_latency *bare) {
  std::vector<uint64_t> d_ns, b_ns;
  bool ok = true;
  auto block = [&](LsTestClient *cl, std::vector<uint64_t> *ns, bool keep) {
    cl->RunCo([&] {
      for (int i = 0; ok && i < kLatencyBlock; i++) {
        uint64_t t0 = bench_now_ns();
        ok = null_call(cl) == 0;
        if (keep) ns->push_back(bench_now_ns() - t0);
      }
      return 0;
    });
  };
  for (size_t b = 0; ok && d_ns.size() < BENCH_LATENCY_SAMPLES; b++) {
    block(&g.to_bare, &b_ns, b > 0);
    block(&g.to_daemon, &d_ns, b > 0);
  }
  if (!ok) return false;
  *bare = bench_report_latency("rpc_null_bare", std::move(b_ns));
  *daemon = bench_report_latency("ls_null_daemon", std::move(d_ns));
  return true;
}

void figures(bench_reporter &rep) {
  const bench_result *d = rep.find("ls_null_daemon"), *b = rep.find("rpc_null_bare");
  if (d && b) bench_print_figure("ls_null_round_trip_ns", d->ns_per_iter, "ns", b->ns_per_iter, "ns (bare endpoint)");
  bench_latency dl, bl;
  if (!null_latency(&dl, &bl)) {
    fprintf(stderr, "bench_ls: a round trip of the latency histograms failed\n");
    return;
  }
  bench_print_figure("ls_null_p50", dl.p50, "us", bl.p50, "us (bare endpoint)");
  bench_print_figure("ls_null_p99", dl.p99, "us", bl.p99, "us (bare endpoint)");
  double p50 = dl.p50 / bl.p50, p99 = dl.p99 / bl.p99;
  printf("# target ls_null_p50: %.2fx, wanted <= 1.10x: %s\n", p50, p50 <= 1.1 ? "met" : "MISSED");
  printf("# target ls_null_p99: %.2fx, wanted <= 1.20x: %s\n", p99, p99 <= 1.2 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv) {
  g_cpus = bench_cpu_pair();
  qov_process *p = nullptr;  // unused: the clients run in processes of their own
  return bench_main(argc, argv, "bench_ls", "LS_NULL_REQ through tarsel-tuvo-ls vs a bare endpoint", 1, &p, figures,
                    rig_setup, rig_teardown);
}
