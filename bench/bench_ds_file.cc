// Data-file I/O of the data server against the raw system calls it wraps,
// on one file with O_DIRECT.
//
//   raw_pwrite_4k / raw_pread_4k   one O_DIRECT pwrite/pread of 4 KiB at a
//                                  random aligned offset, on the calling
//                                  thread. Baselines.
//   ds_write_4k / ds_read_4k       ds_file_co_write/_read of the same from
//                                  a coroutine: one trip to a file-job
//                                  thread and back around the same call.
//   co_pwrite_4k / co_pread_4k     the same raw call as a coroutine file
//                                  call of the platform (qov_co_pwrite):
//                                  the trip alone, without the data file.
//   raw_rmw_100                    O_DIRECT pread + pwrite of the 512-byte
//                                  sector around 100 bytes. Baseline.
//   ds_write_100                   ds_file_co_write of 100 bytes inside one
//                                  sector: the read-modify-write path.
//
// The figures set the data file against the raw call (its goal) and
// against the platform's coroutine call (what the data file adds to the
// trip to a file-job thread).
//
// The file (64 MiB) is written whole first, so every write overwrites
// allocated blocks and every read finds data. The latency figures come from
// samples taken in turn (raw, then the data file) from the same coroutine,
// so that both see the same disk and the same moment.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "ds/ds_data_path.h"
#include "ds/ds_file.h"
#include "ds/ds_file_cache.h"
#include "ds/ds_vdisk.h"
#include "qov_io/co_file.h"
#include "qov_io/file.h"

namespace {

constexpr uint64_t kFileSize = 64ull << 20;
constexpr size_t kBlock = 4096;
constexpr size_t kSmall = 100;
constexpr unsigned kFileJobs = 64;  // as in the data server

struct rig {
  qov_process *p = nullptr;
  std::string dir;
  int data_fd = -1;
  int raw_fd = -1;  // the same file, O_DIRECT
  ds_file_cache_mgr *mgr = nullptr;
  ds_vdisk vd{};
  ds_file *f = nullptr;
  uint8_t *buf = nullptr;  // 512-aligned, kBlock bytes
  uint8_t *sector = nullptr;
} g;

// Random offsets shared by every run: fixed seed.
std::vector<uint64_t> offsets(size_t n, size_t align) {
  std::mt19937_64 rng(20261214);
  std::vector<uint64_t> v(n);
  for (auto &o : v) o = rng() % (kFileSize / align) * align;
  return v;
}

int raw_pwrite(uint64_t off) { return qov_pwrite(g.raw_fd, g.buf, kBlock, off_t(off)) == ssize_t(kBlock) ? 0 : -1; }
int raw_pread(uint64_t off) { return qov_pread(g.raw_fd, g.buf, kBlock, off_t(off)) == ssize_t(kBlock) ? 0 : -1; }
int co_pwrite(uint64_t off) {
  return qov_co_pwrite(g.raw_fd, g.buf, kBlock, off_t(off)) == ssize_t(kBlock) ? 0 : -1;
}
int co_pread(uint64_t off) {
  return qov_co_pread(g.raw_fd, g.buf, kBlock, off_t(off)) == ssize_t(kBlock) ? 0 : -1;
}
int ds_write(uint64_t off) {
  size_t done;
  return ds_file_co_write(g.f, g.buf, kBlock, off, &done) == 0 && done == kBlock ? 0 : -1;
}
int ds_read(uint64_t off) {
  size_t done;
  return ds_file_co_read(g.f, g.buf, kBlock, off, &done) == 0 && done == kBlock ? 0 : -1;
}
// The 100 bytes at 50 in the sector at `off`.
int raw_rmw(uint64_t off) {
  if (qov_pread(g.raw_fd, g.sector, 512, off_t(off)) != 512) return -1;
  memset(g.sector + 50, 'r', kSmall);
  return qov_pwrite(g.raw_fd, g.sector, 512, off_t(off)) == 512 ? 0 : -1;
}
int ds_rmw(uint64_t off) {
  size_t done;
  return ds_file_co_write(g.f, g.buf + 1, kSmall, off + 50, &done) == 0 && done == kSmall ? 0 : -1;
}

using op_fn = int (*)(uint64_t);

// One operation per iteration, in a coroutine of the loop.
void run_op(benchmark::State &state, op_fn op, size_t align) {
  auto offs = offsets(1 << 16, align);
  size_t i = 0;
  int rc = bench_run_in_co(g.p, [&] {
    for (auto _ : state) {
      if (op(offs[i++ & 0xffff]) < 0) {
        state.SkipWithError("I/O failed");
        break;
      }
    }
  });
  if (rc < 0) state.SkipWithError("qov_co_spawn failed");
  state.counters["ops"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void raw_pwrite_4k(benchmark::State &s) { run_op(s, raw_pwrite, kBlock); }
void ds_write_4k(benchmark::State &s) { run_op(s, ds_write, kBlock); }
void co_pwrite_4k(benchmark::State &s) { run_op(s, co_pwrite, kBlock); }
void raw_pread_4k(benchmark::State &s) { run_op(s, raw_pread, kBlock); }
void co_pread_4k(benchmark::State &s) { run_op(s, co_pread, kBlock); }
void ds_read_4k(benchmark::State &s) { run_op(s, ds_read, kBlock); }
void raw_rmw_100(benchmark::State &s) { run_op(s, raw_rmw, 512); }
void ds_write_100(benchmark::State &s) { run_op(s, ds_rmw, 512); }

BENCHMARK(raw_pwrite_4k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(co_pwrite_4k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ds_write_4k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_pread_4k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(co_pread_4k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ds_read_4k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_rmw_100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ds_write_100)->UseRealTime()->Unit(benchmark::kMicrosecond);

struct sampled {
  const char *name;
  op_fn op;
  std::vector<uint64_t> ns = {};
  bench_latency lat = {};
};

// Samples the operations in turn at the same offsets, prints their
// histograms, and the p50 and p99 of the last against each of the others.
void compare(std::vector<sampled> ops, size_t align) {
  auto offs = offsets(BENCH_LATENCY_SAMPLES, align);
  bool failed = false;
  bench_run_in_co(g.p, [&] {
    for (uint64_t off : offs) {
      for (auto &s : ops) {
        uint64_t t0 = bench_now_ns();
        failed |= s.op(off) < 0;
        s.ns.push_back(bench_now_ns() - t0);
      }
    }
  });
  const sampled &last = ops.back();
  if (failed) {
    fprintf(stderr, "%s: I/O failed\n", last.name);
    return;
  }
  for (auto &s : ops) s.lat = bench_report_latency(s.name, std::move(s.ns));
  for (size_t i = 0; i + 1 < ops.size(); i++) {
    std::string p50 = std::string(last.name) + "_p50_vs_" + ops[i].name;
    std::string p99 = std::string(last.name) + "_p99_vs_" + ops[i].name;
    bench_print_figure(p50.c_str(), last.lat.p50, "us", ops[i].lat.p50, "us");
    bench_print_figure(p99.c_str(), last.lat.p99, "us", ops[i].lat.p99, "us");
  }
}

void print_figures(bench_reporter &) {
  compare({{"raw_pwrite_4k", raw_pwrite}, {"co_pwrite_4k", co_pwrite}, {"ds_write_4k", ds_write}}, kBlock);
  compare({{"raw_pread_4k", raw_pread}, {"co_pread_4k", co_pread}, {"ds_read_4k", ds_read}}, kBlock);
  compare({{"raw_rmw_100", raw_rmw}, {"ds_write_100", ds_rmw}}, 512);
}

bool setup() {
  const char *base = getenv("TUVO_BENCH_DIR");
  g.dir = std::string(base && *base ? base : "/var/tmp") + "/tuvo_bench_ds_file.XXXXXX";
  if (!mkdtemp(g.dir.data())) return false;
  std::string data = g.dir + "/data";
  if (mkdir(data.c_str(), 0755) < 0) return false;
  g.data_fd = qov_open(data.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (posix_memalign(reinterpret_cast<void **>(&g.buf), 512, kBlock) != 0 ||
      posix_memalign(reinterpret_cast<void **>(&g.sector), 512, 512) != 0)
    return false;
  memset(g.buf, 'b', kBlock);
  ds_file_enable_direct_io();
  int rc = -1;
  bench_run_in_co(g.p, [&] {
    g.mgr = ds_file_cache_create_mgr({16, 8}, &ds_file_cache_file_ops);
    g.vd = ds_vdisk{};
    g.vd.id = 1;
    g.vd.data_fd = g.data_fd;
    g.vd.cache = ds_file_cache_create(g.mgr);
    ds_attrs a{};
    a.valid = DS_ATTR_MODE | DS_ATTR_NLINK | DS_ATTR_INO | DS_ATTR_REF;
    a.mode = 0644;
    a.nlink = 1;
    a.ino = 1;
    rc = ds_vdisk_co_create_data_file(&g.vd, 1, &a, false, &g.f);
    for (uint64_t off = 0; rc == 0 && off < kFileSize; off += kBlock) rc = ds_write(off);
    if (rc == 0) rc = ds_file_co_sync(g.f);
  });
  if (rc < 0) {
    fprintf(stderr, "bench_ds_file: cannot create the data file in %s (O_DIRECT needs a disk file system)\n",
            g.dir.c_str());
    return false;
  }
  char rel[DS_DATA_FILE_PATH_SIZE];
  make_data_file_path_ex(1, rel, sizeof(rel), false);
  g.raw_fd = qov_open((data + "/" + rel).c_str(), O_RDWR | O_DIRECT, 0);
  return g.raw_fd >= 0;
}

void teardown() {
  if (g.raw_fd >= 0) qov_close(g.raw_fd);
  if (g.mgr) {
    bench_run_in_co(g.p, [&] {
      if (g.f) ds_vdisk_co_put_data_file(&g.vd, g.f);
      ds_file_cache_co_destroy(g.vd.cache);
      ds_file_cache_co_destroy_mgr(g.mgr);
    });
  }
  if (g.data_fd >= 0) qov_close(g.data_fd);
  free(g.buf);
  free(g.sector);
  std::error_code ec;
  if (!g.dir.empty()) std::filesystem::remove_all(g.dir, ec);
}

}  // namespace

int main(int argc, char **argv) {
  return bench_main(argc, argv, "bench_ds_file",
                    "one 64 MiB data file, O_DIRECT, random offsets; 64 file-job threads", kFileJobs, &g.p,
                    print_figures, setup, teardown);
}
