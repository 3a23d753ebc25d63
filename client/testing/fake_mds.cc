/*
 * Runs a scripted metadata server on its own event loop for the client's tests. Start brings up a
 * server RPC engine with the family cluster id, its auth domain and a "tuvo/mds" discovery client,
 * and listens on a loopback port. Register publishes that port under the share's name, and Move
 * reopens the listener on a new port and publishes again. demux records each request, applies the
 * client-epoch rules, then answers from the type's queued steps, its default step, or a reply
 * built from the shared content, which it may drop, hold or delay.
 */
#include "client/testing/fake_mds.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <list>

#include "common/tuvo_conn.h"
#include "common/tuvo_utils.h"
#include "discovery/discov.h"
#include "qov_auth/auth.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/netaddr.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

namespace {

// There is no demux-error-reply flag: demux always returns 0 and reports errors through the
// reply's status word.
constexpr qov_rpc_params kParams = {
    .alloc_hdr_size = QOV_RPC_HDR_SIZE,
    .max_msg_size = MDS_MAX_MSG_SIZE,
    .connect_timeout = 5000,
    .holddown_timeout = 50,
    .response_timeout = 20000,
    .max_conn_retry = 0,
    .flags = 0,
};

// Grows the buffer with zeros when it is too short, so callers can append by passing b.size() as
// the offset.
template <typename T>
void put(fake_mds_bytes &b, size_t off, const T &v) {
  if (b.size() < off + sizeof(T)) b.resize(off + sizeof(T), 0);
  memcpy(b.data() + off, &v, sizeof(T));
}

std::string str_at(const fake_mds_bytes &m, size_t off) {
  if (off >= m.size()) return "";
  auto *p = reinterpret_cast<const char *>(m.data() + off);
  return std::string(p, strnlen(p, m.size() - off));
}

// Only the type and inode come from fh. Mode is 0755 for directories and 0644 otherwise, and the
// times are constants that tests can check.
mds_wire_attrs attrs_of(const mds_fh &fh) {
  mds_wire_attrs a{};
  a.type = fh.type;
  a.vdisk_index = 0;
  a.ino = fh.ino;
  a.mode = fh.type == MDS_TYPE_DIR ? 0755 : 0644;
  a.nlink = 1;
  a.size = 4096;
  a.used = 4096;
  a.atime = {1000, 1, 0};
  a.mtime = {2000, 2, 0};
  a.ctime = {3000, 3, 0};
  return a;
}

// The after-block reports FAKE_MDS_SIZE_AFTER, while wcc's before-block reports
// FAKE_MDS_SIZE_BEFORE, so tests can tell which one the client used.
mds_wire_post_op_attrs post_op() {
  mds_wire_post_op_attrs p{};
  p.present = 1;
  p.size = FAKE_MDS_SIZE_AFTER;
  p.used = 4096;
  p.atime = {20, 0, 0};
  p.mtime = {21, 0, 0};
  p.ctime = {22, 0, 0};
  return p;
}

mds_wcc_data wcc() {
  mds_wcc_data w{};
  w.pre.present = 1;
  w.pre.size = FAKE_MDS_SIZE_BEFORE;
  w.pre.mtime = {10, 0, 0};
  w.pre.ctime = {11, 0, 0};
  w.post = post_op();
  return w;
}

fake_mds_bytes head(size_t size) { return fake_mds_bytes(size, 0); }

// A new object named by the string at `name_off`: handle, attributes and
// the directory's before/after block (CREATE, MKDIR, SYMLINK).
fake_mds_bytes new_object(const fake_mds_bytes &req, size_t name_off, uint8_t type, size_t size) {
  fake_mds_bytes b = head(size);
  mds_fh fh = FakeMds::HandleOf(str_at(req, name_off), type);
  put(b, offsetof(mds_mkdir_reply, fh), fh);
  put(b, offsetof(mds_mkdir_reply, attrs), attrs_of(fh));
  put(b, offsetof(mds_mkdir_reply, dir), wcc());
  return b;
}

fake_mds_bytes readdir_reply(const fake_mds_bytes &req, const FakeMds::content &c) {
  // The cookie is an index into dir_entries. Example: with 5 entries, a page of 2 and cookie 2,
  // the reply holds entries 2 and 3 with cookies 3 and 4, count 2 and more 1. Cookie 4 gives one
  // entry and more 0, and a cookie past the end gives none.
  uint64_t cookie = fake_mds_get<uint64_t>(req, offsetof(mds_readdir_req, cookie));
  size_t n = c.dir_entries.size();
  size_t first = std::min<uint64_t>(cookie, n);
  size_t last = std::min(n, first + c.readdir_page);
  uint32_t count = uint32_t(last - first);
  fake_mds_bytes b = head(MDS_READDIR_HEAD_SIZE + size_t(count) * MDS_READDIR_ENTRY_SIZE);
  put(b, offsetof(mds_readdir_reply, dir), post_op());
  put(b, offsetof(mds_readdir_reply, more), uint32_t(last < n ? 1 : 0));
  put(b, offsetof(mds_readdir_reply, count), count);
  for (size_t i = first; i < last; i++) {
    mds_readdir_entry e{};
    e.fh = FakeMds::HandleOf(c.dir_entries[i], MDS_TYPE_DIR);
    e.attrs = attrs_of(e.fh);
    e.cookie = i + 1;
    e.name_off = uint32_t(b.size());
    put(b, MDS_READDIR_HEAD_SIZE + (i - first) * MDS_READDIR_ENTRY_SIZE, e);
    b.insert(b.end(), c.dir_entries[i].begin(), c.dir_entries[i].end());
    b.push_back(0);
  }
  return b;
}

// The reply a metadata server sends with `status` (0: the natural reply
// of the request), its status word written.
fake_mds_bytes natural_reply(const fake_mds_bytes &req, uint32_t type, uint32_t status, const FakeMds::content &c) {
  fake_mds_bytes b = head(MDS_RESP_HDR_SIZE);
  mds_fh fh = fake_mds_get<mds_fh>(req, offsetof(mds_fh_req, fh));
  // An error reply carries the body attached for its type (after-block, before/after blocks, or,
  // for GET_XATTR, the value's size) and then the status. Types not listed get only the header.
  if (status != 0) {
    switch (type) {
      case MDS_LOOKUP_REQ:
      case MDS_READDIR_REQ:
      case MDS_READ_LINK_REQ: put(b, offsetof(mds_post_op_reply, post), post_op()); break;
      case MDS_SET_ATTR_REQ:
      case MDS_CREATE_REQ:
      case MDS_MKDIR_REQ:
      case MDS_LINK_REQ:
      case MDS_SYMLINK_REQ:
      case MDS_REMOVE_REQ: put(b, offsetof(mds_wcc_reply, wcc), wcc()); break;
      case MDS_RENAME_REQ:
        put(b, offsetof(mds_rename_reply, src_dir), wcc());
        put(b, offsetof(mds_rename_reply, dst_dir), wcc());
        break;
      case MDS_GET_XATTR_REQ: {
        mds_xattr_size_reply r{};
        r.size = uint32_t(c.xattr_value.size());
        put(b, 0, r);
        break;
      }
    }
    put(b, offsetof(mds_resp_hdr, status), status);
    return b;
  }
  switch (type) {
    case MDS_LOOKUP_REQ: {
      b = head(MDS_LOOKUP_REPLY_SIZE);
      // Every lookup succeeds with a directory handle derived from the path string, so the same
      // path always resolves to the same handle.
      mds_fh n = FakeMds::HandleOf(str_at(req, MDS_LOOKUP_PATH_OFF), MDS_TYPE_DIR);
      put(b, offsetof(mds_lookup_reply, fh), n);
      put(b, offsetof(mds_lookup_reply, attrs), attrs_of(n));
      put(b, offsetof(mds_lookup_reply, dir), post_op());
      break;
    }
    case MDS_READDIR_REQ: b = readdir_reply(req, c); break;
    case MDS_READ_LINK_REQ:
      b = head(MDS_READLINK_TARGET_OFF);
      put(b, offsetof(mds_post_op_reply, post), post_op());
      b.insert(b.end(), c.link_target.begin(), c.link_target.end());
      b.push_back(0);
      break;
    case MDS_GET_ATTR_REQ:
      b = head(MDS_GETATTR_REPLY_SIZE);
      put(b, offsetof(mds_getattr_reply, attrs), attrs_of(fh));
      break;
    case MDS_SET_ATTR_REQ:
    case MDS_REMOVE_REQ:
      b = head(MDS_WCC_REPLY_SIZE);
      put(b, offsetof(mds_wcc_reply, wcc), wcc());
      break;
    case MDS_CREATE_REQ: {
      // The file's handle comes from its name with type REG, and the reply's flags word is set to
      // MDS_CREATE_FLAG_CREATED.
      b = new_object(req, MDS_CREATE_NAME_OFF, MDS_TYPE_REG, MDS_CREATE_REPLY_SIZE);
      mds_fh n = fake_mds_get<mds_fh>(b, offsetof(mds_create_reply, fh));
      n.flags = MDS_FH_FLAG_DS_XATTRS;  // a regular file's data lives on a data server
      put(b, offsetof(mds_create_reply, fh), n);
      put(b, offsetof(mds_create_reply, flags), MDS_CREATE_FLAG_CREATED);
      break;
    }
    case MDS_MKDIR_REQ: b = new_object(req, MDS_MKDIR_NAME_OFF, MDS_TYPE_DIR, MDS_MKDIR_REPLY_SIZE); break;
    case MDS_SYMLINK_REQ: b = new_object(req, MDS_SYMLINK_NAME_OFF, MDS_TYPE_LNK, MDS_MKDIR_REPLY_SIZE); break;
    case MDS_LINK_REQ:
      b = head(MDS_LINK_REPLY_SIZE);
      put(b, offsetof(mds_link_reply, attrs), attrs_of(fh));
      put(b, offsetof(mds_link_reply, dir), wcc());
      break;
    case MDS_RENAME_REQ:
      b = head(MDS_RENAME_REPLY_SIZE);
      put(b, offsetof(mds_rename_reply, src_dir), wcc());
      put(b, offsetof(mds_rename_reply, dst_dir), wcc());
      break;
    case MDS_GET_FS_INFO_REQ: {
      mds_fs_info_reply r = c.fs_info;
      r.hdr = {};
      b = head(MDS_FS_INFO_REPLY_SIZE);
      put(b, 0, r);
      break;
    }
    case MDS_GET_VDISK_MAP_REQ:
      b = head(MDS_VDISK_MAP_HEAD_SIZE);
      put(b, offsetof(mds_vdisk_map_reply, count), uint32_t(c.vdisk_map.size()));
      // Entries are appended after the count one at a time, because put grows the buffer from
      // b.size().
      for (const auto &e : c.vdisk_map) put(b, b.size(), e);
      break;
    case MDS_LIST_XATTRS_REQ: b.insert(b.end(), c.xattr_names.begin(), c.xattr_names.end()); break;
    case MDS_GET_XATTR_REQ: {
      uint32_t max = fake_mds_get<uint32_t>(req, offsetof(mds_get_xattr_req, max_size));
      // A value that would exceed the client's max_size becomes the MDS_ERR_2BIG error reply
      // carrying the value's size. For example, a 10-byte value against a max of the header size
      // plus 5 gives 2BIG with size 10.
      if (MDS_RESP_HDR_SIZE + c.xattr_value.size() > max) return natural_reply(req, type, MDS_ERR_2BIG, c);
      b.insert(b.end(), c.xattr_value.begin(), c.xattr_value.end());
      break;
    }
  }
  return b;
}

}  // namespace

struct FakeMds::impl {
  FakeMds *self;
  qov_process *p = nullptr;
  qov_rpc rpc{};
  bool rpc_up = false;
  qov_auth_domain *auth = nullptr;
  qov_rpc_ops ops{};
  qov_rpc_ep *lep = nullptr;  // listening
  discov *d = nullptr;
  bool registered = false;

  std::mutex mu;  // guards the members up to `c`
  std::condition_variable cv;  // a request arrived
  // Steps queued by Push for each type and used once each, in order; defaults takes over when the
  // queue is empty.
  std::map<uint32_t, std::deque<fake_mds_step>> script;
  std::map<uint32_t, fake_mds_step> defaults;
  std::vector<fake_mds_bytes> got;
  std::map<uint64_t, uint32_t> clients;  // client id -> epoch
  content c;
  std::function<void(const mds_fh &)> on_create;

  // Loop only.
  std::vector<qov_rpc_msg *> held;
  // A reply waiting on its timer; it owns the request until answer_later answers it and deletes
  // the entry.
  struct delayed {
    impl *im;
    qov_rpc_msg *req;
    fake_mds_bytes reply;
    qov_timer timer;
  };
  std::list<delayed *> delays;

  // Runs fn in the loop's context.
  template <typename F>
  int on_loop(F fn) {
    int rc = qov_move_to_coroutine(p);
    if (rc < 0) return rc;
    rc = fn();
    qov_move_from_coroutine();
    return rc;
  }

  int listen();
  void close_listener();
};

namespace {

void respond(qov_rpc_msg *req, const fake_mds_bytes &reply) {
  qov_rpc_msg *r = qov_alloc_response(req, uint32_t(std::max<size_t>(reply.size(), QOV_RPC_HDR_SIZE)));
  if (reply.size() > QOV_RPC_HDR_SIZE)
    memcpy(static_cast<uint8_t *>(r->buf) + QOV_RPC_HDR_SIZE, reply.data() + QOV_RPC_HDR_SIZE,
           reply.size() - QOV_RPC_HDR_SIZE);
  qov_rpc_respond(r);
  qov_free_msg(req);
}

// Leaves the pending list first, so Stop cannot free this entry a second time.
void answer_later(void *arg) {
  auto *d = static_cast<FakeMds::impl::delayed *>(arg);
  d->im->delays.remove(d);
  respond(d->req, d->reply);
  delete d;
}

// The client rules of the metadata server: 0 to go on, else the status to
// answer. Under the mutex.
uint32_t admit(FakeMds::impl *im, const fake_mds_bytes &in) {
  // With client rules off, or a message too short for the header, every request goes on.
  if (!im->self->opts().register_clients || in.size() < MDS_REQ_HDR_SIZE) return 0;
  mds_req_hdr h = fake_mds_get<mds_req_hdr>(in, 0);
  auto it = im->clients.find(h.client_id);
  if (it == im->clients.end()) {
    // An unknown client is admitted only with the register flag, and its epoch is then remembered.
    if (!(h.flags & MDS_REQ_FLAG_REGISTER)) return MDS_ERR_EPOCH_UNKNOWN;
    im->clients.emplace(h.client_id, h.epoch);
    return 0;
  }
  // A known client's epoch may stay or move forward: one that compares lower is refused as stale,
  // and a higher one replaces the stored epoch.
  int cmp = tuvo_revision_cmp_u32(h.epoch, it->second);
  if (cmp < 0) return MDS_ERR_STALE_EPOCH;
  if (cmp > 0) it->second = h.epoch;
  return 0;
}

int demux(qov_rpc_ep *ep, qov_rpc_msg *req) {
  auto *im = static_cast<FakeMds::impl *>(qov_rpc_ep_get_priv(ep));
  auto *buf = static_cast<uint8_t *>(req->buf);
  fake_mds_bytes in(buf, buf + req->size);
  uint32_t type = fake_mds_get<uint32_t>(in, offsetof(mds_req_hdr, type));
  fake_mds_step s;
  fake_mds_bytes reply;
  std::function<void(const mds_fh &)> on_create;
  {
    std::lock_guard lk(im->mu);
    // Recording comes before the client rules, so refused requests are recorded too, and each
    // recorded request wakes WaitFor.
    if (im->self->opts().record) {
      im->got.push_back(in);
      im->cv.notify_all();
    }
    // A refused request gets a header-only reply with the refusal status and consumes no script
    // step.
    if (uint32_t refused = admit(im, in)) {
      reply = head(MDS_RESP_HDR_SIZE);
      put(reply, offsetof(mds_resp_hdr, status), refused);
    } else {
      // The queue is consulted first, then the type's default. With neither, the natural reply is
      // built from a default-constructed step.
      auto &q = im->script[type];
      if (!q.empty()) {
        s = q.front();
        q.pop_front();
      } else if (auto it = im->defaults.find(type); it != im->defaults.end()) {
        s = it->second;
      }
      // change edits the shared content before the reply is built, so the reply already reflects
      // the change.
      if (s.change) s.change(im->c);
      reply = s.reply ? s.reply(in) : natural_reply(in, type, s.status, im->c);
      // The create callback fires only for a natural, successful CREATE. It is copied here and
      // called after the mutex is released, so it may call back into the fake.
      if (type == MDS_CREATE_REQ && !s.reply && s.status == 0) on_create = im->on_create;
      // A step's status and size also apply to a custom reply; a non-negative size cuts or
      // zero-pads the reply to that length.
      if (s.status) put(reply, offsetof(mds_resp_hdr, status), s.status);
      if (s.size >= 0) reply.resize(size_t(s.size), 0);
    }
  }
  if (on_create) on_create(fake_mds_get<mds_fh>(reply, offsetof(mds_create_reply, fh)));
  // drop resets the connection without answering, silent holds the request until Stop, and
  // delay_ms answers later on the loop's timer. drop takes precedence over silent, and silent over
  // delay.
  if (s.drop) {
    qov_rpc_reset(ep);
    qov_free_msg(req);
  } else if (s.silent) {
    im->held.push_back(req);
  } else if (s.delay_ms) {
    auto *d = new FakeMds::impl::delayed{im, req, std::move(reply), {}};
    init_timer(&d->timer, im->p, answer_later, d);
    im->delays.push_back(d);
    mod_timer(&d->timer, s.delay_ms);
  } else {
    respond(req, reply);
  }
  return 0;
}

void reset_incoming(qov_rpc_ep *ep, void *) {
  if (qov_rpc_get_flags(ep) & QOV_RPC_EPF_INCOMING) qov_rpc_reset(ep);
}

// Hashes the bytes of s with 64-bit FNV-1a, so a given name always yields the same value.
uint64_t fnv1a(const std::string &s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : s) h = (h ^ ch) * 0x100000001b3ull;
  return h;
}

}  // namespace

int FakeMds::impl::listen() {
  lep = qov_rpc_create(&rpc, &kParams, &ops);
  if (!lep) return -ENOMEM;
  qov_rpc_ep_set_priv(lep, this);
  qov_netaddr a;
  QOV_ASSERT(qov_parse_netaddr("127.0.0.1:0", 0, &a) == 0);
  int rc = qov_rpc_listen_ext(lep, &a, 0);
  if (rc == 0) rc = qov_rpc_get_local_addr(lep, &a);
  if (rc < 0) return rc;
  self->port_ = a.port;
  return 0;
}

void FakeMds::impl::close_listener() {
  // Closing the listener leaves accepted connections up, so each incoming one is also reset; this
  // forces clients to reconnect, which Move depends on.
  if (lep) qov_rpc_close(lep);
  lep = nullptr;
  qov_rpc_for_each_ep(&rpc, reset_incoming, nullptr);
}

// The same name and type always give the same handle. The type is not part of the hash, so a name
// gets the same inode whether it is a file or a directory.
mds_fh FakeMds::HandleOf(const std::string &name, uint8_t type) {
  mds_fh fh{};
  uint64_t h = fnv1a(name);
  fh.ino = (h >> 16) | 2;  // never 0 (the root)
  fh.type = type;
  fh.data[0] = 0x40;  // tag: a one-byte kernel handle type follows
  fh.data[1] = 1;
  memcpy(fh.data + 2, &h, 6);
  fh.used = 20;
  return fh;
}

FakeMds::FakeMds(options o) : opts_(std::move(o)) {}

FakeMds::~FakeMds() { Stop(); }

int FakeMds::Start() {
  QOV_ASSERT(!impl_);
  impl_ = new impl;
  impl_->self = this;
  impl_->ops.demux_request = demux;
  int rc = qov_process_alloc_(&impl_->p);
  if (rc == 0) rc = qov_process_start(impl_->p, "fake-mds");
  if (rc == 0)
    rc = impl_->on_loop([&] {
      int r = qov_rpc_init(&impl_->rpc, impl_->p, QOV_RPC_KIND_SERVER);
      if (r < 0) return r;
      impl_->rpc_up = true;
      qov_rpc_set_local_id(&impl_->rpc, opts_.host_id);
      qov_rpc_set_engine_flags(&impl_->rpc, QOV_RPC_EF_NODE_ID);
      qov_rpc_set_cluster_id(&impl_->rpc, tuvo_family_cluster_id);
      r = qov_auth_create_domain(&impl_->auth);
      if (r == 0) r = qov_auth_init_domain(impl_->auth, TUVO_FAMILY_AUTH_WORD);
      if (r < 0) return r;
      qov_rpc_set_auth_domain(&impl_->rpc, impl_->auth);
      discov_create(opts_.cluster.c_str(), "tuvo/mds", 1, impl_->p, &impl_->d);
      return impl_->listen();
    });
  if (rc < 0) Stop();
  return rc;
}

void FakeMds::Stop() {
  if (!impl_) return;
  if (impl_->p && qov_process_is_running(impl_->p)) {
    impl_->on_loop([&] {
      if (impl_->rpc_up) {
        // The listener and incoming connections are closed first so no new request arrives. Held
        // and delayed requests are then freed unanswered, with each timer cancelled synchronously
        // before its message is freed. Only after that is the engine finalized.
        impl_->close_listener();
        for (qov_rpc_msg *m : impl_->held) qov_free_msg(m);
        impl_->held.clear();
        for (auto *d : impl_->delays) {
          del_timer_sync(&d->timer);
          qov_free_msg(d->req);
          delete d;
        }
        impl_->delays.clear();
        qov_rpc_fini(&impl_->rpc);
      }
      discov_destroy(impl_->d);
      return 0;
    });
  }
  qov_auth_destroy_domain(impl_->auth);
  qov_process_free(impl_->p);
  delete impl_;
  impl_ = nullptr;
}

int FakeMds::Register() {
  char fsid[32];
  // Example: fs_id 0x2a gives the tag "fsid:000000000000002a", and the name tag is "fsname:"
  // followed by the share.
  snprintf(fsid, sizeof(fsid), "fsid:%016lx", (unsigned long)opts_.fs_id);
  std::string fsname = "fsname:" + opts_.share;
  return impl_->on_loop([&] {
    discov_svc s;
    discov_svc_init(&s);
    s.name = qov_strdup("mds");
    s.instance_id = qov_strdup(opts_.share.c_str());
    s.host_id = opts_.host_id;
    s.addr = qov_strdup("127.0.0.1");
    s.port = port_;
    s.tag_count = 2;
    s.tags = static_cast<char **>(qov_malloc(2 * sizeof(char *)));
    s.tags[0] = qov_strdup(fsname.c_str());
    s.tags[1] = qov_strdup(fsid);
    int rc = discov_co_register_svc(impl_->d, &s);
    discov_svc_fini(&s);
    if (rc == 0) impl_->registered = true;
    return rc;
  });
}

int FakeMds::Unregister() {
  return impl_->on_loop([&] {
    // The flag is cleared before the call, so a later Move does not publish again even if
    // unregistering fails.
    impl_->registered = false;
    return discov_co_unregister_svc(impl_->d, opts_.share.c_str(), nullptr);
  });
}

// Moves the fake to a new port: existing clients lose their connections, and a registered record
// is published again with the new port.
int FakeMds::Move() {
  int rc = impl_->on_loop([&] {
    impl_->close_listener();
    return impl_->listen();
  });
  if (rc == 0 && impl_->registered) rc = Register();
  return rc;
}

void FakeMds::Push(uint32_t type, std::initializer_list<fake_mds_step> steps) {
  std::lock_guard lk(impl_->mu);
  for (const auto &s : steps) impl_->script[type].push_back(s);
}

void FakeMds::SetDefault(uint32_t type, fake_mds_step step) {
  std::lock_guard lk(impl_->mu);
  impl_->defaults[type] = std::move(step);
}

std::vector<fake_mds_bytes> FakeMds::Requests(uint32_t type) {
  std::lock_guard lk(impl_->mu);
  std::vector<fake_mds_bytes> v;
  for (const auto &m : impl_->got)
    if (type == 0 || fake_mds_get<uint32_t>(m, offsetof(mds_req_hdr, type)) == type) v.push_back(m);
  return v;
}

fake_mds_bytes FakeMds::Last(uint32_t type) {
  std::vector<fake_mds_bytes> v = Requests(type);
  return v.empty() ? fake_mds_bytes{} : v.back();
}

size_t FakeMds::Count(uint32_t type) { return Requests(type).size(); }

// Counts matching requests already recorded, including those that arrived before the call. Returns
// false on timeout; with recording off, only the timeout ends the wait.
bool FakeMds::WaitFor(uint32_t type, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    size_t k = 0;
    for (const auto &m : impl_->got) k += fake_mds_get<uint32_t>(m, offsetof(mds_req_hdr, type)) == type;
    return k >= n;
  });
}

// fn runs under the mutex that demux takes, so it never sees a half-handled request. It must not
// call other members of the fake, because they lock the same mutex.
void FakeMds::Set(const std::function<void(content &)> &fn) {
  std::lock_guard lk(impl_->mu);
  fn(impl_->c);
}

void FakeMds::OnCreate(std::function<void(const mds_fh &)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->on_create = std::move(fn);
}
