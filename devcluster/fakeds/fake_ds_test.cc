// The stand-in data server: what the metadata server's tests rely on it to
// do as a data server does (client epochs, mounts, the REPLICATE cookie
// rules and waits, recovery snapshots), and the program with its controls.
#include "devcluster/fakeds/fake_ds.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "common/tuvo_ds_client.h"
#include "common/tuvo_test_util.h"
#include "platform/qov_io/testing/qov_test_child.h"
#include "platform/qov_io/testing/qov_test_keyed_loop.h"
#include "qov_io/crc.h"

namespace {

constexpr uint64_t kVdisk = 0x77;

int locate(void *ctx, uint16_t, tuvo_rpc_addr *out) {
  *out = *static_cast<tuvo_rpc_addr *>(ctx);
  return 0;
}
void unmounted(void *, uint16_t, uint64_t) {}
int epoch_of(void *ctx, uint32_t *e) {
  *e = *static_cast<uint32_t *>(ctx);
  return 0;
}

class FakeDsTest : public KeyedLoopTest {
 protected:
  void SetUp() override {
    KeyedLoopTest::SetUp();
    InLoop([&] {
      fake_ds_config cfg;
      ASSERT_EQ(qov_parse_netaddr("127.0.0.1:0", 0, &cfg.listen), 0);
      cfg.host_id = 0xd5;
      cfg.max_wait_ms = 5000;
      ASSERT_EQ(fake_ds_create(p_, cfg, &ds_), 0);
    });
    addr_ = fake_ds_addr(ds_);
    ASSERT_EQ(tuvo_conn_factory_create(0xc1, p_, &factory_), 0);
    ASSERT_EQ(tuvo_conn_pool_create(1, factory_, create_rpc_conn, &pool_), 0);
    ASSERT_EQ(ds_client_create(pool_, 0xc1, epoch_of, &epoch_, p_, &client_, &addr_, locate, unmounted, nullptr), 0);
    client_->time_scale = 100;
  }

  void TearDown() override {
    InLoop([&] {
      ds_client_destroy(client_);
      tuvo_conn_pool_destroy(pool_);
      tuvo_conn_factory_destroy(factory_);
      fake_ds_destroy(ds_);
    });
    KeyedLoopTest::TearDown();
  }

  // Runs one call from the test thread: its errno (0 on success).
  template <class W>
  int Call(W write) {
    ds_call call;
    ds_call_target t{};
    ds_call_init(&call, client_, 0, &t);
    write(&call);
    ds_call_wait_for_result(&call);
    int rc = call.state == DS_CALL_DONE ? 0 : ds_call2posix_error(&call.result);
    ds_call_fini(&call);
    return rc;
  }

  int Replicate(uint64_t *cookie, uint32_t wait_ms, std::vector<ds_replicated_change> *out, uint32_t *ticket,
                uint32_t room = 4) {
    std::vector<uint8_t> buf(room * DS_REPLICATED_CHANGE_SIZE);
    uint32_t n = 0;
    int rc = Call([&](ds_call *c) { ds_replicate_async(c, kVdisk, wait_ms, buf.data(), buf.size(), &n, cookie, ticket); });
    out->clear();
    for (uint32_t i = 0; rc == 0 && i < n; i++) {
      ds_replicated_change ch;
      ds_replicated_change_decode(buf.data() + i * DS_REPLICATED_CHANGE_SIZE, &ch);
      out->push_back(ch);
    }
    return rc;
  }

  void Queue(uint64_t ino, uint64_t size) {
    fake_ds_with(ds_, [&](fake_ds_model &m) {
      ds_replicated_change c{};
      c.ino = ino;
      c.mask = DS_CHG_SIZE;
      c.size = size;
      m.queue_change(kVdisk, c);
    });
  }

  fake_ds *ds_ = nullptr;
  tuvo_rpc_addr addr_{};
  uint32_t epoch_ = 5;
  tuvo_conn_factory *factory_ = nullptr;
  tuvo_conn_pool *pool_ = nullptr;
  ds_client *client_ = nullptr;
};

}  // namespace

// A first request registers the client (status 1, resent with the flag); a
// vDisk answers only while mounted; each mount raises its epoch.
TEST_F(FakeDsTest, ClientsAndMounts) {
  ds_vdisk_usage u;
  bool none;
  EXPECT_EQ(Call([&](ds_call *c) { ds_vdisk_usage_ctl_async(c, kVdisk, nullptr, &u, &none); }), EAGAIN)
      << "status 7 for a vDisk never mounted";
  uint64_t ids[1] = {kVdisk};
  ASSERT_EQ(Call([&](ds_call *c) { ds_mount_vdisk_async(c, ids, 1); }), 0);
  ASSERT_EQ(Call([&](ds_call *c) { ds_unmount_vdisk_async(c, ids, 1); }), 0);
  ASSERT_EQ(Call([&](ds_call *c) { ds_mount_vdisk_async(c, ids, 1); }), 0);
  EXPECT_EQ(Call([&](ds_call *c) { ds_vdisk_usage_ctl_async(c, kVdisk, nullptr, &u, &none); }), 0);
  EXPECT_TRUE(none);
  EXPECT_EQ(u.frsize, 4096u);
  fake_ds_with(ds_, [&](fake_ds_model &m) {
    EXPECT_EQ(m.clients.at(0xc1), 5u);
    EXPECT_EQ(m.vdisk(kVdisk).epoch, 2u);
    ASSERT_EQ(m.mount_calls.size(), 3u);
    EXPECT_EQ(m.mount_calls[1].type, uint32_t(DS_UNMOUNT));
    EXPECT_EQ(m.counts[DS_VDISK_USAGE_CTL], 3u) << "the first one twice: status 1, then registered";
  });
  // An older epoch of the same client is from the past: the client ends.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  epoch_ = 4;
  ds_client_destroy(client_);
  ASSERT_EQ(ds_client_create(pool_, 0xc1, epoch_of, &epoch_, p_, &client_, &addr_, locate, unmounted, nullptr), 0);
  EXPECT_EXIT(Call([&](ds_call *c) { ds_noop_async(c); }), testing::ExitedWithCode(1),
              "DS reported this process is a zombie");
}

// REPLICATE: changes oldest first within the reply limit; an acknowledging
// cookie drops them, one of another epoch does not; an empty queue waits
// until a change comes; an announced recovery is not waited on by a
// sender that has not echoed it.
TEST_F(FakeDsTest, ReplicateFollowsTheCookie) {
  fake_ds_with(ds_, [](fake_ds_model &m) { m.mount(kVdisk); });
  for (uint64_t i = 1; i <= 3; i++) Queue(100 + i, i);
  uint64_t cookie = 0;
  uint32_t ticket = 9;
  std::vector<ds_replicated_change> got;
  ASSERT_EQ(Replicate(&cookie, 0, &got, &ticket, 2), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ino, 101u);
  EXPECT_EQ(ticket, 0u);
  EXPECT_EQ(cookie, ds_cookie_make(2, 1, true, false));
  uint64_t stale = ds_cookie_make(2, 7, true, false);  // another vDisk epoch
  ASSERT_EQ(Replicate(&stale, 0, &got, &ticket), 0);
  EXPECT_EQ(got.size(), 3u) << "an outdated cookie drops nothing";
  ASSERT_EQ(Replicate(&cookie, 0, &got, &ticket), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ino, 103u);

  // Nothing queued: the request waits until a change arrives.
  ASSERT_EQ(Replicate(&cookie, 0, &got, &ticket), 0);
  ASSERT_TRUE(got.empty());
  uint64_t before = 0;
  fake_ds_with(ds_, [&](fake_ds_model &m) { before = m.counts[DS_REPLICATE]; });
  std::thread later([&] {
    for (uint64_t now = before; now == before; std::this_thread::yield())
      fake_ds_with(ds_, [&](fake_ds_model &m) { now = m.counts[DS_REPLICATE]; });
    Queue(104, 4);
  });
  ASSERT_EQ(Replicate(&cookie, 30000, &got, &ticket), 0);
  later.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ino, 104u);

  // A recovery announced: a sender unaware of it is answered at once, with
  // the ticket and the recovery bit.
  fake_ds_with(ds_, [](fake_ds_model &m) { m.vdisk(kVdisk).ticket = 3; });
  ASSERT_EQ(Replicate(&cookie, 30000, &got, &ticket), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ticket, 3u);
  EXPECT_TRUE(cookie & DS_COOKIE_RECOVERY);
}

// REPL_RECOVERY takes the announced ticket's chunks in order; the end
// queues a full change for every data file the snapshot does not name.
TEST_F(FakeDsTest, RecoverySnapshotChunks) {
  fake_ds_with(ds_, [](fake_ds_model &m) {
    m.mount(kVdisk);
    fake_ds_vdisk &v = m.vdisk(kVdisk);
    v.ticket = 4;
    for (uint64_t id : {1, 2, 3}) {
      fake_ds_file f;
      f.ino = id;
      f.size = id * 100;
      f.mtime = {id, 0, 0};
      v.files[id] = f;
    }
  });
  std::vector<uint8_t> snap(DS_RECOVERY_HEADER_SIZE);
  ds_recovery_header_encode(kVdisk, snap.data());
  fake_ds_file known;
  for (uint64_t id : {1, 3}) {
    known.mtime = {id, 0, 0};
    uint64_t fp = fake_ds_file_fingerprint(known);
    snap.insert(snap.end(), reinterpret_cast<uint8_t *>(&fp), reinterpret_cast<uint8_t *>(&fp) + 8);
  }
  struct chunk_case {
    const char *name;
    uint32_t ticket;
    uint64_t off;
    uint32_t size;
    bool eod;
    int err;
  };
  const chunk_case cases[] = {
      {"another ticket", 5, 0, 8, false, EINVAL},
      {"from the future", 4, 8, 8, false, EINVAL},
      {"first piece", 4, 0, 8, false, 0},
      {"the same again", 4, 0, 8, false, 0},
      {"overlapping the end", 4, 4, 12, false, 0},
      {"from the past", 4, 0, 4, false, EINVAL},
      {"the rest, last", 4, 16, uint32_t(snap.size() - 16), true, 0},
      {"after the end", 4, snap.size(), 8, true, EINVAL},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> data(c.size, 0xee);
    if (c.off < snap.size()) memcpy(data.data(), snap.data() + c.off, std::min<size_t>(c.size, snap.size() - c.off));
    EXPECT_EQ(Call([&](ds_call *call) { ds_repl_recovery_async(call, kVdisk, c.ticket, c.off, data.data(), c.size, c.eod); }),
              c.err)
        << c.name;
  }
  fake_ds_with(ds_, [&](fake_ds_model &m) {
    fake_ds_vdisk &v = m.vdisk(kVdisk);
    EXPECT_EQ(v.snapshot, snap);
    EXPECT_EQ(v.ticket, 0u) << "the recovery is over";
    EXPECT_EQ(v.inconsistent, 1u);
    ASSERT_EQ(v.queue.size(), 1u);
    EXPECT_EQ(v.queue[0].second.ino, 2u);
    EXPECT_EQ(v.queue[0].second.size, 200u);
  });
}

// The program: it listens, takes controls on standard input, answers from
// its model and ends with its input; TEST opcode 2 ends it with status 1.
TEST_F(FakeDsTest, ProgramTakesControls) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(TUVO_FAKE_DS_BIN, TUVO_FAKE_DS_BIN, "--host-id", "e1", "--listen", "127.0.0.1:0", "--key-file",
          key_.c_str(), "--mount", "77,78", "--control-stdin", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  FILE *o = fdopen(out[0], "r");
  auto line = [&] {
    char buf[4096] = {};
    if (!fgets(buf, sizeof buf, o)) return std::string();
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  auto control = [&](const std::string &c) {
    std::string l = c + "\n";
    EXPECT_EQ(write(in[1], l.data(), l.size()), ssize_t(l.size()));
    return line();
  };
  unsigned a, b, cc, d, port;
  ASSERT_EQ(sscanf(line().c_str(), "listening %u.%u.%u.%u:%u", &a, &b, &cc, &d, &port), 5);
  addr_ = {0xe1, 0x7f000001, uint16_t(port), {}};

  EXPECT_EQ(control("status usage 12"), "ok");
  EXPECT_EQ(control("usage 77 1000 600 500"), "ok");
  EXPECT_EQ(control("change 77 4242 size=10 mtime=5.6"), "ok 1");
  EXPECT_EQ(control("bogus"), "error unknown or malformed command");
  EXPECT_EQ(control("status nosuchtype 1"), "error malformed command");
  ds_vdisk_usage u;
  bool none;
  EXPECT_EQ(Call([&](ds_call *c) { ds_vdisk_usage_ctl_async(c, kVdisk, nullptr, &u, &none); }), ENOSPC);
  EXPECT_EQ(Call([&](ds_call *c) { ds_vdisk_usage_ctl_async(c, kVdisk, nullptr, &u, &none); }), 0);
  EXPECT_EQ(u.bfree, 600u);
  std::string dump = control("dump");
  EXPECT_NE(dump.find("\"id\":\"0000000000000077\",\"mounted\":true"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"queue\":1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"usage\":3"), std::string::npos) << dump << " (the scripted one, then status 1 and the resend)";

  EXPECT_EQ(Call([&](ds_call *c) { ds_test_async(c, DS_TEST_CRASH); }), EAGAIN) << "no answer: the connection ends";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  close(in[1]);
  fclose(o);
}
