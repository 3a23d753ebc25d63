// Journal commit throughput with real syncs, against the raw cost of the
// same bytes.
//
//   raw_pwrite_fdatasync/K     one pwrite of K records' bytes, then
//                              fdatasync, per iteration: what K commits
//                              cost at least when they share one sync.
//                              Baseline.
//   journal_commit/K/lz4       K committers each keep one record committed
//                              at all times (a finished one commits the
//                              next at once), so commits queue while one
//                              is in flight and merge; one iteration = one
//                              completed commit. lz4 0/1: journal created
//                              with QOV_JOURNAL_LZ4 "0" or "1".
//
// Counters: commits per second; raw_B (record bytes per commit) and
// file_B (journal bytes written per commit: sectors, padding, compression).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/bench_common.h"
#include "stor/journal.h"
#include "qov_io/co_sync.h"
#include "qov_io/file.h"
#include "stor/qov_local_file.h"

namespace {

constexpr size_t kRecord = 1024;
qov_process *g_p;
std::string g_dir;

std::string record_bytes(uint32_t seed) {
  std::string s(kRecord, '\0');
  for (size_t i = 0; i < kRecord; i++) s[i] = char(i % 64 < 48 ? 'a' + (i / 16 + seed) % 26 : (i * seed) & 0xff);
  return s;
}

void raw_pwrite_fdatasync(benchmark::State &state) {
  size_t k = size_t(state.range(0));
  std::string path = g_dir + "/raw";
  int fd = qov_open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  std::string buf;
  for (size_t i = 0; i < k; i++) buf += record_bytes(uint32_t(i));
  uint64_t off = 0;
  for (auto _ : state) {
    if (qov_pwrite_all(fd, buf.data(), buf.size(), off_t(off)) < 0 || qov_fdatasync(fd) < 0) {
      state.SkipWithError("write failed");
      break;
    }
    off = (off + buf.size()) % (64u << 20);
  }
  qov_close(fd);
  unlink(path.c_str());
  state.counters["commits"] = benchmark::Counter(double(k), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["raw_B"] = double(kRecord);
  state.counters["file_B"] = double(kRecord);
}

struct committers {
  journal *j;
  std::string rec;
  uint64_t done = 0;
  bool running = true;
  qov_co_event ev;
  static void cb(journal *j, void *arg, int status, const void *, uint32_t) {
    auto *c = static_cast<committers *>(arg);
    if (status) abort();
    c->done++;
    if (c->running) {
      journal_add(j, c->rec.data(), c->rec.size(), cb, c);
      journal_commit(j);
    }
    qov_co_event_set(&c->ev);
  }
  void wait_for(uint64_t n) {
    while (done < n) {
      qov_co_event_reset(&ev);
      qov_co_event_wait(&ev);
    }
  }
};

void journal_commit_bench(benchmark::State &state) {
  size_t k = size_t(state.range(0));
  setenv("QOV_JOURNAL_LZ4", state.range(1) ? "1" : "0", 1);
  std::string path = g_dir + "/j";
  qov_local_file_mgr mgr;
  if (qov_local_file_mgr_init(&mgr, g_p, 1) < 0 || journal_create(&mgr.gio, path.c_str(), g_p, nullptr, nullptr) < 0) {
    state.SkipWithError("journal create failed");
    return;
  }
  journal *j = journal_allocate(g_p);
  journal_open(j, &mgr.gio, path.c_str(), false, 0, nullptr, nullptr);
  uint64_t start_off = j->append_off;
  committers c;
  c.j = j;
  c.rec = record_bytes(7);
  qov_co_event_init(&c.ev);
  bench_run_in_co(g_p, [&] {
    for (size_t i = 0; i < k; i++) journal_add(j, c.rec.data(), c.rec.size(), committers::cb, &c);
    journal_commit(j);
    uint64_t n = 0;
    for (auto _ : state) c.wait_for(++n);
    c.running = false;
    c.wait_for(c.done + k);  // drain: k records are always outstanding
  });
  double commits = double(c.done);
  state.counters["commits"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["raw_B"] = double(kRecord);
  state.counters["file_B"] = double(j->append_off - start_off) / commits;
  qov_co_event_fini(&c.ev);
  journal_close(j, nullptr, nullptr);
  journal_release(j);
  qov_local_file_mgr_fini(&mgr);
  unlink(path.c_str());
}

// One registered name per configuration: the reporter keeps runs by name.
const int g_registered = [] {
  for (int k : {1, 8, 64}) {
    std::string raw = "raw_pwrite_fdatasync/" + std::to_string(k);
    benchmark::RegisterBenchmark(raw.c_str(), raw_pwrite_fdatasync)->Arg(k)->UseRealTime();
    for (int lz : {0, 1}) {
      std::string name = "journal_commit/" + std::to_string(k) + "/" + std::to_string(lz);
      benchmark::RegisterBenchmark(name.c_str(), journal_commit_bench)->Args({k, lz})->UseRealTime();
    }
  }
  return 0;
}();

void print_figures(bench_reporter &rep) {
  for (int k : {1, 8, 64}) {
    const bench_result *raw = rep.find("raw_pwrite_fdatasync/" + std::to_string(k));
    for (int lz : {0, 1}) {
      std::string name = "journal_commit/" + std::to_string(k) + "/" + std::to_string(lz);
      const bench_result *jr = rep.find(name);
      if (!raw || !jr) continue;
      bench_print_figure(name.c_str(), jr->counters.at("commits"), "commits/s", raw->counters.at("commits"),
                         "commits/s");
      printf("  %s: %.0f journal bytes per commit for %zu record bytes\n", name.c_str(), jr->counters.at("file_B"),
             kRecord);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("TUVO_BENCH_DIR");
  g_dir = std::string(base && *base ? base : "/var/tmp") + "/tuvo_bench_journal.XXXXXX";
  if (!mkdtemp(g_dir.data())) return 1;
  int rc = bench_main(argc, argv, "stor_bench_journal", "1 KiB records, journal v20, 1 loop, real fsync", 4, &g_p,
                      print_figures);
  rmdir(g_dir.c_str());
  return rc;
}
