// The metadata-server call engine against the scripted metadata server:
// retries and their deadline, registration, the fatal statuses, a server
// that moved, cancellation, the resolver wait.
#include "client/tuvo_mds_client.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/testing/client_test_env.h"
#include "client/tuvo_mds_client_ops.h"
#include "platform/qov_io/testing/qov_test_log.h"

namespace {

constexpr mds_call_opts kDeadline15s = {15000, nullptr, nullptr};
constexpr mds_call_opts kNoRetry = {0, nullptr, nullptr};

class MdsClientTest : public MdsEnvTest {
 protected:
  // A client already registered with the server (the first request of an
  // unseen client is answered with status 1 and resent).
  tuvo_mds_client *Registered(uint32_t time_scale = kFastTime) {
    tuvo_mds_client *c = NewClient("share1", time_scale);
    EXPECT_EQ(mds_client_noop(c, &kDeadline15s), 0);
    return c;
  }

  uint32_t Flags(const fake_mds_bytes &req) { return fake_mds_get<uint32_t>(req, offsetof(mds_req_hdr, flags)); }
};

}  // namespace

TEST_F(MdsClientTest, RetryableStatusIsRetriedWithBackOffUntilTheDeadline) {
  // 15 s of back-off in 1.5 s: the count of retries holds while a round
  // trip takes less than a quarter of a second.
  tuvo_mds_client *c = Registered(10);
  fake_->SetDefault(MDS_GET_ATTR_REQ, fake::status(MDS_ERR_DELAY));
  QovLogCapture log(QOV_LOG_WARN);
  mds_fh fh{};
  mds_wire_attrs a;
  EXPECT_EQ(mds_client_get_attrs(c, &fh, &a, &kDeadline15s), -EAGAIN);
  for (const char *line : {"Scheduled retry #1 in 1000ms", "Scheduled retry #2 in 2000ms",
                           "Scheduled retry #3 in 4000ms", "Scheduled retry #4 in 8000ms",
                           "Still failing after 4 retries, giving up"})
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
  EXPECT_FALSE(log.contains("#5")) << log.all();
  EXPECT_EQ(fake_->Count(MDS_GET_ATTR_REQ), 5u) << "the first attempt and four retries";
  EXPECT_TRUE(log.contains("Error from RPC \"mds_client_get_attrs\" to MDS 0000000000000051 (127.0.0.1:" +
                           std::to_string(fake_->port()) + "): Delay, try again later (rc=10, remote)"))
      << log.all();
}

TEST_F(MdsClientTest, FailuresThatAreNotRetried) {
  tuvo_mds_client *c = Registered();
  struct {
    const char *what;
    fake_mds_step step;
    mds_call_opts opts;
    int rc;
  } cases[] = {
      {"deadline 0: a dropped connection", fake::drop(), kNoRetry, -EAGAIN},
      {"deadline 0: status 10", fake::status(MDS_ERR_DELAY), kNoRetry, -EAGAIN},
      {"not found is final", fake::status(MDS_ERR_NOENT), kDeadline15s, -ENOENT},
      {"a status above 17", fake::status(18), kDeadline15s, -EIO},
      {"a reply shorter than its header", fake::cut(24), kDeadline15s, -EIO},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    QovLogCapture log(QOV_LOG_DEBUG);
    size_t before = fake_->Count(MDS_GET_ATTR_REQ);
    fake_->Push(MDS_GET_ATTR_REQ, {k.step});
    mds_fh fh{};
    mds_wire_attrs a;
    EXPECT_EQ(mds_client_get_attrs(c, &fh, &a, &k.opts), k.rc);
    EXPECT_EQ(fake_->Count(MDS_GET_ATTR_REQ), before + 1);
    EXPECT_FALSE(log.contains("Scheduled retry")) << log.all();
  }
  QovLogCapture log;
  fake_->Push(MDS_NOOP_REQ, {fake::cut(24)});
  EXPECT_EQ(mds_client_noop(c, &kDeadline15s), -EIO);
  EXPECT_TRUE(log.has("Response is too short: 24")) << log.all();
}

// Status 1: the server has not seen the client; the request goes out again
// at once with the register flag and the epoch, even with deadline 0. A
// status 1 to a request that carried the flag is an ordinary retryable
// failure, so the flag is sent again after the back-off.
TEST_F(MdsClientTest, UnknownClientRegistersAndResendsAtOnce) {
  tuvo_mds_client *c = NewClient("share1", kFastTime);
  QovLogCapture log(QOV_LOG_WARN);
  EXPECT_EQ(mds_client_noop(c, &kNoRetry), 0) << log.all();
  std::vector<fake_mds_bytes> got = fake_->Requests(MDS_NOOP_REQ);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Flags(got[0]), 0u);
  EXPECT_EQ(Flags(got[1]), MDS_REQ_FLAG_REGISTER);
  EXPECT_EQ(fake_mds_get<uint32_t>(got[1], offsetof(mds_req_hdr, epoch)), 7u);
  EXPECT_TRUE(log.has("Scheduled retry #1 in 0ms")) << log.all();

  // The server forgets the client (a restart) and answers the flagged resend
  // with status 1 once more.
  tuvo_mds_client *c2 = NewClient("share1", kFastTime);
  c2->client_id = 0xc2;
  fake_->Push(MDS_NOOP_REQ, {fake::status(MDS_ERR_EPOCH_UNKNOWN)});
  log.clear();
  EXPECT_EQ(mds_client_noop(c2, &kDeadline15s), 0);
  got = fake_->Requests(MDS_NOOP_REQ);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(Flags(got[2]), 0u);
  EXPECT_EQ(Flags(got[3]), MDS_REQ_FLAG_REGISTER);
  EXPECT_EQ(Flags(got[4]), MDS_REQ_FLAG_REGISTER) << "still registering after the back-off";
  EXPECT_TRUE(log.has("Scheduled retry #2 in 2000ms")) << log.all();
}

TEST_F(MdsClientTest, FatalStatusesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    const char *what;
    uint32_t status;
    uint32_t epoch_later;  // the provider's answer after creation
    bool provider_fails;
    const char *message;
  } cases[] = {
      {"the server saw a newer epoch", MDS_ERR_STALE_EPOCH, 7, false, "MDS reported this process is a zombie"},
      {"the epoch provider changed its mind", MDS_ERR_EPOCH_UNKNOWN, 8, false, "the client epoch has changed"},
      {"the epoch provider fails", MDS_ERR_EPOCH_UNKNOWN, 7, true, "failed to get the current client epoch"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EXIT(
        {
          tuvo_mds_client *c = Registered();
          fake_->Push(MDS_NOOP_REQ, {fake::status(k.status)});
          epoch_ = k.epoch_later;
          epoch_fails_ = k.provider_fails;
          mds_client_noop(c, &kDeadline15s);
        },
        testing::ExitedWithCode(1), k.message);
  }
}

// The server answers that it does not serve the file system: the client
// forgets its address and finds the server again where it moved to.
TEST_F(MdsClientTest, FileSystemNotServedFindsTheMovedServer) {
  tuvo_mds_client *c = Registered();
  uint16_t old_port = fake_->port();
  fake_->SetDefault(MDS_GET_ATTR_REQ, fake::status(MDS_ERR_NO_FS));
  int rc = 1;
  mds_call_opts opts = {600000, nullptr, nullptr};
  std::thread t([&] {
    mds_fh fh{};
    mds_wire_attrs a;
    rc = mds_client_get_attrs(c, &fh, &a, &opts);
  });
  ASSERT_TRUE(fake_->WaitFor(MDS_GET_ATTR_REQ, 1));
  fake_->SetDefault(MDS_GET_ATTR_REQ, fake::ok());
  ASSERT_EQ(fake_->Move(), 0);
  t.join();
  EXPECT_EQ(rc, 0);
  tuvo_rpc_addr a;
  ASSERT_EQ(mds_client_find_mds(c, &a), 0);
  EXPECT_NE(a.port, old_port);
  EXPECT_EQ(a.port, fake_->port());
  EXPECT_EQ(a.ip, 0x7f000001u);
  EXPECT_EQ(a.host_id, 0x51u);
}

// A cancelled call ends at the next tick of its retry timer (a second),
// not when its back-off runs out.
TEST_F(MdsClientTest, CancelledTokenEndsALongBackOff) {
  tuvo_mds_client *c = Registered(50);
  fake_->SetDefault(MDS_NOOP_REQ, fake::status(MDS_ERR_DELAY));
  tuvo_cancel_ctrl *ctrl = tuvo_cancel_ctrl_create();
  mds_call_opts opts = {MDS_CALL_NO_DEADLINE, tuvo_cancel_ctrl_get_token(ctrl), nullptr};
  QovLogCapture log(QOV_LOG_WARN);
  int rc = 1;
  std::thread t([&] { rc = mds_client_noop(c, &opts); });
  ASSERT_TRUE(log.wait_for("Scheduled retry #6 in 32000ms")) << log.all();
  tuvo_cancel_ctrl_cancel(ctrl);
  t.join();
  EXPECT_EQ(rc, -ECANCELED);
  EXPECT_FALSE(log.contains("Scheduled retry #7")) << log.all();
  tuvo_cancel_ctrl_destroy(ctrl);
}

class MdsResolverWaitTest : public MdsClientTest {
 protected:
  void SetUp() override {
    register_fake_ = false;
    MdsClientTest::SetUp();
  }
};

// A request waits for the resolver: a server registered meanwhile is used
// as soon as discovery tells, not when the wait's timer runs out.
TEST_F(MdsResolverWaitTest, ServerRegisteredWhileWaitingIsUsedAtOnce) {
  tuvo_mds_client *c = NewClient();
  tuvo_rpc_addr a;
  EXPECT_EQ(mds_client_find_mds(c, &a), -EAGAIN);
  QovLogCapture log(QOV_LOG_WARN);
  int rc = 1;
  std::thread t([&] { rc = mds_client_noop(c, &kDeadline15s); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(fake_->Register(), 0);
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(log.contains("Scheduled retry #1 in 1000ms")) << log.all();
  ASSERT_EQ(mds_client_find_mds(c, &a), 0);
  EXPECT_EQ(a.port, fake_->port());
}

TEST_F(MdsResolverWaitTest, NoServerFailsAfterTheResolverWait) {
  struct {
    const char *what;
    mds_call_opts opts;
    const char *last_line;
  } cases[] = {
      {"deadline 0: one wait, no retry", kNoRetry, nullptr},
      {"deadline 15000: retries until the deadline", kDeadline15s, "Still failing after"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    tuvo_mds_client *c = NewClient("share1", kFastTime);
    QovLogCapture log(QOV_LOG_WARN);
    EXPECT_EQ(mds_client_noop(c, &k.opts), -EAGAIN);
    EXPECT_EQ(log.contains("Scheduled retry"), k.last_line != nullptr) << log.all();
    if (k.last_line) {
      EXPECT_TRUE(log.contains(k.last_line)) << log.all();
    }
    EXPECT_TRUE(log.contains("Resource temporarily unavailable (rc=11, local)")) << log.all();
  }
  EXPECT_EQ(fake_->Count(0), 0u);
}
