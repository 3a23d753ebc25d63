// Test support: tarsel-tuvo-ds in a simulated host (ds_host_test.h), run
// as its start program runs it, and two peers on the test's loop: the
// data-server call engine (common/tuvo_ds_client.h), as a metadata server
// or client sends, and raw requests built like tuvo-ds-call's
// (devcluster/ds_call/ds_call.h), for what the call engine never sends.
//
//   TEST_F(DsDaemonTest, Name) {
//     if (!InHost()) return RunInHost();
//     MakeImage(kA, {});
//     ASSERT_TRUE(StartDaemon());
//     EXPECT_EQ(Call([&](ds_call *c) { ds_mount_vdisk_async(c, &kA, 1); }), 0u);
//     EXPECT_EQ(Raw({"getattr", "vdisk=0xa1", "file=1"}).status, DS_ERR_NOENT);
//   }
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/tuvo_conn.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_ds_proto.h"
#include "devcluster/ds_call/ds_call.h"
#include "ds/testing/ds_host_test.h"
#include "qov_io/hostid.h"

class DsDaemonTest : public DsHostTest {
 protected:
  static constexpr const char *kConfig = "/etc/tarsel/tuvo/ds.config";
  static constexpr const char *kClusterVersion = "/run/tarsel/tuvo/cluster_version";
  static constexpr const char *kListen = "127.0.0.1:30720";
  static constexpr uint64_t kClientId = 0xc1;
  // How long a start or a stop may take before the test gives up.
  static constexpr int kStartMs = 30000;

  void SetUp() override {
    DsHostTest::SetUp();
    if (!InHost()) return;
    ASSERT_EQ(qov_load_host_id("/etc/tarsel/host_id", &host_id_), 0);
    addr_ = {host_id_, INADDR_LOOPBACK, 30720, {}};
    ASSERT_EQ(tuvo_conn_factory_create(kClientId, p_, &factory_), 0);
    ASSERT_EQ(tuvo_conn_pool_create(1, factory_, create_rpc_conn, &pool_), 0);
    ASSERT_EQ(ds_client_create(pool_, kClientId, Epoch, nullptr, p_, &client_, this, Locate, Report, Report), 0);
    // The start program names the file; the defaults do for the tests.
    WriteConfig("# tarsel-tuvo-ds\n");
  }

  void TearDown() override {
    if (InHost()) {
      ds_.reset();  // kills a daemon still running
      InLoop([&] {
        ds_client_destroy(client_);
        tuvo_conn_pool_destroy(pool_);
        tuvo_conn_factory_destroy(factory_);
      });
    }
    DsHostTest::TearDown();
  }

  // ---- The daemon ---------------------------------------------------------------------

  static std::string Hex(uint64_t v) {
    char b[17];
    snprintf(b, sizeof b, "%016lx", (unsigned long)v);
    return b;
  }
  // The command line of the data server's start program.
  std::vector<std::string> DaemonArgv(bool daemon = false) const {
    std::vector<std::string> argv = {bin_ + "/tarsel-tuvo-ds", "--config", kConfig, "--host-id", Hex(host_id_),
                                     "--listen", "0.0.0.0:30720", "--cluster-version-file", kClusterVersion};
    if (daemon) argv.push_back("--daemon");
    return argv;
  }
  // Starts the daemon in the foreground (its log on standard error) and
  // waits until it serves: false when it did not get there.
  bool StartDaemon(std::vector<std::string> argv = {}) {
    if (argv.empty()) argv = DaemonArgv();
    ds_ = DevHostProcess::Start(argv);
    if (!ds_) return false;
    bool up = ds_->WaitOutput("tarsel-tuvo-ds started", kStartMs);
    EXPECT_TRUE(up) << ds_->Output();
    return up;
  }
  // Signals the daemon and waits for its exit status.
  int StopDaemon(int sig = SIGTERM) {
    if (ds_->Signal(sig) < 0) return -1;
    return ds_->Wait(kStartMs);
  }
  // The configuration file of the start program.
  void WriteConfig(const std::string &text) { std::ofstream(kConfig) << text; }

  // ---- Peers (public: helpers of the tests call them) -------------------------------
 public:

  // A call through the call engine, without retries but the re-registration:
  // 0, the data server's status, or 1000 + the RPC code of a transport
  // failure.
  uint32_t Call(const std::function<void(ds_call *)> &send) {
    ds_call call;
    ds_call_target t = {};
    t.kind = DS_TARGET_HOST;
    t.addr = addr_;
    ds_call_init(&call, client_, 0, &t);
    send(&call);
    ds_call_wait_for_result(&call);
    uint32_t st = call.state == DS_CALL_DONE ? 0
                  : call.result.kind == DS_RESULT_STATUS ? call.result.code
                                                          : 1000 + call.result.code;
    ds_call_fini(&call);
    return st;
  }

  // A raw request's reply.
  struct Reply {
    uint32_t error = 0;  // transport; 0: a reply came
    uint32_t status = 0;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    template <typename T>
    T get(uint32_t off) const {
      T v{};
      if (off + sizeof v <= bytes.size()) memcpy(&v, bytes.data() + off, sizeof v);
      return v;
    }
  };
  // The request of tuvo-ds-call's `args`, sent as it is.
  Reply Raw(const std::vector<std::string> &args, uint32_t timeout_ms = 30000) {
    std::vector<uint8_t> msg;
    std::string err;
    Reply r;
    EXPECT_EQ(ds_call_build(args, &msg, &err), 0) << err;
    ds_call_outcome out;
    EXPECT_EQ(ds_call_send(factory_, kListen, host_id_, msg, timeout_ms, &out), 0);
    r.error = out.error;
    r.bytes = std::move(out.reply);
    r.length = uint32_t(r.bytes.size());
    r.status = r.get<uint32_t>(DS_OFF_STATUS);
    return r;
  }

  // ---- Requests of the call engine ------------------------------------------------
 protected:

  uint32_t Mount(std::vector<uint64_t> ids, bool mount = true) {
    return Call([&](ds_call *c) {
      if (mount)
        ds_mount_vdisk_async(c, ids.data(), uint32_t(ids.size()));
      else
        ds_unmount_vdisk_async(c, ids.data(), uint32_t(ids.size()));
    });
  }
  uint32_t Create(uint64_t vdisk, uint64_t file, uint32_t mode, ds_wire_attrs *attrs = nullptr) {
    ds_wire_set_attrs set = {};
    set.mask = DS_SET_MODE | DS_SET_NLINK | DS_SET_UID | DS_SET_GID;
    set.mode = mode;
    set.nlink = 1;
    set.uid = 1000;
    set.gid = 100;
    uint8_t tail[24] = {};
    memcpy(tail, &file, 8);  // a reference tail the test can tell apart
    return Call([&](ds_call *c) { ds_create_file_async(c, vdisk, file, &creds_, file, tail, &set, attrs); });
  }
  uint32_t Write(uint64_t vdisk, uint64_t file, uint64_t off, const std::string &data, bool sync = false) {
    uint32_t n = 0;
    uint32_t st = Call([&](ds_call *c) {
      ds_write_async(c, vdisk, file, &creds_, off, data.data(), uint32_t(data.size()), sync, &n, nullptr, nullptr);
    });
    if (st == 0) {
      EXPECT_EQ(n, data.size());
    }
    return st;
  }
  uint32_t Read(uint64_t vdisk, uint64_t file, uint64_t off, uint32_t len, std::string *out) {
    out->assign(len, '\0');
    uint32_t n = 0;
    bool eof = false;
    uint32_t st = Call([&](ds_call *c) {
      ds_read_async(c, vdisk, file, &creds_, off, out->data(), len, &n, &eof, nullptr);
    });
    out->resize(st == 0 ? n : 0);
    return st;
  }
  uint32_t GetAttr(uint64_t vdisk, uint64_t file, ds_wire_attrs *a) {
    return Call([&](ds_call *c) { ds_get_attrs_async(c, vdisk, file, &creds_, a); });
  }
  uint32_t SetLimits(uint64_t vdisk, uint64_t soft, uint64_t hard) {
    ds_usage_limits l = {soft, hard};
    ds_vdisk_usage u;
    bool none = false;
    return Call([&](ds_call *c) { ds_vdisk_usage_ctl_async(c, vdisk, &l, &u, &none); });
  }
  // One REPLICATE: the changes in *changes, *cookie sent and replaced.
  uint32_t Replicate(uint64_t vdisk, uint32_t wait_ms, uint64_t *cookie, std::vector<ds_replicated_change> *changes,
                     uint32_t max = 100) {
    std::vector<uint8_t> buf(size_t(max) * DS_REPLICATED_CHANGE_SIZE);
    uint32_t count = 0;
    uint32_t st = Call([&](ds_call *c) {
      ds_replicate_async(c, vdisk, wait_ms, buf.data(), buf.size(), &count, cookie, nullptr);
    });
    changes->resize(st == 0 ? count : 0);
    for (uint32_t i = 0; i < changes->size(); i++)
      ds_replicated_change_decode(buf.data() + size_t(i) * DS_REPLICATED_CHANGE_SIZE, &(*changes)[i]);
    return st;
  }

  // Pulls and acknowledges until the queue stays empty for a while.
  void PullAll(uint64_t vdisk, uint64_t *cookie) {
    std::vector<ds_replicated_change> got;
    do EXPECT_EQ(Replicate(vdisk, 300, cookie, &got), 0u);
    while (!got.empty());
  }
  // An orderly stop that finds nothing to drain (the metadata server pulled
  // it all), so that it does not wait for a puller; 0 when the daemon
  // exited cleanly (no leak either: the sanitizers' exit check).
  int PullAllAndStop(const std::vector<uint64_t> &vdisks) {
    for (uint64_t v : vdisks) {
      uint64_t cookie = 0;
      PullAll(v, &cookie);
    }
    return StopDaemon();
  }

  uint64_t host_id_ = 0;
  tuvo_rpc_addr addr_ = {};
  wire_credentials creds_ = {};
  tuvo_conn_factory *factory_ = nullptr;
  tuvo_conn_pool *pool_ = nullptr;
  ds_client *client_ = nullptr;
  std::unique_ptr<DevHostProcess> ds_;

 private:
  static int Epoch(void *, uint32_t *e) {
    *e = 1;
    return 0;
  }
  static int Locate(void *ctx, uint16_t, tuvo_rpc_addr *out) {
    *out = static_cast<DsDaemonTest *>(ctx)->addr_;
    return 0;
  }
  static void Report(void *, uint16_t, uint64_t) {}
};
