// tarsel-tuvo-ls end to end, run in a devcluster host as its start program
// runs it, talked to over the lock protocol with the cluster key from
// inside the host's network: start-up on a new and on an existing store
// (also as a daemon on a loop-mounted lock vDisk), the locked port file, a
// second instance refused, the start-up failures, the gate, the metrics,
// SIGHUP, and SIGTERM under load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/testing/ls_test_msgs.h"
#include "common/tuvo_slot_file.h"
#include "ls/testing/ls_host_test.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_auth/auth.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

namespace {

class LsDaemonTest : public LsHostTest {
 protected:
  QovTmpDir dir_;
};

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

uint32_t U32At(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  if (b.size() >= off + 4) memcpy(&v, b.data() + off, 4);
  return v;
}

TEST_F(LsDaemonTest, StartsStopsRestartsAndKeepsASecondInstanceOut) {
  LsDaemon d(c_, kHost);
  const std::string stor = d.args().stor_dir;  // does not exist yet
  ASSERT_EQ(d.Start(), 0) << d.Log();
  std::string log = d.Log();
  EXPECT_TRUE(Has(log, "Creating new lock server bt storage at " + stor)) << log;
  EXPECT_TRUE(Has(log, "Lock server epoch 1 has started")) << log;
  // The port file holds the bound port, and the test, another process,
  // sees the server's write lock on it (LsDaemon::Start found it so).
  EXPECT_TRUE(Has(log, "Lock server is listening at 0.0.0.0:" + std::to_string(d.port()) + "\n")) << log;
  EXPECT_GT(d.pid(), 0);
  EXPECT_GT(d.prometheus_port(), 0);
  struct stat st;
  ASSERT_EQ(stat(c_.HostPath(kHost, stor).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  {
    LsTestClient cl;
    Connect(d, &cl);
    LsTestClient::Reply r = cl.Call(LsHeaderOnly(LS_NULL_REQ, 32));
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.bytes.size(), 32u);
  }
  // A second SIGTERM during the shutdown changes nothing.
  ASSERT_EQ(d.Signal(SIGTERM), 0);
  EXPECT_EQ(d.Stop(SIGTERM), 0) << d.Log();
  log = d.Log();
  size_t first = log.find("Got signal 15, terminating...");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Got signal", first + 1), std::string::npos) << log;
  EXPECT_TRUE(Has(log, "lock server stopped")) << log;

  LsDaemon again(c_, kHost);
  ASSERT_EQ(again.Start(), 0) << again.Log();
  log = again.Log();
  EXPECT_TRUE(Has(log, "Using old lock server bt storage at " + stor)) << log;
  EXPECT_TRUE(Has(log, "Lock server epoch 2 has started")) << log;

  // A second server on the same storage directory (under another share
  // name, so that it meets the store and not the port file first).
  LsDaemonArgs other = again.args();
  other.share = "share2";
  DevHostResult r = c_.Run(kHost, LsStartArgv(c_, other));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "Failed to initialize lock server bt storage")) << r.output;
  uint16_t port = 0;
  pid_t holder = 0;
  EXPECT_EQ(LsReadPortFile(c_, kHost, "share2", ".service_port", &port, &holder), -EAGAIN);
  // The first one serves on.
  {
    LsTestClient cl;
    Connect(again, &cl);
    EXPECT_EQ(cl.Call(LsHeaderOnly(LS_NULL_REQ, 32)).error, 0u);
  }
  EXPECT_EQ(again.Stop(SIGINT), 0) << again.Log();
}

TEST_F(LsDaemonTest, RunsAsADaemonOnItsLockVDisk) {
  const std::string image = dir_.path("ls.img");
  ASSERT_EQ(c_.MakeImage(image, "", 64ull << 20), 0);
  LsDaemonArgs a;
  a.daemon = true;
  auto mount = [&] {
    DevHostResult r = c_.Run(kHost, {"sh", "-c", "mkdir -p " + a.stor_dir + " && mount -o loop " + image + " " + a.stor_dir});
    ASSERT_EQ(r.status, 0) << r.output;
  };
  mount();
  for (uint32_t epoch : {1u, 2u}) {
    LsDaemon d(c_, kHost, a);
    ASSERT_EQ(d.Start(), 0) << d.Log();  // the detaching parent ended with 0
    std::string log = d.Log();           // from /var/log/tarsel/tuvo/ls-share1.log
    EXPECT_TRUE(Has(log, epoch == 1 ? "Creating new lock server bt storage at " + a.stor_dir
                                    : "Using old lock server bt storage at " + a.stor_dir))
        << log;
    EXPECT_TRUE(Has(log, "Lock server epoch " + std::to_string(epoch) + " has started")) << log;
    {
      LsTestClient cl;
      Connect(d, &cl);
      EXPECT_EQ(cl.Call(LsHeaderOnly(LS_NULL_REQ, 32)).error, 0u);
    }
    EXPECT_EQ(d.Stop(SIGTERM), 0);
    EXPECT_TRUE(WaitLog(d, "lock server stopped")) << d.Log();
    // The store and the epoch live on the vDisk: unmounted and mounted
    // again, the next start finds them.
    DevHostResult r = c_.Run(kHost, {"umount", a.stor_dir});
    ASSERT_EQ(r.status, 0) << r.output;
    mount();
  }
}

// A termination signal while the start-up holds the loop: the start-up
// goes on to its end and then stops the server itself (the shutdown would
// free what the start-up is still making). The start-up is held in the
// open of its cluster-version file, a FIFO without a writer, after the
// store is open and before the server listens.
TEST_F(LsDaemonTest, SignalDuringStartupStopsInOrder) {
  const std::string version = "/run/tarsel/tuvo/cluster_version";
  ASSERT_EQ(c_.Run(kHost, {"sh", "-c", "rm -f " + version + " && mkfifo " + version}).status, 0);
  LsDaemonArgs a;
  auto proc = c_.Exec(kHost, LsStartArgv(c_, a));
  ASSERT_TRUE(proc->WaitOutput("Creating new lock server bt storage", 60000)) << proc->Output();
  ASSERT_EQ(proc->Signal(SIGTERM), 0);
  // A writer lets the open go on; there is none to open for while the
  // server has not come to its open (or has died before it).
  const std::string fifo = c_.HostPath(kHost, version);
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0 && proc->Wait(0) == -ETIMEDOUT; i++) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << proc->Output();
  close(fd);
  EXPECT_EQ(proc->Wait(60000), 0) << proc->Output();
  std::string log = proc->Output();
  EXPECT_TRUE(Has(log, "Got signal 15, terminating...")) << log;
  EXPECT_FALSE(Has(log, "has started")) << log;
  EXPECT_TRUE(Has(log, "lock server stopped")) << log;
  uint16_t port = 0;
  pid_t holder = 0;
  EXPECT_EQ(LsReadPortFile(c_, kHost, a.share, ".service_port", &port, &holder), -EAGAIN) << "never published";
}

// The bytes of a slot file holding `payload`.
std::string SlotBytes(const QovTmpDir &d, const std::string &payload) {
  std::string path = d.path("slot");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(tuvo_slot_file_write_sync(fd, payload.data(), uint32_t(payload.size())), 0);
  std::string bytes(24 + payload.size(), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  close(fd);
  return bytes;
}

TEST_F(LsDaemonTest, StartupFailuresExitWith1) {
  const std::string config = "/etc/tarsel/tuvo/ls.config";
  const std::string usage = "Usage: tarsel-tuvo-ls [options]";
  struct Case {
    const char *name;
    std::string config_text;                       // written to the default file when not empty
    std::map<std::string, std::string> stor_files;  // written into the storage directory
    std::function<void(std::vector<std::string> &)> edit;
    std::vector<std::string> want;
  };
  auto drop = [](const std::string &opt) {
    return [opt](std::vector<std::string> &v) {
      for (size_t i = 0; i + 1 < v.size(); i++)
        if (v[i] == opt) v.erase(v.begin() + long(i), v.begin() + long(i) + 2);
    };
  };
  auto set = [](const std::string &opt, const std::string &value) {
    return [opt, value](std::vector<std::string> &v) {
      for (size_t i = 0; i + 1 < v.size(); i++)
        if (v[i] == opt) v[i + 1] = value;
    };
  };
  auto add = [](std::vector<std::string> extra) {
    return [extra](std::vector<std::string> &v) { v.insert(v.end(), extra.begin(), extra.end()); };
  };
  const std::string garbage = "SLOT, but no record in these bytes";
  const Case cases[] = {
      {"log level 10", "ls.log_level = 10\n", {}, nullptr, {"Invalid log level value 10"}},
      {"granting interval 0", "ls.lock_granting.retry_interval = 0\n", {}, nullptr,
       {"Lock granting interval cannot be 0"}},
      {"no cluster", "", {}, drop("--cluster"), {"Cluster name is not set"}},
      {"bad --fs-id", "", {}, set("--fs-id", "0xzz"), {"tarsel-tuvo-ls: Invalid file system ID\n" + usage}},
      {"unknown option", "", {}, add({"--bogus"}), {"tarsel-tuvo-ls: unrecognized option '--bogus'\n" + usage}},
      {"-N", "", {}, add({"-N"}), {usage, "-N, --new-storage"}},
      {"--config naming a missing file", "", {}, add({"--config", "/etc/tarsel/tuvo/none.config"}),
       {"Failed to read configuration file /etc/tarsel/tuvo/none.config: 2 (No such file or directory)"}},
      {"epoch with a 2-byte payload", "", {{"ls_epoch.a", SlotBytes(dir_, "ab")}, {"ls_epoch.b", SlotBytes(dir_, "ab")}},
       nullptr, {"/ls_epoch: unexpected size 2", "Failed to start new lock server epoch"}},
      {"two damaged epoch copies", "", {{"ls_epoch.a", garbage}, {"ls_epoch.b", garbage}}, nullptr,
       {"Cannot read epoch from file fd=", "/ls_epoch: Structure needs cleaning", "Failed to initialize state storage"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    LsDaemonArgs a;
    a.stor_dir += "-" + std::to_string(n++);
    if (!c.config_text.empty()) {
      ASSERT_EQ(c_.WriteFile(kHost, config, c.config_text), 0);
    }
    for (auto &[name, bytes] : c.stor_files) ASSERT_EQ(c_.WriteFile(kHost, a.stor_dir + "/" + name, bytes), 0);
    std::vector<std::string> argv = LsStartArgv(c_, a);
    if (c.edit) c.edit(argv);
    DevHostResult r = c_.Run(kHost, argv);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
    for (auto &w : c.want) EXPECT_TRUE(Has(r.output, w)) << c.name << ": want " << w << "\n" << r.output;
    ASSERT_EQ(c_.Run(kHost, {"rm", "-f", config}).status, 0);
  }
}

TEST_F(LsDaemonTest, GateMetricsAndClusterVersion) {
  LsDaemon d(c_, kHost);
  ASSERT_EQ(d.Start(), 0) << d.Log();
  LsTestClient cl;
  Connect(d, &cl);
  LsBytes lock_longer = LsLockReq(LsLockArgs());
  lock_longer.push_back(0);
  uint32_t size = uint32_t(lock_longer.size());
  memcpy(lock_longer.data(), &size, 4);
  struct {
    const char *name;
    LsBytes req;
    uint32_t error;  // of the call: refused by the gate
    uint32_t size;   // of the reply when it came
    uint32_t at28;   // its transport error field
  } cases[] = {
      {"31 bytes", LsHeaderOnly(LS_NULL_REQ, 31), QOV_RPC_EPROTO, 0, 0},
      {"type 8204 (not served)", LsHeaderOnly(LS_GRANTED_REQ, 32), QOV_RPC_EPROTO, 0, 0},
      {"a 100-byte lock request", LsHeaderOnly(LS_LOCK_REQ, 100), QOV_RPC_EPROTO, 0, 0},
      {"cluster version 1 at a server of 2", LsHeaderOnly(LS_NULL_REQ, 32, 1), QOV_RPC_EPROTO, 0, 0},
      {"null, version 2", LsHeaderOnly(LS_NULL_REQ, 32, 2), 0, 32, 0},
      {"null, version 3", LsHeaderOnly(LS_NULL_REQ, 32, 3), 0, 32, 0},
      {"a lock request one byte too long", lock_longer, 0, 32, QOV_RPC_EPROTO},
      {"a lock request", LsLockReq(LsLockArgs()), 0, 40, 0},
  };
  for (auto &c : cases) {
    LsTestClient::Reply r = cl.Call(c.req);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.bytes.size(), c.size) << c.name;
    if (!r.bytes.empty()) {
      EXPECT_EQ(U32At(r.bytes, 4), LsReq<ls_hdr>(c.req)->type + 1) << c.name;
      EXPECT_EQ(U32At(r.bytes, 28), c.at28) << c.name;
    }
  }

  // Two lock requests got past the gate, one refused by its handler.
  std::string metrics = ls_http_get(d.pid(), d.prometheus_port(), "/metrics");
  for (const char *line : {"ls_req_total{req=\"lock\"} 2\n", "ls_error_total{req=\"lock\"} 1\n", "ls_nr_pending 0\n",
                           "ls_req_total{req=\"null_req\"} 0\n", "ls_rpc_requests_total "}) {
    EXPECT_TRUE(Has(metrics, line)) << line << "\n" << metrics;
  }
  // The storage engine's series, collected from its cache: the start-up
  // commit is in them.
  size_t at = metrics.find("\nkelvo_commits ");
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GE(atof(metrics.c_str() + at + strlen("\nkelvo_commits ")), 1.0) << metrics;

  // SIGHUP reloads the cluster version.
  ASSERT_EQ(c_.WriteFile(kHost, "/run/tarsel/tuvo/cluster_version", "3\n"), 0);
  ASSERT_EQ(d.Signal(SIGHUP), 0);
  ASSERT_TRUE(WaitLog(d, "New cluster version: 3")) << d.Log();
  EXPECT_EQ(cl.Call(LsHeaderOnly(LS_NULL_REQ, 32, 2)).error, QOV_RPC_EPROTO);
  EXPECT_EQ(cl.Call(LsHeaderOnly(LS_NULL_REQ, 32, 3)).error, 0u);
  cl.Stop();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// 64 connections stream requests while the server is told to stop: it ends
// in order (exit 0, which under the sanitizers also means no leak), every
// stream ends with an error of its own, and nothing waits on.
TEST_F(LsDaemonTest, StopsInOrderUnderLoad) {
  constexpr int kConns = 64;
  LsDaemon d(c_, kHost);
  ASSERT_EQ(d.Start(), 0) << d.Log();
  LsTestClient cl;
  Connect(d, &cl, kConns);
  std::atomic<uint64_t> calls{0};
  std::map<uint32_t, int> ends;  // last error -> streams; written on the client's loop
  std::thread streams([&] {
    cl.RunCo([&] {
      struct stream {
        LsTestClient *cl;
        int conn;
        std::atomic<uint64_t> *calls;
        uint32_t end = 0;
      };
      std::vector<stream> s(kConns);
      std::vector<qov_co *> cos(kConns);
      for (int i = 0; i < kConns; i++) {
        s[size_t(i)] = {&cl, i, &calls, 0};
        qov_co_create(qov_current_process(),
                      [](void *arg) {
                        auto *st = static_cast<stream *>(arg);
                        LsBytes null = LsHeaderOnly(LS_NULL_REQ, 32);
                        for (;;) {
                          qov_rpc_msg *m = qov_rpc_alloc_output_msg(32);
                          memcpy(m->buf, null.data(), 32);
                          LsTestClient::CallCo(st->cl->rpc(), st->cl->ep(st->conn), m);
                          st->end = m->error;
                          qov_free_msg(m);
                          (*st->calls)++;
                          if (st->end != 0) return 0;
                        }
                      },
                      &s[size_t(i)], nullptr, &cos[size_t(i)]);
      }
      for (int i = 0; i < kConns; i++) {
        qov_co_join(cos[size_t(i)]);
        ends[s[size_t(i)].end]++;
      }
      return 0;
    });
  });
  while (calls.load() < 20 * kConns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(d.Stop(SIGTERM), 0) << d.Log();
  streams.join();
  std::string log = d.Log();
  EXPECT_TRUE(Has(log, "lock server stopped")) << log;
  int ended = 0;
  for (auto &[err, n] : ends) {
    // Refused while terminating, or the connection reset, closed or gone.
    EXPECT_TRUE(err == QOV_RPC_ENOTREADY || err == QOV_RPC_ERESET || err == QOV_RPC_ECLOSED ||
                err == QOV_RPC_ECONNECT || err == QOV_RPC_EABORTED)
        << "error " << err << " ended " << n << " streams";
    ended += n;
  }
  EXPECT_EQ(ended, kConns);
}

}  // namespace
