// Block allocator: hands out and takes back fixed-size units of one file
// (the index file: one node; a data pool: its size class). The file is cut
// into regions; each starts with a region block whose bitmap marks free
// units. Region blocks stay referenced in the cache for the allocator's
// life, so allocation and free never wait for a read; their changes go
// through the cache and the log like any block, so allocation is durable
// with the commit of the request that made it.
//
// Region r starts at base + r x span (identifiers, 4096-byte units); its
// region block takes the first R bytes, unit i is at
// base + r x span + R/4096 + i x U/4096.
//
// Region block (R bytes, LE):
//   off 0 u8 tag 1 | 1 u8 version 0 | 4 u32 R | 16 u32 U | 20 u32 bits B
//   | 24 u32 free units | 28 u32 CRC-32 of the R bytes with this field 0
//   | 32 bitmap: B bits in u64 words, unit i = bit i%64 of word i/64, 1 free.
//
// (A1) free units of a region = its 1 bits; units in use = sum of 0 bits.
// (A2) A unit is handed out only through the cache's create, which refuses
//      a block still held (error 40): a unit freed in this request is not
//      reused before the request releases it.
// (A3) A block given back is marked freed in its private area until it is
//      handed out again; dirtying it is a caller error.
//
// Runs on the store's loop; no locks. Nothing suspends.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stor/qov_stor_clnt.h"

struct qov_stor_blk;

#define QOV_STOR_ALLOC_TAG 1u
#define QOV_STOR_ALLOC_HDR 32u

struct qov_stor_blk_allocator {
  struct qov_stor_blk_ops ops;     // offered (first: the ops pointer is the allocator)
  struct qov_stor_blk_ops *under;  // the cache's; borrowed
  uint64_t base;
  uint32_t rblk, unit, span;  // in 4096-byte units
  uint32_t bits;
  struct qov_stor_blk **regions;  // by region index, each referenced
  uint32_t nregions, cap;
  uint64_t used;
};

// Sets the geometry: region block and unit bytes non-zero multiples of
// 4096, bits a multiple of 1024 (0: (R x 8 - 256) rounded down to 1024).
// 0 or -EINVAL.
int qov_stor_blk_allocator_init_ex(struct qov_stor_blk_allocator *a, uint64_t base, uint32_t rblk_bytes,
                                   uint32_t unit_bytes, uint32_t bits, struct qov_stor_blk_ops *under);
// Loads the regions a file of `file_size` bytes holds (one ending inside
// the file counts), reading their blocks through `c` (synchronous). 0, or
// -1 when a region block cannot be read or is invalid.
int qov_stor_blk_allocator_init_regions(struct qov_stor_blk_allocator *a, struct qov_stor_clnt *c, uint64_t file_size);
// Releases every region block; zeroes `a`. Safe on a zeroed allocator.
void qov_stor_blk_allocator_fini(struct qov_stor_blk_allocator *a);
// Frees one unit in use (caller error otherwise) and makes `c` dirty.
void blk_allocator_free_blk(struct qov_stor_blk_allocator *a, struct qov_stor_clnt *c, uint64_t id);
// True when `b` is a well-formed region block of this allocator.
bool qov_stor_blk_allocator_validate_blk(struct qov_stor_blk_allocator *a, const struct qov_stor_blk *b);
int blk_alloc_has_region(struct qov_stor_blk_allocator *a, uint64_t id);
// Unloads the last region (must start at `id`) and releases its block.
void blk_alloc_del_region(struct qov_stor_blk_allocator *a, uint64_t id);
// The next identifier in use after `id` (NONE: from the start): a unit in
// use (*is_region 0) or the next region block (1); NONE after the last.
uint64_t qov_stor_blk_allocator_next_used(struct qov_stor_blk_allocator *a, uint64_t id, int *is_region);
// 1 when `id` is a region block or a unit in use, else 0.
int qov_stor_blk_allocator_chk_used(struct qov_stor_blk_allocator *a, uint64_t id);
uint32_t blk_alloc_blks_free(struct qov_stor_blk_allocator *a, uint64_t id);
uint32_t blk_alloc_blks_total(struct qov_stor_blk_allocator *a, uint64_t id);
