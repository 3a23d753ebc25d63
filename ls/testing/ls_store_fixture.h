// Test support: the lock store in this process, on the engine's in-memory
// files (stor/testing/stor_test_util.h: failing writes, simulated power
// loss), with the request handlers called as the RPC server calls them and
// their replies captured. For what a daemon cannot be made to do: a store
// whose journal write fails, a cold cache at a chosen moment, the
// checkpoint timer.
//
// The store's directory is a real scratch directory (the store keeps its
// legacy link there); its files live in `fs_`. Restart() saves the files
// (as they are, or as a power loss now would leave them) into the
// directory and opens them again with the next epoch: a cold cache.
//
// Calls are made from the test thread; the handlers run on the loop.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/ls_test_msgs.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_rpc.h"
#include "platform/qov_io/testing/qov_test_loop.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "stor/testing/stor_test_util.h"

class LsStoreTest : public LoopTest {
 protected:
  struct Reply {
    uint32_t error = 0;  // a handler's refusal
    LsBytes bytes;
    uint32_t status() const {  // ls_status at 32
      uint32_t v = UINT32_MAX;
      if (bytes.size() >= 36) memcpy(&v, bytes.data() + 32, 4);
      return v;
    }
  };
  // One request in the handlers, from its start to its reply.
  struct Call {
    LsStoreTest *t;
    bool done = false;
    Reply reply;
    qov_co_event ev;
  };

  void SetUp() override {
    LoopTest::SetUp();
    ls_config_merge_defaults(&cfg_);
    cfg_.stor_dir = dir_.path("stor");
    ASSERT_EQ(mkdir(cfg_.stor_dir.c_str(), 0700), 0);
    srv_.p = p_;
    srv_.cfg = &cfg_;
  }
  void TearDown() override {
    Close();
    LoopTest::TearDown();
  }

  // Opens the store on fs_ with the next epoch and waits until it is ready.
  void Open() {
    srv_.epoch++;
    ASSERT_EQ(RunCo([&] { return ls_init_bt_storage_files(&srv_, fs_->files()); }), 0);
    ASSERT_EQ(RunCo([&] { return ls_bt_stor_wait_startup(&srv_); }), 0);
    srv_.state = LS_STATE_READY;
  }
  // Closes the store, retrying while the engine is busy.
  void Close() {
    if (!srv_.stor) return;
    RunCo([&] {
      while (ls_bt_storage_fini(&srv_) < 0) qov_co_yield();
      return 0;
    });
  }
  // Closes the store and opens what it left (power_loss: what a power loss
  // at this moment leaves, and without closing first) from the directory.
  void Restart(bool power_loss = false) {
    std::unique_ptr<MemFs> next = power_loss ? fs_->Crash(++seed_) : nullptr;
    Close();
    if (!next) next = std::move(fs_);
    ASSERT_EQ(next->SaveDir(cfg_.stor_dir), 0);
    fs_ = std::make_unique<MemFs>();
    ASSERT_EQ(fs_->LoadDir(cfg_.stor_dir), 0);
    Open();
  }

  // Starts `msg` in its handler; the reply is in the call once Wait returns.
  std::unique_ptr<Call> Start(const LsBytes &msg) {
    auto c = std::make_unique<Call>();
    c->t = this;
    qov_co_event_init(&c->ev);
    InLoop([&] {
      qov_rpc_msg *m = qov_rpc_alloc_input_msg(uint32_t(msg.size()));
      memcpy(m->buf, msg.data(), msg.size());
      m->priv = c.get();
      ls_req *req = ls_req_create(&srv_, m, Captured);
      uint32_t type = reinterpret_cast<const ls_hdr *>(msg.data())->type;
      const ls_handler_desc *h = nullptr;
      for (size_t i = 0; i < ls_bt_stor_nhandlers; i++)
        if (ls_bt_stor_handlers[i].type == type) h = &ls_bt_stor_handlers[i];
      ASSERT_NE(h, nullptr) << type;
      int rc = h->handler(req);
      if (rc != 0) {  // refused: the server answers with the code
        c->reply.error = uint32_t(rc);
        qov_free_msg(req->reply);
        req->reply = nullptr;
        qov_free_msg(m);
        ls_req_release(req);
        Finish(c.get());
      }
    });
    return c;
  }
  Reply Wait(std::unique_ptr<Call> c) {
    RunCo([&] {
      if (!c->done) qov_co_event_wait(&c->ev);
      return 0;
    });
    qov_co_event_fini(&c->ev);
    return c->reply;
  }
  Reply Do(const LsBytes &msg) { return Wait(Start(msg)); }

  ls_config cfg_;
  ls_srv srv_;
  QovTmpDir dir_;
  std::unique_ptr<MemFs> fs_ = std::make_unique<MemFs>();
  uint32_t seed_ = 0;

 private:
  static void Finish(Call *c) {
    c->done = true;
    qov_co_event_set(&c->ev);
  }
  // The completion of every request: the reply's bytes kept.
  static void Captured(ls_req *req) {
    auto *c = static_cast<Call *>(req->msg->priv);
    const auto *b = static_cast<const uint8_t *>(req->reply->buf);
    c->reply.bytes.assign(b, b + req->reply->size);
    qov_free_msg(req->reply);
    qov_free_msg(req->msg);
    ls_req_release(req);
    Finish(c);
  }
};
