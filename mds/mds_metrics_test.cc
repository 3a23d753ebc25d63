/*
 * Checks the metrics over real HTTP, inside a private network namespace with a fresh tmpfs on /run
 * for each test. Each test inits the metrics on the test loop and waits until the endpoint job
 * publishes its port. A forked child reads that port file while checking that this process holds
 * its lock. The test then scrapes "/metrics" and looks for exact exposition lines. `TearDown`
 * finalises the metrics before the RPC engine, and both before the loop and the mount go away.
 */
#include "mds/mds_metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/tuvo_mds_proto.h"
#include "mds/testing/mds_test_env.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "qov_rpc/rpc.h"
#include "utils/stats_utils.h"

// Its own network (the endpoint listens on 0.0.0.0) and a tmpfs on /run
// for the run directory.
MDS_TEST_PRIVATE_MOUNTS(CLONE_NEWNET);

namespace {

// The port published in the run directory of `volume` while another
// process (this one) holds the file's lock, as a start program reads it;
// 0 when not (yet). Read in a child: closing a descriptor of the file here
// would drop this process's lock.
int published_port(const std::string &volume) {
  // For example TUVO_RUN_DIR + "/mds/vol1/" + the listen file's name.
  std::string path = std::string(TUVO_RUN_DIR) + "/mds/" + volume + "/" + TUVO_PROMETHEUS_LISTEN_FILE;
  // Carries the port text from the child back to this process.
  int p[2];
  if (pipe(p) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDONLY);
    pid_t holder = 0;
    char text[16] = {};
    // `F_GETLK` reports another process's lock. A holder of 0 means nobody holds the file yet, so
    // the child exits 1 and the caller gets 0.
    if (fd < 0 || tuvo_port_file_lock(fd, F_GETLK, &holder) != 0 || holder == 0) _exit(1);
    // At most 15 bytes, so `text` stays NUL-terminated.
    ssize_t n = read(fd, text, sizeof text - 1);
    _exit(n > 0 && write(p[1], text, size_t(n)) == n ? 0 : 1);
  }
  // Closing the write end here makes the read below see end-of-file if the child exits without
  // writing.
  close(p[1]);
  char text[16] = {};
  ssize_t n = read(p[0], text, sizeof text - 1);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The port is returned only when the child succeeded. `atoi` stops at the first non-digit.
  return n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? atoi(text) : 0;
}

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  // Each search resumes one past the previous hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// In-flight source whose count the test expects to read back as "mds_inflight 7".
int seven(void *) { return 7; }

class MetricsTest : public LoopTest {
 protected:
  void SetUp() override {
    // Mounting tmpfs below needs root inside the namespace.
    ASSERT_EQ(mds_test_ns_status(), 0) << "the tests run as root";
    // A fresh tmpfs on /run gives each test an empty run directory, so ports from earlier tests
    // are never found.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    LoopTest::SetUp();
  }
  void TearDown() override {
    // Fini runs before the engine is finalised, because it detaches the RPC observer, as the
    // header requires.
    if (m_) mds_metrics_fini(m_);
    if (rpc_.e) InLoop([&] { qov_rpc_fini(&rpc_); });
    LoopTest::TearDown();
    umount2("/run", MNT_DETACH);
  }

  // Waits for the endpoint's job to publish its port (10 s at most).
  int wait_port(const std::string &volume) {
    // 500 tries 20 ms apart make the 10 s limit.
    for (int i = 0; i < 500; i++) {
      if (int port = published_port(volume)) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  std::string scrape(int port) {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/metrics");
    if (!res) {
      ADD_FAILURE() << "scrape failed: " << httplib::to_string(res.error());
      return "";
    }
    return res->body;
  }

  mds_metrics *m_ = nullptr;
  qov_rpc rpc_ = {};
};

TEST_F(MetricsTest, RequestSeriesOverHttp) {
  ASSERT_EQ(mds_metrics_init(&m_, p_, "vol1"), 0);
  mds_metrics *again = nullptr;
  // A second init, under another volume name, must hand back the same object.
  ASSERT_EQ(mds_metrics_init(&again, p_, "other"), 0);
  EXPECT_EQ(again, m_) << "one metrics object per process";
  int port = wait_port("vol1");
  ASSERT_GT(port, 0);
  // The second init published nothing under "other".
  EXPECT_EQ(published_port("other"), 0) << "a second endpoint";

  mds_metrics_observe_req(m_, MDS_LOOKUP_REQ, MDS_ERR_NOENT, 10);
  // Two requests of 1500 us are 1.5 ms each. The sum is 3, bucket le="1" holds 0 and bucket le="5"
  // holds 2.
  mds_metrics_observe_req(m_, MDS_GET_ATTR_REQ, MDS_OK, 1500);
  mds_metrics_observe_req(m_, MDS_GET_ATTR_REQ, MDS_OK, 1500);
  mds_metrics_observe_req(m_, 4203, MDS_OK, 10);  // odd: no request
  mds_metrics_observe_req(m_, 4214, MDS_OK, 10);  // unused
  // The engine is made, and the in-flight source set, on the loop thread, as
  // `mds_metrics_observe_rpc` requires.
  InLoop([&] {
    ASSERT_EQ(qov_rpc_init(&rpc_, p_, QOV_RPC_KIND_SERVER), 0);
    ASSERT_EQ(mds_metrics_observe_rpc(m_, &rpc_, seven, nullptr), 0);
  });

  std::string body = scrape(port);
  for (int i = 0; i < MDS_REQ_COUNT; i++) {
    std::string label = mds_req_name[i];
    // Every label shows a count because its histogram child exists from init: lookup 1, get_attr
    // 2, all others 0.
    int n = label == "lookup" ? 1 : label == "get_attr" ? 2 : 0;
    std::string line =
        "mds_req_duration_milliseconds_count{req=\"" + label + "\"} " + std::to_string(n) + "\n";
    EXPECT_NE(body.find(line), std::string::npos) << "missing: " << line;
  }
  // MDS_OK appears as "Unknown error code", as the header says of status 0.
  for (const char *line : {
           "# TYPE mds_req_duration_milliseconds histogram\n",
           "mds_req_duration_milliseconds_bucket{req=\"get_attr\",le=\"1\"} 0\n",
           "mds_req_duration_milliseconds_bucket{req=\"get_attr\",le=\"5\"} 2\n",
           "mds_req_duration_milliseconds_sum{req=\"get_attr\"} 3\n",
           "mds_req_duration_milliseconds_bucket{req=\"lookup\",le=\"0.01\"} 1\n",
           "# TYPE mds_reqs counter\n",
           "mds_reqs{req=\"lookup\",err=\"Not found\"} 1\n",
           "mds_reqs{req=\"get_attr\",err=\"Unknown error code\"} 2\n",
           "# TYPE mds_inflight gauge\n",
           "mds_inflight 7\n",
           "# TYPE mds_rpc_requests_total counter\n",
           "# TYPE process_open_fds gauge\n",
       })
    EXPECT_NE(body.find(line), std::string::npos) << "missing: " << line << "in:\n" << body;
  // Only (lookup, NOENT) and (get_attr, OK) were recorded. The leading newline skips the "# HELP"
  // and "# TYPE" lines.
  EXPECT_EQ(count_of(body, "\nmds_reqs{"), 2) << "children are made on first use";

  // After detach the collector has no source and sets the gauge to 0.
  InLoop([&] { mds_metrics_detach_rpc(m_, &rpc_); });
  EXPECT_NE(scrape(port).find("mds_inflight 0\n"), std::string::npos);

  // promtool, when installed. The metric names are the server's own: the
  // counter has no "_total" suffix and the histogram counts milliseconds.
  std::string file = std::string("/run/scrape.txt");
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(body.c_str(), f);
  fclose(f);
  // The shell reports exit status 127 when promtool cannot be found; that case is turned into a
  // skip.
  FILE *out = popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string report, line;
  char buf[512];
  while (fgets(buf, sizeof buf, out)) report += buf;
  int status = pclose(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "promtool not installed";
  std::istringstream lines(report);
  // Every line promtool prints must be one of the two complaints about the names.
  while (std::getline(lines, line)) {
    bool known = line.find("mds_reqs counter metrics should have \"_total\" suffix") != std::string::npos ||
                 line.find("mds_req_duration_milliseconds use base unit \"seconds\"") != std::string::npos;
    EXPECT_TRUE(known) << line;
  }
  // Exit 3 is accepted alongside 0, since only those known naming complaints are reported.
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << report;
}

TEST_F(MetricsTest, FiniAndInitAgain) {
  ASSERT_EQ(mds_metrics_init(&m_, p_, "vol1"), 0);
  ASSERT_GT(wait_port("vol1"), 0);
  // This observation must not survive the fini below.
  mds_metrics_observe_req(m_, MDS_NOOP_REQ, MDS_OK, 1);
  mds_metrics_fini(m_);
  // Fini cleared `initialised` and the volume, so this init builds everything anew under "vol2".
  ASSERT_EQ(mds_metrics_init(&m_, p_, "vol2"), 0);
  int port = wait_port("vol2");
  ASSERT_GT(port, 0);
  std::string body = scrape(port);
  // A count of 0 shows the noop from before fini is gone from the new histogram.
  EXPECT_NE(body.find("mds_req_duration_milliseconds_count{req=\"noop\"} 0\n"), std::string::npos)
      << body;
  // The children table was freed with fini, so no (req, err) child exists yet.
  EXPECT_EQ(body.find("\nmds_reqs{"), std::string::npos);
}

}  // namespace
