/*
 * Sends one metadata-service request over RPC and renders its reply as JSON. mdscall_client keeps
 * an RPC endpoint on a process's event loop. call() copies the bytes into an RPC message, starts
 * it on the loop, and blocks on a waiter until call_complete copies the reply back. mdscall_build
 * turns a type label or number plus key=value fields into wire bytes. It does this in a fixed
 * order: header, body defaults, table-driven fields, strings and tails, overrides, then length.
 * Any field that no step read is an error. mdscall_describe picks the success or error body layout
 * by request type.
 */
#include "devcluster/mdscall/mdscall.h"

#include <arpa/inet.h>
#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "common/tuvo_conn.h"
#include "common/tuvo_mds_proto.h"
#include "common/tuvo_utils.h"
#include "qov_auth/auth.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/crc.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

// ---- The client -----------------------------------------------------------------------

namespace {

// max_msg_size matches the largest length mdscall_build accepts. max_conn_retry 0 asks for no
// reconnection retries.
constexpr qov_rpc_params kParams = {
    .alloc_hdr_size = 24,
    .max_msg_size = MDS_MAX_MSG_SIZE,
    .connect_timeout = 5000,
    .holddown_timeout = 50,
    .response_timeout = 60000,
    .max_conn_retry = 0,
    .flags = 0,
};
const qov_rpc_ops kOps = {};

// One call in flight, shared by the caller and the completion on the loop.
struct waiter {
  // mu guards done and result; the caller sleeps on cv until call_complete sets done.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  mdscall_result result;
};

}  // namespace

// create() builds ep, rpc and auth inside p's coroutine context, and close_client tears them down
// there.
struct mdscall_client::impl {
  qov_process *p = nullptr;
  qov_rpc rpc{};
  qov_auth_domain *auth = nullptr;
  qov_rpc_ep *ep = nullptr;
};

// UINT32_MAX means no status. This covers a failed RPC or a reply shorter than the response
// header, and mdscall_describe then adds no body.
uint32_t mdscall_result::status() const {
  if (rpc_error || reply.size() < MDS_RESP_HDR_SIZE) return UINT32_MAX;
  return at<uint32_t>(offsetof(mds_resp_hdr, status));
}

namespace {

// Runs on the loop when the call ends. It copies the reply chunk by chunk into one contiguous
// buffer. Each chunk is clipped to the bytes still missing, and a zero-length chunk stops the
// copy, leaving the rest zeroed by resize.
void call_complete(qov_rpc_msg *req) {
  auto *w = static_cast<waiter *>(req->priv);
  {
    std::lock_guard lk(w->mu);
    w->result.rpc_error = req->error;
    if (req->error == 0 && req->reply) {
      qov_rpc_msg *r = req->reply;
      w->result.reply.resize(r->size);
      for (uint32_t off = 0; off < r->size;) {
        uint32_t len = 0;
        void *p = qov_rpc_msg_chunk(r, off, &len);
        if (len == 0) break;
        len = std::min(len, r->size - off);
        memcpy(w->result.reply.data() + off, p, len);
        off += len;
      }
    }
    w->done = true;
  }
  // From here the request belongs to this function, so it is freed here, after the copy.
  qov_free_msg(req);
  w->cv.notify_all();
}

// Runs on the loop. It stamps a fresh transaction id into the header's xid bytes, overwriting
// whatever the caller put there.
void start_call(void *a1, void *a2) {
  auto *c = static_cast<mdscall_client::impl *>(a1);
  auto *req = static_cast<qov_rpc_msg *>(a2);
  qov_rpc_get_new_xid(&c->rpc, static_cast<uint8_t *>(req->buf) + offsetof(mds_req_hdr, xid));
  qov_rpc_call(c->ep, req);
}

// ep and the rpc are closed only if create() got that far, so this also serves every failure point
// of create().
void close_client(mdscall_client::impl *c) {
  if (c->ep) qov_rpc_close(c->ep);
  if (c->rpc.e) qov_rpc_fini(&c->rpc);
  qov_auth_destroy_domain(c->auth);
}

}  // namespace

int mdscall_client::create(qov_process *p, const qov_netaddr &server, std::unique_ptr<mdscall_client> *out) {
  auto *c = new impl;
  c->p = p;
  // If the coroutine cannot be entered, nothing has been created yet, so only impl is freed.
  int rc = qov_move_to_coroutine(p);
  if (rc < 0) {
    delete c;
    return rc;
  }
  rc = qov_rpc_init(&c->rpc, p, QOV_RPC_KIND_TOOL);
  if (rc == 0) {
    qov_rpc_set_cluster_id(&c->rpc, tuvo_family_cluster_id);
    rc = qov_auth_create_domain(&c->auth);
  }
  if (rc == 0) rc = qov_auth_init_domain(c->auth, TUVO_FAMILY_AUTH_WORD);
  if (rc == 0) {
    qov_rpc_set_auth_domain(&c->rpc, c->auth);
    c->ep = qov_rpc_create(&c->rpc, &kParams, &kOps);
    if (!c->ep) rc = -ENOMEM;
  }
  if (rc == 0) qov_rpc_set_address(c->ep, &server);
  // The partial state is closed before leaving the coroutine, matching the context it was built
  // in.
  if (rc < 0) close_client(c);
  qov_move_from_coroutine();
  if (rc < 0) {
    delete c;
    return rc;
  }
  out->reset(new mdscall_client(c));
  return 0;
}

// If the coroutine cannot be entered, the close is skipped, but impl is still freed.
mdscall_client::~mdscall_client() {
  if (qov_move_to_coroutine(impl_->p) == 0) {
    close_client(impl_);
    qov_move_from_coroutine();
  }
  delete impl_;
}

mdscall_result mdscall_client::call(const std::vector<uint8_t> &msg, uint32_t timeout_ms) const {
  waiter w;
  // The buffer is at least QOV_RPC_HDR_SIZE, so a message shorter than the header still gets a
  // header-sized message. Only msg.size() bytes are copied into it.
  qov_rpc_msg *req = qov_rpc_alloc_output_msg(uint32_t(std::max<size_t>(msg.size(), QOV_RPC_HDR_SIZE)));
  if (!req) {
    w.result.rpc_error = QOV_RPC_ENOMEM;
    return w.result;
  }
  memcpy(req->buf, msg.data(), msg.size());
  // The message timeout field is 16 bits, so larger values clamp: for example, 100000 becomes
  // 65535.
  req->timeout = uint16_t(std::min<uint32_t>(timeout_ms, 65535));
  req->complete = call_complete;
  req->priv = &w;
  // If the call cannot be scheduled, the request is still owned here, so it is freed, and the
  // result reports QOV_RPC_EABORTED.
  if (qov_call_in_job2(impl_->p, start_call, impl_, req) < 0) {
    qov_free_msg(req);
    w.result.rpc_error = QOV_RPC_EABORTED;
    return w.result;
  }
  std::unique_lock lk(w.mu);
  // w lives on this stack and call_complete writes into it, so this wait must finish before
  // returning.
  w.cv.wait(lk, [&] { return w.done; });
  return std::move(w.result);
}

// ---- Building requests -------------------------------------------------------------------

namespace {

// How build_fields reads and writes each named field.
enum field_kind { F_U16, F_U32, F_U64, F_FH, F_TIME, F_SETATTRS };

struct field_at {
  const char *name;
  field_kind kind;
  uint32_t off;
};

// Where a request type keeps its fields and strings.
struct req_layout {
  uint32_t type;
  const char *label;
  // Strings start at this offset, and it is also the initial message size.
  uint32_t fixed;      // bytes before the strings
  int strings;         // NUL-terminated strings after the fixed part
  // Names read from the key=value fields, each written at its offset within the fixed part.
  std::vector<field_at> fields;
};

constexpr uint32_t kNoStrings = 0;

#define AT(req, field) uint32_t(offsetof(req, field))

// Built once and searched by type (layout_of) or by label (mdscall_build). The labels are the type
// names users give.
const std::vector<req_layout> &layouts() {
  static const field_at kFh = {"fh", F_FH, AT(mds_fh_req, fh)};
  static const std::vector<req_layout> all = {
      {MDS_NOOP_REQ, "noop", MDS_REQ_HDR_SIZE, kNoStrings, {}},
      {MDS_LOOKUP_REQ, "lookup", MDS_LOOKUP_PATH_OFF, 1, {kFh}},
      {MDS_READDIR_REQ,
       "readdir",
       MDS_READDIR_REQ_SIZE,
       kNoStrings,
       {{"fh", F_FH, AT(mds_readdir_req, dir)},
        {"cookie", F_U64, AT(mds_readdir_req, cookie)},
        {"max", F_U32, AT(mds_readdir_req, max_size)}}},
      {MDS_READ_LINK_REQ, "read_link", MDS_FH_REQ_SIZE, kNoStrings, {kFh}},
      {MDS_GET_ATTR_REQ, "get_attr", MDS_FH_REQ_SIZE, kNoStrings, {kFh}},
      {MDS_SET_ATTR_REQ,
       "set_attr",
       MDS_SETATTR_REQ_SIZE,
       kNoStrings,
       {{"fh", F_FH, AT(mds_setattr_req, fh)},
        {"set", F_SETATTRS, AT(mds_setattr_req, attrs)},
        {"guard", F_TIME, AT(mds_setattr_req, guard_sec)}}},
      {MDS_CREATE_REQ,
       "create",
       MDS_CREATE_NAME_OFF,
       1,
       {{"create_mode", F_U32, AT(mds_create_req, create_mode)},
        {"set", F_SETATTRS, AT(mds_create_req, attrs)},
        {"verifier", F_U64, AT(mds_create_req, verifier)},
        {"fh", F_FH, AT(mds_create_req, dir)}}},
      {MDS_MKDIR_REQ,
       "mkdir",
       MDS_MKDIR_NAME_OFF,
       1,
       {{"fh", F_FH, AT(mds_mkdir_req, dir)},
        {"set", F_SETATTRS, AT(mds_mkdir_req, attrs)},
        {"verifier", F_U64, AT(mds_mkdir_req, verifier)}}},
      {MDS_LINK_REQ,
       "link",
       MDS_LINK_NAME_OFF,
       1,
       {{"fh", F_FH, AT(mds_link_req, fh)}, {"fh2", F_FH, AT(mds_link_req, dir)}}},
      {MDS_SYMLINK_REQ,
       "symlink",
       MDS_SYMLINK_NAME_OFF,
       2,
       {{"fh", F_FH, AT(mds_symlink_req, dir)}, {"set", F_SETATTRS, AT(mds_symlink_req, attrs)}}},
      {MDS_RENAME_REQ,
       "rename",
       MDS_RENAME_NAME_OFF,
       2,
       {{"fh", F_FH, AT(mds_rename_req, src_dir)}, {"fh2", F_FH, AT(mds_rename_req, dst_dir)}}},
      {MDS_REMOVE_REQ, "remove", MDS_REMOVE_NAME_OFF, 1, {kFh}},
      {MDS_GET_FS_INFO_REQ, "get_fs_info", MDS_REQ_HDR_SIZE, kNoStrings, {}},
      {MDS_GET_VDISK_MAP_REQ, "get_vdisk_map", MDS_REQ_HDR_SIZE, kNoStrings, {}},
      {MDS_REPORT_VDISK_REQ,
       "report_vdisk",
       MDS_REPORT_VDISK_ENTRIES_OFF,
       kNoStrings,
       {{"count", F_U32, AT(mds_report_vdisk_req, count)}}},
      {MDS_LIST_XATTRS_REQ,
       "list_xattrs",
       MDS_LIST_XATTRS_REQ_SIZE,
       kNoStrings,
       {{"fh", F_FH, AT(mds_list_xattrs_req, fh)}, {"max", F_U32, AT(mds_list_xattrs_req, max_size)}}},
      {MDS_GET_XATTR_REQ,
       "get_xattr",
       MDS_GET_XATTR_NAME_OFF,
       1,
       {{"fh", F_FH, AT(mds_get_xattr_req, fh)}, {"max", F_U32, AT(mds_get_xattr_req, max_size)}}},
      {MDS_SET_XATTR_REQ,
       "set_xattr",
       MDS_SET_XATTR_NAME_OFF,
       1,
       {{"fh", F_FH, AT(mds_set_xattr_req, fh)},
        {"mode", F_U16, AT(mds_set_xattr_req, mode)},
        {"value_off", F_U16, AT(mds_set_xattr_req, value_off)},
        {"value_size", F_U32, AT(mds_set_xattr_req, value_size)}}},
      {MDS_RM_XATTR_REQ, "rm_xattr", MDS_RM_XATTR_NAME_OFF, 1, {kFh}},
      {MDS_TEST_REQ,
       "test",
       MDS_TEST_REQ_SIZE,
       kNoStrings,
       {{"opcode", F_U32, AT(mds_test_req, opcode)}, {"crc", F_U32, AT(mds_test_req, crc)}}},
      {MDS_SYNC_REQ, "sync", MDS_FH_REQ_SIZE, kNoStrings, {kFh}},
  };
  return all;
}

#undef AT

// A linear search that returns nullptr for a type with no layout.
const req_layout *layout_of(uint32_t type) {
  for (const auto &l : layouts())
    if (l.type == type) return &l;
  return nullptr;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal: "0x10" gives 16, and "010" gives 8. It
// rejects an empty string, trailing characters, values past 64 bits, and a leading '-', which
// strtoull would otherwise negate.
bool parse_u64(const std::string &t, uint64_t *v) {
  if (t.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(t.c_str(), &end, 0);
  if (errno || *end || t[0] == '-') return false;
  *v = n;
  return true;
}

// Takes SEC or SEC.NSEC, where the part after the dot is a whole integer rather than a fraction.
// "1.5" gives nsec 5, and nsec only has to fit 32 bits.
bool parse_time(const std::string &t, mds_wire_time *out) {
  size_t dot = t.find('.');
  uint64_t sec = 0, nsec = 0;
  if (!parse_u64(t.substr(0, dot), &sec)) return false;
  if (dot != std::string::npos && (!parse_u64(t.substr(dot + 1), &nsec) || nsec > UINT32_MAX)) return false;
  *out = {sec, uint32_t(nsec), 0};
  return true;
}

// "root" gives a value-initialized handle; anything else must be hex covering the whole handle.
bool parse_fh(const std::string &t, mds_fh *fh) {
  if (t == "root") {
    *fh = {};
    return true;
  }
  return tuvo_hex_to_bin(t.c_str(), fh, sizeof *fh) == 0;
}

// Odd lengths are refused. An empty string succeeds with an empty vector, without calling the
// decoder.
bool parse_hex(const std::string &t, std::vector<uint8_t> *out) {
  if (t.size() % 2) return false;
  out->resize(t.size() / 2);
  return out->empty() || tuvo_hex_to_bin(t.c_str(), out->data(), out->size()) == 0;
}

// memcpy allows unaligned offsets, but nothing checks bounds, so off + sizeof v must lie within
// the message.
template <class T>
void put(std::vector<uint8_t> *m, size_t off, T v) {
  memcpy(m->data() + off, &v, sizeof v);
}

// The request being built: the fields given, by name, in order.
struct builder {
  std::vector<std::pair<std::string, std::string>> fields;
  std::map<std::string, bool> used;
  std::string err;

  // A repeated name resolves to its last value, and the name counts as used even if its value then
  // fails to parse.
  const std::string *get(const std::string &name) {
    const std::string *v = nullptr;
    for (auto &[k, val] : fields)
      if (k == name) v = &val;
    if (v) used[name] = true;
    return v;
  }
  // Returns whether the field is present. A bad or too-large value records err and yields 0, and
  // still returns true, so the caller writes 0.
  bool num(const std::string &name, uint64_t max, uint64_t *out) {
    const std::string *v = get(name);
    if (!v) return false;
    if (!parse_u64(*v, out) || *out > max) {
      err = "bad number for " + name + ": " + *v;
      *out = 0;
    }
    return true;
  }
  template <class T>
  void num_at(std::vector<uint8_t> *m, const std::string &name, size_t off) {
    uint64_t v = 0;
    if (num(name, std::numeric_limits<T>::max(), &v)) put(m, off, T(v));
  }
  // A bad time records err and writes a zeroed time.
  void time_at(std::vector<uint8_t> *m, const std::string &name, size_t off) {
    const std::string *v = get(name);
    mds_wire_time t{};
    if (!v) return;
    if (!parse_time(*v, &t)) err = "bad time for " + name + ": " + *v;
    put(m, off, t);
  }
};

// Writes the default header first, then applies each header field the user gave, so given values
// win. The length is written last, by mdscall_build.
void build_header(builder *b, uint32_t type, std::vector<uint8_t> *m) {
  mds_req_hdr h{};
  h.type = type;
  h.cluster_version = MDS_CLUSTER_VERSION;
  h.client_id = 1;
  h.epoch = 1;
  h.flags = MDS_REQ_FLAG_REGISTER;
  memcpy(m->data(), &h, sizeof h);
  b->num_at<uint32_t>(m, "cluster_version", offsetof(mds_req_hdr, cluster_version));
  b->num_at<uint64_t>(m, "client_id", offsetof(mds_req_hdr, client_id));
  b->num_at<uint32_t>(m, "epoch", offsetof(mds_req_hdr, epoch));
  b->num_at<uint32_t>(m, "flags", offsetof(mds_req_hdr, flags));
  size_t creds = offsetof(mds_req_hdr, creds);
  b->num_at<uint32_t>(m, "uid", creds + offsetof(wire_credentials, uid));
  b->num_at<uint32_t>(m, "gid", creds + offsetof(wire_credentials, gid));
  if (const std::string *g = b->get("groups")) {
    uint16_t n = 0;
    // Reads comma-separated ids up to 16. "groups=10,20" gives groups 10 and 20 and ngroups 2. An
    // empty piece (from an empty value or a trailing comma) is an error, and ids past the
    // sixteenth are not read.
    for (size_t at = 0; at <= g->size() && n < 16;) {
      size_t comma = std::min(g->find(',', at), g->size());
      uint64_t id = 0;
      if (!parse_u64(g->substr(at, comma - at), &id) || id > UINT32_MAX) b->err = "bad groups: " + *g;
      put(m, creds + offsetof(wire_credentials, groups) + 4 * n++, uint32_t(id));
      at = comma + 1;
    }
    put(m, creds + offsetof(wire_credentials, ngroups), n);
  }
  // Applied after groups, so an explicit ngroups overrides the count that groups set.
  b->num_at<uint16_t>(m, "ngroups", creds + offsetof(wire_credentials, ngroups));
  b->num_at<uint64_t>(m, "fs_id", offsetof(mds_req_hdr, fs_id));
}

// Only the set_* fields given are written; the rest stay zero.
void build_setattrs(builder *b, std::vector<uint8_t> *m, size_t off) {
  b->num_at<uint32_t>(m, "set_mask", off + offsetof(mds_wire_set_attrs, mask));
  b->num_at<uint32_t>(m, "set_mode", off + offsetof(mds_wire_set_attrs, mode));
  b->num_at<uint32_t>(m, "set_uid", off + offsetof(mds_wire_set_attrs, uid));
  b->num_at<uint32_t>(m, "set_gid", off + offsetof(mds_wire_set_attrs, gid));
  b->num_at<uint64_t>(m, "set_size", off + offsetof(mds_wire_set_attrs, size));
  b->time_at(m, "set_atime", off + offsetof(mds_wire_set_attrs, atime));
  b->time_at(m, "set_mtime", off + offsetof(mds_wire_set_attrs, mtime));
}

// Walks the layout's fields in table order. An absent field keeps its zero or body default. A bad
// handle writes a zero handle and records err.
void build_fields(builder *b, const req_layout &l, std::vector<uint8_t> *m) {
  for (const field_at &f : l.fields) {
    switch (f.kind) {
      case F_U16:
        b->num_at<uint16_t>(m, f.name, f.off);
        break;
      case F_U32:
        b->num_at<uint32_t>(m, f.name, f.off);
        break;
      case F_U64:
        b->num_at<uint64_t>(m, f.name, f.off);
        break;
      case F_TIME:
        b->time_at(m, f.name, f.off);
        break;
      case F_SETATTRS:
        build_setattrs(b, m, f.off);
        break;
      case F_FH:
        if (const std::string *v = b->get(f.name)) {
          mds_fh fh{};
          if (!parse_fh(*v, &fh)) b->err = std::string("bad handle for ") + f.name + ": " + *v;
          put(m, f.off, fh);
        }
        break;
    }
  }
}

void append(std::vector<uint8_t> *m, const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  m->insert(m->end(), b, b + n);
}

// Strings, reports and the value after the fixed part, with the defaults
// that depend on them.
void build_tail(builder *b, const req_layout &l, std::vector<uint8_t> *m) {
  // A string comes from the first of its two names that is present. The other name is then never
  // read, so giving both ends in "no field ... in this request". A missing string is written as a
  // lone NUL.
  static const char *const kFirst[] = {"path", "name"}, *const kSecond[] = {"name2", "target"};
  for (int i = 0; i < l.strings; i++) {
    const std::string *s = nullptr;
    for (const char *n : i == 0 ? kFirst : kSecond)
      if (!s) s = b->get(n);
    std::string text = s ? *s : "";
    append(m, text.c_str(), text.size() + 1);
  }
  // value_hex, if given, replaces value. value_off is the message size at this point, so the value
  // directly follows the name.
  if (l.type == MDS_SET_XATTR_REQ) {
    std::vector<uint8_t> value;
    if (const std::string *v = b->get("value")) value.assign(v->begin(), v->end());
    if (const std::string *v = b->get("value_hex"); v && !parse_hex(*v, &value)) b->err = "bad value_hex";
    put(m, offsetof(mds_set_xattr_req, value_off), uint16_t(m->size()));
    put(m, offsetof(mds_set_xattr_req, value_size), uint32_t(value.size()));
    append(m, value.data(), value.size());
  }
  // Every report=TYPE:INDEX:HOST field is appended in the order given, duplicates included, and
  // count becomes their number. For example, "report=1:0:0x2a" gives type 1, index 0, host 42.
  // Without two colons, c2 stays npos and the report is refused.
  if (l.type == MDS_REPORT_VDISK_REQ) {
    uint32_t n = 0;
    for (auto &[k, v] : b->fields) {
      if (k != "report") continue;
      b->used[k] = true;
      uint64_t type = 0, index = 0, host = 0;
      size_t c1 = v.find(':'), c2 = v.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      if (c2 == std::string::npos || !parse_u64(v.substr(0, c1), &type) ||
          !parse_u64(v.substr(c1 + 1, c2 - c1 - 1), &index) || !parse_u64(v.substr(c2 + 1), &host) ||
          type > UINT32_MAX || index > UINT32_MAX)
        b->err = "bad report: " + v;
      mds_vdisk_report r{uint32_t(type), uint32_t(index), host};
      append(m, &r, sizeof r);
      n++;
    }
    put(m, offsetof(mds_report_vdisk_req, count), n);
  }
  // Computed after body_defaults and build_fields have set opcode. An explicit crc field is
  // applied later and overrides it.
  if (l.type == MDS_TEST_REQ)
    put(m, offsetof(mds_test_req, crc), qov_crc32(0, m->data() + offsetof(mds_test_req, opcode), MDS_TEST_CRC_LEN));
}

// Defaults of the body that differ from zero.
void body_defaults(const req_layout &l, std::vector<uint8_t> *m) {
  switch (l.type) {
    case MDS_READDIR_REQ:
      put(m, offsetof(mds_readdir_req, max_size), MDS_MAX_MSG_SIZE);
      break;
    case MDS_LIST_XATTRS_REQ:
      put(m, offsetof(mds_list_xattrs_req, max_size), MDS_MAX_MSG_SIZE);
      break;
    case MDS_GET_XATTR_REQ:
      put(m, offsetof(mds_get_xattr_req, max_size), MDS_MAX_MSG_SIZE);
      break;
    case MDS_CREATE_REQ:
      put(m, offsetof(mds_create_req, create_mode), MDS_CREATE_GUARDED);
      put(m, offsetof(mds_create_req, verifier), uint64_t(1));
      break;
    case MDS_MKDIR_REQ:
      put(m, offsetof(mds_mkdir_req, verifier), uint64_t(1));
      break;
    case MDS_TEST_REQ:
      put(m, offsetof(mds_test_req, opcode), MDS_TEST_NOOP);
      break;
  }
}

// Sends the given bytes as they are, except that the length field is overwritten with their count.
int build_raw(builder *b, std::vector<uint8_t> *msg, std::string *err) {
  const std::string *hex = b->get("hex");
  if (!hex || !parse_hex(*hex, msg) || msg->size() < QOV_RPC_HDR_SIZE) {
    *err = "raw needs hex=BYTES, at least 24 bytes";
    return -EINVAL;
  }
  put(msg, offsetof(mds_req_hdr, length), uint32_t(msg->size()));
  return 0;
}

}  // namespace

int mdscall_build(const std::string &type, const std::vector<std::string> &fields, std::vector<uint8_t> *msg,
                  std::string *err) {
  builder b;
  for (const std::string &f : fields) {
    // Split at the first '=', so a value may itself contain '=' or be empty, but the name may not
    // be empty.
    size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0) {
      *err = "not a field (key=value): " + f;
      return -EINVAL;
    }
    b.fields.emplace_back(f.substr(0, eq), f.substr(eq + 1));
  }
  if (type == "raw") {
    int rc = build_raw(&b, msg, err);
    // Any field other than hex makes raw fail, but only once build_raw has succeeded.
    for (auto &[k, v] : b.fields)
      if (rc == 0 && k != "hex") {
        *err = "raw takes only hex=";
        rc = -EINVAL;
      }
    return rc;
  }
  uint64_t t = 0;
  const req_layout *l = nullptr;
  for (const auto &cand : layouts())
    if (type == cand.label) l = &cand;
  // A type that is neither a label nor a 32-bit number is refused.
  if (!l && (!parse_u64(type, &t) || t > UINT32_MAX)) {
    *err = "unknown request type: " + type;
    return -EINVAL;
  }
  static const req_layout kBare = {0, "", MDS_REQ_HDR_SIZE, 0, {}};
  // A numeric type uses its layout if it has one. Otherwise it gets a header-only layout carrying
  // that number, so unknown types can still be sent.
  if (!l) l = layout_of(uint32_t(t));
  req_layout bare = kBare;
  bare.type = uint32_t(t);
  if (!l) l = &bare;

  // Order matters: each step may overwrite what an earlier one wrote.
  msg->assign(l->fixed, 0);
  build_header(&b, l->type, msg);
  body_defaults(*l, msg);
  build_fields(&b, *l, msg);
  build_tail(&b, *l, msg);
  // After the tail, so that the fields given win over its defaults.
  if (l->type == MDS_SET_XATTR_REQ) {
    b.num_at<uint16_t>(msg, "value_off", offsetof(mds_set_xattr_req, value_off));
    b.num_at<uint32_t>(msg, "value_size", offsetof(mds_set_xattr_req, value_size));
  }
  if (l->type == MDS_REPORT_VDISK_REQ) b.num_at<uint32_t>(msg, "count", offsetof(mds_report_vdisk_req, count));
  if (l->type == MDS_TEST_REQ) b.num_at<uint32_t>(msg, "crc", offsetof(mds_test_req, crc));
  uint64_t length = 0;
  // length resizes the message, truncating it or padding it with zeros, up to MDS_MAX_MSG_SIZE. A
  // value below 24 records an error, but the message is still resized to 24.
  if (b.num("length", MDS_MAX_MSG_SIZE, &length)) {
    if (length < QOV_RPC_HDR_SIZE) b.err = "length below 24";
    msg->resize(std::max<uint64_t>(length, QOV_RPC_HDR_SIZE), 0);
  }
  put(msg, offsetof(mds_req_hdr, length), uint32_t(msg->size()));
  // The unused-field check runs only while no parse error is pending, so a parse error is reported
  // first.
  for (auto &[k, v] : b.fields)
    if (b.err.empty() && !b.used[k]) b.err = "no field " + k + " in this request";
  if (!b.err.empty()) {
    *err = b.err;
    return -EINVAL;
  }
  return 0;
}

// ---- Describing replies ----------------------------------------------------------------------

namespace {

json_object *hex_json(const void *p, size_t n) {
  // tuvo_bin_to_hex is given size() + 1, because std::string keeps room for the terminating NUL.
  std::string text(2 * n, '\0');
  tuvo_bin_to_hex(p, n, text.data(), text.size() + 1);
  return json_object_new_string(text.c_str());
}

json_object *time_json(const mds_wire_time &t) {
  char text[40];
  // nsec is zero-padded to nine digits: sec 5 and nsec 42 print as "5.000000042".
  snprintf(text, sizeof text, "%lu.%09u", (unsigned long)t.sec, t.nsec);
  return json_object_new_string(text);
}

json_object *attrs_json(const mds_wire_attrs &a) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "type", json_object_new_int(a.type));
  json_object_object_add(o, "vdisk_index", json_object_new_int(a.vdisk_index));
  json_object_object_add(o, "ino", json_object_new_uint64(a.ino));
  json_object_object_add(o, "mode", json_object_new_int64(a.mode));
  json_object_object_add(o, "nlink", json_object_new_int64(a.nlink));
  json_object_object_add(o, "uid", json_object_new_int64(a.uid));
  json_object_object_add(o, "gid", json_object_new_int64(a.gid));
  json_object_object_add(o, "size", json_object_new_uint64(a.size));
  json_object_object_add(o, "used", json_object_new_uint64(a.used));
  json_object_object_add(o, "atime", time_json(a.atime));
  json_object_object_add(o, "mtime", time_json(a.mtime));
  json_object_object_add(o, "ctime", time_json(a.ctime));
  json_object_object_add(o, "dev_major", json_object_new_uint64(a.dev_major));
  json_object_object_add(o, "dev_minor", json_object_new_int64(a.dev_minor));
  return o;
}

json_object *post_json(const mds_wire_post_op_attrs &p) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "present", json_object_new_uint64(p.present));
  json_object_object_add(o, "size", json_object_new_uint64(p.size));
  json_object_object_add(o, "used", json_object_new_uint64(p.used));
  json_object_object_add(o, "atime", time_json(p.atime));
  json_object_object_add(o, "mtime", time_json(p.mtime));
  json_object_object_add(o, "ctime", time_json(p.ctime));
  return o;
}

json_object *wcc_json(const mds_wcc_data &w) {
  json_object *o = json_object_new_object();
  json_object *pre = json_object_new_object();
  json_object_object_add(pre, "present", json_object_new_uint64(w.pre.present));
  json_object_object_add(pre, "size", json_object_new_uint64(w.pre.size));
  json_object_object_add(pre, "mtime", time_json(w.pre.mtime));
  json_object_object_add(pre, "ctime", time_json(w.pre.ctime));
  json_object_object_add(o, "pre", pre);
  json_object_object_add(o, "post", post_json(w.post));
  return o;
}

// Entries of a READDIR reply, each inside the reply or not at all.
json_object *entries_json(const mdscall_result &r, uint32_t count) {
  json_object *a = json_object_new_array();
  size_t n = r.reply.size();
  for (uint32_t i = 0; i < count; i++) {
    size_t off = MDS_READDIR_HEAD_SIZE + size_t(i) * MDS_READDIR_ENTRY_SIZE;
    if (off + MDS_READDIR_ENTRY_SIZE > n) break;
    auto e = r.at<mds_readdir_entry>(off);
    json_object *o = json_object_new_object();
    const char *name = reinterpret_cast<const char *>(r.reply.data()) + e.name_off;
    // The name is added only if name_off lies inside the reply and a NUL follows it there.
    if (e.name_off < n && memchr(name, 0, n - e.name_off))
      json_object_object_add(o, "name", json_object_new_string(name));
    json_object_object_add(o, "fh", hex_json(&e.fh, sizeof e.fh));
    json_object_object_add(o, "cookie", json_object_new_uint64(e.cookie));
    json_object_object_add(o, "attrs", attrs_json(e.attrs));
    json_object_array_add(a, o);
  }
  return a;
}

// Splits the bytes from `from` into NUL-terminated names; trailing bytes without a NUL are
// dropped.
json_object *names_json(const mdscall_result &r, size_t from) {
  json_object *a = json_object_new_array();
  const char *p = reinterpret_cast<const char *>(r.reply.data());
  for (size_t at = from; at < r.reply.size();) {
    const void *nul = memchr(p + at, 0, r.reply.size() - at);
    if (!nul) break;
    json_object_array_add(a, json_object_new_string(p + at));
    at = size_t(static_cast<const char *>(nul) - p) + 1;
  }
  return a;
}

// Called only for status 0 with a reply longer than the response header. Types missing from the
// switch add nothing beyond the status fields.
void add_success(json_object *o, uint32_t type, const mdscall_result &r) {
  size_t n = r.reply.size();
  switch (type) {
    case MDS_LOOKUP_REQ: {
      auto rp = r.at<mds_lookup_reply>(0);
      json_object_object_add(o, "fh", hex_json(&rp.fh, sizeof rp.fh));
      json_object_object_add(o, "attrs", attrs_json(rp.attrs));
      json_object_object_add(o, "dir_post_op", post_json(rp.dir));
      break;
    }
    case MDS_READDIR_REQ: {
      auto rp = r.at<mds_readdir_reply>(0);
      json_object_object_add(o, "dir_post_op", post_json(rp.dir));
      json_object_object_add(o, "more", json_object_new_int64(rp.more));
      json_object_object_add(o, "count", json_object_new_int64(rp.count));
      json_object_object_add(o, "entries", entries_json(r, rp.count));
      break;
    }
    case MDS_READ_LINK_REQ: {
      json_object_object_add(o, "post_op", post_json(r.at<mds_post_op_reply>(0).post));
      const char *t = reinterpret_cast<const char *>(r.reply.data()) + MDS_READLINK_TARGET_OFF;
      // The target is added only if it is NUL-terminated within the reply.
      if (n > MDS_READLINK_TARGET_OFF && memchr(t, 0, n - MDS_READLINK_TARGET_OFF))
        json_object_object_add(o, "target", json_object_new_string(t));
      break;
    }
    case MDS_GET_ATTR_REQ:
      json_object_object_add(o, "attrs", attrs_json(r.at<mds_getattr_reply>(0).attrs));
      break;
    case MDS_SET_ATTR_REQ:
    case MDS_REMOVE_REQ:
      json_object_object_add(o, "wcc", wcc_json(r.at<mds_wcc_reply>(0).wcc));
      break;
    case MDS_CREATE_REQ:
    case MDS_MKDIR_REQ:
    case MDS_SYMLINK_REQ: {
      auto rp = r.at<mds_create_reply>(0);
      json_object_object_add(o, "fh", hex_json(&rp.fh, sizeof rp.fh));
      json_object_object_add(o, "attrs", attrs_json(rp.attrs));
      json_object_object_add(o, "dir_wcc", wcc_json(rp.dir));
      if (type == MDS_CREATE_REQ) json_object_object_add(o, "flags", json_object_new_int64(rp.flags));
      break;
    }
    case MDS_LINK_REQ: {
      auto rp = r.at<mds_link_reply>(0);
      json_object_object_add(o, "attrs", attrs_json(rp.attrs));
      json_object_object_add(o, "dir_wcc", wcc_json(rp.dir));
      break;
    }
    case MDS_RENAME_REQ: {
      auto rp = r.at<mds_rename_reply>(0);
      json_object_object_add(o, "src_wcc", wcc_json(rp.src_dir));
      json_object_object_add(o, "dst_wcc", wcc_json(rp.dst_dir));
      break;
    }
    case MDS_GET_FS_INFO_REQ: {
      auto rp = r.at<mds_fs_info_reply>(0);
      const std::pair<const char *, uint64_t> nums[] = {
          {"fs_id", rp.fs_id},     {"blocks", rp.blocks},        {"bfree", rp.bfree},
          {"bavail", rp.bavail},   {"files", rp.files},          {"ffree", rp.ffree},
          {"favail", rp.favail},   {"bsize", rp.bsize},          {"frsize", rp.frsize},
          {"max_read", rp.max_read}, {"max_write", rp.max_write}, {"time_res", rp.time_res},
          {"flags", rp.flags},     {"vdisk_count", rp.vdisk_count}, {"min_vdisk_bfree", rp.min_vdisk_bfree}};
      for (auto &[k, v] : nums) json_object_object_add(o, k, json_object_new_uint64(v));
      break;
    }
    case MDS_GET_VDISK_MAP_REQ: {
      uint32_t count = r.at<mds_vdisk_map_reply>(0).count;
      json_object_object_add(o, "count", json_object_new_int64(count));
      json_object *a = json_object_new_array();
      for (uint32_t i = 0; i < count; i++) {
        size_t off = MDS_VDISK_MAP_HEAD_SIZE + size_t(i) * MDS_VDISK_MAP_ENTRY_SIZE;
        if (off + MDS_VDISK_MAP_ENTRY_SIZE > n) break;
        auto e = r.at<mds_vdisk_map_entry>(off);
        // e.ip goes through htonl before formatting, and the port is passed unchanged.
        qov_netaddr addr{htonl(e.ip), e.port};
        char text[QOV_NETADDR_STRLEN];
        qov_format_netaddr(&addr, text, sizeof text);
        json_object *eo = json_object_new_object();
        json_object_object_add(eo, "vdisk_id", json_object_new_uint64(e.vdisk_id));
        json_object_object_add(eo, "host_id", json_object_new_uint64(e.host_id));
        json_object_object_add(eo, "address", json_object_new_string(text));
        json_object_array_add(a, eo);
      }
      json_object_object_add(o, "entries", a);
      break;
    }
    case MDS_LIST_XATTRS_REQ:
      json_object_object_add(o, "names", names_json(r, MDS_RESP_HDR_SIZE));
      break;
    case MDS_GET_XATTR_REQ:
      // The value is every byte after the response header; the caller guarantees there is at least
      // one.
      json_object_object_add(o, "value_hex", hex_json(r.reply.data() + MDS_RESP_HDR_SIZE, n - MDS_RESP_HDR_SIZE));
      break;
  }
}

// Error bodies are read only when the reply is long enough for them. A rename error is described
// with the success layout.
void add_error(json_object *o, uint32_t type, const mdscall_result &r) {
  size_t n = r.reply.size();
  switch (type) {
    case MDS_LOOKUP_REQ:
    case MDS_READDIR_REQ:
    case MDS_READ_LINK_REQ:
      if (n >= MDS_POST_OP_REPLY_SIZE) json_object_object_add(o, "post_op", post_json(r.at<mds_post_op_reply>(0).post));
      break;
    case MDS_SET_ATTR_REQ:
    case MDS_CREATE_REQ:
    case MDS_MKDIR_REQ:
    case MDS_LINK_REQ:
    case MDS_SYMLINK_REQ:
    case MDS_REMOVE_REQ:
      if (n >= MDS_WCC_REPLY_SIZE) json_object_object_add(o, "wcc", wcc_json(r.at<mds_wcc_reply>(0).wcc));
      break;
    case MDS_RENAME_REQ:
      add_success(o, type, r);
      break;
    case MDS_GET_XATTR_REQ:
      if (n >= MDS_XATTR_SIZE_REPLY_SIZE)
        json_object_object_add(o, "size", json_object_new_int64(r.at<mds_xattr_size_reply>(0).size));
      break;
  }
}

}  // namespace

// rpc_error is always present. On an RPC error its text follows; otherwise the reply length,
// status and status text follow. A body is added for status 0 with a longer reply, or for a
// nonzero status other than UINT32_MAX. The JSON is plain, on one line, and the object tree is
// freed after its text is copied.
std::string mdscall_describe(uint32_t req_type, const mdscall_result &r) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "rpc_error", json_object_new_int64(r.rpc_error));
  if (r.rpc_error) {
    json_object_object_add(o, "rpc_error_text", json_object_new_string(qov_strerror(r.rpc_error)));
  } else {
    uint32_t st = r.status();
    json_object_object_add(o, "length", json_object_new_uint64(r.reply.size()));
    json_object_object_add(o, "status", json_object_new_int64(st));
    json_object_object_add(o, "status_text", json_object_new_string(st == 0 ? "Success" : mds_status_text(st)));
    if (st == 0 && r.reply.size() > MDS_RESP_HDR_SIZE)
      add_success(o, req_type, r);
    else if (st != 0 && st != UINT32_MAX)
      add_error(o, req_type, r);
  }
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return text;
}
