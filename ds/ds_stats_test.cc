// The data server's metrics in a simulated host (its run directory is the
// host's): which requests count, a scrape with a mounted vDisk and the
// request front, the output through promtool, and the locked port file.
#include "ds/ds_stats.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <httplib.h>

#include "common/tuvo_ds_proto.h"
#include "common/tuvo_test_util.h"
#include "ds/ds_rpc_server.h"
#include "ds/testing/ds_host_test.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_auth/auth.h"
#include "qov_rpc/rpc.h"

namespace {

constexpr uint64_t kA = 0xa1;
const char kPortFile[] = "/var/run/tarsel/tuvo/ds/.prometheus_listen";

uint32_t serve(ds_vdisk_mgr *, qov_rpc_msg *, qov_rpc_msg **) { return 0; }
const ds_handler_desc kHandlers[] = {{DS_NOOP, 0, 48, serve}};

class DsStatsTest : public DsMgrHostTest {
 protected:
  void BeforeManager() override {
    key_ = tmp_.path("cluster.key");
    ASSERT_EQ(qov_auth_write_key_file(key_.c_str()), 0);
    qov_auth_set_key_file(key_.c_str());
    InLoop([&] {
      ASSERT_EQ(ds_stats_create(p_), 0);
      ASSERT_EQ(ds_stats_start(), 0);
    });
  }
  void TearDown() override {
    if (InHost()) {
      InLoop([&] {
        ds_rpc_server_co_destroy(srv_);
        ds_stats_fini();
      });
      qov_auth_set_key_file(nullptr);
    }
    DsMgrHostTest::TearDown();
  }

  // A request of `type` as the server hands it on.
  static qov_rpc_msg *Req(uint32_t type) {
    qov_rpc_msg *m = qov_rpc_alloc_input_msg(DS_FILE_HDR_SIZE);
    memcpy(static_cast<char *>(m->buf) + 4, &type, 4);
    return m;
  }
  void Observe(uint32_t type, uint32_t status, uint64_t us) {
    qov_rpc_msg *m = Req(type);
    InLoop([&] { ds_observe_msg(m, status, us); });
    qov_free_msg(m);
  }

  // The port file as a start program sees it, from another process: this
  // one must not open it (closing any descriptor of a file drops the
  // process's record locks on it). *locked: whether this process holds
  // its write lock.
  static std::string PortFile(bool *locked = nullptr) {
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) < 0) return "";
    pid_t self = getpid(), child = fork();
    if (child == 0) {
      int fd = open(kPortFile, O_RDONLY | O_CLOEXEC);
      struct flock lk = {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_GETLK, &lk) < 0) _exit(2);
      char buf[32];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0 && write(pfd[1], buf, size_t(n)) != n) _exit(2);
      _exit(lk.l_type == F_WRLCK && lk.l_pid == self ? 0 : 1);
    }
    close(pfd[1]);
    char buf[32];
    ssize_t n = read(pfd[0], buf, sizeof buf);
    close(pfd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (locked) *locked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  std::string Scrape() {
    std::string port = PortFile();
    httplib::Client cli("127.0.0.1", atoi(port.c_str()));
    auto res = cli.Get("/metrics");
    if (!res) {
      ADD_FAILURE() << "scrape failed: " << httplib::to_string(res.error());
      return "";
    }
    return res->body;
  }

  QovTmpDir tmp_;
  std::string key_;
  ds_rpc_server *srv_ = nullptr;
};

bool Has(const std::string &body, const std::string &line) { return body.find("\n" + line + "\n") != std::string::npos; }

TEST_F(DsStatsTest, RequestsThatCount) {
  if (!InHost()) return RunInHost();
  Observe(DS_NOOP, 0, 10);
  Observe(DS_TEST, 0, 10);
  Observe(DS_MODRANGE, 0, 10);
  Observe(DS_REPL_RECOVERY, 5, 10);
  Observe(DS_WRITE, DS_ERR_DELAY, 10);
  Observe(DS_READ, 0, 2500);
  std::string body = Scrape();
  for (const char *line : {
           "ds_req_total{req=\"noop\"} 0",
           "ds_error_total{req=\"noop\"} 0",
           "ds_req_total{req=\"write\"} 1",
           "ds_error_total{req=\"write\"} 1",
           "ds_req_total{req=\"read\"} 1",
           "ds_error_total{req=\"read\"} 0",
           // 2500 us is 2.5 ms: in the bucket of 5, not of 1.
           "ds_req_latency_ms_bucket{req=\"read\",le=\"1\"} 0",
           "ds_req_latency_ms_bucket{req=\"read\",le=\"5\"} 1",
           "ds_req_latency_ms_sum{req=\"read\"} 2.5",
       })
    EXPECT_TRUE(Has(body, line)) << line << "\n" << body;
  // Nothing else was counted, and a NOOP has no latency series.
  size_t ones = 0;
  for (size_t at = 0; (at = body.find("_total{req=", at)) != std::string::npos; at++)
    if (body.compare(body.find('}', at), 4, "} 1\n") == 0) ones++;
  EXPECT_EQ(ones, 3u) << body;
  EXPECT_EQ(body.find("ds_req_latency_ms_count{req=\"noop\"}"), std::string::npos);
}

TEST_F(DsStatsTest, ScrapeWithVdisksAndServer) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {{"ds/control/preheated", ""}, {"ds/control/replicated", ""}});
  ASSERT_EQ(Mount(kA), 0);
  qov_netaddr any{};
  ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &any), 0);
  ds_rpc_memlimits limits = {1000, 900};
  InLoop([&] { ASSERT_EQ(ds_rpc_server_co_create(&any, 1, kHandlers, 1, mgr_, &limits, p_, &srv_), 0); });

  std::string body = Scrape();
  for (const char *line : {
           "ds_nr_pending 0",
           "ds_read_bytes{disk_id=\"00000000000000a1\"} 0",
           "ds_write_bytes{disk_id=\"00000000000000a1\"} 0",
           "ds_replication_queue_len{disk_id=\"00000000000000a1\"} 0",
           "ds_file_cache_hit{disk_id=\"00000000000000a1\"} 0",
           "ds_file_cache_miss{disk_id=\"00000000000000a1\"} 0",
           "ds_file_cache_size 0",
           "ds_rpc_requests_total 0",
           "# HELP ds_replication_queue_len The replication queue lenth",
           "# TYPE ds_req_latency_ms histogram",
       })
    EXPECT_TRUE(Has(body, line)) << line << "\n" << body;

  // promtool parses the whole text (exit 1 otherwise); its only complaint
  // (exit 3) is about the name the latency histogram has always had.
  std::string file = tmp_.path("scrape.txt"), lint = tmp_.path("lint.txt");
  std::ofstream(file) << body;
  if (Sh("command -v promtool >/dev/null") != 0) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  int rc = Sh("promtool check metrics < " + file + " > " + lint + " 2>&1");
  EXPECT_TRUE(rc == 0 || rc == 3) << rc << "\n" << ReadText(lint);
  std::string issues = ReadText(lint);
  EXPECT_TRUE(issues.empty() || issues == "ds_req_latency_ms metric names should not contain abbreviated units\n")
      << issues;
}

// The port file is the endpoint's port, and another process finds it
// locked by this one.
TEST_F(DsStatsTest, PortFileIsLocked) {
  if (!InHost()) return RunInHost();
  bool locked = false;
  std::string port = PortFile(&locked);
  EXPECT_TRUE(locked);
  EXPECT_GT(atoi(port.c_str()), 0);
  EXPECT_EQ(port.find('\n'), std::string::npos);
  EXPECT_FALSE(Scrape().empty()) << "the port of the endpoint";
}

}  // namespace
