// On-disk format of a journal file, shared by the writer (commit) and the
// reader (replay). All integers little-endian.
//
// Header: the first 512 bytes; a new file gets 4096 bytes (header + zeros).
//   off 0   u32 crc32(bytes 4..511)
//   off 4   16  magic "--dev@JOURNAL---" (no terminator)
//   off 20  u32 version, 16..20
//   off 24  u32 flags: 0x01 compressed, 0x02 compress-optional, 0x10 packed
//   off 28  484 zero
// Unit: 4096 bytes for versions above 16 (page-aligned), else 512. Data
// start: 512 rounded up to the unit.
//
// Sector (512 bytes), the unit of integrity:
//   off 0   u8  commit sequence 1..255 (0: never written)
//   off 1   u24 epoch 1..0xFFFFFF (0 only in legacy files)
//   off 4   u32 crc: v<=18 crc32(bytes 8..511); v>=19 crc32(all 512 with
//               this field zero)
//   off 8   504 payload
//
// Transaction: N sectors with one sequence; L = 512*N, a multiple of the
// unit; payload bytes 8..11 of its first sector hold L; the payload stream
// (P bytes) follows from transaction offset 12. Plain layout: the stream
// runs through bytes 8..511 of each sector. Packed layout: the stream is
// contiguous from offset 12 to L, and the 8 stream bytes at each later
// sector start 512*k are exchanged with slots taken downward from L-8
// (skipping multiples of 512) while 512*k lies below the slot.
//
// Stream, uncompressed: records {u32 len incl. itself, body}; a zero length
// (only in the last unit) or fewer than 4 bytes left end it. Compressed:
// {u32 clen, u32 rawlen, clen bytes of LZ4 block}; clen 0 = rawlen bytes
// stored raw (packed, compress-optional journals only); the rawlen bytes
// are records that fill them exactly.
//
// (F1) The sequence after 255 is 1; the epoch after 0xFFFFFF is 1.
// (F2) Sealing writes sequence, epoch and crc of every sector of a
//      transaction, padding included; a transaction is valid only when all
//      its sectors check against its first.
#pragma once

#include <stdint.h>
#include <string.h>

#define JOURNAL_MAGIC "--dev@JOURNAL---"
#define JOURNAL_MAGIC_LEN 16
#define JOURNAL_HDR_SIZE 512u
#define JOURNAL_HDR_BLOCK 4096u
#define JOURNAL_SECTOR 512u
#define JOURNAL_SECTOR_HDR 8u
#define JOURNAL_SECTOR_PAYLOAD (JOURNAL_SECTOR - JOURNAL_SECTOR_HDR)  // 504
#define JOURNAL_TX_HDR 12u  // sector header + the length word

#define JOURNAL_V_MIN 16u
#define JOURNAL_V_MAX 20u
#define JOURNAL_F_COMPRESSED 0x01u
#define JOURNAL_F_COMPRESS_OPT 0x02u
#define JOURNAL_F_PACKED 0x10u

#define JOURNAL_EPOCH_MASK 0xFFFFFFu

static inline uint32_t journal_get32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
static inline void journal_put32(void *p, uint32_t v) { memcpy(p, &v, 4); }

static inline uint32_t journal_unit(uint32_t version) { return version > 16 ? 4096u : 512u; }
static inline uint32_t journal_data_start(uint32_t version) { return journal_unit(version); }
static inline uint8_t journal_seq_next(uint8_t seq) { return seq == 255 ? 1 : uint8_t(seq + 1); }

// Transaction length for a payload stream of `p` bytes.
static inline uint32_t journal_tx_len(uint64_t p, uint32_t unit) {
  uint64_t sectors = (p + 4 + JOURNAL_SECTOR_PAYLOAD - 1) / JOURNAL_SECTOR_PAYLOAD;
  uint64_t per_unit = unit / JOURNAL_SECTOR;
  sectors = (sectors + per_unit - 1) / per_unit * per_unit;
  return uint32_t(sectors * JOURNAL_SECTOR);
}

// Writes sequence, epoch and crc of one sector.
void journal_sector_seal(uint8_t *s, uint8_t seq, uint32_t epoch, uint32_t version);
// The crc a sector must carry.
uint32_t journal_sector_crc(const uint8_t *s, uint32_t version);
// The slot exchanges of the packed layout over a transaction of `len`
// bytes (a multiple of 512); its own inverse. Returns where the stream must
// end: the lowest slot taken (len when none).
uint32_t journal_packed_exchange(uint8_t *tx, uint32_t len);
// Fills a 512-byte header for `version` and `flags`.
void journal_header_fill(uint8_t *hdr, uint32_t version, uint32_t flags);
// Transaction offset of stream byte `s` in the plain layout.
static inline uint64_t journal_plain_off(uint64_t s) {
  if (s < JOURNAL_SECTOR_PAYLOAD - 4) return JOURNAL_TX_HDR + s;
  s -= JOURNAL_SECTOR_PAYLOAD - 4;
  return (1 + s / JOURNAL_SECTOR_PAYLOAD) * JOURNAL_SECTOR + JOURNAL_SECTOR_HDR + s % JOURNAL_SECTOR_PAYLOAD;
}
