// The client library's data path through the whole stack: caller threads
// of one tuvo_client reading and writing files of a share whose vDisk map
// (the scripted metadata server's) points at tarsel-tuvo-ds of this build,
// serving one data vDisk on a loop-mounted ext4 image in a simulated host
// (devcluster/host/devhost.h). Floors measured in the same run, in the
// same host, on the same file system (bench_stream_floors.h):
//   DISK(S, N)  MB/s of N plain threads, each with its own file, doing
//               O_DIRECT pwrite or pread of S bytes
//   TCP(S, N)   MB/s of N loopback TCP connections, each a thread pair,
//               exchanging the data-server request and reply sizes
//   CALL(S)     one request of S bytes through the data-server call
//               engine alone, from a plain thread (what the library wraps)
// Figures (goals):
//   sequential write/read MB/s at 4K, 64K, 1M, 4M with 1, 8, 64 threads
//     vs min(DISK, TCP) with as many threads (0.8x from 1 MiB with 8
//     threads up); with one thread vs 1 / (1/DISK + 1/TCP), a round trip
//     on top of a disk I/O (0.5x at 4 KiB)
//   p50 of one 4 KiB read or write through the library vs CALL(4K): the
//     library's own cost (handle, credentials, location, call record)
//   client CPU seconds per GiB (this process: caller threads and the
//     client's loop) vs the TCP floor's client threads: no extra copy
//     shows as near equal
// The metadata rows (lookup, getattr, create through the real metadata
// server) are bench_share_meta's.
//
// Each thread has a file of its own (made through the client, the data
// file made on the data server as a metadata server would), a 4 MiB
// window written whole first, so that writes overwrite allocated blocks
// and reads find data.
//
// The binary runs itself in a host of a cluster of its own (root, as the
// tests); the cluster, its mounts and loop devices go with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_in_host.h"
#include "bench/bench_stream_floors.h"
#include "client/testing/fake_mds.h"
#include "client/tuvo_client.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_client.h"
#include "devcluster/host/devhost.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "discovery/discov.h"
#include "qov_auth/auth.h"
#include "qov_client/mds_client.h"
#include "qov_io/file.h"
#include "qov_io/hostid.h"

namespace {

constexpr uint64_t kVdisk = 0xce;
constexpr const char *kHost = "bench";
constexpr const char *kInHostEnv = "TUVO_BENCH_CLIENT_DATA_IN_HOST";
constexpr uint32_t kMaxThreads = 64;
constexpr uint64_t kWindow = 4ull << 20;   // bytes of each thread's file
constexpr uint64_t kStreamNs = 300000000;  // per streaming run
const uint32_t kSizes[] = {4096, 65536, 1u << 20, 4u << 20};
const uint32_t kThreads[] = {1, 8, 64};

struct rig {
  qov_process *p = nullptr;  // bench_main's: the client's loop
  std::unique_ptr<DevHostProcess> ds;
  std::unique_ptr<KvDaemon> kv;
  std::unique_ptr<FakeMds> mds;
  // The metadata server's own calls to the data server (mount, create).
  tuvo_conn_factory *factory = nullptr;
  tuvo_conn_pool *pool = nullptr;
  ds_client *admin = nullptr;
  tuvo_rpc_addr ds_addr = {};
  discov *d = nullptr;
  tuvo_client *client = nullptr;
  tuvo_fs *fs = nullptr;
  std::vector<std::vector<uint8_t>> handles;  // one file per thread
  std::vector<int> files;                     // O_DIRECT floor files
  uint8_t *buf = nullptr;                     // kMaxThreads x 4 MiB, 4096-aligned
} g;

uint8_t *buffer(uint32_t i) { return g.buf + size_t(i) * kWindow; }

int Epoch(void *, uint32_t *e) {
  *e = 1;
  return 0;
}
int Locate(void *, uint16_t, tuvo_rpc_addr *out) {
  *out = g.ds_addr;
  return 0;
}
void Report(void *, uint16_t, uint64_t) {}

// One call of the metadata server's data-server client, from any thread
// but the loop's: 0 or the errno of its failure.
template <typename F>
int admin_call(F send) {
  ds_call c;
  ds_call_target t = {};
  t.kind = DS_TARGET_HOST;
  t.addr = g.ds_addr;
  ds_call_init(&c, g.admin, 0, &t);
  send(&c);
  ds_call_wait_for_result(&c);
  int rc = c.state == DS_CALL_DONE ? 0 : ds_call2posix_error(&c.result);
  ds_call_fini(&c);
  return rc;
}

// The data file of a file the metadata server made.
void make_data_file(const mds_fh &fh) {
  ds_wire_set_attrs set = {};
  set.mask = DS_SET_MODE | DS_SET_NLINK;
  set.mode = 0644;
  set.nlink = 1;
  uint8_t tail[24] = {};
  wire_credentials creds = {};
  int rc = admin_call([&](ds_call *c) { ds_create_file_async(c, kVdisk, fh.ino, &creds, fh.ino, tail, &set, nullptr); });
  if (rc) fprintf(stderr, "bench_client_data: data file %lu: %s\n", (unsigned long)fh.ino, strerror(rc));
}

tuvo_fs_ctx ctx() {
  tuvo_fs_ctx c = {};
  c.fs = g.fs;
  return c;
}

uint32_t client_io(uint32_t i, uint64_t off, uint32_t size, bool write) {
  tuvo_fs_ctx c = ctx();
  uint32_t n = 0;
  uint8_t eof = 0;
  const std::vector<uint8_t> &fh = g.handles[i];
  uint32_t s = write ? tuvo_client_write(&c, fh.data(), fh.size(), off, buffer(i), size, 0, &n, nullptr, nullptr)
                     : tuvo_client_read(&c, fh.data(), fh.size(), off, buffer(i), size, &n, &eof, nullptr);
  return s == TUVO_OK && n != size ? TUVO_ERR_IO : s;
}

double process_cpu_s() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `n` caller threads, each on its own file, one request of `size` bytes
// after the other for kStreamNs; the client CPU is the whole process's.
bench_stream client_rate(uint32_t n, uint32_t size, bool write) {
  std::vector<uint64_t> bytes(n, 0);
  std::vector<std::thread> threads;
  double c0 = process_cpu_s();
  uint64_t t0 = bench_now_ns();
  for (uint32_t i = 0; i < n; i++)
    threads.emplace_back([&, i] {
      for (uint64_t off = 0; bench_now_ns() - t0 < kStreamNs; off = (off + size) % kWindow) {
        if (uint32_t s = client_io(i, off, size, write)) {
          fprintf(stderr, "bench_client_data: %s: %s\n", write ? "write" : "read", tuvo_get_err_msg(s));
          return;
        }
        bytes[i] += size;
      }
    });
  for (auto &t : threads) t.join();
  bench_stream s;
  s.client_cpu_s = process_cpu_s() - c0;
  for (uint64_t b : bytes) s.bytes += b;
  s.mbps = double(s.bytes) / (double(bench_now_ns() - t0) / 1e9) / 1e6;
  return s;
}

// ---- Set-up, in the host -------------------------------------------------------------

bool start_data_server(uint64_t host_id) {
  if (!bench_start_data_server(host_id, "bench_client_data", "the data server", &g.ds)) return false;
  g.ds_addr = {host_id, INADDR_LOOPBACK, 30720, {}};
  int rc = tuvo_conn_factory_create(0xad, g.p, &g.factory);
  if (rc == 0) rc = tuvo_conn_pool_create(1, g.factory, create_rpc_conn, &g.pool);
  if (rc == 0) rc = ds_client_create(g.pool, 0xad, Epoch, nullptr, g.p, &g.admin, nullptr, Locate, Report, Report);
  if (rc == 0) rc = -admin_call([](ds_call *c) { ds_mount_vdisk_async(c, &kVdisk, 1); });
  ds_usage_limits l = {1ull << 40, 1ull << 41};
  ds_vdisk_usage u;
  bool none;
  if (rc == 0) rc = -admin_call([&](ds_call *c) { ds_vdisk_usage_ctl_async(c, kVdisk, &l, &u, &none); });
  return rc == 0;
}

// The store and the scripted metadata server, where the host's programs
// find them; the client and its share.
bool start_share(uint64_t host_id) {
  mkdir(MDS_CLIENT_CONF_DIR, 0755);
  g.kv = std::make_unique<KvDaemon>(DevCluster().Bin("tuvo-kvstore"), MDS_CLIENT_CONF_DIR, "devc",
                                    KvDaemonOptions{{}, "127.0.0.1", QOV_AUTH_DEFAULT_KEY_FILE});
  if (g.kv->Start() < 0) return false;
  FakeMds::options o;
  o.record = false;
  g.mds = std::make_unique<FakeMds>(o);
  if (g.mds->Start() < 0 || g.mds->Register() < 0) return false;
  mds_vdisk_map_entry e = {kVdisk, host_id, INADDR_LOOPBACK, 30720, 0};
  g.mds->Set([&](FakeMds::content &c) { c.vdisk_map = {e}; });
  g.mds->OnCreate(make_data_file);
  discov_create("devc", nullptr, 0, g.p, &g.d);
  tuvo_client_config cfg = {0xc11e, 1, 1, 0, 0, 0};
  return tuvo_client_create(&cfg, g.d, g.p, &g.client) == 0 && tuvo_client_open_fs(g.client, "share1", &g.fs) == 0;
}

// A file per thread, written whole through the client; the floor's files
// beside the data server's.
bool make_files() {
  tuvo_fs_ctx c = ctx();
  std::vector<uint8_t> root(TUVO_HANDLE_MAX);
  tuvo_buf rb = {root.data(), 0, root.size()};
  if (tuvo_client_lookup(&c, nullptr, 0, "/", &rb, nullptr, nullptr) != TUVO_OK) return false;
  for (uint32_t i = 0; i < kMaxThreads; i++) {
    std::vector<uint8_t> fh(TUVO_HANDLE_MAX);
    tuvo_buf b = {fh.data(), 0, fh.size()};
    uint8_t flags;
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    uint32_t s = tuvo_client_create_file(&c, root.data(), rb.len, name.c_str(), TUVO_CREATE_GUARDED, nullptr, 0, &b,
                                         &flags, nullptr, nullptr);
    fh.resize(b.len);
    g.handles.push_back(fh);
    for (uint64_t off = 0; s == TUVO_OK && off < kWindow; off += TUVO_MAX_IO)
      s = client_io(i, off, TUVO_MAX_IO, true);
    if (s != TUVO_OK) {
      fprintf(stderr, "bench_client_data: file %u: %s\n%s\n", i, tuvo_get_err_msg(s), g.ds->Output().c_str());
      return false;
    }
  }
  std::string mount = "/mnt/vdisks/tarsel/tuvo/ds/" + bench_hex(kVdisk);
  for (uint32_t i = 0; i < kMaxThreads; i++) {
    int fd = qov_open((mount + "/floor." + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    if (fd < 0 || bench_file_io(fd, buffer(i), uint32_t(kWindow), 0, true) < 0) return false;
    g.files.push_back(fd);
  }
  return true;
}

bool setup() {
  uint64_t host_id = 0;
  if (qov_load_host_id("/etc/tarsel/host_id", &host_id) < 0) return false;
  if (posix_memalign(reinterpret_cast<void **>(&g.buf), 4096, size_t(kMaxThreads) * kWindow) != 0) return false;
  for (size_t i = 0; i < size_t(kMaxThreads) * kWindow; i++) g.buf[i] = uint8_t(i * 7 + 3);
  return start_data_server(host_id) && start_share(host_id) && make_files();
}

void teardown() {
  tuvo_client_close_fs(g.fs);
  tuvo_client_destroy(g.client);
  if (g.mds) g.mds->Stop();
  bench_run_in_co(g.p, [] {
    discov_destroy(g.d);
    ds_client_destroy(g.admin);
    tuvo_conn_pool_destroy(g.pool);
    tuvo_conn_factory_destroy(g.factory);
  });
  if (g.kv) g.kv->Stop();
  for (int fd : g.files) qov_close(fd);
  if (g.ds) g.ds->Signal(SIGKILL);  // the host goes with its cluster
  free(g.buf);
}

// ---- Benchmarks (the table) -----------------------------------------------------------

void client_io_4k(benchmark::State &state, bool write) {
  uint64_t off = 0;
  for (auto _ : state) {
    if (client_io(0, off, 4096, write) != TUVO_OK) state.SkipWithError("failed");
    off = (off + 4096) % kWindow;
  }
}
BENCHMARK_CAPTURE(client_io_4k, read, false)->UseRealTime();
BENCHMARK_CAPTURE(client_io_4k, write, true)->UseRealTime();

// ---- Figures --------------------------------------------------------------------------

constexpr size_t kSamples = 2000;

// The library's 4 KiB read and write against the same request through
// the call engine alone, in alternating blocks of 100.
void latency_figures() {
  const mds_fh fh = FakeMds::HandleOf("f0", MDS_TYPE_REG);
  wire_credentials creds = {};
  for (bool write : {true, false}) {
    std::vector<uint64_t> lib, call;
    while (lib.size() < kSamples) {
      for (int i = 0; i < 100; i++) {
        uint64_t t0 = bench_now_ns();
        client_io(0, 0, 4096, write);
        lib.push_back(bench_now_ns() - t0);
      }
      for (int i = 0; i < 100; i++) {
        uint32_t n;
        bool eof;
        uint64_t t0 = bench_now_ns();
        admin_call([&](ds_call *c) {
          if (write)
            ds_write_async(c, kVdisk, fh.ino, &creds, 0, buffer(0), 4096, 0, &n, nullptr, nullptr);
          else
            ds_read_async(c, kVdisk, fh.ino, &creds, 0, buffer(0), 4096, &n, &eof, nullptr);
        });
        call.push_back(bench_now_ns() - t0);
      }
    }
    const char *op = write ? "write" : "read";
    std::string a = std::string("client_") + op + "_4096", b = std::string("call_") + op + "_4096";
    bench_latency l = bench_report_latency(a.c_str(), lib), c = bench_report_latency(b.c_str(), call);
    char unit[64];
    snprintf(unit, sizeof unit, "us (call engine alone; p99 %.0f vs %.0f)", l.p99, c.p99);
    bench_print_figure((a + "_p50").c_str(), l.p50, "us", c.p50, unit);
  }
}

void print_figures(bench_reporter &) {
  latency_figures();
  for (bool write : {true, false})
    for (uint32_t s : kSizes)
      for (uint32_t n : kThreads) {
        bench_stream client = client_rate(n, s, write);
        bench_stream disk = bench_disk_rate(g.files, g.buf, kWindow, kStreamNs, n, s, write);
        bench_stream tcp = write ? bench_tcp_rate(kStreamNs, n, 512 + s, DS_WRITE_REPLY_SIZE, s)
                                 : bench_tcp_rate(kStreamNs, n, 512, DS_READ_REPLY_HDR + s, s);
        double floor = n == 1 ? 1 / (1 / disk.mbps + 1 / tcp.mbps) : std::min(disk.mbps, tcp.mbps);
        char name[64], unit[96];
        snprintf(name, sizeof name, "client_%s_%u_x%u", write ? "write" : "read", s, n);
        snprintf(unit, sizeof unit, "MB/s (O_DIRECT %.0f, tcp %.0f)", disk.mbps, tcp.mbps);
        bench_print_figure(name, client.mbps, "MB/s", floor, unit);
        snprintf(name, sizeof name, "client_%s_%u_x%u_cpu", write ? "write" : "read", s, n);
        bench_print_figure(name, client.cpu_per_gib(), "CPU s/GiB", tcp.cpu_per_gib(), "CPU s/GiB (tcp stream)");
      }
}

// ---- Outside the host -----------------------------------------------------------------

// Makes the cluster, its host and the image, and runs this binary in the
// host with the same arguments; its status.
int run_in_host(int argc, char **argv) {
  return bench_run_self_in_ds_host(
      "bench_client_data", kHost, kInHostEnv, argc, argv,
      [](DevCluster &c, const std::filesystem::path &images, const std::string &tree) {
        return c.MakeImage((images / (bench_hex(kVdisk) + ".img")).string(), tree, 2ull << 30) == 0;
      });
}

}  // namespace

int main(int argc, char **argv) {
  if (!getenv(kInHostEnv)) return run_in_host(argc, argv);
  char config[256];
  snprintf(config, sizeof config,
           "tuvo_client -> tarsel-tuvo-ds in a simulated host, one vDisk (2 GiB ext4 image), scripted metadata "
           "server; streaming %.1f s per run",
           double(kStreamNs) / 1e9);
  return bench_main(argc, argv, "bench_client_data", config, 8, &g.p, print_figures, setup, teardown);
}
