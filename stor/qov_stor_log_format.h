// On-disk format of the storage engine's transaction log: the control block
// that names the journal replay starts with, and the log records carried as
// journal record bodies (journal_format.h). All integers little-endian.
//
// Files for a base path B: B".j" control block, B".j0" / B".j1" journals.
//
// Control block (bytes 0..63 of B.j):
//   off 0   u64 magic 0xFEEDBEEF14243200
//   off 8   u32 version, 1
//   off 12  i32 head: 0 or 1 = the journal replay starts with; -1 = nothing
//               to replay
//   off 16  48  zero
//
// Log record (one journal record body):
//   off 0   u16 type (QOV_STOR_REC_*)
//   off 2   u16 zero
//   off 4   u32 length of the body after this 8-byte header
//   off 8   body
//
// Bodies:
//   REC_BLK (1), 40 + image bytes:
//     off 0 u64 block id | 8 u64 commit number | 16 u64 checkpoint generation
//     | 24 u64 block version | 32 u32 image length | 36 u32 last-of-commit
//     | 40 image
//   REC_CHKPT (16), 8 bytes: u64 the new checkpoint generation
//   truncate (32), 32 bytes: u64 1 | u64 pool index (< 64) | u64 region
//     | u64 new end of file of the pool file
#pragma once

#include <stdint.h>
#include <string.h>

#define QOV_STOR_LOG_MAGIC 0xFEEDBEEF14243200ull
#define QOV_STOR_LOG_VERSION 1u
#define QOV_STOR_LOG_CTL_SIZE 64u

#define QOV_STOR_REC_HDR 8u
#define QOV_STOR_REC_BLK 1u
#define QOV_STOR_REC_CHKPT 16u
#define QOV_STOR_REC_TRUNCATE 32u

#define QOV_STOR_REC_BLK_FIXED 40u
#define QOV_STOR_REC_CHKPT_LEN 8u
#define QOV_STOR_REC_TRUNCATE_LEN 32u

struct qov_stor_rec_hdr {
  uint16_t type;
  uint16_t zero;
  uint32_t len;
};
static_assert(sizeof(qov_stor_rec_hdr) == QOV_STOR_REC_HDR, "record header layout");

struct qov_stor_rec_blk {
  uint64_t id;
  uint64_t sn;
  uint64_t gen;
  uint64_t version;
  uint32_t len;
  uint32_t last;
};
static_assert(sizeof(qov_stor_rec_blk) == QOV_STOR_REC_BLK_FIXED, "block record layout");

struct qov_stor_rec_truncate {
  uint64_t one;
  uint64_t pool;
  uint64_t region;
  uint64_t eof;
};
static_assert(sizeof(qov_stor_rec_truncate) == QOV_STOR_REC_TRUNCATE_LEN, "truncate record layout");

static inline uint64_t qov_stor_get64(const void *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
static inline void qov_stor_put64(void *p, uint64_t v) { memcpy(p, &v, 8); }
