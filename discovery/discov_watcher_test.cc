// The service watcher against the stand-in service (a child process): the
// first load, changes, a store that compacts or truncates its change list
// under a waiting watch, a reload that finds nothing newer, stopping while
// the service is unreachable.
#include "discovery/discov_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discov_stats.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "qov_io/alloc.h"
#include "qov_io/co_sync.h"
#include "qov_io/time.h"
#include "qov_stats/stats.h"
#include "discovery/discov_test_fixture.h"

namespace {

std::vector<std::string> ids(const discov_svc_map *m) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < m->count; i++) v.push_back(m->records[i].instance_id);
  std::sort(v.begin(), v.end());
  return v;
}

struct snapshot {
  std::vector<std::string> ids;
  uint64_t generation;
};

class WatcherTest : public DiscovStoreTest {
 protected:
  void SetUp() override {
    DiscovStoreTest::SetUp();
    qov_co_event_init(&changed_);
  }

  void TearDown() override {
    InLoop([&] { discov_co_stop_watching(w_); });
    qov_co_event_fini(&changed_);
    DiscovStoreTest::TearDown();
  }

  // Records the current map at every callback; runs `on_call` (with the
  // callback's number, from 1) first.
  static void OnChange(void *arg) {
    auto *t = static_cast<WatcherTest *>(arg);
    if (t->on_call_) t->on_call_(unsigned(t->calls_.size()) + 1);
    discov_svc_map *m = discov_get_curr_svc_map(t->w_);
    ASSERT_NE(m, nullptr);
    t->calls_.push_back({ids(m), m->generation});
    discov_svc_map_put(m);
    qov_co_event_set(&t->changed_);
  }

  void Start() {
    InLoop([&] {
      ASSERT_EQ(discov_co_start_watching(d_, OnChange, this, &w_), 0);
      EXPECT_EQ(discov_get_curr_svc_map(w_), nullptr) << "nothing before the first load";
    });
  }

  // Waits until `n` callbacks have been made (at most 5 s); false when
  // they were not.
  bool WaitCalls(size_t n) {
    InLoop([&] {
      uint32_t ms = 5000;
      while (calls_.size() < n && qov_co_event_timedwait(&changed_, &ms) == 0) qov_co_event_reset(&changed_);
    });
    return calls_.size() >= n;
  }

  int Register(const char *id) {
    discov_svc s;
    discov_svc_init(&s);
    s.name = qov_strdup("x");
    s.instance_id = qov_strdup(id);
    s.host_id = 0xa1;
    s.addr = qov_strdup("10.0.0.1");
    int rc = discov_co_register_svc(d_, &s);
    discov_svc_fini(&s);
    return rc;
  }

  dsc_co_watcher *w_ = nullptr;
  qov_co_event changed_{};
  std::function<void(unsigned)> on_call_;
  std::vector<snapshot> calls_;
};

}  // namespace

TEST_F(WatcherTest, FollowsChangesAndKeepsOldMapsValid) {
  InLoop([&] { ASSERT_EQ(Register("-hidden"), 0) << "never listed, never watched"; });
  Start();
  ASSERT_TRUE(WaitCalls(1));
  EXPECT_TRUE(calls_[0].ids.empty()) << "an empty namespace is still one callback";
  EXPECT_GT(calls_[0].generation, 0u);

  InLoop([&] { ASSERT_EQ(Register("a"), 0); });
  ASSERT_TRUE(WaitCalls(2));
  EXPECT_EQ(calls_[1].ids, std::vector<std::string>{"a"});
  discov_svc_map *held = discov_get_curr_svc_map(w_);

  InLoop([&] {
    ASSERT_EQ(Register("b"), 0);
    ASSERT_EQ(discov_co_unregister_svc(d_, "a", nullptr), 0);
  });
  // The two changes may come as one reload or two; the last one shows both.
  for (size_t n = 3; calls_.back().ids != std::vector<std::string>{"b"}; n++)
    ASSERT_TRUE(WaitCalls(n)) << "callback " << n << " never came";
  for (size_t i = 1; i < calls_.size(); i++)
    EXPECT_GT(calls_[i].generation, calls_[i - 1].generation) << "callback " << i + 1;
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(ids(held), std::vector<std::string>{"a"}) << "a map taken earlier stays as it was";
  discov_svc_map_put(held);
}

// The watch the watcher waits in ends with a status that asks for a full
// read (the store compacted its history past the watched generation, or
// more changed than one reply lists). A watcher that polled again from the
// same generation would never see the change.
TEST_F(WatcherTest, ReloadsWhenTheStoreCannotListTheChanges) {
  struct {
    const char *what;
    const char *setup;                   // control before the start
    std::vector<const char *> changes;   // registered in the first callback
    const char *after;                   // control after the changes
  } cases[] = {
      {"store compacted past the watched generation (203)", nullptr, {"b"}, "compact"},
      {"more changes than one reply (flag more)", "watch-cap 1", {"b", "c"}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    InLoop([&] { ASSERT_EQ(Register("a"), 0); });
    if (c.setup) {
      ASSERT_EQ(kv_.Control(c.setup), "ok");
    }
    on_call_ = [&](unsigned n) {
      if (n != 1) return;
      for (const char *id : c.changes) ASSERT_EQ(Register(id), 0);
      if (c.after) {
        ASSERT_EQ(kv_.Control(c.after), "ok");
      }
    };
    Start();
    ASSERT_TRUE(WaitCalls(2));
    std::vector<std::string> want = {"a"};
    want.insert(want.end(), c.changes.begin(), c.changes.end());
    EXPECT_EQ(calls_[1].ids, want);
    // Reset for the next case.
    InLoop([&] {
      discov_co_stop_watching(w_);
      w_ = nullptr;
      for (const std::string &id : want) ASSERT_EQ(discov_co_unregister_svc(d_, id.c_str(), nullptr), 0);
    });
    ASSERT_EQ(kv_.Control("watch-cap 0"), "ok");
    on_call_ = nullptr;
    calls_.clear();
  }
}

namespace {

std::string render(qov_stats_registry *reg) {
  char *text = nullptr;
  size_t len = 0;
  if (qov_stats_render(reg, &text, &len) < 0) return "";
  std::string s(text, len);
  free(text);
  return s;
}

// Waits (at most 5 s) until the metrics show `want`.
void wait_metric(qov_stats_registry *reg, const std::string &want) {
  uint64_t t0 = qov_time_mono_us();
  while (render(reg).find(want + "\n") == std::string::npos && qov_time_mono_us() - t0 < 5000000) qov_co_yield();
}

}  // namespace

// A watch that times out polls again from the same generation, without a
// reload; a reload that finds no newer generation than the current map
// installs nothing and calls nobody. The metrics tell when the watcher has
// got that far.
TEST_F(WatcherTest, TimeoutsPollAgainAndAReloadWithoutNewsIsIgnored) {
  qov_stats_registry *reg;
  ASSERT_EQ(qov_stats_registry_create(&reg), 0);
  discov_set_stats_registry(d_, reg);
  // Set in the callbacks, so that they hit the watches right after them.
  on_call_ = [&](unsigned n) {
    // Two timeouts after the first callback, a failure (reload) after the
    // second.
    const char *ctl = n == 1 ? "inject 5 13 2" : n == 2 ? "inject 5 29 1" : nullptr;
    if (ctl) {
      EXPECT_EQ(kv_.Control(ctl), "ok");
    }
  };
  Start();
  ASSERT_TRUE(WaitCalls(1));
  // Watches 1 and 2 time out, watch 3 waits.
  InLoop([&] { wait_metric(reg, "discov_op_total{operation=\"watch_svc_map\"} 3"); });
  std::string text = render(reg);
  EXPECT_NE(text.find("discov_watcher_timeouts 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("discov_op_total{operation=\"get_svc_map\"} 1\n"), std::string::npos)
      << "a timeout reloaded\n" << text;

  // Watch 3 sees "a": reload, callback 2; watch 4 fails: reload at the same
  // generation, nothing installed; watch 5 waits.
  InLoop([&] { ASSERT_EQ(Register("a"), 0); });
  ASSERT_TRUE(WaitCalls(2));
  EXPECT_EQ(calls_[1].ids, std::vector<std::string>{"a"});
  InLoop([&] { wait_metric(reg, "discov_op_total{operation=\"watch_svc_map\"} 5"); });
  text = render(reg);
  EXPECT_NE(text.find("discov_op_total{operation=\"get_svc_map\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("discov_watcher_updates 2\n"), std::string::npos) << "a reload without news was installed\n"
                                                                         << text;
  EXPECT_NE(text.find("discov_watchers_active 1\n"), std::string::npos) << text;
  EXPECT_EQ(calls_.size(), 2u);

  InLoop([&] { ASSERT_EQ(Register("b"), 0); });
  ASSERT_TRUE(WaitCalls(3));
  EXPECT_EQ(calls_[2].ids, (std::vector<std::string>{"a", "b"}));
  InLoop([&] {
    discov_co_stop_watching(w_);
    w_ = nullptr;
  });
  EXPECT_NE(render(reg).find("discov_watchers_active 0\n"), std::string::npos);
  discov_stats_destroy();
  qov_stats_registry_destroy(reg);
}

// While the service is unreachable nothing is called back, and a stop
// during the pause between loads (or a load waiting for the connection)
// returns at once.
TEST_F(WatcherTest, StopsPromptlyWhileTheServiceIsUnreachable) {
  kv_.Stop();
  Start();
  InLoop([&] {
    // Let the first load start and wait for the connection.
    uint32_t ms = 200;
    EXPECT_EQ(qov_co_event_timedwait(&changed_, &ms), -ETIMEDOUT);
    uint64_t t0 = qov_time_mono_us();
    discov_co_stop_watching(w_);
    w_ = nullptr;
    EXPECT_LT(qov_time_mono_us() - t0, 1000000u) << "the stop waited for the load";
  });
  EXPECT_TRUE(calls_.empty());
}
