/*
 * Exercises a metrics registry through its C API: counters, gauges and histograms with
 * per-label-value children, the text exposition from qov_stats_render, the process metrics and
 * collector callbacks. Small helpers own the registry through a unique_ptr, render it to a
 * std::string and fetch a child by label values, each recording a non-fatal failure when the call
 * does not return 0. The collector tests use a LoopTest fixture: they bind the registry to the
 * loop's process p_ and then scrape from a foreign thread, from a coroutine and from the loop
 * itself. Shared Probe atomics let those threads see a collector's progress. Teardown lets
 * collection coroutines finish before the registry is destroyed.
 */
#include "qov_stats/stats.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qov_io/coroutine.h"
#include "qov_io/process.h"
#include "platform/qov_io/testing/qov_test_loop.h"

namespace {

// Lets RegistryPtr destroy the registry with the library's own destroy call when the pointer goes
// out of scope.
struct RegistryDeleter {
  void operator()(qov_stats_registry *r) const { qov_stats_registry_destroy(r); }
};
using RegistryPtr = std::unique_ptr<qov_stats_registry, RegistryDeleter>;

// r starts as nullptr; a failed create is recorded by EXPECT_EQ and the test goes on with whatever
// pointer results.
RegistryPtr make_registry() {
  qov_stats_registry *r = nullptr;
  EXPECT_EQ(qov_stats_registry_create(&r), 0);
  return RegistryPtr(r);
}

// The rendered buffer is released with free() after copying. The strlen check proves the text is
// NUL-terminated exactly at len and holds no embedded NUL byte.
std::string render(qov_stats_registry *r) {
  char *text = nullptr;
  size_t len = 0;
  EXPECT_EQ(qov_stats_render(r, &text, &len), 0);
  std::string s(text, len);
  EXPECT_EQ(strlen(text), len);
  free(text);
  return s;
}

// Passes values.size() as the count, so an empty list addresses the single child of a metric with
// no labels.
qov_stats_child *child(qov_stats_metric *m, std::vector<const char *> values) {
  qov_stats_child *c = nullptr;
  EXPECT_EQ(qov_stats_metric_child(m, values.data(), values.size(), &c), 0);
  return c;
}

// The whole exposition of a small registry, byte for byte: escaping of help
// texts and label values, cumulative buckets with an inclusive upper bound,
// +Inf equal to _count, shortest number forms, creation order.
TEST(StatsRender, ExactExposition) {
  RegistryPtr r = make_registry();
  qov_stats_metric *reqs, *inflight, *lat, *empty;
  const char *req_err[] = {"req", "err"};
  ASSERT_EQ(qov_stats_counter_create(r.get(), "tst_reqs_total", "Requests \\ by\nkind", req_err, 2,
                                     &reqs),
            0);
  ASSERT_EQ(qov_stats_gauge_create(r.get(), "tst_inflight", "In flight", nullptr, 0, &inflight), 0);
  const char *req[] = {"req"};
  const double bounds[] = {0.0001, 1, 5};
  ASSERT_EQ(qov_stats_histogram_create(r.get(), "tst_latency_ms", "Latency", req, 1, bounds, 3, &lat),
            0);
  // A metric with labels but no children renders only its HELP and TYPE lines; the empty help
  // leaves a trailing space after the name.
  ASSERT_EQ(qov_stats_gauge_create(r.get(), "tst_unused", "", req, 1, &empty), 0);

  // Two lookups with the same label pair reach the same child, so 2 and 0.5 accumulate to the 2.5
  // expected below.
  qov_stats_counter_add(child(reqs, {"lookup", "Not found"}), 2);
  qov_stats_counter_add(child(reqs, {"a\"b\\c\nd", "Unknown error code"}), 1);
  qov_stats_counter_add(child(reqs, {"lookup", "Not found"}), 0.5);
  qov_stats_gauge_set(child(inflight, {}), 7);
  // Set to 7 and then add -9 gives the -2 expected in the output.
  qov_stats_gauge_add(child(inflight, {}), -9);
  qov_stats_child *w = child(lat, {"write"});
  // With bounds 0.0001, 1 and 5: 2^-14 ≈ 0.000061 counts in le=0.0001 (cumulative 1). 1.0 hits the
  // inclusive bound 1 (2). Both 2.5 fall in le=5 (4). 7 reaches only +Inf (5). The sum is
  // 13.00006103515625, exact in binary, so it prints in full.
  for (double v : {0.00006103515625 /* 2^-14 */, 1.0, 2.5, 2.5, 7.0}) qov_stats_histogram_observe(w, v);
  child(lat, {"read"});  // exists, never observed

  EXPECT_EQ(render(r.get()),
            "# HELP tst_reqs_total Requests \\\\ by\\nkind\n"
            "# TYPE tst_reqs_total counter\n"
            "tst_reqs_total{req=\"lookup\",err=\"Not found\"} 2.5\n"
            "tst_reqs_total{req=\"a\\\"b\\\\c\\nd\",err=\"Unknown error code\"} 1\n"
            "# HELP tst_inflight In flight\n"
            "# TYPE tst_inflight gauge\n"
            "tst_inflight -2\n"
            "# HELP tst_latency_ms Latency\n"
            "# TYPE tst_latency_ms histogram\n"
            "tst_latency_ms_bucket{req=\"write\",le=\"0.0001\"} 1\n"
            "tst_latency_ms_bucket{req=\"write\",le=\"1\"} 2\n"
            "tst_latency_ms_bucket{req=\"write\",le=\"5\"} 4\n"
            "tst_latency_ms_bucket{req=\"write\",le=\"+Inf\"} 5\n"
            "tst_latency_ms_sum{req=\"write\"} 13.00006103515625\n"
            "tst_latency_ms_count{req=\"write\"} 5\n"
            "tst_latency_ms_bucket{req=\"read\",le=\"0.0001\"} 0\n"
            "tst_latency_ms_bucket{req=\"read\",le=\"1\"} 0\n"
            "tst_latency_ms_bucket{req=\"read\",le=\"5\"} 0\n"
            "tst_latency_ms_bucket{req=\"read\",le=\"+Inf\"} 0\n"
            "tst_latency_ms_sum{req=\"read\"} 0\n"
            "tst_latency_ms_count{req=\"read\"} 0\n"
            "# HELP tst_unused \n"
            "# TYPE tst_unused gauge\n");

  // A destroyed metric leaves the exposition; the others stay.
  qov_stats_metric_destroy(lat);
  // Only the histogram's lines must vanish; the gauge's sample line is checked to show the rest
  // survives.
  std::string after = render(r.get());
  EXPECT_EQ(after.find("tst_latency_ms"), std::string::npos);
  EXPECT_NE(after.find("tst_inflight -2\n"), std::string::npos);
}

TEST(StatsRender, SpecialValues) {
  RegistryPtr r = make_registry();
  qov_stats_metric *g, *h;
  ASSERT_EQ(qov_stats_gauge_create(r.get(), "g", "", nullptr, 0, &g), 0);
  const double b[] = {1};
  ASSERT_EQ(qov_stats_histogram_create(r.get(), "h", "", nullptr, 0, b, 1, &h), 0);
  qov_stats_child *gc = child(g, {});
  qov_stats_child *hc = child(h, {});
  // With one bound, bucket index 0 is le=1 and index 1 is +Inf, so a NaN observation counts only
  // in the last one.
  qov_stats_histogram_observe(hc, NAN);  // never in a finite bucket
  EXPECT_EQ(qov_stats_histogram_bucket(hc, 0), 0u);
  EXPECT_EQ(qov_stats_histogram_bucket(hc, 1), 1u);
  // Each value is written to the gauge and its expected text looked up. Exponent forms carry a
  // sign and at least two digits (1e+21, 1e-05), 1234567 stays plain and negative zero keeps its
  // sign.
  struct {
    double v;
    const char *text;
  } cases[] = {
      {INFINITY, "g +Inf\n"}, {-INFINITY, "g -Inf\n"}, {NAN, "g NaN\n"},
      {1e21, "g 1e+21\n"},    {0.1, "g 0.1\n"},        {-0.0, "g -0\n"},
      {1e-5, "g 1e-05\n"},    {0.0001, "g 0.0001\n"}, {1234567, "g 1234567\n"},
  };
  for (const auto &c : cases) {
    qov_stats_gauge_set(gc, c.v);
    // A substring search, because the histogram h and the HELP and TYPE lines are rendered too.
    EXPECT_NE(render(r.get()).find(c.text), std::string::npos) << c.text;
  }
}

TEST(StatsCreate, RejectsBadDefinitions) {
  RegistryPtr r = make_registry();
  qov_stats_metric *m = nullptr;
  // Pre-creates "taken" as a counter so that later cases can collide with it under any kind.
  ASSERT_EQ(qov_stats_counter_create(r.get(), "taken", "", nullptr, 0, &m), 0);
  const double good[] = {1, 2}, flat[] = {1, 1}, down[] = {2, 1}, nan[] = {1, NAN},
               inf[] = {1, INFINITY};
  // The table covers the rules: names may hold colons but labels may not, "__" label prefixes are
  // reserved, and "le" is refused only on histograms. Bounds must be finite and strictly rising,
  // and no bounds at all is accepted.
  struct {
    const char *what;
    int kind;
    const char *name;
    std::vector<const char *> labels;
    const double *bounds;
    size_t nbounds;
    int rc;
  } cases[] = {
      {"fine, with a colon", QOV_STATS_GAUGE, "ns:sub_total", {"a", "b_2"}, nullptr, 0, 0},
      {"name taken", QOV_STATS_GAUGE, "taken", {}, nullptr, 0, -EEXIST},
      {"name taken by another kind", QOV_STATS_HISTOGRAM, "taken", {}, good, 2, -EEXIST},
      {"empty name", QOV_STATS_COUNTER, "", {}, nullptr, 0, -EINVAL},
      {"name starts with a digit", QOV_STATS_COUNTER, "1abc", {}, nullptr, 0, -EINVAL},
      {"dash in name", QOV_STATS_COUNTER, "a-b", {}, nullptr, 0, -EINVAL},
      {"colon in label", QOV_STATS_COUNTER, "c1", {"a:b"}, nullptr, 0, -EINVAL},
      {"reserved label", QOV_STATS_COUNTER, "c2", {"__name"}, nullptr, 0, -EINVAL},
      {"duplicate label", QOV_STATS_COUNTER, "c3", {"x", "x"}, nullptr, 0, -EINVAL},
      {"le on a histogram", QOV_STATS_HISTOGRAM, "h1", {"le"}, good, 2, -EINVAL},
      {"le on a gauge is fine", QOV_STATS_GAUGE, "g1", {"le"}, nullptr, 0, 0},
      {"equal bounds", QOV_STATS_HISTOGRAM, "h2", {}, flat, 2, -EINVAL},
      {"falling bounds", QOV_STATS_HISTOGRAM, "h3", {}, down, 2, -EINVAL},
      {"NaN bound", QOV_STATS_HISTOGRAM, "h4", {}, nan, 2, -EINVAL},
      {"infinite bound", QOV_STATS_HISTOGRAM, "h5", {}, inf, 2, -EINVAL},
      {"no bounds: +Inf only", QOV_STATS_HISTOGRAM, "h6", {}, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    int rc;
    // An empty label list is passed as nullptr, the way the other tests pass no labels.
    const char *const *labels = c.labels.empty() ? nullptr : c.labels.data();
    if (c.kind == QOV_STATS_COUNTER)
      rc = qov_stats_counter_create(r.get(), c.name, "", labels, c.labels.size(), &m);
    else if (c.kind == QOV_STATS_GAUGE)
      rc = qov_stats_gauge_create(r.get(), c.name, "", labels, c.labels.size(), &m);
    else
      rc = qov_stats_histogram_create(r.get(), c.name, "", labels, c.labels.size(), c.bounds,
                                      c.nbounds, &m);
    // m is overwritten by each successful case; the metrics stay owned by the registry.
    EXPECT_EQ(rc, c.rc) << c.what;
  }
}

TEST(StatsChildren, LookupAndCounterRules) {
  RegistryPtr r = make_registry();
  qov_stats_metric *m;
  const char *labels[] = {"req", "err"};
  ASSERT_EQ(qov_stats_counter_create(r.get(), "c_total", "", labels, 2, &m), 0);
  qov_stats_child *a = child(m, {"x", "y"});
  // Equal label values return the same child pointer; any other values give a distinct child.
  EXPECT_EQ(child(m, {"x", "y"}), a);
  EXPECT_NE(child(m, {"x", "z"}), a);
  EXPECT_NE(child(m, {"xy", ""}), a);  // values are compared whole, not joined

  qov_stats_child *c = nullptr;
  const char *one[] = {"x"};
  const char *with_null[] = {"x", nullptr};
  // Rejected in turn: too few values, a null value and no values at all for a two-label metric.
  EXPECT_EQ(qov_stats_metric_child(m, one, 1, &c), -EINVAL);
  EXPECT_EQ(qov_stats_metric_child(m, with_null, 2, &c), -EINVAL);
  EXPECT_EQ(qov_stats_metric_child(m, nullptr, 0, &c), -EINVAL);

  // Only the +3 is kept; the negative and NaN additions are ignored, so the value stays 3.
  qov_stats_counter_add(a, 3);
  qov_stats_counter_add(a, -1);   // a counter never goes down
  qov_stats_counter_add(a, NAN);  // nor turns into NaN
  EXPECT_EQ(qov_stats_child_value(a), 3);
}

// Updates from many threads at once lose nothing.
TEST(StatsChildren, ConcurrentUpdates) {
  RegistryPtr r = make_registry();
  qov_stats_metric *cm, *gm, *hm;
  ASSERT_EQ(qov_stats_counter_create(r.get(), "c", "", nullptr, 0, &cm), 0);
  ASSERT_EQ(qov_stats_gauge_create(r.get(), "g", "", nullptr, 0, &gm), 0);
  const double b[] = {10};
  ASSERT_EQ(qov_stats_histogram_create(r.get(), "h", "", nullptr, 0, b, 1, &hm), 0);
  qov_stats_child *c = child(cm, {}), *g = child(gm, {}), *h = child(hm, {});
  // 8 threads × 20000 iterations = 160000 updates of each metric.
  const int kThreads = 8, kIters = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kIters; i++) {
        qov_stats_counter_add(c, 1);
        // Odd threads add 1 and even threads subtract 1; four of each cancel out to 0.
        qov_stats_gauge_add(g, (t & 1) ? 1 : -1);
        // Even i observes 1 (inside the bound 10) and odd i observes 20 (above it). So bucket 0
        // holds 80000, +Inf holds all 160000, and the sum is 8 × 10000 × (1 + 20) = 1680000.
        qov_stats_histogram_observe(h, i & 1 ? 20 : 1);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(qov_stats_child_value(c), kThreads * kIters);
  EXPECT_EQ(qov_stats_child_value(g), 0);
  EXPECT_EQ(qov_stats_histogram_bucket(h, 0), uint64_t(kThreads * kIters / 2));
  EXPECT_EQ(qov_stats_histogram_bucket(h, 1), uint64_t(kThreads * kIters));
  // For a histogram child, qov_stats_child_value is compared with the sum of its observations.
  EXPECT_EQ(qov_stats_child_value(h), kThreads * (kIters / 2) * 21.0);
}

TEST(StatsProcess, StandardMetrics) {
  RegistryPtr r = make_registry();
  ASSERT_EQ(qov_stats_enable_process_metrics(r.get()), 0);
  // A second enable must also succeed, returning 0.
  ASSERT_EQ(qov_stats_enable_process_metrics(r.get()), 0);  // once is enough
  ASSERT_EQ(qov_stats_collect(r.get(), 1000), 0);
  std::string text = render(r.get());
  auto value = [&](const std::string &name) {
    // Searching for "\n" + name + " " matches only the sample line, since HELP and TYPE lines
    // start with "# ". The number begins name.size() + 2 bytes after the newline; a missing metric
    // is recorded and gives -1.
    size_t at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? -1.0 : strtod(text.c_str() + at + name.size() + 2, nullptr);
  };
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_open_fds"), 3);  // at least the standard three
  double start = value("process_start_time_seconds");
  double now = double(time(nullptr));
  EXPECT_LE(start, now + 1);
  // The start time must lie between a day ago and one second from now.
  EXPECT_GT(start, now - 24 * 3600);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);

  // A name already taken is reported, and nothing is half made.
  RegistryPtr r2 = make_registry();
  qov_stats_metric *m;
  ASSERT_EQ(qov_stats_gauge_create(r2.get(), "process_open_fds", "", nullptr, 0, &m), 0);
  // A preexisting process_open_fds makes enabling fail, and the exact render below proves no other
  // process metric was left behind.
  EXPECT_EQ(qov_stats_enable_process_metrics(r2.get()), -EEXIST);
  EXPECT_EQ(render(r2.get()), "# HELP process_open_fds \n# TYPE process_open_fds gauge\n");
}

// ---- Collectors -------------------------------------------------------------

class StatsCollectors : public LoopTest {
 protected:
  // Waits until only the test's own coroutine remains before destroying the registry, then tears
  // down the loop last.
  void TearDown() override {
    // A collection coroutine frees itself just after it reports; let it.
    InLoop([&] {
      while (qov_co_count(p_) > 1) qov_co_yield();  // 1: this thread
    });
    reg_.reset();
    LoopTest::TearDown();
  }
  // Each test gets a fresh registry, created before the fixture's SetUp runs.
  RegistryPtr reg_ = make_registry();
};

// Shared between the test thread, a scraping thread and the loop, hence atomics. on_loop starts
// true and is only ever cleared.
struct Probe {
  qov_process *p = nullptr;
  std::atomic<int> runs{0};
  std::atomic<bool> on_loop{true};
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false}, finished{false};
};

// Counts each run and clears on_loop when a bound process is set but the call is not on its loop
// thread.
void probe_collect(void *arg) {
  auto *pr = static_cast<Probe *>(arg);
  if (pr->p && !qov_process_on_loop_thread(pr->p)) pr->on_loop = false;
  pr->runs++;
}

// Yields on the loop until released, as a collector that walks many
// objects does.
void slow_collect(void *arg) {
  // After release, finished is set only after two more resumptions: one to leave the loop and one
  // past the extra yield. A true finished thus proves the caller waited for the collector.
  auto *pr = static_cast<Probe *>(arg);
  pr->entered = true;
  while (!pr->release) qov_co_yield();
  qov_co_yield();
  pr->finished = true;
}

TEST_F(StatsCollectors, RunOnTheBoundLoop) {
  Probe a, b;
  // Both probes check against the fixture's loop process, to which the registry is bound next.
  a.p = b.p = p_;
  qov_stats_registry_set_process(reg_.get(), p_);
  ASSERT_EQ(qov_stats_collector_add(reg_.get(), probe_collect, &a), 0);
  ASSERT_EQ(qov_stats_collector_add(reg_.get(), probe_collect, &b), 0);
  // The same function with the same argument is a duplicate; b differs only in its argument and
  // was accepted.
  EXPECT_EQ(qov_stats_collector_add(reg_.get(), probe_collect, &a), -EEXIST);

  // Called from the test thread, so the collectors must be run on the bound loop and waited for.
  ASSERT_EQ(qov_stats_collect(reg_.get(), 5000), 0);  // from this foreign thread
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(b.runs, 1);
  EXPECT_TRUE(a.on_loop) << "collector ran off the loop";

  ASSERT_EQ(qov_stats_collector_remove(reg_.get(), probe_collect, &a), 0);
  // Removing an already removed pair reports -ENOENT.
  EXPECT_EQ(qov_stats_collector_remove(reg_.get(), probe_collect, &a), -ENOENT);
  // The same collection from a coroutine on the loop; only b is still registered, so only b.runs
  // grows.
  EXPECT_EQ(RunCo([&] { return qov_stats_collect(reg_.get(), 5000); }), 0);  // in a coroutine
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(b.runs, 2);
  EXPECT_TRUE(b.on_loop);
}

// Removing a collector while it runs waits until it has returned, so the
// caller may free what the collector reads as soon as remove returns.
TEST_F(StatsCollectors, RemoveWaitsForARunningCollector) {
  Probe pr;
  qov_stats_registry_set_process(reg_.get(), p_);
  ASSERT_EQ(qov_stats_collector_add(reg_.get(), slow_collect, &pr), 0);
  // The scrape runs on its own thread and suspends inside slow_collect on the loop.
  std::thread scraper([&] { EXPECT_EQ(qov_stats_collect(reg_.get(), 10000), 0); });
  InLoop([&] {
    while (!pr.entered) qov_co_yield();
    pr.release = true;
    // The collector has not run since the release; remove must let it.
    EXPECT_EQ(qov_stats_collector_remove(reg_.get(), slow_collect, &pr), 0);
    EXPECT_TRUE(pr.finished);
  });
  scraper.join();
}

// Collections never overlap: a second one waits for the first, which may
// be suspended inside a collector.
TEST_F(StatsCollectors, CollectionsDoNotOverlap) {
  Probe slow, count;
  qov_stats_registry_set_process(reg_.get(), p_);
  ASSERT_EQ(qov_stats_collector_add(reg_.get(), slow_collect, &slow), 0);
  ASSERT_EQ(qov_stats_collector_add(reg_.get(), probe_collect, &count), 0);
  std::thread first([&] { EXPECT_EQ(qov_stats_collect(reg_.get(), 10000), 0); });
  InLoop([&] {
    while (!slow.entered) qov_co_yield();
    slow.release = true;
    // In the loop's context: runs here, after the suspended one ends.
    EXPECT_EQ(qov_stats_collect(reg_.get(), 0), 0);
    EXPECT_TRUE(slow.finished);
    EXPECT_EQ(count.runs, 2);
  });
  first.join();
}

// Unbound registries run their collectors on the collecting thread.
TEST(StatsCollectorsUnbound, RunInTheCaller) {
  RegistryPtr r = make_registry();
  Probe pr;
  ASSERT_EQ(qov_stats_collector_add(r.get(), probe_collect, &pr), 0);
  // No process is bound and pr.p is null, so the collector runs directly in this call and the
  // loop-thread check is skipped.
  ASSERT_EQ(qov_stats_collect(r.get(), 0), 0);
  EXPECT_EQ(pr.runs, 1);
}

}  // namespace
