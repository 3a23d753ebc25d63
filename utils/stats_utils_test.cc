/*
 * Tests the run-directory port files and the metrics-endpoint start from stats_utils.h. Port-file
 * tests call tuvo_write_port_file under a temporary base and check the text, mode, close-on-exec
 * flag and lock. The lock is checked through reader_view, which forks a child so that F_GETLK runs
 * in another process, as a start program would. Metrics tests run on the LoopTest loop: they
 * register a counter, a histogram and a collector-fed gauge, start the endpoint on port 0, then
 * scrape it over loopback with httplib and check the exposition lines and, when available,
 * promtool's verdict.
 */
#include "utils/stats_utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "qov_io/coroutine.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which the
// equality checks then reject.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the file-type bits too, hence comparisons with S_IFREG | 0644; a failed stat gives 0,
// which matches no expected mode.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs `fn` in a forked child (another process, so with its own record
// locks) and returns its exit status.
int in_child(const std::function<int()> &fn) {
  pid_t pid = fork();
  // _exit skips atexit handlers and stream flushes inherited from the test process.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 255, which no caller treats as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// What a start program sees, read in another process: whether another
// process holds a write lock on the file (and that it is `holder`), and
// the text. The test process itself must not open a file whose lock it
// holds: closing any descriptor of a file drops the process's locks on it.
struct ReaderView {
  int locked;  // 1 locked by holder, 0 not locked, 2 error
  std::string text;
};

ReaderView reader_view(const std::string &path, pid_t holder) {
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) < 0) return {2, ""};
  // The child reports the lock state as its exit status and sends the file text back through the
  // pipe.
  int locked = in_child([&] {
    close(pfd[0]);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // Run in the child, F_GETLK reports the parent's lock, because a process's own locks never
    // conflict with its requests.
    if (fcntl(fd, F_GETLK, &lk) < 0) return 2;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && write(pfd[1], buf, size_t(n)) != n) return 2;
    if (lk.l_type == F_UNLCK) return 0;
    // A read lock, or a lock held by a pid other than `holder`, counts as an error.
    return lk.l_type == F_WRLCK && lk.l_pid == holder ? 1 : 2;
  });
  // The parent's write end must be closed so that read returns 0 once the child's bytes are
  // drained. The child has already exited, and its at most 64 bytes fit in the pipe.
  close(pfd[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = read(pfd[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(pfd[0]);
  return {locked, text};
}

class UmaskZero {
 public:
  // Sets the umask to 0 for the object's lifetime and restores the previous mask in the
  // destructor.
  UmaskZero() : old_(umask(0)) {}
  ~UmaskZero() { umask(old_); }

 private:
  mode_t old_;
};

TEST(PortFile, WrittenSyncedAndLockedWhileOpen) {
  QovTmpDir tmp;
  std::string base = tmp.path("run");
  int fd = -1;
  ASSERT_EQ(tuvo_write_port_file(base.c_str(), "mds", "vol1", TUVO_SERVICE_PORT_FILE, 40123, &fd), 0);
  std::string path = base + "/mds/vol1/.service_port";
  ReaderView v = reader_view(path, getpid());
  EXPECT_EQ(v.locked, 1);
  EXPECT_EQ(v.text, "40123");  // decimal, no newline
  EXPECT_EQ(mode_of(path), S_IFREG | 0644);
  // The descriptor must carry close-on-exec, so a program the server execs does not inherit it.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fd);
  EXPECT_EQ(reader_view(path, getpid()).locked, 0) << "the lock lives as long as the descriptor";

  // The data server's instance name is empty: the files land in "ds".
  ASSERT_EQ(tuvo_write_port_file(base.c_str(), "ds", "", TUVO_PROMETHEUS_LISTEN_FILE, 9, &fd), 0);
  // Here dir is "<base>/ds/", so the path is "<base>/ds//.prometheus_listen", which resolves to
  // the file in "ds".
  EXPECT_EQ(read_file(base + "/ds/.prometheus_listen"), "9");
  close(fd);

  // A file left by an instance that died is rewritten whole.
  ASSERT_EQ(tuvo_write_port_file(base.c_str(), "mds", "vol1", TUVO_SERVICE_PORT_FILE, 80, &fd), 0);
  // The file still holds "40123". Without the ftruncate, writing "80" at offset 0 would leave
  // "80123".
  EXPECT_EQ(read_file(path), "80");
  close(fd);
}

// A second instance finds the live one's lock and fails without touching
// its file; the live instance keeps its lock.
TEST(PortFile, SecondInstanceLeavesTheLiveFileAlone) {
  QovTmpDir tmp;
  std::string base = tmp.path("run");
  int fd = -1;
  ASSERT_EQ(tuvo_write_port_file(base.c_str(), "ls", "share", TUVO_SERVICE_PORT_FILE, 31000, &fd), 0);
  std::string path = base + "/ls/share/.service_port";
  // The forked child is another process, so the F_GETLK in tuvo_write_port_file sees the parent's
  // lock. The child exits 0 only on -EAGAIN.
  int second = in_child([&] {
    int rc = tuvo_write_port_file(base.c_str(), "ls", "share", TUVO_SERVICE_PORT_FILE, 7, nullptr);
    return rc == -EAGAIN ? 0 : 1;
  });
  EXPECT_EQ(second, 0) << "second instance did not fail with -EAGAIN";
  ReaderView v = reader_view(path, getpid());
  // An unchanged text shows the file was not truncated before the holder test.
  EXPECT_EQ(v.text, "31000");
  EXPECT_EQ(v.locked, 1);
  close(fd);
}

TEST(PortFile, FailuresAreReported) {
  QovTmpDir tmp;
  write_file(tmp.path("file"), "x");
  // With 4096 'n's, the directory snprintf returns at least 4096, so the call fails before any
  // directory is created.
  std::string longname(TUVO_RUN_PATH_MAX, 'n');
  struct {
    const char *what;
    std::string base, instance;
    int rc;
  } cases[] = {
      {"path longer than its buffer", tmp.path("run"), longname, -ENAMETOOLONG},
      {"run directory under a regular file", tmp.path("file"), "vol", -ENOTDIR},
  };
  for (const auto &c : cases) {
    int fd = -1;
    EXPECT_EQ(tuvo_write_port_file(c.base.c_str(), "mds", c.instance.c_str(),
                                   TUVO_SERVICE_PORT_FILE, 1, &fd),
              c.rc)
        << c.what;
    // On failure *fd_out is left untouched.
    EXPECT_EQ(fd, -1) << c.what;
  }
}

// ---- Metrics endpoint -------------------------------------------------------

// The promtool of the Prometheus package, when installed ($TUVO_PROMTOOL
// or the PATH).
std::string find_promtool() {
  const char *env = getenv("TUVO_PROMTOOL");
  // A set but non-executable $TUVO_PROMTOOL yields "" (skip) rather than a PATH search.
  if (env && *env) return access(env, X_OK) == 0 ? env : "";
  const char *path = getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string p = dir + "/promtool";
    // Empty PATH entries are skipped rather than taken as the current directory.
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// State shared between the test and the count_scrapes collector; `scrapes` is the label-less gauge
// child it sets.
struct Gauges {
  qov_process *p = nullptr;
  qov_stats_child *scrapes = nullptr;
  int runs = 0;  // loop-owned
  bool off_loop = false;
};

// Counts the collections in a gauge, on the loop (runs is loop data).
void count_scrapes(void *arg) {
  auto *g = static_cast<Gauges *>(arg);
  // Records any call made off the loop thread, for the test to assert on afterwards.
  if (!qov_process_on_loop_thread(g->p)) g->off_loop = true;
  qov_stats_gauge_set(g->scrapes, ++g->runs);
}

class MetricsEndpoint : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(qov_stats_registry_create(&reg_), 0);
    // Binds the registry to the loop's process, so its collectors run on that loop.
    qov_stats_registry_set_process(reg_, p_);
    base_ = tmp_.path("run");
  }
  void TearDown() override {
    // Order: stop the exporter, wait until only this coroutine is left on the loop, then destroy
    // the registry.
    qov_prom_exporter_stop(exp_);
    InLoop([&] {
      while (qov_co_count(p_) > 1) qov_co_yield();  // 1: this thread
    });
    qov_stats_registry_destroy(reg_);
    LoopTest::TearDown();
  }

  // GET /metrics over loopback.
  std::string scrape() {
    // The exporter was started on port 0, so the bound port comes from the exporter itself.
    httplib::Client cli("127.0.0.1", qov_prom_exporter_port(exp_));
    auto res = cli.Get("/metrics");
    if (!res) {
      ADD_FAILURE() << "scrape failed: " << httplib::to_string(res.error());
      return "";
    }
    EXPECT_EQ(res->status, 200);
    // This content type is the Prometheus text exposition format, version 0.0.4.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return res->body;
  }

  // The metrics a server registers: labelled counter, histogram with
  // buckets, a gauge refreshed by a collector at every scrape.
  void register_metrics() {
    qov_stats_metric *reqs, *lat, *scrapes;
    const char *req_err[] = {"req", "err"};
    ASSERT_EQ(qov_stats_counter_create(reg_, "tst_reqs_total", "Total amount of input requests",
                                       req_err, 2, &reqs),
              0);
    const char *req[] = {"req"};
    // 17 bounds, matching the count passed to qov_stats_histogram_create.
    const double bounds[] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1,
                             5,      10,     50,    100,   500,  1000, 5000, 10000};
    ASSERT_EQ(qov_stats_histogram_create(reg_, "tst_req_duration_seconds",
                                         "Input request duration histogram", req, 1, bounds, 17,
                                         &lat),
              0);
    ASSERT_EQ(qov_stats_gauge_create(reg_, "tst_scrapes", "Collections so far", nullptr, 0,
                                     &scrapes),
              0);
    qov_stats_child *c;
    const char *v1[] = {"lookup", "Not found"};
    ASSERT_EQ(qov_stats_metric_child(reqs, v1, 2, &c), 0);
    qov_stats_counter_add(c, 3);
    // A quote, a backslash and a newline in a label value exercise the escaping expected in the
    // scrape.
    const char *v2[] = {"quote\" back\\slash\nnewline", "Unknown error code"};
    ASSERT_EQ(qov_stats_metric_child(reqs, v2, 2, &c), 0);
    qov_stats_counter_add(c, 1);
    const char *w[] = {"write"};
    ASSERT_EQ(qov_stats_metric_child(lat, w, 1, &c), 0);
    qov_stats_histogram_observe(c, 2.5);  // 2500 us: the 5 ms bucket
    qov_stats_histogram_observe(c, 0.00006103515625);  // 2^-14, exact
    // 20000 exceeds the top bound of 10000, so it lands only in the +Inf bucket.
    qov_stats_histogram_observe(c, 20000);
    ASSERT_EQ(qov_stats_metric_child(scrapes, nullptr, 0, &gauges_.scrapes), 0);
    gauges_.p = p_;
    ASSERT_EQ(qov_stats_collector_add(reg_, count_scrapes, &gauges_), 0);
  }

  QovTmpDir tmp_;
  std::string base_;
  qov_stats_registry *reg_ = nullptr;
  qov_prom_exporter *exp_ = nullptr;
  Gauges gauges_;
};

TEST_F(MetricsEndpoint, ServesRegisteredMetricsAndPublishesItsPort) {
  register_metrics();
  // Port 0 lets the system choose the port; the published file must then hold the bound port.
  ASSERT_EQ(tuvo_prometheus_start(reg_, "127.0.0.1:0", base_.c_str(), "ls", "share1", &exp_), 0);
  std::string portfile = base_ + "/ls/share1/.prometheus_listen";
  ReaderView v = reader_view(portfile, getpid());
  EXPECT_EQ(v.text, std::to_string(qov_prom_exporter_port(exp_)));
  EXPECT_EQ(v.locked, 1);

  std::string body = scrape();
  // Buckets are cumulative. 2^-14 ≈ 0.000061 ≤ 0.0001 gives 1; 2.5 ≤ 5 gives 2; 20000 reaches only
  // +Inf, giving 3. The sum 20002.50006103515625 prints as its shortest round-trip double,
  // 20002.500061035156.
  for (const char *line : {
           "# TYPE tst_reqs_total counter\n",
           "tst_reqs_total{req=\"lookup\",err=\"Not found\"} 3\n",
           "tst_reqs_total{req=\"quote\\\" back\\\\slash\\nnewline\",err=\"Unknown error code\"} 1\n",
           "# TYPE tst_req_duration_seconds histogram\n",
           "tst_req_duration_seconds_bucket{req=\"write\",le=\"0.0001\"} 1\n",
           "tst_req_duration_seconds_bucket{req=\"write\",le=\"1\"} 1\n",
           "tst_req_duration_seconds_bucket{req=\"write\",le=\"5\"} 2\n",
           "tst_req_duration_seconds_bucket{req=\"write\",le=\"10000\"} 2\n",
           "tst_req_duration_seconds_bucket{req=\"write\",le=\"+Inf\"} 3\n",
           "tst_req_duration_seconds_sum{req=\"write\"} 20002.500061035156\n",
           "tst_req_duration_seconds_count{req=\"write\"} 3\n",
           "tst_scrapes 1\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_open_fds gauge\n",
       }) {
    EXPECT_NE(body.find(line), std::string::npos) << "missing: " << line << "in:\n" << body;
  }
  // The collector runs at every scrape, on the loop.
  EXPECT_NE(scrape().find("tst_scrapes 2\n"), std::string::npos);
  // The second scrape above ran the collector again (2), and neither run was off the loop.
  EXPECT_FALSE(gauges_.off_loop);
}

TEST_F(MetricsEndpoint, OutputPassesPromtool) {
  std::string promtool = find_promtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  register_metrics();
  ASSERT_EQ(tuvo_prometheus_start(reg_, "127.0.0.1:0", base_.c_str(), "mds", "vol", &exp_), 0);
  std::string file = tmp_.path("scrape.txt");
  write_file(file, scrape());
  // stderr is merged into the pipe, so promtool's complaints appear in the failure message.
  std::string cmd = "'" + promtool + "' check metrics < '" + file + "' 2>&1";
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  // pclose returns a wait status, decoded with WIFEXITED and WEXITSTATUS.
  int status = pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\n" << read_file(file);
}

TEST_F(MetricsEndpoint, FailedStartPublishesNothing) {
  qov_prom_exporter *other = nullptr;
  // `other` keeps the port bound, so the next start on the same address fails with -EADDRINUSE.
  ASSERT_EQ(qov_prom_exporter_start(reg_, "127.0.0.1:0", &other), 0);
  std::string busy = "127.0.0.1:" + std::to_string(qov_prom_exporter_port(other));

  EXPECT_EQ(tuvo_prometheus_start(reg_, busy.c_str(), base_.c_str(), "ds", "", &exp_), -EADDRINUSE);
  // On failure *out is left untouched.
  EXPECT_EQ(exp_, nullptr);
  // The port file is written only after a successful start, so none exists.
  EXPECT_EQ(access((base_ + "/ds/.prometheus_listen").c_str(), F_OK), -1);
  // The metadata server goes on after a failed start; publishing then fails.
  EXPECT_EQ(tuvo_prometheus_publish_port(nullptr, base_.c_str(), "mds", "vol"), -EINVAL);
  EXPECT_EQ(access((base_ + "/mds/vol/.prometheus_listen").c_str(), F_OK), -1);
  qov_prom_exporter_stop(other);
}

}  // namespace
