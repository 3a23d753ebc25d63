// Data pools: pool files, size classes and the allocation calls.
#include "stor/qov_stor_data.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/sio.h"

namespace {

// Layout 0 doubles the unit per pool, so base 8192 gives pool 0 a unit of 8192 and pool 1 a unit
// of 16384. Layout 1 multiplies by factor once per whole group, so with per_group 2 and factor 2,
// pools 0 and 1 get 8192 and pools 2 and 3 get 16384.
uint32_t size_class(const qov_stor_data_descr *d, uint32_t i) {
  if (d->layout == 0) return d->base_unit << i;
  uint32_t s = d->base_unit;
  for (uint32_t g = 0; g < i / d->per_group; g++) s *= d->factor;
  return s;
}

// Finds a data reference's pool from the index in bits 56-62. The asserts reject the empty
// reference, ids that are not pool ids, ids with bit 62 set and indexes past the opened pools.
qov_stor_data_pool *pool_of(qov_stor_data_allocator *a, uint64_t ref) {
  QOV_ASSERT(ref != QOV_STOR_BLK_NONE && qov_stor_blk_id_is_pool(ref) && !((ref >> 62) & 1));
  uint32_t i = qov_stor_blk_id_pool(ref);
  QOV_ASSERT(i < a->npools);
  return a->pools[i];
}

// Tears a pool down in the reverse order of its set-up: the fsync sequence (only if it holds a
// file), then the allocator, then the file, then the pool memory.
void close_pool(const qov_stor_files *files, qov_stor_data_pool *p) {
  if (p->fsync.io) qov_stor_fsync_seq_fini(&p->fsync);
  qov_stor_blk_allocator_fini(&p->alloc);
  qov_stor_files_close(files, p->file);
  qov_free(p);
}

// Opens or creates "<legacy>.<i>"; for pool 1 of "ls_btstor.data" that is "ls_btstor.data.1".
// pools[i] is set only on success, so a failure leaves no trace of pool i in the allocator.
int init_data_pool(qov_stor_data_allocator *a, qov_stor_blk_ops *under, const char *legacy, uint32_t i, bool create) {
  char path[4096];
  snprintf(path, sizeof path, "%s.%d", legacy, int(i));
  qov_gio_file *f = nullptr;
  int rc = qov_stor_files_open(a->files, path, create, &f);
  if (rc < 0) {
    qov_log(QOV_LOG_TRACE, "[%d] failed to %s %s: %d (%s)", int(i), create ? "create" : "open", path, -rc,
            strerror(-rc));
    return -1;
  }
  auto *p = static_cast<qov_stor_data_pool *>(qov_calloc(1, sizeof(qov_stor_data_pool)));
  p->idx = i;
  p->unit = size_class(&a->d, i);
  p->file = f;
  p->bf.io = f;
  // The fsync sequence and the cache's file view both use this one open file.
  qov_stor_fsync_seq_init(&p->fsync, f);
  qov_list_init(&p->bf.chkpt_link);
  // The allocator's ids start from the data-reference prefix (bit 63 set, pool index shifted to
  // bit 56), so every block it hands out carries its pool in its reference.
  uint64_t base = 1ull << 63 | uint64_t(i) << 56;
  if (qov_stor_blk_allocator_init_ex(&p->alloc, base, a->d.region_blk, p->unit, a->d.bits, under) < 0) {
    qov_log(QOV_LOG_TRACE, "[%d] failed to initialize data pool", int(i));
    close_pool(a->files, p);
    return -1;
  }
  a->pools[i] = p;
  return 0;
}

}  // namespace

// The layout-independent fields are checked first, then the fields of the chosen layout; every
// rejection is -EINVAL.
int qov_stor_data_descr_check(const qov_stor_data_descr *d) {
  if (d->version != QOV_STOR_DATA_VERSION || d->npools > QOV_STOR_MAX_POOLS || !d->base_unit ||
      d->base_unit % QOV_STOR_BLK_UNIT || !d->region_blk || d->region_blk % QOV_STOR_BLK_UNIT)
    return -EINVAL;
  if (d->layout == 0) return d->npools <= 32 ? 0 : -EINVAL;  // size classes must fit in 32 bits
  // The grouped layout needs a nonzero group size and factor and a pool count made of whole
  // groups. For example, 4 pools in groups of 2 pass, and 2 pools in groups of 3 fail.
  if (d->layout == 1) return d->per_group && d->factor && d->npools % d->per_group == 0 ? 0 : -EINVAL;
  qov_log(QOV_LOG_TRACE, "Unsupported version of storage layout %d", d->layout);
  return -EINVAL;
}

int qov_stor_data_allocator_init(qov_stor_data_allocator *a, qov_process *ctx, qov_stor_blk_ops *under,
                                 const qov_stor_data_descr *d, const char *legacy_path, bool create) {
  return qov_stor_data_allocator_init_files(a, qov_stor_files_local(), ctx, under, d, legacy_path, create);
}

int qov_stor_data_allocator_init_files(qov_stor_data_allocator *a, const qov_stor_files *files, qov_process *ctx,
                                       qov_stor_blk_ops *under, const qov_stor_data_descr *d, const char *legacy_path,
                                       bool create) {
  *a = {};
  // Zeroing `a` first lets qov_stor_data_allocator_fini undo a partial set-up safely. The
  // descriptor is copied even when the check below rejects it.
  a->ctx = ctx;
  a->files = files;
  a->d = *d;
  if (qov_stor_data_descr_check(d) < 0) return -1;
  qov_log(QOV_LOG_TRACE, "init_pools_layout: %s, %d", legacy_path, int(create));
  for (uint32_t i = 0; i < d->npools; i++) {
    if (init_data_pool(a, under, legacy_path, i, create) < 0) {
      qov_log(QOV_LOG_TRACE, "unable to init pool %d", int(i));
      // fini closes each pool already stored in pools[]; the pool that failed was already closed
      // inside init_data_pool.
      qov_stor_data_allocator_fini(a);
      return -1;
    }
    // npools counts only pools that opened, so after a failure at pool i it holds i.
    a->npools = i + 1;
  }
  // The new files' entries are durable: the manager's create syncs the
  // directory (qov_stor_files.h I1).
  return 0;
}

// Must run after init. Each pool's current file size decides which regions its allocator loads,
// reading through `c`.
int qov_stor_data_allocator_start(qov_stor_data_allocator *a, qov_stor_clnt *c) {
  for (uint32_t i = 0; i < a->npools; i++) {
    qov_stor_data_pool *p = a->pools[i];
    int64_t size = a->files->size(p->file);
    if (size < 0) {
      qov_log(QOV_LOG_TRACE, "[%d] seek failed: %d (%s)", int(i), int(-size), strerror(int(-size)));
      return -1;
    }
    if (qov_stor_blk_allocator_init_regions(&p->alloc, c, uint64_t(size)) < 0) {
      qov_log(QOV_LOG_TRACE, "[%d] failed to initialize data pool", int(i));
      return -1;
    }
    qov_log(QOV_LOG_TRACE, "[%d] %llu bytes, %u regions, %llu blocks allocated", int(i), (unsigned long long)size,
            p->alloc.nregions, (unsigned long long)p->alloc.used);
  }
  // With no process (as in the plain tests) or no pools, no service is created, and the files keep
  // running their requests on the caller's thread.
  if (a->ctx && a->npools) {
    if (qov_sio_service_create(a->ctx, 1, &a->sio) < 0) {
      qov_log(QOV_LOG_TRACE, "[%d] failed to start sync io", 0);
      return -1;
    }
    // Files are bound only after every pool has loaded its regions, so those loading reads ran
    // unbound.
    for (uint32_t i = 0; i < a->npools; i++) a->files->bind(a->pools[i]->file, a->sio);
  }
  return 0;
}

void qov_stor_data_allocator_stop(qov_stor_data_allocator *a) {
  // Each file is unbound before the service is destroyed, so no file is left referring to it.
  for (uint32_t i = 0; i < a->npools; i++) a->files->bind(a->pools[i]->file, nullptr);
  qov_sio_service_destroy(a->sio);
  a->sio = nullptr;
}

void qov_stor_data_allocator_fini(qov_stor_data_allocator *a) {
  // Stops first, then closes every non-empty slot of all 64, not just the first npools.
  qov_stor_data_allocator_stop(a);
  for (uint32_t i = 0; i < QOV_STOR_MAX_POOLS; i++)
    if (a->pools[i]) close_pool(a->files, a->pools[i]);
  *a = {};
}

// Syncs the pools in index order and returns at the first error; pools after the failed one are
// not synced.
int qov_stor_data_allocator_fsync(qov_stor_data_allocator *a, int *failed) {
  for (uint32_t i = 0; i < a->npools; i++) {
    int rc = qov_stor_files_fsync(a->pools[i]->file);
    if (rc < 0) {
      *failed = int(i);
      return rc;
    }
  }
  return 0;
}

qov_stor_bfile *qov_stor_data_get_file(qov_stor_data_allocator *a, uint64_t ref) { return &pool_of(a, ref)->bf; }

// With the lock server's units of 8192 and 16384: sizes 1 and 8192 give pool 0, sizes 8193 and
// 16384 give pool 1, and anything larger gives -1. Layout 1 ignores the size and only range-checks
// `pool`.
int qov_stor_pool_index_for_size(qov_stor_data_allocator *a, uint32_t size, int pool) {
  if (a->d.layout == 1) return pool >= 0 && uint32_t(pool) < a->npools ? pool : -1;
  for (uint32_t i = 0; i < a->npools; i++)
    if (a->pools[i]->unit >= size) return int(i);
  return -1;
}

qov_stor_blk *qov_stor_data_alloc(qov_stor_data_allocator *a, qov_stor_clnt *c, uint32_t want, uint32_t blk_size,
                                  int pool) {
  int i = qov_stor_pool_index_for_size(a, want, pool);
  QOV_ASSERT(i >= 0);
  qov_stor_data_pool *p = a->pools[i];
  // The block must fit in the pool's unit, and the pool must not be truncating.
  QOV_ASSERT(blk_size <= p->unit && !p->truncating);
  // Passing no id together with the create flag leaves the choice of the new block's reference to
  // the pool's allocator.
  return qov_stor_clnt_get_blk(c, &p->alloc.ops, QOV_STOR_BLK_NONE, blk_size, QOV_STOR_GET_CREATE);
}

qov_stor_blk *qov_stor_data_lookup(qov_stor_data_allocator *a, qov_stor_clnt *c, uint64_t ref, uint32_t blk_size) {
  qov_stor_data_pool *p = pool_of(a, ref);
  return qov_stor_clnt_get_blk(c, &p->alloc.ops, ref, blk_size, QOV_STOR_GET_READ);
}

// Marks the block dirty in its pool's allocator, then records the block's sequence number as data
// made dirty by the client.
void qov_stor_data_dirty(qov_stor_data_allocator *a, qov_stor_clnt *c, qov_stor_blk *b) {
  qov_stor_data_pool *p = pool_of(a, b->id);
  p->alloc.ops.dirty(&p->alloc.ops, b);
  qov_stor_clnt_data_dirty(c, b->sn);
}

void qov_stor_data_release(qov_stor_data_allocator *a, qov_stor_clnt *c, uint64_t ref) {
  blk_allocator_free_blk(&pool_of(a, ref)->alloc, c, ref);
}

// Waits for an fsync that starts after this call, so writes made before the call are covered by
// it.
int qov_stor_data_pool_fsync(qov_stor_data_allocator *a, uint32_t pool, qov_stor_clnt *c) {
  QOV_ASSERT(pool < a->npools);
  return qov_stor_fsync_seq_wait_new(&a->pools[pool]->fsync, c);
}

int qov_stor_data_pool_fsync_dirty(qov_stor_data_allocator *a, uint32_t pool, qov_stor_clnt *c, uint64_t sn) {
  QOV_ASSERT(pool < a->npools);
  return qov_stor_fsync_seq_wait(&a->pools[pool]->fsync, c, sn);
}

// Unlike the two waits above, these two readers do not check the pool index.
uint64_t qov_stor_data_pool_fsync_sn(const qov_stor_data_allocator *a, uint32_t pool) {
  return a->pools[pool]->fsync.next;
}
uint64_t qov_stor_data_pool_fsync_compl_sn(const qov_stor_data_allocator *a, uint32_t pool) {
  return a->pools[pool]->fsync.done;
}

uint64_t qov_stor_data_blocks_allocated(const qov_stor_data_allocator *a) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < a->npools; i++) n += a->pools[i]->alloc.used;
  return n;
}

uint64_t qov_stor_data_bytes_allocated(const qov_stor_data_allocator *a) {
  uint64_t n = 0;
  // Counts whole units: two blocks in pool 0 and two in pool 1 give 2 x 8192 + 2 x 16384 bytes.
  for (uint32_t i = 0; i < a->npools; i++) n += a->pools[i]->alloc.used * a->pools[i]->unit;
  return n;
}
