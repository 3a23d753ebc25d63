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
//   recovery after CREATEs as many as 4 and 16 MiB of journal blocks
//     (1024 a MiB; checkpoints held back; the metadata vDisk then loses
//     power, so replay redoes what the tree lost and skips the rest): the
//     replay's time (the recovery's log lines, after the fencing) vs one
//     read of the journal file plus as many local renames as
//     records (2x)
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
#include <inttypes.h>
#include <sys/stat.h>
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
  std::string path;
  int fd = -1;
  void *buf = nullptr;
  uint64_t off = 0;
  explicit appender(const std::string &p) : path(p) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_DSYNC | O_CLOEXEC, 0644);
    if (posix_memalign(&buf, 4096, 4096) == 0) memset(buf, 0x5a, 4096);
  }
  // The file goes: the journal's file system is small.
  ~appender() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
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
    Status("rename", {dirs[t], "name=d" + std::to_string(i), "fh2" + dirs[t].substr(2), "name2=r" + std::to_string(i)});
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

// The time of day, in ms, of the first log line holding `text`
// ("YYYY-MM-DD HH:MM:SS.uuuuuu L text"); 0 when none does.
double LogTime(const std::string &out, const char *text) {
  size_t at = out.find(text);
  if (at == std::string::npos) return 0;
  size_t line = out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  int h = 0, m = 0;
  double sec = 0;
  if (sscanf(out.c_str() + line + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return 0;
  return ((h * 60.0 + m) * 60.0 + sec) * 1000.0;
}

// Starts the daemon and waits until it serves: ns, or 0 when it did not.
uint64_t StartAndTime() {
  uint64_t t0 = bench_now_ns();
  DevHostProcess *d = g_env.Spawn();
  int port = d ? mds_daemon_env::WaitPort(d) : 0;
  if (!port || !g_env.Connect(port)) return 0;
  if (!mds_daemon_env::WaitUntil([] { return Status("lookup", {"path=/"}) == 0; }, 600000)) return 0;
  return bench_now_ns() - t0;
}

// A journal of `mib` MiB of CREATE records, the power loss, the restart.
int Recovery(uint64_t mib) {
  g_env.client_.reset();
  g_env.daemon()->Signal(SIGTERM);
  g_env.daemon()->Wait(mds_daemon_env::kStartMs);
  // A new journal of 40 MiB (on a file system of 64) whose checkpoints
  // wait an hour.
  unlink((g_env.JournalDir() + "/mds_main.rjournal").c_str());
  g_env.WriteVolumeConf("create_ahead_file_pool_size = " + std::to_string(kPool) +
                        "\ncreate_ahead_dir_pool_size = 64\njournal_size = 40M\njournal_checkpoint_interval_ms = 3600000\n");
  if (!StartAndTime()) return -1;
  std::string base = "r" + std::to_string(mib);
  std::vector<std::string> dirs(kClients);
  for (int t = 0; t < kClients; t++) {
    std::filesystem::create_directories(g_env.Tree(base + "/t" + std::to_string(t)));
    dirs[t] = Dir("/" + base + "/t" + std::to_string(t));
  }
  std::string jfile = g_env.JournalDir() + "/mds_main.rjournal";
  // As many CREATEs as the journal has blocks of `mib` MiB: the records of
  // one client fill a block each, those of many share blocks.
  size_t want = size_t(mib << 20) / 4096;
  std::atomic<size_t> records{0};
  std::atomic<bool> full{false};
  std::vector<std::thread> threads;
  std::atomic<size_t> refused{0};
  std::atomic<size_t> next{0};
  for (int t = 0; t < kClients; t++)
    threads.emplace_back([&, t] {
      while (!full) {
        size_t k = next++;
        if (k >= want) break;
        int st = Status("create", {dirs[t], "name=f" + std::to_string(k), "verifier=" + std::to_string(k + 1),
                                   "set_mask=1", "set_mode=0644"});
        if (st == 0) records++;
        // A volume that refuses (read-only, no space) would never fill it.
        if (st != 0 && st != MDS_ERR_DELAY && ++refused > 100) full = true;
      }
    });
  for (auto &th : threads) th.join();
  if (refused > 100) {
    fprintf(stderr, "bench_mds_ns: CREATE refused while filling the journal\n");
    return -1;
  }
  if (mds_daemon_env::Sh(g_env.bin_ + "/tuvo-fs-shutdown " + g_env.MountPoint()) != 0) return -1;
  g_env.KillDaemon();
  if (mds_daemon_env::Sh("umount " + g_env.MountPoint()) != 0 || g_env.MountVolume() != 0) return -1;
  if (!StartAndTime()) return -1;
  std::string out = g_env.daemon()->Output();
  size_t redone = 0;
  for (size_t at = 0; (at = out.find("Replaying CREATE", at)) != std::string::npos; at++) redone++;
  // The replay's time, from the recovery's log lines: from the end of the
  // fencing (which waits for the vDisks to be placed and mounted) to the
  // end of the replay.
  double ms = LogTime(out, "Journal replay completed") - LogTime(out, "Recovering remove queue");
  double total = LogTime(out, "MDS recovery finished") - LogTime(out, "MDS recovery started");
  printf("recovery task: %.1f ms in all\n", total);
  // The floor: the journal read once, and a rename per record.
  uint64_t t0 = bench_now_ns();
  int fd = open(jfile.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) close(fd);
  uint64_t read_ns = bench_now_ns() - t0;
  std::string floor = g_env.MountPoint() + "/floor-" + base;
  std::filesystem::create_directories(floor);
  int dfd = open(floor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; i < records; i++) close(openat(dfd, ("a" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
  uint64_t t1 = bench_now_ns();
  for (size_t i = 0; i < records; i++)
    renameat2(dfd, ("a" + std::to_string(i)).c_str(), dfd, ("b" + std::to_string(i)).c_str(), RENAME_NOREPLACE);
  uint64_t floor_ns = read_ns + (bench_now_ns() - t1);
  close(dfd);
  printf("recovery of %zu CREATE records (%" PRIu64 " MiB of journal blocks at one a block), %zu redone\n",
         records.load(), mib, redone);
  bench_print_figure(("recovery, " + std::to_string(mib) + " MiB journal").c_str(), ms, "ms",
                     double(floor_ns) / 1e6, "ms (read + renames)");
  return 0;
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
  for (uint64_t mib : {4, 16})
    if (Recovery(mib) < 0) return 1;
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
