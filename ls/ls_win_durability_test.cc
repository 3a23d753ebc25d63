// Durability of Windows locks: tarsel-tuvo-ls in a devcluster host, its
// store on a loop-mounted ext4 image, checkpoints every 10 modified blocks
// or 2 s. Clients of three hosts, two owners each, take, release and test
// random locks; the server is killed with SIGKILL at a random moment, in
// every other round after its file system was shut down without writing
// its log (a power loss), and started again.
//
// "Nothing lost": every lock acknowledged with 0 is there, with as many
// references as were acknowledged, and every acknowledged unlock took one
// away. Only the one request each client had in flight when the server
// died (or that failed with 10 once the file system was gone) may have
// gone either way, and, in a power-loss round, what was acknowledged while
// the shutdown was on its way: the test cannot tell on which side of the
// shutdown an answer of those milliseconds lies. (Nor can the file system:
// ext4 shut down without its log now and then drops an fsync that returned
// success at that moment, a file extended and fsynced coming back at its
// former size, with a plain writer as with this server.) Each client owns its (host, owner) and so knows its own
// locks exactly; after the restart a client of a fourth host tests every
// range (write and read tests, as the references allow), then exact
// unlocks count every client's references. The rounds leave the store
// empty for the next one.
//
// LS_CRASH_ROUNDS sets the rounds (default 4); scripts/soak.sh runs many.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testing/ls_test_msgs.h"
#include "ls/testing/ls_host_test.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

constexpr int kFiles = 3, kSlots = 6;  // slot s of a file: bytes 100 s to 100 s + 99

int crash_rounds() {
  const char *env = getenv("LS_CRASH_ROUNDS");
  return env && atoi(env) > 0 ? atoi(env) : 4;
}

uint32_t StatusOf(const LsTestClient::Reply &r) {
  uint32_t v = UINT32_MAX;
  if (r.bytes.size() >= 36) memcpy(&v, r.bytes.data() + 32, 4);
  return v;
}

LsLockArgs Slot(const std::string &host, uint64_t owner, int file, int slot, uint32_t type) {
  return LsLock(host, uint64_t(file) + 1, 100 * uint64_t(slot), 100, type, owner);
}

// A change that may have gone the other way: `alt` references more (or
// fewer) on its range than the client counts.
struct Doubt {
  int file, slot, alt;
};

// One client: a (host, owner) of its own, and its references by file, slot
// and type as acknowledged.
struct Client {
  std::string host;
  uint64_t owner;
  int refs[kFiles][kSlots][2] = {};  // [.][.][0] read, [1] write
  std::vector<Doubt> doubts;
  std::string fault;  // an answer that contradicts what it holds

  int Total(int f, int s) const { return refs[f][s][0] + refs[f][s][1]; }
  // Fewest and most references the range may hold.
  std::pair<int, int> Range(int f, int s) const {
    int lo = Total(f, s), hi = lo;
    for (const Doubt &d : doubts)
      if (d.file == f && d.slot == s) (d.alt < 0 ? lo : hi) += d.alt;
    return {lo, hi};
  }
  bool InDoubt(int f, int s) const { return Range(f, s).first != Range(f, s).second; }
};

// Random requests until the server is gone or, after a power loss, answers
// 10 (its file system shut down): that request is in doubt. So is every
// change acknowledged while the power loss was on its way: the moment the
// file system went down lies somewhere in that time. Each client has its
// own engine.
void RunClient(Client *c, LsTestClient *cl, uint32_t seed, const std::atomic<bool> *power_lost) {
  std::mt19937 rng(seed);
  for (;;) {
    int f = int(rng() % kFiles), s = int(rng() % kSlots), op = int(rng() % 10);
    uint32_t type = rng() % 3 ? LS_LOCK_READ : LS_LOCK_WRITE;
    LsLockArgs a = Slot(c->host, c->owner, f, s, type);
    if (op < 5 && rng() % 3 == 0) a.items = {"item-" + std::to_string(rng() % 1000)};
    LsBytes req = op < 5 ? LsLockReq(a) : LsTestReq(op < 8 ? LS_UNLOCK_REQ : LS_TEST_REQ, a);
    LsTestClient::Reply r = cl->Call(req);
    uint32_t st = StatusOf(r);
    if (st == LS_STATUS_FAILED && !power_lost->load()) {
      c->fault = "answer 10 while the file system works";
      return;
    }
    if (r.error || st == LS_STATUS_FAILED) {
      if (op < 8) c->doubts.push_back({f, s, op < 5 ? 1 : -1});
      return;
    }
    bool racing = power_lost->load() && st == LS_STATUS_OK && op < 8;
    if (racing) c->doubts.push_back({f, s, op < 5 ? -1 : 1});
    if (op < 5 && st == LS_STATUS_OK) c->refs[f][s][type == LS_LOCK_WRITE]++;
    if (op >= 5 && op < 8) {
      int *w = &c->refs[f][s][1], *rd = &c->refs[f][s][0];
      if (st == LS_STATUS_OK && (*w || *rd)) {
        --*(*w ? w : rd);  // the write lock of the range goes first
      } else if (st != LS_STATUS_NOT_FOUND || *w || *rd) {
        c->fault = "unlock of file " + std::to_string(f) + " slot " + std::to_string(s) + " answered " +
                   std::to_string(st) + " holding " + std::to_string(*w + *rd);
        return;
      }
    }
  }
}

class LsWinDurability : public LsHostTest {
 protected:
  void SetUp() override {
    LsHostTest::SetUp();
    image_ = dir_.path("ls.img");
    ASSERT_EQ(c_.MakeImage(image_, "", 256ull << 20), 0);
    ASSERT_EQ(c_.WriteFile(kHost, "/etc/tarsel/tuvo/ls.config",
                           "ls.bt_stor.chkpt_modified_blocks_threshold = 10\nls.bt_stor.chkpt_timeout_ms = 2000\n"),
              0);
    Mount();
  }
  // No periodic ext4 commit (commit=600) may save an unsynced write.
  void Mount() {
    DevHostResult r = c_.Run(kHost, {"sh", "-c", "mkdir -p " + args_.stor_dir + " && mount -o loop,commit=600 " +
                                                     image_ + " " + args_.stor_dir});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void StartDaemon() {
    d_ = std::make_unique<LsDaemon>(c_, kHost, args_);
    ASSERT_EQ(d_->Start(), 0) << d_->Log();
  }

  // After the restart: the tests of a fourth host, then every client's
  // references counted by exact unlocks, which empty the store.
  void Check(std::vector<Client> &clients, int round) {
    LsTestClient v;
    Connect(*d_, &v);
    for (int f = 0; f < kFiles; f++)
      for (int s = 0; s < kSlots; s++) {
        // Fewest and most references the range can hold; its write locks,
        // when no change of it is in doubt.
        int lo = 0, hi = 0, w = 0;
        bool doubt = false;
        for (const Client &c : clients) {
          auto [l, h] = c.Range(f, s);
          lo += std::max(l, 0);
          hi += h;
          w += c.refs[f][s][1];
          doubt = doubt || l != h;
        }
        auto tested = [&](uint32_t type) { return StatusOf(v.Call(LsTestReq(LS_TEST_REQ, Slot("verifier", 1, f, s, type)))); };
        std::string where = "round " + std::to_string(round) + " file " + std::to_string(f) + " slot " + std::to_string(s);
        if (lo > 0 || hi == 0) {
          EXPECT_EQ(tested(LS_LOCK_WRITE), lo > 0 ? 1u : 0u) << where << ": any lock";
        }
        if (!doubt) {
          EXPECT_EQ(tested(LS_LOCK_READ), w > 0 ? 1u : 0u) << where << ": a write lock";
        }
      }
    for (Client &c : clients)
      for (int f = 0; f < kFiles; f++)
        for (int s = 0; s < kSlots; s++) {
          int n = c.Total(f, s), k = 0;
          while (k <= 200 &&
                 StatusOf(v.Call(LsTestReq(LS_UNLOCK_REQ, Slot(c.host, c.owner, f, s, LS_LOCK_READ)))) == LS_STATUS_OK)
            k++;
          std::string where = "round " + std::to_string(round) + " " + c.host + "/" + std::to_string(c.owner) +
                              " file " + std::to_string(f) + " slot " + std::to_string(s);
          auto [lo, hi] = c.Range(f, s);
          EXPECT_TRUE(k >= lo && k <= hi) << where << ": " << k << " references, acknowledged " << n << " ("
                                          << lo << " to " << hi << " with the changes in doubt)";
        }
    for (int f = 0; f < kFiles; f++) {
      LsLockArgs all = Slot("verifier", 1, f, 0, LS_LOCK_WRITE);
      all.len = UINT64_MAX;
      EXPECT_EQ(StatusOf(v.Call(LsTestReq(LS_TEST_REQ, all))), 0u) << "round " << round << " file " << f << " left";
    }
  }

  QovTmpDir dir_;
  std::string image_;
  LsDaemonArgs args_;
  std::unique_ptr<LsDaemon> d_;
};

TEST_F(LsWinDurability, AcknowledgedLocksAndUnlocksSurviveKillAndPowerLoss) {
  std::mt19937 rng(0x15d0);
  bool power_loss_works = true;
  StartDaemon();
  for (int round = 0; round < crash_rounds(); round++) {
    std::vector<Client> clients;
    for (const char *h : {"host-a", "host-b", "host-c"})
      for (uint64_t o : {1, 2}) {
        clients.emplace_back();
        clients.back().host = h;
        clients.back().owner = o;
      }
    std::vector<std::unique_ptr<LsTestClient>> cls;
    std::vector<std::thread> threads;
    std::atomic<bool> power_lost{false};
    for (size_t i = 0; i < clients.size(); i++) {
      cls.push_back(std::make_unique<LsTestClient>());
      Connect(*d_, cls.back().get());
      threads.emplace_back(RunClient, &clients[i], cls.back().get(), uint32_t(rng()), &power_lost);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    bool power_loss = round % 2 == 1 && power_loss_works;
    if (power_loss) {
      power_lost = true;
      int rc = c_.PowerLoss(kHost, args_.stor_dir);
      if (rc == -EOPNOTSUPP) power_loss = power_loss_works = false;
      ASSERT_TRUE(rc == 0 || rc == -EOPNOTSUPP) << rc;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
    }
    // Without its file system the server may end first (a failed checkpoint
    // write stops it).
    int st = d_->Stop(SIGKILL);
    ASSERT_TRUE(st == 128 + SIGKILL || (power_loss && st > 0)) << st << "\n" << d_->Log();
    for (auto &t : threads) t.join();
    cls.clear();
    for (const Client &c : clients) ASSERT_EQ(c.fault, "") << c.host << "/" << c.owner;
    if (power_loss) {
      DevHostResult r = c_.Run(kHost, {"umount", args_.stor_dir});
      ASSERT_EQ(r.status, 0) << r.output;
      Mount();
    }
    std::unique_ptr<LsDaemon> before = std::move(d_);
    StartDaemon();
    Check(clients, round);
    if (HasFailure()) {
      std::string was = before->Log(), now = d_->Log();
      ADD_FAILURE() << "round " << round << (power_loss ? " (power loss)" : " (SIGKILL)")
                    << ": the server's log before, its end:\n"
                    << was.substr(was.size() > 6000 ? was.size() - 6000 : 0) << "\nand after:\n"
                    << now.substr(0, 6000);
      return;
    }
  }
  EXPECT_EQ(d_->Stop(), 0) << d_->Log();
  ASSERT_EQ(c_.Run(kHost, {"umount", args_.stor_dir}).status, 0);
}

}  // namespace
