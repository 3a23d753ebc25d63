// The vDisk locator against the scripted metadata server: waiting for the
// first map, indexes outside it, reports of vDisks that are not mounted,
// maps that change, destruction while a request is out.
#include "client/tuvo_vdisk_locator.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/testing/client_test_env.h"
#include "platform/qov_io/testing/qov_test_log.h"

namespace {

constexpr uint64_t kHostA = 0xa, kHostB = 0xb, kHostC = 0xc;

mds_vdisk_map_entry entry(uint64_t vdisk, uint64_t host, uint16_t port) { return {vdisk, host, 0x7f000001, port, 0}; }

class LocatorTest : public MdsEnvTest {
 protected:
  void SetUp() override {
    fake_opts_.register_clients = false;  // each request counted once
    MdsEnvTest::SetUp();
    if (HasFatalFailure()) return;
    SetMap({entry(0x100, kHostA, 1), entry(0x101, kHostA, 1), entry(0x102, kHostB, 2), entry(0x103, kHostB, 2)});
    mds_ = NewClient("share1", kFastTime);
  }

  void TearDown() override {
    tuvo_vdisk_locator_destroy(l_);
    MdsEnvTest::TearDown();
  }

  void SetMap(std::vector<mds_vdisk_map_entry> map) {
    fake_->Set([&](FakeMds::content &c) { c.vdisk_map = std::move(map); });
  }

  void Create() { ASSERT_EQ(tuvo_vdisk_locator_create(mds_, &l_), 0); }

  // Until the worker has ended (10 s at most).
  bool WaitIdle() {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard lk(l_->mu);
        if (l_->exited || !l_->started) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The first map is in and the worker has ended.
  void Ready() {
    Create();
    tuvo_vdisk_location loc;
    ASSERT_EQ(tuvo_vdisk_locator_wait_for_location(l_, 0, 10000, &loc), 0);
    ASSERT_TRUE(WaitIdle());
  }

  tuvo_mds_client *mds_ = nullptr;
  tuvo_vdisk_locator *l_ = nullptr;
};

}  // namespace

TEST_F(LocatorTest, TheFirstMapWakesWaiters) {
  fake_->Push(MDS_GET_VDISK_MAP_REQ, {fake::ok().with_delay(200)});
  Create();
  tuvo_vdisk_location loc;
  EXPECT_EQ(tuvo_vdisk_locator_get_location(l_, 0, &loc), -EAGAIN) << "no map yet; never waits";
  int rc = 1;
  tuvo_vdisk_location got{};
  std::thread waiter([&] { rc = tuvo_vdisk_locator_wait_for_location(l_, 2, 10000, &got); });
  waiter.join();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got.vdisk_id, 0x102u);
  EXPECT_EQ(got.host_id, kHostB);
  EXPECT_EQ(got.ip, 0x7f000001u);
  EXPECT_EQ(got.port, 2);
  tuvo_rpc_addr a;
  tuvo_vdisk_location_addr(&got, &a);
  EXPECT_EQ(a.host_id, kHostB);
  EXPECT_EQ(a.port, 2);

  struct {
    uint32_t index;
    int rc;
  } cases[] = {{3, 0}, {4, -EINVAL}, {5, -EINVAL}, {65535, -EINVAL}};
  for (const auto &k : cases) {
    EXPECT_EQ(tuvo_vdisk_locator_get_location(l_, k.index, &loc), k.rc) << "index " << k.index;
    EXPECT_EQ(tuvo_vdisk_locator_wait_for_location(l_, k.index, 0, &loc), k.rc) << "index " << k.index;
  }
}

TEST_F(LocatorTest, NoMapWithinTheTimeout) {
  fake_->SetDefault(MDS_GET_VDISK_MAP_REQ, fake::status(MDS_ERR_DELAY));
  Create();
  tuvo_vdisk_location loc;
  EXPECT_EQ(tuvo_vdisk_locator_wait_for_location(l_, 0, 50, &loc), -ETIMEDOUT);
}

// A data server said it does not serve vDisk 2: the locator fetches the map
// and, when the map still names that server, reports the vDisk once.
TEST_F(LocatorTest, ReportsAnUnmountedVdiskOfTheMappedHostOnce) {
  Ready();
  tuvo_vdisk_locator_on_vdisk_unmounted(l_, 2, kHostA);  // the map says B: stale news
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(fake_->Count(MDS_GET_VDISK_MAP_REQ), 1u);

  tuvo_vdisk_locator_on_vdisk_unmounted(l_, 2, kHostB);
  ASSERT_TRUE(fake_->WaitFor(MDS_REPORT_VDISK_REQ, 1));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(fake_->Count(MDS_GET_VDISK_MAP_REQ), 2u) << "the map is fetched before the report";
  std::vector<fake_mds_bytes> reports = fake_->Requests(MDS_REPORT_VDISK_REQ);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].size(), MDS_REPORT_VDISK_ENTRIES_OFF + MDS_VDISK_REPORT_SIZE);
  EXPECT_EQ(fake_mds_get<uint32_t>(reports[0], 136), 1u);
  mds_vdisk_report r = fake_mds_get<mds_vdisk_report>(reports[0], 144);
  EXPECT_EQ(r.type, MDS_VDISK_REPORT_UNREACHABLE);
  EXPECT_EQ(r.index, 2u);
  EXPECT_EQ(r.host_id, kHostB);
  EXPECT_EQ(l_->report[2], 0) << "cleared once sent";

  // An unreachable host only asks for a new map.
  tuvo_vdisk_locator_on_host_unreachable(l_, 3, kHostB);
  ASSERT_TRUE(fake_->WaitFor(MDS_GET_VDISK_MAP_REQ, 3));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(fake_->Count(MDS_REPORT_VDISK_REQ), 1u);
  tuvo_vdisk_locator_on_host_unreachable(l_, 3, kHostA);
  EXPECT_EQ(fake_->Count(MDS_GET_VDISK_MAP_REQ), 3u) << "not the mapped host: nothing to do";
}

TEST_F(LocatorTest, AVdiskThatMovedIsNotReported) {
  Ready();
  SetMap({entry(0x100, kHostA, 1), entry(0x101, kHostA, 1), entry(0x102, kHostC, 3), entry(0x103, kHostB, 2)});
  tuvo_vdisk_locator_on_vdisk_unmounted(l_, 2, kHostB);
  ASSERT_TRUE(fake_->WaitFor(MDS_GET_VDISK_MAP_REQ, 2));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(fake_->Count(MDS_REPORT_VDISK_REQ), 0u);
  tuvo_vdisk_location loc;
  ASSERT_EQ(tuvo_vdisk_locator_get_location(l_, 2, &loc), 0);
  EXPECT_EQ(loc.host_id, kHostC);
}

TEST_F(LocatorTest, AFailedReportIsSentAgain) {
  Ready();
  fake_->Push(MDS_REPORT_VDISK_REQ, {fake::status(MDS_ERR_IO)});
  tuvo_vdisk_locator_on_vdisk_unmounted(l_, 0, kHostA);
  ASSERT_TRUE(fake_->WaitFor(MDS_REPORT_VDISK_REQ, 2));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(fake_->Count(MDS_REPORT_VDISK_REQ), 2u);
  EXPECT_EQ(l_->report[0], 0);
}

// The vDisk count of a file system never changes in this release; a map
// with another count is taken as it is rather than stopping the process.
TEST_F(LocatorTest, AMapWithAnotherCountReplacesTheTable) {
  Ready();
  QovLogCapture log(QOV_LOG_WARN);
  SetMap({entry(0x200, kHostC, 3), entry(0x201, kHostC, 3)});
  tuvo_vdisk_locator_on_vdisk_unmounted(l_, 3, kHostB);
  ASSERT_TRUE(fake_->WaitFor(MDS_GET_VDISK_MAP_REQ, 2));
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(log.contains("The vDisk map changed its count from 4 to 2")) << log.all();
  tuvo_vdisk_location loc;
  EXPECT_EQ(tuvo_vdisk_locator_get_location(l_, 2, &loc), -EINVAL);
  ASSERT_EQ(tuvo_vdisk_locator_get_location(l_, 1, &loc), 0);
  EXPECT_EQ(loc.vdisk_id, 0x201u);
  EXPECT_EQ(fake_->Count(MDS_REPORT_VDISK_REQ), 0u) << "index 3 left the map with its mark";
}

// A server that refuses the map at once is asked again after a pause, not
// in a tight loop for as long as the file system is open.
TEST_F(LocatorTest, AFailedFetchPausesBeforeTheNextOne) {
  fake_->SetDefault(MDS_GET_VDISK_MAP_REQ, fake::status(MDS_ERR_SERVER_FAULT));
  mds_ = NewClient("share1", 1);
  Create();
  ASSERT_TRUE(fake_->WaitFor(MDS_GET_VDISK_MAP_REQ, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(fake_->Count(MDS_GET_VDISK_MAP_REQ), 2u);
  tuvo_vdisk_locator_destroy(l_);  // ends the pause
  l_ = nullptr;
}

TEST_F(LocatorTest, DestroyWhileTheWorkerWaitsForTheMap) {
  fake_->Push(MDS_GET_VDISK_MAP_REQ, {fake::ok().with_delay(300)});
  Create();
  ASSERT_TRUE(fake_->WaitFor(MDS_GET_VDISK_MAP_REQ, 1));
  tuvo_vdisk_locator_destroy(l_);  // returns once the request has finished
  l_ = nullptr;
  EXPECT_EQ(fake_->Count(MDS_GET_VDISK_MAP_REQ), 1u);
}
