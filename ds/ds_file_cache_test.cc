// The file cache with objects that only count what happens to them.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "ds/ds_file_cache.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "qov_io/coroutine.h"

namespace {

struct FakeFile {
  ds_file_handle h;  // first: the handle is the object
  bool closed = false;
};

struct Counters {
  int allocs = 0, frees = 0;
  std::map<uint64_t, int> opened;  // file id -> objects made for it
  uint32_t max_live = 0;
} g;

ds_file_handle *FakeAlloc() {
  auto *f = new FakeFile;
  ds_file_handle_init(&f->h);
  g.allocs++;
  g.max_live = std::max<uint32_t>(g.max_live, uint32_t(g.allocs - g.frees));
  return &f->h;
}
void FakeFree(ds_file_handle *h) {
  ds_file_handle_fini(h);
  g.frees++;
  delete reinterpret_cast<FakeFile *>(h);
}
void FakeClose(ds_file_handle *h) {
  qov_co_yield();  // closing takes a trip to a job thread
  reinterpret_cast<FakeFile *>(h)->closed = true;
}
const ds_file_cache_ops kOps = {FakeAlloc, FakeFree, FakeClose};

class DsFileCacheTest : public LoopTest {
 protected:
  void SetUp() override {
    g = {};
    LoopTest::SetUp();
  }
  void Start(uint32_t hard, uint32_t soft) {
    mgr_ = ds_file_cache_create_mgr({hard, soft}, &kOps);
    cache_ = ds_file_cache_create(mgr_);
  }
  void Stop() {
    ds_file_cache_co_destroy(cache_);
    ds_file_cache_co_destroy_mgr(mgr_);
    EXPECT_EQ(g.allocs, g.frees);
  }

 public:
  ds_file_handle *Get(uint64_t id) {
    ds_file_handle *h = nullptr;
    EXPECT_EQ(ds_file_cache_co_get(cache_, id, &h), 0);
    if (h && h->refs == 2 && !opened_.count(h)) opened_.insert(h), g.opened[id]++;
    return h;
  }

 protected:
  void Touch(uint64_t id) { ds_file_cache_co_put(cache_, Get(id)); }
  // Lets a running eviction finish.
  void Settle() {
    for (int i = 0; i < 20; i++) qov_co_yield();
  }

  ds_file_cache_mgr *mgr_ = nullptr;
  ds_file_cache *cache_ = nullptr;
  std::set<ds_file_handle *> opened_;
};

TEST(DsFileCacheLimits, FromTheDescriptorLimit) {
  struct {
    uint64_t fd_limit;
    uint32_t hard, soft;
  } cases[] = {
      {1128, 950, 850},
      {1024 * 1024, 996025, 891180},
      {128, 0, 0},
      {5, 0, 0},
      // A huge limit must not wrap to a tiny one on which every request waits.
      {UINT64_MAX, UINT32_MAX, UINT32_MAX},
      {(1ull << 32) * 100, UINT32_MAX, UINT32_MAX},
  };
  for (const auto &c : cases) {
    ds_file_cache_limits l = ds_file_cache_limits_for_fd_limit(c.fd_limit, 95, 85);
    EXPECT_EQ(l.hard, c.hard) << c.fd_limit;
    EXPECT_EQ(l.soft, c.soft) << c.fd_limit;
  }
}

TEST_F(DsFileCacheTest, HitsMissesAndTheMap) {
  InLoop([&] {
    Start(10, 10);
    ds_file_handle *a = Get(1);
    EXPECT_EQ(Get(1), a);
    ds_file_cache_co_put(cache_, a);
    EXPECT_TRUE(ds_file_cache_contains(cache_, 1));
    EXPECT_EQ(ds_file_cache_get_stat(cache_).hits, 1u);
    EXPECT_EQ(ds_file_cache_get_stat(cache_).misses, 1u);
    // Removed: the holder keeps it, the map forgets it, the next get is a
    // new object.
    ds_file_cache_remove(cache_, a);
    EXPECT_FALSE(ds_file_cache_contains(cache_, 1));
    EXPECT_EQ(ds_file_cache_size(mgr_), 1u);
    ds_file_handle *b = Get(1);
    EXPECT_NE(a, b);
    ds_file_cache_co_put(cache_, a);
    EXPECT_EQ(g.frees, 1);
    EXPECT_EQ(ds_file_cache_size(mgr_), 1u);
    ds_file_cache_co_put(cache_, b);
    Stop();
  });
}

TEST_F(DsFileCacheTest, EvictsTheColdestDownToTheSoftLimit) {
  InLoop([&] {
    Start(10, 8);
    for (uint64_t id = 1; id <= 8; id++) Touch(id);
    ds_file_handle *cold = Get(5);
    ds_file_cache_make_cold(cache_, cold);  // goes first despite being recent
    ds_file_cache_co_put(cache_, cold);
    Touch(9);
    Settle();
    EXPECT_EQ(ds_file_cache_size(mgr_), 8u);
    EXPECT_FALSE(ds_file_cache_contains(cache_, 5));
    EXPECT_TRUE(ds_file_cache_contains(cache_, 1));
    Stop();
  });
}

// With every slot up to the hard limit held, the next miss waits until one
// is released; the limit is never passed.
TEST_F(DsFileCacheTest, MissWaitsWhileEverySlotIsHeld) {
  InLoop([&] {
    Start(4, 4);
    std::vector<ds_file_handle *> held;
    for (uint64_t id = 1; id <= 4; id++) held.push_back(Get(id));
    Settle();
    EXPECT_EQ(ds_file_cache_size(mgr_), 4u) << "held objects are not evicted";

    struct Waiter {
      DsFileCacheTest *t;
      ds_file_handle *got = nullptr;
    } w{this};
    qov_co *co;
    ASSERT_EQ(qov_co_create(
                  p_,
                  [](void *arg) {
                    auto *w = static_cast<Waiter *>(arg);
                    w->got = w->t->Get(5);
                    return 0;
                  },
                  &w, nullptr, &co),
              0);
    Settle();
    EXPECT_EQ(w.got, nullptr) << "the miss waits";
    ds_file_cache_co_put(cache_, held[0]);
    EXPECT_EQ(qov_co_join(co), 0);
    ASSERT_NE(w.got, nullptr);
    EXPECT_FALSE(ds_file_cache_contains(cache_, 1)) << "the released one made room";
    EXPECT_LE(g.max_live, 4u);
    ds_file_cache_co_put(cache_, w.got);
    for (size_t i = 1; i < held.size(); i++) ds_file_cache_co_put(cache_, held[i]);
    Stop();
  });
}

TEST_F(DsFileCacheTest, AFileReadInALoopStaysWhileOthersPassThrough) {
  InLoop([&] {
    Start(50, 40);
    ds_file_handle *hot = Get(1);
    ds_file_cache_co_put(cache_, hot);
    for (uint64_t id = 2; id < 1000; id++) {
      EXPECT_EQ(Get(1), hot);
      ds_file_cache_co_put(cache_, hot);
      Touch(id);
      if (id % 10 == 0) Settle();
    }
    EXPECT_EQ(g.opened[1], 1) << "never evicted";
    EXPECT_LE(g.max_live, 50u);
    Stop();
  });
}

// An object in use stays in the map however cold it is: a second object
// for the same file would not share its locks.
TEST_F(DsFileCacheTest, AnObjectInUseIsNeverDuplicated) {
  InLoop([&] {
    Start(5, 2);
    ds_file_handle *a = Get(1);
    for (uint64_t id = 2; id < 100; id++) {
      Touch(id);
      if (id % 10 == 0) Settle();
    }
    Settle();
    EXPECT_TRUE(ds_file_cache_contains(cache_, 1));
    EXPECT_EQ(Get(1), a);
    EXPECT_EQ(g.opened[1], 1);
    EXPECT_EQ(ds_file_cache_size(mgr_), 2u) << "the others made room";
    ds_file_cache_co_put(cache_, a);
    ds_file_cache_co_put(cache_, a);
    Stop();
  });
}

}  // namespace
