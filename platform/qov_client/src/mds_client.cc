// Client of the storage cluster's metadata service; see mds_client.h.
#include "qov_client/mds_client.h"

#include <errno.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/config.h"
#include "qov_io/log.h"

// Thirteen characters are given; the remaining three of the 16 bytes are zero.
const uint8_t mds_client_cluster_id[16] = {'t', 'a', 'r', 's', 'e', 'l', '-', 'm', 'd', 's', '-', 'k', 'v'};

// Built by mds_client_alloc and set up once by qov_init_client_env, then driven by mds_select and
// by the endpoint's callbacks, which find the client through the endpoint's priv pointer.
struct mds_client {
  qov_rpc *engine = nullptr;
  qov_auth_domain *auth = nullptr;
  qov_rpc_ep *ep = nullptr;
  // The endpoint borrows these; they live as long as the client.
  qov_rpc_params params{24, 1048576, 5000, 1000, 60000, 0, 0};
  qov_rpc_ops ops{};
  std::vector<qov_netaddr> addrs;
  size_t next = 0;        // index mds_select tries next
  bool selected = false;  // ep holds addrs[next - 1]
  bool closed = false;
  size_t failures = 0;        // failed connections since one came up
  std::string failure_text;   // the last one, for people
  mds_client_conn_fn on_established = nullptr, on_failed = nullptr;
  void *cb_arg = nullptr;
};

namespace {

std::mutex conf_dir_mu;
std::string conf_dir_override;

// What the client keeps on each of its messages (priv2).
struct msg_tag {
  mds_client *c;
  qov_rpc_complete_fn user;
  qov_rpc_release_fn prev_release;
};

std::string conf_dir() {
  std::lock_guard<std::mutex> g(conf_dir_mu);
  return conf_dir_override.empty() ? MDS_CLIENT_CONF_DIR : conf_dir_override;
}

// "A:P,B:P" -> addresses; every element must carry a non-zero port.
int parse_addrs(const char *text, std::vector<qov_netaddr> *out) {
  std::string s(text);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string one = s.substr(pos, end - pos);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.erase(0, 1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.pop_back();
    qov_netaddr a{};
    if (one.find(':') == std::string::npos || qov_parse_netaddr(one.c_str(), 0, &a) < 0 || a.port == 0)
      return -EINVAL;
    if (out->size() == MDS_CLIENT_MAX_ADDRS) return -EINVAL;
    out->push_back(a);
    pos = end + 1;
  }
  return 0;
}

void on_auth_complete(qov_rpc_ep *ep, int result) {
  auto *c = static_cast<mds_client *>(qov_rpc_ep_get_priv(ep));
  // Only a successful handshake resets the failure count and reports the connection as up.
  if (result != 0) return;
  c->failures = 0;
  if (c->on_established) c->on_established(c, c->cb_arg);
}

// The reason of a failure as the user needs it: who refused what. A server
// that refuses the handshake does not say why (wrong key, wrong cluster
// name); "authentication refused" is all a client can know.
std::string describe_failure(qov_rpc_ep *ep, uint32_t error) {
  char at[QOV_NETADDR_STRLEN] = "?";
  qov_format_netaddr(qov_rpc_get_address(ep), at, sizeof(at));
  int sys = qov_rpc_get_conn_errno(ep);
  switch (error & QOV_RPC_ERROR_MASK) {
    case QOV_RPC_ECONNECT:
      if (sys == ECONNREFUSED) return std::string("connection refused by ") + at;
      return std::string("cannot connect to ") + at + ": " + strerror(sys ? sys : EIO);
    case QOV_RPC_ECONNTIMEOUT: return std::string("connection to ") + at + " timed out";
    case QOV_RPC_EAUTH: return std::string("authentication refused by ") + at;
  }
  return std::string("connection to ") + at + " failed: " + qov_strerror(error);
}

// A connect or the working connection failed: reset it so that the next
// connect starts afresh, and let the next selection try another address.
void on_state_change(qov_rpc_ep *ep, int state, uint32_t error) {
  auto *c = static_cast<mds_client *>(qov_rpc_ep_get_priv(ep));
  // Only the abort state counts as a failure; other state changes are ignored.
  if (state != QOV_RPC_ABORT) return;
  c->failure_text = describe_failure(ep, error);
  c->failures++;
  qov_log(QOV_LOG_DEBUG, "mds client: %s (error %u)", c->failure_text.c_str(), error);
  // Resetting the endpoint and clearing selected let the next mds_select set an address again,
  // which it does only while the endpoint reports QOV_RPC_UNCONN.
  qov_rpc_reset(ep);
  c->selected = false;
  if (c->on_failed) c->on_failed(c, c->cb_arg);
}

void on_complete(qov_rpc_msg *m) {
  auto *tag = static_cast<msg_tag *>(m->priv2);
  tag->user(m);
}

void tag_release(qov_rpc_msg *m) {
  auto *tag = static_cast<msg_tag *>(m->priv2);
  qov_rpc_release_fn prev = tag->prev_release;
  m->priv2 = nullptr;
  // priv2 and release are restored before the previous release runs, so it sees the message as it
  // was before the client tagged it.
  m->release = prev;
  delete tag;
  if (prev) prev(m);
}

}  // namespace

bool mds_client_cluster_name_ok(const char *s) {
  // NULL and empty names fail. '.' and '/' are outside the set, so "../good" and "a/b" can never
  // form a path out of the directory.
  if (!s || !*s) return false;
  for (; *s; s++)
    if (!(('a' <= *s && *s <= 'z') || ('A' <= *s && *s <= 'Z') || ('0' <= *s && *s <= '9') || *s == '_' || *s == '-'))
      return false;
  return true;
}

void mds_client_set_conf_dir(const char *dir) {
  std::lock_guard<std::mutex> g(conf_dir_mu);
  conf_dir_override = dir ? dir : "";
}

mds_client *mds_client_alloc(void) { return new mds_client; }

void mds_client_free(mds_client *c) {
  if (!c) return;
  mds_client_fini(c);
  qov_auth_destroy_domain(c->auth);
  delete c;
}

int qov_init_client_env(const char *cluster, qov_rpc *engine, mds_client *c, uint32_t flags) {
  // A client is set up at most once: one that already has an endpoint or was finished is refused.
  if (!mds_client_cluster_name_ok(cluster) || flags != 0 || c->ep || c->closed) return -EINVAL;
  std::string path = conf_dir() + "/" + cluster + ".conf";
  qov_config *cfg = qov_config_create();
  const char *text = nullptr;
  std::vector<qov_netaddr> addrs;
  int rc = qov_config_merge_file(cfg, path.c_str());
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "mds client: cannot read cluster configuration path=%s: %s (errno %d)", path.c_str(),
            strerror(-rc), -rc);
    goto out;
  }
  // text points into cfg, so it is parsed into addresses before cfg is destroyed at out.
  rc = qov_config_get_str(cfg, "kv_address", &text);
  if (rc == QOV_CONFIG_ENOKEY) rc = -ENOENT;
  if (rc == 0) rc = parse_addrs(text, &addrs);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "mds client: bad or missing kv_address path=%s", path.c_str());
    goto out;
  }
  rc = qov_auth_create_domain(&c->auth);
  if (rc == 0) rc = qov_auth_init_domain(c->auth, cluster);
  if (rc < 0) {
    // On failure the domain is destroyed and the pointer cleared, so mds_client_free cannot
    // destroy it again.
    qov_auth_destroy_domain(c->auth);
    c->auth = nullptr;
    goto out;
  }
  qov_rpc_set_cluster_id(engine, mds_client_cluster_id);
  qov_rpc_set_auth_domain(engine, c->auth);
  c->ops.auth_complete = on_auth_complete;
  c->ops.state_change = on_state_change;
  c->ep = qov_rpc_create(engine, &c->params, &c->ops);
  QOV_ASSERT(c->ep != nullptr);
  qov_rpc_ep_set_priv(c->ep, c);
  c->engine = engine;
  c->addrs = std::move(addrs);
out:
  qov_config_destroy(cfg);
  return rc;
}

void mds_client_configure_rpc(mds_client *c, const qov_rpc_params *params) { c->params = *params; }

void mds_client_set_conn_callbacks(mds_client *c, mds_client_conn_fn established, mds_client_conn_fn failed,
                                   void *arg) {
  c->on_established = established;
  c->on_failed = failed;
  c->cb_arg = arg;
}

void mds_client_set_target(mds_client *c, const qov_netaddr *addr) {
  c->addrs.assign(1, *addr);
  c->next = 0;
  c->selected = false;
}

void mds_client_set_conn_timeout(mds_client *c, uint32_t ms) { c->params.connect_timeout = ms; }

int mds_select(mds_client *c, int how) {
  QOV_ASSERT(how == 1);
  // A selection stays until a failure or mds_client_set_target clears it, so repeated calls return
  // 0 without touching the endpoint.
  if (c->selected) return 0;
  if (!c->ep || c->closed || c->addrs.empty()) return -ENOENT;
  // The address may change only while the endpoint is idle.
  int st = qov_rpc_get_state(c->ep);
  if (st != QOV_RPC_UNCONN) return -ENOENT;
  qov_rpc_set_address(c->ep, &c->addrs[c->next % c->addrs.size()]);
  // With two addresses, the first call uses addrs[0] and sets next to 1. After that address fails,
  // the next call uses addrs[1] and wraps next to 0.
  c->next = (c->next + 1) % c->addrs.size();
  c->selected = true;
  return 0;
}

bool mds_client_selected(const mds_client *c) { return c->selected; }

bool mds_client_round_failed(const mds_client *c) {
  // With three addresses, failures of 3 or 6 mean a whole round failed and 4 or 5 do not. No
  // addresses always counts as failed.
  return c->addrs.empty() || (c->failures > 0 && c->failures % c->addrs.size() == 0);
}

const char *mds_client_failure_text(const mds_client *c) { return c->failure_text.c_str(); }

qov_rpc_ep *mds_client_conn(mds_client *c) { return c->ep; }

uint32_t mds_client_max_msg_size(const mds_client *c) { return c->params.max_msg_size; }

qov_rpc_msg *mds_client_alloc_msg(mds_client *c, uint32_t type, uint32_t size) {
  if (size < QOV_RPC_HDR_SIZE) return nullptr;
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(size);
  if (!m) return nullptr;
  uint32_t len = 0;
  auto *p = static_cast<uint8_t *>(qov_rpc_msg_chunk(m, 0, &len));
  // The type goes into header bytes 4..7 in host byte order; mds_submit fills bytes 8..23 with the
  // transaction id.
  memcpy(p + 4, &type, 4);
  // The tag keeps the message's own release so tag_release can hand the message back to it.
  auto *tag = new (std::nothrow) msg_tag{c, nullptr, m->release};
  if (!tag) {
    qov_free_msg(m);
    return nullptr;
  }
  m->priv2 = tag;
  m->release = tag_release;
  return m;
}

int mds_submit(mds_client *c, qov_rpc_msg *m) {
  auto *tag = static_cast<msg_tag *>(m->priv2);
  // Comparing release with tag_release makes sure priv2 is a tag made here before it is read for
  // its owner. A message without a completion is refused as well.
  if (!tag || m->release != tag_release || tag->c != c || !m->complete) return -EINVAL;
  if (c->closed || !c->ep) return -ESHUTDOWN;
  // On a resend, complete is already on_complete. Skipping the copy keeps the user's completion
  // from the first submit instead of making on_complete call itself.
  if (m->complete != on_complete) tag->user = m->complete;
  m->complete = on_complete;
  uint8_t xid[16];
  qov_rpc_get_new_xid(c->engine, xid);
  uint32_t len = 0;
  memcpy(static_cast<uint8_t *>(qov_rpc_msg_chunk(m, 0, &len)) + 8, xid, 16);
  qov_rpc_call(c->ep, m);
  return 0;
}

int mds_retry(mds_client *c, qov_rpc_msg *m) {
  if (m->reply) {
    qov_free_msg(m->reply);
    m->reply = nullptr;
  }
  // Only the masked error bits are cleared, so the old status does not carry into the resent call.
  m->error &= ~QOV_RPC_ERROR_MASK;
  return mds_submit(c, m);
}

void mds_client_fini(mds_client *c) {
  if (c->closed) return;
  // After this, submits return -ESHUTDOWN and mds_select returns -ENOENT.
  c->closed = true;
  c->selected = false;
  if (c->ep) qov_rpc_close(c->ep);
  c->ep = nullptr;
}
