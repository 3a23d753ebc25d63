// On-disk format of the ring journal, shared by its reader and writer.
//
// The file is a main header block followed by a ring of equal data blocks.
// All integers are little-endian. CRCs are qov_crc32 with seed 0.
//
// Main header, the first 512 bytes (80 used, the rest zero; the remainder
// of the first block is unused):
//   off  size  field
//   0    8     magic "RINGJRNL"
//   8    4     u32 version, 1
//   12   4     u32 block size (non-zero multiple of 512)
//   16   4     u32 header length, 80 (80..512 accepted)
//   20   4     u32 CRC of the first header-length bytes, this field zero
//   24   8     u64 data start: offset of the first data block (= block size)
//   32   8     u64 data end: file size; blocks lie in [data start, data end)
//   40   8     u64 high-water mark: end of the furthest block ever written
//   48   8     u64 head: oldest block that may hold live records
//   56   8     u64 first LSN: oldest LSN not dropped
//   64   8     u64 tail: block written last
//   72   8     u64 last LSN: newest LSN written
// The header is rewritten at creation, drop and resize only, so its tail,
// last LSN and high-water mark may lag; opening brings them up to date.
//
// Data block (block-size bytes at data start + k * block size):
//   0    4     u32 CRC of the 24-byte block header, this field zero
//   4    4     u32 block header length, 24
//   8    8     u64 the block's own offset in the file
//   16   4     u32 number of records n
//   20   4     zero
//   24   24*n  record descriptors:
//                0 u64 LSN | 8 u32 data offset | 12 u32 data length |
//                16 u32 zero | 20 u32 CRC of the descriptor (this field
//                zero), continued over the record's data
//   ...        free
//   ...        record data, packed from the end of the block downwards:
//              record i starts at (record i-1's start, or the block size)
//              minus its length rounded up to 8; the padding is zero.
//
// (I1) LSNs are consecutive within a block and, in ring order from the
//      head, from block to block.
// (I2) A block at or beyond the high-water mark that is all zeros holds no
//      data; below it a zero block is damage.
// (I3) A new journal has first LSN S and last LSN S - 1, S = 42 unless its
//      creator gave a higher start, and head = tail = high-water mark =
//      data start. So a head block without data is an empty journal only
//      while first = last + 1; and a journal whose high-water mark is still
//      the data start has never written a block.
// (I4) The file is at least data end bytes long: creation and growth
//      allocate before they write the header, shrinking truncates after.
//      A shorter file has lost blocks and is damage.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <endian.h>
#include <string.h>

#define RINGJ_MAGIC "RINGJRNL"
#define RINGJ_MAGIC_LEN 8
#define RINGJ_VERSION 1
#define RINGJ_HDR_IO_SIZE 512  // bytes read and written for the main header
#define RINGJ_HDR_LEN 80
#define RINGJ_SECTOR 512  // block sizes are multiples of this
#define RINGJ_MIN_BLOCKS 3
#define RINGJ_FIRST_LSN 42

// Main header field offsets.
#define RINGJ_HDR_OFF_MAGIC 0
#define RINGJ_HDR_OFF_VERSION 8
#define RINGJ_HDR_OFF_BLOCK_SIZE 12
#define RINGJ_HDR_OFF_HDR_LEN 16
#define RINGJ_HDR_OFF_CRC 20
#define RINGJ_HDR_OFF_DATA_START 24
#define RINGJ_HDR_OFF_DATA_END 32
#define RINGJ_HDR_OFF_HWM 40
#define RINGJ_HDR_OFF_HEAD 48
#define RINGJ_HDR_OFF_FIRST_LSN 56
#define RINGJ_HDR_OFF_TAIL 64
#define RINGJ_HDR_OFF_LAST_LSN 72

// Data block header.
#define RINGJ_BLK_HDR_LEN 24
#define RINGJ_BLK_OFF_CRC 0
#define RINGJ_BLK_OFF_HDR_LEN 4
#define RINGJ_BLK_OFF_SELF 8
#define RINGJ_BLK_OFF_NREC 16

// Record descriptor.
#define RINGJ_DESC_SIZE 24
#define RINGJ_DESC_OFF_LSN 0
#define RINGJ_DESC_OFF_DATA 8
#define RINGJ_DESC_OFF_LEN 12
#define RINGJ_DESC_OFF_CRC 20

#define RINGJ_DATA_ALIGN 8
// Block header + one descriptor: a block's room for data is block size - 48.
#define RINGJ_BLOCK_OVERHEAD (RINGJ_BLK_HDR_LEN + RINGJ_DESC_SIZE)

static inline uint32_t ringj_get_u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return le32toh(v);
}

static inline uint64_t ringj_get_u64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return le64toh(v);
}

static inline void ringj_put_u32(uint8_t *p, uint32_t v) {
  v = htole32(v);
  memcpy(p, &v, sizeof(v));
}

static inline void ringj_put_u64(uint8_t *p, uint64_t v) {
  v = htole64(v);
  memcpy(p, &v, sizeof(v));
}

static inline uint8_t *ringj_desc(uint8_t *blk, uint32_t i) {
  return blk + RINGJ_BLK_HDR_LEN + (size_t)i * RINGJ_DESC_SIZE;
}

static inline const uint8_t *ringj_desc(const uint8_t *blk, uint32_t i) {
  return blk + RINGJ_BLK_HDR_LEN + (size_t)i * RINGJ_DESC_SIZE;
}
