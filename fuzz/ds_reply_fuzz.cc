// Replies of the data-server protocol as the client reads them: the call
// engine (common/tuvo_ds_client.h) sends the writer call a request stands
// for to a fake data server, which answers with the input's bytes.
//
// Input: u16 length of the request message, the request (it picks the
// writer and its arguments, fuzz_ds.h), then the reply after its transport
// header (status word first).
// Checks: every call ends, done or failed (C2); what a done call filled in
// lies within the buffers its request announced and is the reply's own
// bytes (fuzz_ds.cc); ASan sees any read past the reply.
//
// Links: tuvo_fuzz_peers tuvo_ds_call
#include "common/tuvo_ds_proto.h"
#include "devcluster/ds_call/ds_call.h"
#include "fuzz/fuzz_ds.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "qov_rpc/rpc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_init_isolated(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_exchange x = fuzz_input_exchange(data, size);
  fuzz_ds_call_answered(x.request, x.reply);
  return 0;
}

// Requests as tuvo-ds-call builds them (the tests' builder), each with the
// reply the data server gives on success.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto body = [](uint32_t status, uint32_t size, std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    std::string b(size > QOV_RPC_HDR_SIZE ? size - QOV_RPC_HDR_SIZE : 0, '\0');
    for (size_t i = 48; i < b.size(); i++) b[i] = char('a' + i % 26);  // data areas
    memcpy(&b[DS_OFF_STATUS - QOV_RPC_HDR_SIZE], &status, 4);
    for (auto [off, v] : words)
      if (off + 4 <= size) memcpy(&b[off - QOV_RPC_HDR_SIZE], &v, 4);
    return b;
  };
  struct seed {
    const char *name;
    std::vector<std::string> args;
    std::string reply;
  };
  const std::string files = "vdisk=0xa1";
  const seed seeds[] = {
      {"noop", {"noop"}, body(0, 32, {})},
      {"read", {"read", files, "file=7", "offset=0", "length=100"},
       body(0, DS_READ_REPLY_HDR + 100, {{DS_READ_REPLY_OFF_COUNT, 100}, {DS_READ_REPLY_OFF_FLAGS, 1}})},
      {"read-fail", {"read", files, "file=7", "length=100"}, body(8, DS_READ_FAIL_SIZE, {})},
      {"write", {"write", files, "file=7", "data=hello"}, body(0, DS_WRITE_REPLY_SIZE, {{DS_WRITE_REPLY_OFF_WRITTEN, 5}})},
      {"commit", {"commit", files, "file=7"}, body(0, DS_COMMIT_REPLY_SIZE, {})},
      {"getattr", {"getattr", files, "file=7"}, body(0, DS_GETATTR_REPLY_SIZE, {})},
      {"setattr", {"setattr", files, "file=7", "mask=1", "mode=0644"}, body(0, DS_SETATTR_REPLY_SIZE, {})},
      {"create", {"create", files, "file=7", "ino=7"}, body(0, DS_CREATE_REPLY_SIZE, {{DS_CREATE_REPLY_OFF_CREATED, 1}})},
      {"usage", {"usage", "vdisk=0xa1"}, body(0, DS_USAGE_REPLY_SIZE, {})},
      {"replicate", {"replicate", "vdisk=0xa1", "limit=240"},
       body(0, DS_REPLICATE_REPLY_HDR + 2 * DS_REPLICATED_CHANGE_SIZE, {{DS_REPLICATE_REPLY_OFF_COUNT, 2}})},
      {"recovery", {"recovery", "vdisk=0xa1", "data=chunk"}, body(0, 32, {})},
      {"modrange", {"modrange", files, "file=7", "op=1", "length=4096"}, body(0, 32, {})},
      {"getxattr", {"getxattr", files, "file=7", "limit=64", "name=user.a"},
       body(0, DS_GETXATTR_REPLY_HDR + 6, {{DS_GETXATTR_REPLY_OFF_LEN, 6}})},
      {"getxattr-range", {"getxattr", files, "file=7", "limit=44", "name=user.a"},
       body(15, DS_GETXATTR_REPLY_HDR, {{DS_GETXATTR_REPLY_OFF_LEN, 60}})},
      {"listxattrs", {"listxattrs", files, "file=7"}, std::string(8, '\0') + std::string("a\0bc\0", 5)},
      {"setxattr", {"setxattr", files, "file=7", "name=user.a", "value=v"}, body(0, 32, {})},
      {"removexattr", {"removexattr", files, "file=7", "name=user.a"}, body(0, 32, {})},
      {"remove", {"remove", files, "file=7"}, body(0, 32, {})},
      {"mount", {"mount", "ids=a1,a2"}, body(0, 32, {})},
      {"epoch-unknown", {"getattr", files, "file=7"}, body(1, 32, {})},
  };
  for (const seed &s : seeds) {
    std::vector<uint8_t> msg;
    std::string err;
    if (ds_call_build(s.args, &msg, &err) < 0) fuzz_fail("seed %s: %s", s.name, err.c_str());
    out->push_back({s.name, fuzz_exchange_seed(std::string(msg.begin(), msg.end()), s.reply)});
  }
}
