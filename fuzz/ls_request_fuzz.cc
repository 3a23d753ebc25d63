// Requests of the lock protocol as the lock server takes them: its RPC
// endpoint (ls/ls_rpc.h: the gate, the dispatch table and the handlers of
// ls/bt_stor/) on the loop of this process, in private namespaces; each
// input goes to it as one request frame on an authenticated connection.
//
// Input: the request message (its length word and transaction id are set
// here; the cluster version at 24 is the input's).
// Checks, from the endpoint's contract:
//   - every request gets exactly one answer (R1), within bounded time: an
//     error frame from the gate, or a reply;
//   - a reply carries its 32-byte header; a handler's refusal (code at 28)
//     is exactly that header; a handled request's reply has the size its
//     type's layout gives (tuvo_ls_proto.h);
//   - a handler takes only requests the protocol's validator of their type
//     takes (the bounded readers and validators of common/tuvo_ls_proto.h),
//     and ASan sees a read outside the message.
//
// Links: tuvo_fuzz_peers tuvo_ls
#include <memory>
#include <vector>

#include "common/testing/ls_test_msgs.h"
#include "common/tuvo_ls_proto.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_rpc_peer.h"
#include "fuzz/fuzz_target.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_rpc.h"
#include "ls/ls_stats.h"

namespace {

constexpr int kReplyMs = 20000;
const char *const kCluster = "ls-fuzz";

struct server_side {
  ls_srv srv;
  std::unique_ptr<fuzz_raw_client> conn;
  uint64_t xid = 0;
};

server_side &side() {
  static server_side s;
  return s;
}

// The request in memory aligned as the engine's buffers are.
struct aligned_msg {
  std::vector<uint64_t> words;
  uint32_t n;
  explicit aligned_msg(const std::string &m) : words(m.size() / 8 + 1), n(uint32_t(m.size())) {
    memcpy(words.data(), m.data(), m.size());
  }
  const void *data() const { return words.data(); }
};

// The validator of a type, on the request as received; true for the
// types whose handlers check nothing beyond the gate's minimum length.
bool valid(uint32_t type, const aligned_msg &m) {
  const void *p = m.data();
  uint32_t n = m.n;
  switch (type) {
    case LS_TEST_REQ:
    case LS_UNLOCK_REQ:
    case LS_CANCEL_REQ:
      return ls_test_req_valid(static_cast<const ls_test_req *>(p), n);
    case LS_LOCK_REQ:
      return ls_lock_req_valid(static_cast<const ls_lock_req *>(p), n);
    case LS_BLOCKING_LOCK_REQ:
      return ls_blocking_lock_req_valid(static_cast<const ls_blocking_lock_req *>(p), n);
    case LS_SHARE_REQ:
    case LS_UNSHARE_REQ:
      return ls_share_req_valid(static_cast<const ls_share_req *>(p), n);
    case LS_FREE_ALL_REQ:
      return ls_free_all_req_valid(static_cast<const ls_free_all_req *>(p), n);
    case CTRL_SEARCH_BRLOCKS_REQ:
      return ls_ctrl_search_req_valid(static_cast<const ls_ctrl_search_req *>(p), n);
    case LS_CTRL_REMOVE_BRLOCK_REQ:
      return ls_ctrl_remove_brlock_msg_size_valid(static_cast<const ls_ctrl_remove_req *>(p), n);
  }
  return true;
}

// The size of a handled request's reply.
uint64_t reply_size(uint32_t type, const aligned_msg &m) {
  switch (type) {
    case LS_UNLOCK_REQ:
    case LS_CANCEL_REQ: {
      const auto *r = static_cast<const ls_test_req *>(m.data());
      return LS_STATUS_REPLY_SIZE + 8ull * r->opaque_cnt + ls_opaque_bytes(r->opaque, r->opaque_cnt);
    }
    case LS_NULL_REQ:
    case LS_FREE_ALL_REQ:
      return LS_REPLY_SIZE;
    case LS_TEST_REQ:
      return 0;  // 128 and the holder's items: checked below
    case CTRL_SEARCH_BRLOCKS_REQ:
      return 0;  // 64 and the entries: checked below
  }
  return LS_STATUS_REPLY_SIZE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_isolated();
  fuzz_use_cluster_key();
  server_side &s = side();
  s.srv.p = fuzz_loop();
  s.srv.cfg = new ls_config;
  ls_config_merge_defaults(s.srv.cfg);
  s.srv.cfg->cluster_name = kCluster;
  s.srv.cfg->local_host_id = 0xa7;
  qov_parse_netaddr("127.0.0.1:0", 0, &s.srv.cfg->listen);
  s.srv.cfg->stor_dir = fuzz_scratch_dir() + "/stor";
  s.srv.epoch = 1;
  std::string run = fuzz_scratch_dir() + "/run";
  if (ls_statistics_create(s.srv.p, run.c_str(), "share1", &s.srv.stats) < 0)
    fuzz_fail("no lock server statistics");
  // The store the handlers keep the locks in, on the scratch directory's
  // tmpfs, as the daemon opens it before it listens.
  if (fuzz_run_co([&] { return ls_init_bt_storage(&s.srv) < 0 ? -1 : ls_bt_stor_wait_startup(&s.srv); }) < 0)
    fuzz_fail("no lock store");
  if (fuzz_run_co([&] { return ls_rpc_server_init(&s.srv); }) < 0) fuzz_fail("no lock server endpoint");
  fuzz_run_co([&] {
    s.srv.state = LS_STATE_READY;
    return 0;
  });
  fuzz_rpc_family fam;
  fam.domain = kCluster;
  memcpy(fam.cluster_id, tuvo_ls_cluster_id, 16);
  s.conn = std::make_unique<fuzz_raw_client>(s.srv.cfg->listen, &fam);
  if (!s.conn->ok()) fuzz_fail("no connection to the lock server");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  server_side &s = side();
  std::string msg = fuzz_input_msg(data, std::min(size, size_t(LS_MAX_MSG_SIZE)));
  const uint32_t type = fuzz_field<uint32_t>(msg, QOV_RPC_OFF_TYPE);
  std::string xid(16, '\0');
  uint64_t n = ++s.xid;
  memcpy(&xid[8], &n, 8);
  fuzz_msg_set_header(&msg, type, xid);
  fuzz_frame f;
  f.kind = 1;
  f.msg = msg;
  FUZZ_CHECK(s.conn->send(f), "the lock server closed the connection");
  fuzz_frame r;
  bool answered = false;
  while (!answered && s.conn->read(&r, kReplyMs)) answered = r.xid() == xid;
  FUZZ_CHECK(answered, "a request got no answer");
  if (r.kind != 2) return 0;  // the gate's refusal

  FUZZ_CHECK(r.msg.size() >= LS_REPLY_SIZE, "reply of %zu bytes", r.msg.size());
  uint32_t error = fuzz_field<uint32_t>(r.msg, offsetof(ls_hdr, error));
  if (error) {
    // Refused by the handler: its validation (which also judges the
    // semantics and other fields the size validators do not).
    FUZZ_CHECK(r.msg.size() == LS_REPLY_SIZE, "a refusal of %zu bytes", r.msg.size());
    return 0;
  }
  const aligned_msg am(msg);
  FUZZ_CHECK(valid(type, am), "the handler takes a request its validator refuses (type %u)", type);
  uint64_t want = reply_size(type, am);
  if (want) FUZZ_CHECK(r.msg.size() == want, "type %u: reply of %zu bytes, %lu expected", type, r.msg.size(),
                       (unsigned long)want);
  if (type == LS_TEST_REQ) FUZZ_CHECK(r.msg.size() >= LS_TEST_REPLY_SIZE, "TEST reply of %zu bytes", r.msg.size());
  if (type == CTRL_SEARCH_BRLOCKS_REQ)
    FUZZ_CHECK(r.msg.size() >= LS_SEARCH_REPLY_SIZE, "search reply of %zu bytes", r.msg.size());
  if (r.msg.size() >= LS_STATUS_REPLY_SIZE && type != LS_NULL_REQ && type != LS_FREE_ALL_REQ)
    FUZZ_CHECK(fuzz_field<uint32_t>(r.msg, offsetof(ls_status_reply, status)) <= LS_STATUS_FAILED, "reply status");
  return 0;
}

// Requests as the lock server's tests build them (ls_test_msgs.h).
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto s = [](const LsBytes &b) { return std::string(b.begin(), b.end()); };
  LsLockArgs a;
  LsLockArgs items = a;
  items.items = {"item-one", "2"};
  LsLockArgs posix = a;
  posix.semantics = LS_SEM_POSIX;
  out->push_back({"null", s(LsHeaderOnly(LS_NULL_REQ, LS_HDR_SIZE))});
  out->push_back({"test", s(LsTestReq(LS_TEST_REQ, items))});
  out->push_back({"unlock", s(LsTestReq(LS_UNLOCK_REQ, items))});
  out->push_back({"cancel", s(LsTestReq(LS_CANCEL_REQ, posix))});
  out->push_back({"lock", s(LsLockReq(a))});
  out->push_back({"lock-posix", s(LsLockReq(posix))});
  out->push_back({"blocking", s(LsBlockingLockReq(posix, a.owner_addr))});
  out->push_back({"share", s(LsShareReq(LS_SHARE_REQ, a))});
  out->push_back({"unshare", s(LsShareReq(LS_UNSHARE_REQ, items))});
  out->push_back({"free-all", s(LsFreeAllReq(a))});
  out->push_back({"search", s(LsSearchReq(11, 10))});
  out->push_back({"search-cookie", s(LsSearchReq(0, 55, std::string(48, 'c')))});
  out->push_back({"remove", s(LsRemoveReq(3, 77))});
}
