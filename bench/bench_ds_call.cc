// The data-server call engine on loopback (127.0.0.1) against the raw RPC
// engine moving the same bytes on the same connection set-up, so that the
// figures show what the engine adds (request building, the post to the
// loop, reply handling, the wake-up of the waiter).
//
//   raw_noop        a 512-byte request (a NOOP with its zero fill) answered
//                   with a 32-byte reply, sent with qov_rpc_call from a
//                   coroutine on the client's loop. Baseline of the NOOPs.
//   ds_noop_co      ds_noop_async + ds_call_wait_for_result in a coroutine
//                   of the client's loop (coroutine mode).
//   ds_noop_thread  the same from a plain thread (thread mode: the request
//                   is posted to the loop, the caller sleeps on a condition).
//   raw_write_1m    a 512-byte head and 1 MiB of caller data behind a chunk
//                   function, answered with 168 bytes. Baseline of WRITE.
//   ds_write_1m     ds_write_async of 1 MiB in coroutine mode (the data is
//                   sent from the caller's buffer).
//
// The fake data server runs on a second process (loop thread) on another
// CPU, receives into 512-aligned buffers and answers NOOP with 32 bytes
// and WRITE with 168. One call at a time; fixed iteration counts. Every
// figure is a rate: calls per second against the raw engine's.
//
// Authentication: a fresh cluster key in a private scratch directory,
// loaded into both engines and removed before any figure is taken.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <filesystem>
#include <thread>

#include "bench/bench_common.h"
#include "qov_auth/auth.h"
#include "qov_rpc/rpc.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_client.h"

namespace {

constexpr uint32_t kData = 1u << 20;
constexpr int kNoops = 20000;
constexpr int kWrites = 1000;  // 1 GiB
constexpr int kWarmup = 500;

std::pair<int, int> g_cpus{-1, -1};

struct rig {
  qov_process *cli_p = nullptr;  // bench_main's
  qov_process *srv_p = nullptr;
  qov_auth_domain *srv_auth = nullptr;
  qov_rpc srv{};
  tuvo_rpc_addr addr{};
  tuvo_conn_factory *factory = nullptr;
  tuvo_conn_pool *pool = nullptr;
  ds_client *client = nullptr;
  qov_rpc_ep *raw_ep = nullptr;  // on the factory's engine
} g;

// The fake data server: NOOP -> 32 bytes, WRITE -> 168 with the count.
int server_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  uint32_t type, size = DS_REPLY_HDR_SIZE;
  memcpy(&type, static_cast<char *>(req->buf) + 4, 4);
  if (type == DS_WRITE) size = DS_WRITE_REPLY_SIZE;
  qov_rpc_msg *r = qov_alloc_response(req, size);
  if (!r) {
    qov_free_msg(req);
    return QOV_RPC_ENOMEM;
  }
  memset(static_cast<char *>(r->buf) + 24, 0, size - 24);
  if (type == DS_WRITE) memcpy(static_cast<char *>(r->buf) + 32, static_cast<char *>(req->buf) + 160, 4);
  qov_free_msg(req);
  qov_rpc_respond(r);
  return 0;
}

const qov_rpc_params kServerParams = {24, DS_MAX_MSG_SIZE, 5000, 50, 20000, 3, 0};
const qov_rpc_ops kServerOps = {server_demux, nullptr, nullptr, nullptr, nullptr,
                                nullptr,      nullptr, nullptr, nullptr, nullptr};
const qov_rpc_ops kRawOps = {};

int epoch_of(void *, uint32_t *e) {
  *e = 1;
  return 0;
}
int locate(void *, uint16_t, tuvo_rpc_addr *out) {
  *out = g.addr;
  return 0;
}
void report(void *, uint16_t, uint64_t) {}

ds_call_target host_target() {
  ds_call_target t{};
  t.kind = DS_TARGET_HOST;
  t.addr = g.addr;
  return t;
}

// ---- Raw calls --------------------------------------------------------------------

uint32_t raw_call(qov_rpc_msg *req) { return bench_rpc_call_and_free(&g.factory->rpc, g.raw_ep, req); }

uint32_t raw_noop() {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(DS_REQ_ALIGN);
  if (!req) return QOV_RPC_ENOMEM;
  memset(req->buf, 0, DS_REQ_ALIGN);
  uint32_t len = DS_REQ_ALIGN, type = DS_NOOP;
  memcpy(req->buf, &len, 4);
  memcpy(static_cast<char *>(req->buf) + 4, &type, 4);
  return raw_call(req);
}

void *write_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  if (off < DS_WRITE_HDR_SIZE) {
    *len = DS_WRITE_HDR_SIZE - off;
    return static_cast<char *>(m->buf) + off;
  }
  *len = DS_WRITE_HDR_SIZE + kData - off;
  return static_cast<char *>(m->priv2) + (off - DS_WRITE_HDR_SIZE);
}

uint32_t raw_write(char *data) {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(DS_WRITE_HDR_SIZE);
  if (!req) return QOV_RPC_ENOMEM;
  memset(req->buf, 0, DS_WRITE_HDR_SIZE);
  uint32_t type = DS_WRITE, n = kData;
  memcpy(static_cast<char *>(req->buf) + 4, &type, 4);
  memcpy(static_cast<char *>(req->buf) + 160, &n, 4);
  req->priv2 = data;
  req->get_chunk = write_chunk;
  qov_rpc_msg_set_size(req, DS_WRITE_HDR_SIZE + kData);
  return raw_call(req);
}

// ---- Engine calls -------------------------------------------------------------------

// 0 or the call's errno.
int ds_noop() {
  ds_call call;
  ds_call_target t = host_target();
  ds_call_init(&call, g.client, 0, &t);
  ds_noop_async(&call);
  ds_call_wait_for_result(&call);
  int rc = call.state == DS_CALL_DONE ? 0 : ds_call2posix_error(&call.result);
  ds_call_fini(&call);
  return rc;
}

int ds_write(const char *data) {
  static const wire_credentials creds{};
  ds_call call;
  ds_call_target t = host_target();
  ds_call_init(&call, g.client, 0, &t);
  uint32_t written = 0;
  ds_write_async(&call, 1, 2, &creds, 0, data, kData, 0, &written, nullptr, nullptr);
  ds_call_wait_for_result(&call);
  int rc = call.state == DS_CALL_DONE ? (written == kData ? 0 : EIO) : ds_call2posix_error(&call.result);
  ds_call_fini(&call);
  return rc;
}

// ---- Set-up ---------------------------------------------------------------------------

bool rig_setup() {
  g.srv_p = bench_start_process(1);
  if (int rc = bench_pin_thread(g_cpus.first); rc < 0) return false;
  std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/bench_ds_call.XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  std::string key = tmpl + "/cluster.key";
  int rc = qov_auth_write_key_file(key.c_str());
  qov_auth_set_key_file(key.c_str());
  qov_netaddr at{};
  if (rc == 0) {
    bench_run_in_co(g.srv_p, [&] {
      rc = bench_pin_thread(g_cpus.second);
      if (rc == 0) rc = qov_rpc_init(&g.srv, g.srv_p, QOV_RPC_KIND_SERVER);
      if (rc == 0) rc = qov_auth_create_domain(&g.srv_auth);
      if (rc == 0) rc = qov_auth_init_domain(g.srv_auth, TUVO_FAMILY_AUTH_WORD);
      if (rc < 0) return;
      qov_rpc_set_local_id(&g.srv, 1);
      qov_rpc_set_cluster_id(&g.srv, tuvo_family_cluster_id);
      qov_rpc_set_auth_domain(&g.srv, g.srv_auth);
      qov_rpc_enable_rxbuf(&g.srv, DS_MAX_MSG_SIZE, DS_REQ_ALIGN);
      qov_rpc_ep *lep = qov_rpc_create(&g.srv, &kServerParams, &kServerOps);
      rc = lep ? qov_parse_netaddr("127.0.0.1:0", 0, &at) : -ENOMEM;
      if (rc == 0) rc = qov_rpc_listen_ext(lep, &at, 0);
      if (rc == 0) rc = qov_rpc_get_local_addr(lep, &at);
    });
  }
  g.addr = {1, ntohl(at.ip), at.port, {}};
  if (rc == 0) rc = tuvo_conn_factory_create(0xbe4c, g.cli_p, &g.factory);
  qov_auth_set_key_file(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);  // the domains hold the secret now
  if (rc == 0) rc = tuvo_conn_pool_create(1, g.factory, create_rpc_conn, &g.pool);
  if (rc == 0)
    rc = ds_client_create(g.pool, 0xbe4c, epoch_of, nullptr, g.cli_p, &g.client, nullptr, locate, report,
                          nullptr);
  if (rc == 0) {
    bench_run_in_co(g.cli_p, [&] {
      if (bench_pin_thread(g_cpus.first) < 0) rc = -EINVAL;
      static const qov_rpc_params raw_params = {24, DS_MAX_MSG_SIZE, 5000, 50, 60000, 1, 0};
      g.raw_ep = qov_rpc_create(&g.factory->rpc, &raw_params, &kRawOps);
      qov_rpc_set_address(g.raw_ep, &at);
      if (rc == 0 && (raw_noop() != 0 || ds_noop() != 0)) rc = -ECONNREFUSED;  // connect both
    });
  }
  if (rc < 0) fprintf(stderr, "bench_ds_call: set-up failed: %s\n", strerror(-rc));
  return rc == 0;
}

void rig_teardown() {
  bench_run_in_co(g.cli_p, [] {
    ds_client_destroy(g.client);
    tuvo_conn_pool_destroy(g.pool);
    if (g.raw_ep) qov_rpc_close(g.raw_ep);
    tuvo_conn_factory_destroy(g.factory);
  });
  if (g.srv.e) bench_run_in_co(g.srv_p, [] { qov_rpc_fini(&g.srv); });
  if (g.srv_auth) qov_auth_destroy_domain(g.srv_auth);
  qov_process_free(g.srv_p);
}

// ---- Benchmarks -------------------------------------------------------------------------

// Runs `op` `warm` times untimed, then once per iteration: in a coroutine
// on the client's loop, or (`on_loop` false) on the benchmark thread. `op`
// returns 0 or an error code that `text` describes.
template <class Op>
void run_calls(benchmark::State &state, int warm, bool on_loop, Op op, const char *(*text)(int)) {
  int err = 0;
  auto body = [&] {
    for (int i = 0; i < warm && !err; i++) err = op();
    for (auto _ : state)
      if (err || (err = op())) break;
  };
  if (on_loop) {
    bench_run_in_co(g.cli_p, body);
  } else {
    bench_pin_thread(g_cpus.first);
    body();
  }
  if (err) state.SkipWithError(text(err));
  state.counters["calls"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

const char *rpc_text(int err) { return qov_strerror(uint32_t(err)); }
const char *errno_text(int err) { return strerror(err); }

void raw_noop_bench(benchmark::State &state) {
  run_calls(state, kWarmup, true, [] { return int(raw_noop()); }, rpc_text);
}

void ds_noop_co(benchmark::State &state) { run_calls(state, kWarmup, true, ds_noop, errno_text); }

void ds_noop_thread(benchmark::State &state) { run_calls(state, kWarmup, false, ds_noop, errno_text); }

void raw_write_1m(benchmark::State &state) {
  std::vector<char> data(kData, 'd');
  run_calls(state, 8, true, [&] { return int(raw_write(data.data())); }, rpc_text);
}

void ds_write_1m(benchmark::State &state) {
  std::vector<char> data(kData, 'd');
  run_calls(state, 8, true, [&] { return ds_write(data.data()); }, errno_text);
}

BENCHMARK(raw_noop_bench)->Name("raw_noop")->UseRealTime()->Iterations(kNoops);
BENCHMARK(ds_noop_co)->UseRealTime()->Iterations(kNoops);
BENCHMARK(ds_noop_thread)->UseRealTime()->Iterations(kNoops);
BENCHMARK(raw_write_1m)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kWrites);
BENCHMARK(ds_write_1m)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(kWrites);

void print_figures(bench_reporter &rep) {
  auto fig = [&](const char *name, const char *run, const char *base) {
    const bench_result *r = rep.find(run), *b = rep.find(base);
    if (r && b) bench_print_figure(name, r->counters.at("calls"), "calls/s", b->counters.at("calls"), "calls/s");
  };
  fig("ds_noop_co_rate", "ds_noop_co", "raw_noop");
  fig("ds_noop_thread_rate", "ds_noop_thread", "raw_noop");
  fig("ds_write_1m_rate", "ds_write_1m", "raw_write_1m");
  // Latency of one NOOP each way, after the runs above.
  if (rep.find("ds_noop_co") && rep.find("raw_noop")) {
    bench_latency raw{}, co{};
    bench_run_in_co(g.cli_p, [&] {
      raw = bench_print_latency("raw_noop", BENCH_LATENCY_SAMPLES, [] { raw_noop(); });
      co = bench_print_latency("ds_noop_co", BENCH_LATENCY_SAMPLES, [] { ds_noop(); });
    });
    bench_print_figure("ds_noop_co_p50", co.p50, "us", raw.p50, "us");
    bench_print_figure("ds_noop_co_p99", co.p99, "us", raw.p99, "us");
  }
}

}  // namespace

int main(int argc, char **argv) {
  g_cpus = bench_cpu_pair();
  char config[256];
  snprintf(config, sizeof(config),
           "client on cpu %d, fake data server on cpu %d; loopback; NOOP 512+32 B x %d; WRITE 512+1 MiB / 168 B x %d",
           g_cpus.first, g_cpus.second, kNoops, kWrites);
  return bench_main(argc, argv, "bench_ds_call", config, 1, &g.cli_p, print_figures, rig_setup, rig_teardown);
}
