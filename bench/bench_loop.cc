// Round trip from a foreign thread through the loop, against the same
// round trip between two plain threads.
//
//   cv_pingpong      the calling thread wakes a partner thread with a
//                    mutex + condition variable and sleeps until the
//                    partner answers the same way. Baseline.
//   post_round_trip  the calling thread posts a job with qov_call_in_job
//                    and sleeps until the job, on the loop thread, answers
//                    the same way as the partner above. Only the way there
//                    differs: the loop's job queue and wake-up.
//
// The partner thread and the loop are idle between round trips, so each
// hop pays a full wake-up of the side it goes to.
#include "bench/bench_common.h"

namespace {

qov_process *g_p;

void post_answer(void *arg) { static_cast<bench_signal *>(arg)->post(); }

// The calling thread's side of one round trip through the loop. `sent`
// counts the round trips made with `reply`.
int loop_round_trip(bench_signal *reply, uint64_t *sent) {
  int rc = qov_call_in_job(g_p, post_answer, reply);
  if (rc < 0) return rc;
  reply->wait_for(++*sent);
  return 0;
}

void post_round_trip(benchmark::State &state) {
  bench_signal reply;
  uint64_t sent = 0;
  for (auto _ : state) {
    if (loop_round_trip(&reply, &sent) < 0) {
      state.SkipWithError("qov_call_in_job failed");
      break;
    }
  }
  state.counters["round_trips"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(bench_cv_pingpong_round_trip)->Name("cv_pingpong")->UseRealTime();
BENCHMARK(post_round_trip)->UseRealTime();

// Histograms only for what was selected to run (--benchmark_filter).
void print_figures(bench_reporter &rep) {
  const bench_result *base = rep.find("cv_pingpong");
  const bench_result *post = rep.find("post_round_trip");
  if (base) bench_cv_pingpong_latency();
  if (post) {
    bench_signal reply;
    uint64_t sent = 0;
    bench_print_latency("post_round_trip", BENCH_LATENCY_SAMPLES,
                        [&] { loop_round_trip(&reply, &sent); });
  }
  if (base && post)
    bench_print_figure("post_round_trip", post->ns_per_iter, "ns", base->ns_per_iter, "ns");
}

}  // namespace

int main(int argc, char **argv) {
  return bench_main(argc, argv, "bench_loop", "1 posting thread, 1 loop, idle between round trips",
                    1, &g_p, print_figures);
}
