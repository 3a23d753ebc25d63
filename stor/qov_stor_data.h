// Data pools: up to 64 files next to the index file ("%s.%d" from the
// store's legacy path), each cut by its own block allocator into units of
// one size class, for values that do not fit in a B-tree item. A data block
// is named by a data reference: bit 63 set, pool index in bits 56-62 (bit
// 62 clear), its 4096-byte position in the pool file in bits 0-55. Data
// blocks live in the block cache like index blocks.
//
// Data descriptor (32 bytes, LE; superblock bytes 64-95):
//   off 0 u32 version 1 (stored 0: no pools) | 4 u32 region block bytes
//   | 8 u32 bits per region (0 default) | 12 u32 base unit bytes
//   | 16 u32 pool count (<= 64) | 20 u8 layout (0 doubling, 1 grouped)
//   | 21 u8 pools per group | 22 u8 size factor | 23 zero.
// Size classes: layout 0, pool i = base x 2^i; layout 1, the pools of
// group g = base x factor^g.
//
// Runs on the store's loop. Pool files are opened through the store's file
// table (qov_stor_files.h) before the log replay (replay writes data blocks
// through the cache, synchronously) and bound to a synchronous-I/O service
// at start.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stor/qov_stor_blk_alloc.h"
#include "stor/qov_stor_blk_cache.h"
#include "stor/qov_stor_files.h"
#include "stor/qov_stor_fsync.h"

struct qov_process;
struct qov_sio_service;

#define QOV_STOR_DATA_VERSION 1u
#define QOV_STOR_MAX_POOLS 64u

struct qov_stor_data_descr {
  uint32_t version;
  uint32_t region_blk;
  uint32_t bits;
  uint32_t base_unit;
  uint32_t npools;
  uint8_t layout;
  uint8_t per_group;
  uint8_t factor;
  uint8_t zero[9];
};
static_assert(sizeof(qov_stor_data_descr) == 32, "data descriptor layout");

// The data layout the lock server opens its store with: two pools of 8 KiB
// and 16 KiB units, 8 KiB region blocks.
inline qov_stor_data_descr qov_stor_data_ls_descr() {
  qov_stor_data_descr d{};
  d.version = 1;
  d.region_blk = 8192;
  d.base_unit = 8192;
  d.npools = 2;
  return d;
}

struct qov_stor_data_pool {
  uint32_t idx;
  uint32_t hot;
  uint32_t unit;  // size class, bytes
  uint32_t truncating;
  struct qov_stor_blk_allocator alloc;
  struct qov_gio_file *file;  // through the allocator's file table
  struct qov_stor_bfile bf;   // the cache's view: io = file
  struct qov_stor_fsync_seq fsync;
};

struct qov_stor_data_allocator {
  struct qov_process *ctx;
  const struct qov_stor_files *files;  // borrowed
  struct qov_stor_data_descr d;
  struct qov_stor_data_pool *pools[QOV_STOR_MAX_POOLS];
  uint32_t npools;
  struct qov_sio_service *sio;  // between start and stop
};

// 0 when `d` is usable (version 1, at most 64 pools, whole groups), else -EINVAL.
int qov_stor_data_descr_check(const struct qov_stor_data_descr *d);
// Opens (create: creates and truncates, mode 0644, directory entry
// durable) every pool file "<legacy>.<i>" on real files and sets up its
// allocator over `under` (the cache's operations). 0, or -1 with
// everything undone.
int qov_stor_data_allocator_init(struct qov_stor_data_allocator *a, struct qov_process *ctx,
                                 struct qov_stor_blk_ops *under, const struct qov_stor_data_descr *d,
                                 const char *legacy_path, bool create);
// The same through `files` (borrowed; it must outlive the allocator).
int qov_stor_data_allocator_init_files(struct qov_stor_data_allocator *a, const struct qov_stor_files *files,
                                       struct qov_process *ctx, struct qov_stor_blk_ops *under,
                                       const struct qov_stor_data_descr *d, const char *legacy_path, bool create);
// Loads every pool's regions from its file size (reads through `c`, which
// must have no continuation), then binds the files to a synchronous-I/O
// service when the allocator has a process. 0 or -1.
int qov_stor_data_allocator_start(struct qov_stor_data_allocator *a, struct qov_stor_clnt *c);
// Unbinds the files and stops the service. Nothing may be in flight.
void qov_stor_data_allocator_stop(struct qov_stor_data_allocator *a);
// Releases the region blocks and closes the files; zeroes `a`. Safe on a
// zeroed allocator. Call before the cache's fini.
void qov_stor_data_allocator_fini(struct qov_stor_data_allocator *a);
// fsync of every pool file; 0 or the first -errno (*failed = its index).
int qov_stor_data_allocator_fsync(struct qov_stor_data_allocator *a, int *failed);
// The cache's file of a data reference (its pool must exist, asserted).
struct qov_stor_bfile *qov_stor_data_get_file(struct qov_stor_data_allocator *a, uint64_t ref);

// Layout 0: the first pool whose size class is at least `size`; layout 1:
// `pool`. -1 when none fits.
int qov_stor_pool_index_for_size(struct qov_stor_data_allocator *a, uint32_t size, int pool);
// A new dirty block of `blk_size` bytes, held by `c` (made dirty), from the
// pool chosen as above; NULL only on a caller error (asserted).
struct qov_stor_blk *qov_stor_data_alloc(struct qov_stor_data_allocator *a, struct qov_stor_clnt *c, uint32_t want,
                                         uint32_t blk_size, int pool);
// The referenced block held by `c`; NULL with `c` pending or in error.
struct qov_stor_blk *qov_stor_data_lookup(struct qov_stor_data_allocator *a, struct qov_stor_clnt *c, uint64_t ref,
                                          uint32_t blk_size);
void qov_stor_data_dirty(struct qov_stor_data_allocator *a, struct qov_stor_clnt *c, struct qov_stor_blk *b);
// Frees the referenced unit; `c` becomes dirty.
void qov_stor_data_release(struct qov_stor_data_allocator *a, struct qov_stor_clnt *c, uint64_t ref);
// Pool fsyncs for store clients with a continuation. fsync: waits for an
// fsync started after the call (1: pending). fsync_dirty: waits for fsync
// number `sn` (0 at once when it completed, else 1). The continuation sees
// status -1 with the fsync's status code when it failed. Needs a started
// allocator; the completion runs on the loop.
int qov_stor_data_pool_fsync(struct qov_stor_data_allocator *a, uint32_t pool, struct qov_stor_clnt *c);
int qov_stor_data_pool_fsync_dirty(struct qov_stor_data_allocator *a, uint32_t pool, struct qov_stor_clnt *c,
                                   uint64_t sn);
// The number the next fsync will carry / the last completed one.
uint64_t qov_stor_data_pool_fsync_sn(const struct qov_stor_data_allocator *a, uint32_t pool);
uint64_t qov_stor_data_pool_fsync_compl_sn(const struct qov_stor_data_allocator *a, uint32_t pool);
uint64_t qov_stor_data_blocks_allocated(const struct qov_stor_data_allocator *a);
uint64_t qov_stor_data_bytes_allocated(const struct qov_stor_data_allocator *a);
