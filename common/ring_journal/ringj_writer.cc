// Ring journal writer: appending records.
//
// The tail block is kept in memory and rewritten whole, at its own offset,
// on every append: one O_DIRECT|O_DSYNC write, no separate flush, no header
// write. A record goes into the tail block while the block header and all
// descriptors still fit below the packed data; otherwise a fresh block is
// started after the tail, unless that block is the head (ring full). A
// batch fills a block with as many of its records as fit before it writes
// the block, so its records cost one write per block, not one each.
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

// Takes back the records put_record() added since the block held `nrec`
// records with its data down to `low`.
void take_back_records(struct ringj *j, uint32_t nrec, uint32_t low) {
  memset(ringj_desc(j->block, nrec), 0, (size_t)RINGJ_DESC_SIZE * (j->blk_nrec - nrec));
  memset(j->block + j->blk_low, 0, low - j->blk_low);
  j->blk_nrec = nrec;
  j->blk_low = low;
  seal_block(j);
}

uint32_t record_len(const struct ringj_record *r) {
  QOV_ASSERT(r->count > 0);
  size_t total = 0;
  for (unsigned int i = 0; i < r->count; i++) {
    QOV_ASSERT(total + r->iov[i].iov_len >= total);
    total += r->iov[i].iov_len;
  }
  QOV_ASSERT(total > 0);
  return total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;
}

// Puts records from recs[0] on into one block, the tail block or a fresh
// one, and writes it: the logical step of ringj_add_records() for one
// block. Needs the lock. Returns the number of records written (their
// LSNs follow the last LSN, which is raised) and sets *stop to the error
// of the record after them when it cannot go into any block (-E2BIG,
// -ENOSPC), or to the write error (then nothing is written and the block
// is as it was).
unsigned int fill_and_write_block(struct ringj *j, unsigned int n, const struct ringj_record *recs,
                                  int *stop) {
  const uint64_t old_tail = j->tail;
  const uint32_t old_nrec = j->blk_nrec, old_low = j->blk_low;
  bool started_block = false, added_entry = false;
  unsigned int k = 0;
  *stop = 0;
  for (; k < n; k++) {
    uint32_t len = record_len(&recs[k]);
    if (len > max_record(j)) {
      *stop = -E2BIG;
      break;
    }
    uint32_t space = round_up8(len);
    if (!fits_tail_block(j, space)) {
      if (k > 0) break;  // the block is full: write it, the rest go on in the next
      uint64_t next = ringj_next_block(j, j->tail);
      if (next == j->head) {
        qov_log(QOV_LOG_WARN, "Not enough space in journal to add new record");
        *stop = -ENOSPC;
        break;
      }
      ringj_reset_block(j);
      j->tail = next;
      j->new_block = false;
      started_block = true;
    }
    uint64_t lsn = j->last_lsn + 1 + k;
    if (j->blocks.empty() || j->blocks.back().off != j->tail) {
      j->blocks.push_back(ringj_block_ent{j->tail, lsn, lsn});
      added_entry = true;
    }
    put_record(j, lsn, recs[k].iov, recs[k].count, len, space);
  }
  if (k == 0) return 0;

  ssize_t w = j->be->ops->write(j->be, j->block, j->block_size, j->tail);
  if (w < 0) {
    *stop = (int)w;
    qov_log(QOV_LOG_ERROR, "Failed to write journal block at offset %lu: %s (errno %d)", j->tail,
            strerror(-*stop), -*stop);
    if (added_entry) j->blocks.pop_back();
    if (started_block) {
      // The fresh block never reached the disk: the tail stays on the last
      // written block, so a drop can never move the head onto a block
      // that holds nothing. The next append starts the fresh block again.
      ringj_reset_block(j);
      j->tail = old_tail;
      j->new_block = true;
    } else {
      take_back_records(j, old_nrec, old_low);
    }
    return 0;
  }
  QOV_ASSERT((size_t)w == j->block_size);
  ringj_set_last_lsn(j, j->last_lsn + k);
  j->blocks.back().last_lsn = j->last_lsn;
  if (j->tail + j->block_size > j->hwm) j->hwm = j->tail + j->block_size;
  return k;
}

}  // namespace

int ringj_add_records(struct ringj *j, unsigned int n, const struct ringj_record *recs,
                      uint64_t *lsns, unsigned int *appended) {
  QOV_ASSERT(!j->read_only);
  QOV_ASSERT(n > 0);
  int rc = 0;
  unsigned int done = 0;
  j->be->ops->lock(j->be);
  while (done < n && rc == 0) {
    unsigned int k = fill_and_write_block(j, n - done, recs + done, &rc);
    for (unsigned int i = 0; i < k; i++) lsns[done + i] = j->last_lsn - k + 1 + i;
    done += k;
  }
  j->be->ops->unlock(j->be);
  *appended = done;
  return rc;
}

int ringj_add_recordv(struct ringj *j, unsigned int count, const struct iovec *iov,
                      uint64_t *out_lsn) {
  struct ringj_record r = {iov, count};
  unsigned int appended = 0;
  return ringj_add_records(j, 1, &r, out_lsn, &appended);
}

int ringj_add_record(struct ringj *j, const void *data, size_t len, uint64_t *out_lsn) {
  struct iovec iov = {(void *)data, len};
  return ringj_add_recordv(j, 1, &iov, out_lsn);
}
