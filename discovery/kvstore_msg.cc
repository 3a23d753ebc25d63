// The cluster key-value message; see kvstore_msg.h.
#include "discovery/kvstore_msg.h"

#include <string.h>

#include "qov_client/mds_client.h"
#include "qov_io/assert.h"
#include "qov_rpc/rpc.h"

namespace {

// Items are reached only through byte offsets and the memcpy loaders, because an item inside a
// reply need not be aligned.
const uint8_t *as_bytes(const qov_mds_kvstore_msg_item *it) { return reinterpret_cast<const uint8_t *>(it); }

// The reply's bytes and its walkable item range [104, end), or NULL.
const uint8_t *reply_bytes(const qov_rpc_msg *reply, uint32_t *end) {
  // A missing reply or one shorter than the 104-byte header yields NULL, so every getter below
  // returns 0 or NULL for it instead of reading a header.
  if (!reply || reply->size < KVSTORE_HDR_SIZE) return nullptr;
  uint32_t len = 0;
  auto *p = static_cast<const uint8_t *>(qov_rpc_msg_chunk(const_cast<qov_rpc_msg *>(reply), 0, &len));
  // The walk indexes from p up to end, so the first chunk must hold the whole reply; a reply
  // spread over several chunks counts as unreadable.
  if (len < reply->size) return nullptr;  // replies are read whole
  // The declared item bytes are clamped to what the reply really holds: with a reply of 221 bytes
  // (117 of items) and a declared 1117, room is 117 and end becomes 104 + 117 = 221.
  uint64_t item_bytes = kvstore_ld32(p + KVSTORE_OFF_ITEM_BYTES);
  uint64_t room = reply->size - KVSTORE_HDR_SIZE;
  *end = KVSTORE_HDR_SIZE + uint32_t(item_bytes < room ? item_bytes : room);
  return p;
}

// The item at `off` when whole and well formed, else NULL.
const qov_mds_kvstore_msg_item *item_at(const uint8_t *p, uint32_t off, uint32_t end) {
  // Testing off >= end first keeps end - off from wrapping; kvstore_item_is_whole then bounds the
  // header, key and value within what remains.
  if (off >= end || !kvstore_item_is_whole(p + off, end - off)) return nullptr;
  return reinterpret_cast<const qov_mds_kvstore_msg_item *>(p + off);
}

}  // namespace

// Sizes are 32-bit sums; key "a" with value "xy" gives an item of 56 + 1 + 2 = 59 bytes and a
// message of 104 + 59 = 163.
qov_rpc_msg *kvstore_msg_alloc(mds_client *c, uint32_t op, uint64_t item_gen, uint64_t ttl, uint32_t flags,
                               const void *key, uint32_t key_size, const void *value, uint32_t value_size) {
  uint32_t item_size = KVSTORE_ITEM_HDR_SIZE + key_size + value_size;
  uint32_t size = KVSTORE_HDR_SIZE + item_size;
  qov_rpc_msg *m = mds_client_alloc_msg(c, KVSTORE_MSG_TYPE, size);
  if (!m) qov_fatal("allocation failed");
  uint32_t len = 0;
  auto *p = static_cast<uint8_t *>(qov_rpc_msg_chunk(m, 0, &len));
  QOV_ASSERT(len >= size);
  // The first 24 bytes are the transport header set by the client allocation; everything after it,
  // the reserved fields and the storage generation included, starts zeroed.
  memset(p + 24, 0, size - 24);
  kvstore_st32(p + KVSTORE_OFF_OP, op);
  kvstore_st32(p + KVSTORE_OFF_FLAGS, flags);
  kvstore_st32(p + KVSTORE_OFF_MAX_REPLY, KVSTORE_MAX_MSG_SIZE);
  kvstore_st32(p + KVSTORE_OFF_ITEM_BYTES, item_size);
  uint8_t *it = p + KVSTORE_HDR_SIZE;
  kvstore_st64(it + KVITEM_OFF_GEN, item_gen);
  kvstore_st64(it + KVITEM_OFF_TTL, ttl);
  kvstore_st32(it + KVITEM_OFF_SIZE, item_size);
  kvstore_st32(it + KVITEM_OFF_KEY_SIZE, key_size);
  // The value always follows the key directly, so its offset equals the key size.
  kvstore_st32(it + KVITEM_OFF_VALUE_OFF, key_size);
  kvstore_st32(it + KVITEM_OFF_VALUE_SIZE, value_size);
  if (key_size) memcpy(it + KVSTORE_ITEM_HDR_SIZE, key, key_size);
  if (value_size) memcpy(it + KVSTORE_ITEM_HDR_SIZE + key_size, value, value_size);
  return m;
}

// Writes into a request built by kvstore_msg_alloc, which leaves this field 0; for a watch it is
// the generation whose later changes are asked for.
void kvstore_msg_set_stor_gen(qov_rpc_msg *m, uint64_t gen) {
  uint32_t len = 0;
  kvstore_st64(static_cast<uint8_t *>(qov_rpc_msg_chunk(m, 0, &len)) + KVSTORE_OFF_STOR_GEN, gen);
}

bool kvstore_msg_reply_ok(const qov_rpc_msg *reply) {
  uint32_t end;
  return reply_bytes(reply, &end) != nullptr;
}

uint32_t kvstore_msg_get_flags(const qov_rpc_msg *reply) {
  uint32_t end;
  const uint8_t *p = reply_bytes(reply, &end);
  return p ? kvstore_ld32(p + KVSTORE_OFF_FLAGS) : 0;
}

uint64_t kvstore_msg_get_stor_gen(const qov_rpc_msg *reply) {
  uint32_t end;
  const uint8_t *p = reply_bytes(reply, &end);
  return p ? kvstore_ld64(p + KVSTORE_OFF_STOR_GEN) : 0;
}

const qov_mds_kvstore_msg_item *kvstore_msg_get_first_item(const qov_rpc_msg *reply) {
  uint32_t end;
  const uint8_t *p = reply_bytes(reply, &end);
  return p ? item_at(p, KVSTORE_HDR_SIZE, end) : nullptr;
}

// Each call re-derives the bounds from the reply, so the walk keeps no state between calls; a NULL
// item ends it.
const qov_mds_kvstore_msg_item *kvstore_msg_get_next_item(const qov_rpc_msg *reply,
                                                          const qov_mds_kvstore_msg_item *item) {
  uint32_t end;
  const uint8_t *p = reply_bytes(reply, &end);
  if (!p || !item) return nullptr;
  // The next item starts at this one's offset plus its own size, e.g. 104 + 59 = 163; item_at
  // already held that size within end.
  uint32_t off = uint32_t(as_bytes(item) - p) + kvstore_ld32(as_bytes(item) + KVITEM_OFF_SIZE);
  return item_at(p, off, end);
}

// Counts by walking, so it stops at the first malformed item exactly where the other readers stop.
uint32_t kvstore_msg_get_item_count(const qov_rpc_msg *reply) {
  uint32_t n = 0;
  for (auto *it = kvstore_msg_get_first_item(reply); it; it = kvstore_msg_get_next_item(reply, it)) n++;
  return n;
}

// Reads without a bounds check; the key lies inside the item only because the walk yielded the
// item after the whole-item check.
const char *kvstore_msg_get_key(const qov_mds_kvstore_msg_item *item, uint32_t *size) {
  *size = kvstore_ld32(as_bytes(item) + KVITEM_OFF_KEY_SIZE);
  return reinterpret_cast<const char *>(as_bytes(item) + KVSTORE_ITEM_HDR_SIZE);
}

// The value is found through the stored value offset, which the whole-item check kept within the
// item's size.
const char *kvstore_msg_get_value(const qov_mds_kvstore_msg_item *item, uint32_t *size) {
  *size = kvstore_ld32(as_bytes(item) + KVITEM_OFF_VALUE_SIZE);
  return reinterpret_cast<const char *>(as_bytes(item) + KVSTORE_ITEM_HDR_SIZE +
                                        kvstore_ld32(as_bytes(item) + KVITEM_OFF_VALUE_OFF));
}

uint64_t kvstore_msg_item_gen(const qov_mds_kvstore_msg_item *item) {
  return kvstore_ld64(as_bytes(item) + KVITEM_OFF_GEN);
}

uint32_t kvstore_msg_item_flags(const qov_mds_kvstore_msg_item *item) {
  return kvstore_ld32(as_bytes(item) + KVITEM_OFF_FLAGS);
}
