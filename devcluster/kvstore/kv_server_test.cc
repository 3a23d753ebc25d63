// The stand-in service over RPC, run as a child process and reached through
// the metadata-service client: statuses as RPC error codes, long polls
// beside other requests, test controls, restarts.
#include "devcluster/kvstore/kv_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "devcluster/kvstore/kv_daemon.h"
#include "discovery/kvstore_msg.h"
#include "qov_client/mds_client.h"
#include "qov_io/co_sync.h"
#include "qov_rpc/rpc.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

struct call {
  qov_co_event ev;
  qov_rpc_msg *m = nullptr;
  uint32_t error = 0;
  std::vector<std::string> keys;
  std::vector<uint64_t> gens;
  uint32_t flags = 0;
  uint64_t stor_gen = 0;
};

void on_done(qov_rpc_msg *m) {
  auto *c = static_cast<call *>(m->priv);
  c->error = m->error;
  if (!c->error) {
    c->flags = kvstore_msg_get_flags(m->reply);
    c->stor_gen = kvstore_msg_get_stor_gen(m->reply);
    for (auto *it = kvstore_msg_get_first_item(m->reply); it; it = kvstore_msg_get_next_item(m->reply, it)) {
      uint32_t n;
      const char *k = kvstore_msg_get_key(it, &n);
      c->keys.emplace_back(k, n);
      c->gens.push_back(kvstore_msg_item_gen(it));
    }
  }
  qov_free_msg(m);
  qov_co_event_set(&c->ev);
}

class KvServerTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(kv_.Start(), 0);
    kv_.Use();
    InLoop([&] {
      ASSERT_EQ(qov_rpc_init(&rpc_, p_, QOV_RPC_KIND_TOOL), 0);
      client_ = mds_client_alloc();
      ASSERT_EQ(qov_init_client_env("devc", &rpc_, client_, 0), 0);
      ASSERT_EQ(mds_select(client_, 1), 0);
    });
  }

  void TearDown() override {
    InLoop([&] {
      mds_client_fini(client_);
      qov_rpc_fini(&rpc_);
      mds_client_free(client_);
    });
    KvDaemon::Unuse();
    kv_.Stop();
    LoopTest::TearDown();
  }

  // Sends one request; the caller waits with Wait().
  void Send(call *c, uint32_t op, const std::string &key, const std::string &value = "", uint64_t gen = 0,
            uint32_t flags = 0, uint64_t ttl = 0, uint64_t stor_gen = 0) {
    qov_co_event_init(&c->ev);
    qov_rpc_msg *m = kvstore_msg_alloc(client_, op, gen, ttl, flags, key.data(), uint32_t(key.size()),
                                       value.data(), uint32_t(value.size()));
    kvstore_msg_set_stor_gen(m, stor_gen);
    m->priv = c;
    m->complete = on_done;
    m->timeout = 20000;
    ASSERT_EQ(mds_submit(client_, m), 0);
  }

  void Wait(call *c) {
    qov_co_event_wait(&c->ev);
    qov_co_event_fini(&c->ev);
  }

  call Do(uint32_t op, const std::string &key, const std::string &value = "", uint64_t gen = 0,
          uint32_t flags = 0, uint64_t ttl = 0, uint64_t stor_gen = 0) {
    call c;
    Send(&c, op, key, value, gen, flags, ttl, stor_gen);
    Wait(&c);
    return c;
  }

  QovTmpDir dir_;
  KvDaemon kv_{TUVO_KVSTORE_BIN, dir_.path(), "devc"};
  qov_rpc rpc_{};
  mds_client *client_ = nullptr;
};

}  // namespace

TEST_F(KvServerTest, StatusesTravelAsRpcErrorCodes) {
  InLoop([&] {
    call put = Do(KVSTORE_OP_PUT, "k", "v");
    ASSERT_EQ(put.error, 0u);
    ASSERT_EQ(put.gens.size(), 1u);
    EXPECT_EQ(put.gens[0], put.stor_gen);
    EXPECT_EQ(Do(KVSTORE_OP_GET, "missing").error, 8u);
    EXPECT_EQ(Do(KVSTORE_OP_PUT, "k", "v", put.gens[0] + 9, KVSTORE_F_GEN_CHECK).error, 203u);
    EXPECT_EQ(Do(9, "k").error, 29u) << "unknown op";
    // A watch with nothing to report: at once with no-wait, 13 at the end
    // of its wait (decided after the request arrived).
    call nowait = Do(KVSTORE_OP_WATCH, "k", "l", 0, KVSTORE_F_NO_WAIT, 1, put.stor_gen);
    EXPECT_EQ(nowait.error, 0u);
    EXPECT_TRUE(nowait.keys.empty());
    EXPECT_EQ(Do(KVSTORE_OP_WATCH, "k", "l", 0, 0, 1, put.stor_gen).error, 13u);
    EXPECT_EQ(Do(KVSTORE_OP_WATCH, "k", "l", 0, 0, 1, put.stor_gen + 1).error, 203u) << "from the future";
  });
}

TEST_F(KvServerTest, HeldWatchAnswersOnChangeWithoutBlockingOthers) {
  InLoop([&] {
    call base = Do(KVSTORE_OP_PUT, "w/seed", "x");
    call w;
    Send(&w, KVSTORE_OP_WATCH, "w/", "w0", 0, 0, 30, base.stor_gen);
    // Requests on the same connection pass the held watch.
    EXPECT_EQ(Do(KVSTORE_OP_GET, "w/seed").error, 0u);
    call outside = Do(KVSTORE_OP_PUT, "z", "not watched");
    EXPECT_EQ(outside.error, 0u);
    EXPECT_FALSE(qov_co_event_is_set(&w.ev)) << "a change outside the range leaves the watch waiting";
    call in = Do(KVSTORE_OP_PUT, "w/new", "y");
    Wait(&w);
    ASSERT_EQ(w.error, 0u);
    ASSERT_EQ(w.keys.size(), 1u);
    EXPECT_EQ(w.keys[0], "w/new");
    EXPECT_EQ(w.gens[0], in.gens.at(0));
  });
}

TEST_F(KvServerTest, ControlsInjectDelayCompactAndDrop) {
  EXPECT_EQ(kv_.Control("inject 1 9 2"), "ok");
  EXPECT_EQ(kv_.Control("inject 9 9 2").rfind("error", 0), 0u) << "op out of range";
  InLoop([&] {
    EXPECT_EQ(Do(KVSTORE_OP_PUT, "i", "1").error, 9u);
    EXPECT_EQ(Do(KVSTORE_OP_PUT, "i", "1").error, 9u);
    EXPECT_EQ(Do(KVSTORE_OP_GET, "i").error, 8u) << "an injected put has no effect";
    EXPECT_EQ(Do(KVSTORE_OP_PUT, "i", "1").error, 0u);
  });
  // A delayed request whose status is decided late arrives as that status.
  ASSERT_EQ(kv_.Control("delay 100"), "ok");
  InLoop([&] {
    EXPECT_EQ(Do(KVSTORE_OP_GET, "nope").error, 8u);
    EXPECT_EQ(Do(KVSTORE_OP_GET, "i").error, 0u);
  });
  ASSERT_EQ(kv_.Control("delay 0"), "ok");
  std::string gen = kv_.Control("gen");
  ASSERT_EQ(gen.rfind("ok ", 0), 0u);
  ASSERT_EQ(kv_.Control("compact"), "ok");
  InLoop([&] {
    EXPECT_EQ(Do(KVSTORE_OP_WATCH, "a", "", 0, KVSTORE_F_NO_WAIT, 1, 1).error, 203u) << "below the floor";
  });
  EXPECT_EQ(kv_.Control("drop"), "ok 1");
  InLoop([&] {
    // A call that raced the drop fails with a retryable connection error;
    // the next one connects again.
    uint32_t e = Do(KVSTORE_OP_GET, "i").error;
    if (e) {
      EXPECT_TRUE(qov_rpc_error_is_retryable(e)) << e;
    }
    EXPECT_EQ(Do(KVSTORE_OP_GET, "i").error, 0u) << "the client connects again";
  });
}

TEST_F(KvServerTest, GenerationNeverGoesBackAcrossRestart) {
  uint64_t before = 0;
  InLoop([&] {
    call c = Do(KVSTORE_OP_PUT, "persist", "1");
    ASSERT_EQ(c.error, 0u);
    before = c.stor_gen;
  });
  kv_.Stop();
  ASSERT_EQ(kv_.Start(), 0);
  InLoop([&] {
    call g;
    // The old connection is gone; the first call may see it fail.
    for (int i = 0; i < 3; i++) {
      g = Do(KVSTORE_OP_GET, "persist");
      if (g.error == 0) break;
    }
    ASSERT_EQ(g.error, 0u);
    EXPECT_EQ(g.gens.at(0), before);
    EXPECT_GT(Do(KVSTORE_OP_PUT, "persist", "2").gens.at(0), before);
  });
}

// Crashes while changes stream in, checkpoints running now and then: after
// each restart every change that was answered is there, unchanged, and the
// store generation is not below any answered one. ("Answered" is all the
// client can rely on; a change in flight at the crash may or may not be.)
TEST_F(KvServerTest, KilledWhileWritingLosesNothingAnswered) {
  const char *env = getenv("KV_CRASH_ROUNDS");
  const int rounds = env ? atoi(env) : 3;
  constexpr int kInFlight = 8;
  std::map<std::string, uint64_t> answered;
  uint64_t highest = 0;
  unsigned seed = 42;
  int next = 0;
  for (int round = 0; round < rounds; round++) {
    ASSERT_EQ(kv_.Control("checkpoint-min 4096"), "ok");
    int stop_after = 20 + int(rand_r(&seed) % 200);
    InLoop([&] {
      std::vector<call> calls(kInFlight);
      std::vector<std::string> keys(kInFlight);
      for (int i = 0; i < kInFlight; i++) {
        keys[i] = "crash/" + std::to_string(next++);
        Send(&calls[i], KVSTORE_OP_PUT, keys[i], keys[i] + std::string(900, 'v'));
      }
      for (int done = 0;; done++) {
        int i = done % kInFlight;
        Wait(&calls[i]);
        if (calls[i].error == 0) {
          answered[keys[i]] = calls[i].gens.at(0);
          highest = std::max(highest, calls[i].stor_gen);
        }
        if (done == stop_after) {
          kv_.Kill();
          for (int j = 1; j < kInFlight; j++) Wait(&calls[(i + j) % kInFlight]);
          break;
        }
        calls[i] = call();
        keys[i] = "crash/" + std::to_string(next++);
        Send(&calls[i], KVSTORE_OP_PUT, keys[i], keys[i] + std::string(900, 'v'));
      }
    });
    ASSERT_EQ(kv_.Start(), 0) << "round " << round;
    InLoop([&] {
      // Everything stored under "crash/", a page at a time. (The first
      // call after the restart may find the old connection gone.)
      std::map<std::string, uint64_t> stored;
      std::string from = "crash/";
      uint32_t flags = 0;
      for (int failed = 0;;) {
        call c = Do(KVSTORE_OP_GETRANGE, from, "crash0", 0, flags);
        if (c.error && ++failed < 3) continue;
        ASSERT_EQ(c.error, 0u) << "round " << round;
        for (size_t i = 0; i < c.keys.size(); i++) stored[c.keys[i]] = c.gens[i];
        if (!(c.flags & KVSTORE_F_MORE)) break;
        from = c.keys.back();
        flags = KVSTORE_F_CONTINUE;
      }
      for (const auto &[key, gen] : answered) {
        auto f = stored.find(key);
        ASSERT_NE(f, stored.end()) << key << " answered before the crash of round " << round;
        EXPECT_EQ(f->second, gen) << key;
      }
    });
    uint64_t g = strtoull(kv_.Control("gen").substr(3).c_str(), nullptr, 10);
    EXPECT_GE(g, highest) << "round " << round;
  }
  EXPECT_GT(answered.size(), size_t(rounds) * 20);
}
