// Ring journal: open, close, drop and resize (see ring_journal.h).
//
// Opening an existing journal loads the main header and then walks the
// live region from the head, past the header's tail (which may lag, see
// ringj_format.h), to find the real tail, last LSN and high-water mark and
// to list the blocks that hold live records, so that drops can move the
// head past them. The old tail block is not loaded: the first append after
// opening starts a fresh block.
#include "common/ring_journal/ring_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "common/ring_journal/ringj_internal.h"

namespace {

bool valid_block_size(uint32_t bs) { return bs != 0 && bs % RINGJ_SECTOR == 0; }

// The checks a size must pass for creation and resize (logged). 0 or -EINVAL.
int check_size(uint64_t size, uint32_t bs) {
  if (size % bs != 0) {
    qov_log(QOV_LOG_ERROR, "Invalid journal size %lu, must be a multiple of block size %u", size,
            bs);
    return -EINVAL;
  }
  if (size < (uint64_t)RINGJ_MIN_BLOCKS * bs) {
    qov_log(QOV_LOG_ERROR, "Invalid journal size %lu, must be at least %u", size,
            RINGJ_MIN_BLOCKS * bs);
    return -EINVAL;
  }
  return 0;
}

uint32_t header_crc(uint8_t *hdr, uint32_t len) {
  uint32_t stored = ringj_get_u32(hdr + RINGJ_HDR_OFF_CRC);
  ringj_put_u32(hdr + RINGJ_HDR_OFF_CRC, 0);
  uint32_t crc = qov_crc32(0, hdr, len);
  ringj_put_u32(hdr + RINGJ_HDR_OFF_CRC, stored);
  return crc;
}

// Checks the main header in j->hdr and loads its fields. 0 or
// -ENOTRECOVERABLE (logged).
int load_header(struct ringj *j) {
  uint8_t *h = j->hdr;
  if (memcmp(h + RINGJ_HDR_OFF_MAGIC, RINGJ_MAGIC, RINGJ_MAGIC_LEN) != 0) {
    qov_log(QOV_LOG_ERROR, "Invalid journal file: bad magic");
    return -ENOTRECOVERABLE;
  }
  uint32_t len = ringj_get_u32(h + RINGJ_HDR_OFF_HDR_LEN);
  if (len < RINGJ_HDR_LEN || len > RINGJ_HDR_IO_SIZE) {
    qov_log(QOV_LOG_ERROR, "Invalid journal file: bad header size");
    return -ENOTRECOVERABLE;
  }
  if (header_crc(h, len) != ringj_get_u32(h + RINGJ_HDR_OFF_CRC)) {
    qov_log(QOV_LOG_ERROR, "Journal header checksum mismatch");
    return -ENOTRECOVERABLE;
  }
  j->block_size = ringj_get_u32(h + RINGJ_HDR_OFF_BLOCK_SIZE);
  j->data_start = ringj_get_u64(h + RINGJ_HDR_OFF_DATA_START);
  j->data_end = ringj_get_u64(h + RINGJ_HDR_OFF_DATA_END);
  j->hwm = ringj_get_u64(h + RINGJ_HDR_OFF_HWM);
  j->head = ringj_get_u64(h + RINGJ_HDR_OFF_HEAD);
  j->first_lsn = ringj_get_u64(h + RINGJ_HDR_OFF_FIRST_LSN);
  j->tail = ringj_get_u64(h + RINGJ_HDR_OFF_TAIL);
  ringj_set_last_lsn(j, ringj_get_u64(h + RINGJ_HDR_OFF_LAST_LSN));
  // The walk below trusts these to lie on block boundaries inside the
  // ring; a header that says otherwise is damage, not a reason to crash.
  uint32_t bs = j->block_size;
  auto is_block = [&](uint64_t off) {
    return off >= j->data_start && off < j->data_end && off % bs == 0;
  };
  if (!valid_block_size(bs) || j->data_start != bs || j->data_end % bs != 0 ||
      j->data_end < (uint64_t)RINGJ_MIN_BLOCKS * bs || !is_block(j->head) || !is_block(j->tail) ||
      j->hwm % bs != 0) {
    qov_log(QOV_LOG_ERROR, "Invalid journal file: bad layout");
    return -ENOTRECOVERABLE;
  }
  return 0;
}

// Block callback of the open-time walk, called for each block that holds
// live records: lists it for the drops, and the newest one is the tail.
int restore_block(struct ringj *j, uint64_t off, const uint8_t *blk, uint32_t nrec, uint32_t,
                  void *) {
  uint64_t first = ringj_get_u64(ringj_desc(blk, 0) + RINGJ_DESC_OFF_LSN);
  uint64_t last = ringj_get_u64(ringj_desc(blk, nrec - 1) + RINGJ_DESC_OFF_LSN);
  j->blocks.push_back(ringj_block_ent{off, first, last});
  j->tail = off;
  ringj_set_last_lsn(j, last);
  // Only ever raised: after a wrap the tail lies below blocks written on
  // an earlier lap, which are still beyond it.
  j->hwm = std::max(j->hwm, off + j->block_size);
  return 0;
}

int grow_locked(struct ringj *j, uint64_t size) {
  int rc = j->be->ops->allocate(j->be, size);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Failed to allocate space for journal file: %s (errno %d)",
            strerror(-rc), -rc);
  return rc;
}

// Sets up a new journal in an empty file. 0 or a negative errno (logged).
int init_journal(struct ringj *j, const struct ringj_create_params *p) {
  if (!valid_block_size(p->block_size)) {
    qov_log(QOV_LOG_ERROR, "Invalid journal block size %u, must be a non-zero multiple of %d",
            p->block_size, RINGJ_SECTOR);
    return -EINVAL;
  }
  int rc = check_size(p->size, p->block_size);
  if (rc < 0) return rc;
  const uint64_t start = p->start_lsn ? p->start_lsn : RINGJ_FIRST_LSN;
  if (start < RINGJ_FIRST_LSN) {
    qov_log(QOV_LOG_ERROR, "Invalid journal start LSN %lu, must be at least %d", start,
            RINGJ_FIRST_LSN);
    return -EINVAL;
  }
  memset(j->hdr, 0, RINGJ_HDR_IO_SIZE);
  memcpy(j->hdr + RINGJ_HDR_OFF_MAGIC, RINGJ_MAGIC, RINGJ_MAGIC_LEN);
  ringj_put_u32(j->hdr + RINGJ_HDR_OFF_VERSION, RINGJ_VERSION);
  ringj_put_u32(j->hdr + RINGJ_HDR_OFF_BLOCK_SIZE, p->block_size);
  ringj_put_u32(j->hdr + RINGJ_HDR_OFF_HDR_LEN, RINGJ_HDR_LEN);
  j->block_size = p->block_size;
  j->data_start = p->block_size;
  j->data_end = p->size;
  j->head = j->tail = j->hwm = j->data_start;
  j->first_lsn = start;
  ringj_set_last_lsn(j, start - 1);
  // Space first, the header last: a header always describes a whole file,
  // and a crash before it leaves a zero header over zero blocks, which the
  // next open with create parameters initialises again.
  rc = grow_locked(j, p->size);
  if (rc < 0) return rc;
  return ringj_write_header_locked(j);
}

// The file must hold every block of the ring its header describes. A
// shorter one has lost blocks: the walk would end at the first missing one
// as if the journal ended there, replay only part of the records and hand
// their LSNs out again. (Creation allocates the space before it writes the
// header, so no crash leaves a header over a short file.) A longer file is
// what a resize cut short leaves (growth allocates before the header,
// shrinking truncates after it); its tail is not part of the ring.
// 0, -ENOTRECOVERABLE (logged) or a read error.
int check_file_size(struct ringj *j) {
  uint8_t *blk = (uint8_t *)qov_aligned_alloc(RINGJ_IO_ALIGN, j->block_size);
  int rc = 0;
  uint64_t last = j->data_end - j->block_size;
  ssize_t n = j->be->ops->read(j->be, blk, j->block_size, last);
  if (n < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read journal block at offset %lu: %s (errno %d)", last,
            strerror((int)-n), (int)-n);
    rc = (int)n;
  } else if (n < (ssize_t)j->block_size) {
    qov_log(QOV_LOG_ERROR, "Invalid journal file: shorter than its header says (data end %lu)",
            j->data_end);
    rc = -ENOTRECOVERABLE;
  }
  qov_free(blk);
  return rc;
}

bool all_zero(const uint8_t *p, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (p[i]) return false;
  return true;
}

// A creation cut short between the allocation and the header leaves a zero
// header. It held no record when the first data block, where the first
// record goes and which no later change zeroes again, is zero as well.
bool creation_cut_short(struct ringj *j, const struct ringj_create_params *create) {
  if (!create || !valid_block_size(create->block_size) || !all_zero(j->hdr, RINGJ_HDR_IO_SIZE))
    return false;
  uint8_t *blk = (uint8_t *)qov_aligned_alloc(RINGJ_IO_ALIGN, create->block_size);
  ssize_t n = j->be->ops->read(j->be, blk, create->block_size, create->block_size);
  bool empty = n >= 0 && all_zero(blk, (size_t)n);
  qov_free(blk);
  return empty;
}

// Steps of ringj_open between opening the file and allocating the block
// buffer. 0 or a negative errno (logged).
int load_or_init(struct ringj *j, bool created, const struct ringj_create_params *create) {
  if (!created) {
    ssize_t n = j->be->ops->read(j->be, j->hdr, RINGJ_HDR_IO_SIZE, 0);
    if (n < 0 && (n != -ENODATA || j->read_only)) {
      qov_log(QOV_LOG_ERROR, "Failed to read journal header: %s (errno %d)", strerror((int)-n),
              (int)-n);
      return (int)n;
    }
    if (n > 0 && n < RINGJ_HDR_IO_SIZE) {
      qov_log(QOV_LOG_ERROR, "Short read of journal header");
      return -ENOTRECOVERABLE;
    }
    if (n == RINGJ_HDR_IO_SIZE && !(!j->read_only && creation_cut_short(j, create))) {
      int rc = load_header(j);
      if (rc == 0) rc = check_file_size(j);
      if (rc < 0) return rc;
      // From the head, not from the header's tail: blocks that are not
      // listed would keep the head where it is until a block written after
      // this open became the oldest live one, so every reopen would pin
      // the whole live region on top of the records still to come and
      // report a full ring that holds only a few records.
      rc = ringj_replay_from_locked(j, j->head, j->first_lsn, restore_block, NULL);
      if (rc < 0) return rc;
      // The tail block on disk is not loaded: once any block was written
      // (I3), appends go on in a fresh one rather than overwrite it.
      j->new_block = j->hwm > j->data_start;
      return 0;
    }
    // No header: an empty file (a creation that wrote nothing) or a
    // creation cut short before its header. Only a read-write open with
    // create parameters can finish it.
    if (j->read_only || !create) return -ENODATA;
    if (n > 0) qov_log(QOV_LOG_INFO, "Journal file without header holds no records, initialising it");
  }
  QOV_ASSERT(create != NULL);
  return init_journal(j, create);
}

void free_journal(struct ringj *j) {
  qov_free(j->block);
  qov_free(j->hdr);
  delete j;
}

}  // namespace

void ringj_backend_destroy(struct ringj_backend *be) {
  if (be) be->ops->destroy(be);
}

void ringj_reset_block(struct ringj *j) {
  memset(j->block, 0, j->block_size);
  ringj_put_u32(j->block + RINGJ_BLK_OFF_HDR_LEN, RINGJ_BLK_HDR_LEN);
  j->blk_nrec = 0;
  j->blk_low = j->block_size;
}

int ringj_write_header_locked(struct ringj *j) {
  uint8_t *h = j->hdr;
  QOV_ASSERT(ringj_get_u32(h + RINGJ_HDR_OFF_BLOCK_SIZE) == j->block_size);
  uint32_t len = ringj_get_u32(h + RINGJ_HDR_OFF_HDR_LEN);
  ringj_put_u64(h + RINGJ_HDR_OFF_DATA_START, j->data_start);
  ringj_put_u64(h + RINGJ_HDR_OFF_DATA_END, j->data_end);
  ringj_put_u64(h + RINGJ_HDR_OFF_HWM, j->hwm);
  ringj_put_u64(h + RINGJ_HDR_OFF_HEAD, j->head);
  ringj_put_u64(h + RINGJ_HDR_OFF_FIRST_LSN, j->first_lsn);
  ringj_put_u64(h + RINGJ_HDR_OFF_TAIL, j->tail);
  ringj_put_u64(h + RINGJ_HDR_OFF_LAST_LSN, j->last_lsn);
  ringj_put_u32(h + RINGJ_HDR_OFF_CRC, header_crc(h, len));
  ssize_t n = j->be->ops->write(j->be, h, RINGJ_HDR_IO_SIZE, 0);
  if (n < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to write journal header: %s (errno %d)", strerror((int)-n),
            (int)-n);
    return (int)n;
  }
  QOV_ASSERT(n == RINGJ_HDR_IO_SIZE);
  return 0;
}

int ringj_open(int dirfd, const char *name, bool read_only,
               const struct ringj_create_params *create, const struct ringj_options *opts,
               struct ringj_backend *be, struct ringj **out) {
  ringj *j = new ringj();
  j->max_record_size = opts ? opts->max_record_size : 0;
  j->be = be;
  j->read_only = read_only;
  j->hdr = (uint8_t *)qov_aligned_alloc(RINGJ_IO_ALIGN, RINGJ_HDR_IO_SIZE);
  memset(j->hdr, 0, RINGJ_HDR_IO_SIZE);

  // O_DSYNC: an O_DIRECT write into allocated but unwritten space is not
  // durable until the file system commits the extent conversion; with
  // O_DSYNC the write returns only once its data can be read back after a
  // crash, still as one write per append.
  int flags = read_only ? O_RDONLY | O_DIRECT : O_RDWR | O_DIRECT | O_DSYNC;
  bool created = false;
  int rc = be->ops->open(be, dirfd, name, flags, 0);
  if (rc == -ENOENT && !read_only && create) {
    rc = be->ops->open(be, dirfd, name, flags | O_CREAT | O_EXCL, create->mode);
    created = rc == 0;
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open journal file %s: %s (errno %d)", name, strerror(-rc),
            -rc);
    free_journal(j);
    return rc;
  }

  be->ops->lock(be);
  rc = load_or_init(j, created, create);
  be->ops->unlock(be);
  if (rc < 0) goto fail;
  if (!read_only) {
    j->block = (uint8_t *)qov_aligned_alloc(RINGJ_IO_ALIGN, j->block_size);
    ringj_reset_block(j);
  }
  *out = j;
  return 0;

fail:
  be->ops->close(be);
  if (created) be->ops->unlink(be, dirfd, name, 0);
  free_journal(j);
  return rc;
}

int ringj_close(struct ringj *j) {
  if (!j) return 0;
  j->be->ops->close(j->be);
  j->be->ops->destroy(j->be);
  free_journal(j);
  return 0;
}

uint64_t ringj_get_last_lsn(const struct ringj *j) {
  uint64_t lsn = __atomic_load_n(&j->last_lsn, __ATOMIC_RELAXED);
  return lsn < RINGJ_FIRST_LSN ? 0 : lsn;
}

int ringj_drop_records(struct ringj *j, uint64_t lsn) {
  int rc = 0;
  j->be->ops->lock(j->be);
  if (lsn > j->last_lsn) {
    qov_log(QOV_LOG_ERROR, "Cannot drop records up to LSN %lu, only up to LSN %lu", lsn,
            j->last_lsn);
    rc = -EINVAL;
    goto out;
  }
  if (lsn + 1 <= j->first_lsn) goto out;
  {
    const uint64_t old_first = j->first_lsn, old_head = j->head;
    std::vector<ringj_block_ent> freed;
    j->first_lsn = lsn + 1;
    while (!j->blocks.empty() && j->blocks.front().last_lsn < j->first_lsn) {
      freed.push_back(j->blocks.front());
      j->blocks.pop_front();
    }
    if (!j->blocks.empty()) {
      if (j->first_lsn >= j->blocks.front().first_lsn) j->head = j->blocks.front().off;
    } else if (j->first_lsn > j->last_lsn) {
      // Everything is dropped: no block before the tail holds a live record.
      // Leaving the head behind would let the tail run into it and report a
      // full ring that holds nothing, for good.
      j->head = j->tail;
    }
    rc = ringj_write_header_locked(j);
    if (rc < 0) {
      // The header on disk still names the old head: the blocks from there
      // on must not be reused, or a restart would replay overwritten ones.
      j->first_lsn = old_first;
      j->head = old_head;
      for (auto it = freed.rbegin(); it != freed.rend(); ++it) j->blocks.push_front(*it);
    }
  }
out:
  j->be->ops->unlock(j->be);
  return rc;
}

namespace {

// Header first, then the truncation: a crash between them leaves a file
// longer than its header says, which opens; the other order would leave
// one shorter, which is damage. The blocks past the new end are gone: a
// later growth brings them back as zeros, which must read as "no data",
// so the high-water mark comes down with the end.
int shrink_locked(struct ringj *j, uint64_t new_size) {
  const uint64_t old_end = j->data_end, old_hwm = j->hwm;
  j->data_end = new_size;
  j->hwm = std::min(j->hwm, new_size);
  int rc = ringj_write_header_locked(j);
  if (rc < 0) {
    j->data_end = old_end;
    j->hwm = old_hwm;
    return rc;
  }
  rc = j->be->ops->truncate(j->be, new_size);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Failed to truncate journal file: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

}  // namespace

int ringj_resize(struct ringj *j, uint64_t new_size) {
  j->be->ops->lock(j->be);
  int rc = check_size(new_size, j->block_size);
  if (rc < 0 || new_size == j->data_end) goto out;
  if (j->tail < j->head) {
    rc = -EBUSY;
    goto out;
  }
  if (new_size > j->data_end) {
    // Space first: the header must never name blocks the file lacks.
    rc = grow_locked(j, new_size);
    if (rc < 0) goto out;
    j->data_end = new_size;
    rc = ringj_write_header_locked(j);
  } else {
    if (new_size < j->tail + j->block_size) {
      rc = -EBUSY;
      goto out;
    }
    rc = shrink_locked(j, new_size);
  }
out:
  j->be->ops->unlock(j->be);
  return rc;
}
