// The lock-server client library against the raw lock protocol: Windows
// lock and unlock pairs through ls_brlock_take / ls_brlock_free, beside
// the same requests sent as bytes on the RPC engine by the raw client of
// bench_ls.cc (LsTestClient), in one run against one tarsel-tuvo-ls.
//
//   raw_<n>  n streams, each a fiber of the raw client's loop on a
//            connection of its own, each on a file of its own: the
//            baseline.
//   lib_<n>  n threads of this process on one ls_client (one pooled
//            connection, as the library keeps per file system), each on a
//            file of its own. Every call posts a job to the client's loop
//            and wakes its thread through a condition variable.
//
// Targets (FIGURE lines): lib at least 0.9x raw's ops/s, its p50 within
// 1.15x of raw's, at 1 and at 64. For scale, what lib adds to raw's p50
// at 1 beside a condition-variable round trip between two plain threads
// (bench_cv_pingpong), the cost of a call from outside the loop.
//
// Set-up: a devcluster host (root and namespaces) with tuvo-kvstore and the
// daemon run as its start program runs it, its store on the host's tmpfs
// (the commit's flush is then cheap, so the client's own cost shows);
// registered in "tuvo/ls" as the start program does. Both clients run in
// this process with their threads inside the host's network namespace.
// Blocks of the two alternate; each operation (a lock or an unlock) is
// timed on its own.
#include <errno.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "client/ls_client_ops.h"
#include "client/ls_resolver.h"
#include "common/testing/ls_test_msgs.h"
#include "common/tuvo_ls_proto.h"
#include "ls/testing/ls_daemon_runner.h"
#include "ls/testing/ls_test_client.h"
#include "qov_auth/auth.h"
#include "qov_client/mds_client.h"
#include "qov_io/coroutine.h"
#include "qov_rpc/rpc.h"

namespace {

const char kHost[] = "ls1";
constexpr uint64_t kFs = 0x5f5;
constexpr int kMaxStreams = 64;

struct rig {
  std::unique_ptr<DevCluster> cluster;
  std::unique_ptr<LsDaemon> daemon;
  LsTestClient raw;  // kMaxStreams connections
  qov_process *lib_p = nullptr;
  ls_client *lib = nullptr;
} g;

struct samples {
  std::vector<uint64_t> ns;
  uint64_t wall_ns = 0;
  bool ok = true;
};

uint32_t raw_call(int conn, const LsBytes &b) {
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(uint32_t(b.size()));
  memcpy(m->buf, b.data(), b.size());
  LsTestClient::CallCo(g.raw.rpc(), g.raw.ep(conn), m);
  uint32_t st = UINT32_MAX, len = 0;
  if (!m->error && m->reply && m->reply->size >= 36) {
    auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(m->reply, 0, &len));
    if (len >= 36) memcpy(&st, p + 32, 4);
  }
  qov_free_msg(m);
  return st;
}

void raw_block(int streams, int pairs, samples *s) {
  std::vector<std::vector<uint64_t>> ns(static_cast<size_t>(streams));
  bool ok = true;
  uint64_t t0 = 0, t1 = 0;
  g.raw.RunCo([&] {
    struct arg {
      int stream;
      std::vector<std::vector<uint64_t>> *ns;
      int pairs;
      bool *ok;
    };
    std::vector<arg> args(static_cast<size_t>(streams), arg{});
    std::vector<qov_co *> cos(static_cast<size_t>(streams));
    t0 = bench_now_ns();
    for (int i = 0; i < streams; i++) {
      args[size_t(i)] = {i, &ns, pairs, &ok};
      qov_co_create(
          qov_current_process(),
          [](void *a) {
            auto *x = static_cast<arg *>(a);
            LsLockArgs la = LsLock("raw-" + std::to_string(x->stream), 2000000 + uint64_t(x->stream), 0, 100,
                                   LS_LOCK_WRITE);
            LsBytes lock = LsLockReq(la), unlock = LsTestReq(LS_UNLOCK_REQ, la);
            for (int i = 0; i < x->pairs; i++) {
              for (const LsBytes *b : {&lock, &unlock}) {
                uint64_t t = bench_now_ns();
                if (raw_call(x->stream, *b) != LS_STATUS_OK) *x->ok = false;
                (*x->ns)[size_t(x->stream)].push_back(bench_now_ns() - t);
              }
            }
            return 0;
          },
          &args[size_t(i)], nullptr, &cos[size_t(i)]);
    }
    for (qov_co *co : cos) qov_co_join(co);
    t1 = bench_now_ns();
    return 0;
  });
  s->wall_ns += t1 - t0;
  for (auto &v : ns) s->ns.insert(s->ns.end(), v.begin(), v.end());
  s->ok = s->ok && ok;
}

void lib_block(int threads, int pairs, samples *s) {
  std::vector<std::vector<uint64_t>> ns(static_cast<size_t>(threads));
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  uint64_t t0 = bench_now_ns();
  auto run = [&](int t) {
      std::string host = "lib-" + std::to_string(t);
      ls_lock_owner o = {};
      o.addr = {LS_ADDR_IPV4, htonl(0xc6120007), 445, {}};
      o.host_name = host.c_str();
      o.client_epoch = 1;
      o.owner_id = 1;
      ls_lock_range r = {3000000 + uint64_t(t), 0, 100, LS_LOCK_WRITE, LS_SEM_WINDOWS};
      for (int i = 0; i < pairs; i++) {
        uint32_t st = UINT32_MAX;
        uint64_t a = bench_now_ns();
        if (ls_brlock_take(g.lib, kFs, &o, &r, 0, nullptr, &st) != 0 || st != LS_STATUS_OK) ok = false;
        uint64_t b = bench_now_ns();
        if (ls_brlock_free(g.lib, kFs, &o, &r, &st) != 0 || st != LS_STATUS_OK) ok = false;
        uint64_t c = bench_now_ns();
        ns[size_t(t)].push_back(b - a);
        ns[size_t(t)].push_back(c - b);
      }
  };
  if (threads == 1) run(0);  // on the caller's thread, as a program would
  for (int t = 0; threads > 1 && t < threads; t++) ts.emplace_back(run, t);
  for (auto &t : ts) t.join();
  s->wall_ns += bench_now_ns() - t0;
  for (auto &v : ns) s->ns.insert(s->ns.end(), v.begin(), v.end());
  s->ok = s->ok && ok;
}

// Compares lib and raw at `n` streams over `blocks` alternating blocks.
void compare(int n, int blocks, int pairs) {
  samples raw, lib;
  raw_block(n, pairs / 4 + 1, &raw);  // warm-up: connections, caches
  lib_block(n, pairs / 4 + 1, &lib);
  raw = {};
  lib = {};
  for (int b = 0; b < blocks; b++) {
    raw_block(n, pairs, &raw);
    lib_block(n, pairs, &lib);
  }
  if (!raw.ok || !lib.ok) {
    printf("lock_unlock_%d: some operation failed (raw ok %d, lib ok %d)\n", n, raw.ok, lib.ok);
    return;
  }
  std::string rn = "raw_" + std::to_string(n), ln = "lib_" + std::to_string(n);
  bench_latency rl = bench_report_latency(rn.c_str(), raw.ns), ll = bench_report_latency(ln.c_str(), lib.ns);
  double raw_ops = double(raw.ns.size()) * 1e9 / double(raw.wall_ns);
  double lib_ops = double(lib.ns.size()) * 1e9 / double(lib.wall_ns);
  bench_print_figure(("ls_client_lock_unlock_ops_" + std::to_string(n)).c_str(), lib_ops, "ops/s", raw_ops,
                     "ops/s");
  bench_print_figure(("ls_client_lock_unlock_p50_" + std::to_string(n)).c_str(), ll.p50, "us", rl.p50, "us");
  if (n == 1) {
    // What the library adds per call, beside one hand-off between two
    // plain threads and back (the least a call from another thread costs).
    bench_cv_pingpong pp;
    bench_latency cv = bench_print_latency("cv_pingpong", BENCH_LATENCY_SAMPLES, [&] { pp.round_trip(); });
    bench_print_figure("ls_client_added_p50_1", ll.p50 - rl.p50, "us", cv.p50, "us (cv round trip)");
  }
}

bool rig_setup() {
  g.cluster = std::make_unique<DevCluster>();
  DevCluster &c = *g.cluster;
  if (c.Create() < 0 || c.Up(kHost, 0xa7) < 0 || c.StartKvStore(kHost) < 0 ||
      c.Run(kHost, {"mkdir", "-p", "/mnt/vdisks/tarsel/tuvo/ls"}).status != 0) {
    fprintf(stderr, "bench_ls_client: cannot set up the devcluster host (root and namespaces needed)\n");
    return false;
  }
  LsDaemonArgs args;
  args.fs_id = kFs;
  g.daemon = std::make_unique<LsDaemon>(c, kHost, args);
  if (g.daemon->Start() < 0) {
    fprintf(stderr, "bench_ls_client: the daemon did not start:\n%s\n", g.daemon->Log().c_str());
    return false;
  }
  char fsid[32];
  snprintf(fsid, sizeof fsid, "fsid:%016lx", (unsigned long)kFs);
  DevHostResult r = c.Run(kHost, {c.Bin("svcdirctl"), "register", "-c", c.cluster(), "-N", "tuvo/ls", "-n", "ls",
                                  "-i", args.share, "-P", std::to_string(g.daemon->port()), "-t",
                                  "fsname:" + args.share, "-t", fsid});
  if (r.status != 0) {
    fprintf(stderr, "bench_ls_client: cannot register the daemon: %s\n", r.output.c_str());
    return false;
  }
  qov_auth_set_key_file(c.KeyFile().c_str());
  mds_client_set_conf_dir((c.state_dir() + "/kv").c_str());
  qov_netaddr at{};
  qov_parse_netaddr("127.0.0.1", g.daemon->port(), &at);
  if (g.raw.Start(c.cluster(), at, kMaxStreams, g.daemon->pid()) < 0) return false;
  if (ls_run_in_netns(g.daemon->pid(), [] {
        int rc = qov_process_alloc_(&g.lib_p);
        return rc < 0 ? rc : qov_process_start(g.lib_p, "bench-ls-client");
      }) < 0)
    return false;
  ls_client_config cfg = {};
  cfg.cluster = c.cluster().c_str();
  cfg.client_id = 0xbe7c;
  if (ls_client_create(&cfg, g.lib_p, &g.lib) < 0) return false;
  for (int i = 0; i < 500; i++) {
    ls_addr_entry e;
    if (ls_resolver_find_ls(g.lib->resolver, kFs, &e) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fprintf(stderr, "bench_ls_client: the client never saw the daemon's record\n");
  return false;
}

void rig_teardown() {
  ls_client_destroy(g.lib);
  g.lib = nullptr;
  qov_process_free(g.lib_p);
  g.lib_p = nullptr;
  g.raw.Stop();
  if (g.daemon) g.daemon->Stop();
  g.daemon.reset();
  g.cluster.reset();
  qov_auth_set_key_file(nullptr);
  mds_client_set_conf_dir(nullptr);
}

// One lock and unlock pair per iteration through the library (for the
// Google Benchmark table; the figures come from compare()).
void lib_lock_unlock(benchmark::State &state) {
  samples s;
  for (auto _ : state) lib_block(1, 1, &s);
  if (!s.ok) state.SkipWithError("an operation failed");
}
BENCHMARK(lib_lock_unlock)->Iterations(2000)->UseRealTime();

qov_process *g_p = nullptr;

}  // namespace

int main(int argc, char **argv) {
  return bench_main(
      argc, argv, "bench_ls_client", "Windows lock+unlock, library vs raw protocol, 1 and 64 streams", 1, &g_p,
      [](bench_reporter &) {
        compare(1, 4, 2000);
        compare(kMaxStreams, 4, 100);
      },
      rig_setup, rig_teardown);
}
