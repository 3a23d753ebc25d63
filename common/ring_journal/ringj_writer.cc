// Ring journal writer: appending records.
//
// The tail block is kept in memory and rewritten whole, at its own offset,
// on every append: one O_DIRECT|O_DSYNC write, no separate flush, no header
// write. A record goes into the tail block while the block header and all
// descriptors still fit below the packed data; otherwise a fresh block is
// started after the tail, unless that block is the head (ring full).
#include <errno.h>
#include <string.h>

#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "common/ring_journal/ringj_internal.h"

namespace {

uint32_t round_up8(uint32_t v) {
  return (v + RINGJ_DATA_ALIGN - 1) & ~(uint32_t)(RINGJ_DATA_ALIGN - 1);
}

// The longest record the journal takes.
uint32_t max_record(const struct ringj *j) {
  uint32_t max = j->block_size - RINGJ_BLOCK_OVERHEAD;
  if (j->max_record_size && j->max_record_size < max) max = j->max_record_size;
  return max & ~(uint32_t)(RINGJ_DATA_ALIGN - 1);
}

// Whether `space` more data bytes and one more descriptor fit the tail block.
bool fits_tail_block(const struct ringj *j, uint32_t space) {
  if (j->new_block || space > j->blk_low) return false;
  return RINGJ_BLK_HDR_LEN + (uint64_t)RINGJ_DESC_SIZE * (j->blk_nrec + 1) <= j->blk_low - space;
}

// Sets the block header's own offset, count and CRC.
void seal_block(struct ringj *j) {
  ringj_put_u64(j->block + RINGJ_BLK_OFF_SELF, j->tail);
  ringj_put_u32(j->block + RINGJ_BLK_OFF_NREC, j->blk_nrec);
  ringj_put_u32(j->block + RINGJ_BLK_OFF_CRC, 0);
  ringj_put_u32(j->block + RINGJ_BLK_OFF_CRC, qov_crc32(0, j->block, RINGJ_BLK_HDR_LEN));
}

// Copies the record below the packed data and fills its descriptor.
void put_record(struct ringj *j, uint64_t lsn, const struct iovec *iov, unsigned int count,
                uint32_t len, uint32_t space) {
  uint32_t data_off = j->blk_low - space;
  uint8_t *p = j->block + data_off;
  for (unsigned int i = 0; i < count; i++) {
    memcpy(p, iov[i].iov_base, iov[i].iov_len);
    p += iov[i].iov_len;
  }
  memset(p, 0, space - len);  // padding up to the data above
  uint8_t *d = ringj_desc(j->block, j->blk_nrec);
  memset(d, 0, RINGJ_DESC_SIZE);
  ringj_put_u64(d + RINGJ_DESC_OFF_LSN, lsn);
  ringj_put_u32(d + RINGJ_DESC_OFF_DATA, data_off);
  ringj_put_u32(d + RINGJ_DESC_OFF_LEN, len);
  uint32_t crc = qov_crc32(qov_crc32(0, d, RINGJ_DESC_SIZE), j->block + data_off, len);
  ringj_put_u32(d + RINGJ_DESC_OFF_CRC, crc);
  j->blk_nrec++;
  j->blk_low = data_off;
  seal_block(j);
}

// Takes back the record put_record() added last.
void take_back_record(struct ringj *j, uint32_t space) {
  j->blk_nrec--;
  memset(ringj_desc(j->block, j->blk_nrec), 0, RINGJ_DESC_SIZE);
  memset(j->block + j->blk_low, 0, space);
  j->blk_low += space;
  seal_block(j);
}

}  // namespace

int ringj_add_recordv(struct ringj *j, unsigned int count, const struct iovec *iov,
                      uint64_t *out_lsn) {
  QOV_ASSERT(!j->read_only);
  QOV_ASSERT(count > 0);
  size_t total = 0;
  for (unsigned int i = 0; i < count; i++) {
    QOV_ASSERT(total + iov[i].iov_len >= total);
    total += iov[i].iov_len;
  }
  QOV_ASSERT(total > 0);
  if (total > max_record(j)) return -E2BIG;

  uint32_t len = (uint32_t)total;
  uint32_t space = round_up8(len);
  int rc = 0;
  j->be->ops->lock(j->be);
  uint64_t lsn = j->last_lsn + 1;
  uint64_t old_tail = j->tail;
  bool started_block = false;
  bool added_entry = false;
  ssize_t n;

  if (!fits_tail_block(j, space)) {
    uint64_t next = ringj_next_block(j, j->tail);
    if (next == j->head) {
      qov_log(QOV_LOG_WARN, "Not enough space in journal to add new record");
      rc = -ENOSPC;
      goto out;
    }
    ringj_reset_block(j);
    j->tail = next;
    j->new_block = false;
    started_block = true;
  }
  if (j->blocks.empty() || j->blocks.back().off != j->tail) {
    j->blocks.push_back(ringj_block_ent{j->tail, lsn, lsn});
    added_entry = true;
  }
  put_record(j, lsn, iov, count, len, space);

  n = j->be->ops->write(j->be, j->block, j->block_size, j->tail);
  if (n < 0) {
    rc = (int)n;
    qov_log(QOV_LOG_ERROR, "Failed to write journal block at offset %lu: %s (errno %d)", j->tail,
            strerror(-rc), -rc);
    take_back_record(j, space);
    if (added_entry) j->blocks.pop_back();
    if (started_block) {
      // The fresh block never reached the disk: the tail stays on the last
      // written block, so a drop can never move the head onto a block
      // that holds nothing. The next append starts the fresh block again.
      j->tail = old_tail;
      j->new_block = true;
    }
    goto out;
  }
  QOV_ASSERT((size_t)n == j->block_size);
  ringj_set_last_lsn(j, lsn);
  j->blocks.back().last_lsn = lsn;
  if (j->tail + j->block_size > j->hwm) j->hwm = j->tail + j->block_size;
  *out_lsn = lsn;
out:
  j->be->ops->unlock(j->be);
  return rc;
}

int ringj_add_record(struct ringj *j, const void *data, size_t len, uint64_t *out_lsn) {
  struct iovec iov = {(void *)data, len};
  return ringj_add_recordv(j, 1, &iov, out_lsn);
}
