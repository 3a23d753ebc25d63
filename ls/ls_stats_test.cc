// Metrics of the lock server: which series a request touches, the
// latency's unit, nothing before the start, and the endpoint's port file.
#include "ls/ls_stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/tuvo_ls_proto.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_stats/stats.h"

namespace {

// Each test gets a fresh registry rooted in its own temporary run directory, so the port file
// lands under that directory at ls/share1/.prometheus_listen.
class LsStatsTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(ls_statistics_create(p_, dir_.path().c_str(), "share1", &s_), 0);
  }
  void TearDown() override {
    ls_statistics_destroy(s_);
    LoopTest::TearDown();
  }
  // Renders the whole registry as text; the buffer is freed here, so callers keep only the copy.
  std::string Render() {
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(qov_stats_render(ls_statistics_registry(s_), &text, &len), 0);
    std::string out(text ? text : "", len);
    free(text);
    return out;
  }
  // Requiring the trailing newline matches a whole line, so "ls_nr_pending 5" does not match a
  // longer value such as 50.
  bool Has(const std::string &line) { return Render().find(line + "\n") != std::string::npos; }

  QovTmpDir dir_;
  ls_stats *s_ = nullptr;
};

TEST_F(LsStatsTest, RequestsCountByKind) {
  // Before the start both updates return at once: the pending gauge never rose nor fell, and the
  // lock total stays 0.
  ls_stat_msg(s_, LS_LOCK_REQ);  // before the start: nothing
  ls_observe_msg(s_, LS_LOCK_REQ, 2, 100);
  EXPECT_TRUE(Has("ls_req_total{req=\"lock\"} 0")) << Render();
  EXPECT_TRUE(Has("ls_nr_pending 0"));

  ASSERT_EQ(RunCo([&] { return ls_statistics_start(s_); }), 0);
  // The started endpoint publishes its bound port under run_base/ls/run_instance.
  std::ifstream port_file(dir_.path("ls/share1/.prometheus_listen"));
  int port = 0;
  port_file >> port;
  EXPECT_GT(port, 0) << "the endpoint's port, published";

  struct {
    uint32_t type, error;
    uint64_t latency_us;
  } reqs[] = {
      {LS_NULL_REQ, 0, 10},             // pending only
      {LS_LOCK_REQ, 2, 100},            // refused by its handler
      {LS_LOCK_REQ, 0, 2500},           // 2.5 ms: the 5 ms bucket
      {CTRL_SEARCH_BRLOCKS_REQ, 0, 7},  // no kind
      {LS_FREE_ALL_REQ, 0, 1},
  };
  // Five requests through the gate raise the gauge to 5; their five replies bring it back to 0,
  // including the null and control ones that have no kind series.
  for (auto &r : reqs) ls_stat_msg(s_, r.type);
  EXPECT_TRUE(Has("ls_nr_pending 5"));
  for (auto &r : reqs) ls_observe_msg(s_, r.type, r.error, r.latency_us);
  std::string text = Render();
  // Lock: two replies, one with transport error 2; latencies of 0.1 and 2.5 ms fall at or below 1
  // and 5, so the 1 bucket holds 1, the 5 bucket holds 2, and the sum is 2.6.
  for (const char *line : {
           "ls_nr_pending 0",
           "ls_req_total{req=\"null_req\"} 0",
           "ls_req_total{req=\"lock\"} 2",
           "ls_error_total{req=\"lock\"} 1",
           "ls_req_total{req=\"free_all\"} 1",
           "ls_error_total{req=\"free_all\"} 0",
           "ls_req_latency_ms_bucket{req=\"lock\",le=\"1\"} 1",
           "ls_req_latency_ms_bucket{req=\"lock\",le=\"5\"} 2",
           "ls_req_latency_ms_sum{req=\"lock\"} 2.6",
       }) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  // null_req has no latency series; the control requests touch no `req` series.
  EXPECT_EQ(text.find("ls_req_latency_ms_count{req=\"null_req\"}"), std::string::npos);
  EXPECT_EQ(text.find("req=\"ctrl"), std::string::npos);
  ls_statistics_stop(s_);
}

// Every request type maps to its index in kReqNames; the granted request, the control types and 0
// all map to 10.
TEST_F(LsStatsTest, KindsOfTheMessageTypes) {
  struct {
    uint32_t type, kind;
  } cases[] = {{LS_NULL_REQ, 0},      {LS_TEST_REQ, 1},    {LS_LOCK_REQ, 2},          {LS_BLOCKING_LOCK_REQ, 3},
               {LS_CANCEL_REQ, 4},    {LS_UNLOCK_REQ, 5},  {LS_SHARE_REQ, 6},         {LS_UNSHARE_REQ, 7},
               {LS_FREE_ALL_REQ, 8},  {LS_GRANTED_RES, 9}, {LS_GRANTED_REQ, 10},      {CTRL_SEARCH_BRLOCKS_REQ, 10},
               {LS_CTRL_REMOVE_BRLOCK_REQ, 10}, {0, 10}};
  for (auto &c : cases) EXPECT_EQ(ls_req_prometheus_type(c.type), c.kind) << c.type;
}

}  // namespace
