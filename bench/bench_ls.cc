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
// POSIX locks and share-mode reservations (same run, same floor):
//   ls_posix_lock_unlock, ls_share_unshare  as ls_lock_unlock, with 1 and
//                   64 streams; the same targets.
//   ls_posix_test_<n>, ls_share_conflict_<n>  p50 of a POSIX test and of a
//                   share request that meets a reservation (neither
//                   commits) with n = 1k, 10k, 100k POSIX locks and
//                   reservations held, one per file: flat (100k within 1.5x
//                   of 1k).
//   ls_free_all_10k_of_100k  one free all of a host holding 10k of the 100k
//                   POSIX locks, against the 10k unlocks of one stream that
//                   release as many: at most 0.05x (one commit).
//   ls_search_page_<n>  p50 of one 55-entry search page (no cookie) with n =
//                   1k and 100k Windows locks of the same 16 hosts: at most
//                   1.5x from 1k to 100k.
//
// Backup (in this process, a store of 4 KiB nodes in a scratch directory):
//   chkpt_backup    a checkpoint of 4000 modified index blocks with a
//                   backup directory, against the same without: at most
//                   1.5x. The time until the backup's copies of them are
//                   durable is reported beside it.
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
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "stor/qov_stor_bkup_mgr.h"
#include "stor/qov_stor_bts.h"
#include "stor/qov_stor_clnt_waiter.h"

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

// The pair of requests of a stream that takes and releases something, each
// answered 0: a Windows lock (kind 0), a POSIX lock (1), a reservation (2).
std::pair<LsBytes, LsBytes> take_release(int kind, int st) {
  std::string host = "bench-client-" + std::to_string(st);
  uint64_t file = 1000000 + uint64_t(st) + 1000 * uint64_t(kind);
  if (kind == 2) {
    LsLockArgs a = LsShare(host, "handle", file, 1, 1);
    return {LsShareReq(LS_SHARE_REQ, a), LsShareReq(LS_UNSHARE_REQ, a)};
  }
  LsLockArgs a = kind == 1 ? LsPosixLock(host, file, 0, 100, LS_LOCK_WRITE) : LsLock(host, file, 0, 100, LS_LOCK_WRITE);
  return {LsLockReq(a), LsTestReq(LS_UNLOCK_REQ, a)};
}

// A block of `pairs` takes and releases of `kind` per stream, `streams`
// streams, each on a file of its own, into `s`.
void lock_unlock_block(int kind, int streams, int pairs, op_samples *s) {
  std::vector<std::vector<uint64_t>> ns(static_cast<size_t>(streams));
  bool ok = true;
  s->wall_ns += run_streams(&g.locks, streams, [&](int st) {
    auto [take, release] = take_release(kind, st);
    for (int i = 0; ok && i < pairs; i++) {
      for (const LsBytes *b : {&take, &release}) {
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
// 99); with `make`, its request for i instead. False when one failed.
bool fill(uint64_t base, uint64_t from, uint64_t to, bool one_file = false,
          const std::function<LsBytes(uint64_t)> &make = nullptr) {
  bool ok = true;
  run_streams(&g.locks, kStreams, [&](int st) {
    for (uint64_t i = from + uint64_t(st); ok && i < to; i += kStreams) {
      std::string host = "bench-fill-" + std::to_string(i % 16);
      LsLockArgs a = one_file ? LsLock(host, base, 100 * i, 100, LS_LOCK_READ) : LsLock(host, base + i, 0, 100, LS_LOCK_READ);
      if (ls_call(&g.locks, st, make ? make(i) : LsLockReq(a)) != LS_STATUS_OK) ok = false;
    }
  });
  return ok;
}

// p50 of `n` requests req(i), each answered `want`, in microseconds; 0
// when one was not. (Blocks of them alternate with blocks of LS_NULL_REQ
// on the same connection, whose p50 goes to *null_p50.)
double request_p50(const char *name, int n, const std::function<LsBytes(int)> &req, uint32_t want,
                   double *null_p50) {
  constexpr int kBlock = 200;
  std::vector<uint64_t> ns, null_ns;
  bool ok = true;
  const LsBytes null = LsHeaderOnly(LS_NULL_REQ, LS_HDR_SIZE);
  g.locks.RunCo([&] {
    for (int i = 0; ok && i < n; i++) {
      bool timed = (i / kBlock) % 2 == 1;
      LsBytes b = timed ? req(i) : null;
      uint64_t t0 = bench_now_ns();
      ok = ls_call(&g.locks, 0, b) == (timed ? want : kNoStatus);
      (timed ? ns : null_ns).push_back(bench_now_ns() - t0);
    }
    return 0;
  });
  if (!ok) return 0;
  std::string nn = std::string(name) + "_null";
  *null_p50 = bench_report_latency(nn.c_str(), std::move(null_ns)).p50;
  return bench_report_latency(name, std::move(ns)).p50;
}

// p50 of `n` tests by another host, each meeting the lock of arg(i).
double test_p50(const char *name, int n, const std::function<LsLockArgs(int)> &arg, double *null_p50) {
  return request_p50(
      name, n, [&](int i) { return LsTestReq(LS_TEST_REQ, arg(i)); }, LS_STATUS_CONFLICT, null_p50);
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

// One free all of a host holding 10k POSIX locks (among the 100k held),
// against the 10k unlocks of one stream that release as many.
void free_all_of_many() {
  constexpr uint64_t kMany = 10000, kBase = 2700000000ull;
  auto lock = [](uint64_t i) { return LsPosixLock("bench-many", kBase + i, 0, 100, LS_LOCK_READ); };
  auto take = [&] { return fill(0, 0, kMany, false, [&](uint64_t i) { return LsLockReq(lock(i)); }); };
  bool ok = take();
  uint64_t free_ns = 0, unlock_ns = 0;
  g.locks.RunCo([&] {
    uint64_t t0 = bench_now_ns();
    ok = ok && ls_call(&g.locks, 0, LsFreeAllReq(lock(0))) == kNoStatus;
    free_ns = bench_now_ns() - t0;
    return 0;
  });
  ok = ok && take();
  g.locks.RunCo([&] {
    uint64_t t0 = bench_now_ns();
    for (uint64_t i = 0; ok && i < kMany; i++) ok = ls_call(&g.locks, 0, LsTestReq(LS_UNLOCK_REQ, lock(i))) == 0;
    unlock_ns = bench_now_ns() - t0;
    return 0;
  });
  if (!ok) {
    fprintf(stderr, "bench_ls: the free all of 10k locks failed\n");
    return print_daemon_log_tail();
  }
  bench_print_figure("ls_free_all_10k_of_100k", double(free_ns) / 1000, "us", double(unlock_ns) / 1000,
                     "us (10k unlocks, 1 stream)");
  print_target("ls_free_all_10k_of_100k vs unlocks", double(free_ns) / double(unlock_ns), "<=", 0.05);
}

void lock_figures() {
  // Blocks of the floor alternate with blocks of 1 and of 64 streams.
  // Windows, POSIX, share-mode.
  static const char *const kKind[3] = {"ls_lock_unlock", "ls_posix_lock_unlock", "ls_share_unshare"};
  op_samples floor_s, one_s[3], many_s[3];
  {
    durable_floor floor;
    for (int round = 0; round < 10; round++) {
      floor.block(200, &floor_s);
      for (int k = 0; k < 3; k++) {
        lock_unlock_block(k, 1, 100, &one_s[k]);
        lock_unlock_block(k, kStreams, 20, &many_s[k]);
      }
    }
  }
  op_run floor = finish_run("durable_floor", std::move(floor_s)), fc = fcntl_pairs(200000);
  if (!floor.ok || !fc.ok) {
    fprintf(stderr, "bench_ls: the floor run failed\n");
    return;
  }
  bench_print_figure("fcntl_pair_ops", fc.ops_per_s, "ops/s", floor.ops_per_s, "ops/s (durable floor)");
  for (int k = 0; k < 3; k++) {
    std::string n1 = std::string(kKind[k]) + "_1", n64 = std::string(kKind[k]) + "_64";
    op_run one = finish_run(n1.c_str(), std::move(one_s[k]));
    op_run many = finish_run(n64.c_str(), std::move(many_s[k]));
    if (!one.ok || !many.ok) {
      fprintf(stderr, "bench_ls: a %s run failed\n", kKind[k]);
      return print_daemon_log_tail();
    }
    bench_print_figure((n1 + "_ops").c_str(), one.ops_per_s, "ops/s", floor.ops_per_s, "ops/s (durable floor)");
    bench_print_figure((n1 + "_p99").c_str(), one.lat.p99, "us", floor.lat.p99, "us (durable floor p99)");
    bench_print_figure((n64 + "_ops").c_str(), many.ops_per_s, "ops/s", floor.ops_per_s, "ops/s (durable floor)");
    bench_print_figure((n64 + "_p99").c_str(), many.lat.p99, "us", many.mean_us, "us (its mean)");
    print_target((n1 + "_ops").c_str(), one.ops_per_s / floor.ops_per_s, ">=", 0.75);
    print_target((n1 + "_p99").c_str(), one.lat.p99 / floor.lat.p99, "<=", 2.0);
    print_target((n64 + "_ops").c_str(), many.ops_per_s / floor.ops_per_s, ">=", 5.0);
    print_target((n64 + "_p99").c_str(), many.lat.p99 / many.mean_us, "<=", 2.5);
  }

  // One lock per file, 1k, 10k, then 100k of them; as many POSIX locks and
  // reservations (deny read).
  constexpr uint64_t kFiles = 2000000000ull, kPosixFiles = 2500000000ull, kShareFiles = 2600000000ull;
  const uint64_t held[3] = {1000, 10000, 100000};
  double test_at[3] = {}, null_at[3] = {}, free_at[3] = {}, ptest_at[3] = {}, share_at[3] = {}, search_at[3] = {};
  double unused_null = 0;
  uint64_t filled = 0;
  for (int k = 0; k < 3; k++) {
    uint64_t t0 = bench_now_ns();
    auto posix = [&](uint64_t i) {
      return LsLockReq(LsPosixLock("bench-fill-" + std::to_string(i % 16), kPosixFiles + i, 0, 100, LS_LOCK_READ));
    };
    auto share = [&](uint64_t i) {
      return LsShareReq(LS_SHARE_REQ, LsShare("bench-fill-" + std::to_string(i % 16), "h", kShareFiles + i, 1, 1));
    };
    if (!fill(kFiles, filled, held[k]) || !fill(0, filled, held[k], false, posix) ||
        !fill(0, filled, held[k], false, share)) {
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
    std::string pn = "ls_posix_test_" + std::to_string(filled), sn = "ls_share_conflict_" + std::to_string(filled);
    std::string qn = "ls_search_page_" + std::to_string(filled);
    ptest_at[k] = test_p50(
        pn.c_str(), 4000,
        [&](int i) {
          return LsPosixLock("bench-tester", kPosixFiles + (uint64_t(i) * 7919) % filled, 0, 100, LS_LOCK_WRITE);
        },
        &unused_null);
    share_at[k] = request_p50(
        sn.c_str(), 4000,
        [&](int i) {
          return LsShareReq(LS_SHARE_REQ,
                            LsShare("bench-tester", "t", kShareFiles + (uint64_t(i) * 7919) % filled, 1, 0));
        },
        LS_STATUS_CONFLICT, &unused_null);
    search_at[k] = request_p50(
        qn.c_str(), 1000, [](int) { return LsSearchReq(0, LS_SEARCH_BATCH_MAX); }, LS_STATUS_OK, &unused_null);
    if (!test_at[k] || !free_at[k] || !ptest_at[k] || !share_at[k] || !search_at[k]) {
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
  const struct {
    const char *name;
    double *at;
  } flat[] = {{"ls_posix_test", ptest_at}, {"ls_share_conflict", share_at}};
  for (const auto &f : flat) {
    std::string n10 = std::string(f.name) + "_10k_p50", n100 = std::string(f.name) + "_100k_p50";
    bench_print_figure(n10.c_str(), f.at[1], "us", f.at[0], "us (1k held)");
    bench_print_figure(n100.c_str(), f.at[2], "us", f.at[0], "us (1k held)");
    print_target((n100 + " vs 1k").c_str(), f.at[2] / f.at[0], "<=", 1.5);
  }
  bench_print_figure("ls_search_page_100k_p50", search_at[2], "us", search_at[0], "us (1k locks)");
  print_target("ls_search_page_100k_p50 vs 1k", search_at[2] / search_at[0], "<=", 1.5);
  free_all_of_many();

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

// ---- Backup ------------------------------------------------------------------------

qov_process *g_p = nullptr;  // the benchmark's own process (bench_main)

// A store of 4 KiB nodes in `dir` (with a backup directory when `backup`)
// whose next checkpoint writes at least 4000 modified index blocks: that
// checkpoint's wall time, and the time until the backup has no job left
// (0 without backup). False when something failed.
bool chkpt_run(const std::string &dir, bool backup, double *chkpt_us, double *durable_us) {
  bool ok = false;
  bench_run_in_co(g_p, [&] {
    qov_btree_descr d{0, 12, 16, 8, 0, 0, 2, 4, QOV_BTREE_VAR | QOV_BTREE_CHKSUM};
    if (qov_btree_init_descr(&d) != 0) return;
    std::string bdir = dir + "/bkup";
    if (backup) mkdir(bdir.c_str(), 0700);
    qov_stor_bts s;
    qov_stor_clnt c;
    qov_stor_clnt_init(&c, nullptr, nullptr);
    int rc = qov_stor_bts_open(&s, (dir + "/st.data").c_str(), (dir + "/st").c_str(), (dir + "/st.index").c_str(),
                               backup ? bdir.c_str() : nullptr, &d, 1, nullptr, &c, g_p, nullptr,
                               QOV_STOR_BTS_CREATE);
    qov_stor_clnt_fini(&c);
    if (rc != 0) return;
    qov_stor_clnt_waiter w;
    ok = w.wait(qov_stor_bts_wait_ready(&s, &w.cl)) == 0;
    char key[16];
    for (uint64_t i = 0; ok && s.cache.nmodified < 4000; i++) {
      snprintf(key, sizeof key, "k%014llu", (unsigned long long)i);
      void *v = qov_btree_insert_vkey(&s.trees[0], &w.cl, key, 16, 8);
      ok = v != nullptr;
      if (i % 1000 == 999 || !ok) {
        qov_stor_clnt_release_blks(&w.cl);
        ok = ok && w.wait(qov_stor_blk_cache_commit(&s.cache, &w.cl)) == 0;
        qov_stor_clnt_fini(&w.cl);
        qov_stor_clnt_init(&w.cl, w.cl.cb, w.cl.cb_arg);
      }
    }
    qov_stor_clnt_release_blks(&w.cl);
    ok = ok && w.wait(qov_stor_blk_cache_commit(&s.cache, &w.cl)) == 0;
    uint64_t t0 = bench_now_ns();
    qov_stor_blk_cache_chkpoint(&s.cache);
    while (s.cache.chkpt_state != 0 || s.cache.chkpt_requested) qov_co_yield();
    *chkpt_us = double(bench_now_ns() - t0) / 1000;
    while (backup && qov_stor_bkup_mgr_jobs(&s) != 0) qov_co_yield();
    *durable_us = backup ? double(bench_now_ns() - t0) / 1000 : 0;
    while (qov_stor_bts_stop(&s) != 0) qov_co_yield();
    qov_stor_bts_close(&s);
  });
  return ok;
}

void backup_figures() {
  std::vector<double> with, without, durable;
  for (int round = 0; round < 3; round++)
    for (bool backup : {false, true}) {
      char tmpl[] = "/var/tmp/bench_ls_chkpt.XXXXXX";
      if (!mkdtemp(tmpl)) return;
      double us = 0, dur = 0;
      bool ok = chkpt_run(tmpl, backup, &us, &dur);
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      if (!ok) {
        fprintf(stderr, "bench_ls: the checkpoint run failed\n");
        return;
      }
      (backup ? with : without).push_back(us);
      if (backup) durable.push_back(dur);
    }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double w = median(with), wo = median(without), du = median(durable);
  bench_print_figure("chkpt_backup_4000", w, "us", wo, "us (no backup directory)");
  bench_print_figure("chkpt_backup_4000_durable", du, "us", wo, "us (no backup directory)");
  print_target("chkpt_backup_4000", w / wo, "<=", 1.5);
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
  backup_figures();
}

}  // namespace

int main(int argc, char **argv) {
  g_cpus = bench_cpu_pair();
  // The clients run in processes of their own; the backup's store in this one.
  return bench_main(argc, argv, "bench_ls",
                    "LS_NULL_REQ through tarsel-tuvo-ls vs a bare endpoint; locks and reservations vs a durable "
                    "commit; a checkpoint with a backup vs without",
                    1, &g_p, figures, rig_setup, rig_teardown);
}
