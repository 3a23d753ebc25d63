// On-disk layout of a B-tree node (qov_btree.h), shared by the tree and
// every reader of index blocks (the integrity checker of the tests).
//
// Descriptor (16 bytes, LE; also bytes 0-15 of every node):
//   off 0 u8 kind (0 live, 255 freed) | 1 u8 log2 node size | 2 u16 key size
//   | 4 u16 value size | 6 u16 internal capacity | 8 u16 leaf capacity
//   | 10 u16 internal item slots | 12 u16 leaf item slots | 14 u16 flags
//   (bit 0 variable keys/values, bit 1 prefix compression, bit 8 checksum).
//
// Node (S bytes, LE):
//   off 0 descriptor | 16 i16 used slots (-1: empty root) | 18 u16 level
//   | 20 u16 flags (bit 0 leaf, bit 1 root) | 22 i16 prefix length
//   | 24 u32 reserved 0 | 28 u32 CRC-32 of the node with this field 0
//   | 32 u64 leftmost child | 40 prefix area (prefix compression only:
//   key size x internal item slots) | slots (capacity x slot size)
//   | then, variable trees only, one i16 marker per slot.
//   Internal item: u64 child, key. Fixed leaf item: value, key. Variable
//   leaf item: u16 value length, value, key, over as many slots as needed;
//   the marker of its first slot is the stored key length (its complement
//   when the node's prefix was cut off the key), 0 in the others.
//
// A node is well formed (checked on every first read, and before every
// save) when its descriptor equals the tree's and: the used count fits the
// kind (-1 only for an empty root leaf, 1..leaf capacity for other leaves,
// 0..internal capacity for internal nodes); level 0 exactly for leaves;
// the prefix length is 0 without prefix compression and at most the prefix
// area; the reserved word is 0; and, with checksums on, the CRC matches.
#pragma once

#include <stdint.h>
#include <string.h>

#define QOV_BTREE_VAR 0x1u
#define QOV_BTREE_PREFIX 0x2u
#define QOV_BTREE_CHKSUM 0x100u

#define QOV_BTREE_KIND_FREED 255u

struct qov_btree_descr {
  uint8_t kind;
  uint8_t log2_size;
  uint16_t key_size;
  uint16_t value_size;
  uint16_t int_cap;
  uint16_t leaf_cap;
  uint16_t int_item_slots;
  uint16_t leaf_item_slots;
  uint16_t flags;
};

// Node header fields.
#define QOV_BTREE_OFF_USED 16u        // i16
#define QOV_BTREE_OFF_LEVEL 18u       // u16
#define QOV_BTREE_OFF_FLAGS 20u       // u16, QOV_BTREE_NODE_*
#define QOV_BTREE_OFF_PREFIX_LEN 22u  // i16
#define QOV_BTREE_OFF_RESERVED 24u    // u32, 0
#define QOV_BTREE_OFF_CRC 28u         // u32
#define QOV_BTREE_OFF_LEFTMOST 32u    // u64
#define QOV_BTREE_HDR 40u             // the prefix area or the slots start here

#define QOV_BTREE_NODE_LEAF 0x1u
#define QOV_BTREE_NODE_ROOT 0x2u

static_assert(sizeof(qov_btree_descr) == 16 && QOV_BTREE_OFF_USED == sizeof(qov_btree_descr), "descriptor layout");
static_assert(QOV_BTREE_OFF_LEVEL == QOV_BTREE_OFF_USED + 2 && QOV_BTREE_OFF_FLAGS == QOV_BTREE_OFF_LEVEL + 2 &&
                  QOV_BTREE_OFF_PREFIX_LEN == QOV_BTREE_OFF_FLAGS + 2 &&
                  QOV_BTREE_OFF_RESERVED == QOV_BTREE_OFF_PREFIX_LEN + 2 &&
                  QOV_BTREE_OFF_CRC == QOV_BTREE_OFF_RESERVED + 4 && QOV_BTREE_OFF_LEFTMOST == QOV_BTREE_OFF_CRC + 4 &&
                  QOV_BTREE_HDR == QOV_BTREE_OFF_LEFTMOST + 8,
              "node header layout");

// Node image accessors.
static inline uint16_t qov_btree_rd16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
static inline int16_t qov_btree_node_used(const uint8_t *p) { return int16_t(qov_btree_rd16(p + QOV_BTREE_OFF_USED)); }
static inline uint16_t qov_btree_node_level(const uint8_t *p) { return qov_btree_rd16(p + QOV_BTREE_OFF_LEVEL); }
static inline uint16_t qov_btree_node_flags(const uint8_t *p) { return qov_btree_rd16(p + QOV_BTREE_OFF_FLAGS); }
static inline uint16_t qov_btree_node_prefix_len(const uint8_t *p) {
  return qov_btree_rd16(p + QOV_BTREE_OFF_PREFIX_LEN);
}
static inline uint64_t qov_btree_node_leftmost(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p + QOV_BTREE_OFF_LEFTMOST, 8);
  return v;
}
