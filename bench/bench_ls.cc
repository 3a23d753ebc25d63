// The lock server's request path: LS_NULL_REQ round trips through the
// release tarsel-tuvo-ls, beside a bare endpoint of the same engine and
// authentication answering 32 bytes; then Windows locks beside the durable
// commit they wait for.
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
// Windows locks (FIGURE lines, one run of each, all on the daemon's store,
// an ext4 image loop-mounted as its lock vDisk):
//   durable_floor   one 4 KiB pwrite + fdatasync, in a loop, on a file of
//                   the store's directory: the least a durable commit costs.
//   fcntl_pair      an fcntl byte-range lock and its unlock on a local file
//                   (in memory; for scale only).
//   ls_lock_unlock  a lock and its unlock (Windows, each stream on a file of
//                   its own, no conflicts), with 1 and with 64 streams on
//                   64 connections. Targets: 1 stream at least 0.75x the
//                   floor's ops/s with its p99 within 2x the floor's p99; 64
//                   streams at least 5x the floor's ops/s (group commit),
//                   with their p99 within 2.5x that run's mean.
//   ls_test_<n>     LS_TEST_REQ p50 with n = 1k, 10k, 100k locks held, one
//                   per file, against the NULL round trip: flat (100k within
//                   1.5x of 1k, 1k within 1.5x of NULL).
//   ls_free_all_<n> p50 of a free all of a host holding one lock, among n:
//                   it walks the whole tree, as every lock and test did in
//                   the whole-tree design; its growth with n is that walk's.
//   ls_test_one_file  10k locks on one file, a test of its first range and
//                   of its last: there only the order of starts bounds the
//                   walk (reported, no target).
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

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "common/testing/ls_test_msgs.h"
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
  std::string image_dir;  // holds the lock vDisk's image
  bool mounted = false;
  std::unique_ptr<DevCluster> cluster;
  std::unique_ptr<LsDaemon> daemon;
  qov_process *bare_p = nullptr;
  qov_rpc bare{};
  qov_auth_domain *bare_auth = nullptr;
  LsTestClient to_daemon, to_bare;
  LsTestClient locks;  // kStreams connections to the daemon
} g;

constexpr int kStreams = 64;
constexpr uint64_t kImageBytes = 4ull << 30;  // sparse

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
int start_client(LsTestClient *cl, uint16_t port, int conns = 1) {
  qov_netaddr at{};
  qov_parse_netaddr("127.0.0.1", port, &at);
  int rc = cl->Start(g.cluster->cluster(), at, conns, g.daemon->pid());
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
  // The lock vDisk: an ext4 image mounted at the storage directory.
  char tmpl[] = "/var/tmp/bench_ls.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g.image_dir = tmpl;
  std::string image = g.image_dir + "/ls.img";
  LsDaemonArgs args;
  DevHostResult m;
  if (g.cluster->MakeImage(image, "", kImageBytes) < 0 ||
      (m = g.cluster->Run(kHost, {"sh", "-c", "mkdir -p " + args.stor_dir + " && mount -o loop " + image + " " +
                                                  args.stor_dir}))
              .status != 0) {
    fprintf(stderr, "bench_ls: cannot mount the lock vDisk: %s\n", m.output.c_str());
    return false;
  }
  g.mounted = true;
  g.daemon = std::make_unique<LsDaemon>(*g.cluster, kHost, args);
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
  if (rc == 0) rc = start_client(&g.locks, g.daemon->port(), kStreams);
  if (rc < 0) fprintf(stderr, "bench_ls: setting up the endpoints: %s\n", strerror(-rc));
  return rc == 0;
}

void rig_teardown() {
  g.to_daemon.Stop();
  g.to_bare.Stop();
  g.locks.Stop();
  if (g.bare_p) bench_run_in_co(g.bare_p, [] {
      if (g.bare.e) qov_rpc_fini(&g.bare);
    });
  qov_auth_destroy_domain(g.bare_auth);
  qov_process_free(g.bare_p);
  if (g.daemon) g.daemon->Stop();
  g.daemon.reset();
  if (g.mounted) g.cluster->Run(kHost, {"umount", LsDaemonArgs().stor_dir});
  g.cluster.reset();
  std::error_code ec;
  if (!g.image_dir.empty()) std::filesystem::remove_all(g.image_dir, ec);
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

// ---- Locks -------------------------------------------------------------------------

// Samples and wall time of one kind of operation, gathered over blocks
// that alternate with the blocks of its baseline: both then see the same
// load of the machine (the floor moves with whatever else writes).
struct op_samples {
  std::vector<uint64_t> ns;
  uint64_t wall_ns = 0;
  bool ok = true;
};

// Throughput and latency of one kind, over all its blocks.
struct op_run {
  double ops_per_s = 0, mean_us = 0;
  bench_latency lat;
  bool ok = false;
};

op_run finish_run(const char *name, op_samples s) {
  op_run r;
  if (!s.ok || s.ns.empty() || s.wall_ns == 0) return r;
  double sum = 0;
  for (uint64_t v : s.ns) sum += double(v);
  r.mean_us = sum / double(s.ns.size()) / 1000.0;
  r.ops_per_s = double(s.ns.size()) * 1e9 / double(s.wall_ns);
  r.lat = bench_report_latency(name, std::move(s.ns));
  r.ok = true;
  return r;
}

// One request on connection `conn`: its ls_status, UINT32_MAX for a reply
// without one, UINT32_MAX - 1 when the call failed. In a fiber of the
// client's loop.
constexpr uint32_t kNoStatus = UINT32_MAX, kCallFailed = UINT32_MAX - 1;
uint32_t ls_call(LsTestClient *cl, int conn, const LsBytes &b) {
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(uint32_t(b.size()));
  if (!m) return kCallFailed;
  memcpy(m->buf, b.data(), b.size());
  LsTestClient::CallCo(cl->rpc(), cl->ep(conn), m);
  uint32_t st = m->error || !m->reply ? kCallFailed : kNoStatus, len = 0;
  if (st == kNoStatus && m->reply->size >= 36) {
    auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(m->reply, 0, &len));
    if (len >= 36) memcpy(&st, p + 32, 4);
  }
  qov_free_msg(m);
  return st;
}

// Runs fn(stream) for `n` streams at once, each in a fiber of the client's
// loop (stream i on connection i); the wall time in ns.
uint64_t run_streams(LsTestClient *cl, int n, const std::function<void(int)> &fn) {
  uint64_t t0 = 0, t1 = 0;
  cl->RunCo([&] {
    struct arg {
      const std::function<void(int)> *fn;
      int stream;
    };
    std::vector<arg> args(static_cast<size_t>(n));
    std::vector<qov_co *> cos(static_cast<size_t>(n));
    t0 = bench_now_ns();
    for (int i = 0; i < n; i++) {
      args[size_t(i)] = {&fn, i};
      qov_co_create(qov_current_process(),
                    [](void *a) {
                      auto *x = static_cast<arg *>(a);
                      (*x->fn)(x->stream);
                      return 0;
                    },
                    &args[size_t(i)], nullptr, &cos[size_t(i)]);
    }
    for (qov_co *co : cos) qov_co_join(co);
    t1 = bench_now_ns();
    return 0;
  });
  return t1 - t0;
}

// A block of `pairs` locks and unlocks per stream, `streams` streams, each
// on a file of its own, into `s`.
void lock_unlock_block(int streams, int pairs, op_samples *s) {
  std::vector<std::vector<uint64_t>> ns(static_cast<size_t>(streams));
  bool ok = true;
  s->wall_ns += run_streams(&g.locks, streams, [&](int st) {
    LsLockArgs a = LsLock("bench-client-" + std::to_string(st), 1000000 + uint64_t(st), 0, 100, LS_LOCK_WRITE);
    LsBytes lock = LsLockReq(a), unlock = LsTestReq(LS_UNLOCK_REQ, a);
    for (int i = 0; ok && i < pairs; i++) {
      for (const LsBytes *b : {&lock, &unlock}) {
        uint64_t t0 = bench_now_ns();
        if (ls_call(&g.locks, st, *b) != LS_STATUS_OK) ok = false;
        ns[size_t(st)].push_back(bench_now_ns() - t0);
      }
    }
  });
  for (auto &v : ns) s->ns.insert(s->ns.end(), v.begin(), v.end());
  s->ok = s->ok && ok;
}

// The durable floor: one 4 KiB pwrite and fdatasync after another, over
// the first 4 MiB of a file in the store's directory (written and synced
// first, so that no write allocates).
class durable_floor {
 public:
  durable_floor() : path_(g.cluster->HostPath(kHost, LsDaemonArgs().stor_dir + "/bench_floor")), buf_(4 << 20, 'f') {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = fd_ >= 0 && pwrite(fd_, buf_.data(), buf_.size(), 0) == ssize_t(buf_.size()) && fsync(fd_) == 0;
  }
  ~durable_floor() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  durable_floor(const durable_floor &) = delete;
  durable_floor &operator=(const durable_floor &) = delete;

  void block(int n, op_samples *s) {
    uint64_t t0 = bench_now_ns();
    for (int i = 0; ok_ && i < n; i++, next_++) {
      uint64_t b = bench_now_ns();
      ok_ = pwrite(fd_, buf_.data(), 4096, off_t(next_ % 1024) * 4096) == 4096 && fdatasync(fd_) == 0;
      s->ns.push_back(bench_now_ns() - b);
    }
    s->wall_ns += bench_now_ns() - t0;
    s->ok = s->ok && ok_;
  }

 private:
  std::string path_;
  std::vector<char> buf_;
  int fd_ = -1;
  bool ok_ = false;
  uint64_t next_ = 0;
};

// An fcntl lock and unlock of one byte range of a local file; each counts
// as an operation.
op_run fcntl_pairs(int n) {
  std::string path = g.image_dir + "/bench_fcntl";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  std::vector<uint64_t> ns;
  ns.reserve(size_t(2 * n));
  bool ok = true;
  uint64_t t0 = bench_now_ns();
  for (int i = 0; ok && i < n; i++) {
    for (short type : {short(F_WRLCK), short(F_UNLCK)}) {
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      fl.l_len = 100;
      uint64_t s = bench_now_ns();
      ok = ok && fcntl(fd, F_SETLK, &fl) == 0;
      ns.push_back(bench_now_ns() - s);
    }
  }
  uint64_t wall = bench_now_ns() - t0;
  close(fd);
  unlink(path.c_str());
  return finish_run("fcntl_pair", {std::move(ns), wall, ok});
}

// Read locks of hosts "bench-fill-<i % 16>" for i in [from, to), over every
// stream: on file base + i (one_file: on file base, bytes 100 i to 100 i +
// 99). False when one failed.
bool fill(uint64_t base, uint64_t from, uint64_t to, bool one_file = false) {
  bool ok = true;
  run_streams(&g.locks, kStreams, [&](int st) {
    for (uint64_t i = from + uint64_t(st); ok && i < to; i += kStreams) {
      std::string host = "bench-fill-" + std::to_string(i % 16);
      LsLockArgs a = one_file ? LsLock(host, base, 100 * i, 100, LS_LOCK_READ) : LsLock(host, base + i, 0, 100, LS_LOCK_READ);
      if (ls_call(&g.locks, st, LsLockReq(a)) != LS_STATUS_OK) ok = false;
    }
  });
  return ok;
}

// p50 of `n` tests by another host, each meeting the lock of arg(i), in
// microseconds; 0 when one did not.
// (Blocks of them alternate with blocks of LS_NULL_REQ on the same
// connection, whose p50 goes to *null_p50.)
double test_p50(const char *name, int n, const std::function<LsLockArgs(int)> &arg, double *null_p50) {
  constexpr int kBlock = 200;
  std::vector<uint64_t> ns, null_ns;
  bool ok = true;
  const LsBytes null = LsHeaderOnly(LS_NULL_REQ, LS_HDR_SIZE);
  g.locks.RunCo([&] {
    for (int i = 0; ok && i < n; i++) {
      bool test = (i / kBlock) % 2 == 1;
      LsBytes b = test ? LsTestReq(LS_TEST_REQ, arg(i)) : null;
      uint64_t t0 = bench_now_ns();
      ok = ls_call(&g.locks, 0, b) == (test ? LS_STATUS_CONFLICT : kNoStatus);
      (test ? ns : null_ns).push_back(bench_now_ns() - t0);
    }
    return 0;
  });
  if (!ok) return 0;
  std::string nn = std::string(name) + "_null";
  *null_p50 = bench_report_latency(nn.c_str(), std::move(null_ns)).p50;
  return bench_report_latency(name, std::move(ns)).p50;
}

// p50 of `n` free alls of a host holding one lock, in microseconds.
double free_all_p50(const char *name, int n) {
  static int next = 0;
  std::vector<uint64_t> ns;
  bool ok = true;
  g.locks.RunCo([&] {
    for (int i = 0; ok && i < n; i++, next++) {
      LsLockArgs a = LsLock("bench-free-" + std::to_string(next), 3000000000ull + uint64_t(next), 0, 100, LS_LOCK_WRITE);
      ok = ls_call(&g.locks, 0, LsLockReq(a)) == LS_STATUS_OK;
      LsBytes b = LsFreeAllReq(a);
      uint64_t t0 = bench_now_ns();
      ok = ok && ls_call(&g.locks, 0, b) == kNoStatus;  // its 32-byte reply
      ns.push_back(bench_now_ns() - t0);
    }
    return 0;
  });
  return ok ? bench_report_latency(name, std::move(ns)).p50 : 0;
}

// The end of the daemon's log, after a failure.
void print_daemon_log_tail() {
  std::string log = g.daemon->Log();
  fprintf(stderr, "bench_ls: the daemon's log ends:\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
}

void print_target(const char *name, double got, const char *cmp, double want) {
  bool met = cmp[0] == '>' ? got >= want : got <= want;
  printf("# target %s: %.2fx, wanted %s %.2fx: %s\n", name, got, cmp, want, met ? "met" : "MISSED");
}

void lock_figures() {
  // Blocks of the floor alternate with blocks of 1 and of 64 streams.
  op_samples floor_s, one_s, many_s;
  {
    durable_floor floor;
    for (int round = 0; round < 10; round++) {
      floor.block(200, &floor_s);
      lock_unlock_block(1, 100, &one_s);
      lock_unlock_block(kStreams, 20, &many_s);
    }
  }
  op_run floor = finish_run("durable_floor", std::move(floor_s)), fc = fcntl_pairs(200000);
  op_run one = finish_run("ls_lock_unlock_1", std::move(one_s));
  op_run many = finish_run("ls_lock_unlock_64", std::move(many_s));
  if (!floor.ok || !fc.ok || !one.ok || !many.ok) {
    fprintf(stderr, "bench_ls: a lock run failed\n");
    return print_daemon_log_tail();
  }
  bench_print_figure("fcntl_pair_ops", fc.ops_per_s, "ops/s", floor.ops_per_s, "ops/s (durable floor)");
  bench_print_figure("ls_lock_unlock_1_ops", one.ops_per_s, "ops/s", floor.ops_per_s, "ops/s (durable floor)");
  bench_print_figure("ls_lock_unlock_1_p99", one.lat.p99, "us", floor.lat.p99, "us (durable floor p99)");
  bench_print_figure("ls_lock_unlock_64_ops", many.ops_per_s, "ops/s", floor.ops_per_s, "ops/s (durable floor)");
  bench_print_figure("ls_lock_unlock_64_p99", many.lat.p99, "us", many.mean_us, "us (its mean)");
  print_target("ls_lock_unlock_1_ops", one.ops_per_s / floor.ops_per_s, ">=", 0.75);
  print_target("ls_lock_unlock_1_p99", one.lat.p99 / floor.lat.p99, "<=", 2.0);
  print_target("ls_lock_unlock_64_ops", many.ops_per_s / floor.ops_per_s, ">=", 5.0);
  print_target("ls_lock_unlock_64_p99", many.lat.p99 / many.mean_us, "<=", 2.5);

  // One lock per file, 1k, 10k, then 100k of them.
  constexpr uint64_t kFiles = 2000000000ull;
  const uint64_t held[3] = {1000, 10000, 100000};
  double test_at[3] = {}, null_at[3] = {}, free_at[3] = {};
  uint64_t filled = 0;
  for (int k = 0; k < 3; k++) {
    uint64_t t0 = bench_now_ns();
    if (!fill(kFiles, filled, held[k])) {
      fprintf(stderr, "bench_ls: filling %lu locks failed\n", (unsigned long)held[k]);
      return print_daemon_log_tail();
    }
    printf("# %lu locks held (filled in %.1f s)\n", (unsigned long)held[k], double(bench_now_ns() - t0) / 1e9);
    filled = held[k];
    std::string tn = "ls_test_" + std::to_string(filled), fn = "ls_free_all_" + std::to_string(filled);
    test_at[k] = test_p50(
        tn.c_str(), 4000,
        [&](int i) { return LsLock("bench-tester", kFiles + (uint64_t(i) * 7919) % filled, 0, 100, LS_LOCK_WRITE); },
        &null_at[k]);
    free_at[k] = free_all_p50(fn.c_str(), 20);
    if (!test_at[k] || !free_at[k]) {
      fprintf(stderr, "bench_ls: a test or a free all at %lu locks failed\n", (unsigned long)filled);
      return print_daemon_log_tail();
    }
  }
  bench_print_figure("ls_test_1k_p50", test_at[0], "us", null_at[0], "us (NULL round trip p50)");
  bench_print_figure("ls_test_10k_p50", test_at[1], "us", test_at[0], "us (1k locks)");
  bench_print_figure("ls_test_100k_p50", test_at[2], "us", test_at[0], "us (1k locks)");
  bench_print_figure("ls_free_all_10k_p50", free_at[1], "us", free_at[0], "us (1k locks)");
  bench_print_figure("ls_free_all_100k_p50", free_at[2], "us", free_at[0], "us (1k locks)");
  print_target("ls_test_1k_p50 vs NULL", test_at[0] / null_at[0], "<=", 1.5);
  print_target("ls_test_100k_p50 vs 1k", test_at[2] / test_at[0], "<=", 1.5);

  // 10k locks on one file: a test of its first range, and of its last.
  constexpr uint64_t kOneFile = 1500000000ull, kOnOne = 10000;
  if (!fill(kOneFile, 0, kOnOne, true)) {
    fprintf(stderr, "bench_ls: filling one file failed\n");
    return print_daemon_log_tail();
  }
  double null_p50 = 0, null_p50_2 = 0;
  double first = test_p50(
      "ls_test_one_file_first", 2000, [&](int) { return LsLock("bench-tester", kOneFile, 0, 100, LS_LOCK_WRITE); },
      &null_p50);
  double last = test_p50(
      "ls_test_one_file_last", 2000,
      [&](int) { return LsLock("bench-tester", kOneFile, 100 * (kOnOne - 1), 100, LS_LOCK_WRITE); }, &null_p50_2);
  if (!first || !last) {
    fprintf(stderr, "bench_ls: a test on one file failed\n");
    return print_daemon_log_tail();
  }
  bench_print_figure("ls_test_one_file_10k_first_p50", first, "us", null_p50, "us (NULL round trip p50)");
  bench_print_figure("ls_test_one_file_10k_last_p50", last, "us", first, "us (its first range)");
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
  lock_figures();
}

}  // namespace

int main(int argc, char **argv) {
  g_cpus = bench_cpu_pair();
  qov_process *p = nullptr;  // unused: the clients run in processes of their own
  return bench_main(argc, argv, "bench_ls", "LS_NULL_REQ through tarsel-tuvo-ls vs a bare endpoint; Windows locks vs a durable commit", 1, &p, figures,
                    rig_setup, rig_teardown);
}
