// The lock-server client's engine: resolver, pool and calls, against the
// real tarsel-tuvo-ls in a devcluster host and scripted lock servers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/ls_client_conn_pool.h"
#include "client/ls_client_ops.h"
#include "client/testing/ls_client_test_env.h"

namespace {

// One lock taken: its status, or -1 when the call failed.
int64_t Take(ls_client *lc, uint64_t fs_id, uint64_t file = 5) {
  // Any nonzero return of ls_brlock_take becomes -1, so a failed call stays apart from every
  // status the server can send. st starts at 99 so that a call which succeeds without writing the
  // status shows 99 rather than a leftover value.
  ls_lock_owner o = LsOwner("h1");
  ls_lock_range r = LsRange(file, 0, 10);
  uint32_t st = 99;
  return ls_brlock_take(lc, fs_id, &o, &r, 0, nullptr, &st) == 0 ? int64_t(st) : -1;
}

// Reads the pool's count under the pool's own mutex, so it can run while calls on other threads
// change the pool.
size_t PoolCount(ls_client *lc) {
  std::lock_guard lk(lc->pool->mu);
  return lc->pool->count;
}

// Whether fs_id has an entry in the pool's map, read under the same mutex as PoolCount.
bool Pooled(ls_client *lc, uint64_t fs_id) {
  std::lock_guard lk(lc->pool->mu);
  return lc->pool->map.count(fs_id) != 0;
}

using LsClientTest = LsClusterTest;

TEST_F(LsClientTest, ResolverKeepsOnlyRecordsThatNameAFileSystemAndAnAddress) {
  struct Case {
    const char *instance, *name, *addr;
    std::vector<std::string> tags;
    uint64_t fs_id;  // where it would land
    bool kept;
  };
  // "first-fsid-decides" is dropped because its first tag beginning with "fsid:" is "zz", which
  // does not parse, so the later valid tag is never read. "fsidx:15" differs from "fsid:" at its
  // fifth character, so "fsid:15" is the first match and that record is kept. "host.example" is
  // not a numeric address, and "mds" is not the name "ls".
  const Case cases[] = {
      {"good", "ls", "198.18.0.1", {"fsname:good", "fsid:0000000000000011"}, 0x11, true},
      {"no-fsid", "ls", "198.18.0.1", {"fsname:no-fsid"}, 0x12, false},
      {"fsid-not-hex", "ls", "198.18.0.1", {"fsid:zz"}, 0x13, false},
      {"first-fsid-decides", "ls", "198.18.0.1", {"fsid:zz", "fsid:0000000000000014"}, 0x14, false},
      {"fsidx-is-not-fsid", "ls", "198.18.0.1", {"fsidx:15", "fsid:15"}, 0x15, true},
      {"not-an-address", "ls", "host.example", {"fsid:16"}, 0x16, false},
      {"not-ls", "mds", "198.18.0.1", {"fsid:17"}, 0x17, false},
  };
  for (const Case &k : cases) {
    int rc = RunCo([&] { return fake_ls_co_register(d_, k.instance, k.addr, 4000, 0xb1, k.tags, k.name); });
    // Discovery itself may refuse a record; then it cannot be in the map.
    ASSERT_TRUE(rc == 0 || !k.kept) << k.instance << ": " << rc;
  }
  ls_client *lc = NewClient();
  // Every record is registered before the client exists, so waiting for 0x15, the last kept case,
  // waits for a map built from the records above.
  ASSERT_TRUE(WaitResolved(lc, 0x15));
  for (const Case &k : cases) {
    ls_addr_entry e;
    EXPECT_EQ(ls_resolver_find_ls(lc->resolver, k.fs_id, &e) == 0, k.kept) << k.instance;
  }
  ls_addr_entry e;
  ASSERT_EQ(ls_resolver_find_ls(lc->resolver, 0x11, &e), 0);
  EXPECT_EQ(e.host_id, 0xb1u);
  EXPECT_EQ(e.fs_id, 0x11u);
  char text[32];
  EXPECT_STREQ(ls_addr_format(&e.addr, text, sizeof text), "198.18.0.1:4000");
  ls_list l;
  ls_list_init(&l);
  ASSERT_EQ(ls_resolver_get_ls_list(lc->resolver, &l), 0);
  size_t n = 0;
  // Counts the items whose list key equals the entry's own fs_id. The test expects two, one for
  // "good" (0x11) and one for "fsidx-is-not-fsid" (0x15).
  ls_list_for_each(&l, it) n += it->fs_id == it->entry.fs_id;
  EXPECT_EQ(n, 2u);
  ls_list_fini(&l);
}

TEST_F(LsClientTest, TwoRecordsOfOneFileSystemKeepOneEntry) {
  for (const char *inst : {"one", "two"})
    ASSERT_EQ(RunCo([&] { return fake_ls_co_register(d_, inst, "198.18.0.1", 4000, 0xb1, {"fsid:21"}); }), 0);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x21));
  ls_list l;
  ls_list_init(&l);
  ASSERT_EQ(ls_resolver_get_ls_list(lc->resolver, &l), 0);
  size_t n = 0;
  ls_list_for_each(&l, it) n++;
  ls_list_fini(&l);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(LsLogCapture::Count("Two lock servers announce fs_id 21"), 1u) << LsLogCapture::All();
}

TEST_F(LsClientTest, UnknownFileSystemIsTriedThreeTimesThenFails) {
  LsDaemon *d = StartLs("share1", 0x5f5);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x5f5));
  // Nothing serves 0x777. The test expects three "Scheduling retry #" lines and one give-up line,
  // and Take returns -1.
  EXPECT_EQ(Take(lc, 0x777), -1);
  EXPECT_EQ(LsLogCapture::Count("Scheduling retry #"), 3u) << LsLogCapture::All();
  EXPECT_EQ(LsLogCapture::Count("Max retries (3) reached for fs_id 777, giving up"), 1u);

  // Registered while the call waits for it: the call goes through.
  LsLogCapture::Clear();
  // The call starts first, and the 150 ms sleep lets it enter its retry wait. Only then is 0x778
  // registered at the running daemon's port, so the call succeeds after at least one retry and
  // never logs "Max retries".
  auto call = std::async(std::launch::async, [&] { return Take(lc, 0x778); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(RunCo([&] {
              return fake_ls_co_register(d_, "late", c_.Addr(kHost), d->port(), kHostId, {"fsid:0000000000000778"});
            }),
            0);
  EXPECT_EQ(call.get(), LS_STATUS_OK) << LsLogCapture::All();
  EXPECT_GE(LsLogCapture::Count("Scheduling retry #"), 1u);
  EXPECT_EQ(LsLogCapture::Count("Max retries"), 0u);
}

TEST_F(LsClientTest, ServerOnANewPortGetsANewConnectionInTheSamePoolItem) {
  LsDaemon *d = StartLs("share1", 0x5f5);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x5f5));
  ASSERT_EQ(Take(lc, 0x5f5, 5), LS_STATUS_OK) << LsLogCapture::All();
  uint16_t old_port = d->port();
  ASSERT_EQ(d->Stop(), 0);
  ASSERT_EQ(d->Start(), 0);
  ASSERT_NE(d->port(), old_port);
  ASSERT_EQ(RegisterLs(*d), 0);
  // Passing the new port makes the wait last until the resolver's entry carries that port and no
  // longer the old one.
  ASSERT_TRUE(WaitResolved(lc, 0x5f5, d->port()));
  EXPECT_EQ(Take(lc, 0x5f5, 6), LS_STATUS_OK) << LsLogCapture::All();
  // The call on file 6 opens a second connection that replaces the first under the same fs_id. The
  // pool still holds one item, and two connections were created in total.
  EXPECT_EQ(PoolCount(lc), 1u);
  EXPECT_EQ(LsLogCapture::Count("Connection for fs_id 5f5 replaced existing in the pool"), 1u)
      << LsLogCapture::All();
  EXPECT_EQ(LsLogCapture::Count("Creating RPC connection to lock server at"), 2u);
}

TEST_F(LsClientTest, LeastRecentlyUsedConnectionIsEvictedWhileItsCallCompletes) {
  // fs 1 on a server that holds its answer until released; 2-5 on another.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeLs *slow = StartFake(1, "slow");
  // The handler blocks on the shared future until release.set_value(), which keeps fs 1's call in
  // flight while the other file systems are used.
  slow->SetHandler(LS_LOCK_REQ, [released](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
    released.wait();
    return fake_ls_status_reply(LS_STATUS_OK);
  });
  FakeLs *fast = StartFake(2, "fast2");
  // Registers fs 3 to 5 at the port and host of the fake that already serves fs 2, so one server
  // answers fs 2 to 5.
  for (uint64_t fs = 3; fs <= 5; fs++) {
    std::string inst = "fast" + std::to_string(fs);
    ASSERT_EQ(RunCo([&] {
                return fake_ls_co_register(d_, inst, "127.0.0.1", fast->port(), fast->host_id(),
                                           {"fsid:" + LsHex16(fs)});
              }),
              0);
  }
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 5) && WaitResolved(lc, 1));
  auto held = std::async(std::launch::async, [&] { return Take(lc, 1); });
  // Polls for up to 1000 × 5 ms until the slow server has the request, so that fs 1's connection
  // is in use before fs 2 to 5 are taken.
  for (int i = 0; i < 1000 && slow->Count(LS_LOCK_REQ) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(slow->Count(LS_LOCK_REQ), 1u);
  for (uint64_t fs = 2; fs <= 5; fs++) EXPECT_EQ(Take(lc, fs), LS_STATUS_OK) << fs;
  // The test expects four pooled items once five file systems have been used. The one removed is
  // fs 1, the least recently used, even though its call is still pending.
  EXPECT_EQ(PoolCount(lc), 4u);
  EXPECT_FALSE(Pooled(lc, 1));
  EXPECT_EQ(LsLogCapture::Count("Removed connection for fs_id 1 from pool"), 1u) << LsLogCapture::All();
  release.set_value();
  // The call on the removed connection still completes with OK after release.
  EXPECT_EQ(held.get(), LS_STATUS_OK);
  // The most recently used stay: fs 2 again reuses its connection.
  EXPECT_EQ(Take(lc, 2), LS_STATUS_OK);
  // One connection each for fs 1 to 5; the second Take on fs 2 reuses its pooled connection and
  // adds none.
  EXPECT_EQ(LsLogCapture::Count("Creating RPC connection to lock server at"), 5u);
}

TEST_F(LsClientTest, DirectAddressOpensAConnectionPerCallWithoutTheResolver) {
  FakeLs *f = StartFake(0x31);
  ls_addr a = {};
  a.kind = LS_ADDR_IPV4;
  a.ip = htonl(INADDR_LOOPBACK);
  a.port = f->port();
  // The client gets the loopback address and port of the fake, with the fake's host id, instead of
  // looking servers up.
  ls_client *lc = NewClient(0xc12, &a, f->host_id());
  // 0x999 is registered nowhere: the direct address serves it anyway.
  EXPECT_EQ(Take(lc, 0x999), LS_STATUS_OK);
  EXPECT_EQ(Take(lc, 0x999), LS_STATUS_OK);
  EXPECT_EQ(f->Count(LS_LOCK_REQ), 2u);
  EXPECT_EQ(LsLogCapture::Count("Using direct tuvo ls address"), 2u) << LsLogCapture::All();
  EXPECT_EQ(LsLogCapture::Count("Creating RPC connection to lock server at 127.0.0.1"), 2u);
  // Each call logs the direct address and opens its own connection, so two calls make two
  // connections, the pool stays empty and no retry is scheduled.
  EXPECT_EQ(PoolCount(lc), 0u);
  EXPECT_EQ(LsLogCapture::Count("Scheduling retry"), 0u);
}

TEST_F(LsClientTest, RepliesTheServerDidNotHandleFailTheCall) {
  FakeLs *f = StartFake(0x41);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x41));
  struct Case {
    const char *what;
    fake_ls_handler h;
    const char *line;
  };
  auto with_error = [](uint32_t code) {
    return [code](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> {
      fake_ls_bytes b = fake_ls_status_reply(0);
      // Writes the code into bytes 28 to 31 of an otherwise valid status reply, where the client
      // reads the server's handling error.
      memcpy(b.data() + 28, &code, 4);
      return b;
    };
  };
  auto sized = [](size_t n) {
    return [n](const fake_ls_bytes &) -> std::optional<fake_ls_bytes> { return fake_ls_status_reply(0, n); };
  };
  // The cases fail in turn on the RPC layer refusing the call, a 28-byte reply shorter than the
  // header, a nonzero handling error and a 35-byte reply. The 36-byte reply below is accepted, so
  // the 4-byte status ends at byte 36.
  const Case cases[] = {
      {"refused by the RPC layer", [](const fake_ls_bytes &) { return std::optional<fake_ls_bytes>(); },
       "RPC call failed: 2"},
      {"shorter than the header", sized(28), "RPC call resp is too short: 28"},
      {"handling error at 28", with_error(10), "lock server failed to handle request: 10"},
      {"no room for the status", sized(35), "Reply of 35 bytes holds no status"},
  };
  for (const Case &k : cases) {
    LsLogCapture::Clear();
    f->SetHandler(LS_LOCK_REQ, k.h);
    EXPECT_EQ(Take(lc, 0x41), -1) << k.what;
    EXPECT_EQ(LsLogCapture::Count(k.line), 1u) << k.what << "\n" << LsLogCapture::All();
    EXPECT_EQ(LsLogCapture::Count("Failed to send lock request"), 1u) << k.what;
  }
  // Exactly a status: accepted.
  f->SetHandler(LS_LOCK_REQ, sized(36));
  EXPECT_EQ(Take(lc, 0x41), LS_STATUS_OK);
}

TEST_F(LsClientTest, SixtyFourThreadsOnOneClientEachGetTheirOwnStatuses) {
  StartLs("share1", 0x5f5);
  ls_client *lc = NewClient();
  ASSERT_TRUE(WaitResolved(lc, 0x5f5));
  // Each thread uses its own file (1000 + t) and its own pair of owners, so every expected status
  // depends only on that thread's own calls.
  constexpr int kThreads = 64, kRounds = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      ls_lock_owner mine = LsOwner("h1", 100 + t), other = LsOwner("h2", 900 + t);
      for (int i = 0; i < kRounds; i++) {
        // Round i covers bytes i·100 to i·100+49 (round 1: 100 to 149), so the ranges of different
        // rounds never overlap.
        ls_lock_range r = LsRange(1000 + t, uint64_t(i) * 100, 50);
        uint32_t st = 99;
        lock_test_res res = {};
        auto expect = [&](int rc, uint32_t want) {
          if (rc != 0 || st != want) wrong++;
        };
        expect(ls_brlock_take(lc, 0x5f5, &mine, &r, 0, nullptr, &st), LS_STATUS_OK);
        // While mine holds the range, a take by the other owner must conflict and a test by it
        // must report the range as not free. Each mismatch, or any call that fails, counts as
        // wrong.
        expect(ls_brlock_take(lc, 0x5f5, &other, &r, 0, nullptr, &st), LS_STATUS_CONFLICT);
        st = LS_STATUS_OK;
        if (ls_brlock_test(lc, 0x5f5, &other, &r, &res, nullptr, nullptr) != 0 || res.free != 0) wrong++;
        expect(ls_brlock_free(lc, 0x5f5, &mine, &r, &st), LS_STATUS_OK);
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0) << LsLogCapture::All();
}

}  // namespace
