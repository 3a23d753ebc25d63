// The cluster key-value message as discovery reads a reply: the header
// fields, the walk over its items (discovery/kvstore_msg.h) and every item
// turned into a service record (dsc_convert_msg_item_to_svc), with and
// without a namespace. The input is the whole reply message.
//
// Checks: the walk yields only items whose header, key and value lie inside
// the reply (and, with ASan, reads nothing beyond it); the item count is the
// number of items the walk yields; a record made from an item is
// consistent (an instance id after the namespace's prefix of the key).
//
// Links: tuvo_discovery tuvo_kvstore_core
#include <errno.h>

#include "devcluster/kvstore/kv_store.h"
#include "discovery/discov_svc.h"
#include "discovery/kvstore_msg.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "qov_io/alloc.h"
#include "qov_rpc/rpc.h"

namespace {

const char *const kNamespaces[] = {nullptr, "tuvo/mds", "tuvo/ds"};

// A reply message holding exactly the input's bytes (at least the
// transport header, as the engine delivers it).
qov_rpc_msg *reply_of(const uint8_t *data, size_t size) {
  uint32_t n = size > KVSTORE_MAX_MSG_SIZE ? KVSTORE_MAX_MSG_SIZE : uint32_t(size);
  qov_rpc_msg *m = qov_rpc_alloc_input_msg(n);
  if (!m) fuzz_fail("no memory for a reply of %u bytes", n);
  if (n) memcpy(m->buf, data, n);
  return m;
}

void check_record(const qov_mds_kvstore_msg_item *it, const char *ns) {
  discov_svc s;
  discov_svc_init(&s);
  int rc = dsc_convert_msg_item_to_svc(it, ns, &s);
  FUZZ_CHECK(rc == 0 || rc == -EPROTO || rc == -EINVAL, "record conversion returned %d", rc);
  if (rc == 0) {
    uint32_t ks = 0;
    const char *key = kvstore_msg_get_key(it, &ks);
    std::string prefix = std::string(DISCOV_KEY_ROOT) + (ns ? std::string(ns) + "/" : "");
    FUZZ_CHECK(ks > prefix.size() && memcmp(key, prefix.data(), prefix.size()) == 0,
               "record accepted from a key outside its namespace");
    FUZZ_CHECK(s.instance_id && memcmp(s.instance_id, key + prefix.size(), ks - prefix.size()) == 0,
               "instance id is not the rest of the key");
    FUZZ_CHECK(s.name && s.addr && (s.tag_count == 0 || s.tags), "record accepted without its strings");
  } else {
    FUZZ_CHECK(!s.name && !s.instance_id && !s.tags && !s.addr, "a refused record keeps strings");
  }
  discov_svc_fini(&s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qov_rpc_msg *m = reply_of(data, size);
  bool ok = kvstore_msg_reply_ok(m);
  FUZZ_CHECK(ok == (m->size >= KVSTORE_HDR_SIZE), "reply_ok disagrees with the reply's size %u", m->size);
  (void)kvstore_msg_get_flags(m);
  (void)kvstore_msg_get_stor_gen(m);
  const uint8_t *begin = static_cast<const uint8_t *>(m->buf), *end = begin + m->size;
  uint32_t walked = 0;
  for (auto *it = kvstore_msg_get_first_item(m); it; it = kvstore_msg_get_next_item(m, it)) {
    auto *p = reinterpret_cast<const uint8_t *>(it);
    FUZZ_CHECK(p >= begin + KVSTORE_HDR_SIZE && end - p >= ptrdiff_t(KVSTORE_ITEM_HDR_SIZE), "item header outside");
    uint32_t ks = 0, vs = 0;
    const char *k = kvstore_msg_get_key(it, &ks);
    const char *v = kvstore_msg_get_value(it, &vs);
    FUZZ_CHECK(reinterpret_cast<const uint8_t *>(k) + ks <= end, "key outside the reply");
    FUZZ_CHECK(reinterpret_cast<const uint8_t *>(v) >= p && reinterpret_cast<const uint8_t *>(v) + vs <= end,
               "value outside the reply");
    // Touch every byte, so that ASan sees a read past the message.
    std::string copy = std::string(k, ks) + std::string(v, vs);
    (void)kvstore_msg_item_gen(it);
    (void)kvstore_msg_item_flags(it);
    for (const char *ns : kNamespaces) check_record(it, ns);
    walked++;
  }
  FUZZ_CHECK(walked == kvstore_msg_get_item_count(m), "item count %u, walk %u", kvstore_msg_get_item_count(m),
             walked);
  qov_free_msg(m);
  return 0;
}

// Replies as the stand-in store encodes them: service records, an empty
// page, a page with more to come, tombstones of a watch.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto record = [](const char *name, const char *addr, uint16_t port, std::vector<const char *> tags) {
    discov_svc s;
    discov_svc_init(&s);
    s.name = const_cast<char *>(name);
    s.addr = const_cast<char *>(addr);
    s.port = port;
    s.host_id = 0x1234abcd;
    s.tags = const_cast<char **>(tags.data());
    s.tag_count = uint32_t(tags.size());
    char *v = dsc_make_svc_value(&s);
    std::string value(v);
    qov_free(v);
    return value;
  };
  auto reply = [](uint32_t op, uint32_t flags, std::vector<kv_out_item> items) {
    kv_reply r;
    r.flags = flags;
    r.stor_gen = 77;
    r.items = std::move(items);
    std::vector<uint8_t> body = kv_encode_reply(op, r);
    std::string msg(QOV_RPC_HDR_SIZE, '\0');
    msg.append(body.begin(), body.end());
    uint32_t len = uint32_t(msg.size()), type = KVSTORE_MSG_TYPE + 1;
    memcpy(&msg[0], &len, 4);
    memcpy(&msg[4], &type, 4);
    return msg;
  };
  std::string mds = record("tuvo-mds", "198.18.0.2", 4100, {"fsname:share1", "fsid:00000000000000ab"});
  std::string ds = record("tuvo-ds", "198.18.0.3", 30720, {});
  out->push_back({"range", reply(KVSTORE_OP_GETRANGE, 0,
                                 {{"/discov/services/tuvo/mds/share1", mds, 5, 0, 0},
                                  {"/discov/services/tuvo/ds/00000000000000a1", ds, 6, 0, 0}})});
  out->push_back({"range-more", reply(KVSTORE_OP_GETRANGE, KVSTORE_F_MORE,
                                      {{"/discov/services/tuvo/mds/share2", mds, 9, 30, 0}})});
  out->push_back({"get", reply(KVSTORE_OP_GET, 0, {{"/discov/services/share3", mds, 3, 0, 0}})});
  out->push_back({"watch-deleted", reply(KVSTORE_OP_WATCH, 0,
                                         {{"/discov/services/tuvo/mds/share1", mds, 12, 0, KVITEM_F_DELETED}})});
  out->push_back({"empty", reply(KVSTORE_OP_GETRANGE, 0, {})});
}
