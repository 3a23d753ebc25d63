// Cost of a coroutine switch on the loop, against a bare fiber switch.
//
//   fiber_switch        two boost.context fibers resuming each other, no
//                       loop: the floor of any switch. Baseline.
//   co_yield_pingpong   two coroutines on one loop taking turns with
//                       qov_co_yield: each yield posts the caller back to the
//                       loop, switches out to the loop and the loop resumes
//                       the other one.
//   co_yield_self       one coroutine yielding with nobody else ready: out
//                       to the loop and straight back in (two fiber
//                       switches and a loop turn per yield).
//
// The first two count time per switch (one side handing over to the
// other); the last time per yield. No latency histogram: a switch takes
// nanoseconds, less than reading the clock around it.
#include <boost/context/fiber.hpp>

#include "bench/bench_common.h"

namespace bctx = boost::context;

namespace {

qov_process *g_p;

// One iteration: this context resumes the fiber and the fiber resumes this
// context back, two switches.
void fiber_switch(benchmark::State &state) {
  bool stop = false;
  bctx::fiber other{[&stop](bctx::fiber &&back) {
    while (!stop) back = std::move(back).resume();
    return std::move(back);
  }};
  for (auto _ : state) other = std::move(other).resume();
  stop = true;
  other = std::move(other).resume();  // lets it return
  state.counters["switches"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate);
}

struct pingpong_partner {
  bool stop = false;
  static int run(void *arg) {
    auto *pp = static_cast<pingpong_partner *>(arg);
    while (!pp->stop) qov_co_yield();
    return 0;
  }
};

// One iteration: this coroutine yields to its partner, which yields back,
// two switches. The timed loop runs in the first coroutine.
void co_yield_pingpong(benchmark::State &state) {
  int rc = bench_run_in_co(g_p, [&] {
    pingpong_partner pp;
    qov_co *partner = nullptr;
    int rc = qov_co_create(g_p, pingpong_partner::run, &pp, nullptr, &partner);
    if (rc < 0) {
      state.SkipWithError("qov_co_create failed");
      return;
    }
    qov_co_yield();  // the partner starts and is in its yield loop
    for (auto _ : state) qov_co_yield();
    pp.stop = true;
    qov_co_join(partner);
  });
  if (rc < 0) state.SkipWithError("qov_co_spawn failed");
  state.counters["switches"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate);
}

void co_yield_self(benchmark::State &state) {
  int rc = bench_run_in_co(g_p, [&] {
    for (auto _ : state) qov_co_yield();
  });
  if (rc < 0) state.SkipWithError("qov_co_spawn failed");
  state.counters["yields"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(fiber_switch)->UseRealTime();
BENCHMARK(co_yield_pingpong)->UseRealTime();
BENCHMARK(co_yield_self)->UseRealTime();

void print_figures(bench_reporter &rep) {
  const bench_result *base = rep.find("fiber_switch");
  const bench_result *pingpong = rep.find("co_yield_pingpong");
  const bench_result *self = rep.find("co_yield_self");
  if (!base) return;
  double base_ns = base->ns_per_iter / 2;
  if (pingpong)
    bench_print_figure("co_yield_pingpong_switch", pingpong->ns_per_iter / 2, "ns/switch", base_ns,
                       "ns/switch");
  if (self)
    bench_print_figure("co_yield_self", self->ns_per_iter, "ns/yield", base_ns, "ns/switch");
}

}  // namespace

int main(int argc, char **argv) {
  return bench_main(argc, argv, "bench_coroutine",
                    "2 coroutines ping-pong, 1 coroutine self-yield, 1 loop", 1, &g_p,
                    print_figures);
}
