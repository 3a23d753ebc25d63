// Layout of the cluster key-value message (RPC type 576, reply 577): one
// format for every sender (discovery, the control plane) and for the
// stand-in store. All integers little-endian.
//
// Header (104 bytes):
//   off 0   24  transport header (RPC library)
//   off 24  24  reserved, zero
//   off 48  u32 op (KVSTORE_OP_*); the reply repeats it
//   off 52  u32 message flags (KVSTORE_F_*)
//   off 56  u64 storage generation: watch request = changes after it; other
//               requests 0; reply = store-wide generation at reply time
//   off 64  32  reserved, zero
//   off 96  u32 largest reply the sender accepts
//   off 100 u32 item bytes: total length of the items
//   off 104     items, back to back
// Item (56-byte header, then key, then value):
//   off 0  u64 item generation      off 8  u64 TTL seconds (watch: wait)
//   off 16 16  reserved             off 32 u32 item flags (KVITEM_F_*)
//   off 36 u32 item size = 56 + key + value
//   off 40 u32 key size             off 44 u32 value offset (= key size)
//   off 48 u32 value size           off 52 4   reserved
//   off 56 key; value at 56 + value offset
// The status of a reply travels as the RPC error code, never in the body.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#define KVSTORE_MSG_TYPE 576u
#define KVSTORE_HDR_SIZE 104u
#define KVSTORE_ITEM_HDR_SIZE 56u
#define KVSTORE_MAX_MSG_SIZE 1048576u

#define KVSTORE_OFF_OP 48u
#define KVSTORE_OFF_FLAGS 52u
#define KVSTORE_OFF_STOR_GEN 56u
#define KVSTORE_OFF_MAX_REPLY 96u
#define KVSTORE_OFF_ITEM_BYTES 100u

#define KVITEM_OFF_GEN 0u
#define KVITEM_OFF_TTL 8u
#define KVITEM_OFF_FLAGS 32u
#define KVITEM_OFF_SIZE 36u
#define KVITEM_OFF_KEY_SIZE 40u
#define KVITEM_OFF_VALUE_OFF 44u
#define KVITEM_OFF_VALUE_SIZE 48u

enum kvstore_op {
  KVSTORE_OP_PUT = 1,
  KVSTORE_OP_GET = 2,
  KVSTORE_OP_KEEPALIVE = 3,
  KVSTORE_OP_GETRANGE = 4,
  KVSTORE_OP_WATCH = 5,
  KVSTORE_OP_DELETE = 6,
};

// Message flags.
#define KVSTORE_F_MORE 0x1u       // reply: more than this reply holds
#define KVSTORE_F_CONTINUE 0x4u   // range read: start after the key
#define KVSTORE_F_NO_WAIT 0x8u    // watch: answer at once
#define KVSTORE_F_GEN_CHECK 0x10u // put/delete: item generation is expected

// Item flags.
#define KVITEM_F_EXPIRED 0x1u
#define KVITEM_F_EXPIRE_ON_MASTER_CHANGE 0x2u
#define KVITEM_F_DELETED 0x4u

// Reply statuses (RPC error code, low 31 bits).
#define KVSTORE_S_OK 0u
#define KVSTORE_S_NOT_FOUND 8u
#define KVSTORE_S_TIMED_OUT 13u
#define KVSTORE_S_INVALID 29u
#define KVSTORE_S_EXISTS 70u
#define KVSTORE_S_GEN_MISMATCH 203u
#define KVSTORE_S_TRANSIENT 200u  // the store asks for a resend

// Fields at any offset (items need not be aligned); the host is
// little-endian (x86-64), like the message.
static inline uint32_t kvstore_ld32(const void *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
static inline uint64_t kvstore_ld64(const void *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
static inline void kvstore_st32(void *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }
static inline void kvstore_st64(void *p, uint64_t v) { memcpy(p, &v, sizeof(v)); }

// True when the item at `it`, `avail` bytes before the end of the item run,
// is whole: its header and its item size lie within `avail`, and its key
// and value within its item size. Every reader of items checks this first.
static inline bool kvstore_item_is_whole(const uint8_t *it, uint32_t avail) {
  if (avail < KVSTORE_ITEM_HDR_SIZE) return false;
  uint64_t size = kvstore_ld32(it + KVITEM_OFF_SIZE);
  uint64_t ks = kvstore_ld32(it + KVITEM_OFF_KEY_SIZE);
  uint64_t vo = kvstore_ld32(it + KVITEM_OFF_VALUE_OFF);
  uint64_t vs = kvstore_ld32(it + KVITEM_OFF_VALUE_SIZE);
  if (size < KVSTORE_ITEM_HDR_SIZE || size > avail) return false;
  uint64_t room = size - KVSTORE_ITEM_HDR_SIZE;
  return ks <= room && vo <= room && vs <= room - vo;
}
