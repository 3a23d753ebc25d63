// Round trip of a coroutine from the loop to a file-job thread and back
// (qov_co_migrate_to_thread, then qov_co_migrate_from_thread), alone and
// with many at once, against two plain threads handing a turn back and
// forth.
//
//   cv_pingpong          mutex + condition variable round trip between two
//                        threads (see bench_common.h). Baseline.
//   migrate_round_trip   one coroutine migrating out and back; nothing else
//                        runs, so each hop pays a full wake-up of the side
//                        it goes to.
//   migrate_concurrent   kCoroutines coroutines doing kRounds round trips
//                        each per iteration, on a process with kJobThreads
//                        file-job threads; counts round trips per second.
//
// All three run on the same process, so the single round trip also sees
// kJobThreads threads waiting on the job queue. The timed loops of the
// migrate_* benchmarks run on the loop thread, so their CPU column is the
// loop thread's CPU time: how close the loop is to being the bottleneck.
#include "bench/bench_common.h"

namespace {

constexpr unsigned kJobThreads = 64;
constexpr unsigned kCoroutines = 64;
constexpr int kRounds = 256;

qov_process *g_p;

// One round trip; runs in a coroutine on the loop and returns there.
int migrate_round_trip_once() {
  int rc = qov_co_migrate_to_thread(nullptr);
  if (rc < 0) return rc;
  return qov_co_migrate_from_thread();
}

int migrate_rounds(void *) {
  for (int i = 0; i < kRounds; i++) {
    int rc = migrate_round_trip_once();
    if (rc < 0) return rc;
  }
  return 0;
}

void migrate_round_trip(benchmark::State &state) {
  int rc = bench_run_in_co(g_p, [&] {
    for (auto _ : state) {
      if (migrate_round_trip_once() < 0) {
        state.SkipWithError("migration failed");
        break;
      }
    }
  });
  if (rc < 0) state.SkipWithError("qov_co_spawn failed");
  state.counters["round_trips"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// One iteration: start kCoroutines coroutines of kRounds round trips each
// and join them all. The timed loop runs in a coroutine that only starts
// and joins them.
void migrate_concurrent(benchmark::State &state) {
  int rc = bench_run_in_co(g_p, [&] {
    std::vector<qov_co *> cos(kCoroutines);
    for (auto _ : state) {
      int err = 0;
      for (auto &co : cos) {
        int rc = qov_co_create(g_p, migrate_rounds, nullptr, nullptr, &co);
        if (rc < 0) err = rc, co = nullptr;
      }
      for (auto *co : cos)
        if (co && qov_co_join(co) < 0) err = -1;
      if (err) {
        state.SkipWithError("coroutine start or migration failed");
        break;
      }
    }
  });
  if (rc < 0) state.SkipWithError("qov_co_spawn failed");
  state.counters["round_trips"] =
      benchmark::Counter(kCoroutines * kRounds, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(bench_cv_pingpong_round_trip)->Name("cv_pingpong")->UseRealTime();
BENCHMARK(migrate_round_trip)->UseRealTime();
// An iteration takes a quarter of a second or so: run enough of them.
BENCHMARK(migrate_concurrent)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Histograms only for what was selected to run (--benchmark_filter).
void print_figures(bench_reporter &rep) {
  const bench_result *base = rep.find("cv_pingpong");
  const bench_result *single = rep.find("migrate_round_trip");
  const bench_result *conc = rep.find("migrate_concurrent");
  if (base) bench_cv_pingpong_latency();
  if (single) {
    int rc = bench_run_in_co(g_p, [] {
      bench_print_latency("migrate_round_trip", BENCH_LATENCY_SAMPLES, migrate_round_trip_once);
    });
    if (rc < 0) fprintf(stderr, "bench_migrate: no latency histogram: qov_co_spawn: %d\n", rc);
  }

  if (!base) return;
  double base_rate = base->counters.at("round_trips");
  if (single)
    bench_print_figure("migrate_round_trip", single->ns_per_iter, "ns", base->ns_per_iter, "ns");
  if (conc)
    bench_print_figure("migrate_concurrent_throughput", conc->counters.at("round_trips"),
                       "round_trips/s", base_rate, "round_trips/s");
  if (conc && single)
    bench_print_figure("migrate_concurrent_vs_single", conc->counters.at("round_trips"),
                       "round_trips/s", single->counters.at("round_trips"), "round_trips/s");
}

}  // namespace

int main(int argc, char **argv) {
  char config[128];
  snprintf(config, sizeof(config), "file_jobs=%u coroutines=%u rounds_per_coroutine=%d",
           kJobThreads, kCoroutines, kRounds);
  return bench_main(argc, argv, "bench_migrate", config, kJobThreads, &g_p, print_figures);
}
