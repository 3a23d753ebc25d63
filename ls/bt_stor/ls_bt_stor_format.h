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

struct __attribute__((packed)) ls_win_ref {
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
static_assert(sizeof(ls_win_ref) == LS_WIN_REF_SIZE);
static_assert(sizeof(ls_win_val_hdr) == LS_WIN_VAL_HDR && offsetof(ls_win_val_hdr, refcnt) == 32);
static_assert(LS_WIN_VAL_HDR + LS_WIN_MAX_REFS * LS_WIN_REF_SIZE + LS_WIN_VAL_SPARE == LS_WIN_VAL_MAX);

// The size of a Windows lock value with room for `n` references.
constexpr uint32_t ls_win_val_size(uint32_t n) { return LS_WIN_VAL_HDR + n * LS_WIN_REF_SIZE + LS_WIN_VAL_SPARE; }
static_assert(ls_win_val_size(1) == 56 && ls_win_val_size(0) == LS_WIN_VAL_MIN);

// A Windows lock value, decoded: the header and every reference slot the
// value has room for.
struct ls_win_lock {
  ls_win_val_hdr hdr;
  ls_win_ref refs[LS_WIN_MAX_REFS];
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
