// The scan of replication recovery against the directory scan it is built
// on, over the same tree of data files.
//
//   find_lstat        tuvo_find_files with an lstat (fstatat, no symbolic
//                     link followed) of every regular file: the floor.
//   recovery_scan     ds_repl_recovery_snapshot_vdisk: the same walk, each
//                     data file's name turned into its id and its times
//                     into a fingerprint, the entries buffered per scan
//                     thread and concatenated into the snapshot file.
// Figure (goal 0.8x): data files fingerprinted per second against files
// lstat'ed per second, both with the recommended number of scan threads.
//
// The tree is a pre-heated vDisk's "ds/data": all 65536 directories of the
// hashed fan-out, and kFiles empty data files at their hashed paths, under
// $TUVO_BENCH_DIR (default /tmp). The runs alternate, so that both find
// the directories in the same cache state.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bench/bench_common.h"
#include "common/tuvo_cancel.h"
#include "common/tuvo_find_files.h"
#include "ds/ds_data_path.h"
#include "ds/ds_repl_recovery.h"
#include "qov_io/file.h"

namespace {

constexpr uint64_t kFiles = 100000;
constexpr int kRuns = 5;  // iterations of each, alternating

struct rig {
  qov_process *p = nullptr;
  std::string root;  // the scratch directory
  std::string data;  // its "ds/data"
  uint32_t threads = 1;
  tuvo_cancel_ctrl *cancel = nullptr;
} g;

bool make_tree() {
  const char *base = getenv("TUVO_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench_ds_recovery.XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  g.root = tmpl;
  g.data = g.root + "/data";
  std::error_code ec;
  char dir[16];
  for (unsigned n = 0; n < 256; n++)
    for (unsigned m = 0; m < 256; m++) {
      snprintf(dir, sizeof dir, "%02x/%02x", n, m);
      std::filesystem::create_directories(g.data + "/" + dir, ec);
      if (ec) return false;
    }
  for (uint64_t id = 1; id <= kFiles; id++) {
    char rel[DS_DATA_FILE_PATH_SIZE];
    make_data_file_path_ex(id, rel, sizeof rel, false);
    int fd = qov_open((g.data + "/" + rel).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return false;
    qov_close(fd);
  }
  return true;
}

int lstat_cb(const char *name, int type, uint64_t, const char *, int dir_fd, void *arg, uint32_t) {
  if (type != TUVO_FILE_TYPE_REG) return 0;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
  static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void find_lstat(benchmark::State &state) {
  for (auto _ : state) {
    std::atomic<uint64_t> n{0};
    int rc = tuvo_find_files(g.data.c_str(), g.threads, lstat_cb, &n);
    if (rc < 0 || n != kFiles) state.SkipWithError("scan");
  }
  state.counters["files/s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void recovery_scan(benchmark::State &state) {
  for (auto _ : state) {
    int fd = -1;
    int rc = ds_repl_recovery_snapshot_vdisk(g.data.c_str(), g.threads, tuvo_cancel_ctrl_get_token(g.cancel), &fd);
    struct stat st;
    if (rc < 0 || fstat(fd, &st) < 0 || uint64_t(st.st_size) != kFiles * 16) state.SkipWithError("scan");
    if (fd >= 0) qov_close(fd);
  }
  state.counters["files/s"] = benchmark::Counter(double(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

// One of each in turn, so that neither has the cache to itself.
void register_runs() {
  for (int i = 0; i < kRuns; i++) {
    benchmark::RegisterBenchmark("find_lstat", find_lstat)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("recovery_scan", recovery_scan)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

void print_figures(bench_reporter &rep) {
  const bench_result *base = rep.find("find_lstat"), *scan = rep.find("recovery_scan");
  if (!base || !scan) return;
  bench_print_figure("recovery_scan_rate", 1e9 * double(kFiles) / scan->ns_per_iter, "files/s",
                     1e9 * double(kFiles) / base->ns_per_iter, "files/s (tuvo_find_files + lstat)");
}

}  // namespace

int main(int argc, char **argv) {
  g.threads = tuvo_get_recommended_fs_scan_nthreads();
  g.cancel = tuvo_cancel_ctrl_create();
  char config[256];
  snprintf(config, sizeof config, "%lu data files in 65536 directories, %u scan threads, %d runs of each",
           (unsigned long)kFiles, g.threads, kRuns);
  register_runs();
  int rc = bench_main(
      argc, argv, "bench_ds_recovery", config, 4, &g.p, print_figures, make_tree, [] {
        std::error_code ec;
        if (!g.root.empty()) std::filesystem::remove_all(g.root, ec);
      });
  tuvo_cancel_ctrl_destroy(g.cancel);
  return rc;
}
