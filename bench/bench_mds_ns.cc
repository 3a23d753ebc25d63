// tarsel-tuvo-mds end to end: the daemon of this build in a simulated host
// with stand-in data servers (mds/testing/mds_daemon_env.h), its metadata
// vDisk and journal on loop-mounted ext4 images, and the test client of
// the metadata protocol on loopback, against floors measured in the same
// run on the same host and file systems.
//
// Floors:
//   APPEND    one O_DIRECT | O_DSYNC pwrite of 4 KiB on the journal's file
//             system (what one journal append costs)
//   SETATTR   one SETATTR round trip of the data-server call engine to the
//             stand-in data server (what a CREATE asks of its data server)
//   LOCAL(op, N)  N threads doing op on the metadata vDisk's file system
//             (mkdir, rename, rmdir in a directory of their own), each
//             followed by an APPEND on a file of their own
// Figures (goals):
//   CREATE p99, one client, vs p99 of APPEND + p99 of SETATTR (1.5x)
//   CREATE per second with 64 clients vs with one (4x)
//   MKDIR, RENAME, REMOVE per second with 1 and 64 clients vs LOCAL (0.5x)
// The pools are large enough (4096 entries each) that the one-client runs
// never wait for them; the 64-client runs may.
//
// The binary runs itself in a host of a cluster of its own (root, as the
// tests); the cluster, its mounts and loop devices go with it.
// g++ 12 at -O3 takes the string concatenations of the test support for
// overlapping copies (-Wrestrict), a false positive the test targets turn
// off the same way.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_client.h"
#include "mds/testing/mds_daemon_env.h"

namespace {

constexpr size_t kSamples = 2000;
constexpr int kClients = 64;
constexpr uint64_t kRunNs = 2'000'000'000;  // of a many-client run
constexpr uint32_t kPool = 4096;

mds_daemon_env g_env;

int Status(const std::string &type, std::vector<std::string> fields) {
  std::string err;
  mdscall_result r = g_env.CallVolume(type, std::move(fields), 30000, &err);
  return err.empty() ? int(r.status()) : -1;
}

// The handle LOOKUP finds for an absolute path.
mds_fh Lookup(const std::string &path) {
  std::string err;
  mdscall_result r = g_env.CallVolume("lookup", {"path=" + path}, 30000, &err);
  return r.at<mds_fh>(offsetof(mds_lookup_reply, fh));
}

std::string Dir(const std::string &rel) { return "fh=" + g_env.FhText(Lookup(rel)); }

// ---- Floors ------------------------------------------------------------------------

// A file on `dir`'s file system for O_DIRECT | O_DSYNC appends of 4 KiB.
struct appender {
  int fd = -1;
  void *buf = nullptr;
  uint64_t off = 0;
  explicit appender(const std::string &path) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_DSYNC | O_CLOEXEC, 0644);
    if (posix_memalign(&buf, 4096, 4096) == 0) memset(buf, 0x5a, 4096);
  }
  ~appender() {
    if (fd >= 0) close(fd);
    free(buf);
  }
  void append() {
    if (pwrite(fd, buf, 4096, off) != 4096) perror("pwrite");
    off = (off + 4096) % (4 << 20);
  }
};

// The data-server call engine, for the SETATTR floor.
struct ds_peer {
  tuvo_conn_factory *factory = nullptr;
  tuvo_conn_pool *pool = nullptr;
  ds_client *client = nullptr;
  tuvo_rpc_addr addr{};

  static int epoch(void *, uint32_t *e) {
    *e = 1;
    return 0;
  }
  static int locate(void *ctx, uint16_t, tuvo_rpc_addr *out) {
    *out = static_cast<ds_peer *>(ctx)->addr;
    return 0;
  }
  static void report(void *, uint16_t, uint64_t) {}

  int init(qov_process *p, tuvo_rpc_addr a) {
    addr = a;
    int rc = 0;
    mds_daemon_env::InLoopOf(p, [&] {
      rc = tuvo_conn_factory_create(0xbe7c, p, &factory);
      if (rc == 0) rc = tuvo_conn_pool_create(1, factory, create_rpc_conn, &pool);
      if (rc == 0) rc = ds_client_create(pool, 0xbe7c, epoch, nullptr, p, &client, this, locate, report, report);
    });
    return rc;
  }
  void fini(qov_process *p) {
    mds_daemon_env::InLoopOf(p, [&] {
      ds_client_destroy(client);
      tuvo_conn_pool_destroy(pool);
      tuvo_conn_factory_destroy(factory);
    });
  }
  // One SETATTR of a mode on a data file.
  void setattr(uint64_t vdisk, uint64_t file) {
    ds_call call;
    ds_call_target t{};
    t.kind = DS_TARGET_HOST;
    t.addr = addr;
    ds_call_init(&call, client, 0, &t);
    wire_credentials creds{};
    ds_wire_set_attrs set{};
    set.mask = DS_SET_MODE;
    set.mode = 0644;
    ds_set_attrs_async(&call, vdisk, file, &creds, &set, nullptr, nullptr);
    ds_call_wait_for_result(&call);
    ds_call_fini(&call);
  }
};

// Ops per second of `clients` threads, each running op(thread, i) for its
// i-th operation until `n` each are done (n 0: for kRunNs).
template <class Op>
double Rate(int clients, size_t n, Op op) {
  std::atomic<uint64_t> done{0};
  uint64_t t0 = bench_now_ns();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++)
    threads.emplace_back([&, t] {
      for (size_t i = 0; n ? i < n : bench_now_ns() - t0 < kRunNs; i++) {
        op(t, i);
        done++;
      }
    });
  for (auto &th : threads) th.join();
  return double(done.load()) * 1e9 / double(bench_now_ns() - t0);
}

// LOCAL(op): `fn(dirfd, i)` and an append, per thread in a directory of
// its own below `base`.
template <class Fn>
double LocalRate(const std::string &base, int clients, size_t n, Fn fn) {
  std::vector<int> fds(clients);
  std::vector<std::unique_ptr<appender>> app(clients);
  for (int t = 0; t < clients; t++) {
    std::string d = base + "/t" + std::to_string(t);
    std::filesystem::create_directories(d);
    fds[t] = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    app[t] = std::make_unique<appender>(g_env.JournalDir() + "/floor" + std::to_string(t));
  }
  double r = Rate(clients, n, [&](int t, size_t i) {
    fn(fds[t], i);
    app[t]->append();
  });
  for (int fd : fds) close(fd);
  return r;
}

// ---- The namespace requests --------------------------------------------------------

// Runs MKDIR, RENAME and REMOVE of `per` names per client (0: as many as
// kRunNs allows for MKDIR, the same then for the others) in /<base>/t<i>,
// and the floors with as many threads; prints the figures.
void MkdirRenameRemove(const std::string &base, int clients, size_t per) {
  std::vector<std::string> dirs(clients);
  std::vector<size_t> made(clients, 0);
  for (int t = 0; t < clients; t++) {
    std::filesystem::create_directories(g_env.Tree(base + "/t" + std::to_string(t)));
    dirs[t] = Dir("/" + base + "/t" + std::to_string(t));
  }
  double mkdir_rate = Rate(clients, per, [&](int t, size_t i) {
    if (Status("mkdir", {dirs[t], "name=d" + std::to_string(i), "verifier=" + std::to_string(i + 1), "set_mask=1",
                         "set_mode=0755"}) == 0)
      made[t] = i + 1;
  });
  size_t each = *std::min_element(made.begin(), made.end());
  double rename_rate = Rate(clients, each, [&](int t, size_t i) {
    Status("rename", {dirs[t], "name=d" + std::to_string(i), dirs[t], "name2=r" + std::to_string(i)});
  });
  double remove_rate = Rate(clients, each, [&](int t, size_t i) {
    Status("remove", {dirs[t], "name=r" + std::to_string(i)});
  });
  // The floors, on the same file system.
  std::string floor = g_env.MountPoint() + "/floor-" + base;
  double lmkdir = LocalRate(floor, clients, each, [](int fd, size_t i) {
    mkdirat(fd, ("d" + std::to_string(i)).c_str(), 0755);
  });
  double lrename = LocalRate(floor, clients, each, [](int fd, size_t i) {
    renameat2(fd, ("d" + std::to_string(i)).c_str(), fd, ("r" + std::to_string(i)).c_str(), RENAME_NOREPLACE);
  });
  double lremove = LocalRate(floor, clients, each, [](int fd, size_t i) {
    unlinkat(fd, ("r" + std::to_string(i)).c_str(), AT_REMOVEDIR);
  });
  std::string n = std::to_string(clients);
  bench_print_figure(("MKDIR/s, " + n + " clients").c_str(), mkdir_rate, "ops/s", lmkdir, "ops/s");
  bench_print_figure(("RENAME/s, " + n + " clients").c_str(), rename_rate, "ops/s", lrename, "ops/s");
  bench_print_figure(("REMOVE/s, " + n + " clients").c_str(), remove_rate, "ops/s", lremove, "ops/s");
}

int Run() {
  // Floors first, on an idle daemon.
  appender app(g_env.JournalDir() + "/floor");
  bench_latency append = bench_print_latency("APPEND (O_DSYNC 4 KiB)", kSamples, [&] { app.append(); });
  uint64_t vdisk = 0, file = 0;
  fake_ds_with(g_env.fakes_[0], [&](fake_ds_model &m) {
    for (auto &[id, vd] : m.vdisks)
      if (!vd.files.empty()) vdisk = id, file = vd.files.begin()->first;
  });
  ds_peer peer;
  if (!file || peer.init(g_env.loop_, fake_ds_addr(g_env.fakes_[0])) < 0) {
    fprintf(stderr, "bench_mds_ns: no data file for the SETATTR floor\n");
    return 1;
  }
  bench_latency setattr = bench_print_latency("SETATTR round trip", kSamples, [&] { peer.setattr(vdisk, file); });
  peer.fini(g_env.loop_);

  // CREATE, one client, then 64.
  std::filesystem::create_directories(g_env.Tree("c1"));
  std::string c1 = Dir("/c1");
  size_t i = 0;
  uint64_t t0 = bench_now_ns();
  bench_latency create = bench_print_latency("CREATE, 1 client", kSamples, [&] {
    i++;
    Status("create", {c1, "name=f" + std::to_string(i), "verifier=" + std::to_string(i), "set_mask=1",
                      "set_mode=0644"});
  });
  double create1 = double(kSamples) * 1e9 / double(bench_now_ns() - t0);
  std::vector<std::string> dirs(kClients);
  for (int t = 0; t < kClients; t++) {
    std::filesystem::create_directories(g_env.Tree("c64/t" + std::to_string(t)));
    dirs[t] = Dir("/c64/t" + std::to_string(t));
  }
  double create64 = Rate(kClients, 0, [&](int t, size_t k) {
    Status("create", {dirs[t], "name=f" + std::to_string(k), "verifier=" + std::to_string(k + 1), "set_mask=1",
                      "set_mode=0644"});
  });
  bench_print_figure("CREATE p99, 1 client", create.p99, "us", append.p99 + setattr.p99, "us (APPEND + SETATTR)");
  bench_print_figure("CREATE/s, 64 clients", create64, "ops/s", create1, "ops/s (1 client)");

  MkdirRenameRemove("m1", 1, 1000);
  MkdirRenameRemove("m64", kClients, 0);
  return 0;
}

}  // namespace

int main(int, char **) {
  if (!mds_daemon_env::InHost()) {
    DevHostResult r = mds_daemon_env::RunSelfInHost({});
    fputs(r.output.c_str(), stdout);
    return r.status;
  }
  bench_print_banner("bench_mds_ns", "tarsel-tuvo-mds in a simulated host, two stand-in data servers, pools of 4096");
  qov_process *p = nullptr;
  if (qov_process_alloc_(&p) < 0) return 1;
  qov_process_set_file_jobs(p, 16);
  if (qov_process_start(p, "bench-loop") < 0) return 1;
  std::string why;
  int rc = g_env.Init(p, &why);
  if (rc == 0) {
    g_env.WriteVolumeConf("create_ahead_file_pool_size = " + std::to_string(kPool) +
                          "\ncreate_ahead_dir_pool_size = " + std::to_string(kPool) + "\n");
    DevHostProcess *d = g_env.Spawn();
    int port = d ? mds_daemon_env::WaitPort(d) : 0;
    rc = port && g_env.Connect(port) ? 0 : -1;
    if (rc < 0) why = "the daemon did not start: " + (d ? d->Output() : std::string());
  }
  if (rc == 0) {
    bool ready = mds_daemon_env::WaitUntil([] { return Status("lookup", {"path=/"}) == 0; }, 60000) &&
                 mds_daemon_env::WaitUntil(
                     [] {
                       return mds_daemon_env::Entries(mds_daemon_env::FilePoolDir()) >= kPool &&
                              mds_daemon_env::Entries(mds_daemon_env::DirPoolDir()) >= kPool;
                     },
                     120000);
    rc = ready ? Run() : -1;
    if (!ready) why = "the volume did not get ready";
  }
  if (rc != 0) fprintf(stderr, "bench_mds_ns: %s\n", why.c_str());
  g_env.Fini();
  qov_process_free(p);
  return rc == 0 ? 0 : 1;
}
