// The metadata server's object layer against the bare operations it is
// built on, measured in the same run:
//
//   hit_base        a qov_hashmap find of an inode and an atomic increment
//                   and decrement of what it found.
//   lookup_hit_1t   lookup_by_fh of a cached object and its unpin, one
//                   thread. Target: at most 3x hit_base.
//   lookup_hit_64t  the same from 64 threads at once. Target: at least
//                   0.7 x cores x the lookup_hit_1t rate (a hit takes no
//                   lock). hit_base_64t, the baseline from 64 threads,
//                   shows what the machine allows.
//   miss_base       open_by_handle_at + fstat + close of a file.
//   lookup_miss     lookup_by_fh of an object that is not cached (unpack,
//                   open_by_handle_at, fstat, insert), its unpin and its
//                   removal (close). Target: at most 1.3x miss_base.
//   attrs_base      fstat + fgetxattr of the own attribute of a file (1,000
//                   files kept open).
//   attrs_read      attrs_read of all attributes of that file. Target: at
//                   most 1.15x attrs_base.
//   noop_rpc        a NOOP round trip on loopback: the client engine of the
//                   services (tuvo_conn_factory) in a coroutine of one loop,
//                   a server answering at once on another.
//   observe_req     mds_metrics_observe_req over the 21 request types and
//                   18 statuses. Target: below 5% of noop_rpc.
//
// Set-up: 10,000 files with their own attribute in the tree of a scratch
// volume on ext4 (TUVO_TEST_DIR or /var/tmp when that is ext4, else a loop
// image); hits and misses pick files in a fixed pseudo-random order. The
// program runs as root (open_by_handle_at) in its own mount and network
// namespaces, with a tmpfs on /run for the metrics' port file.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/bench_common.h"
#include "common/tuvo_conn.h"
#include "mds/attrs.h"
#include "mds/mds_cache.h"
#include "mds/mds_fh_encoder.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/mds_metrics.h"
#include "mds/testing/mds_test_env.h"
#include "qov_auth/auth.h"
#include "qov_io/hashmap.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr int kFiles = 10000;
constexpr int kOpenFiles = 1000;  // kept open for the attribute reads
constexpr int kNoops = 20000;
constexpr uint32_t kNoopType = MDS_NOOP_REQ;

struct counter {
  std::atomic<uint32_t> pins{0};
};

struct rig {
  qov_process *p = nullptr;  // bench_main's: the client's loop
  std::unique_ptr<MdsTestVolume> vol;
  tuvo_volume miss_vol{};  // the same tree with a cache of its own
  std::vector<mds_fh> fhs;
  std::vector<mds_kernel_fh> kfhs;
  std::vector<int> fds;
  qov_hashmap *map = nullptr;
  std::vector<counter> counters = std::vector<counter>(kFiles);
  mds_metrics *metrics = nullptr;
  // The NOOP's server and client.
  qov_process *srv_p = nullptr;
  qov_auth_domain *srv_auth = nullptr;
  qov_rpc srv{};
  tuvo_conn_factory *factory = nullptr;
  qov_rpc_ep *ep = nullptr;
} g;

// A fixed pseudo-random walk over the files (xorshift), one per thread.
struct walk {
  uint64_t s;
  explicit walk(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
  size_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return size_t(s % kFiles);
  }
};

// ---- The NOOP round trip -------------------------------------------------------------

int server_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  qov_rpc_msg *r = qov_alloc_response(req, 32);
  qov_free_msg(req);
  if (!r) return QOV_RPC_ENOMEM;
  qov_rpc_respond(r);
  return 0;
}

const qov_rpc_params kServerParams = {24, 263168, 5000, 50, 20000, 3, 0};
const qov_rpc_params kClientParams = {24, 263168, 5000, 50, 20000, 1, 0};
const qov_rpc_ops kServerOps = {server_demux, nullptr, nullptr, nullptr, nullptr,
                                nullptr,      nullptr, nullptr, nullptr, nullptr};
const qov_rpc_ops kClientOps = {};

// A 136-byte NOOP, answered with 32 bytes. In a coroutine on the client's loop.
uint32_t noop_call() {
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(136);
  if (!req) return QOV_RPC_ENOMEM;
  memcpy(static_cast<char *>(req->buf) + 4, &kNoopType, 4);
  return bench_rpc_call_and_free(&g.factory->rpc, g.ep, req);
}

int rpc_setup() {
  char tmpl[] = "/run/bench_mds_core.XXXXXX";  // the private tmpfs
  if (!mkdtemp(tmpl)) return -errno;
  std::string key = std::string(tmpl) + "/cluster.key";
  int rc = qov_auth_write_key_file(key.c_str());
  qov_auth_set_key_file(key.c_str());
  g.srv_p = bench_start_process(1);
  qov_netaddr at{};
  if (rc == 0) {
    bench_run_in_co(g.srv_p, [&] {
      rc = qov_auth_create_domain(&g.srv_auth);
      if (rc == 0) rc = qov_auth_init_domain(g.srv_auth, TUVO_FAMILY_AUTH_WORD);
      if (rc == 0) rc = qov_rpc_init(&g.srv, g.srv_p, QOV_RPC_KIND_SERVER);
      if (rc < 0) return;
      qov_rpc_set_cluster_id(&g.srv, tuvo_family_cluster_id);
      qov_rpc_set_auth_domain(&g.srv, g.srv_auth);
      qov_rpc_ep *lep = qov_rpc_create(&g.srv, &kServerParams, &kServerOps);
      rc = lep ? qov_parse_netaddr("127.0.0.1:0", 0, &at) : -ENOMEM;
      if (rc == 0) rc = qov_rpc_listen_ext(lep, &at, 0);
      if (rc == 0) rc = qov_rpc_get_local_addr(lep, &at);
    });
  }
  if (rc == 0) rc = tuvo_conn_factory_create(0xbe4c, g.p, &g.factory);
  qov_auth_set_key_file(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);  // the domains hold the secret now
  if (rc == 0) {
    bench_run_in_co(g.p, [&] {
      g.ep = qov_rpc_create(&g.factory->rpc, &kClientParams, &kClientOps);
      qov_rpc_set_address(g.ep, &at);
      if (noop_call() != 0) rc = -ECONNREFUSED;  // connects and authenticates
    });
  }
  return rc;
}

// ---- Set-up ---------------------------------------------------------------------------

int tree_setup() {
  g.vol = std::make_unique<MdsTestVolume>();
  if (!g.vol->ok()) return -ENODEV;
  mds_attrs own{};
  own.mask = MDS_OWN_GROUP_REG;
  own.verifier = 1;
  own.size = 4096;
  g.map = qov_hashmap_create(kFiles);
  for (int i = 0; i < kFiles; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%05d", i);
    int fd = openat(g.vol->tree(), name, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    int rc = attrs_write(fd, &own, MDS_ATTR_ALL, false, MDS_TYPE_REG);
    if (i < kOpenFiles)
      g.fds.push_back(fd);
    else
      close(fd);
    mds_fs_object *o = nullptr;
    if (rc == 0) rc = lookup_at(g.vol->vol(), g.vol->tree(), name, &o);
    if (rc < 0) return rc;
    g.fhs.push_back(o->fh);
    mds_fs_object_unpin(o);
    mds_kernel_fh k;
    mds_kernel_fh_init(&k);
    rc = decode_kernel_fh(&g.fhs.back(), &k.fh);
    if (rc < 0) return rc;
    g.kfhs.push_back(k);
    qov_hashmap_insert(g.map, g.fhs.back().ino, &g.counters[size_t(i)]);
  }
  g.miss_vol.tree_fd = g.vol->vol()->tree_fd;
  g.miss_vol.tree_dev = g.vol->vol()->tree_dev;
  g.miss_vol.tree_ino = g.vol->vol()->tree_ino;
  mds_cache_limits none = {0, 0};
  g.miss_vol.cache = mds_cache_create(&none);
  return 0;
}

bool setup() {
  int rc = mds_test_ns_status();
  if (rc == 0) rc = tree_setup();
  if (rc == 0) rc = mds_metrics_init(&g.metrics, g.p, "bench");
  if (rc == 0) rc = rpc_setup();
  if (rc < 0) fprintf(stderr, "bench_mds_core: set-up failed: %s (root and ext4 needed)\n", strerror(-rc));
  return rc == 0;
}

void teardown() {
  if (g.ep) bench_run_in_co(g.p, [] { qov_rpc_close(g.ep); });
  tuvo_conn_factory_destroy(g.factory);
  if (g.srv.e) bench_run_in_co(g.srv_p, [] { qov_rpc_fini(&g.srv); });
  if (g.srv_auth) qov_auth_destroy_domain(g.srv_auth);
  qov_process_free(g.srv_p);
  if (g.metrics) mds_metrics_fini(g.metrics);
  for (int fd : g.fds) close(fd);
  mds_cache_destroy(g.miss_vol.cache);
  qov_hashmap_destroy(g.map);
  g.vol.reset();
}

// ---- Operations ------------------------------------------------------------------------
// One operation each on file `i`; false when it failed.

bool hit_base_op(size_t i) {
  void *v = nullptr;
  if (qov_hashmap_lookup(g.map, g.fhs[i].ino, &v) != 0) return false;
  auto *c = static_cast<counter *>(v);
  c->pins.fetch_add(1, std::memory_order_relaxed);
  c->pins.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool lookup_hit_op(size_t i) {
  mds_fs_object *o = nullptr;
  if (lookup_by_fh(g.vol->vol(), &g.fhs[i], &o) != 0) return false;
  mds_fs_object_unpin(o);
  return true;
}

bool miss_base_op(size_t i) {
  int fd = open_by_handle_at(g.vol->tree(), &g.kfhs[i].fh, O_RDWR | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool lookup_miss_op(size_t i) {
  mds_fs_object *o = nullptr;
  if (lookup_by_fh(&g.miss_vol, &g.fhs[i], &o) != 0) return false;
  mds_fs_object_unpin(o);
  mds_cache_remove(g.miss_vol.cache, o);
  return true;
}

bool attrs_base_op(size_t i) {
  int fd = g.fds[i % kOpenFiles];
  struct stat st;
  uint8_t buf[256];
  bool ok = fstat(fd, &st) == 0 && fgetxattr(fd, MDS_OWN_XATTRS_NAME, buf, sizeof buf) >= 48;
  benchmark::DoNotOptimize(buf);
  return ok;
}

bool attrs_read_op(size_t i) {
  mds_attrs a{};
  bool ok = attrs_read(g.fds[i % kOpenFiles], MDS_ATTR_ALL, MDS_TYPE_REG, &a) == 0;
  benchmark::DoNotOptimize(a);
  return ok;
}

// ---- Benchmarks ----------------------------------------------------------------------

void count_ops(benchmark::State &state) {
  state.counters["ops"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// Runs `op` on the files in a pseudo-random order of this thread's own.
template <bool (*op)(size_t)>
void random_files(benchmark::State &state) {
  walk w(uint64_t(state.thread_index()) + 1);
  for (auto _ : state)
    if (!op(w.next())) {
      state.SkipWithError("operation failed");
      break;
    }
  count_ops(state);
}

// Runs `op` on the files in turn.
template <bool (*op)(size_t)>
void files_in_turn(benchmark::State &state) {
  size_t i = 0;
  for (auto _ : state)
    if (!op(i++ % kFiles)) {
      state.SkipWithError("operation failed");
      break;
    }
  count_ops(state);
}

void noop_rpc(benchmark::State &state) {
  uint32_t err = 0;
  bench_run_in_co(g.p, [&] {
    for (auto _ : state)
      if ((err = noop_call()) != 0) break;
  });
  if (err) state.SkipWithError(qov_strerror(err));
  count_ops(state);
}

void observe_req(benchmark::State &state) {
  uint32_t i = 0;
  for (auto _ : state) {
    uint32_t type = MDS_NOOP_REQ + 2 * (i % 23);  // two of them are no requests
    mds_metrics_observe_req(g.metrics, type, i % 18, i);
    i++;
  }
  count_ops(state);
}

BENCHMARK(random_files<hit_base_op>)->Name("hit_base");
BENCHMARK(random_files<hit_base_op>)->Name("hit_base_64t")->Threads(64)->UseRealTime();
BENCHMARK(random_files<lookup_hit_op>)->Name("lookup_hit_1t")->Threads(1)->UseRealTime();
BENCHMARK(random_files<lookup_hit_op>)->Name("lookup_hit_64t")->Threads(64)->UseRealTime();
BENCHMARK(files_in_turn<miss_base_op>)->Name("miss_base");
BENCHMARK(files_in_turn<lookup_miss_op>)->Name("lookup_miss");
BENCHMARK(files_in_turn<attrs_base_op>)->Name("attrs_base");
BENCHMARK(files_in_turn<attrs_read_op>)->Name("attrs_read");
BENCHMARK(noop_rpc)->UseRealTime()->Iterations(kNoops);
BENCHMARK(observe_req);

// Times `op` and `base` on the same files (a pseudo-random order) in
// alternating blocks and prints
// the ratio of their totals per operation: the machine is shared, and its
// load changes faster than one benchmark run after another.
void paired_figure(const char *name, bool (*op)(size_t), bool (*base)(size_t)) {
  constexpr size_t kRounds = 40, kBlock = 1000;
  uint64_t t_op = 0, t_base = 0;
  walk w(1);
  std::vector<size_t> files(kBlock);
  for (size_t r = 0; r < kRounds; r++) {
    for (size_t &f : files) f = w.next();
    for (auto [fn, total] : {std::pair{base, &t_base}, std::pair{op, &t_op}}) {
      uint64_t t0 = bench_now_ns();
      for (size_t f : files) fn(f);
      *total += bench_now_ns() - t0;
    }
  }
  double n = double(kRounds * kBlock);
  bench_print_figure(name, double(t_op) / n, "ns", double(t_base) / n, "ns");
}

int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

void print_figures(bench_reporter &rep) {
  // Real time per operation: with threads, of all of them together.
  auto ns = [&](const char *name) {
    const bench_result *r = rep.find(name);
    return r ? r->ns_per_iter : 0.0;
  };
  auto fig = [&](const char *name, const char *run, const char *base) {
    if (ns(run) > 0 && ns(base) > 0) bench_print_figure(name, ns(run), "ns", ns(base), "ns");
  };
  auto scaling = [&](const char *name, const char *many, const char *one) {
    if (ns(many) > 0 && ns(one) > 0)
      bench_print_figure(name, 1e9 / ns(many), "ops/s", cores() * 1e9 / ns(one),
                         "ops/s (cores x 1 thread)");
  };
  // Single-thread ratios in alternating blocks (the table's runs above
  // show the same operations one after the other).
  paired_figure("lookup_by_fh_hit", lookup_hit_op, hit_base_op);
  scaling("lookup_by_fh_hit_64_threads", "lookup_hit_64t", "lookup_hit_1t");
  // What the machine allows: the bare find and increment at 64 threads.
  scaling("hit_base_64_threads", "hit_base_64t", "hit_base");
  paired_figure("lookup_by_fh_miss", lookup_miss_op, miss_base_op);
  paired_figure("attrs_read", attrs_read_op, attrs_base_op);
  fig("mds_metrics_observe_req", "observe_req", "noop_rpc");
}

}  // namespace

// Before any thread: the namespaces apply to the threads made afterwards.
MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

int main(int argc, char **argv) {
  mds_test_private_run();
  char config[256];
  snprintf(config, sizeof config, "%d files on ext4, %d cpus; NOOP 136/32 B on loopback x %d",
           kFiles, cores(), kNoops);
  return bench_main(argc, argv, "bench_mds_core", config, 1, &g.p, print_figures, setup, teardown);
}
