// In-memory state of a ring journal, shared by its reader, writer and the
// open/drop/resize code. Not for the journal's users.
#pragma once

#include <stdint.h>

#include <deque>

#include "common/ring_journal/ring_journal.h"
#include "common/ring_journal/ringj_format.h"

// Buffers handed to O_DIRECT transfers. 512 would do for the format;
// page alignment also suits devices with 4 KiB logical sectors.
#define RINGJ_IO_ALIGN 4096

// A block that holds live records, with its LSN range.
struct ringj_block_ent {
  uint64_t off;
  uint64_t first_lsn;
  uint64_t last_lsn;
};

struct ringj {
  // Immutable after open.
  uint32_t max_record_size;  // 0: only the block limit
  struct ringj_backend *be;  // owned once open
  bool read_only;

  // Guarded by the backend's lock.
  uint8_t *hdr;  // RINGJ_HDR_IO_SIZE bytes, aligned
  uint32_t block_size;
  uint64_t data_start;
  uint64_t data_end;
  uint64_t head;
  uint64_t first_lsn;
  uint64_t tail;
  uint64_t last_lsn;  // written under the lock, read lock-free (atomic)
  uint64_t hwm;

  // Writable journals only: the tail block as it is on disk.
  uint8_t *block;
  uint32_t blk_nrec;  // records in `block`
  uint32_t blk_low;   // lowest data offset in `block` (block size when empty)
  bool new_block;     // the next append starts a fresh block

  // The blocks holding live records when the journal was opened, then those
  // written since, oldest first. Drops free the entries they empty and move
  // the head to the oldest remaining one.
  std::deque<ringj_block_ent> blocks;
};

// Offset of the block after `off` in ring order.
static inline uint64_t ringj_next_block(const struct ringj *j, uint64_t off) {
  off += j->block_size;
  return off >= j->data_end ? j->data_start : off;
}

static inline void ringj_set_last_lsn(struct ringj *j, uint64_t lsn) {
  __atomic_store_n(&j->last_lsn, lsn, __ATOMIC_RELAXED);
}

// Called by ringj_replay_from_locked() for each block holding LSNs at or
// after the start: the block's offset, its bytes, its record count and how
// many leading records lie before the start. A negative result stops.
typedef int (*ringj_block_fn)(struct ringj *j, uint64_t off, const uint8_t *blk, uint32_t nrec,
                              uint32_t skip, void *ctx);

// Walks the blocks from `off` in ring order, from the record `start_lsn`
// on, until the head, the end of the data or an earlier lap of the ring.
// 0, the callback's error, -ENOTRECOVERABLE for damage (logged), or a read
// error. Needs the backend's lock.
int ringj_replay_from_locked(struct ringj *j, uint64_t off, uint64_t start_lsn, ringj_block_fn fn,
                             void *ctx);
// Fills and writes the main header from the state. Needs the lock.
int ringj_write_header_locked(struct ringj *j);
// Zeroes the current block buffer and sets its header length.
void ringj_reset_block(struct ringj *j);
