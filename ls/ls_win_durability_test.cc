// Durability of the lock store: tarsel-tuvo-ls in a devcluster host, its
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
// The second loop runs every other kind of request the same way: POSIX
// locks and unlocks, blocking locks queued behind a holder and cancelled,
// share-mode reservations, free all of a client's host, and the control
// search and removal of Windows locks. Each client is a host of its own on
// files of its own, so it knows every answer; for each of its ranges it
// keeps the states the range may be in (the acknowledged one, and those of
// changes in doubt, as above). After the restart a verifier reads every
// range and releases it.
//
// LS_CRASH_ROUNDS sets the rounds (default 4); scripts/soak.sh runs many.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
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

  template <typename Clients>
  void Rounds(const std::function<Clients(std::vector<std::thread> *, const std::atomic<bool> *)> &start,
              const std::function<std::string(const Clients &)> &fault,
              const std::function<void(Clients &, int)> &check);
  // A client of the running server, kept until the round's server is gone.
  LsTestClient *NewClient();

  QovTmpDir dir_;
  std::string image_;
  LsDaemonArgs args_;
  std::unique_ptr<LsDaemon> d_;
  std::vector<std::unique_ptr<LsTestClient>> cls_;
  std::mt19937 rng_{0x15d0};
};

// One crash round after another: `start` makes the round's clients and
// starts their threads (given the power-loss flag), `check` verifies the
// store after the restart. The server dies by SIGKILL, in every other
// round after a power loss of its file system.
template <typename Clients>
void LsWinDurability::Rounds(const std::function<Clients(std::vector<std::thread> *, const std::atomic<bool> *)> &start,
                             const std::function<std::string(const Clients &)> &fault,
                             const std::function<void(Clients &, int)> &check) {
  bool power_loss_works = true;
  StartDaemon();
  for (int round = 0; round < crash_rounds(); round++) {
    std::vector<std::thread> threads;
    std::atomic<bool> power_lost{false};
    Clients clients = start(&threads, &power_lost);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng_() % 400));
    bool power_loss = round % 2 == 1 && power_loss_works;
    if (power_loss) {
      power_lost = true;
      int rc = c_.PowerLoss(kHost, args_.stor_dir);
      if (rc == -EOPNOTSUPP) power_loss = power_loss_works = false;
      ASSERT_TRUE(rc == 0 || rc == -EOPNOTSUPP) << rc;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 50));
    }
    // Without its file system the server may end first (a failed checkpoint
    // write stops it).
    int st = d_->Stop(SIGKILL);
    ASSERT_TRUE(st == 128 + SIGKILL || (power_loss && st > 0)) << st << "\n" << d_->Log();
    for (auto &t : threads) t.join();
    cls_.clear();
    ASSERT_EQ(fault(clients), "");
    if (power_loss) {
      DevHostResult r = c_.Run(kHost, {"umount", args_.stor_dir});
      ASSERT_EQ(r.status, 0) << r.output;
      Mount();
    }
    std::unique_ptr<LsDaemon> before = std::move(d_);
    StartDaemon();
    check(clients, round);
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

LsTestClient *LsWinDurability::NewClient() {
  cls_.push_back(std::make_unique<LsTestClient>());
  Connect(*d_, cls_.back().get());
  return cls_.back().get();
}

TEST_F(LsWinDurability, AcknowledgedLocksAndUnlocksSurviveKillAndPowerLoss) {
  using Clients = std::vector<Client>;
  Rounds<Clients>(
      [&](std::vector<std::thread> *threads, const std::atomic<bool> *power_lost) {
        Clients clients;
        for (const char *h : {"host-a", "host-b", "host-c"})
          for (uint64_t o : {1, 2}) {
            clients.emplace_back();
            clients.back().host = h;
            clients.back().owner = o;
          }
        for (Client &c : clients) threads->emplace_back(RunClient, &c, NewClient(), uint32_t(rng_()), power_lost);
        return clients;
      },
      [](const Clients &clients) {
        for (const Client &c : clients)
          if (!c.fault.empty()) return c.host + "/" + std::to_string(c.owner) + ": " + c.fault;
        return std::string();
      },
      [&](Clients &clients, int round) { Check(clients, round); });
}

// ---- Every other kind --------------------------------------------------------------

// The ranges of one client, each with the states it may be in (a bit per
// state) and the acknowledged one.
struct Item {
  int cur = 0;
  uint32_t may = 1;  // bit s: state s possible
  // An acknowledged change (`sure`: not in doubt) or one in doubt.
  void Set(int s, bool sure) {
    cur = s;
    may = sure ? 1u << s : may | 1u << s;
  }
  void Doubt(int s) { may |= 1u << s; }
};

// POSIX lock: 0 none, 1 read, 2 write; queued request, reservation,
// Windows lock: 0 or 1.
struct KindClient {
  int index;
  std::string host;
  Item posix[kSlots], queued[kSlots], share[kSlots], win[kSlots];
  std::string fault;

  uint64_t PosixFile() const { return 1000 + 10 * uint64_t(index); }
  uint64_t ShareFile() const { return PosixFile() + 1; }
  uint64_t WinFile() const { return PosixFile() + 2; }
  uint64_t BlockedFile() const { return 5000 + uint64_t(index); }  // held by "blocker"
  LsLockArgs Posix(uint64_t file, int s, uint32_t type) const {
    return LsPosixLock(host, file, 100 * uint64_t(s), 100, type);
  }
  LsLockArgs Win(int s, uint32_t type) const { return LsLock(host, WinFile(), 100 * uint64_t(s), 100, type); }
  LsLockArgs Share(int s) const { return LsShare(host, "h" + std::to_string(s), ShareFile(), 1, 0); }
};

// The brlock id of the client's Windows lock on slot `s` from a search of
// its file: {0, 0} when the search does not list it, {0, 1} when the
// search failed (the server is gone).
std::pair<uint32_t, uint64_t> FindWinLock(LsTestClient *cl, const KindClient &c, int s) {
  LsTestClient::Reply r = cl->Call(LsSearchReq(c.WinFile(), LS_SEARCH_BATCH_MAX));
  ls_ctrl_search_reply h{};
  if (r.error || r.bytes.size() < sizeof h || StatusOf(r) != 0) return {0, 1};
  memcpy(&h, r.bytes.data(), sizeof h);
  for (uint32_t i = 0; i < h.count && h.entries_off + 120 * (i + 1) <= r.bytes.size(); i++) {
    ls_ctrl_search_entry e;
    memcpy(&e, r.bytes.data() + h.entries_off + 120 * i, sizeof e);
    if (e.start == 100 * uint64_t(s)) return {e.epoch, e.lock_id};
  }
  return {0, 0};
}

void RunKindClient(KindClient *c, LsTestClient *cl, uint32_t seed, const std::atomic<bool> *power_lost) {
  std::mt19937 rng(seed);
  for (;;) {
    int s = int(rng() % kSlots), op = int(rng() % 41);
    uint32_t type = rng() % 2 ? LS_LOCK_READ : LS_LOCK_WRITE;
    // The request, the answer it must get and the change it makes.
    LsBytes req;
    uint32_t want;
    Item *item = nullptr;
    int to = 0;
    bool free_all = false;
    if (op < 10) {  // POSIX lock of its own range: taken, or its type changed
      req = LsLockReq(c->Posix(c->PosixFile(), s, type));
      want = 0, item = &c->posix[s], to = type == LS_LOCK_READ ? 1 : 2;
    } else if (op < 16) {
      req = LsTestReq(LS_UNLOCK_REQ, c->Posix(c->PosixFile(), s, LS_LOCK_READ));
      item = &c->posix[s], want = item->cur ? 0 : 9, to = 0;
    } else if (op < 21) {  // queued behind the blocker
      req = LsBlockingLockReq(c->Posix(c->BlockedFile(), s, type), ls_addr{LS_ADDR_IPV4, 0x0100007f, 4045, {}});
      want = LS_STATUS_QUEUED, item = &c->queued[s], to = 1;
    } else if (op < 25) {
      req = LsTestReq(LS_CANCEL_REQ, c->Posix(c->BlockedFile(), s, LS_LOCK_WRITE));
      item = &c->queued[s], want = item->cur ? 0 : 9, to = 0;
    } else if (op < 30) {
      req = LsShareReq(LS_SHARE_REQ, c->Share(s));
      want = 0, item = &c->share[s], to = 1;
    } else if (op < 34) {
      req = LsShareReq(LS_UNSHARE_REQ, c->Share(s));
      item = &c->share[s], want = item->cur ? 0 : 9, to = 0;
    } else if (op < 37) {  // a Windows lock, when it holds none there
      if (c->win[s].cur) continue;
      req = LsLockReq(c->Win(s, LS_LOCK_WRITE));
      want = 0, item = &c->win[s], to = 1;
    } else if (op < 40) {  // its removal by brlock id
      if (!c->win[s].cur) continue;
      auto [epoch, id] = FindWinLock(cl, *c, s);
      if (epoch == 0) {
        if (id == 0) c->fault = "search does not list the Windows lock of slot " + std::to_string(s);
        return;
      }
      req = LsRemoveReq(epoch, id);
      want = 0, item = &c->win[s], to = 0;
    } else {
      req = LsFreeAllReq(LsLock(c->host, 0, 0, 0, 0));
      free_all = true, want = 0;
    }
    LsTestClient::Reply r = cl->Call(req);
    uint32_t st = free_all ? (r.bytes.size() == 32 ? 0u : UINT32_MAX) : StatusOf(r);
    bool failed = r.error || st == LS_STATUS_FAILED || (free_all && st != 0);
    if (failed && !power_lost->load() && !r.error) {
      c->fault = "answer " + std::to_string(st) + " while the file system works";
      return;
    }
    bool racing = power_lost->load();
    if (!failed && st != want) {
      c->fault = "op " + std::to_string(op) + " slot " + std::to_string(s) + " answered " + std::to_string(st) +
                 ", expected " + std::to_string(want);
      return;
    }
    if (free_all) {
      for (int k = 0; k < kSlots; k++)
        for (Item *i : {&c->posix[k], &c->share[k], &c->win[k]}) failed ? i->Doubt(0) : i->Set(0, !racing);
    } else if (failed) {
      item->Doubt(to);
    } else {
      item->Set(to, !racing);
    }
    if (failed) return;
  }
}

TEST_F(LsWinDurability, EveryKindSurvivesKillAndPowerLoss) {
  using Clients = std::vector<KindClient>;
  const int kClients = 6;
  Rounds<Clients>(
      [&](std::vector<std::thread> *threads, const std::atomic<bool> *power_lost) {
        // The blocker holds every client's blocked file (again after a crash).
        LsTestClient *b = NewClient();
        for (int i = 0; i < kClients; i++)
          EXPECT_EQ(StatusOf(b->Call(LsLockReq(LsPosixLock("blocker", 5000 + uint64_t(i), 0, 0, LS_LOCK_WRITE)))),
                    0u);
        Clients clients(kClients);
        for (int i = 0; i < kClients; i++) {
          clients[i].index = i;
          clients[i].host = "kind-" + std::to_string(i);
        }
        for (KindClient &c : clients)
          threads->emplace_back(RunKindClient, &c, NewClient(), uint32_t(rng_()), power_lost);
        return clients;
      },
      [](const Clients &clients) {
        for (const KindClient &c : clients)
          if (!c.fault.empty()) return c.host + ": " + c.fault;
        return std::string();
      },
      [&](Clients &clients, int round) {
        LsTestClient v;
        Connect(*d_, &v);
        auto status = [&](const LsBytes &q) { return StatusOf(v.Call(q)); };
        for (KindClient &c : clients)
          for (int s = 0; s < kSlots; s++) {
            std::string where = "round " + std::to_string(round) + " " + c.host + " slot " + std::to_string(s);
            // POSIX: any lock, then a write lock, as another owner sees it;
            // then released by its owner.
            LsLockArgs probe = LsPosixLock("verifier", c.PosixFile(), 100 * uint64_t(s), 100, LS_LOCK_WRITE);
            int st = status(LsTestReq(LS_TEST_REQ, probe)) == 1 ? 1 : 0;
            probe.type = LS_LOCK_READ;
            if (st && status(LsTestReq(LS_TEST_REQ, probe)) == 1) st = 2;
            EXPECT_TRUE(c.posix[s].may >> st & 1) << where << ": POSIX state " << st << ", may " << c.posix[s].may;
            EXPECT_EQ(status(LsTestReq(LS_UNLOCK_REQ, c.Posix(c.PosixFile(), s, LS_LOCK_READ))), st ? 0u : 9u)
                << where;
            // Queued request, reservation: their release tells.
            int q = status(LsTestReq(LS_CANCEL_REQ, c.Posix(c.BlockedFile(), s, LS_LOCK_WRITE))) == 0;
            EXPECT_TRUE(c.queued[s].may >> q & 1) << where << ": queued " << q;
            int sh = status(LsShareReq(LS_UNSHARE_REQ, c.Share(s))) == 0;
            EXPECT_TRUE(c.share[s].may >> sh & 1) << where << ": reservation " << sh;
            // Windows lock: another owner's test, then its owner's unlock.
            int w = status(LsTestReq(LS_TEST_REQ, LsLock("verifier", c.WinFile(), 100 * uint64_t(s), 100,
                                                           LS_LOCK_WRITE))) == 1;
            EXPECT_TRUE(c.win[s].may >> w & 1) << where << ": Windows lock " << w;
            if (w) {
              EXPECT_EQ(status(LsTestReq(LS_UNLOCK_REQ, c.Win(s, LS_LOCK_WRITE))), 0u) << where;
            }
          }
      });
}

}  // namespace
