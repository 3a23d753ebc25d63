// Requests of the metadata protocol as the metadata server takes them: its
// RPC server and handlers (mds/mds_rpc_server.h, mds/handlers/) serving one
// volume whose tree lies on ext4, on the loop of this process, in private
// mount and network namespaces; each input goes to it as one request frame
// on an authenticated connection.
//
// Input: the request message (its length word and transaction id are set
// here). Handles are the server's own, made from kernel handles: a handle
// whose inode reads 0xf022000000000001 to ...04 stands for the fixture's
// object 1 to 4 ("/f", "/d", "/l", "/d/g") and is replaced by its real
// handle, at 136 and at 168 (the second handle of LINK and RENAME).
// Checks, from the server's contract (mds/mds_rpc_server.h):
//   - a request the server must drop (shorter than the 136-byte header, a
//     type without handler, a length below the type's minimum) gets no
//     reply; every other request gets exactly one, within bounded time;
//   - a reply carries at least the 32-byte header, a status of the
//     protocol, at most the largest message;
//   - the client library, sending the writer call the request stands for
//     (fuzz_mds.h), takes the reply the server built: not refused as
//     malformed.
// ASan sees a handler read outside the request. TEST with the crash opcode
// is not sent: it ends the process by design.
//
// Links: tuvo_fuzz_mds tuvo_fuzz_peers tuvo_mds tuvo_mdscall
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "common/tuvo_mds_proto.h"
#include "devcluster/mdscall/mdscall.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_mds.h"
#include "fuzz/fuzz_rpc_peer.h"
#include "fuzz/fuzz_target.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_rpc_server.h"
#include "mds/testing/mds_test_env.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume/tuvo_volume_mgr.h"

namespace {

constexpr uint64_t kFsId = 0x5eed0000000000f5ull;
constexpr uint64_t kSentinelClient = 0x5e47;
constexpr uint64_t kPlaceholder = 0xf022000000000000ull;
constexpr int kReplyMs = 20000;
const char *const kObjects[] = {"f", "d", "l", "d/g"};

struct server_side {
  std::unique_ptr<MdsExt4Dir> dir;
  tuvo_volume_mgr *mgr = nullptr;
  mds_rpc_server *server = nullptr;
  std::unique_ptr<fuzz_raw_client> conn;
  std::map<uint32_t, uint64_t> min_len;
  std::vector<mds_fh> handles;  // of kObjects
  std::set<std::string> dropped;
  uint64_t xid = 0;
};

server_side &side() {
  static server_side s;
  return s;
}

std::string build(const std::string &type, std::vector<std::string> fields) {
  fields.push_back("fs_id=" + std::to_string(kFsId));
  std::vector<uint8_t> m;
  std::string err;
  if (mdscall_build(type, fields, &m, &err) < 0) fuzz_fail("request %s: %s", type.c_str(), err.c_str());
  return std::string(m.begin(), m.end());
}

// Sends `msg` (its header set) and reads frames until the reply to it; with
// `dropped`, the front must not answer it, and the harness waits for none.
bool send(const std::string &msg_in, fuzz_frame *reply, bool dropped = false) {
  server_side &s = side();
  std::string msg = msg_in, xid(16, '\0');
  uint64_t n = ++s.xid;
  memcpy(&xid[8], &n, 8);
  fuzz_msg_set_header(&msg, fuzz_field<uint32_t>(msg, QOV_RPC_OFF_TYPE), xid);
  fuzz_frame f;
  f.kind = 1;
  f.msg = msg;
  if (!s.conn->send(f)) return false;
  if (dropped) {
    s.dropped.insert(xid);
    return true;
  }
  while (s.conn->read(reply, kReplyMs)) {
    FUZZ_CHECK(!s.dropped.count(reply->xid()), "a request the server must drop was answered");
    if (reply->xid() == xid) return true;
  }
  return false;
}

void make_tree(const std::string &t) {
  bool ok = mkdir(t.c_str(), 0777) == 0 && mkdir((t + "/d").c_str(), 0755) == 0 &&
            fuzz_write_file(t + "/f", "the contents of f") == 0 && fuzz_write_file(t + "/d/g", "g") == 0 &&
            symlink("f", (t + "/l").c_str()) == 0 && lsetxattr((t + "/f").c_str(), "user.tuvo.a", "va", 2, 0) == 0;
  if (!ok) fuzz_fail("cannot make the volume's tree in %s", t.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_isolated();
  mds_test_ns_status() = 0;  // entered: an ext4 image may be mounted
  fuzz_use_cluster_key();
  fuzz_loop(8);
  server_side &s = side();
  s.dir = std::make_unique<MdsExt4Dir>();
  if (s.dir->fd() < 0) fuzz_fail("no ext4 directory");
  const std::string tree = s.dir->path() + "/t";
  make_tree(tree);

  tuvo_volume *vol = nullptr;
  tuvo_volume_params prm = {"fuzzvol", kFsId, false, {0, 0}};
  if (tuvo_volume_mgr_create(&s.mgr) < 0 || tuvo_volume_create(&prm, &vol) < 0) fuzz_fail("no volume");
  vol->tree_fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (vol->tree_fd < 0 || fstat(vol->tree_fd, &st) < 0) fuzz_fail("cannot open the tree");
  vol->tree_dev = st.st_dev;
  vol->tree_ino = st.st_ino;
  tuvo_volume_update_flags(vol, 0, TUVO_VOLUME_RECOVERY_PENDING);
  if (tuvo_volume_mgr_add_volume(s.mgr, vol) < 0) fuzz_fail("volume not added");

  const mds_handler_desc *list = nullptr;
  int count = 0;
  mds_get_handlers(&list, &count);
  for (int i = 0; i < count; i++) s.min_len[list[i].type] = list[i].min_len;
  qov_netaddr at{};
  qov_parse_netaddr("127.0.0.1:0", 0, &at);
  mds_rpc_limits limits = {1000, 900};
  if (fuzz_run_co([&] {
        return mds_rpc_server_co_create(&at, 0x1001, list, count, s.mgr, &limits, fuzz_loop(), nullptr, &s.server);
      }) < 0)
    fuzz_fail("no metadata server");
  fuzz_in_loop([&] { mds_rpc_service_get_addr(s.server, &at); });
  fuzz_rpc_family fam = fuzz_family_mds_ds();
  s.conn = std::make_unique<fuzz_raw_client>(at, &fam);
  if (!s.conn->ok()) fuzz_fail("no connection to the metadata server");

  // The sentinel's client registered; the fixture's handles looked up.
  fuzz_frame r;
  if (!send(build("noop", {"client_id=" + std::to_string(kSentinelClient), "flags=1"}), &r))
    fuzz_fail("no answer to the sentinel's registration");
  for (const char *name : kObjects) {
    if (!send(build("lookup", {"client_id=" + std::to_string(kSentinelClient), "fh=root", std::string("path=/") + name}),
              &r) ||
        fuzz_field<uint32_t>(r.msg, offsetof(mds_resp_hdr, status)) != MDS_OK)
      fuzz_fail("cannot look up /%s", name);
    s.handles.push_back(fuzz_field<mds_fh>(r.msg, offsetof(mds_lookup_reply, fh)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  server_side &s = side();
  std::string msg = fuzz_input_msg(data, size);
  const uint32_t type = fuzz_field<uint32_t>(msg, QOV_RPC_OFF_TYPE);
  if (type == MDS_TEST_REQ && fuzz_field<uint32_t>(msg, offsetof(mds_test_req, opcode)) == MDS_TEST_CRASH) return 0;
  for (size_t off : {size_t(MDS_REQ_HDR_SIZE), size_t(MDS_REQ_HDR_SIZE + MDS_FH_SIZE)}) {
    uint64_t ino = fuzz_field<uint64_t>(msg, off);
    if (ino > kPlaceholder && ino <= kPlaceholder + s.handles.size() && off + MDS_FH_SIZE <= msg.size())
      memcpy(&msg[off], &s.handles[ino - kPlaceholder - 1], MDS_FH_SIZE);
  }

  auto it = s.min_len.find(type);
  bool dropped = msg.size() < MDS_REQ_HDR_SIZE || it == s.min_len.end() || msg.size() < it->second;
  fuzz_frame reply;
  if (dropped) {
    FUZZ_CHECK(send(msg, &reply, true), "the metadata server closed the connection");
    // The server decides on a request before it reads the next: an answer
    // to the dropped one would come before the sentinel's, or show later.
    FUZZ_CHECK(send(build("noop", {"client_id=" + std::to_string(kSentinelClient)}), &reply),
               "the metadata server stopped answering after a request it drops");
    return 0;
  }
  FUZZ_CHECK(send(msg, &reply), "a request the server takes got no reply");
  FUZZ_CHECK(reply.kind == 2 || reply.kind == 3, "reply frame of kind %u", reply.kind);
  if (reply.kind != 2) return 0;
  FUZZ_CHECK(reply.msg.size() >= MDS_RESP_HDR_SIZE && reply.msg.size() <= MDS_MAX_MSG_SIZE, "reply of %zu bytes",
             reply.msg.size());
  uint32_t status = fuzz_field<uint32_t>(reply.msg, offsetof(mds_resp_hdr, status));
  FUZZ_CHECK(status <= MDS_STATUS_MAX, "reply status %u", status);
  fuzz_mds_outcome o = fuzz_mds_call_answered(msg, reply.msg);
  FUZZ_CHECK(!o.refused, "the client refuses the reply (type %u, status %u, %zu bytes)", type, status,
             reply.msg.size());
  return 0;
}

// Requests as the metadata server's tests build them (tuvo-mds-call's
// builder), on the fixture's objects (placeholder handles, see above).
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto ph = [](int k) {
    mds_fh fh{};
    fh.ino = kPlaceholder + uint64_t(k);
    std::string hex;
    const auto *b = reinterpret_cast<const uint8_t *>(&fh);
    for (size_t i = 0; i < sizeof fh; i++) {
      char x[3];
      snprintf(x, sizeof x, "%02x", b[i]);
      hex += x;
    }
    return "fh=" + hex;
  };
  const std::string reg = "flags=1", cid = "client_id=" + std::to_string(kSentinelClient);
  struct req {
    const char *name, *type;
    std::vector<std::string> fields;
  };
  const req reqs[] = {
      {"noop", "noop", {cid}},
      {"register", "noop", {"client_id=77", reg}},
      {"lookup", "lookup", {cid, "fh=root", "path=/d/g"}},
      {"lookup-rel", "lookup", {cid, ph(2), "path=g"}},
      {"readdir", "readdir", {cid, ph(2), "cookie=0", "max=4096"}},
      {"readdir-root", "readdir", {cid, "fh=root"}},
      {"readlink", "read_link", {cid, ph(3)}},
      {"getattr", "get_attr", {cid, ph(1)}},
      {"setattr", "set_attr", {cid, ph(1), "set_mask=1", "set_mode=0640"}},
      {"fsinfo", "get_fs_info", {cid}},
      {"vdiskmap", "get_vdisk_map", {cid}},
      {"report", "report_vdisk", {cid, "report=1:0:81"}},
      {"listxattrs", "list_xattrs", {cid, ph(1), "max=4096"}},
      {"getxattr", "get_xattr", {cid, ph(1), "name=a", "max=100"}},
      {"setxattr", "set_xattr", {cid, ph(1), "name=b", "value=vb", "mode=0"}},
      {"rmxattr", "rm_xattr", {cid, ph(1), "name=b"}},
      {"create", "create", {cid, "fh=root", "name=n", "set_mask=1", "set_mode=0644"}},
      {"rename", "rename", {cid, "fh=root", "name=f", "fh2=" + ph(2).substr(3), "name2=h"}},
      {"test", "test", {cid, "opcode=1"}},
      {"sync", "sync", {cid, ph(1)}},
  };
  for (const req &r : reqs) out->push_back({r.name, build(r.type, r.fields)});
}
