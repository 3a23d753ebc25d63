// Change cost of the key-value stand-in with its files (kv_persist.h): a
// put must cost about the same whatever the store holds.
//
//   put/N      one unconditional put of a 100-byte value to a random key of
//              a store of N records, answered only once its record is
//              synced; checkpoints run beside it on a thread of their own,
//              as the server runs them off its loop. N = 1000 is the
//              baseline, N = 1000000 the figure (the old store rewrote its
//              whole file on every change: some 1.8 s a put at 210 MB).
//
// Counters: puts per second. Each runs a fixed number of puts once: the
// filling of a million records is not worth repeating.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "bench/bench_common.h"
#include "devcluster/kvstore/kv_persist.h"
#include "devcluster/kvstore/kv_store.h"
#include "discovery/kvstore_msg_format.h"

namespace {

constexpr size_t kValue = 100;
constexpr uint32_t kFillBatch = 10000;  // items of one filling put
qov_process *g_p;
std::string g_dir;

std::string key_of(uint64_t i) {
  char k[32];
  snprintf(k, sizeof(k), "bench/%012lu", (unsigned long)i);
  return k;
}

kv_request put_of(uint64_t first, uint32_t count, char fill) {
  kv_request rq;
  rq.op = KVSTORE_OP_PUT;
  for (uint32_t i = 0; i < count; i++) {
    kv_req_item it;
    it.key = key_of(first + i);
    it.value.assign(kValue, fill);
    rq.items.push_back(std::move(it));
  }
  return rq;
}

// Checkpoints as the server runs them: begun and ended by the store's
// owner, run on another thread while the puts go on.
class checkpointer {
 public:
  explicit checkpointer(kv_store *s) : s_(s) {}
  ~checkpointer() { finish(); }
  // After a change: ends a finished checkpoint, starts one when due.
  void poll() {
    if (c_ && done_.load()) finish();
    if (!c_ && s_->checkpoint_due() && (c_ = s_->begin_checkpoint())) {
      done_ = false;
      t_ = std::thread([this] {
        rc_ = kv_persist_run_checkpoint(c_);
        done_ = true;
      });
    }
  }
  void finish() {
    if (!c_) return;
    t_.join();
    s_->end_checkpoint(c_, rc_);
    c_ = nullptr;
  }

 private:
  kv_store *s_;
  kv_checkpoint *c_ = nullptr;
  std::thread t_;
  std::atomic<bool> done_{false};
  int rc_ = 0;
};

void put_bench(benchmark::State &state) {
  uint64_t n = uint64_t(state.range(0));
  std::string path = g_dir + "/kv" + std::to_string(n);
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directory(g_dir);
  {
    // Filling: a few large puts, then one checkpoint, so that the store
    // starts as an image of N records and an empty log.
    kv_store s(path);
    if (s.load() < 0) {
      state.SkipWithError("load failed");
      return;
    }
    kv_reply r;
    for (uint64_t first = 0; first < n; first += kFillBatch)
      s.exec(put_of(first, uint32_t(std::min<uint64_t>(kFillBatch, n - first)), 'f'), &r);
    kv_checkpoint *c = s.begin_checkpoint();
    s.end_checkpoint(c, c ? kv_persist_run_checkpoint(c) : 0);
  }
  kv_store s(path);
  if (s.load() < 0 || s.entries().size() != n) {
    state.SkipWithError("the filled store does not load");
    return;
  }
  checkpointer cp(&s);
  std::mt19937_64 rng(42);
  kv_reply r;
  uint64_t puts = 0;
  for (auto _ : state) {
    s.exec(put_of(rng() % n, 1, char('a' + puts % 26)), &r);
    cp.poll();
    puts++;
  }
  cp.finish();
  state.counters["puts"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

const int g_registered = [] {
  for (int n : {1000, 1000000}) {
    std::string name = "put/" + std::to_string(n);
    benchmark::RegisterBenchmark(name.c_str(), put_bench)->Arg(n)->UseRealTime()->Iterations(5000);
  }
  return 0;
}();

void print_figures(bench_reporter &rep) {
  const bench_result *small = rep.find("put/1000"), *large = rep.find("put/1000000");
  if (!small || !large) return;
  bench_print_figure("put/1000000", large->counters.at("puts"), "puts/s", small->counters.at("puts"), "puts/s");
}

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("TUVO_BENCH_DIR");
  g_dir = std::string(base && *base ? base : "/var/tmp") + "/tuvo_bench_kvstore." + std::to_string(getpid());
  int rc = bench_main(argc, argv, "bench_kvstore", "stand-in store, 100-byte values, one synced record a put", 1, &g_p,
                      print_figures);
  std::filesystem::remove_all(g_dir);
  return rc;
}
