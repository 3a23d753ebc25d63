// The metadata server's read requests through its RPC server, against the
// same work done directly on the local file system and against a NOOP
// round trip through the same server, measured in the same run:
//
//   noop       NOOP: the round trip and the server's dispatch, no work.
//   lookup     LOOKUP of one name in a directory of 10,000 files, every
//              object cached (warm). Local: fstatat of the name.
//   getattr    GET_ATTR of one of 1,000 files by handle. Local: fstat and
//              fgetxattr of the own attribute on an open descriptor.
//   readdir    READDIR of the whole 10,000-entry directory from cookie 0,
//              continued through cookies, replies of up to 263168 bytes.
//              Local: getdents64 of the directory and fstatat of each entry.
//
// Clients: the test client (devcluster/mdscall), one engine and connection
// per client, calls from benchmark threads; 64 clients share 4 client
// loops. The server runs as the daemon does: one loop, 64 file-job
// threads, request metrics.
//
// Figures (targets):
//   1 client, alternating blocks of each operation (the machine is shared):
//     <op>_1c_p50, <op>_1c_p99  the request against NOOP + local operation,
//                               same percentile: at most 1.3x and 1.5x
//   64 clients at once, alternating runs:
//     <op>_64c_rate  requests per second against NOOP's: at least 0.6x
//     <op>_64c_p99   p99 against NOOP's p99: at most 2x
//   readdir_<n>c_entries  entries per second against the local listing
//                         with as many threads: at least 0.5x
//
// Set-up: a volume on ext4 (TUVO_TEST_DIR or /var/tmp when that is ext4,
// else a loop image). Runs as root in its own mount and network namespaces.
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
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "common/tuvo_fs.h"
#include "common/tuvo_mds_proto.h"
#include "common/tuvo_utils.h"
#include "devcluster/mdscall/mdscall.h"
#include "mds/attrs.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_metrics.h"
#include "mds/mds_rpc_server.h"
#include "mds/testing/mds_test_env.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume/tuvo_volume_mgr.h"
#include "qov_auth/auth.h"

namespace {

constexpr int kFiles = 10000;     // in the directory listed and looked up in
constexpr int kAttrFiles = 1000;  // of them, by handle and open descriptor
constexpr int kClients = 64;
constexpr int kClientLoops = 4;
constexpr uint64_t kFsId = 0xbe4c000000000001ull;

struct rig {
  qov_process *p = nullptr;  // bench_main's: the server's loop
  std::vector<qov_process *> client_ps;
  std::unique_ptr<MdsExt4Dir> dir;
  std::string key_dir;
  tuvo_volume_mgr *mgr = nullptr;
  mds_rpc_server *server = nullptr;
  mds_metrics *metrics = nullptr;
  std::vector<std::unique_ptr<mdscall_client>> clients;
  int big_fd = -1;
  std::vector<int> fds;  // the first kAttrFiles files, open
  std::vector<std::string> names;
  // Requests built once: NOOP, LOOKUP of each name, GET_ATTR of each of
  // the first kAttrFiles files, READDIR of the directory from cookie 0.
  std::vector<uint8_t> noop, readdir;
  std::vector<std::vector<uint8_t>> lookups, getattrs;
} g;

std::vector<uint8_t> build(const char *type, std::vector<std::string> fields) {
  fields.push_back("fs_id=" + std::to_string(kFsId));
  std::vector<uint8_t> msg;
  std::string err;
  if (mdscall_build(type, fields, &msg, &err) < 0) {
    fprintf(stderr, "bench_mds_rpc: %s\n", err.c_str());
    exit(1);
  }
  return msg;
}

std::string fh_field(const mds_fh &fh) {
  char text[2 * sizeof fh + 1];
  tuvo_bin_to_hex(&fh, sizeof fh, text, sizeof text);
  return std::string("fh=") + text;
}

// ---- Operations: one each, false when it failed --------------------------------------------

bool ok(const mdscall_result &r) { return r.rpc_error == 0 && r.status() == MDS_OK; }

bool noop_op(int c, size_t) { return ok(g.clients[size_t(c)]->call(g.noop, 0)); }
bool lookup_op(int c, size_t i) { return ok(g.clients[size_t(c)]->call(g.lookups[i % kFiles], 0)); }
bool getattr_op(int c, size_t i) { return ok(g.clients[size_t(c)]->call(g.getattrs[i % kAttrFiles], 0)); }

bool fstatat_op(int, size_t i) {
  struct stat st;
  return fstatat(g.big_fd, g.names[i % kFiles].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool fstat_xattr_op(int, size_t i) {
  int fd = g.fds[i % kAttrFiles];
  struct stat st;
  uint8_t buf[256];
  bool good = fstat(fd, &st) == 0 && fgetxattr(fd, MDS_OWN_XATTRS_NAME, buf, sizeof buf) >= 48;
  benchmark::DoNotOptimize(buf);
  return good;
}

// The whole directory through READDIR; *entries gets the count.
bool readdir_op(int c, size_t *entries) {
  std::vector<uint8_t> msg = g.readdir;
  size_t n = 0;
  for (;;) {
    mdscall_result r = g.clients[size_t(c)]->call(msg, 0);
    if (!ok(r)) return false;
    auto head = r.at<mds_readdir_reply>(0);
    n += head.count;
    if (!head.more || head.count == 0) break;
    auto last = r.at<mds_readdir_entry>(MDS_READDIR_HEAD_SIZE + size_t(head.count - 1) * MDS_READDIR_ENTRY_SIZE);
    memcpy(msg.data() + offsetof(mds_readdir_req, cookie), &last.cookie, 8);
  }
  *entries = n;
  return true;
}

// The same locally: getdents64 through its own descriptor, fstatat of
// each entry.
bool local_readdir_op(size_t *entries) {
  int fd = openat(g.big_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  tuvo_readdir rd;
  tuvo_readdir_init(&rd, fd);
  size_t n = 0;
  bool good = true;
  for (;;) {
    const dirent64 *d = nullptr;
    if (tuvo_readdir_next(&rd, &d) < 0) good = false;
    if (!good || !d) break;
    if (d->d_name[0] == '.' && (!d->d_name[1] || (d->d_name[1] == '.' && !d->d_name[2]))) continue;
    struct stat st;
    good = fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    n++;
  }
  tuvo_readdir_fini(&rd);
  close(fd);
  *entries = n;
  return good;
}

typedef bool (*op_fn)(int client, size_t i);

// ---- Set-up ----------------------------------------------------------------------------

int tree_setup(int tree) {
  if (mkdirat(tree, "big", 0755) < 0) return -errno;
  g.big_fd = openat(tree, "big", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.big_fd < 0) return -errno;
  mds_attrs own{};
  own.mask = MDS_OWN_GROUP_REG;
  own.verifier = 1;
  own.size = 4096;
  for (int i = 0; i < kFiles; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%05d", i);
    g.names.push_back(name);
    int fd = openat(g.big_fd, name, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    int rc = attrs_write(fd, &own, MDS_ATTR_ALL, false, MDS_TYPE_REG);
    if (i < kAttrFiles)
      g.fds.push_back(fd);
    else
      close(fd);
    if (rc < 0) return rc;
  }
  return 0;
}

int server_setup() {
  int rc = tuvo_volume_mgr_create(&g.mgr);
  tuvo_volume *v = nullptr;
  tuvo_volume_params prm = {"bench", kFsId, false, {0, 0}};
  if (rc == 0) rc = tuvo_volume_create(&prm, &v);
  if (rc < 0) return rc;
  v->tree_fd = openat(g.dir->fd(), "t", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (v->tree_fd < 0 || fstat(v->tree_fd, &st) < 0) {
    tuvo_volume_destroy(v);
    return -errno;
  }
  v->tree_dev = st.st_dev;
  v->tree_ino = st.st_ino;
  tuvo_volume_update_flags(v, 0, TUVO_VOLUME_RECOVERY_PENDING);
  rc = tuvo_volume_mgr_add_volume(g.mgr, v);
  if (rc < 0) {
    tuvo_volume_destroy(v);
    return rc;
  }
  rc = mds_metrics_init(&g.metrics, g.p, "bench");
  if (rc < 0) return rc;
  const mds_handler_desc *handlers = nullptr;
  int count = 0;
  mds_get_handlers(&handlers, &count);
  qov_netaddr addr{};
  qov_parse_netaddr("127.0.0.1:0", 0, &addr);
  mds_rpc_limits limits = {1000, 900};
  bench_run_in_co(g.p, [&] {
    rc = mds_rpc_server_co_create(&addr, 0xbe4c, handlers, count, g.mgr, &limits, g.p, g.metrics, &g.server);
    if (rc == 0) rc = mds_rpc_service_get_addr(g.server, &addr);
  });
  if (rc < 0) return rc;
  for (int i = 0; i < kClientLoops; i++) g.client_ps.push_back(bench_start_process(1));
  for (int i = 0; i < kClients && rc == 0; i++) {
    g.clients.emplace_back();
    rc = mdscall_client::create(g.client_ps[size_t(i % kClientLoops)], addr, &g.clients.back());
  }
  return rc;
}

// The requests, and every client connected with every object cached.
int requests_setup() {
  g.noop = build("noop", {});
  mdscall_result r = g.clients[0]->call(build("lookup", {"path=/big"}), 0);
  if (!ok(r)) return -EIO;
  std::string big = fh_field(r.at<mds_fh>(offsetof(mds_lookup_reply, fh)));
  g.readdir = build("readdir", {big});
  for (int i = 0; i < kFiles; i++) {
    g.lookups.push_back(build("lookup", {big, "path=" + g.names[size_t(i)]}));
    if (i >= kAttrFiles) continue;
    r = g.clients[0]->call(g.lookups.back(), 0);
    if (!ok(r)) return -EIO;
    g.getattrs.push_back(build("get_attr", {fh_field(r.at<mds_fh>(offsetof(mds_lookup_reply, fh)))}));
  }
  size_t n = 0;
  if (!readdir_op(0, &n) || n != size_t(kFiles)) return -EIO;  // caches every object
  for (int c = 0; c < kClients; c++)
    if (!noop_op(c, 0)) return -EIO;
  return 0;
}

bool setup() {
  int rc = mds_test_ns_status();
  if (rc == 0) {
    char tmpl[] = "/run/bench_mds_rpc.XXXXXX";  // the private tmpfs
    rc = mkdtemp(tmpl) ? 0 : -errno;
    g.key_dir = tmpl;
    std::string key = g.key_dir + "/cluster.key";
    if (rc == 0) rc = qov_auth_write_key_file(key.c_str());
    qov_auth_set_key_file(key.c_str());
  }
  if (rc == 0) {
    g.dir = std::make_unique<MdsExt4Dir>();
    rc = g.dir->fd() < 0 ? -ENODEV : mkdirat(g.dir->fd(), "t", 0777) == 0 ? 0 : -errno;
  }
  if (rc == 0) {
    int tree = openat(g.dir->fd(), "t", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rc = tree < 0 ? -errno : tree_setup(tree);
    if (tree >= 0) close(tree);
  }
  if (rc == 0) rc = server_setup();
  if (rc == 0) rc = requests_setup();
  if (rc < 0) fprintf(stderr, "bench_mds_rpc: set-up failed: %s (root and ext4 needed)\n", strerror(-rc));
  return rc == 0;
}

void teardown() {
  g.clients.clear();
  for (qov_process *cp : g.client_ps) qov_process_free(cp);
  if (g.server) bench_run_in_co(g.p, [] { mds_rpc_server_co_destroy(g.server); });
  tuvo_volume_mgr_destroy(g.mgr);
  if (g.metrics) mds_metrics_fini(g.metrics);
  for (int fd : g.fds) close(fd);
  if (g.big_fd >= 0) close(g.big_fd);
  g.dir.reset();
  qov_auth_set_key_file(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(g.key_dir, ec);
}

// ---- Benchmarks (the table) ---------------------------------------------------------------

template <op_fn op>
void requests(benchmark::State &state) {
  size_t i = size_t(state.thread_index()) * 7919;
  for (auto _ : state)
    if (!op(state.thread_index(), i++)) {
      state.SkipWithError("request failed");
      break;
    }
  // Each thread's own rate; the table sums them.
  state.counters["ops"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

template <bool (*op)(int, size_t *)>
void listing(benchmark::State &state) {
  size_t entries = 0, n = 0;
  for (auto _ : state)
    if (!op(state.thread_index(), &n)) {
      state.SkipWithError("listing failed");
      break;
    } else {
      entries += n;
    }
  state.counters["entries"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
}

bool local_listing(int, size_t *n) { return local_readdir_op(n); }

BENCHMARK(requests<noop_op>)->Name("noop_1c")->UseRealTime()->MinTime(0.5);
BENCHMARK(requests<lookup_op>)->Name("lookup_1c")->UseRealTime()->MinTime(0.5);
BENCHMARK(requests<fstatat_op>)->Name("local_fstatat")->MinTime(0.2);
BENCHMARK(requests<getattr_op>)->Name("getattr_1c")->UseRealTime()->MinTime(0.5);
BENCHMARK(requests<fstat_xattr_op>)->Name("local_fstat_xattr")->MinTime(0.2);
BENCHMARK(listing<readdir_op>)->Name("readdir_1c")->UseRealTime()->MinTime(0.5);
BENCHMARK(listing<local_listing>)->Name("local_readdir")->UseRealTime()->MinTime(0.5);
BENCHMARK(requests<noop_op>)->Name("noop_64c")->Threads(kClients)->UseRealTime()->MinTime(0.5);
BENCHMARK(requests<lookup_op>)->Name("lookup_64c")->Threads(kClients)->UseRealTime()->MinTime(0.5);
BENCHMARK(requests<getattr_op>)->Name("getattr_64c")->Threads(kClients)->UseRealTime()->MinTime(0.5);
BENCHMARK(listing<readdir_op>)->Name("readdir_64c")->Threads(kClients)->UseRealTime()->MinTime(0.5);
BENCHMARK(listing<local_listing>)->Name("local_readdir_64t")->Threads(kClients)->UseRealTime()->MinTime(0.5);

// ---- Figures -------------------------------------------------------------------------------

// Latency samples of one kind of operation, in nanoseconds.
struct samples {
  std::mutex mu;
  std::vector<uint64_t> ns;
  double seconds = 0;  // wall time of the runs that gathered them
  size_t ops = 0;
};

// One client: blocks of each operation in turn, `rounds` times.
void one_client_figures() {
  constexpr size_t kRounds = 20, kBlock = 250;
  const std::pair<const char *, op_fn> ops[] = {{"noop", noop_op},           {"fstatat", fstatat_op},
                                                {"lookup", lookup_op},       {"fstat_xattr", fstat_xattr_op},
                                                {"getattr", getattr_op}};
  std::map<std::string, std::vector<uint64_t>> ns;
  size_t i = 0;
  for (size_t r = 0; r < kRounds; r++)
    for (const auto &[name, op] : ops)
      for (size_t k = 0; k < kBlock; k++) {
        uint64_t t0 = bench_now_ns();
        op(0, i++);
        ns[name].push_back(bench_now_ns() - t0);
      }
  std::map<std::string, bench_latency> l;
  for (const auto &[name, op] : ops) l[name] = bench_report_latency(name, ns[name]);
  for (auto [op, local] : {std::pair{"lookup", "fstatat"}, std::pair{"getattr", "fstat_xattr"}}) {
    std::string n50 = std::string(op) + "_1c_p50", n99 = std::string(op) + "_1c_p99";
    bench_print_figure(n50.c_str(), l[op].p50, "us", l["noop"].p50 + l[local].p50, "us (noop + local)");
    bench_print_figure(n99.c_str(), l[op].p99, "us", l["noop"].p99 + l[local].p99, "us (noop + local)");
  }
}

// `threads` threads (thread t as client t) each doing `per_thread`
// operations at once; samples and wall time into *s.
void run_parallel(int threads, size_t per_thread, op_fn op, samples *s) {
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  uint64_t t0 = 0;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      std::vector<uint64_t> mine;
      mine.reserve(per_thread);
      ready++;
      while (!go.load()) std::this_thread::yield();
      for (size_t k = 0; k < per_thread; k++) {
        uint64_t a = bench_now_ns();
        op(t, size_t(t) * 7919 + k);
        mine.push_back(bench_now_ns() - a);
      }
      std::lock_guard lk(s->mu);
      s->ns.insert(s->ns.end(), mine.begin(), mine.end());
    });
  while (ready.load() < threads) std::this_thread::yield();
  t0 = bench_now_ns();
  go = true;
  for (auto &t : ts) t.join();
  s->seconds += double(bench_now_ns() - t0) / 1e9;
  s->ops += size_t(threads) * per_thread;
}

void many_clients_figures() {
  constexpr int kRounds = 4;
  constexpr size_t kPerThread = 300;
  samples noop, lookup, getattr;
  for (int r = 0; r < kRounds; r++)
    for (auto [op, s] : {std::pair<op_fn, samples *>{noop_op, &noop}, std::pair<op_fn, samples *>{lookup_op, &lookup},
                         std::pair<op_fn, samples *>{getattr_op, &getattr}})
      run_parallel(kClients, kPerThread, op, s);
  bench_latency ln = bench_report_latency("noop_64c", noop.ns);
  double noop_rate = double(noop.ops) / noop.seconds;
  for (auto [name, s] : {std::pair{"lookup", &lookup}, std::pair{"getattr", &getattr}}) {
    std::string label = std::string(name) + "_64c";
    bench_latency l = bench_report_latency(label.c_str(), s->ns);
    bench_print_figure((label + "_rate").c_str(), double(s->ops) / s->seconds, "ops/s", noop_rate, "ops/s (noop)");
    bench_print_figure((label + "_p99").c_str(), l.p99, "us", ln.p99, "us (noop)");
  }
}

// Entries per second of whole listings, `threads` at once, through the
// server and locally, in alternating runs.
void readdir_figure(int threads, int rounds) {
  double rpc_s = 0, local_s = 0;
  size_t rpc_n = 0, local_n = 0;
  std::atomic<bool> failed{false};
  for (int r = 0; r < rounds; r++)
    for (bool rpc : {false, true}) {
      std::atomic<size_t> entries{0};
      uint64_t t0 = bench_now_ns();
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
          size_t n = 0;
          if (!(rpc ? readdir_op(t, &n) : local_readdir_op(&n))) failed = true;
          entries += n;
        });
      for (auto &t : ts) t.join();
      double s = double(bench_now_ns() - t0) / 1e9;
      (rpc ? rpc_s : local_s) += s;
      (rpc ? rpc_n : local_n) += entries.load();
    }
  if (failed) {
    fprintf(stderr, "bench_mds_rpc: a listing failed\n");
    return;
  }
  std::string name = "readdir_" + std::to_string(threads) + "c_entries";
  bench_print_figure(name.c_str(), double(rpc_n) / rpc_s, "entries/s", double(local_n) / local_s,
                     "entries/s (local getdents64 + fstatat)");
}

void print_figures(bench_reporter &) {
  one_client_figures();
  many_clients_figures();
  readdir_figure(1, 10);
  readdir_figure(kClients, 2);
}

}  // namespace

// Before any thread: the namespaces apply to the threads made afterwards.
MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

int main(int argc, char **argv) {
  mds_test_private_run();
  char config[256];
  snprintf(config, sizeof config,
           "%d files on ext4; server: 1 loop, 64 file-job threads; %d clients on %d loops; loopback",
           kFiles, kClients, kClientLoops);
  return bench_main(argc, argv, "bench_mds_rpc", config, 64, &g.p, print_figures, setup, teardown);
}
