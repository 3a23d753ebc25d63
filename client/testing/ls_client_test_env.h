// Test support of the lock-server client: a devcluster host "ls1" (host id
// 0xa7) running tuvo-kvstore, the real tarsel-tuvo-ls started and
// registered as its start program does (svcdirctl register in "tuvo/ls",
// name "ls", instance the share, tags "fsname:" and "fsid:"), an event
// loop for the client with its threads inside the host's network
// namespace, a discovery client with write access for records of the
// tests' own, and the library's log hook gathering every line.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ls_client.h"
#include "client/ls_client_ops.h"
#include "client/ls_resolver.h"
#include "client/testing/fake_ls.h"
#include "discovery/discov.h"
#include "ls/testing/ls_daemon_runner.h"
#include "ls/testing/ls_test_client.h"
#include "qov_auth/auth.h"
#include "qov_client/mds_client.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

// Every line of the library while a test runs, "L where func: text".
class LsLogCapture {
 public:
  static void Hook(int level, const char *where, const char *func, const char *fmt, va_list ap) {
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    std::lock_guard lk(mu());
    lines().push_back(std::to_string(level) + " " + where + " " + func + ": " + text);
  }
  static void Start() {
    Clear();
    ls_client_custom_log_init(Hook);
  }
  static void Stop() { ls_client_custom_log_fini(); }
  static void Clear() {
    std::lock_guard lk(mu());
    lines().clear();
  }
  static size_t Count(const std::string &text) {
    std::lock_guard lk(mu());
    size_t n = 0;
    for (const auto &l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  static std::string All() {
    std::lock_guard lk(mu());
    std::string s;
    for (const auto &l : lines()) s += l + "\n";
    return s;
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> v;
    return v;
  }
};

// An owner on host `host` (address 198.18.0.7:445, client epoch 3).
inline ls_lock_owner LsOwner(const char *host, uint64_t owner_id = 1) {
  ls_lock_owner o = {};
  o.addr.kind = LS_ADDR_IPV4;
  o.addr.ip = htonl(0xc6120007);
  o.addr.port = 445;
  o.host_name = host;
  o.client_epoch = 3;
  o.owner_id = owner_id;
  return o;
}

inline ls_lock_range LsRange(uint64_t file, uint64_t start, uint64_t len, uint32_t type = LS_LOCK_WRITE,
                             uint32_t sem = LS_SEM_WINDOWS) {
  return {file, start, len, type, sem};
}

inline std::string LsHex16(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016lx", (unsigned long)v);
  return buf;
}

class LsClusterTest : public ::testing::Test {
 protected:
  static constexpr const char *kHost = "ls1";
  static constexpr uint64_t kHostId = 0xa7;

  void SetUp() override {
    ASSERT_EQ(c_.Create(), 0);
    ASSERT_EQ(c_.Up(kHost, kHostId), 0);
    ASSERT_EQ(c_.StartKvStore(kHost), 0);
    ASSERT_EQ(c_.Run(kHost, {"mkdir", "-p", "/mnt/vdisks/tarsel/tuvo/ls"}).status, 0);
    qov_auth_set_key_file(c_.KeyFile().c_str());
    mds_client_set_conf_dir((c_.state_dir() + "/kv").c_str());
    std::ifstream init(c_.state_dir() + "/hosts/" + kHost + "/init");
    ASSERT_TRUE(init >> netns_pid_);
    ASSERT_EQ(ls_run_in_netns(netns_pid_, [&] {
                int r = qov_process_alloc_(&p_);
                return r < 0 ? r : qov_process_start(p_, "ls-client-test");
              }),
              0);
    InLoop([&] { discov_create(c_.cluster().c_str(), nullptr, 1, p_, &d_); });
    LsLogCapture::Start();
  }

  void TearDown() override {
    LsLogCapture::Stop();
    for (ls_client *lc : clients_) ls_client_destroy(lc);
    clients_.clear();
    if (d_) InLoop([&] { discov_destroy(d_); });
    if (p_) qov_process_free(p_);
    for (auto &f : fakes_) f->Stop();
    daemons_.clear();
    mds_client_set_conf_dir(nullptr);
    qov_auth_set_key_file(nullptr);
  }

  void InLoop(const std::function<void()> &fn) {
    ASSERT_EQ(qov_move_to_coroutine(p_), 0);
    fn();
    qov_move_from_coroutine();
  }
  int RunCo(std::function<int()> fn) {
    int rc = 0;
    InLoop([&] {
      qov_co *co = nullptr;
      rc = qov_co_create(
          p_, [](void *a) { return (*static_cast<std::function<int()> *>(a))(); }, &fn, nullptr, &co);
      if (rc == 0) rc = qov_co_join(co);
    });
    return rc;
  }

  // A lock-server client of the cluster, owned by the fixture.
  ls_client *NewClient(uint64_t client_id = 0xc11, const ls_addr *direct = nullptr, uint64_t direct_host = 0) {
    ls_client_config cfg = {};
    if (direct) cfg.direct_addr = *direct;
    cfg.cluster = "devc";
    cfg.direct_host_id = direct_host;
    cfg.client_id = client_id;
    ls_client *lc = nullptr;
    EXPECT_EQ(ls_client_create(&cfg, p_, &lc), 0);
    if (lc) clients_.push_back(lc);
    return lc;
  }

  // Runs the share's lock server (file system `fs_id`) in the host as its
  // start program does and registers it.
  LsDaemon *StartLs(const std::string &share, uint64_t fs_id) {
    LsDaemonArgs a;
    a.share = share;
    a.fs_id = fs_id;
    a.host_id = kHostId;
    a.stor_dir = "/mnt/vdisks/tarsel/tuvo/ls/" + LsHex16(fs_id);
    daemons_.push_back(std::make_unique<LsDaemon>(c_, kHost, a));
    LsDaemon *d = daemons_.back().get();
    EXPECT_EQ(d->Start(), 0) << d->Log();
    EXPECT_EQ(RegisterLs(*d), 0);
    return d;
  }
  int RegisterLs(const LsDaemon &d) {
    DevHostResult r = c_.Run(kHost, {c_.Bin("svcdirctl"), "register", "-c", c_.cluster(), "-N", "tuvo/ls", "-n",
                                     "ls", "-i", d.args().share, "-P", std::to_string(d.port()), "-t",
                                     "fsname:" + d.args().share, "-t", "fsid:" + LsHex16(d.args().fs_id)});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status;
  }

  // A scripted lock server on the host's loopback, registered for `fs_id`.
  FakeLs *StartFake(uint64_t fs_id, const std::string &instance = "fake") {
    fakes_.push_back(std::make_unique<FakeLs>(c_.cluster()));
    FakeLs *f = fakes_.back().get();
    EXPECT_EQ(ls_run_in_netns(netns_pid_, [&] { return f->Start(); }), 0);
    EXPECT_EQ(RunCo([&] {
                return fake_ls_co_register(d_, instance, "127.0.0.1", f->port(), f->host_id(),
                                           {"fsname:" + instance, "fsid:" + LsHex16(fs_id)});
              }),
              0);
    return f;
  }

  // Waits until the client's resolver names a server on `port` for `fs_id`
  // (0: any), or none with port -1.
  bool WaitResolved(ls_client *lc, uint64_t fs_id, int port = 0) {
    for (int i = 0; i < 1000; i++) {
      ls_addr_entry e;
      int rc = ls_resolver_find_ls(lc->resolver, fs_id, &e);
      if (port < 0 ? rc == -ENOENT : rc == 0 && (port == 0 || e.addr.port == port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  DevCluster c_;
  pid_t netns_pid_ = 0;
  qov_process *p_ = nullptr;
  discov *d_ = nullptr;
  std::vector<ls_client *> clients_;
  std::vector<std::unique_ptr<LsDaemon>> daemons_;
  std::vector<std::unique_ptr<FakeLs>> fakes_;
};
