// What every benchmark binary in bench/ shares: the start-up banner and
// build warning, a console reporter that keeps the runs so that each binary
// can print its figures against a baseline measured in the same run, the
// figure and latency-histogram printers, thread placement on CPUs, a way
// to run benchmark code inside a coroutine of a loop, and the plain-thread
// condition-variable ping-pong used as the baseline of the cross-thread
// round trips.
//
// Output of a binary, in order: the Google Benchmark table; one latency
// histogram per round trip that has one; then one line per figure,
//   FIGURE <name>: <value> <unit> vs baseline <value> <unit> = <ratio>x
// where ratio = value / baseline (a time: lower is better; a rate: higher).
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

// ---- Banner -------------------------------------------------------------------

// Prints what was measured where (stdout) and warns (stderr) when the
// binary was built without optimisation or with asserts: its figures then
// say little about a release.
inline void bench_print_banner(const char *binary, const char *config) {
#if !defined(__OPTIMIZE__)
  fprintf(stderr, "WARNING: %s built without optimisation; figures are not representative\n",
          binary);
#endif
#if !defined(NDEBUG)
  fprintf(stderr, "WARNING: %s built without NDEBUG (asserts on); figures are not representative\n",
          binary);
#endif
  struct utsname u {};
  uname(&u);
  printf("# %s: %s\n# machine: %ld cpus, %s %s %s, g++ %s\n", binary, config,
         sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, u.machine, __VERSION__);
  fflush(stdout);
}

// ---- Results and figures ------------------------------------------------------

// One measured benchmark: real time per iteration and its counters (rates
// already per second). With --benchmark_repetitions, the median repetition.
struct bench_result {
  double ns_per_iter = 0;
  std::map<std::string, double> counters;
};

// The console reporter, keeping every plain (non-aggregate) run by the name
// it was registered under.
class bench_reporter : public benchmark::ConsoleReporter {
 public:
  bench_reporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      bench_result b;
      b.ns_per_iter = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto &[name, c] : r.counters) b.counters[name] = c.value;
      runs_[r.run_name.function_name].push_back(b);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median repetition of benchmark `name` by time per iteration, or
  // NULL when it did not run (filtered out or failed).
  const bench_result *find(const std::string &name) {
    auto it = runs_.find(name);
    if (it == runs_.end() || it->second.empty()) return nullptr;
    auto &v = it->second;
    std::sort(v.begin(), v.end(), [](const bench_result &a, const bench_result &b) {
      return a.ns_per_iter < b.ns_per_iter;
    });
    return &v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<bench_result>> runs_;
};

inline void bench_print_figure(const char *name, double value, const char *unit, double base,
                               const char *base_unit) {
  printf("FIGURE %s: %.1f %s vs baseline %.1f %s = %.2fx\n", name, value, unit, base, base_unit,
         value / base);
}

// ---- Latency histogram ---------------------------------------------------------

// Samples per latency histogram: with round trips of tens of microseconds,
// under a second, and enough for a p99.9.
constexpr size_t BENCH_LATENCY_SAMPLES = 20000;

// Percentiles of a latency histogram, in microseconds.
struct bench_latency {
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
};

// Prints percentiles and a power-of-two histogram of `ns` (samples in
// nanoseconds, at least one; sorted here) and returns the percentiles.
inline bench_latency bench_report_latency(const char *name, std::vector<uint64_t> ns) {
  size_t n = ns.size();
  std::sort(ns.begin(), ns.end());
  auto pct = [&](double q) { return double(ns[std::min(n - 1, size_t(q * double(n)))]) / 1000.0; };
  bench_latency l{pct(0.50), pct(0.90), pct(0.99), pct(0.999), double(ns[n - 1]) / 1000.0};
  printf("latency %s (%zu samples, us): p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n", name,
         n, l.p50, l.p90, l.p99, l.p999, l.max);
  // Bucket b holds samples in [2^b, 2^(b+1)) ns.
  std::map<int, size_t> buckets;
  for (uint64_t v : ns) buckets[v ? 63 - __builtin_clzll(v) : 0]++;
  for (const auto &[b, count] : buckets) {
    int bar = int((count * 50 + n - 1) / n);
    printf("  [%8.2f, %8.2f) us %8zu %.*s\n", double(1ull << b) / 1000.0,
           double(2ull << b) / 1000.0, count, bar,
           "##################################################");
  }
  return l;
}

// Nanoseconds since an arbitrary start (steady_clock, some 20 ns a read):
// for timing single operations of microseconds.
inline uint64_t bench_now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Times `n` calls of `op` one by one and reports them as above.
template <class Op>
bench_latency bench_print_latency(const char *name, size_t n, Op &&op) {
  std::vector<uint64_t> ns(n);
  for (size_t i = 0; i < n; i++) {
    uint64_t t0 = bench_now_ns();
    op();
    ns[i] = bench_now_ns() - t0;
  }
  return bench_report_latency(name, std::move(ns));
}

// ---- CPU placement ---------------------------------------------------------------

// Pins the calling thread to `cpu`; a negative cpu leaves it alone. 0 or
// -errno.
inline int bench_pin_thread(int cpu) {
  if (cpu < 0) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return -pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Two CPUs the process may run on (the last two it is allowed), one for
// each side of a cross-thread round trip: left to itself, the scheduler
// sometimes puts both sides on one CPU, where a round trip costs two local
// context switches instead of two wake-ups of another CPU, and changes its
// mind from run to run. {-1, -1} when fewer than two are allowed.
inline std::pair<int, int> bench_cpu_pair() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 2) return {-1, -1};
  int last = -1, before = -1;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) before = last, last = c;
  return {before, last};
}

// ---- Running on a loop -------------------------------------------------------------

// Starts a process with `file_jobs` file-job threads; exits the program on
// failure (nothing can be measured without it). Free with qov_process_free.
inline qov_process *bench_start_process(unsigned file_jobs) {
  qov_process *p = nullptr;
  int rc = qov_process_alloc_(&p);
  if (rc == 0) {
    qov_process_set_file_jobs(p, file_jobs);
    rc = qov_process_start(p, "bench-evloop");
  }
  if (rc < 0) {
    fprintf(stderr, "bench: cannot start the event-loop process: %d\n", rc);
    exit(1);
  }
  return p;
}

// The main of a benchmark binary: prints the banner, starts *p with
// `file_jobs` file-job threads for the benchmarks to use, calls `setup`
// (when given; false from it ends the program with status 1, after
// `teardown`), runs the benchmarks selected on the command line with a
// bench_reporter, hands it to `figures` to print the figures, calls
// `teardown` (when given) while *p still runs, and frees *p. Returns
// main's status.
inline int bench_main(int argc, char **argv, const char *binary, const char *config,
                      unsigned file_jobs, qov_process **p,
                      const std::function<void(bench_reporter &)> &figures,
                      const std::function<bool()> &setup = nullptr,
                      const std::function<void()> &teardown = nullptr) {
  bench_print_banner(binary, config);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  *p = bench_start_process(file_jobs);
  int status = 0;
  if (!setup || setup()) {
    bench_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    figures(rep);
  } else {
    status = 1;
  }
  if (teardown) teardown();
  benchmark::Shutdown();
  qov_process_free(*p);
  *p = nullptr;
  return status;
}

// Runs `fn` on the calling thread inside the loop's context of `p` (a
// foreign thread entering the loop); nothing when the loop has ended.
inline void bench_in_loop(qov_process *p, const std::function<void()> &fn) {
  if (qov_move_to_coroutine(p) < 0) return;
  fn();
  qov_move_from_coroutine();
}

// Runs `fn` in a new coroutine of `p` and blocks the calling thread (not
// the loop's) until `fn` has returned. Benchmark code run this way keeps
// its timed loop on the loop thread: the State starts and stops its timer
// there. 0, or the error of qov_co_spawn.
inline int bench_run_in_co(qov_process *p, const std::function<void()> &fn) {
  struct call {
    const std::function<void()> *fn = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } c;
  c.fn = &fn;
  int rc = qov_co_spawn(
      p,
      [](void *arg) {
        auto *c = static_cast<call *>(arg);
        (*c->fn)();
        // Notify under the lock: once `done` is seen, `c` goes away.
        std::lock_guard lk(c->mu);
        c->done = true;
        c->cv.notify_one();
        return 0;
      },
      &c, nullptr);
  if (rc < 0) return rc;
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.done; });
  return 0;
}

// ---- RPC calls ------------------------------------------------------------------------

// Gives `req` a new transaction id of `rpc`, sends it on `ep`, waits for
// its completion (suspends), frees it and returns its error code. In a
// coroutine on the engine's loop.
inline uint32_t bench_rpc_call_and_free(qov_rpc *rpc, qov_rpc_ep *ep, qov_rpc_msg *req) {
  uint8_t xid[16];
  qov_rpc_get_new_xid(rpc, xid);
  memcpy(static_cast<char *>(req->buf) + 8, xid, 16);
  qov_co_event ev;
  qov_co_event_init(&ev);
  req->priv = &ev;
  req->complete = [](qov_rpc_msg *r) { qov_co_event_set(static_cast<qov_co_event *>(r->priv)); };
  qov_rpc_call(ep, req);
  qov_co_event_wait(&ev);
  qov_co_event_fini(&ev);
  uint32_t err = req->error;
  qov_free_msg(req);
  return err;
}

// ---- Plain-thread baseline ----------------------------------------------------------

// A counter that one thread raises and another waits on: the way plain
// threads hand each other a turn. Notifies under the lock, since a waiter
// that has seen its count may destroy the signal.
struct bench_signal {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;

  void post() {
    std::lock_guard lk(mu);
    count++;
    cv.notify_one();
  }
  void wait_for(uint64_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return count >= n; });
  }
};

// Two threads handing a turn back and forth with bench_signal: round_trip()
// wakes the partner thread and sleeps until it answers. The baseline of
// every cross-thread round trip of the loop.
class bench_cv_pingpong {
 public:
  bench_cv_pingpong() : partner_([this] { answer(); }) {}
  ~bench_cv_pingpong() {
    stop_ = true;
    request_.post();
    partner_.join();
  }
  bench_cv_pingpong(const bench_cv_pingpong &) = delete;
  bench_cv_pingpong &operator=(const bench_cv_pingpong &) = delete;

  void round_trip() {
    request_.post();
    reply_.wait_for(++sent_);
  }

 private:
  void answer() {
    for (uint64_t n = 1;; n++) {
      request_.wait_for(n);
      if (stop_) return;
      reply_.post();
    }
  }

  bench_signal request_, reply_;
  uint64_t sent_ = 0;  // caller's thread only
  std::atomic<bool> stop_{false};
  std::thread partner_;  // last: starts once the rest is built
};

// Benchmark of the baseline: one round trip per iteration.
inline void bench_cv_pingpong_round_trip(benchmark::State &state) {
  bench_cv_pingpong pp;
  for (auto _ : state) pp.round_trip();
  state.counters["round_trips"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// Latency histogram of the baseline round trip.
inline void bench_cv_pingpong_latency() {
  bench_cv_pingpong pp;
  bench_print_latency("cv_pingpong", BENCH_LATENCY_SAMPLES, [&] { pp.round_trip(); });
}
