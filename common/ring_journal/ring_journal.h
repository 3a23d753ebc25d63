// Ring journal: a circular on-disk log of records numbered by a 64-bit log
// sequence number (LSN).
//
// A record is appended with one block write and gets the next LSN; the
// owner later drops every record up to an LSN once its effects are safe
// elsewhere, which frees the blocks for reuse; after a crash the owner
// replays every record not dropped, in LSN order. The metadata and data
// servers' journals are built on it. The file format is in ringj_format.h.
//
// Durability: the file is opened O_DIRECT | O_DSYNC, so the one block
// write of an append is on stable storage (data and the metadata needed to
// read it back, also in freshly allocated space) when the append returns.
//
// States: empty (first LSN = the start, 42 unless the creator gives a
// higher one, last LSN = start - 1) -> holding records (first <= last) ->
// fully dropped (first = last + 1) -> holding records ...
// The live region is the ring from head to tail: appends move the tail,
// drops the head; the ring is full when the next block would be the head.
//
// Group commit: ringj_add_records() appends several records with one write
// per block they fill, so an owner that gathers the records of waiting
// appenders pays one block write for all of them.
//
// Concurrency: the backend's lock serialises appends, drops, replays and
// resizes; ringj_get_last_lsn() reads without it. Replay callbacks run with
// the lock held and must not call back into the same journal.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "common/ring_journal/ringj_backend.h"

struct ringj;

// Parameters for a journal that does not exist yet.
struct ringj_create_params {
  uint32_t block_size;  // non-zero multiple of 512
  uint64_t size;        // file size: a multiple of block_size, >= 3 blocks
  uint32_t mode;        // file mode on creation
  // LSN of the first record: 0 for RINGJ_FIRST_LSN (42), else at least 42.
  // An owner that stamps LSNs elsewhere starts a journal made anew above
  // every LSN the old one handed out.
  uint64_t start_lsn = 0;
};

struct ringj_options {
  uint32_t max_record_size;  // 0: only the block limit
};

// Called for every live record, in LSN order. A negative result stops the
// replay and is returned by ringj_replay().
typedef int (*ringj_replay_fn)(uint64_t lsn, const void *data, uint32_t len, void *ctx);

// Opens the journal `name` below `dirfd` and brings its state up to date,
// or creates it when it is missing (read-write with create parameters
// only). A read-only journal serves replay only.
// 0: *out is the caller's and owns `be` (ringj_close destroys it).
// On failure be is closed but not destroyed, and a file this call created
// is removed. Errors: -ENOTRECOVERABLE for a damaged journal (logged),
// -ENODATA for an empty file that cannot be initialised here, -EINVAL for
// bad create parameters, or the backend's error.
int ringj_open(int dirfd, const char *name, bool read_only,
               const struct ringj_create_params *create, const struct ringj_options *opts,
               struct ringj_backend *be, struct ringj **out);
// Frees the journal and closes and destroys its backend. NULL is allowed.
// Returns 0.
int ringj_close(struct ringj *j);
// The last LSN. Before the first record: the start LSN - 1, or 0 for a
// journal that started at 42. Lock-free.
uint64_t ringj_get_last_lsn(const struct ringj *j);
// Appends one record made of the `count` buffers in order (count 0 or a
// total of 0 bytes is a broken invariant). 0: *out_lsn is its LSN and the
// record is durable. -E2BIG for a record above the limit (block size - 48,
// or the max_record_size option when smaller, rounded down to 8), -ENOSPC
// when the ring is full, or the backend's write error (the journal stays
// usable and the LSN is not used).
int ringj_add_recordv(struct ringj *j, unsigned int count, const struct iovec *iov,
                      uint64_t *out_lsn);
int ringj_add_record(struct ringj *j, const void *data, size_t len, uint64_t *out_lsn);

// One record of a batch: `count` buffers (at least one, 1 byte in all).
struct ringj_record {
  const struct iovec *iov;
  unsigned int count;
};
// Appends the `n` records (n >= 1) in order with consecutive LSNs, writing
// each block once after it holds every record of the batch it takes.
// *appended is the number of leading records appended and durable, their
// LSNs in lsns[0 .. *appended). 0 when all were appended; otherwise the
// error of record *appended (-E2BIG, -ENOSPC or the write error of its
// block) and nothing after it is appended. As with single appends, the
// LSNs of records not appended are not used.
int ringj_add_records(struct ringj *j, unsigned int n, const struct ringj_record *recs,
                      uint64_t *lsns, unsigned int *appended);
// Declares every record up to and including `lsn` no longer needed and
// writes the main header. 0 (also when nothing changes), -EINVAL for an LSN
// above the last one, or the header write error.
int ringj_drop_records(struct ringj *j, uint64_t lsn);
// Calls fn for every record from the first LSN on. 0, fn's negative result,
// or -ENOTRECOVERABLE for damage in the live region (never skipped).
int ringj_replay(struct ringj *j, ringj_replay_fn fn, void *ctx);
// Grows or shrinks the file to `new_size` (a multiple of the block size,
// >= 3 blocks, else -EINVAL). -EBUSY while the live blocks wrap around the
// end of the file, or when shrinking would cut the tail block.
int ringj_resize(struct ringj *j, uint64_t new_size);
