// tarsel-tuvo-ds end to end: the daemon of this build in a simulated host
// (devcluster/host/devhost.h), one vDisk on a loop-mounted ext4 image, and
// clients of the data-server call engine on loopback, against floors
// measured in the same run on the same host and file system.
//
// Floors:
//   RTT(S)   a round trip of the call engine to a server (a process of its
//            own, as the data server) that answers in its
//            demux callback, with the request and reply sizes of the
//            data-server request (WRITE of S: 512 + S out, 168 back; READ
//            of S: 512 out, 112 + S back; COMMIT: 512 out, 160 back)
//   IO(S)    one O_DIRECT pwrite or pread of S bytes on a file of the
//            vDisk's file system, on a plain thread; printed beside, the
//            same from a coroutine (the platform's trip to a file-job
//            thread and back around it, which the data server takes too)
//   SYNC     O_DIRECT pwrite of 4 KiB and fdatasync
//   DISK(S, N)  MB/s of N plain threads, each with its own file, doing
//            O_DIRECT pwrite or pread of S bytes
//   TCP(S, N)   MB/s of N loopback TCP connections, each a thread pair,
//            exchanging the request and reply sizes above
//   DSYNC    one O_DIRECT | O_DSYNC pwrite of 4 KiB on the file system of
//            a data journal (what one journal append costs)
// Figures (goals):
//   WRITE/READ of 512 B and 4 KiB, one client, p50 vs RTT + IO (1.25x)
//   WRITE with sync vs RTT + SYNC; WRITE then COMMIT vs 2 RTT + SYNC (1.2x)
//   streaming WRITE/READ MB/s at 4K, 64K, 1M, 4M with 1, 8, 64 clients vs
//     min(DISK, TCP) with as many threads and connections (0.8x from 64K
//     with 8 or more clients, 0.5x at 4K); one client vs
//     1 / (1/DISK + 1/TCP) (0.8x from 64K)
//   SETATTR of a mode on a vDisk with a data journal, one client, p50 vs
//     RTT + DSYNC (1.3x); beside it the same SETATTR on a vDisk without a
//     journal (the fsync of the data file)
// p99 is printed beside every p50.
//
// Each client has a connection of its own (the clients spread over
// kLoops event loops of the benchmark) and a data file of its own with
// a 4 MiB window, written whole first, so that writes overwrite allocated
// blocks and reads find data; the limits are far away, so no write
// reserves space. A puller stands in for the metadata server and pulls and
// acknowledges the replication queue all along.
//
// The binary runs itself in a host of a cluster of its own (root, as the
// tests); the cluster, its mounts and loop devices go with it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_ds_engine.h"
#include "bench/bench_in_host.h"
#include "bench/bench_stream_floors.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_ds_proto.h"
#include "devcluster/host/devhost.h"
#include "qov_auth/auth.h"
#include "qov_io/co_file.h"
#include "qov_io/file.h"
#include "qov_io/hostid.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr uint64_t kVdisk = 0xbe;
constexpr uint64_t kJournaled = 0xbf;  // a vDisk with a data journal
constexpr const char *kHost = "bench";
constexpr const char *kInHostEnv = "TUVO_BENCH_DS_DAEMON_IN_HOST";
constexpr uint32_t kMaxClients = 64;
// Client loops of the streaming runs: client i runs on loop i % kLoops, so
// that one client thread does not bound what the server is measured at.
constexpr uint32_t kLoops = 4;
constexpr uint64_t kWindow = 4ull << 20;  // bytes of each client's file
constexpr size_t kSamples = 10000;        // per latency histogram
constexpr int kBlock = 500;               // samples in a row before the next kind
constexpr uint64_t kStreamNs = 300000000;  // per streaming run
const uint32_t kLatSizes[] = {512, 4096};
const uint32_t kStreamSizes[] = {4096, 65536, 1u << 20, 4u << 20};
const uint32_t kClients[] = {1, 8, 64};

// One client: a connection of its own to one server.
struct peer {
  tuvo_conn_pool *pool = nullptr;
  ds_client *client = nullptr;
  tuvo_rpc_addr addr = {};
};

struct rig {
  qov_process *p = nullptr;      // bench_main's: loop 0 of the clients
  qov_process *loops[kLoops] = {};
  std::unique_ptr<DevHostProcess> ds;
  tuvo_conn_factory *factories[kLoops] = {};
  std::vector<peer> to_ds, to_raw;  // kMaxClients each
  peer puller, journaled_puller;
  qov_co *puller_co = nullptr, *journaled_puller_co = nullptr;
  bool stop_puller = false;
  qov_rpc raw{};  // the floor's server, in its own process
  qov_auth_domain *raw_auth = nullptr;
  std::string mount;       // the vDisk's mount point
  std::vector<int> files;  // O_DIRECT floor files, one per thread
  int dsync_fd = -1;       // O_DIRECT | O_DSYNC floor file on the journal's file system
  uint8_t *buf = nullptr;  // kMaxClients x 4 MiB, 4096-aligned
} g;

uint8_t *buffer(uint32_t client) { return g.buf + size_t(client) * kWindow; }

// ---- The floor's server: every request answered in demux -------------------------

int raw_demux(qov_rpc_ep *, qov_rpc_msg *req) {
  uint32_t len = 0, type = 0, n = 0;
  const auto *h = static_cast<const uint8_t *>(qov_rpc_msg_chunk(req, 0, &len));
  memcpy(&type, h + QOV_RPC_OFF_TYPE, 4);
  qov_rpc_msg *r = nullptr;
  if (type == DS_READ) {
    memcpy(&n, h + DS_READ_OFF_LENGTH, 4);
    r = qov_alloc_aligned_response(req, DS_READ_REPLY_HDR + n, DS_READ_REPLY_HDR);
    if (r) memcpy(static_cast<uint8_t *>(r->buf) + DS_READ_REPLY_OFF_COUNT, &n, 4);
  } else if (type == DS_WRITE) {
    memcpy(&n, h + DS_WRITE_OFF_LENGTH, 4);
    r = qov_alloc_response(req, DS_WRITE_REPLY_SIZE);
    if (r) memcpy(static_cast<uint8_t *>(r->buf) + DS_WRITE_REPLY_OFF_WRITTEN, &n, 4);
  } else {
    uint32_t size = type == DS_COMMIT ? DS_COMMIT_REPLY_SIZE : type == DS_SETATTR ? DS_SETATTR_REPLY_SIZE : DS_REPLY_HDR_SIZE;
    r = qov_alloc_response(req, size);
    if (r) memset(static_cast<uint8_t *>(r->buf) + DS_REPLY_HDR_SIZE, 0, size - DS_REPLY_HDR_SIZE);
  }
  qov_free_msg(req);
  if (!r) return QOV_RPC_ENOMEM;
  qov_rpc_respond(r);
  return 0;
}
const qov_rpc_params kRawParams = {24, DS_MAX_MSG_SIZE, 5000, 50, 20000, 3, 0};
const qov_rpc_ops kRawOps = {raw_demux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- Calls (coroutines on the clients' loop) --------------------------------------

int Epoch(void *, uint32_t *e) {
  *e = 1;
  return 0;
}
int Locate(void *ctx, uint16_t, tuvo_rpc_addr *out) {
  *out = static_cast<peer *>(ctx)->addr;
  return 0;
}
void Report(void *, uint16_t, uint64_t) {}

// A client on loop `loop` with a connection of its own.
int make_peer(peer *pr, const tuvo_rpc_addr &addr, uint64_t id, uint32_t loop) {
  pr->addr = addr;
  int rc = tuvo_conn_pool_create(1, g.factories[loop], create_rpc_conn, &pr->pool);
  if (rc == 0)
    rc = ds_client_create(pr->pool, id, Epoch, nullptr, g.loops[loop], &pr->client, pr, Locate, Report, Report);
  return rc;
}

// Runs `fn(loop)` in a coroutine of every client loop at once and waits
// for all.
void on_every_loop(const std::function<void(uint32_t)> &fn) {
  std::vector<std::thread> threads;
  for (uint32_t k = 0; k < kLoops; k++)
    if (g.loops[k]) threads.emplace_back([&, k] { bench_run_in_co(g.loops[k], [&] { fn(k); }); });
  for (auto &t : threads) t.join();
}

// One call of `pr`: 0, or the errno of its failure.
template <typename F>
int call(peer *pr, F send) {
  ds_call c;
  ds_call_target t = {};
  t.kind = DS_TARGET_HOST;
  t.addr = pr->addr;
  ds_call_init(&c, pr->client, 0, &t);
  send(&c);
  ds_call_wait_for_result(&c);
  int rc = c.state == DS_CALL_DONE ? 0 : ds_call2posix_error(&c.result);
  ds_call_fini(&c);
  return rc;
}

wire_credentials g_creds = {};

int ds_write(peer *pr, uint64_t file, uint64_t off, const void *buf, uint32_t n, bool sync = false) {
  uint32_t done = 0;
  return call(pr, [&](ds_call *c) {
    ds_write_async(c, kVdisk, file, &g_creds, off, buf, n, sync, &done, nullptr, nullptr);
  });
}
int ds_read(peer *pr, uint64_t file, uint64_t off, void *buf, uint32_t n) {
  uint32_t done = 0;
  bool eof = false;
  return call(pr, [&](ds_call *c) { ds_read_async(c, kVdisk, file, &g_creds, off, buf, n, &done, &eof, nullptr); });
}
int ds_commit(peer *pr, uint64_t file) {
  return call(pr, [&](ds_call *c) { ds_commit_async(c, kVdisk, file, &g_creds, nullptr, nullptr); });
}
int ds_setattr_mode(peer *pr, uint64_t vdisk, uint64_t file, uint32_t mode) {
  ds_wire_set_attrs set = {};
  set.mask = DS_SET_MODE;
  set.mode = mode;
  return call(pr, [&](ds_call *c) { ds_set_attrs_async(c, vdisk, file, &g_creds, &set, nullptr, nullptr); });
}

// The metadata server's part: pull and acknowledge the changes of the
// vDisk `arg` until told to stop.
int puller_co(void *arg) {
  const uint64_t vdisk = *static_cast<const uint64_t *>(arg);
  peer *pr = vdisk == kVdisk ? &g.puller : &g.journaled_puller;
  std::vector<uint8_t> buf(100 * DS_REPLICATED_CHANGE_SIZE);
  uint64_t cookie = 0;
  while (!g.stop_puller) {
    uint32_t count = 0;
    call(pr, [&](ds_call *c) { ds_replicate_async(c, vdisk, 200, buf.data(), buf.size(), &count, &cookie, nullptr); });
  }
  return 0;
}

// ---- Floors on plain threads ---------------------------------------------------------

int io(int fd, void *buf, uint32_t n, uint64_t off, bool write) { return bench_file_io(fd, buf, n, off, write); }

// The same from a coroutine: the platform's trip to a file-job thread and
// back around it.
int co_io(int fd, void *buf, uint32_t n, uint64_t off, bool write) {
  ssize_t r = write ? qov_co_pwrite(fd, buf, n, off_t(off)) : qov_co_pread(fd, buf, n, off_t(off));
  return r == ssize_t(n) ? 0 : -EIO;
}

// MB/s of `n` threads doing O_DIRECT I/O of `size` bytes for kStreamNs.
double disk_rate(uint32_t n, uint32_t size, bool write) {
  return bench_disk_rate(g.files, g.buf, kWindow, kStreamNs, n, size, write).mbps;
}

// MB/s of payload over `n` loopback TCP connections, each a client thread
// sending `out` bytes and its server thread answering `back` bytes.
double tcp_rate(uint32_t n, uint32_t out, uint32_t back, uint32_t payload) {
  return bench_tcp_rate(kStreamNs, n, out, back, payload).mbps;
}

// ---- Streaming through the daemon --------------------------------------------------------

// MB/s of `n` clients, each with its own connection and file, calling one
// request of `size` bytes after the other for kStreamNs.
double ds_rate(uint32_t n, uint32_t size, bool write) {
  struct job {
    uint32_t i, size;
    bool write;
    uint64_t bytes, t0;
  };
  std::vector<job> jobs(n);
  uint64_t t0 = bench_now_ns();
  for (uint32_t i = 0; i < n; i++) jobs[i] = {i, size, write, 0, t0};
  on_every_loop([&](uint32_t k) {
    std::vector<qov_co *> cos;
    for (uint32_t i = k; i < n; i += kLoops) {
      qov_co *co = nullptr;
      qov_co_create(
          g.loops[k],
          [](void *arg) {
            auto *j = static_cast<job *>(arg);
            peer *pr = &g.to_ds[j->i];
            for (uint64_t off = 0; bench_now_ns() - j->t0 < kStreamNs; off = (off + j->size) % kWindow) {
              int rc = j->write ? ds_write(pr, j->i + 1, off, buffer(j->i), j->size)
                                : ds_read(pr, j->i + 1, off, buffer(j->i), j->size);
              if (rc) return rc;
              j->bytes += j->size;
            }
            return 0;
          },
          &jobs[i], nullptr, &co);
      cos.push_back(co);
    }
    for (auto *co : cos)
      if (co) qov_co_join(co);
  });
  uint64_t sum = 0;
  for (const job &j : jobs) sum += j.bytes;
  return double(sum) / (double(bench_now_ns() - t0) / 1e9) / 1e6;
}

// ---- Set-up, in the host -----------------------------------------------------------------

// The floor's server in a process of its own, as the data server is: a
// child forked before any thread starts, which listens, says its port on a
// pipe and serves until it is killed (or this process dies).
pid_t g_raw_pid = -1;
uint16_t g_raw_port = 0;
// CPUs of the latency runs: the clients' loop 0 on the first, the loops of
// both servers on the second (bench_cpu_pair), so that the data server and
// the floor's server wake the same way.
std::pair<int, int> g_cpus{-1, -1};

bool fork_raw_server() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return false;
  g_raw_pid = fork();
  if (g_raw_pid < 0) return false;
  if (g_raw_pid > 0) {
    close(fds[1]);
    bool ok = read(fds[0], &g_raw_port, sizeof g_raw_port) == sizeof g_raw_port && g_raw_port != 0;
    close(fds[0]);
    return ok;
  }
  close(fds[0]);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qov_process *p = bench_start_process(1);
  int rc = 0;
  qov_netaddr at{};
  bench_run_in_co(p, [&] {
    bench_pin_thread(g_cpus.second);
    rc = bench_ds_engine_listen(p, &g.raw, &g.raw_auth, &kRawParams, &kRawOps, &at);
  });
  uint16_t port = rc == 0 ? at.port : 0;
  if (write(fds[1], &port, sizeof port) != sizeof port || rc < 0) _exit(1);
  for (;;) pause();
}

// Pins the loop thread of the data server (the one "tuvo-ds-evloop" of
// this host) to `cpu`.
void pin_daemon_loop(int cpu) {
  if (cpu < 0) return;
  std::error_code ec;
  for (const auto &proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::string comm;
    std::ifstream(proc.path() / "comm") >> comm;
    if (comm != "tarsel-tuvo-ds") continue;
    for (const auto &task : std::filesystem::directory_iterator(proc.path() / "task", ec)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name != "tuvo-ds-evloop") continue;
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(pid_t(std::stol(task.path().filename())), sizeof set, &set);
    }
  }
}

bool setup() {
  uint64_t host_id = 0;
  if (qov_load_host_id("/etc/tarsel/host_id", &host_id) < 0) return false;
  if (!bench_start_data_server(host_id, "bench_ds_daemon", "the daemon", &g.ds)) return false;
  pin_daemon_loop(g_cpus.second);
  bench_run_in_co(g.p, [] { bench_pin_thread(g_cpus.first); });
  tuvo_rpc_addr ds_addr = {host_id, INADDR_LOOPBACK, 30720, {}}, raw_addr = {2, INADDR_LOOPBACK, g_raw_port, {}};
  if (posix_memalign(reinterpret_cast<void **>(&g.buf), 4096, size_t(kMaxClients) * kWindow) != 0) return false;
  for (size_t i = 0; i < size_t(kMaxClients) * kWindow; i++) g.buf[i] = uint8_t(i * 7 + 3);
  g.loops[0] = g.p;
  for (uint32_t k = 1; k < kLoops; k++) g.loops[k] = bench_start_process(4);
  int rc = 0;
  for (uint32_t k = 0; rc == 0 && k < kLoops; k++) rc = tuvo_conn_factory_create(0xbe40 + k, g.loops[k], &g.factories[k]);
  g.to_ds.resize(kMaxClients);
  g.to_raw.resize(kMaxClients);
  for (uint32_t i = 0; rc == 0 && i < kMaxClients; i++) {
    rc = make_peer(&g.to_ds[i], ds_addr, 0x1000 + i, i % kLoops);
    if (rc == 0) rc = make_peer(&g.to_raw[i], raw_addr, 0x2000 + i, i % kLoops);
  }
  if (rc == 0) rc = make_peer(&g.puller, ds_addr, 0x3000, 0);
  if (rc == 0) rc = make_peer(&g.journaled_puller, ds_addr, 0x3001, 0);
  if (rc < 0) return false;
  // The journal's file system, where the vDisk tool would have it.
  std::string images;
  std::ifstream("/etc/tarsel/devcluster/vdisk_image_dir") >> images;
  const std::string journal = images + "/" + bench_hex(kJournaled) + ".journal";
  if (system(("mount -o loop " + journal + ".img " + journal).c_str()) != 0) return false;

  // The vDisks, their limits far away, one file per client written whole
  // on the first, one file on the second.
  bench_run_in_co(g.p, [&] {
    static const uint64_t ids[] = {kVdisk, kJournaled};
    rc = call(&g.puller, [&](ds_call *c) { ds_mount_vdisk_async(c, ids, 2); });
    ds_usage_limits l = {1ull << 40, 1ull << 41};
    ds_vdisk_usage u;
    bool none;
    if (rc == 0) rc = call(&g.puller, [&](ds_call *c) { ds_vdisk_usage_ctl_async(c, kVdisk, &l, &u, &none); });
    ds_wire_set_attrs set = {};
    set.mask = DS_SET_MODE | DS_SET_NLINK;
    set.mode = 0644;
    set.nlink = 1;
    uint8_t tail[24] = {};
    if (rc == 0)
      rc = call(&g.puller, [&](ds_call *c) {
        ds_create_file_async(c, kJournaled, 1, &g_creds, 1, tail, &set, nullptr);
      });
    if (rc == 0) rc = qov_co_create(g.p, puller_co, const_cast<uint64_t *>(&ids[0]), nullptr, &g.puller_co);
    if (rc == 0)
      rc = qov_co_create(g.p, puller_co, const_cast<uint64_t *>(&ids[1]), nullptr, &g.journaled_puller_co);
  });
  std::atomic<int> failed{0};
  if (rc == 0)
    on_every_loop([&](uint32_t k) {
      for (uint32_t i = k; i < kMaxClients && !failed; i += kLoops) {
        ds_wire_set_attrs set = {};
        set.mask = DS_SET_MODE | DS_SET_NLINK;
        set.mode = 0644;
        set.nlink = 1;
        uint8_t tail[24] = {};
        int r = call(&g.to_ds[i], [&](ds_call *c) {
          ds_create_file_async(c, kVdisk, i + 1, &g_creds, i + 1, tail, &set, nullptr);
        });
        if (r == 0) r = ds_write(&g.to_ds[i], i + 1, 0, buffer(i), uint32_t(kWindow));
        if (r == 0) r = ds_write(&g.to_raw[i], i + 1, 0, buffer(i), 512);  // connect, register
        if (r) failed = r;
      }
    });
  if (rc == 0) rc = failed;
  if (rc != 0) {
    fprintf(stderr, "bench_ds_daemon: set-up failed: %s\n%s\n", strerror(rc < 0 ? -rc : rc), g.ds->Output().c_str());
    return false;
  }
  // The floor's files on the vDisk's file system, beside the data server's.
  g.mount = "/mnt/vdisks/tarsel/tuvo/ds/" + bench_hex(kVdisk);
  for (uint32_t i = 0; i < kMaxClients; i++) {
    int fd = qov_open((g.mount + "/floor." + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    if (fd < 0 || io(fd, buffer(i), uint32_t(kWindow), 0, true) < 0) return false;
    g.files.push_back(fd);
  }
  g.dsync_fd = qov_open((journal + "/floor").c_str(), O_RDWR | O_CREAT | O_DIRECT | O_DSYNC, 0644);
  return g.dsync_fd >= 0 && io(g.dsync_fd, buffer(0), 4096, 0, true) == 0;
}

void teardown() {
  bench_run_in_co(g.p, [] {
    g.stop_puller = true;
    if (g.puller_co) qov_co_join(g.puller_co);
    if (g.journaled_puller_co) qov_co_join(g.journaled_puller_co);
    for (peer *pr : {&g.puller, &g.journaled_puller}) {
      ds_client_destroy(pr->client);
      tuvo_conn_pool_destroy(pr->pool);
    }
  });
  on_every_loop([](uint32_t k) {
    for (auto *v : {&g.to_ds, &g.to_raw})
      for (uint32_t i = k; i < v->size(); i += kLoops) {
        ds_client_destroy((*v)[i].client);
        tuvo_conn_pool_destroy((*v)[i].pool);
      }
    tuvo_conn_factory_destroy(g.factories[k]);
  });
  for (uint32_t k = 1; k < kLoops; k++) qov_process_free(g.loops[k]);  // NULL: a no-op
  for (int fd : g.files) qov_close(fd);
  if (g.dsync_fd >= 0) qov_close(g.dsync_fd);
  if (g_raw_pid > 0) {
    kill(g_raw_pid, SIGKILL);
    waitpid(g_raw_pid, nullptr, 0);
  }
  if (g.ds) g.ds->Signal(SIGKILL);  // the host goes with its cluster
  free(g.buf);
}

// ---- Benchmarks (the table) -----------------------------------------------------------------

void ds_write_4k(benchmark::State &state) {
  int rc = 0;
  bench_run_in_co(g.p, [&] {
    for (auto _ : state)
      if ((rc = ds_write(&g.to_ds[0], 1, 0, buffer(0), 4096))) break;
  });
  if (rc) state.SkipWithError(strerror(rc));
}
void rtt_write_4k(benchmark::State &state) {
  int rc = 0;
  bench_run_in_co(g.p, [&] {
    for (auto _ : state)
      if ((rc = ds_write(&g.to_raw[0], 1, 0, buffer(0), 4096))) break;
  });
  if (rc) state.SkipWithError(strerror(rc));
}
void io_pwrite_4k(benchmark::State &state) {
  for (auto _ : state)
    if (io(g.files[0], buffer(0), 4096, 0, true) < 0) state.SkipWithError("pwrite");
}
BENCHMARK(ds_write_4k)->UseRealTime()->Iterations(5000);
BENCHMARK(rtt_write_4k)->UseRealTime()->Iterations(5000);
BENCHMARK(io_pwrite_4k)->UseRealTime()->Iterations(5000);

// ---- Figures -------------------------------------------------------------------------------

// Histograms of the kinds `ops` (each a closure of one operation timed on
// the clients' loop, or on this thread when `on_loop` is false), taken in
// turn in blocks.
std::vector<bench_latency> latencies(const std::vector<std::pair<std::string, std::function<int()>>> &ops,
                                     const std::vector<bool> &on_loop) {
  std::vector<std::vector<uint64_t>> ns(ops.size());
  for (size_t done = 0; done < kSamples; done += kBlock)
    for (size_t k = 0; k < ops.size(); k++) {
      auto run = [&] {
        for (int i = 0; i < kBlock; i++) {
          uint64_t t0 = bench_now_ns();
          ops[k].second();
          ns[k].push_back(bench_now_ns() - t0);
        }
      };
      if (on_loop[k])
        bench_run_in_co(g.p, run);
      else
        run();
    }
  std::vector<bench_latency> out;
  for (size_t k = 0; k < ops.size(); k++) out.push_back(bench_report_latency(ops[k].first.c_str(), ns[k]));
  return out;
}

void latency_figures() {
  for (uint32_t s : kLatSizes)
    for (bool write : {true, false}) {
      std::string kind = std::string(write ? "write_" : "read_") + std::to_string(s);
      auto l = latencies(
          {{"ds_" + kind, [&] { return write ? ds_write(&g.to_ds[0], 1, 0, buffer(0), s)
                                             : ds_read(&g.to_ds[0], 1, 0, buffer(0), s); }},
           {"rtt_" + kind, [&] { return write ? ds_write(&g.to_raw[0], 1, 0, buffer(0), s)
                                              : ds_read(&g.to_raw[0], 1, 0, buffer(0), s); }},
           {"io_" + kind, [&] { return io(g.files[0], buffer(0), s, 0, write); }},
           {"co_io_" + kind, [&] { return co_io(g.files[0], buffer(0), s, 0, write); }}},
          {true, true, false, true});
      bench_print_figure(("ds_" + kind + "_p50").c_str(), l[0].p50, "us", l[1].p50 + l[2].p50, "us (RTT + IO)");
      bench_print_figure(("ds_" + kind + "_p99").c_str(), l[0].p99, "us", l[1].p99 + l[2].p99, "us (RTT + IO)");
      // What the data server adds to the platform's trip to a file-job
      // thread, which every I/O of a coroutine takes.
      bench_print_figure(("ds_" + kind + "_vs_trip_p50").c_str(), l[0].p50, "us", l[1].p50 + l[3].p50,
                         "us (RTT + coroutine IO)");
    }
  auto l = latencies(
      {{"ds_write_4096_sync", [] { return ds_write(&g.to_ds[0], 1, 0, buffer(0), 4096, true); }},
       {"ds_write_4096_commit",
        [] {
          int rc = ds_write(&g.to_ds[0], 1, 0, buffer(0), 4096);
          return rc ? rc : ds_commit(&g.to_ds[0], 1);
        }},
       {"rtt_write_4096", [] { return ds_write(&g.to_raw[0], 1, 0, buffer(0), 4096); }},
       {"rtt_commit", [] { return ds_commit(&g.to_raw[0], 1); }},
       {"io_pwrite_fdatasync_4096",
        [] {
          int rc = io(g.files[0], buffer(0), 4096, 0, true);
          return rc ? rc : qov_fdatasync(g.files[0]);
        }}},
      {true, true, true, true, false});
  bench_print_figure("ds_write_sync_p50", l[0].p50, "us", l[2].p50 + l[4].p50, "us (RTT + SYNC)");
  bench_print_figure("ds_write_sync_p99", l[0].p99, "us", l[2].p99 + l[4].p99, "us (RTT + SYNC)");
  bench_print_figure("ds_write_commit_p50", l[1].p50, "us", l[2].p50 + l[3].p50 + l[4].p50, "us (2 RTT + SYNC)");
  bench_print_figure("ds_write_commit_p99", l[1].p99, "us", l[2].p99 + l[3].p99 + l[4].p99, "us (2 RTT + SYNC)");
}

// A journaled SETATTR costs one journal append: against a round trip and
// one O_DSYNC block write on the journal's file system.
void setattr_figures() {
  uint32_t mode = 0644;
  auto l = latencies(
      {{"ds_setattr_journal", [&] { return ds_setattr_mode(&g.to_ds[0], kJournaled, 1, mode ^= 4); }},
       {"ds_setattr_fsync", [&] { return ds_setattr_mode(&g.to_ds[0], kVdisk, 1, mode ^= 4); }},
       {"rtt_setattr", [&] { return ds_setattr_mode(&g.to_raw[0], kVdisk, 1, mode); }},
       {"io_dsync_4096", [] { return io(g.dsync_fd, buffer(0), 4096, 0, true); }}},
      {true, true, true, false});
  bench_print_figure("ds_setattr_journal_p50", l[0].p50, "us", l[2].p50 + l[3].p50, "us (RTT + DSYNC)");
  bench_print_figure("ds_setattr_journal_p99", l[0].p99, "us", l[2].p99 + l[3].p99, "us (RTT + DSYNC)");
  bench_print_figure("ds_setattr_fsync_p50", l[1].p50, "us", l[2].p50 + l[3].p50, "us (RTT + DSYNC)");
  bench_print_figure("ds_setattr_fsync_p99", l[1].p99, "us", l[2].p99 + l[3].p99, "us (RTT + DSYNC)");
}

void stream_figures() {
  for (bool write : {true, false})
    for (uint32_t s : kStreamSizes)
      for (uint32_t n : kClients) {
        double ds = ds_rate(n, s, write);
        double disk = disk_rate(n, s, write);
        double tcp = write ? tcp_rate(n, 512 + s, DS_WRITE_REPLY_SIZE, s) : tcp_rate(n, 512, 112 + s, s);
        double floor = n == 1 ? 1 / (1 / disk + 1 / tcp) : std::min(disk, tcp);
        char name[64], unit[96];
        snprintf(name, sizeof name, "ds_%s_stream_%u_x%u", write ? "write" : "read", s, n);
        snprintf(unit, sizeof unit, "MB/s (disk %.0f, tcp %.0f)", disk, tcp);
        bench_print_figure(name, ds, "MB/s", floor, unit);
      }
}

void print_figures(bench_reporter &) {
  latency_figures();
  setattr_figures();
  stream_figures();
}

// ---- Outside the host --------------------------------------------------------------------

// Makes the cluster, its host and the images, and runs this binary in the
// host with the same arguments; its status.
int run_in_host(int argc, char **argv) {
  return bench_run_self_in_ds_host(
      "bench_ds_daemon", kHost, kInHostEnv, argc, argv,
      [](DevCluster &c, const std::filesystem::path &images, const std::string &tree) {
        // The journaled vDisk's journal directory is the root of an ext4
        // image of its own (O_DIRECT), which the host mounts in setup().
        const std::filesystem::path journal = images / (bench_hex(kJournaled) + ".journal");
        std::error_code ec;
        return std::filesystem::create_directories(journal, ec) &&
               c.MakeImage((images / (bench_hex(kVdisk) + ".img")).string(), tree, 2ull << 30) == 0 &&
               c.MakeImage((images / (bench_hex(kJournaled) + ".img")).string(), tree, 1ull << 30) == 0 &&
               c.MakeImage(journal.string() + ".img", "", 64ull << 20) == 0;
      });
}

}  // namespace

int main(int argc, char **argv) {
  if (!getenv(kInHostEnv)) return run_in_host(argc, argv);
  g_cpus = bench_cpu_pair();
  if (!fork_raw_server()) {
    fprintf(stderr, "bench_ds_daemon: the floor's server did not start\n");
    return 1;
  }
  char config[256];
  snprintf(config, sizeof config,
           "tarsel-tuvo-ds in a simulated host, one vDisk (2 GiB ext4 image); clients' loop on cpu %d, server loops "
           "on cpu %d; %zu samples per histogram; streaming %.1f s per run",
           g_cpus.first, g_cpus.second, kSamples, double(kStreamNs) / 1e9);
  // As many file-job threads as the data server has, for the coroutine I/O
  // of the floors.
  return bench_main(argc, argv, "bench_ds_daemon", config, 64, &g.p, print_figures, setup, teardown);
}
