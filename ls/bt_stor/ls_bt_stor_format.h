// Records of the lock store (the trees of ls_bt_stor.h): keys and values as
// they stand in the B-tree items, packed, integers little-endian. A tree
// item hands its value as {u16 length, value} (qov_btree.h); the helpers
// below read and write values through copies, as items lie at any byte
// offset of a node.
//
// Host record (tree hosts), key: the owner host name with its NUL (at most
// LS_NAME_MAX bytes); value 48 bytes:
//   off 0 u32 lock-server epoch at creation | 4 u32 sequence (per process,
//   from 1) | 8 u32 client epoch of the creating request | 12 zero
//   | 16 ls_addr owner address of the creating request | 40 u32 reference
//   count | 44 zero
// Bytes 0-7 are the host id ("host_id=%u.%u"), embedded as they stand in
// every lock and reservation key.
//
// Windows lock (tree win_brlock), key 41 bytes:
//   off 0 u64 file id | 8 u64 start | 16 u64 length | 24 host id (u32
//   epoch, u32 sequence) | 32 u64 owner id | 40 u8 type (1 read, 2 write)
// value 40 + 16 n bytes, n the most references the record has had (a
// release does not shorten it), at most 1064 (64 references):
//   off 0 u32 lock-server epoch at creation | 4 zero | 8 u64 lock id (per
//   process, from 1) | 16 u64 acquired (wall clock, us) | 24 u64 updated
//   | 32 u16 reference count (1..64) | 34 references, 16 bytes each:
//   u32 opaque item count, u32 opaque block size, u64 data reference (0
//   without items) | then stale slots of released references and 6 bytes
//   never written.
// (epoch, lock id) is the lock's brlock id ("brlock_id=%u.%lu").
//
// POSIX lock (tree posix_brlock), key 40 bytes:
//   off 0 u64 file id | 8 u64 first byte | 16 u64 last byte (2^64 - 1 to
//   the end of the file) | 24 host id (u32 epoch, u32 sequence) | 32 u64
//   owner id
// value 48 bytes:
//   off 0 u32 lock-server epoch of the creation or last update | 4 zero
//   | 8 u64 lock id (POSIX counter, per process from 1, renewed at every
//   update) | 16 u64 time of creation or update (wall clock, us) | 24 u8
//   type | 25 u32 opaque item count | 29 u32 opaque block size | 33 u64
//   data reference (0 without items) | 41 spare, not written
//
// Queued blocking lock (tree posix_blocking_brlock): the POSIX key; value
// 96 bytes:
//   off 0 u32 lock-server epoch at queueing | 4 zero | 8 u64 sequence
//   (per process, from 1) | 16 u64 time of queueing (us) | 24 u8 type
//   | 25 spare | 56 ls_addr callback address | 80 u32 opaque item count
//   | 84 u32 opaque block size | 88 u64 data reference
//
// Share-mode reservation (tree sharemode_locks), key 18 + n bytes:
//   off 0 u64 file id | 8 host id | 16 u16 owner handle length n (<= 2048)
//   | 18 the handle's bytes
// value 40 bytes:
//   off 0 u32 lock-server epoch at creation | 4 zero | 8 u64 sequence (per
//   process, from 1) | 16 u64 created (us) | 24 u64 updated (us) | 32 u8
//   access bits | 33 u8 share mode bits (the low bytes of the request's)
//   | 34 spare
// (epoch, sequence) is printed as the reservation's "brlock_id=%u.%lu".
// The share tree keeps the engine's byte order: the reservations of one
// file are neighbours behind its 8-byte file id.
//
// Opaque block (a data block of pool 0, 8192 bytes): {u32 length, u32
// offset} per item, then the item bytes; offsets from the block's start.
// A reference records the used size, 8 x count + the items' bytes.
//
// Order of the lock trees (win_brlock, posix_brlock, posix_blocking_brlock):
// keys compare by their leading u64 fields as numbers (file id, start,
// then length or last byte), then byte by byte (ls_bt_range_key_cmp). The
// locks of one file are neighbours in the order of their starts, so a
// conflict walk runs from the file's first key to the first start behind
// the request's range. The record bytes are the ones above either way.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/tuvo_ls_proto.h"

#define LS_BT_KEY_MAX 2066u  // the longest key of any tree (sharemode_locks)

struct ls_host_id {
  uint32_t epoch;
  uint32_t seq;
};

struct ls_host_rec {  // 48 bytes
  ls_host_id id;
  uint32_t client_epoch;
  uint32_t zero;
  ls_addr addr;
  uint32_t refcnt;
  uint32_t zero2;
};

#define LS_WIN_KEY_SIZE 41u
#define LS_WIN_VAL_MIN 40u
#define LS_WIN_VAL_MAX 1064u
#define LS_WIN_VAL_HDR 34u     // up to the references
#define LS_WIN_VAL_SPARE 6u    // behind the reference slots
#define LS_WIN_REF_SIZE 16u
#define LS_WIN_MAX_REFS 64u
#define LS_OPAQUE_BLK_SIZE 8192u  // block size of an opaque block (pool 0)

struct __attribute__((packed)) ls_win_key {
  uint64_t file_id;
  uint64_t start;
  uint64_t len;
  uint32_t host_epoch;
  uint32_t host_seq;
  uint64_t owner_id;
  uint8_t type;
};

struct __attribute__((packed)) ls_opaque_ref {
  uint32_t opaque_cnt;
  uint32_t opaque_size;
  uint64_t data_ref;
};

struct __attribute__((packed)) ls_win_val_hdr {
  uint32_t epoch;
  uint32_t zero;
  uint64_t lock_id;
  uint64_t acquired_us;
  uint64_t updated_us;
  uint16_t refcnt;
};

static_assert(sizeof(ls_host_id) == 8 && sizeof(ls_host_rec) == 48);
static_assert(offsetof(ls_host_rec, addr) == 16 && offsetof(ls_host_rec, refcnt) == 40);
static_assert(sizeof(ls_win_key) == LS_WIN_KEY_SIZE && offsetof(ls_win_key, host_epoch) == 24 &&
              offsetof(ls_win_key, type) == 40);
static_assert(sizeof(ls_opaque_ref) == LS_WIN_REF_SIZE);
static_assert(sizeof(ls_win_val_hdr) == LS_WIN_VAL_HDR && offsetof(ls_win_val_hdr, refcnt) == 32);
static_assert(LS_WIN_VAL_HDR + LS_WIN_MAX_REFS * LS_WIN_REF_SIZE + LS_WIN_VAL_SPARE == LS_WIN_VAL_MAX);

// The size of a Windows lock value with room for `n` references.
constexpr uint32_t ls_win_val_size(uint32_t n) { return LS_WIN_VAL_HDR + n * LS_WIN_REF_SIZE + LS_WIN_VAL_SPARE; }
static_assert(ls_win_val_size(1) == 56 && ls_win_val_size(0) == LS_WIN_VAL_MIN);

#define LS_POSIX_KEY_SIZE 40u
#define LS_POSIX_VAL_SIZE 48u
#define LS_BLOCKING_VAL_SIZE 96u
#define LS_SHARE_KEY_HDR 18u
#define LS_SHARE_KEY_MAX (LS_SHARE_KEY_HDR + LS_NAME_MAX)
#define LS_SHARE_VAL_SIZE 40u

struct __attribute__((packed)) ls_posix_key {
  uint64_t file_id;
  uint64_t start;
  uint64_t last;
  uint32_t host_epoch;
  uint32_t host_seq;
  uint64_t owner_id;
};

struct __attribute__((packed)) ls_posix_val {
  uint32_t epoch;
  uint32_t zero;
  uint64_t lock_id;
  uint64_t time_us;
  uint8_t type;
  ls_opaque_ref ref;  // the request's opaque items
  uint8_t spare[7];
};

struct __attribute__((packed)) ls_blocking_val {
  uint32_t epoch;
  uint32_t zero;
  uint64_t seq;
  uint64_t time_us;
  uint8_t type;
  uint8_t spare[31];
  ls_addr cb_addr;
  ls_opaque_ref ref;
};

struct __attribute__((packed)) ls_share_key {
  uint64_t file_id;
  uint32_t host_epoch;
  uint32_t host_seq;
  uint16_t handle_len;
  uint8_t handle[LS_NAME_MAX];
};

struct __attribute__((packed)) ls_share_val {
  uint32_t epoch;
  uint32_t zero;
  uint64_t seq;
  uint64_t created_us;
  uint64_t updated_us;
  uint8_t access;
  uint8_t mode;
  uint8_t spare[6];
};

static_assert(sizeof(ls_posix_key) == LS_POSIX_KEY_SIZE && offsetof(ls_posix_key, host_epoch) == 24);
static_assert(sizeof(ls_posix_val) == LS_POSIX_VAL_SIZE && offsetof(ls_posix_val, ref) == 25);
static_assert(sizeof(ls_blocking_val) == LS_BLOCKING_VAL_SIZE && offsetof(ls_blocking_val, cb_addr) == 56 &&
              offsetof(ls_blocking_val, ref) == 80);
static_assert(sizeof(ls_share_key) == LS_SHARE_KEY_MAX && offsetof(ls_share_key, handle) == LS_SHARE_KEY_HDR);
static_assert(sizeof(ls_share_val) == LS_SHARE_VAL_SIZE && offsetof(ls_share_val, access) == 32);
static_assert(LS_SHARE_KEY_MAX == LS_BT_KEY_MAX);

// A POSIX lock record, decoded.
struct ls_posix_rec {
  ls_posix_key key;
  ls_posix_val val;
};

// The host id of a key as one word: epoch in the high half.
inline uint64_t ls_host_id_word(uint32_t epoch, uint32_t seq) { return uint64_t(epoch) << 32 | seq; }

// A Windows lock value, decoded: the header and every reference slot the
// value has room for.
struct ls_win_lock {
  ls_win_val_hdr hdr;
  ls_opaque_ref refs[LS_WIN_MAX_REFS];
  uint32_t slots;  // reference slots of the stored value
};

// Compare function of the lock trees (qov_btree_cmp_fn): the leading u64
// fields (at most three) as numbers while both keys hold them, the rest as
// bytes, a shorter key first on a tie.
int ls_bt_range_key_cmp(const void *key, uint32_t klen, const void *prefix, uint32_t plen, const void *stored,
                        uint32_t slen, int prefix_match);

// Item access. `item` is what a tree call returned: {u16 length, value}.
inline uint32_t ls_item_vlen(const void *item) {
  uint16_t v;
  memcpy(&v, item, 2);
  return v;
}
inline uint8_t *ls_item_value(void *item) { return static_cast<uint8_t *>(item) + 2; }
inline const uint8_t *ls_item_value(const void *item) { return static_cast<const uint8_t *>(item) + 2; }
