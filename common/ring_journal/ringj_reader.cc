// Ring journal reader: block checks and replay.
//
// Replay from an offset with a start LSN:
//   1. The first block must hold data (except in an empty journal, whose
//      first LSN is its last + 1), records, and no LSN above the start.
//   2. Then blocks follow in ring order while they continue the LSNs
//      consecutively. The walk ends, successfully, at the head, at a block
//      without data or records, or at a block older than the last one seen
//      (left from an earlier lap of the ring).
//   3. Damage anywhere (a short block, bad CRC, wrong own offset, bad count,
//      record out of bounds, broken LSN sequence) fails the walk with
//      -ENOTRECOVERABLE: replay never skips or truncates at a damaged block.
#include <errno.h>
#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "common/ring_journal/ringj_internal.h"

namespace {

struct blk_info {
  uint32_t nrec;
  uint64_t first_lsn;
  uint64_t last_lsn;
};

bool all_zero(const uint8_t *p, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (p[i]) return false;
  return true;
}

// The structural checks of one block: true when it is sound, else false
// with the reason logged.
bool check_block(const struct ringj *j, uint64_t off, uint8_t *blk, blk_info *info) {
  uint32_t bs = j->block_size;
  uint32_t stored = ringj_get_u32(blk + RINGJ_BLK_OFF_CRC);
  ringj_put_u32(blk + RINGJ_BLK_OFF_CRC, 0);
  uint32_t crc = qov_crc32(0, blk, RINGJ_BLK_HDR_LEN);
  ringj_put_u32(blk + RINGJ_BLK_OFF_CRC, stored);
  if (crc != stored) {
    qov_log(QOV_LOG_ERROR, "Invalid block header checksum");
    return false;
  }
  if (ringj_get_u64(blk + RINGJ_BLK_OFF_SELF) != off) {
    qov_log(QOV_LOG_ERROR, "Invalid offset in block header");
    return false;
  }
  uint32_t n = ringj_get_u32(blk + RINGJ_BLK_OFF_NREC);
  if ((uint64_t)RINGJ_DESC_SIZE * ((uint64_t)n + 2) > bs) {
    qov_log(QOV_LOG_ERROR, "Invalid number of records in block header");
    return false;
  }
  info->nrec = n;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *d = ringj_desc(blk, i);
    uint64_t lsn = ringj_get_u64(d + RINGJ_DESC_OFF_LSN);
    uint64_t data = ringj_get_u32(d + RINGJ_DESC_OFF_DATA);
    uint64_t len = ringj_get_u32(d + RINGJ_DESC_OFF_LEN);
    if (data + len > bs) {  // 64-bit: cannot overflow
      qov_log(QOV_LOG_ERROR, "Record data is beyond block size");
      return false;
    }
    uint32_t dstored = ringj_get_u32(d + RINGJ_DESC_OFF_CRC);
    ringj_put_u32(d + RINGJ_DESC_OFF_CRC, 0);
    uint32_t dcrc = qov_crc32(qov_crc32(0, d, RINGJ_DESC_SIZE), blk + data, len);
    ringj_put_u32(d + RINGJ_DESC_OFF_CRC, dstored);
    if (dcrc != dstored) {
      qov_log(QOV_LOG_ERROR, "Record %d CRC32 checksum mismatch", (int)i);
      return false;
    }
    if (i == 0) {
      info->first_lsn = lsn;
    } else if (lsn != info->last_lsn + 1) {
      qov_log(QOV_LOG_ERROR, "Record %d LSN is not consecutive", (int)i);
      return false;
    }
    info->last_lsn = lsn;
  }
  return true;
}

// Reads and checks the block at `off` into blk. 0, -ENODATA for a block
// without data, -ENOTRECOVERABLE for damage, or a read error (all logged
// but -ENODATA).
int read_block(struct ringj *j, uint64_t off, uint8_t *blk, blk_info *info) {
  size_t bs = j->block_size;
  ssize_t n = j->be->ops->read(j->be, blk, bs, off);
  if (n < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read journal block at offset %lu: %s (errno %d)", off,
            strerror((int)-n), (int)-n);
    return (int)n;
  }
  if (n == 0) return -ENODATA;
  if ((size_t)n < bs) {
    qov_log(QOV_LOG_ERROR,
            "Journal is corrupted, block at offset %lu is shorter (%zu) than expected (%zu)", off,
            (size_t)n, bs);
    return -ENOTRECOVERABLE;
  }
  if (off >= j->hwm && all_zero(blk, bs)) return -ENODATA;
  *info = blk_info{0, 0, 0};
  if (!check_block(j, off, blk, info)) {
    qov_log(QOV_LOG_ERROR, "Journal is corrupted, block at offset %lu is invalid", off);
    return -ENOTRECOVERABLE;
  }
  return 0;
}

void log_block(uint64_t off, const uint8_t *blk, const blk_info &info) {
  if (!QOV_LOG_ENABLED(QOV_LOG_INFO)) return;
  size_t data_off = ringj_get_u32(ringj_desc(blk, info.nrec - 1) + RINGJ_DESC_OFF_DATA);
  qov_log(QOV_LOG_INFO,
          "%s: offset %lu, nrecords %u, LSN range [%lu, %lu], header size %zu, data offset: %zu",
          "Processing journal block", off, info.nrec, info.first_lsn, info.last_lsn,
          (size_t)RINGJ_DESC_SIZE * info.nrec + RINGJ_BLK_HDR_LEN, data_off);
}

int call_block_fn(struct ringj *j, uint64_t off, const uint8_t *blk, const blk_info &info,
                  uint64_t start_lsn, ringj_block_fn fn, void *ctx) {
  if (info.last_lsn < start_lsn) return 0;
  uint32_t skip = start_lsn > info.first_lsn ? (uint32_t)(start_lsn - info.first_lsn) : 0;
  return fn(j, off, blk, info.nrec, skip, ctx);
}

struct record_ctx {
  ringj_replay_fn fn;
  void *ctx;
};

int replay_records(struct ringj *, uint64_t, const uint8_t *blk, uint32_t nrec, uint32_t skip,
                   void *arg) {
  record_ctx *rc = (record_ctx *)arg;
  for (uint32_t i = skip; i < nrec; i++) {
    const uint8_t *d = ringj_desc(blk, i);
    int r =
        rc->fn(ringj_get_u64(d + RINGJ_DESC_OFF_LSN), blk + ringj_get_u32(d + RINGJ_DESC_OFF_DATA),
               ringj_get_u32(d + RINGJ_DESC_OFF_LEN), rc->ctx);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace

int ringj_replay_from_locked(struct ringj *j, uint64_t off, uint64_t start_lsn, ringj_block_fn fn,
                             void *ctx) {
  qov_log(QOV_LOG_INFO, "Replaying journal from offset %lu, LSN %lu", off, start_lsn);
  uint8_t *blk = (uint8_t *)qov_aligned_alloc(RINGJ_IO_ALIGN, j->block_size);
  blk_info info;
  uint64_t last_seen;
  int rc = read_block(j, off, blk, &info);
  if (rc == -ENODATA) {
    if (start_lsn == j->first_lsn && j->last_lsn + 1 == j->first_lsn) {  // empty (I3)
      rc = 0;
    } else {
      qov_log(QOV_LOG_ERROR, "Ring journal block at offset %lu has no data", off);
      rc = -ENOTRECOVERABLE;
    }
    goto out;
  }
  if (rc < 0) goto out;
  if (info.nrec == 0) {
    qov_log(QOV_LOG_ERROR, "First ring journal block at offset %lu has no records", off);
    rc = -ENOTRECOVERABLE;
    goto out;
  }
  log_block(off, blk, info);
  if (info.first_lsn > start_lsn) {
    qov_log(QOV_LOG_ERROR, "Ring journal block at offset %lu has LSN %lu, expected >= %lu", off,
            info.first_lsn, start_lsn);
    rc = -ENOTRECOVERABLE;
    goto out;
  }
  rc = call_block_fn(j, off, blk, info, start_lsn, fn, ctx);
  if (rc < 0) goto out;
  last_seen = info.last_lsn;

  for (;;) {
    off = ringj_next_block(j, off);
    if (off == j->head) break;
    rc = read_block(j, off, blk, &info);
    if (rc == -ENODATA) {
      rc = 0;
      break;
    }
    if (rc < 0) goto out;
    if (info.nrec == 0) break;
    log_block(off, blk, info);
    if (info.last_lsn < last_seen) break;  // an earlier lap of the ring
    if (info.first_lsn != last_seen + 1) {
      qov_log(QOV_LOG_ERROR, "Ring journal block at offset %lu starts from LSN %lu, expected %lu",
              off, info.first_lsn, last_seen + 1);
      rc = -ENOTRECOVERABLE;
      goto out;
    }
    rc = call_block_fn(j, off, blk, info, start_lsn, fn, ctx);
    if (rc < 0) goto out;
    last_seen = info.last_lsn;
  }
  rc = 0;
out:
  qov_free(blk);
  return rc;
}

int ringj_replay(struct ringj *j, ringj_replay_fn fn, void *ctx) {
  record_ctx rc{fn, ctx};
  j->be->ops->lock(j->be);
  int r = ringj_replay_from_locked(j, j->head, j->first_lsn, replay_records, &rc);
  j->be->ops->unlock(j->be);
  return r;
}
