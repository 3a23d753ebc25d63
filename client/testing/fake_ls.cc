#include "client/testing/fake_ls.h"

#include <errno.h>

#include <algorithm>
#include <map>

#include "common/tuvo_ls_proto.h"
#include "discovery/discov.h"
#include "qov_auth/auth.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/netaddr.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

namespace {

// The demux-error-reply flag makes the QOV_RPC_EPROTO that demux returns, when a handler answers
// nothing, reach the caller as an RPC error.
constexpr qov_rpc_params kParams = {
    .alloc_hdr_size = QOV_RPC_HDR_SIZE,
    .max_msg_size = LS_MAX_MSG_SIZE,
    .connect_timeout = 5000,
    .holddown_timeout = 50,
    .response_timeout = 20000,
    .max_conn_retry = 0,
    .flags = QOV_RPC_PF_DEMUX_ERROR_REPLY,
};

}  // namespace

// The engine and, behind it, its fake: the demux finds the fake from the
// engine of the connection (the engine is the first member).
struct fake_ls_engine {
  // Must stay the first member: demux casts a connection's engine pointer to fake_ls_engine to
  // find self.
  qov_rpc rpc;
  FakeLs::impl *self;
};

struct FakeLs::impl {
  qov_process *p = nullptr;
  qov_auth_domain *auth = nullptr;
  fake_ls_engine eng{{}, this};
  qov_rpc &rpc = eng.rpc;
  bool rpc_up = false;
  qov_rpc_ops ops{};
  qov_rpc_ep *lep = nullptr;
  std::mutex mu;  // guards the two below
  std::map<uint32_t, fake_ls_handler> handlers;
  std::map<uint32_t, std::vector<fake_ls_bytes>> requests;

  // Runs fn inside the fake's process as a coroutine and returns its result, or the negative code
  // if the move fails.
  template <typename F>
  int on_loop(F fn) {
    int rc = qov_move_to_coroutine(p);
    if (rc < 0) return rc;
    rc = fn();
    qov_move_from_coroutine();
    return rc;
  }
};

namespace {

int demux(qov_rpc_ep *ep, qov_rpc_msg *req) {
  auto *im = reinterpret_cast<fake_ls_engine *>(qov_rpc_ep_engine(ep))->self;
  uint32_t len;
  auto *b = static_cast<const uint8_t *>(qov_rpc_msg_chunk(req, 0, &len));
  fake_ls_bytes bytes(b, b + std::min(len, req->size));
  uint32_t type = 0;
  // The type is the 32-bit word at byte 4. The handler is copied under the mutex and called after
  // the mutex is released, so it may itself call SetHandler, Count or Last.
  memcpy(&type, bytes.data() + 4, 4);
  fake_ls_handler h;
  {
    std::lock_guard lk(im->mu);
    im->requests[type].push_back(bytes);
    auto it = im->handlers.find(type);
    if (it != im->handlers.end()) h = it->second;
  }
  // With no handler the reply is 40 bytes, with status 0 at byte 32.
  std::optional<fake_ls_bytes> out = h ? h(bytes) : fake_ls_status_reply(0);
  if (!out) return QOV_RPC_EPROTO;
  // A reply shorter than the RPC header is sent at header size; only the bytes past the header are
  // copied into the response.
  uint32_t size = uint32_t(std::max<size_t>(out->size(), QOV_RPC_HDR_SIZE));
  qov_rpc_msg *reply = qov_alloc_response(req, size);
  if (out->size() > QOV_RPC_HDR_SIZE)
    memcpy(static_cast<uint8_t *>(reply->buf) + QOV_RPC_HDR_SIZE, out->data() + QOV_RPC_HDR_SIZE,
           out->size() - QOV_RPC_HDR_SIZE);
  qov_rpc_respond(reply);
  qov_free_msg(req);
  return 0;
}

}  // namespace

fake_ls_bytes fake_ls_status_reply(uint32_t status, size_t size) {
  // The buffer is at least 40 bytes so the status write at 32 fits. The final resize lets tests
  // shorten or pad the reply: size 32 drops the status, and size 48 adds 8 zeros.
  fake_ls_bytes b(std::max<size_t>(size, 40), 0);
  memcpy(b.data() + 32, &status, 4);
  b.resize(size);
  return b;
}

fake_ls_bytes fake_ls_search_reply(const std::vector<fake_ls_lock> &locks, bool more, const std::string &cookie,
                                   uint32_t status) {
  fake_ls_bytes b(sizeof(ls_ctrl_search_reply) + locks.size() * sizeof(ls_ctrl_search_entry), 0);
  ls_ctrl_search_reply h{};
  h.status = status;
  h.count = uint32_t(locks.size());
  h.more = more;
  h.entries_size = uint32_t(locks.size() * sizeof(ls_ctrl_search_entry));
  h.entries_off = locks.empty() ? 0 : sizeof h;
  for (size_t i = 0; i < locks.size(); i++) {
    ls_ctrl_search_entry e = locks[i].e;
    // Owner names and the cookie are appended behind the entry array. Example: with two locks, the
    // first owned by "h1", that entry gets name_len 3 (counting the NUL) and a name_off equal to
    // the fixed part plus two entries.
    if (!locks[i].owner.empty()) {
      e.name_len = uint32_t(locks[i].owner.size() + 1);
      e.name_off = uint32_t(b.size());
      b.insert(b.end(), locks[i].owner.begin(), locks[i].owner.end());
      b.push_back(0);
    }
    memcpy(b.data() + sizeof h + i * sizeof e, &e, sizeof e);
  }
  h.cookie_len = uint32_t(cookie.size());
  h.cookie_off = cookie.empty() ? 0 : uint32_t(b.size());
  b.insert(b.end(), cookie.begin(), cookie.end());
  // The header is written last, once the cookie's offset is known.
  memcpy(b.data(), &h, sizeof h);
  return b;
}

int FakeLs::Start() {
  // Start is allowed once per Stop; a failure below runs Stop, which frees whatever was made.
  QOV_ASSERT(!impl_);
  impl_ = new impl;
  impl_->ops.demux_request = demux;
  int rc = qov_process_alloc_(&impl_->p);
  if (rc == 0) rc = qov_process_start(impl_->p, "fake-ls");
  if (rc == 0)
    rc = impl_->on_loop([&] {
      int r = qov_rpc_init(&impl_->rpc, impl_->p, QOV_RPC_KIND_SERVER);
      if (r < 0) return r;
      impl_->rpc_up = true;
      qov_rpc_set_local_id(&impl_->rpc, host_id_);
      qov_rpc_set_engine_flags(&impl_->rpc, QOV_RPC_EF_NODE_ID);
      qov_rpc_set_cluster_id(&impl_->rpc, tuvo_ls_cluster_id);
      r = qov_auth_create_domain(&impl_->auth);
      if (r == 0) r = qov_auth_init_domain(impl_->auth, cluster_.c_str());
      if (r < 0) return r;
      qov_rpc_set_auth_domain(&impl_->rpc, impl_->auth);
      impl_->lep = qov_rpc_create(&impl_->rpc, &kParams, &impl_->ops);
      if (!impl_->lep) return -ENOMEM;
      qov_netaddr a;
      QOV_ASSERT(qov_parse_netaddr("127.0.0.1:0", 0, &a) == 0);
      r = qov_rpc_listen_ext(impl_->lep, &a, 0);
      if (r == 0) r = qov_rpc_get_local_addr(impl_->lep, &a);
      port_ = a.port;
      return r;
    });
  if (rc < 0) Stop();
  return rc;
}

void FakeLs::Stop() {
  if (!impl_) return;
  if (impl_->p && qov_process_is_running(impl_->p)) {
    impl_->on_loop([&] {
      if (impl_->rpc_up) qov_rpc_fini(&impl_->rpc);
      return 0;
    });
  }
  qov_auth_destroy_domain(impl_->auth);
  qov_process_free(impl_->p);
  delete impl_;
  impl_ = nullptr;
}

void FakeLs::SetHandler(uint32_t type, fake_ls_handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers[type] = std::move(h);
}

size_t FakeLs::Count(uint32_t type) {
  std::lock_guard lk(impl_->mu);
  // operator[] makes a type that was never seen count 0.
  return impl_->requests[type].size();
}

fake_ls_bytes FakeLs::Last(uint32_t type) {
  std::lock_guard lk(impl_->mu);
  auto &v = impl_->requests[type];
  return v.empty() ? fake_ls_bytes{} : v.back();
}

int fake_ls_co_register(discov *d, const std::string &instance, const std::string &addr, uint16_t port,
                        uint64_t host_id, const std::vector<std::string> &tags, const char *name) {
  discov *ns = discov_narrow_namespace(d, "tuvo/ls");
  discov_svc s;
  discov_svc_init(&s);
  s.name = qov_strdup(name);
  s.instance_id = qov_strdup(instance.c_str());
  s.host_id = host_id;
  s.addr = qov_strdup(addr.c_str());
  s.port = port;
  s.tag_count = uint32_t(tags.size());
  s.tags = static_cast<char **>(qov_malloc((tags.size() + 1) * sizeof(char *)));
  for (size_t i = 0; i < tags.size(); i++) s.tags[i] = qov_strdup(tags[i].c_str());
  int rc = discov_co_register_svc(ns, &s);
  // A record of the same instance is replaced: its generation is read and passed to the update.
  // Registering twice therefore moves the record to the new address, port and tags.
  if (rc == -EEXIST) {
    discov_svc old;
    discov_svc_init(&old);
    rc = discov_co_get_svc(ns, instance.c_str(), &old);
    s.generation = old.generation;
    discov_svc_fini(&old);
    if (rc == 0) rc = discov_co_update_svc(ns, &s);
  }
  discov_svc_fini(&s);
  discov_destroy(ns);
  return rc;
}

int fake_ls_co_unregister(discov *d, const std::string &instance) {
  discov *ns = discov_narrow_namespace(d, "tuvo/ls");
  int rc = discov_co_unregister_svc(ns, instance.c_str(), nullptr);
  discov_destroy(ns);
  return rc;
}
