// Replies of the metadata protocol as the client library reads them: the
// request writers and reply handlers of client/tuvo_mds_client_ops.h, each
// call answered by the tests' scripted metadata server with the input's
// bytes (fuzz_mds.h).
//
// Input: u16 length of the request message (it picks the writer and its
// arguments), the request, then the reply after its transport header
// (status word first).
// Checks: every call returns (0 or -errno); what a call filled in lies
// within the caller's buffers and is the reply's own bytes (fuzz_mds.cc);
// ASan sees any read past the reply.
//
// Links: tuvo_fuzz_mds tuvo_mdscall
#include "common/tuvo_mds_proto.h"
#include "devcluster/mdscall/mdscall.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_mds.h"
#include "fuzz/fuzz_target.h"
#include "qov_rpc/rpc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_init_isolated(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_exchange x = fuzz_input_exchange(data, size);
  fuzz_mds_call_answered(x.request, x.reply);
  return 0;
}

// Requests as tuvo-mds-call builds them, each with a reply of the size a
// server sends on success (or failure), its counts and names in place.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto reply = [](uint32_t status, size_t size, std::initializer_list<std::pair<size_t, uint32_t>> words,
                  const std::string &tail = "") {
    std::string b(size > QOV_RPC_HDR_SIZE ? size - QOV_RPC_HDR_SIZE : 0, '\0');
    memcpy(&b[0], &status, 4);
    for (auto [off, v] : words) memcpy(&b[off - QOV_RPC_HDR_SIZE], &v, 4);
    return b + tail;
  };
  // One READDIR entry named "a", its name right after the entry.
  const uint32_t name_off = MDS_READDIR_HEAD_SIZE + MDS_READDIR_ENTRY_SIZE;
  struct seed {
    const char *name, *type;
    std::vector<std::string> fields;
    std::string reply;
  };
  const seed seeds[] = {
      {"noop", "noop", {}, reply(0, 32, {})},
      {"lookup", "lookup", {"fh=root", "path=/a"}, reply(0, MDS_LOOKUP_REPLY_SIZE, {})},
      {"lookup-missing", "lookup", {"fh=root", "path=/a"}, reply(8, MDS_POST_OP_REPLY_SIZE, {})},
      {"readdir", "readdir", {"fh=root"},
       reply(0, name_off, {{offsetof(mds_readdir_reply, count), 1}, {MDS_READDIR_HEAD_SIZE + 152, name_off}},
             std::string("a\0", 2))},
      {"readlink", "read_link", {"fh=root"}, reply(0, MDS_READLINK_TARGET_OFF, {}, std::string("target\0", 7))},
      {"getattr", "get_attr", {"fh=root"}, reply(0, MDS_GETATTR_REPLY_SIZE, {})},
      {"setattr", "set_attr", {"fh=root", "set_mask=1", "set_mode=0600"}, reply(0, MDS_WCC_REPLY_SIZE, {})},
      {"create", "create", {"fh=root", "name=n"}, reply(0, MDS_CREATE_REPLY_SIZE, {})},
      {"mkdir", "mkdir", {"fh=root", "name=n"}, reply(0, MDS_MKDIR_REPLY_SIZE, {})},
      {"link", "link", {"fh=root", "fh2=" + std::string(64, '0'), "name=n"}, reply(0, MDS_LINK_REPLY_SIZE, {})},
      {"rename", "rename", {"fh=root", "name=a", "name2=b"}, reply(0, MDS_RENAME_REPLY_SIZE, {})},
      {"remove", "remove", {"fh=root", "name=a"}, reply(0, MDS_WCC_REPLY_SIZE, {})},
      {"fsinfo", "get_fs_info", {}, reply(0, MDS_FS_INFO_REPLY_SIZE, {})},
      {"vdiskmap", "get_vdisk_map", {},
       reply(0, MDS_VDISK_MAP_HEAD_SIZE + 2 * MDS_VDISK_MAP_ENTRY_SIZE, {{offsetof(mds_vdisk_map_reply, count), 2}})},
      {"listxattrs", "list_xattrs", {"fh=root"}, reply(0, 32, {}, std::string("a\0bc\0", 5))},
      {"getxattr", "get_xattr", {"fh=root", "name=a", "max=64"}, reply(0, 32, {}, "value")},
      {"getxattr-big", "get_xattr", {"fh=root", "name=a", "max=40"}, reply(14, MDS_XATTR_SIZE_REPLY_SIZE, {{32, 900}})},
      {"setxattr", "set_xattr", {"fh=root", "name=a", "value=v"}, reply(0, 32, {})},
      {"rmxattr", "rm_xattr", {"fh=root", "name=a"}, reply(0, 32, {})},
      {"report", "report_vdisk", {"report=1:0:81"}, reply(0, 32, {})},
      {"epoch-unknown", "get_attr", {"fh=root"}, reply(1, 32, {})},
  };
  for (const seed &s : seeds) {
    std::vector<uint8_t> msg;
    std::string err;
    if (mdscall_build(s.type, s.fields, &msg, &err) < 0) fuzz_fail("seed %s: %s", s.name, err.c_str());
    out->push_back({s.name, fuzz_exchange_seed(std::string(msg.begin(), msg.end()), s.reply)});
  }
}
