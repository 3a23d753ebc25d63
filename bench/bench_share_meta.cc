// The client library's metadata path through the real metadata server:
// the served share of devcluster/share_demo (tarsel-tuvo-mds and
// tarsel-tuvo-ds of this build in a simulated host, started and registered
// as their start programs do), used by caller threads of one tuvo_client
// in the same host. Floors measured in the same run, in the same host:
//   NOOP(N)    requests per second of the metadata server's NOOP from N
//              threads (the engine and the server's dispatch alone)
//   fstatat(N), fstat(N), durable create(N)
//              the same with N plain threads on the metadata vDisk's file
//              system (openat O_CREAT|O_EXCL, fsync of file and directory)
// Each rate is the median of three runs. Figures (goals):
//   lookup and getattr per second with 1 and 64 threads vs NOOP(N)
//     (0.8x); fstatat(N) and fstat(N) beside
//   create per second with 1 and 64 threads vs durable create(N) (0.5x with
//     1 thread); NOOP(N) beside
//
// The binary brings the share up from outside, runs itself in the host
// with the same arguments, and takes the share down; nothing stays
// mounted.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_in_host.h"
#include "client/tuvo_client.h"
#include "devcluster/mdscall/mdscall.h"
#include "devcluster/share_demo/served_share.h"
#include "discovery/discov.h"
#include "qov_io/netaddr.h"

namespace {

constexpr const char *kInHostEnv = "TUVO_BENCH_SHARE_META_IN_HOST";
constexpr uint64_t kRunNs = 500000000;  // per rate
constexpr uint32_t kThreads[] = {1, 64};
constexpr uint32_t kNames = 16;  // files each lookup thread cycles through
constexpr const char *kMdsRunDir = "/run/tarsel/tuvo/mds/" SERVED_SHARE_NAME;
constexpr const char *kMdsVdisk = "/mnt/vdisks/tarsel/tuvo/mds/00000000d5000000";

struct handle {
  std::vector<uint8_t> b = std::vector<uint8_t>(TUVO_HANDLE_MAX);
  uint64_t len = 0;
  tuvo_buf out() { return {b.data(), 0, b.size()}; }
};

struct rig {
  qov_process *p = nullptr;  // bench_main's: the client's loop
  discov *d = nullptr;
  tuvo_client *client = nullptr;
  tuvo_fs *fs = nullptr;
  handle dir;               // "bench" in the share's root, with kNames files
  std::vector<handle> own;  // a directory per thread for creates
  std::unique_ptr<mdscall_client> mds;
  std::vector<uint8_t> noop;  // the NOOP request
  std::string floor_dir;      // on the metadata vDisk's file system
  int floor_fd = -1, floor_file = -1;
  std::atomic<uint64_t> seq{0};  // create names
} g;

// The server needs a mode with every create.
const tuvo_sattr kFileMode = {TUVO_SET_MODE, 0644, 0, 0, 0, 0, 0}, kDirMode = {TUVO_SET_MODE, 0755, 0, 0, 0, 0, 0};

tuvo_fs_ctx ctx() {
  tuvo_fs_ctx c = {};
  c.fs = g.fs;
  return c;
}

// "<prefix><i>" (built this way: g++ 12 warns of overlaps in
// "f" + std::to_string(i) at -O3).
std::string name(uint64_t i, char prefix = 'f') {
  std::string n = std::to_string(i);
  n.insert(n.begin(), prefix);
  return n;
}

// `n` threads, each running `op(thread, i)` for kRunNs; operations per
// second, or 0 when one failed.
double rate(uint32_t n, const std::function<bool(uint32_t, uint64_t)> &op) {
  std::vector<uint64_t> done(n, 0);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  uint64_t t0 = bench_now_ns();
  for (uint32_t t = 0; t < n; t++)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; bench_now_ns() - t0 < kRunNs && !failed; i++) {
        if (!op(t, i)) {
          failed = true;
          return;
        }
        done[t]++;
      }
    });
  for (auto &th : threads) th.join();
  uint64_t total = 0;
  for (uint64_t d : done) total += d;
  return failed ? 0 : double(total) / (double(bench_now_ns() - t0) / 1e9);
}

// The median of three runs of rate(): the host shares the machine.
double median_rate(uint32_t n, const std::function<bool(uint32_t, uint64_t)> &op) {
  double r[3] = {rate(n, op), rate(n, op), rate(n, op)};
  std::sort(r, r + 3);
  return r[1];
}

bool ok(const char *what, uint32_t s) {
  if (s == TUVO_OK) return true;
  fprintf(stderr, "bench_share_meta: %s: %s (status %u)\n", what, tuvo_get_err_msg(s), s);
  return false;
}

// ---- Operations ------------------------------------------------------------------------

bool lookup(uint32_t, uint64_t i) {
  tuvo_fs_ctx c = ctx();
  handle h;
  tuvo_buf b = h.out();
  tuvo_attr a;
  return ok("lookup", tuvo_client_lookup(&c, g.dir.b.data(), g.dir.len, name(i % kNames).c_str(), &b, &a, nullptr));
}

bool getattr(uint32_t, uint64_t) {
  tuvo_fs_ctx c = ctx();
  tuvo_attr a;
  return ok("getattr", tuvo_client_get_attr(&c, g.dir.b.data(), g.dir.len, &a));
}

bool create(uint32_t t, uint64_t) {
  tuvo_fs_ctx c = ctx();
  handle h;
  tuvo_buf b = h.out();
  uint8_t flags;
  const handle &dir = g.own[t];
  return ok("create", tuvo_client_create_file(&c, dir.b.data(), dir.len, name(g.seq++).c_str(), TUVO_CREATE_GUARDED,
                                              &kFileMode, 0, &b, &flags, nullptr, nullptr));
}

bool noop(uint32_t, uint64_t) { return g.mds->call(g.noop, 30000).status() == 0; }

bool local_fstatat(uint32_t, uint64_t i) {
  struct stat st;
  return fstatat(g.floor_fd, name(i % kNames).c_str(), &st, 0) == 0;
}

bool local_fstat(uint32_t, uint64_t) {
  struct stat st;
  return fstat(g.floor_file, &st) == 0;
}

bool local_create(uint32_t, uint64_t) {
  int fd = openat(g.floor_fd, name(g.seq++, 'c').c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool good = fsync(fd) == 0 && fsync(g.floor_fd) == 0;
  close(fd);
  return good;
}

// ---- Set-up, in the host ---------------------------------------------------------------

bool open_share() {
  tuvo_client_config cfg = {};
  if (getrandom(&cfg.client_id, sizeof cfg.client_id, 0) != sizeof cfg.client_id) return false;
  cfg.client_epoch = 1;
  cfg.ds_pool_size = 1;
  if (discov_create(SERVED_SHARE_CLUSTER, nullptr, 0, g.p, &g.d) < 0 ||
      tuvo_client_create(&cfg, g.d, g.p, &g.client) < 0 || tuvo_client_open_fs(g.client, SERVED_SHARE_NAME, &g.fs) < 0)
    return false;
  tuvo_fs_ctx c = ctx();
  handle root;
  tuvo_buf rb = root.out();
  if (!ok("lookup /", tuvo_client_lookup(&c, nullptr, 0, "/", &rb, nullptr, nullptr))) return false;
  root.len = rb.len;
  auto mkdir_in = [&](const handle &parent, const std::string &n, handle *out) {
    tuvo_buf b = out->out();
    bool good = ok("mkdir", tuvo_client_create_dir(&c, parent.b.data(), parent.len, n.c_str(), &kDirMode, 0, &b,
                                                   nullptr, nullptr));
    out->len = b.len;
    return good;
  };
  if (!mkdir_in(root, "bench", &g.dir)) return false;
  for (uint32_t i = 0; i < kNames; i++) {
    handle f;
    tuvo_buf b = f.out();
    uint8_t flags;
    if (!ok("create", tuvo_client_create_file(&c, g.dir.b.data(), g.dir.len, name(i).c_str(), TUVO_CREATE_GUARDED,
                                              &kFileMode, 0, &b, &flags, nullptr, nullptr)))
      return false;
  }
  g.own.resize(kThreads[std::size(kThreads) - 1]);
  for (uint32_t t = 0; t < g.own.size(); t++)
    if (!mkdir_in(g.dir, name(t, 't'), &g.own[t])) return false;
  return true;
}

bool open_noop() {
  std::string port;
  std::ifstream(std::string(kMdsRunDir) + "/.service_port") >> port;
  qov_netaddr a{};
  std::string err;
  return qov_parse_netaddr(("127.0.0.1:" + port).c_str(), 0, &a) == 0 && mdscall_client::create(g.p, a, &g.mds) == 0 &&
         mdscall_build("noop", {"fs_id=" + std::to_string(0x5eedull)}, &g.noop, &err) == 0;
}

bool open_floor() {
  g.floor_dir = std::string(kMdsVdisk) + "/bench-floor";
  if (mkdir(g.floor_dir.c_str(), 0755) < 0) return false;
  g.floor_fd = open(g.floor_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (uint32_t i = 0; g.floor_fd >= 0 && i < kNames; i++) {
    int fd = openat(g.floor_fd, name(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (i == 0)
      g.floor_file = fd;
    else
      close(fd);
  }
  return g.floor_file >= 0;
}

bool setup() { return open_share() && open_noop() && open_floor(); }

void teardown() {
  g.mds.reset();
  tuvo_client_close_fs(g.fs);
  tuvo_client_destroy(g.client);
  bench_run_in_co(g.p, [] { discov_destroy(g.d); });
  if (g.floor_file >= 0) close(g.floor_file);
  if (g.floor_fd >= 0) close(g.floor_fd);
  std::error_code ec;
  if (!g.floor_dir.empty()) std::filesystem::remove_all(g.floor_dir, ec);
}

// ---- Figures ----------------------------------------------------------------------------

void print_figures(bench_reporter &) {
  for (uint32_t n : kThreads) {
    double noop_rate = median_rate(n, noop);
    double fstatat_rate = median_rate(n, local_fstatat), fstat_rate = median_rate(n, local_fstat);
    double local_create_rate = median_rate(n, local_create);
    double lookup_rate = median_rate(n, lookup), getattr_rate = median_rate(n, getattr);
    double create_rate = median_rate(n, create);
    char name[64], unit[96];
    snprintf(name, sizeof name, "share_lookup_x%u", n);
    snprintf(unit, sizeof unit, "NOOP/s (fstatat %.0f/s)", fstatat_rate);
    bench_print_figure(name, lookup_rate, "/s", noop_rate, unit);
    snprintf(name, sizeof name, "share_getattr_x%u", n);
    snprintf(unit, sizeof unit, "NOOP/s (fstat %.0f/s)", fstat_rate);
    bench_print_figure(name, getattr_rate, "/s", noop_rate, unit);
    snprintf(name, sizeof name, "share_create_x%u", n);
    snprintf(unit, sizeof unit, "durable local creates/s (NOOP %.0f/s)", noop_rate);
    bench_print_figure(name, create_rate, "/s", local_create_rate, unit);
  }
}

// ---- Outside the host -------------------------------------------------------------------

int run_outside(int argc, char **argv) {
  served_share s;
  s.journal = true;
  int status = 1;
  if (served_share_store(&s) && served_share_data_server(&s) && served_share_metadata_server(&s) &&
      served_share_ready(&s))
    status = bench_run_self_in_host(s.cluster, SERVED_SHARE_HOST, kInHostEnv, argc, argv);
  if (!served_share_down(&s)) status = 1;
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (!getenv(kInHostEnv)) return run_outside(argc, argv);
  char config[192];
  snprintf(config, sizeof config,
           "tuvo_client -> tarsel-tuvo-mds (journal on its own image) and tarsel-tuvo-ds in a simulated host, "
           "metadata vDisk on a 1 GiB ext4 image; median of 3 runs of %.1f s per rate",
           double(kRunNs) / 1e9);
  return bench_main(argc, argv, "bench_share_meta", config, 8, &g.p, print_figures, setup, teardown);
}
