// The data path against the real data server: tarsel-tuvo-ds in a
// simulated host, run as its start program runs it, serving one data vDisk
// on a loop-mounted image; the scripted metadata server's vDisk map points
// at it and, like a metadata server, it makes the data file of every file
// it creates there. Data, attributes and extended attributes go through
// the daemon; a vDisk the server lost, and a server killed and restarted,
// are found again after the client's report.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/testing/fake_mds.h"
#include "client/tuvo_client.h"
#include "client/tuvo_client_internal.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "discovery/discov.h"
#include "ds/testing/ds_daemon_fixture.h"
#include "qov_auth/auth.h"
#include "qov_client/mds_client.h"

namespace {

constexpr uint64_t kA = 0xa1;

class ClientDsTest : public DsDaemonTest {
 protected:
  void SetUp() override {
    DsDaemonTest::SetUp();
    if (!InHost()) return;
    MakeImage(kA, {{"ds/control/preheated", ""}, {"ds/control/replicated", ""}});
    ASSERT_TRUE(StartDaemon());
    ASSERT_EQ(Mount({kA}), 0u);
    ASSERT_EQ(SetLimits(kA, 1u << 20, 1u << 21), 0u);

    // The host's key (the data server's peers must hold it) and its
    // cluster configuration directory: programs find both by default.
    ASSERT_EQ(Sh("mkdir -p " MDS_CLIENT_CONF_DIR), 0);
    kv_ = std::make_unique<KvDaemon>(TUVO_KVSTORE_BIN, MDS_CLIENT_CONF_DIR, "devc",
                                     KvDaemonOptions{{}, "127.0.0.1", QOV_AUTH_DEFAULT_KEY_FILE});
    ASSERT_EQ(kv_->Start(), 0);
    kv_->Use();
    discov_create("devc", nullptr, 0, p_, &d_);
    ASSERT_EQ(fake_.Start(), 0);
    ASSERT_EQ(fake_.Register(), 0);
    mds_vdisk_map_entry e = {kA, host_id_, INADDR_LOOPBACK, 30720, 0};
    fake_.Set([&](FakeMds::content &c) { c.vdisk_map = {e}; });
    fake_.OnCreate([this](const mds_fh &fh) { EXPECT_EQ(Create(kA, fh.ino, 0644), 0u); });

    // Retries of 100 s on a clock ten times as fast: a restart fits, a
    // back-off step stays short.
    tuvo_client_config cfg = {0xc2, 7, 1, 1, 100000, 100000};  // not the fixture's client
    ASSERT_EQ(tuvo_client_create(&cfg, d_, p_, &client_), 0);
    client_->time_scale = 10;
    ASSERT_EQ(tuvo_client_open_fs(client_, "share1", &fs_), 0);
    ctx_.fs = fs_;
  }

  void TearDown() override {
    if (InHost()) {
      tuvo_client_close_fs(fs_);
      tuvo_client_destroy(client_);
      fake_.Stop();
      if (d_) InLoop([&] { discov_destroy(d_); });
      KvDaemon::Unuse();
      if (kv_) kv_->Stop();
    }
    DsDaemonTest::TearDown();
  }

  // A new file in the share's root, its handle in fh_.
  void CreateFile(const char *name) {
    std::vector<uint8_t> root(TUVO_HANDLE_MAX), b(TUVO_HANDLE_MAX);
    tuvo_buf dir = {root.data(), 0, root.size()};
    ASSERT_EQ(tuvo_client_lookup(&ctx_, nullptr, 0, "/", &dir, nullptr, nullptr), TUVO_OK);
    tuvo_buf fh = {b.data(), 0, b.size()};
    tuvo_sattr mode = {TUVO_SET_MODE, 0644, 0, 0, 0, 0, 0};
    uint8_t flags = 0;
    ASSERT_EQ(tuvo_client_create_file(&ctx_, root.data(), dir.len, name, TUVO_CREATE_GUARDED, &mode, 0, &fh, &flags, nullptr,
                                      nullptr),
              TUVO_OK);
    b.resize(fh.len);
    fh_ = b;
  }
  uint32_t Write(uint64_t off, const std::string &data, uint32_t stable = 0, uint64_t *verifier = nullptr) {
    uint32_t n = 0;
    uint32_t s = tuvo_client_write(&ctx_, fh_.data(), fh_.size(), off, data.data(), uint32_t(data.size()), stable, &n,
                                   verifier, nullptr);
    if (s == TUVO_OK) {
      EXPECT_EQ(n, data.size());
    }
    return s;
  }
  // Up to `len` bytes at `off` into *out; *eof as the client says.
  uint32_t Read(uint64_t off, uint32_t len, std::string *out, uint8_t *eof = nullptr) {
    out->assign(len, '\0');
    uint32_t n = 0;
    uint8_t end = 0;
    uint32_t s = tuvo_client_read(&ctx_, fh_.data(), fh_.size(), off, out->data(), len, &n, &end, nullptr);
    out->resize(s == TUVO_OK ? n : 0);
    if (eof) *eof = end;
    return s;
  }
  // A read on another thread, for while the test changes the server.
  std::future<std::pair<uint32_t, std::string>> ReadLater(uint64_t off, uint32_t len) {
    return std::async(std::launch::async, [this, off, len] {
      std::string got;
      uint32_t s = Read(off, len, &got);
      return std::make_pair(s, got);
    });
  }

  std::unique_ptr<KvDaemon> kv_;
  discov *d_ = nullptr;
  FakeMds fake_;
  tuvo_client *client_ = nullptr;
  tuvo_fs *fs_ = nullptr;
  tuvo_fs_ctx ctx_ = {};
  std::vector<uint8_t> fh_;
};

std::string pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = char(x);
  }
  return s;
}

}  // namespace

// 8 MiB in 4 MiB writes and an unaligned tail read back from the data
// files; attributes, extended attributes, sync and allocation on the data
// server.
TEST_F(ClientDsTest, DataAndAttributesThroughTheDataServer) {
  if (!InHost()) return RunInHost();
  CreateFile("file");
  const std::string data = pattern(8u << 20, 1), tail = pattern(12345, 2);
  for (uint64_t off = 0; off < data.size(); off += TUVO_MAX_IO)
    ASSERT_EQ(Write(off, data.substr(off, TUVO_MAX_IO)), TUVO_OK);
  uint64_t written_with = 0;
  ASSERT_EQ(Write(data.size() + 7, tail, 1, &written_with), TUVO_OK);
  const uint64_t size = data.size() + 7 + tail.size();

  std::string got, all;
  uint8_t eof = 1;
  for (uint64_t off = 0; off < data.size(); off += got.size()) {
    ASSERT_EQ(Read(off, TUVO_MAX_IO, &got, &eof), TUVO_OK);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(eof, 0);
    all += got;
  }
  EXPECT_TRUE(all == data) << "the data read back";
  ASSERT_EQ(Read(data.size(), 2u * TUVO_MAX_IO, &got, &eof), TUVO_OK);
  EXPECT_EQ(got, std::string(7, '\0') + tail) << "a hole, then the tail";
  EXPECT_EQ(eof, 1) << "a short read is the end";

  uint64_t verifier = ~written_with;
  ASSERT_EQ(tuvo_client_sync(&ctx_, fh_.data(), fh_.size(), &verifier, nullptr), TUVO_OK);
  EXPECT_EQ(verifier, written_with) << "the server did not restart between them";

  tuvo_sattr set = {TUVO_SET_MODE, 0600, 0, 0, 0, 0, 0};
  ASSERT_EQ(tuvo_client_set_attr(&ctx_, fh_.data(), fh_.size(), &set, 0, nullptr), TUVO_OK);
  ASSERT_EQ(tuvo_client_fallocate(&ctx_, fh_.data(), fh_.size(), size, 1 << 20), TUVO_OK);
  tuvo_attr attr{};
  ASSERT_EQ(tuvo_client_get_attr(&ctx_, fh_.data(), fh_.size(), &attr), TUVO_OK);
  EXPECT_EQ(attr.type, TUVO_TYPE_REG);
  EXPECT_EQ(attr.mode & 07777, 0600u);
  EXPECT_GE(attr.size, size);
  EXPECT_GE(attr.used, data.size());

  ASSERT_EQ(tuvo_client_set_xattr(&ctx_, fh_.data(), fh_.size(), "user.k", "twelve bytes", 12, TUVO_XATTR_CREATE),
            TUVO_OK);
  EXPECT_EQ(tuvo_client_set_xattr(&ctx_, fh_.data(), fh_.size(), "user.k", "x", 1, TUVO_XATTR_CREATE),
            TUVO_ERR_EXIST);
  char v[32];
  tuvo_buf value = {v, 0, 0};
  ASSERT_EQ(tuvo_client_get_xattr(&ctx_, fh_.data(), fh_.size(), "user.k", &value, nullptr), TUVO_OK);
  EXPECT_EQ(value.len, 12u) << "a size query";
  value = {v, 0, sizeof v};
  ASSERT_EQ(tuvo_client_get_xattr(&ctx_, fh_.data(), fh_.size(), "user.k", &value, nullptr), TUVO_OK);
  EXPECT_EQ(std::string(v, value.len), "twelve bytes");
  std::vector<std::string> names;
  ASSERT_EQ(tuvo_client_list_xattrs(
                &ctx_, fh_.data(), fh_.size(),
                [](const char *n, void *arg) {
                  static_cast<std::vector<std::string> *>(arg)->push_back(n);
                  return true;
                },
                &names),
            TUVO_OK);
  EXPECT_EQ(names, std::vector<std::string>{"user.k"});
  ASSERT_EQ(tuvo_client_remove_xattr(&ctx_, fh_.data(), fh_.size(), "user.k"), TUVO_OK);
  EXPECT_EQ(tuvo_client_get_xattr(&ctx_, fh_.data(), fh_.size(), "user.k", &value, nullptr), TUVO_ERR_NOENT);
  EXPECT_EQ(fake_.Count(MDS_REPORT_VDISK_REQ), 0u);
  EXPECT_EQ(PullAllAndStop({kA}), 0) << ds_->Output();
}

// The server no longer serves the vDisk: the read waits while the client
// reports it; the metadata server mounts it again and the read succeeds.
TEST_F(ClientDsTest, AVdiskTheServerLostIsFoundAfterTheReport) {
  if (!InHost()) return RunInHost();
  CreateFile("file");
  ASSERT_EQ(Write(0, "before the unmount", 1), TUVO_OK);
  uint64_t cookie = 0;
  PullAll(kA, &cookie);  // as the metadata server does; the unmount waits for it
  ASSERT_EQ(Mount({kA}, false), 0u);

  auto read = ReadLater(0, 100);
  ASSERT_TRUE(fake_.WaitFor(MDS_REPORT_VDISK_REQ, 1, std::chrono::seconds(30)));
  mds_vdisk_report r = fake_mds_get<mds_vdisk_report>(fake_.Last(MDS_REPORT_VDISK_REQ), MDS_REPORT_VDISK_ENTRIES_OFF);
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.host_id, host_id_);
  ASSERT_EQ(Mount({kA}), 0u);
  auto [status, got] = read.get();
  EXPECT_EQ(status, TUVO_OK);
  EXPECT_EQ(got, "before the unmount");
}

// The example program, as a program of the host finds the share: every
// step succeeds and the data read back has the SHA-256 it was written with.
TEST_F(ClientDsTest, TheExampleProgramRuns) {
  if (!InHost()) return RunInHost();
  auto example = DevHostProcess::Start({TUVO_EXAMPLE_BIN, "--cluster", "devc", "--share", "share1", "--mib", "8"});
  ASSERT_TRUE(example);
  EXPECT_EQ(example->Wait(120000), 0) << example->Output();
  EXPECT_NE(example->Output().find(": the same\n"), std::string::npos) << example->Output();
  EXPECT_EQ(fake_.Count(MDS_REMOVE_REQ), 3u);
}

// SIGKILL and a restart: the restarted server serves nothing until the
// metadata server mounts the vDisk again after the client's report; the
// next read succeeds within the retry time and finds what was written
// stable before the kill.
TEST_F(ClientDsTest, ADataServerKilledAndRestarted) {
  if (!InHost()) return RunInHost();
  CreateFile("file");
  const std::string data = pattern(1 << 20, 3);
  ASSERT_EQ(Write(0, data, 1), TUVO_OK);
  EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(StartDaemon());

  size_t reports = fake_.Count(MDS_REPORT_VDISK_REQ);
  auto read = ReadLater(0, TUVO_MAX_IO);
  ASSERT_TRUE(fake_.WaitFor(MDS_REPORT_VDISK_REQ, reports + 1, std::chrono::seconds(30)));
  ASSERT_EQ(Mount({kA}), 0u) << ds_->Output();
  auto [status, got] = read.get();
  EXPECT_EQ(status, TUVO_OK);
  EXPECT_TRUE(got == data);
}
