#include "mds/mds_rpc_server.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/tuvo_cluster_version.h"
#include "mds/mds_metrics.h"
#include "mds/testing/mds_server_env.h"
#include "utils/stats_utils.h"

MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

namespace {

// Long enough for any reply on loopback; a call that outlives it got none.
constexpr uint32_t kNoReplyMs = 1500;

class RpcServerTest : public MdsServerTest {
 protected:
  void SetUp() override {
    MdsServerTest::SetUp();
    ASSERT_GE(dir_.fd(), 0);
  }
  void WriteClusterVersion(const char *text) {
    std::string path = dir_.path("cluster_version");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
    ASSERT_EQ(tuvo_load_cluster_version(path.c_str()), 0);
  }

  MdsExt4Dir dir_;
};

struct demux_case {
  const char *what;
  std::string type;
  std::vector<std::string> fields;
  uint32_t status;  // UINT32_MAX: no reply
};

// Sends every case at once and checks each outcome.
void run_cases(RpcServerTest *t, const std::vector<demux_case> &cases) {
  std::vector<std::future<mdscall_result>> calls;
  for (const auto &c : cases)
    calls.push_back(std::async(std::launch::async, [t, &c] {
      return t->Call(c.type, c.fields, c.status == UINT32_MAX ? kNoReplyMs : 20000);
    }));
  for (size_t i = 0; i < cases.size(); i++) {
    mdscall_result r = calls[i].get();
    if (cases[i].status == UINT32_MAX) {
      EXPECT_EQ(r.rpc_error, uint32_t(QOV_RPC_ETIMEOUT)) << cases[i].what << ": a reply came";
    } else {
      EXPECT_EQ(r.rpc_error, 0u) << cases[i].what;
      EXPECT_EQ(r.status(), cases[i].status) << cases[i].what;
    }
  }
}

// The checks before dispatch: what the server leaves unanswered, and the
// client and epoch rules, in one server's life.
TEST_F(RpcServerTest, Demux) {
  // No cluster-version file read yet: every version gets in.
  EXPECT_LT(tuvo_load_cluster_version(dir_.path("no-such-file").c_str()), 0);
  StartServer(dir_.path());
  run_cases(this, {{"version 1, server at 0", "noop", {"cluster_version=1"}, MDS_OK}});

  WriteClusterVersion("2\n");
  run_cases(this, {
                      {"135 bytes", "noop", {"length=135"}, UINT32_MAX},
                      {"odd type", "4203", {}, UINT32_MAX},
                      {"unused type 4214", "4214", {"length=400"}, UINT32_MAX},
                      {"unused type 4228", "4228", {"length=400"}, UINT32_MAX},
                      {"above the range", "4248", {"length=400"}, UINT32_MAX},
                      {"below the range", "4200", {"length=400"}, UINT32_MAX},
                      {"length below the type's minimum", "lookup", {"length=167"}, UINT32_MAX},
                      {"cluster version below the server's", "noop", {"cluster_version=1"}, UINT32_MAX},
                      {"at the minimum, no room for the path", "lookup", {"length=168"}, MDS_ERR_INVAL},
                      {"cluster version above the server's", "noop", {"cluster_version=3"}, MDS_OK},
                  });

  // Clients and epochs, in order.
  struct step {
    const char *what;
    uint64_t client;
    uint32_t epoch, flags, status;
  } steps[] = {
      {"unseen, no register flag", 77, 5, 0, MDS_ERR_EPOCH_UNKNOWN},
      {"unseen, register", 77, 5, 1, MDS_OK},
      {"known, same epoch", 77, 5, 0, MDS_OK},
      {"older epoch", 77, 4, 0, MDS_ERR_STALE_EPOCH},
      {"older epoch with the register flag", 77, 4, 1, MDS_ERR_STALE_EPOCH},
      {"newer epoch", 77, 6, 0, MDS_OK},
      {"the epoch before it, now older", 77, 5, 0, MDS_ERR_STALE_EPOCH},
      {"another client at the top", 78, 0xffffffff, 1, MDS_OK},
      {"0 after 0xffffffff is newer", 78, 0, 0, MDS_OK},
      {"0xffffffff is older now", 78, 0xffffffff, 0, MDS_ERR_STALE_EPOCH},
  };
  for (const step &s : steps) {
    mdscall_result r = Call("noop", {"client_id=" + std::to_string(s.client), "epoch=" + std::to_string(s.epoch),
                                     "flags=" + std::to_string(s.flags)});
    EXPECT_EQ(r.status(), s.status) << s.what;
    if (s.status == MDS_ERR_EPOCH_UNKNOWN || s.status == MDS_ERR_STALE_EPOCH) {
      EXPECT_EQ(r.reply.size(), MDS_RESP_HDR_SIZE) << s.what << ": no body";
    }
  }
}

// A NOOP whose handler waits at a gate the test opens, and a GET_ATTR
// handler that only counts: the real handlers would do too.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::atomic<int> other_runs{0};
} g_gate;

uint32_t held_noop(tuvo_volume_mgr *, qov_rpc_msg *, qov_rpc_msg **) {
  std::unique_lock lk(g_gate.mu);
  g_gate.entered = true;
  g_gate.cv.notify_all();
  g_gate.cv.wait(lk, [] { return g_gate.open; });
  return MDS_OK;
}

uint32_t counted(tuvo_volume_mgr *, qov_rpc_msg *, qov_rpc_msg **) {
  g_gate.other_runs++;
  return MDS_OK;
}

int destroy_co(void *arg) {
  auto *t = static_cast<std::pair<mds_rpc_server *, std::atomic<int> *> *>(arg);
  t->second->store(1);
  mds_rpc_server_co_destroy(t->first);
  t->second->store(2);
  return 0;
}

// Shutdown: a request inside its handler when destroy starts is answered;
// one that arrives later never reaches its handler and is never answered.
TEST_F(RpcServerTest, ShutdownAnswersOnlyWhatIsInsideAHandler) {
  static const mds_handler_desc table[] = {
      {MDS_NOOP_REQ, 136, held_noop, 0},
      {MDS_GET_ATTR_REQ, 168, counted, 0},
  };
  StartServer(dir_.path(), false, table, 2);
  ASSERT_EQ(Call("get_attr").status(), MDS_OK);
  ASSERT_EQ(g_gate.other_runs.load(), 1);

  auto held = std::async(std::launch::async, [this] { return Call("noop"); });
  {
    std::unique_lock lk(g_gate.mu);
    g_gate.cv.wait(lk, [] { return g_gate.entered; });
  }
  std::atomic<int> phase{0};
  std::pair<mds_rpc_server *, std::atomic<int> *> arg{server_, &phase};
  ASSERT_EQ(qov_co_spawn(p_, destroy_co, &arg, nullptr), 0);
  server_ = nullptr;
  while (phase.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Destroy waits for the held handler: this one arrives meanwhile.
  mdscall_result late = Call("get_attr", {}, kNoReplyMs);
  EXPECT_NE(late.rpc_error, 0u) << "answered after shutdown began";
  EXPECT_EQ(g_gate.other_runs.load(), 1) << "its handler ran";
  EXPECT_EQ(phase.load(), 1) << "destroy did not wait for the handler";

  {
    std::lock_guard lk(g_gate.mu);
    g_gate.open = true;
  }
  g_gate.cv.notify_all();
  mdscall_result r = held.get();
  EXPECT_EQ(r.rpc_error, 0u);
  EXPECT_EQ(r.status(), MDS_OK);
  while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Metrics: every handled request in mds_reqs and the duration histogram;
// statuses 1 and 2, answered by the demux, nowhere.
class RpcMetricsTest : public RpcServerTest {
 protected:
  void SetUp() override {
    RpcServerTest::SetUp();
    // The run directory of the port files, private to this test.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    ASSERT_EQ(mds_metrics_init(&metrics_, p_, "testvol"), 0);
  }
  void TearDown() override {
    // The engine's series leave the registry before it goes, and the
    // registry before the loop it is bound to.
    client_.reset();
    StopServer();
    mds_metrics_fini(metrics_);
    RpcServerTest::TearDown();
    umount2("/run", MNT_DETACH);
  }

  // The endpoint's port from ".prometheus_listen" (10 s at most).
  int MetricsPort() {
    std::string path = std::string(TUVO_RUN_DIR) + "/mds/testvol/" + TUVO_PROMETHEUS_LISTEN_FILE;
    for (int i = 0; i < 500; i++) {
      char text[16] = {};
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
      if (fd >= 0) close(fd);
      if (n > 0) return atoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
};

TEST_F(RpcMetricsTest, HandledRequestsAreCountedAndDemuxRepliesAreNot) {
  StartServer(dir_.path());
  ASSERT_EQ(mkdir(TreePath("d").c_str(), 0755), 0);
  EXPECT_EQ(Call("lookup", {"path=/d"}).status(), MDS_OK);
  EXPECT_EQ(Call("lookup", {"path=/missing"}).status(), MDS_ERR_NOENT);
  EXPECT_EQ(Call("noop", {"client_id=9", "flags=0"}).status(), MDS_ERR_EPOCH_UNKNOWN);
  EXPECT_EQ(Call("noop", {"client_id=1", "epoch=0", "flags=0"}).status(), MDS_ERR_STALE_EPOCH);

  int port = MetricsPort();
  ASSERT_GT(port, 0);
  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  const std::string &body = res->body;
  for (const char *line : {
           "mds_reqs{req=\"lookup\",err=\"Unknown error code\"} 1\n",
           "mds_reqs{req=\"lookup\",err=\"Not found\"} 1\n",
           "mds_req_duration_milliseconds_count{req=\"lookup\"} 2\n",
           "mds_req_duration_milliseconds_count{req=\"noop\"} 0\n",
           "# TYPE mds_req_duration_milliseconds histogram\n",
           "mds_inflight 0\n",
       })
    EXPECT_NE(body.find(line), std::string::npos) << "missing: " << line << "in:\n" << body;
  EXPECT_EQ(body.find("req=\"noop\",err="), std::string::npos) << body;
  EXPECT_NE(body.find("mds_rpc_requests_total"), std::string::npos) << "the engine's series";
}

}  // namespace
