// Requests of the data-server protocol as the data server takes them: the
// daemon's services (ds/ds_service.h: vDisk manager, request front, the
// handlers of ds/handlers/) on the loop of this process, in private mount
// and network namespaces, with one data vDisk mounted through the host's
// hooks; each input goes to it as one request frame on an authenticated
// connection.
//
// Input: the request message (its length word and transaction id are set
// here; every other byte is the input's).
// Checks, from the front's contract (ds/ds_rpc_server.h):
//   - a request the front must drop (shorter than the common header, a
//     type without handler, a length below the type's minimum) gets no
//     reply; every other request gets exactly one (A2), within bounded
//     time;
//   - a reply is a well-formed reply: at least the 32-byte header, a status
//     of the protocol, at most the largest message (H2);
//   - the client's call engine, sending the writer call the request stands
//     for (fuzz_ds.h), takes the reply the server built: no protocol error.
// ASan sees a handler read outside the request. Two test requests are not
// sent: TEST with the crash opcode ends the process and the one that
// disables replication changes it for every later input; a REPLICATE waits
// at most 20 ms here, the real limit being a minute.
//
// Links: tuvo_fuzz_peers tuvo_ds_handlers tuvo_ds tuvo_ds_call
// Also compiles: ds/ds_service.cc ds/ds_config.cc
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>

#include "common/tuvo_ds_proto.h"
#include "devcluster/ds_call/ds_call.h"
#include "ds/ds_rpc_server.h"
#include "ds/ds_service.h"
#include "ds/ds_vdisk_control.h"
#include "ds/ds_vdisk_mgr.h"
#include "ds/handlers/ds_handlers.h"
#include "fuzz/fuzz_ds.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_rpc_peer.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr uint64_t kVdisk = 0xa1;
constexpr uint64_t kSentinelClient = 0x5e47;
constexpr int kReplyMs = 20000;
constexpr uint32_t kMaxReplicateWaitMs = 20;
// Inputs between restarts of the services: the vDisks the inputs mounted
// and the files they made go with a restart.
constexpr unsigned kRestartEvery = 2000;

struct server_side {
  std::set<std::string> dropped;  // transaction ids the front must never answer
  ds_config cfg;
  ds_service svc;
  std::unique_ptr<fuzz_raw_client> conn;
  std::map<uint32_t, uint64_t> min_len;  // the front's table: type -> shortest length
  uint64_t xid = 0;
  unsigned inputs = 0;
};

server_side &side() {
  static server_side s;
  return s;
}

std::string next_xid() {
  uint64_t n = ++side().xid;
  std::string x(16, '\0');
  memcpy(&x[8], &n, 8);
  return x;
}

std::string build(const std::vector<std::string> &args) {
  std::vector<uint8_t> m;
  std::string err;
  if (ds_call_build(args, &m, &err) < 0) fuzz_fail("request %s: %s", args[0].c_str(), err.c_str());
  return std::string(m.begin(), m.end());
}

// Sends `msg` (its header set) and reads frames until the reply to it.
bool call(const std::string &msg_in, fuzz_frame *reply) {
  server_side &s = side();
  std::string msg = msg_in, xid = next_xid();
  uint32_t type = 0;
  memcpy(&type, msg.data() + QOV_RPC_OFF_TYPE, 4);
  fuzz_msg_set_header(&msg, type, xid);
  fuzz_frame f;
  f.kind = 1;
  f.msg = msg;
  if (!s.conn->send(f)) return false;
  while (s.conn->read(reply, kReplyMs)) {
    FUZZ_CHECK(!s.dropped.count(reply->xid()), "a request the front must drop was answered");
    if (reply->xid() == xid) return true;
  }
  return false;
}

// Pulls and acknowledges the changes queued on the fixture's vDisk, as its
// metadata server does: an unmount or a shutdown waits until none is left
// (up to 10 s).
void pull_changes() {
  uint64_t cookie = 0;
  for (int i = 0; i < 2; i++) {
    fuzz_frame r;
    std::string req = build({"replicate", "vdisk=0xa1", "wait=0", "limit=1000000",
                             "cookie=" + std::to_string(cookie), "client=" + std::to_string(kSentinelClient)});
    FUZZ_CHECK(call(req, &r), "no reply to the pull of changes");
    if (fuzz_field<uint32_t>(r.msg, DS_OFF_STATUS) != 0 || fuzz_field<uint32_t>(r.msg, DS_REPLICATE_REPLY_OFF_COUNT) == 0) return;
    cookie = fuzz_field<uint64_t>(r.msg, DS_REPLICATE_REPLY_OFF_COOKIE);
  }
}

void write_hook(const std::string &path, const std::string &body) {
  if (fuzz_write_file(path, "#!/bin/sh\n" + body) < 0 || chmod(path.c_str(), 0755) != 0) fuzz_fail("hook %s", path.c_str());
}

void start() {
  server_side &s = side();
  int rc = fuzz_run_co([&] {
    s.svc = ds_service{};
    s.svc.cfg = &s.cfg;
    s.svc.p = fuzz_loop();
    int r = ds_service_co_init(&s.svc);
    return r < 0 ? r : ds_vdisk_mgr_co_mount_vdisk(s.svc.vdisk_mgr, kVdisk);
  });
  if (rc < 0) fuzz_fail("the data server does not start: %d", rc);
  qov_netaddr at = {};
  fuzz_in_loop([&] { at = ds_rpc_server_addr(s.svc.rpc); });
  fuzz_rpc_family fam = fuzz_family_mds_ds();
  s.conn = std::make_unique<fuzz_raw_client>(at, &fam);
  if (!s.conn->ok()) fuzz_fail("no connection to the data server");
  // The sentinel's client, registered; space limits, as a metadata server
  // sets them; a file with data and an attribute.
  const std::string sentinel = std::to_string(kSentinelClient);
  for (auto args : std::vector<std::vector<std::string>>{
           {"noop", "client=" + sentinel},
           {"usage", "vdisk=0xa1", "soft=1000000", "hard=2000000", "set=1"},
           {"create", "vdisk=0xa1", "file=7", "ino=7", "mask=0xf", "mode=0640", "nlink=1", "set_uid=7", "set_gid=8"},
           {"write", "vdisk=0xa1", "file=7", "offset=0", "data=fill:9000"},
           {"setxattr", "vdisk=0xa1", "file=7", "name=user.a", "value=v"}}) {
    fuzz_frame r;
    if (!call(build(args), &r)) fuzz_fail("set-up request %s got no reply", args[0].c_str());
  }
}

void stop() {
  server_side &s = side();
  pull_changes();
  s.conn.reset();
  s.dropped.clear();
  fuzz_run_co([&] {
    // No metadata server pulls the queued changes: the drain of a
    // shutdown would wait for them in vain.
    ds_vdisk_mgr_disable_replication(s.svc.vdisk_mgr);
    ds_service_co_fini(&s.svc);
    return 0;
  });
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(DS_VDISK_MOUNT_DIR, ec))
    std::filesystem::remove_all(e.path(), ec);
}

// The fixture's vDisk mounted again when an input unmounted it.
void keep_vdisk() {
  server_side &s = side();
  fuzz_run_co([&] {
    ds_vdisk *v = ds_vdisk_mgr_get_vdisk(s.svc.vdisk_mgr, kVdisk);
    if (v) {
      ds_vdisk_mgr_put_vdisk(v);
      return 0;
    }
    return ds_vdisk_mgr_co_mount_vdisk(s.svc.vdisk_mgr, kVdisk);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_isolated();
  // The hosts' run directory and vDisk mounts, private to this process.
  fuzz_mount_tmpfs("/run");
  fuzz_mount_tmpfs("/mnt");
  std::filesystem::create_directories(DS_SCRIPTS_DIR);
  std::filesystem::create_directories(DS_VDISK_MOUNT_DIR);
  // Mounting makes the mount point and its marker. A vDisk an input mounts
  // counts as pre-heated: its 65536 data directories would take a second
  // and most of the memory of a run each.
  const std::string mp = std::string(DS_VDISK_MOUNT_DIR) + "/$VDISK_ID";
  char fixture[17];
  snprintf(fixture, sizeof fixture, "%016lx", (unsigned long)kVdisk);
  write_hook(std::string(DS_SCRIPTS_DIR) + "/" DS_MOUNT_HOOK,
             "mkdir -p \"" + mp + "\" && printf 1 >\"" + mp + "/.mounted\" || exit 1\n[ \"$VDISK_ID\" = " +
                 fixture + " ] || { mkdir -p -m 0700 \"" + mp + "/ds\" && mkdir -p \"" + mp +
                 "/ds/control\" && : >\"" + mp + "/ds/control/" DS_PREHEATED_FILE "\"; }\n");
  // Unmounting keeps what the vDisk holds, as an image does.
  write_hook(std::string(DS_SCRIPTS_DIR) + "/" DS_UMOUNT_HOOK, "exit 0\n");
  fuzz_use_cluster_key();
  fuzz_loop(8);
  server_side &s = side();
  ds_config_init(&s.cfg);
  ds_config_merge_defaults(&s.cfg);
  qov_parse_netaddr("127.0.0.1:0", 0, &s.cfg.listen);
  s.cfg.local_host_id = 0xd5;
  const ds_handler_desc *list = nullptr;
  uint32_t count = 0;
  ds_get_handlers(&list, &count);
  for (uint32_t i = 0; i < count; i++) s.min_len[list[i].type] = list[i].min_length;
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  server_side &s = side();
  std::string msg = fuzz_input_msg(data, size);
  const uint32_t type = fuzz_field<uint32_t>(msg, QOV_RPC_OFF_TYPE);
  if (type == DS_TEST && msg.size() >= DS_TEST_OFF_OP + 4 &&
      (fuzz_field<uint32_t>(msg, DS_TEST_OFF_OP) == DS_TEST_CRASH ||
       fuzz_field<uint32_t>(msg, DS_TEST_OFF_OP) == DS_TEST_DISABLE_REPLICATION))
    return 0;
  if (type == DS_REPLICATE && msg.size() >= DS_REPLICATE_OFF_WAIT + 4) {
    uint32_t wait = std::min(fuzz_field<uint32_t>(msg, DS_REPLICATE_OFF_WAIT), kMaxReplicateWaitMs);
    memcpy(&msg[DS_REPLICATE_OFF_WAIT], &wait, 4);
  }
  if (++s.inputs % kRestartEvery == 0) {
    stop();
    start();
  }

  auto it = s.min_len.find(type);
  bool dropped = msg.size() < DS_REQ_HDR_SIZE || it == s.min_len.end() || msg.size() < it->second;
  fuzz_frame reply;
  if (dropped) {
    std::string xid = next_xid(), m = msg;
    fuzz_msg_set_header(&m, type, xid);
    fuzz_frame f;
    f.kind = 1;
    f.msg = m;
    FUZZ_CHECK(s.conn->send(f), "the data server closed the connection");
    s.dropped.insert(xid);
    // The front decides on a request before it reads the next: an answer
    // to the dropped one would come before the sentinel's, or show later.
    FUZZ_CHECK(call(build({"noop", "client=" + std::to_string(kSentinelClient)}), &reply),
               "the data server stopped answering after a request it drops");
    keep_vdisk();
    pull_changes();
    return 0;
  }
  FUZZ_CHECK(call(msg, &reply), "a request the front takes got no reply");
  FUZZ_CHECK(reply.kind == 2 || reply.kind == 3, "reply frame of kind %u", reply.kind);
  if (reply.kind == 2) {
    FUZZ_CHECK(reply.msg.size() >= DS_REPLY_HDR_SIZE && reply.msg.size() <= DS_MAX_MSG_SIZE, "reply of %zu bytes",
               reply.msg.size());
    uint32_t status = fuzz_field<uint32_t>(reply.msg, DS_OFF_STATUS);
    FUZZ_CHECK(status <= DS_STATUS_MAX, "reply status %u", status);
    fuzz_ds_outcome o = fuzz_ds_call_answered(msg, reply.msg);
    FUZZ_CHECK(!o.run || !fuzz_ds_is_proto_error(o.result),
               "the client cannot take the reply (type %u, status %u, %zu bytes)", type, status, reply.msg.size());
  }
  keep_vdisk();
  pull_changes();
  return 0;
}

// The services stopped: a recovery an input started waits for a metadata
// server's snapshot until its vDisk goes.
void fuzz_teardown() { stop(); }

// Requests as tuvo-ds-call builds them for the data server's tests, on the
// fixture's vDisk and file.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  const std::string v = "vdisk=0xa1", f = "file=7";
  const std::vector<std::vector<std::string>> requests = {
      {"noop"},
      {"read", v, f, "offset=100", "length=4096"},
      {"write", v, f, "offset=8000", "data=fill:700", "sync=1"},
      {"commit", v, f},
      {"getattr", v, f},
      {"setattr", v, f, "mask=0x10", "fsize=5000"},
      {"create", v, "file=8", "ino=8", "mask=0xf", "mode=0640", "nlink=1", "set_uid=7", "set_gid=8"},
      {"usage", v, "soft=1000", "hard=2000", "set=1"},
      {"replicate", v, "limit=1000", "wait=0"},
      {"recovery", v, "ticket=1", "data=hex:00", "eod=1"},
      {"test", "op=3"},
      {"modrange", v, f, "op=1", "offset=0", "length=65536"},
      {"getxattr", v, f, "limit=100", "name=user.a"},
      {"listxattrs", v, f, "limit=4096"},
      {"setxattr", v, f, "name=user.b", "value=value", "xflags=1"},
      {"removexattr", v, f, "name=user.a"},
      {"remove", v, "file=8"},
      {"mount", "ids=b2"},
      {"unmount", "ids=b2"},
  };
  for (const auto &r : requests) out->push_back({r[0], build(r)});
}
