// The metadata-server resolver against service records in the stand-in
// key-value service: which records make the map, records that go away, two
// records for one file system, subscribers that leave while notified.
#include "client/tuvo_mds_resolver.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/client_test_env.h"
#include "qov_io/alloc.h"
#include "platform/qov_io/testing/qov_test_log.h"

namespace {

// One service record to register. id is the instance id that Remove takes back, and host becomes
// the address's host_id.
struct record {
  const char *id;
  const char *name;
  std::vector<std::string> tags;
  const char *addr;
  uint16_t port;
  uint64_t host;
};

class ResolverTest : public FakeMdsTest {
 protected:
  void SetUp() override {
    // Cleared before the base SetUp so the fake server is not announced. The map then holds only
    // the records the test puts.
    register_fake_ = false;
    FakeMdsTest::SetUp();
    if (HasFatalFailure()) return;
    // w_ is a second discovery client that writes records into the namespace the resolver watches.
    discov_create("devc", "tuvo/mds", 1, p_, &w_);
    ASSERT_EQ(mds_resolver_create(d_, p_, &r_), 0);
  }

  void TearDown() override {
    mds_resolver_destroy(r_);
    // w_ is used only on the loop by Put and Remove, so it is destroyed there too.
    if (w_) InLoop([&] { discov_destroy(w_); });
    FakeMdsTest::TearDown();
  }

  int Put(const record &rec) {
    int rc = 0;
    InLoop([&] {
      discov_svc s;
      discov_svc_init(&s);
      s.name = qov_strdup(rec.name);
      s.instance_id = qov_strdup(rec.id);
      s.host_id = rec.host;
      s.addr = qov_strdup(rec.addr);
      s.port = rec.port;
      s.tag_count = uint32_t(rec.tags.size());
      s.tags = static_cast<char **>(qov_malloc(rec.tags.size() * sizeof(char *) + 1));
      for (size_t i = 0; i < rec.tags.size(); i++) s.tags[i] = qov_strdup(rec.tags[i].c_str());
      rc = discov_co_register_svc(w_, &s);
      // The local record is finalized whether or not registration succeeded; rc carries the
      // outcome back.
      discov_svc_fini(&s);
    });
    return rc;
  }

  int Remove(const char *id) {
    int rc = 0;
    InLoop([&] { rc = discov_co_unregister_svc(w_, id, nullptr); });
    return rc;
  }

  // Waits (10 s at most) until `pred` holds.
  static bool WaitUntil(const std::function<bool()> &pred) {
    // 1000 tries 10 ms apart bound the wait near 10 s, and one last check follows the final sleep.
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  bool Knows(const char *name) {
    uint64_t id;
    return mds_resolver_find_fs(r_, name, &id) == 0;
  }

  discov *w_ = nullptr;
  mds_resolver *r_ = nullptr;
};

}  // namespace

TEST_F(ResolverTest, OnlyMetadataServerRecordsWithBothTagsAndAnIpv4AddressCount) {
  const record records[] = {
      {"share1", "mds", {"fsid:00000000000000ab", "fsname:share1"}, "10.0.0.5", 40001, 0x77},
      {"zz", "mds", {"fsid:zz", "fsname:zz"}, "10.0.0.6", 1, 1},
      {"nofsname", "mds", {"fsid:00000000000000b1"}, "10.0.0.7", 1, 1},
      {"v6", "mds", {"fsid:00000000000000b2", "fsname:v6"}, "::1", 1, 1},
      {"ls", "ls", {"fsid:00000000000000b3", "fsname:ls"}, "10.0.0.8", 1, 1},
      {"fsidx", "mds", {"fsidx:00000000000000b4", "fsname:fsidx"}, "10.0.0.9", 1, 1},
      {"order", "mds", {"other", "fsname:order", "fsid:c5", "fsid:c6"}, "10.0.0.10", 2, 2},
  };
  for (const record &r : records) ASSERT_EQ(Put(r), 0) << r.id;
  // Waits for the last record put before checking the others.
  ASSERT_TRUE(WaitUntil([&] { return Knows("order"); }));

  uint64_t id = 0;
  ASSERT_EQ(mds_resolver_find_fs(r_, "share1", &id), 0);
  // The value "00000000000000ab" parsed as hexadecimal is 171.
  EXPECT_EQ(id, 171u);
  tuvo_rpc_addr a{};
  ASSERT_EQ(mds_resolver_find_mds(r_, 171, &a), 0);
  EXPECT_EQ(a.host_id, 0x77u);
  EXPECT_EQ(a.ip, 0x0a000005u) << "host order";
  EXPECT_EQ(a.port, 40001);

  ASSERT_EQ(mds_resolver_find_fs(r_, "order", &id), 0);
  EXPECT_EQ(id, 0xc5u) << "the first fsid tag; tags before it that are no fsid do not count";

  // zz fails the fsid parse, v6 the IPv4 check, ls the service name and fsidx the tag match.
  // nofsname has no name to look up, so only its id 0xb1 is checked.
  for (const char *skipped : {"zz", "v6", "ls", "fsidx"}) EXPECT_FALSE(Knows(skipped)) << skipped;
  for (uint64_t skipped : {0xb1ull, 0xb2ull, 0xb3ull, 0xb4ull})
    EXPECT_EQ(mds_resolver_find_mds(r_, skipped, &a), -ENOENT) << std::hex << skipped;
  EXPECT_FALSE(Knows("share")) << "names match whole";

  ASSERT_EQ(Remove("share1"), 0);
  ASSERT_EQ(Remove("order"), 0);
  // Removing records triggers a rebuild from scratch, so the removed ids vanish from both finders.
  ASSERT_TRUE(WaitUntil([&] { return !Knows("order") && !Knows("share1"); }));
  EXPECT_EQ(mds_resolver_find_mds(r_, 171, &a), -ENOENT);
  EXPECT_EQ(mds_resolver_find_mds(r_, 0xc5, &a), -ENOENT);
}

// The map holds one record a file system: the first met is kept and the
// other is logged, never a stop of the process.
TEST_F(ResolverTest, TwoRecordsOfOneFileSystemKeepOne) {
  QovLogCapture log(QOV_LOG_WARN);
  ASSERT_EQ(Put({"a", "mds", {"fsid:00000000000000d1", "fsname:a"}, "10.0.0.1", 1, 1}), 0);
  // Both records carry id 0xd1 under different names. Which name stays findable depends on the
  // records' order in the service map.
  ASSERT_EQ(Put({"b", "mds", {"fsid:00000000000000d1", "fsname:b"}, "10.0.0.2", 2, 2}), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.contains("Two metadata servers announce file system 00000000000000d1"); }))
      << log.all();
  tuvo_rpc_addr a;
  ASSERT_EQ(mds_resolver_find_mds(r_, 0xd1, &a), 0);
  EXPECT_TRUE(Knows("a") != Knows("b")) << "exactly one of them";
}

namespace {

// calls is atomic because callbacks run on the loop while the test thread reads the counts.
struct sub_ctx {
  mds_resolver_sub *self = nullptr;
  mds_resolver_sub *other = nullptr;  // unsubscribed from the callback when set
  bool leave = false;                 // unsubscribes itself in the callback
  std::atomic<int> calls{0};
};

void on_change(void *arg) {
  auto *s = static_cast<sub_ctx *>(arg);
  s->calls++;
  if (s->other) {
    mds_resolver_unsubscribe(s->other);
    s->other = nullptr;
  }
  if (s->leave) {
    mds_resolver_unsubscribe(s->self);
    s->self = nullptr;
    s->leave = false;
  }
}

}  // namespace

TEST_F(ResolverTest, SubscribersMayLeaveWhileNotified) {
  // The watch's first reads are over before anyone subscribes.
  ASSERT_EQ(Put({"warm", "mds", {"fsid:03", "fsname:warm"}, "10.0.0.1", 1, 1}), 0);
  ASSERT_TRUE(WaitUntil([&] { return Knows("warm"); }));
  // Notified newest first: d, c, b, a. c leaves in its callback, b removes
  // a, whose turn comes after b's.
  sub_ctx a, b, c, d;
  a.self = mds_resolver_subscribe(r_, on_change, &a);
  b.self = mds_resolver_subscribe(r_, on_change, &b);
  c.self = mds_resolver_subscribe(r_, on_change, &c);
  d.self = mds_resolver_subscribe(r_, on_change, &d);
  c.leave = true;
  b.other = a.self;
  // a.self is cleared because b's callback frees that subscription, and it must not be
  // unsubscribed twice.
  a.self = nullptr;
  ASSERT_EQ(Put({"s", "mds", {"fsid:01", "fsname:s"}, "10.0.0.1", 1, 1}), 0);
  // The check also waits on b.calls, since the map is swapped in before any subscriber is called.
  ASSERT_TRUE(WaitUntil([&] { return Knows("s") && b.calls > 0; }));
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(b.calls, 1) << "called after c left";
  EXPECT_EQ(a.calls, 0) << "removed by b before its turn";

  // A second update shows that c left the list and a stays gone, while b and d are still
  // subscribed.
  ASSERT_EQ(Put({"t", "mds", {"fsid:02", "fsname:t"}, "10.0.0.1", 1, 1}), 0);
  ASSERT_TRUE(WaitUntil([&] { return b.calls == 2; }));
  EXPECT_EQ(d.calls, 2);
  EXPECT_EQ(c.calls, 1) << "gone";
  // The two remaining subscriptions are dropped so that destroy in TearDown finds the list empty.
  mds_resolver_unsubscribe(b.self);
  mds_resolver_unsubscribe(d.self);
}
