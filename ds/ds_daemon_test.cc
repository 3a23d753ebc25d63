// tarsel-tuvo-ds as a program in a simulated host: its command line and
// configuration file, its signals, the orderly shutdown that drains the
// replication queues while the metadata server pulls, a crash and restart,
// daemon mode, its metrics, and the test tool tuvo-ds-call against it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ds/testing/ds_daemon_fixture.h"

namespace {

// The vDisk used by these tests; it appears as 00000000000000a1 in the daemon's log lines and
// metrics.
constexpr uint64_t kA = 0xa1;
// The log file that a --daemon run writes to; DaemonMode reads its start and failure lines from
// here.
const char kLog[] = "/var/log/tarsel/tuvo/ds.log";
// The lock file of a --daemon run; it holds the daemon's pid, and a second instance fails to lock
// it.
const char kPidFile[] = "/run/tarsel-tuvo-ds.pid";

class DsDaemonProgramTest : public DsDaemonTest {
 protected:
  // Runs the daemon to its exit (a run that starts is stopped with
  // SIGTERM); its output and exit status.
  DevHostResult RunToExit(const std::vector<std::string> &argv) {
    // A process that cannot be started gives back the default-constructed result. A daemon that
    // refuses its configuration exits by itself before the "started" line, and Wait collects its
    // status; a daemon that starts is sent SIGTERM and its shutdown status is returned.
    DevHostResult r;
    auto p = DevHostProcess::Start(argv);
    if (!p) return r;
    if (p->WaitOutput("tarsel-tuvo-ds started", kStartMs)) p->Signal(SIGTERM);
    r.status = p->Wait(kStartMs);
    r.output = p->Output();
    return r;
  }
  // For each line of `text` that holds one of `wanted`, the longest it
  // holds, in order.
  static std::vector<std::string> LinesWith(const std::string &text, const std::vector<std::string> &wanted) {
    // Choosing the longest match keeps similar texts apart: a "Deactivating vDisks - done" line
    // counts as that text, not as "Deactivating vDisks". Lines that match nothing are skipped. So
    // comparing the result with `wanted` checks both the order and that each text appears exactly
    // once.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const std::string *best = nullptr;
      for (const auto &w : wanted)
        if (line.find(w) != std::string::npos && (!best || w.size() > best->size())) best = &w;
      if (best) out.push_back(*best);
    }
    return out;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping matches, so "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // Waits until the process `pid` (not a child of this one) is gone.
  static bool Gone(pid_t pid) {
    // Polls every 10 ms, 3000 times, about 30 seconds in all. Only ESRCH counts as gone, so a
    // process that still exists but refuses the signal keeps the wait going.
    for (int i = 0; i < 3000; i++) {
      if (kill(pid, 0) < 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The command lines and configuration files the daemon refuses, and those
// it starts with.
TEST_F(DsDaemonProgramTest, CommandLinesAndConfigurationFiles) {
  // Outside the simulated host, the test reruns itself inside it and returns.
  if (!InHost()) return RunInHost();
  const std::string prog = bin_ + "/tarsel-tuvo-ds", cv = kClusterVersion, cfg = kConfig;
  // A complete command line, so that each configuration-file case gets past argument checks and
  // reaches the file and validation.
  const std::vector<std::string> base = {"-c", cfg, "-H", "1", "-L", "0.0.0.0:30720", "-r", cv};
  // Distinguishes "no file at the default path" (nullptr, the file is removed) from "" (an empty
  // file is written).
  const char *kNoFile = nullptr;
  // Command-line errors end with 255 and the usage text; configuration and start failures end with
  // 2. "soft 100" sets hard to 100 so that the soft range check fires rather than
  // soft-greater-than-hard. The unknown journal error mode must not print the per-key message. The
  // ulimit case runs through "sh -c", with "sh" as $0 and the program and its arguments passed on
  // by exec "$@".
  struct {
    const char *what;
    std::vector<std::string> prefix;  // before the program: env, a shell
    std::vector<std::string> args;
    const char *config;  // kNoFile: none at the default path
    const char *expect;
    const char *absent;  // a text the output must not hold
    int status;
  } cases[] = {
      {"host id 0", {}, {"-c", cfg, "-H", "0", "-r", cv}, "", "E Local host ID is not configured", nullptr, 2},
      {"no host id", {}, {"-c", cfg, "-r", cv}, "", "E Local host ID is not configured", nullptr, 2},
      {"no cluster-version file", {}, {"-c", cfg, "-H", "1"}, "", "Path to cluster version file is not configured",
       nullptr, 2},
      {"--help", {}, {"--help"}, "", "Usage:\n  tarsel-tuvo-ds [OPTIONS]\nOptions:\n", "ERROR", 255},
      {"a host id that is no number", {}, {"-H", "zz"}, "", "ERROR: Invalid local host ID\n\nUsage:\n", nullptr, 255},
      {"a host id too long", {}, {"-H", "12345678901234567"}, "", "ERROR: Invalid local host ID\n", nullptr, 255},
      {"a bad listen address", {}, {"-L", "1.2.3:4"}, "", "ERROR: Invalid listen address\n\nUsage:\n", nullptr, 255},
      {"an unknown option", {}, {"--bogus"}, "", "Usage:\n", "ERROR", 255},
      {"an argument left over", {}, {"-H", "1", "extra"}, "", "Usage:\n", nullptr, 255},
      {"the file named with -c is missing", {}, {"-c", "/etc/tarsel/tuvo/none.config", "-H", "1", "-r", cv}, "",
       "Failed to read configuration file /etc/tarsel/tuvo/none.config: No such file or directory (errno 2)", nullptr,
       2},
      {"no -c and no file: the defaults", {}, {"-H", "1", "-L", "0.0.0.0:30720", "-r", cv}, kNoFile,
       "tarsel-tuvo-ds started", nullptr, 0},
      {"soft above hard", {}, base, "cache_fd_limit_percent_soft = 96\ncache_fd_limit_percent_hard = 95\n",
       "cache_fd_limit_percent_soft is greater than cache_fd_limit_percent_hard", nullptr, 2},
      {"hard 0", {}, base, "cache_fd_limit_percent_hard = 0\n", "cache_fd_limit_percent_hard is out of range",
       nullptr, 2},
      {"hard 101", {}, base, "cache_fd_limit_percent_hard = 101\n", "cache_fd_limit_percent_hard is out of range",
       nullptr, 2},
      {"soft 100", {}, base, "cache_fd_limit_percent_hard = 100\ncache_fd_limit_percent_soft = 100\n",
       "cache_fd_limit_percent_soft is out of range", nullptr, 2},
      {"no queue slots", {}, base, "replication_total_qlen_limit = 0\n",
       "replication_total_qlen_limit is not configured", nullptr, 2},
      {"no queue of a vDisk", {}, base, "replication_vdisk_qlen_limit = 0\n",
       "replication_vdisk_qlen_limit is not configured", nullptr, 2},
      {"an unknown journal error mode", {}, base, "journal_error_mode = readonly\n", "E Fatal error, exiting...",
       "Failed to find or parse", 2},
      {"a journal of 0 bytes", {}, base, "journal_size = 0\n",
       "Failed to find or parse \"journal_size\" in config file /etc/tarsel/tuvo/ds.config", nullptr, 2},
      {"a log level that is no number", {}, base, "log_level = high\n",
       "Failed to find or parse \"log_level\" in config file /etc/tarsel/tuvo/ds.config", nullptr, 2},
      {"a line that is no setting", {}, base, "just words\n",
       "Failed to read configuration file /etc/tarsel/tuvo/ds.config: Invalid argument (errno 22)", nullptr, 2},
      {"the command line wins", {}, base, "listen_address = 0.0.0.0:30721\n", "  listen_address: 0.0.0.0:30720\n",
       nullptr, 0},
      {"no usable cluster key", {"/usr/bin/env", "TUVO_CLUSTER_KEY_FILE=/etc/tarsel/tuvo/none.key"}, base, "",
       "Service initialization failed", "tarsel-tuvo-ds started", 2},
      {"a descriptor limit that leaves no room for data files",
       {"/bin/sh", "-c", "ulimit -n 129 && exec \"$@\"", "sh"}, base, "", "leaves no room for open data files",
       "tarsel-tuvo-ds started", 2},
  };
  for (const auto &c : cases) {
    // Each case rewrites or removes kConfig, so no file is left over from the case before.
    if (c.config)
      WriteConfig(c.config);
    else
      unlink(kConfig);
    // The prefix runs before the program and wraps it: env changes one variable, a shell lowers a
    // limit.
    std::vector<std::string> argv = c.prefix;
    argv.push_back(prog);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DevHostResult r = RunToExit(argv);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << c.what << "\n" << r.output;
    // absent guards against a wrong path that also happens to print the expected text.
    if (c.absent) {
      EXPECT_EQ(r.output.find(c.absent), std::string::npos) << c.what << "\n" << r.output;
    }
    // Every status-2 case must also print the common fatal line, whatever its own message is.
    if (c.status == 2) {
      EXPECT_NE(r.output.find("Fatal error, exiting..."), std::string::npos) << c.what;
    }
  }
}

// Every setting of the file, as the daemon logs them.
TEST_F(DsDaemonProgramTest, ConfigurationLines) {
  if (!InHost()) return RunInHost();
  // Every key gets a value different from its default, so a key that is not read would show up as
  // a mismatch below.
  WriteConfig(
      "# every key\n"
      "listen_address = 0.0.0.0:30720\n"
      "log_level = 4\n"
      "log_compression = gzip\n"
      "log_rotate = 5x1M\n"
      "direct_io = 0\n"
      "cache_fd_limit_percent_hard = 90\n"
      "cache_fd_limit_percent_soft = 80\n"
      "replication_total_qlen_limit = 5000\n"
      "replication_vdisk_qlen_limit = 500\n"
      "rpc_memory_limit_mb = 200\n"
      "rpc_memory_pressure_mb = 100\n"
      "journal_size = 2 MiB\n"
      "journal_checkpoint_interval_ms = 500\n"
      "journal_error_mode = reset\n");
  DevHostResult r = RunToExit(DaemonArgv());
  EXPECT_EQ(r.status, 0) << r.output;
  char id[32];
  // local_host_id is traced in hex without leading zeros, so the expected line is built the same
  // way.
  snprintf(id, sizeof id, "  local_host_id: %lx\n", (unsigned long)host_id_);
  // "5x1M" appears in bytes as 5x1048576 and "2 MiB" as 2097152. log_compression is not traced, so
  // it has no line here.
  std::string want = std::string("Configuration:\n") +
                     " I   listen_address: 0.0.0.0:30720\n"
                     " I " + id +
                     " I   log_level: 4\n"
                     " I   log_rotate: 5x1048576\n"
                     " I   direct_io: 0\n"
                     " I   cache_fd_limit_percent_hard: 90\n"
                     " I   cache_fd_limit_percent_soft: 80\n"
                     " I   replication_total_qlen_limit: 5000\n"
                     " I   replication_vdisk_qlen_limit: 500\n"
                     " I   rpc_memory_limit_mb: 200\n"
                     " I   rpc_memory_presure_mb: 100\n"
                     " I   journal_size: 2097152\n"
                     " I   journal_checkpoint_interval_ms: 500\n"
                     " I   journal_error_mode: reset\n";
  // Compare without the time stamps.
  std::string got;
  // Collects the "Configuration:" line and the " I   " lines that follow it, up to the first line
  // without that prefix. Cutting each line at the match drops the time stamp that comes before it.
  std::istringstream in(r.output);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(inside ? " I   " : "Configuration:");
    if (at == std::string::npos) {
      if (inside) break;
      continue;
    }
    got += line.substr(inside ? at : line.find("Configuration:")) + "\n";
    inside = true;
  }
  EXPECT_EQ(got, want) << r.output;
  // With direct_io = 0, the line that enables direct I/O must not appear.
  EXPECT_EQ(r.output.find("Enabling direct I/O"), std::string::npos) << "direct_io = 0";
  // This line is logged at level 4, so it shows only because log_level = 4 was read.
  EXPECT_NE(r.output.find("Initializing Replication Recovery"), std::string::npos) << "level 4 lines at log_level 4";
}

// SIGHUP reads the cluster version again; the first stop signal shuts the
// daemon down, later ones change nothing.
TEST_F(DsDaemonProgramTest, Signals) {
  if (!InHost()) return RunInHost();
  ASSERT_TRUE(StartDaemon());
  // The fixture's cluster version file holds 2, so a request carrying version 2 is served.
  EXPECT_EQ(Raw({"noop"}).status, 0u) << "version 2 is the cluster's";
  std::ofstream(kClusterVersion) << "3\n";
  ASSERT_EQ(ds_->Signal(SIGHUP), 0);
  ASSERT_TRUE(ds_->WaitOutput("New cluster version: 3", kStartMs)) << ds_->Output();
  // After the reload, a request still at version 2 is dropped; the 300 ms timeout is the only
  // result.
  EXPECT_EQ(Raw({"noop"}, 300).error, uint32_t(QOV_RPC_ETIMEOUT)) << "a request of version 2 gets no reply";
  EXPECT_EQ(Raw({"noop", "cv=3"}).status, 0u);
  // A second SIGHUP with the same version logs the reload again, which is why the count below is
  // 2.
  ASSERT_EQ(ds_->Signal(SIGHUP), 0);
  EXPECT_EQ(Raw({"noop", "cv=3"}).status, 0u) << "the handler ran before this request";
  EXPECT_EQ(Count(ds_->Output(), "New cluster version: 3"), 2u) << ds_->Output();
  // A zero timeout returns -ETIMEDOUT while the daemon still runs.
  EXPECT_EQ(ds_->Wait(0), -ETIMEDOUT) << "no shutdown";

  ASSERT_EQ(ds_->Signal(SIGTERM), 0);
  // The return value is not checked, because the first signal may already have ended the process.
  ds_->Signal(SIGINT);  // it may be gone already
  EXPECT_EQ(ds_->Wait(kStartMs), 0) << ds_->Output();
  // The second signal must produce no second "Got signal" line and no second shutdown.
  EXPECT_EQ(Count(ds_->Output(), "Got signal"), 1u) << ds_->Output();
  EXPECT_EQ(Count(ds_->Output(), "Service shutdown complete"), 1u) << ds_->Output();
}

// TEST opcode 2 ends the daemon at once, as a crash would: status 1, no
// shutdown, no reply.
TEST_F(DsDaemonProgramTest, TestOpcodeTwoSimulatesACrash) {
  if (!InHost()) return RunInHost();
  ASSERT_TRUE(StartDaemon());
  // The request fails without a reply, because the process ends during it.
  EXPECT_NE(Raw({"test", "op=2"}).error, 0u) << "the connection goes with the process";
  EXPECT_EQ(ds_->Wait(kStartMs), 1) << ds_->Output();
  EXPECT_TRUE(ds_->WaitOutput("E Simulating crash", kStartMs)) << ds_->Output();
  EXPECT_EQ(ds_->Output().find("Shutting down"), std::string::npos) << ds_->Output();
}

// SIGTERM: every vDisk read-only, the queues drained while the metadata
// server pulls and acknowledges, "replicated" made, the vDisks left
// mounted.
TEST_F(DsDaemonProgramTest, ShutdownDrainsWhileTheMetadataServerPulls) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {{"ds/control/preheated", ""}, {"ds/control/replicated", ""}});
  // log_level 4 makes the shutdown's step lines visible for the order check below.
  WriteConfig("log_level = 4\n");
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  ASSERT_EQ(SetLimits(kA, 100000, 200000), 0u);
  ASSERT_EQ(Create(kA, 1, 0644), 0u);
  // The write is not synced and gives the one change that the metadata server pulls below.
  ASSERT_EQ(Write(kA, 1, 0, "written just before the end"), 0u);

  ASSERT_EQ(ds_->Signal(SIGTERM), 0);
  // The metadata server pulls until its acknowledgement emptied the queue;
  // the last pull ends when the server goes.
  uint64_t cookie = 0;
  std::vector<ds_replicated_change> got;
  size_t pulled = 0;
  // At most 20 pulls. Each pull passes the cookie of the one before, which acknowledges it. The
  // loop stops when the status is non-zero (the daemon is gone) or when a pull comes back empty
  // after something was pulled. For example, the first pull gets 1 change, and the next one
  // acknowledges it and returns empty.
  for (int i = 0; i < 20; i++) {
    uint32_t st = Replicate(kA, 2000, &cookie, &got);
    if (st != 0 || (got.empty() && pulled > 0)) break;
    pulled += got.size();
  }
  EXPECT_EQ(pulled, 1u) << "the write's change";
  EXPECT_EQ(ds_->Wait(kStartMs), 0) << ds_->Output();
  const std::vector<std::string> order = {"Got signal 15, shutting down...",
                                          "Shutting down service",
                                          "Destroying Statistics",
                                          "Making vDisks read-only",
                                          "Draining Async Replication Manager",
                                          "Draining Replication Manager",
                                          "Stopping RPC Server",
                                          "Shutting down vDisk Manager",
                                          "Deactivating vDisks",
                                          "vDisk is fully replicated",
                                          "Deactivating vDisks - done",
                                          "Finalizing Replication Recovery",
                                          "Destroying Cache Manager",
                                          "Destroying Async Replication Manager",
                                          "Destroying Replication Manager",
                                          "Service shutdown complete",
                                          "tarsel-tuvo-ds stopped"};
  std::string out = ds_->Output();
  // Starting at "Got signal" leaves out the startup lines, some of which share these texts.
  EXPECT_EQ(LinesWith(out.substr(out.find("Got signal")), order), order) << out;
  // The acknowledgement reached the server while it drained.
  size_t ack = out.rfind("REPLICATE vDisk 00000000000000a1: cookie=4");
  EXPECT_NE(ack, std::string::npos) << out;
  EXPECT_LT(ack, out.find("Stopping RPC Server")) << out;
  EXPECT_TRUE(Mounted(kA)) << "the start program's cleanup unmounts";
  // Reaching the "replicated" marker shows that the drain finished on disk.
  EXPECT_EQ(access((MountPoint(kA) + "/ds/control/replicated").c_str(), F_OK), 0);
}

// A crash leaves the vDisks mounted; the restarted daemon serves a vDisk
// again once the metadata server mounts it, with what was synced.
TEST_F(DsDaemonProgramTest, CrashAndRestart) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {{"ds/control/preheated", ""}});
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  ASSERT_EQ(SetLimits(kA, 100000, 200000), 0u);
  ASSERT_EQ(Create(kA, 1, 0644), 0u);
  // The final true syncs the write, so its bytes must survive the SIGKILL.
  ASSERT_EQ(Write(kA, 1, 0, "synced before the crash", true), 0u);
  // 128 + SIGKILL is how the fixture reports a process killed by signal 9.
  EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(Mounted(kA));

  ASSERT_TRUE(StartDaemon());
  ds_wire_attrs a;
  // After the restart the vDisk is still mounted on the host, but the daemon refuses it until the
  // metadata server's MOUNT.
  EXPECT_EQ(GetAttr(kA, 1, &a), uint32_t(DS_ERR_NOT_MOUNTED)) << "until the metadata server mounts it";
  ASSERT_EQ(Mount({kA}), 0u) << ds_->Output();
  std::string data;
  EXPECT_EQ(Read(kA, 1, 0, 100, &data), 0u);
  EXPECT_EQ(data, "synced before the crash");
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

// --daemon: the start program's wait ends with the start's outcome; a
// second instance, or one whose port is taken, exits 2.
TEST_F(DsDaemonProgramTest, DaemonMode) {
  if (!InHost()) return RunInHost();
  // With --daemon, the started line goes to kLog and not to the start program's output. The start
  // program exits 0 and the daemon keeps running, with its pid in kPidFile.
  DevHostResult r = RunToExit(DaemonArgv(true));
  ASSERT_EQ(r.status, 0) << r.output;
  pid_t pid = 0;
  std::ifstream(kPidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), 0) << "the daemon runs on";
  EXPECT_NE(ReadText(kLog).find("tarsel-tuvo-ds started"), std::string::npos) << ReadText(kLog);
  EXPECT_EQ(Raw({"noop"}).status, 0u);

  // A second --daemon start cannot lock kPidFile and exits 2, while the first daemon keeps
  // serving.
  r = RunToExit(DaemonArgv(true));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(ReadText(kLog).find("Cannot lock /run/tarsel-tuvo-ds.pid, another instance is running?"),
            std::string::npos)
      << ReadText(kLog);
  EXPECT_EQ(Raw({"noop"}).status, 0u) << "the first one still serves";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The daemon is not a child of the test, so it cannot be waited for; Gone polls for it instead.
  ASSERT_TRUE(Gone(pid));

  // Port 30720 taken by another program.
  // Address reuse: the stopped daemon's closed connections may still
  // hold the port in TIME_WAIT.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(30720);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(s, 1), 0);
  r = RunToExit(DaemonArgv(true));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(ReadText(kLog).find("Failed to listen"), std::string::npos) << ReadText(kLog);
  close(s);
}

// Requests counted by the metrics: a WRITE answered 9 counts as a request
// and as an error of "write"; a NOOP counts nowhere.
TEST_F(DsDaemonProgramTest, MetricsAfterRequests) {
  if (!InHost()) return RunInHost();
  MakeImage(kA, {{"ds/control/preheated", ""}});
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(Mount({kA}), 0u);
  ASSERT_EQ(Create(kA, 1, 0644), 0u);
  // The vDisk has no limits yet, so the write is answered DS_ERR_DELAY, and the metrics count it
  // both as a request and as an error of "write".
  EXPECT_EQ(Raw({"write", "vdisk=0xa1", "file=1", "data=fill:4096"}).status, uint32_t(DS_ERR_DELAY))
      << "no limits yet";
  EXPECT_EQ(Raw({"noop"}).status, 0u);
  // The metrics port is read from the file where the daemon records it.
  std::string port = ReadText("/var/run/tarsel/tuvo/ds/.prometheus_listen");
  httplib::Client cli("127.0.0.1", atoi(port.c_str()));
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // Each line is matched with newlines on both sides, so "} 1" cannot match inside "} 10", and a
  // metric name cannot match inside a longer one.
  for (const char *line : {"ds_req_total{req=\"write\"} 1", "ds_error_total{req=\"write\"} 1",
                           "ds_req_total{req=\"create\"} 1", "ds_error_total{req=\"create\"} 0",
                           "ds_req_total{req=\"mount\"} 1", "ds_req_total{req=\"noop\"} 0",
                           "ds_write_bytes{disk_id=\"00000000000000a1\"} 0"})
    EXPECT_NE(res->body.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << res->body;
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

// tuvo-ds-call prints one JSON line per request, exits 1 when no reply
// came and 2 for a command line it cannot build.
TEST_F(DsDaemonProgramTest, ToolPrintsTheReply) {
  if (!InHost()) return RunInHost();
  ASSERT_TRUE(StartDaemon());
  const std::string tool = bin_ + "/tuvo-ds-call";
  struct {
    std::vector<std::string> args;
    int status;
    const char *output;
  } cases[] = {
      {{"noop"}, 0, "{\"status\":0,\"text\":\"Success\",\"length\":32}\n"},
      {{"getattr", "vdisk=0xa1", "file=1"}, 0, "{\"status\":7,\"text\":\"Vdisk is not mounted\",\"length\":32}\n"},
      // A NOOP of 48 bytes from client 0, registering, cluster version 2.
      {{"--raw", "00000000" "06100000" + std::string(56, '0') + "01000000" "02000000" "00000000"}, 0,
       "{\"status\":0,\"text\":\"Success\",\"length\":32}\n"},
      {{"--addr", "127.0.0.1:1", "noop"}, 1, "{\"error\":4,"},
      {{"noop", "bogus=1"}, 2, "tuvo-ds-call: no field bogus in noop\n"},
      {{"nosuchtype"}, 2, "tuvo-ds-call: unknown request type nosuchtype\n"},
  };
  // rfind(output, 0) == 0 checks only that the output starts with the expected text. The
  // unreachable-address case therefore pins just the error field.
  for (const auto &c : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = DevHostProcess::Start(argv);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(kStartMs), c.status) << c.args[0];
    EXPECT_EQ(p->Output().rfind(c.output, 0), 0u) << c.args[0] << "\n" << p->Output();
  }
  // A plain stop that ends with status 0, since nothing is mounted.
  EXPECT_EQ(StopDaemon(), 0) << ds_->Output();
}

}  // namespace
