// The key-value message: request layout and the bounded walk of replies.
#include "discovery/kvstore_msg.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qov_client/mds_client.h"
#include "qov_rpc/rpc.h"

namespace {

// A nonzero size overrides the item size field so a malformed item can be built; ks is also
// written as the value offset.
struct item_def {
  uint32_t size, ks, vs;  // size 0: the proper 56 + ks + vs
  std::string key, value;
};

// A reply message of `items`, with item bytes as given (or the true total
// when `item_bytes` is -1), `extra` bytes appended past them.
qov_rpc_msg *reply(const std::vector<item_def> &items, int64_t item_bytes = -1) {
  // Header all zero apart from item bytes; fields are copied in host order, which matches the
  // little-endian message.
  std::vector<uint8_t> b(KVSTORE_HDR_SIZE, 0);
  for (const auto &s : items) {
    std::vector<uint8_t> h(KVSTORE_ITEM_HDR_SIZE, 0);
    uint32_t size = s.size ? s.size : KVSTORE_ITEM_HDR_SIZE + s.ks + s.vs;
    memcpy(&h[KVITEM_OFF_SIZE], &size, 4);
    memcpy(&h[KVITEM_OFF_KEY_SIZE], &s.ks, 4);
    memcpy(&h[KVITEM_OFF_VALUE_OFF], &s.ks, 4);
    memcpy(&h[KVITEM_OFF_VALUE_SIZE], &s.vs, 4);
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), s.key.begin(), s.key.end());
    b.insert(b.end(), s.value.begin(), s.value.end());
  }
  // -1 writes the true total of the items; any other value is written as given and may disagree
  // with them.
  uint32_t ib = item_bytes < 0 ? uint32_t(b.size() - KVSTORE_HDR_SIZE) : uint32_t(item_bytes);
  memcpy(&b[KVSTORE_OFF_ITEM_BYTES], &ib, 4);
  // The reply sits in one input buffer of exactly b.size() bytes, so the walk sees it as a single
  // whole chunk.
  qov_rpc_msg *m = qov_rpc_alloc_input_msg(uint32_t(b.size()));
  memcpy(m->buf, b.data(), b.size());
  return m;
}

}  // namespace

TEST(KvstoreMsg, ReplyWalkIsBounded) {
  item_def a{0, 1, 2, "a", "xy"}, b{0, 2, 0, "bb", ""};
  // a is 56 + 1 + 2 = 59 bytes and b is 56 + 2 + 0 = 58, 117 together.
  uint32_t size_ab = 2 * KVSTORE_ITEM_HDR_SIZE + 5;
  struct {
    const char *what;
    std::vector<item_def> items;
    int64_t item_bytes;
    uint32_t count;
  } cases[] = {
      {"two whole items", {a, b}, -1, 2},
      {"item bytes 0", {a}, 0, 0},
      {"last item one byte past the item bytes", {a, b}, size_ab - 1, 1},
      {"item bytes beyond the real reply", {a, b}, size_ab + 1000, 2},
      {"item size below the header", {{40, 1, 0, "a", ""}, b}, -1, 0},
      {"key past its item", {{KVSTORE_ITEM_HDR_SIZE + 1, 5, 0, "a", ""}}, -1, 0},
      {"value past its item", {{KVSTORE_ITEM_HDR_SIZE + 1, 1, 4, "a", ""}}, -1, 0},
      {"huge item size", {{0xffffffffu, 1, 0, "a", ""}}, -1, 0},
  };
  // With 116 item bytes a fits but b has 57 of its 58 bytes, so one item; 1117 is clamped to the
  // real 117, so both; size 40 stops the walk at the first item and b is never reached.
  for (const auto &c : cases) {
    qov_rpc_msg *m = reply(c.items, c.item_bytes);
    EXPECT_EQ(kvstore_msg_get_item_count(m), c.count) << c.what;
    uint32_t n = 0;
    // Each yielded item's key and value are compared in order with its definition, so a wrong
    // offset cannot pass on the count alone.
    for (auto *it = kvstore_msg_get_first_item(m); it; it = kvstore_msg_get_next_item(m, it)) {
      uint32_t ks, vs;
      const char *k = kvstore_msg_get_key(it, &ks);
      const char *v = kvstore_msg_get_value(it, &vs);
      EXPECT_EQ(std::string(k, ks), c.items[n].key) << c.what;
      EXPECT_EQ(std::string(v, vs), c.items[n].value) << c.what;
      n++;
    }
    qov_free_msg(m);
  }
  // A reply shorter than its header has no header and no items.
  qov_rpc_msg *m = qov_rpc_alloc_input_msg(KVSTORE_HDR_SIZE - 1);
  // 0xff bytes would make every field read as huge, so only the length check can be what rejects
  // this reply.
  memset(m->buf, 0xff, KVSTORE_HDR_SIZE - 1);
  EXPECT_FALSE(kvstore_msg_reply_ok(m));
  EXPECT_EQ(kvstore_msg_get_first_item(m), nullptr);
  qov_free_msg(m);
}

TEST(KvstoreMsg, RequestLayout) {
  mds_client *c = mds_client_alloc();
  struct {
    const char *what;
    uint32_t op, flags;
    const char *key, *value;
    uint32_t size;
  } cases[] = {
      {"put of key a, value xy", KVSTORE_OP_PUT, 0, "a", "xy", 163},
      {"get: empty value", KVSTORE_OP_GET, 0, "key", "", 163},
      {"update", KVSTORE_OP_PUT, KVSTORE_F_GEN_CHECK, "k", "", 161},
  };
  // Sizes trace as 104 + 56 + key + value: "key" with an empty value gives 163, "k" alone 161.
  for (const auto &t : cases) {
    uint32_t ks = uint32_t(strlen(t.key)), vs = uint32_t(strlen(t.value));
    qov_rpc_msg *m = kvstore_msg_alloc(c, t.op, 5, 7, t.flags, t.key, ks, t.value, vs);
    auto *p = static_cast<const uint8_t *>(m->buf);
    auto u32 = [&](uint32_t off) {
      uint32_t v;
      memcpy(&v, p + off, 4);
      return v;
    };
    auto u64 = [&](uint32_t off) {
      uint64_t v;
      memcpy(&v, p + off, 8);
      return v;
    };
    const uint32_t I = KVSTORE_HDR_SIZE;
    EXPECT_EQ(m->size, t.size) << t.what;
    // The transport header comes from the client's allocation; the test expects the total size at
    // offset 0 and the type at 4.
    EXPECT_EQ(u32(0), t.size) << t.what;
    EXPECT_EQ(u32(4), KVSTORE_MSG_TYPE) << t.what;
    EXPECT_EQ(u32(KVSTORE_OFF_OP), t.op) << t.what;
    EXPECT_EQ(u32(KVSTORE_OFF_FLAGS), t.flags) << t.what;
    // The allocation leaves the storage generation zero; only kvstore_msg_set_stor_gen changes it.
    EXPECT_EQ(u64(KVSTORE_OFF_STOR_GEN), 0u) << t.what;
    EXPECT_EQ(u32(KVSTORE_OFF_MAX_REPLY), 1048576u) << t.what;
    EXPECT_EQ(u32(KVSTORE_OFF_ITEM_BYTES), t.size - I) << t.what;
    EXPECT_EQ(u64(I + KVITEM_OFF_GEN), 5u) << t.what;
    EXPECT_EQ(u64(I + KVITEM_OFF_TTL), 7u) << t.what;
    EXPECT_EQ(u32(I + KVITEM_OFF_SIZE), t.size - I) << t.what;
    EXPECT_EQ(u32(I + KVITEM_OFF_KEY_SIZE), ks) << t.what;
    EXPECT_EQ(u32(I + KVITEM_OFF_VALUE_OFF), ks) << t.what;
    EXPECT_EQ(u32(I + KVITEM_OFF_VALUE_SIZE), vs) << t.what;
    // Key and value lie back to back right after the 56-byte item header, at 104 + 56.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p + I + 56), ks + vs), std::string(t.key) + t.value);
    qov_free_msg(m);
  }
  mds_client_free(c);
}
