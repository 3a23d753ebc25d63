// The stand-in key-value store's side of the cluster key-value message:
// requests parsed as its server parses them (kv_parse_request), run on a
// store in memory (kv_store exec and watch, as kv_server does), and each
// reply encoded (kv_encode_reply) and read back with the clients' walk
// (discovery/kvstore_msg.h).
//
// Input: requests one after the other, each a 16-bit length and the whole
// message, on one store (so puts are seen by the gets and ranges after).
// Checks: every reply the store builds parses into exactly its items; no
// reply that carries stored values is larger than the request accepts, and
// no reply of a put, delete or keepalive larger than the request; the
// store generation never goes back, the watch floor stays at or below it,
// and no item carries a generation above it.
//
// Links: tuvo_kvstore_core
#include "devcluster/kvstore/kv_store.h"
#include "discovery/kvstore_msg.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "qov_rpc/rpc.h"

namespace {

void check_reply(const kv_request &rq, uint32_t req_size, const kv_reply &rep) {
  std::vector<uint8_t> body = kv_encode_reply(rq.op, rep);
  uint64_t size = QOV_RPC_HDR_SIZE + body.size();
  FUZZ_CHECK(size == kv_reply_size(rep.items), "encoded %lu bytes, size says %lu", (unsigned long)size,
             (unsigned long)kv_reply_size(rep.items));
  // The limit is the sender's largest message: replies that carry stored
  // values keep to it; those of puts, deletes and keepalives carry only the
  // request's keys, so they are never larger than the request the sender
  // sent.
  uint32_t limit = rq.max_reply == 0 ? KV_SERVER_MAX_REPLY : std::min(rq.max_reply, KV_SERVER_MAX_REPLY);
  if (rq.op == KVSTORE_OP_PUT || rq.op == KVSTORE_OP_DELETE || rq.op == KVSTORE_OP_KEEPALIVE) limit = req_size;
  FUZZ_CHECK(size <= limit, "reply of %lu bytes to a request that takes %u", (unsigned long)size, limit);
  qov_rpc_msg *m = qov_rpc_alloc_input_msg(uint32_t(size));
  memcpy(static_cast<uint8_t *>(m->buf) + QOV_RPC_HDR_SIZE, body.data(), body.size());
  FUZZ_CHECK(kvstore_msg_reply_ok(m), "reply header refused");
  FUZZ_CHECK(kvstore_msg_get_flags(m) == rep.flags && kvstore_msg_get_stor_gen(m) == rep.stor_gen,
             "reply header fields differ");
  size_t i = 0;
  for (auto *it = kvstore_msg_get_first_item(m); it; it = kvstore_msg_get_next_item(m, it), i++) {
    FUZZ_CHECK(i < rep.items.size(), "the walk finds more items than were encoded");
    uint32_t ks = 0, vs = 0;
    const char *k = kvstore_msg_get_key(it, &ks);
    const char *v = kvstore_msg_get_value(it, &vs);
    const kv_out_item &o = rep.items[i];
    FUZZ_CHECK(std::string(k, ks) == o.key && std::string(v, vs) == o.value && kvstore_msg_item_gen(it) == o.gen &&
                   kvstore_msg_item_flags(it) == o.flags,
               "item %zu reads back different", i);
  }
  FUZZ_CHECK(i == rep.items.size(), "the walk finds %zu of %zu items", i, rep.items.size());
  qov_free_msg(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  kv_store store("");
  FUZZ_CHECK(store.load() == 0, "a store in memory does not load");
  while (in.left()) {
    std::string msg = in.chunk();
    // The server takes the message as the engine delivers it: at least the
    // transport header, contiguous.
    if (msg.size() < QOV_RPC_HDR_SIZE) msg.resize(QOV_RPC_HDR_SIZE);
    std::vector<uint8_t> bytes(msg.begin(), msg.end());
    kv_request rq;
    uint32_t st = kv_parse_request(bytes.data(), uint32_t(bytes.size()), &rq);
    if (st) {
      FUZZ_CHECK(st == KVSTORE_S_INVALID, "parse status %u", st);
      continue;
    }
    uint64_t before = store.generation();
    kv_reply rep;
    bool answered = true;
    if (rq.op == KVSTORE_OP_WATCH)  // no change to report: held, unless it must not wait
      answered = store.watch(rq, &rep) || (rq.flags & KVSTORE_F_NO_WAIT);
    else
      store.exec(rq, &rep);
    FUZZ_CHECK(store.generation() >= before, "the generation went back");
    FUZZ_CHECK(store.floor() <= store.generation(), "the floor passed the generation");
    if (answered && rep.status == 0) check_reply(rq, uint32_t(bytes.size()), rep);
  }
  for (const auto &[key, e] : store.entries())
    FUZZ_CHECK(e.gen <= store.generation(), "an item above the store generation");
  return 0;
}

// Requests as discovery builds them (kvstore_msg_alloc): puts of records,
// a conditional put, gets, range reads and watches after them, deletes.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto msg = [](uint32_t op, uint64_t gen, uint64_t ttl, uint32_t flags, const std::string &key,
                const std::string &value, uint64_t stor_gen = 0) {
    qov_rpc_msg *m = kvstore_msg_alloc(nullptr, op, gen, ttl, flags, key.data(), uint32_t(key.size()), value.data(),
                                       uint32_t(value.size()));
    if (stor_gen) kvstore_msg_set_stor_gen(m, stor_gen);
    uint32_t size = m->size;
    memcpy(m->buf, &size, 4);
    std::string s(static_cast<const char *>(m->buf), size);
    qov_free_msg(m);
    std::string chunk;
    fuzz_put_chunk(&chunk, s);
    return chunk;
  };
  const std::string k1 = "/discov/services/tuvo/mds/share1", k2 = "/discov/services/tuvo/mds/share2";
  const std::string v = R"({"name":"tuvo-mds","host_id":"0000000000000051","tags":[],"addr":"198.18.0.2","port":4100})";
  std::string puts = msg(KVSTORE_OP_PUT, 1, 0, KVSTORE_F_GEN_CHECK, k1, v) + msg(KVSTORE_OP_PUT, 0, 30, 0, k2, v);
  out->push_back({"put-get", puts + msg(KVSTORE_OP_GET, 0, 0, 0, k1, "")});
  out->push_back({"put-range", puts + msg(KVSTORE_OP_GETRANGE, 0, 0, 0, "/discov/services/tuvo/mds/0", "") +
                                   msg(KVSTORE_OP_GETRANGE, 0, 0, KVSTORE_F_CONTINUE, k1, "")});
  out->push_back({"put-watch", puts + msg(KVSTORE_OP_WATCH, 0, 1, KVSTORE_F_NO_WAIT, "/discov/services/", "", 1)});
  out->push_back({"put-delete", puts + msg(KVSTORE_OP_DELETE, 0, 0, 0, k1, "") +
                                    msg(KVSTORE_OP_DELETE, 2, 0, KVSTORE_F_GEN_CHECK, k2, "") +
                                    msg(KVSTORE_OP_KEEPALIVE, 0, 0, 0, k1, "")});
}
