// The data-server tracker against the stand-in key-value service (a child
// process): which records make the list, and when subscribers hear of it.
#include "mds/ds_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/tuvo_test_util.h"
#include "common/tuvo_tpool.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "discovery/discov.h"
#include "mds/vdisk_list.h"
#include "mds/vdisk_mgr.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "qov_io/alloc.h"

namespace {

class DsTrackerTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(kv_.Start(), 0);
    kv_.Use();
    discov_create("devc", nullptr, 1, p_, &d_);
    ds_ns_ = discov_narrow_namespace(d_, TUVO_DS_NAMESPACE);
  }

  void TearDown() override {
    InLoop([&] {
      if (t_) ds_tracker_co_destroy(t_);
      discov_destroy(ds_ns_);
      discov_destroy(d_);
    });
    KvDaemon::Unuse();
    kv_.Stop();
    LoopTest::TearDown();
  }

  // Registers a record under "tuvo/ds", or changes it in one step.
  void Put(const char *name, uint64_t host, const char *addr, uint16_t port) {
    InLoop([&] {
      discov_svc s;
      discov_svc_init(&s);
      char id[17];
      snprintf(id, sizeof id, "%016lx", (unsigned long)host);
      if (discov_co_get_svc(ds_ns_, id, &s) == 0) {
        qov_free(s.name);
        qov_free(s.addr);
      } else {
        s.instance_id = qov_strdup(id);
      }
      s.name = qov_strdup(name);
      s.host_id = host;
      s.addr = qov_strdup(addr);
      s.port = port;
      ASSERT_EQ(s.generation ? discov_co_update_svc(ds_ns_, &s) : discov_co_register_svc(ds_ns_, &s), 0);
      discov_svc_fini(&s);
    });
  }

  static void OnChange(void *arg) {
    auto *t = static_cast<DsTrackerTest *>(arg);
    tuvo_ds_list l;
    ds_tracker_get_ds_list(t->t_, &l);
    std::lock_guard<std::mutex> g(t->mu_);
    t->lists_.push_back(l);
  }

  size_t Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return lists_.size();
  }
  // Waits (at most 10 s) until `pred` holds.
  template <class P>
  bool WaitUntil(P pred) {
    for (int i = 0; i < 1000 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }
  static size_t Count(const std::string &all, const std::string &text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }

  QovTmpDir dir_;
  KvDaemon kv_{TUVO_KVSTORE_BIN, dir_.path(), "devc"};
  discov *d_ = nullptr, *ds_ns_ = nullptr;
  ds_tracker *t_ = nullptr;
  std::mutex mu_;
  std::vector<tuvo_ds_list> lists_;
};

}  // namespace

// Records named "ds" with a dotted IPv4 address make the list, sorted by
// host id; a host name or an IPv6 address is left out with a warning, a
// record of another name silently. A change that leaves the list as it was
// calls nobody; a changed port calls every subscriber.
TEST_F(DsTrackerTest, ListFromDiscovery) {
  Put("ds", 0xc, "10.0.0.3", 30720);
  Put("ds", 0xa, "10.0.0.1", 30720);
  Put("ds", 0xb, "ds-b.example", 30720);
  Put("ds", 0xe, "::1", 30720);
  Put("ds2", 0xd, "10.0.0.4", 30720);
  TuvoLogCapture log(QOV_LOG_WARN);
  InLoop([&] { ASSERT_EQ(ds_tracker_co_create(d_, &t_), 0); });
  ds_tracker_sub *sub1 = ds_tracker_subscribe(t_, this, OnChange);
  int second = 0;
  ds_tracker_sub *sub2 = ds_tracker_subscribe(t_, &second, [](void *c) { ++*static_cast<int *>(c); });
  ASSERT_TRUE(WaitUntil([&] { return Calls() == 1; }));
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(lists_[0].entries.size(), 2u);
    EXPECT_EQ(lists_[0].entries[0].host_id, 0xau);
    EXPECT_EQ(lists_[0].entries[0].ip, 0x0a000001u);
    EXPECT_EQ(lists_[0].entries[1].host_id, 0xcu);
  }
  EXPECT_TRUE(log.contains("Failed to parse address \"ds-b.example\", ignoring DS on host 000000000000000b"))
      << log.all();
  EXPECT_TRUE(log.contains("Failed to parse address \"::1\", ignoring DS on host 000000000000000e")) << log.all();
  EXPECT_FALSE(log.contains("000000000000000d")) << "another name is no data server";

  // The "ds2" record changes: the list is rebuilt (the warnings come
  // again) and found equal.
  Put("ds2", 0xd, "10.0.0.4", 1);
  ASSERT_TRUE(WaitUntil([&] { return Count(log.all(), "ds-b.example") >= 2; }));
  EXPECT_EQ(Calls(), 1u);
  EXPECT_EQ(second, 1);

  Put("ds", 0xc, "10.0.0.3", 30721);
  ASSERT_TRUE(WaitUntil([&] { return Calls() == 2; }));
  EXPECT_EQ(second, 2);
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERT_EQ(lists_[1].entries.size(), 2u);
    EXPECT_EQ(lists_[1].entries[1].port, 30721);
  }
  ds_tracker_unsubscribe(t_, sub1);
  ds_tracker_unsubscribe(t_, sub2);
}

TEST(DsListTest, CompareAndFind) {
  tuvo_ds_list a, b;
  a.entries = {{1, 10, 5, {}}, {2, 20, 5, {}}};
  b = a;
  b.entries[0].pad[0] = 9;
  EXPECT_EQ(tuvo_ds_list_cmp(&a, &b), 0) << "padding is never compared";
  b.entries[1].port = 6;
  EXPECT_EQ(tuvo_ds_list_cmp(&a, &b), -1);
  b = a;
  b.entries.pop_back();
  EXPECT_EQ(tuvo_ds_list_cmp(&a, &b), 1) << "the count first";
  b = a;
  b.entries[0].ip = 0xffffffff;
  EXPECT_EQ(tuvo_ds_list_cmp(&a, &b), -1) << "unsigned";
  EXPECT_EQ(tuvo_ds_list_find(&a, 2), 1);
  EXPECT_EQ(tuvo_ds_list_find(&a, 3), -1);
  for (uint64_t v : {0ull, 1ull, 0xffffffffffffffffull}) EXPECT_EQ(pick_vdisk(v, 1), 0);
}

// Until a map is published the locator answers -EAGAIN for every index.
TEST(DsLocatorTest, NoMapMeansTryAgain) {
  TuvoTestDir dir;
  tuvo_vdisk_list list{{1, 2, 3}};
  tuvo_tpool *pool;
  ASSERT_EQ(tuvo_tpool_create("test-aux", 1, &pool), 0);
  vdisk_mgr *m;
  ASSERT_EQ(vdisk_mgr_create(&list, dir.fd(), pool, nullptr, nullptr, &m), 0);
  tuvo_rpc_addr a{};
  for (uint16_t i : {0, 2, 7}) EXPECT_EQ(find_vdisk_host(m, i, &a), -EAGAIN);
  vdisk_mgr_destroy(m);
  tuvo_tpool_shutdown(pool);
}
