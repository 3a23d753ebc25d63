// The client library's namespace path against the scripted metadata
// server, each beside the bare work it adds to, measured in the same run:
//
//   first_reply  From tuvo_client_create to the first get_fs_info reply:
//                the discovery watch and its first read, the resolver, a
//                new connection factory, an authenticated connection, the
//                server's registration of the client. Baseline: one
//                discovery read of "tuvo/mds" on a fresh handle, a fresh
//                factory and authenticated connection, one NOOP.
//   getattr, lookup
//                GET_ATTR of a directory handle and LOOKUP of a name through
//                tuvo_client_get_attr and tuvo_client_lookup. Baseline: a
//                NOOP written by hand and sent on the same pooled connection
//                from the calling thread (a job posted to the loop, a
//                condition-variable wake), no call engine.
//
// Figures (targets):
//   first_reply_ms         median against the baseline's: at most 1.5x
//   <op>_<n>t_rate         calls per second at 1 and 64 threads against the
//                          raw NOOP's: at least 0.8x
//
// Set-up: the stand-in key-value service (a child process) with a fresh
// cluster key; the fake runs on a loop of its own, the client on
// bench_main's.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "client/testing/fake_mds.h"
#include "client/tuvo_client.h"
#include "client/tuvo_client_internal.h"
#include "client/tuvo_mds_client.h"
#include "common/tuvo_conn.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "discovery/discov.h"
#include "qov_io/log.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

constexpr int kThreads = 64;
constexpr uint64_t kClientId = 0xbe4c;

struct rig {
  qov_process *p = nullptr;  // bench_main's: the client's loop
  std::unique_ptr<QovTmpDir> dir;
  std::unique_ptr<KvDaemon> kv;
  std::unique_ptr<FakeMds> fake;
  discov *d = nullptr;
  tuvo_client *client = nullptr;
  tuvo_fs *fs = nullptr;
  std::vector<uint8_t> dir_fh;  // a directory handle the fake answers for
  tuvo_conn *conn = nullptr;    // the pool's connection to the fake
} g;

tuvo_fs_ctx ctx() { return {g.fs, {}}; }

// ---- Operations -------------------------------------------------------------------------

bool getattr_op() {
  tuvo_fs_ctx c = ctx();
  tuvo_attr a;
  return tuvo_client_get_attr(&c, g.dir_fh.data(), g.dir_fh.size(), &a) == TUVO_OK;
}

bool lookup_op() {
  tuvo_fs_ctx c = ctx();
  uint8_t b[TUVO_HANDLE_MAX];
  tuvo_buf fh = {b, 0, sizeof(b)};
  return tuvo_client_lookup(&c, g.dir_fh.data(), g.dir_fh.size(), "name", &fh, nullptr, nullptr) == TUVO_OK;
}

// A blocking NOOP by hand on `conn`: what every call of the library does
// at the least.
struct raw_call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint32_t error = 0;
};

qov_rpc_msg *raw_noop_msg(uint64_t client_id, uint32_t flags) {
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(MDS_REQ_HDR_SIZE);
  mds_req_hdr h{};
  h.length = MDS_REQ_HDR_SIZE;
  h.type = MDS_NOOP_REQ;
  h.cluster_version = MDS_CLUSTER_VERSION;
  h.client_id = client_id;
  h.epoch = 1;
  h.flags = flags;
  h.fs_id = g.fake->opts().fs_id;
  memcpy(m->buf, &h, sizeof(h));
  return m;
}

// 0, or the transport error; -1 for a status.
int raw_call_on(tuvo_conn *conn, qov_rpc_msg *m) {
  raw_call rc;
  m->priv = &rc;
  m->timeout = uint16_t(MDS_CALL_RESPONSE_TIMEOUT);
  m->complete = [](qov_rpc_msg *req) {
    auto *c = static_cast<raw_call *>(req->priv);
    uint32_t status = 0;
    if (req->error == 0) memcpy(&status, static_cast<uint8_t *>(req->reply->buf) + 24, 4);
    std::lock_guard lk(c->mu);
    c->error = req->error ? req->error : status ? 1u : 0u;
    c->done = true;
    c->cv.notify_one();
  };
  tuvo_conn_send_call(conn, m);
  std::unique_lock lk(rc.mu);
  rc.cv.wait(lk, [&] { return rc.done; });
  uint32_t err = rc.error;
  lk.unlock();
  qov_free_msg(m);
  return int(err);
}

bool raw_noop_op() { return raw_call_on(g.conn, raw_noop_msg(kClientId, 0)) == 0; }

// ---- Start-up to the first reply --------------------------------------------------------

uint64_t g_next_client = 0x10000;

// The library: a new client and file system, and the first request.
double first_reply_library_ms() {
  tuvo_client_config cfg = {g_next_client++, 1, 1, 0, 0, 0};
  uint64_t t0 = bench_now_ns();
  tuvo_client *c = nullptr;
  tuvo_fs *fs = nullptr;
  tuvo_fs_info info;
  bool ok = tuvo_client_create(&cfg, g.d, g.p, &c) == 0 && tuvo_client_open_fs(c, "share1", &fs) == 0;
  tuvo_fs_ctx x = {fs, {}};
  ok = ok && tuvo_client_get_fs_info(&x, &info, nullptr) == TUVO_OK;
  double ms = double(bench_now_ns() - t0) / 1e6;
  tuvo_client_close_fs(fs);
  tuvo_client_destroy(c);
  return ok ? ms : -1;
}

// The bare steps: a discovery read on a fresh handle (its own connection),
// a fresh factory and connection, one NOOP that registers the client.
double first_reply_baseline_ms() {
  uint64_t t0 = bench_now_ns();
  discov *d = nullptr;
  discov_svc_map *map = nullptr;
  int rc = 0;
  discov_create("devc", "tuvo/mds", 0, g.p, &d);
  bench_run_in_co(g.p, [&] { rc = discov_co_get_svc_map(d, &map); });
  tuvo_rpc_addr a{};
  bool ok = rc == 0 && map && map->count == 1;
  if (ok) {
    a.host_id = map->records[0].host_id;
    a.ip = 0x7f000001;  // the record's address, as the resolver reads it
    a.port = map->records[0].port;
  }
  tuvo_conn_factory *f = nullptr;
  tuvo_conn_pool *pool = nullptr;
  tuvo_conn *conn = nullptr;
  uint32_t key = 1;
  ok = ok && tuvo_conn_factory_create(g_next_client, g.p, &f) == 0 &&
       tuvo_conn_pool_create(1, f, create_rpc_conn, &pool) == 0 &&
       tuvo_conn_pool_get_conn(pool, &a, &key, sizeof(key), &mds_conn_ep_desc, &conn) == 0;
  ok = ok && raw_call_on(conn, raw_noop_msg(g_next_client++, MDS_REQ_FLAG_REGISTER)) == 0;
  double ms = double(bench_now_ns() - t0) / 1e6;
  if (conn) tuvo_conn_pool_put_conn(conn);
  tuvo_conn_pool_destroy(pool);
  tuvo_conn_factory_destroy(f);
  if (map) discov_svc_map_put(map);
  bench_run_in_co(g.p, [&] { discov_destroy(d); });
  return ok ? ms : -1;
}

// ---- Set-up -------------------------------------------------------------------------------

bool setup() {
  // Every new client's first request is answered "epoch unknown" and
  // resent: a warning each start-up, none of them news here.
  qov_set_log_level(QOV_LOG_ERROR);
  g.dir = std::make_unique<QovTmpDir>();
  g.kv = std::make_unique<KvDaemon>(TUVO_KVSTORE_BIN, g.dir->path(), "devc");
  if (g.kv->Start() != 0) return false;
  g.kv->Use();
  FakeMds::options o;
  o.record = false;
  g.fake = std::make_unique<FakeMds>(o);
  if (g.fake->Start() != 0 || g.fake->Register() != 0) return false;
  discov_create("devc", nullptr, 0, g.p, &g.d);
  tuvo_client_config cfg = {kClientId, 1, 1, 0, 0, 0};
  if (tuvo_client_create(&cfg, g.d, g.p, &g.client) != 0) return false;
  if (tuvo_client_open_fs(g.client, "share1", &g.fs) != 0) return false;
  // A directory's handle: what a lookup from the root gives.
  tuvo_fs_ctx c = ctx();
  uint8_t b[TUVO_HANDLE_MAX];
  tuvo_buf fh = {b, 0, sizeof(b)};
  if (tuvo_client_lookup(&c, nullptr, 0, "/dir", &fh, nullptr, nullptr) != TUVO_OK) return false;
  g.dir_fh.assign(b, b + fh.len);
  // The connection the library uses (one per host in the pool).
  tuvo_rpc_addr a = {g.fake->opts().host_id, 0x7f000001, g.fake->port(), {}};
  uint32_t key = 0;
  return tuvo_conn_pool_get_conn(g.client->mds_pool, &a, &key, sizeof(key), &mds_conn_ep_desc, &g.conn) == 0;
}

void teardown() {
  if (g.conn) tuvo_conn_pool_put_conn(g.conn);
  tuvo_client_close_fs(g.fs);
  tuvo_client_destroy(g.client);
  if (g.d) bench_run_in_co(g.p, [] { discov_destroy(g.d); });
  g.fake.reset();
  KvDaemon::Unuse();
  g.kv.reset();
  g.dir.reset();
}

// ---- Benchmarks (the table) ---------------------------------------------------------------

template <bool (*op)()>
void calls(benchmark::State &state) {
  for (auto _ : state)
    if (!op()) {
      state.SkipWithError("call failed");
      break;
    }
  state.counters["ops"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(calls<raw_noop_op>)->Name("raw_noop_1t")->UseRealTime()->MinTime(0.3);
BENCHMARK(calls<getattr_op>)->Name("getattr_1t")->UseRealTime()->MinTime(0.3);
BENCHMARK(calls<lookup_op>)->Name("lookup_1t")->UseRealTime()->MinTime(0.3);
BENCHMARK(calls<raw_noop_op>)->Name("raw_noop_64t")->Threads(kThreads)->UseRealTime()->MinTime(0.3);
BENCHMARK(calls<getattr_op>)->Name("getattr_64t")->Threads(kThreads)->UseRealTime()->MinTime(0.3);
BENCHMARK(calls<lookup_op>)->Name("lookup_64t")->Threads(kThreads)->UseRealTime()->MinTime(0.3);

// ---- Figures -------------------------------------------------------------------------------

void first_reply_figure() {
  constexpr int kRounds = 15;
  std::vector<double> lib, base;
  for (int r = 0; r < kRounds; r++) {
    double b = first_reply_baseline_ms(), l = first_reply_library_ms();
    if (b < 0 || l < 0) {
      fprintf(stderr, "bench_client_core: a start-up failed\n");
      return;
    }
    base.push_back(b);
    lib.push_back(l);
  }
  std::sort(lib.begin(), lib.end());
  std::sort(base.begin(), base.end());
  printf("first reply (ms): library min %.2f median %.2f max %.2f; baseline min %.2f median %.2f max %.2f\n",
         lib.front(), lib[kRounds / 2], lib.back(), base.front(), base[kRounds / 2], base.back());
  bench_print_figure("first_reply_ms", lib[kRounds / 2], "ms", base[kRounds / 2],
                     "ms (discovery read + connect + NOOP)");
}

// Calls per second of `op` on `threads` threads at once, `per_thread` each.
double rate(bool (*op)(), int threads, size_t per_thread, std::vector<uint64_t> *lat) {
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::mutex mu;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      std::vector<uint64_t> mine;
      ready++;
      while (!go.load()) std::this_thread::yield();
      for (size_t k = 0; k < per_thread; k++) {
        uint64_t a = bench_now_ns();
        if (!op()) failed = true;
        mine.push_back(bench_now_ns() - a);
      }
      std::lock_guard lk(mu);
      lat->insert(lat->end(), mine.begin(), mine.end());
    });
  while (ready.load() < threads) std::this_thread::yield();
  uint64_t t0 = bench_now_ns();
  go = true;
  for (auto &t : ts) t.join();
  if (failed) fprintf(stderr, "bench_client_core: a call failed\n");
  return double(threads) * double(per_thread) / (double(bench_now_ns() - t0) / 1e9);
}

void rate_figures(int threads, size_t per_thread) {
  constexpr int kRounds = 5;
  const std::pair<const char *, bool (*)()> ops[] = {
      {"raw_noop", raw_noop_op}, {"getattr", getattr_op}, {"lookup", lookup_op}};
  std::map<std::string, double> sum;
  std::map<std::string, std::vector<uint64_t>> lat;
  for (int r = 0; r < kRounds; r++)
    for (const auto &[name, op] : ops) sum[name] += rate(op, threads, per_thread, &lat[name]);
  for (const auto &[name, op] : ops) {
    std::string l = std::string(name) + "_" + std::to_string(threads) + "t";
    bench_report_latency(l.c_str(), lat[name]);
  }
  for (const char *name : {"getattr", "lookup"}) {
    std::string f = std::string(name) + "_" + std::to_string(threads) + "t_rate";
    bench_print_figure(f.c_str(), sum[name] / kRounds, "calls/s", sum["raw_noop"] / kRounds,
                       "calls/s (raw NOOP, same connection)");
  }
}

void print_figures(bench_reporter &) {
  first_reply_figure();
  rate_figures(1, 2000);
  rate_figures(kThreads, 300);
}

}  // namespace

int main(int argc, char **argv) {
  return bench_main(argc, argv, "bench_client_core",
                    "client library against the scripted metadata server on loopback; 1 client loop, fake on its own",
                    4, &g.p, print_figures, setup, teardown);
}
