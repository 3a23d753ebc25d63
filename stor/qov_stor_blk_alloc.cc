// Block allocator: region loading, first-fit allocation (highest free bit
// of the first word with one), free. Layout in qov_stor_blk_alloc.h.
#include "stor/qov_stor_blk_alloc.h"

#include <errno.h>
#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "stor/qov_stor_blk_cache.h"

namespace {

// Identifiers count in this unit; rblk, unit and span are all expressed in it.
constexpr uint32_t kUnit = QOV_STOR_BLK_UNIT;
// Freed mark at the end of a block's private area (the tree's node view
// sits at its start).
constexpr uint32_t kFreedOff = QOV_STOR_BLK_PRIV - 4;
// Marks a block given back (A3); any other value, including the 0 that set_freed(false) writes,
// means in use.
constexpr uint32_t kFreedMagic = 0xf7eedb10u;

// Valid only because ops is the allocator's first member.
qov_stor_blk_allocator *alloc_of(qov_stor_blk_ops *ops) { return reinterpret_cast<qov_stor_blk_allocator *>(ops); }

// memcpy avoids any alignment requirement on the image bytes.
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p + 0, 4);
  return v;
}
void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

bool is_freed(const qov_stor_blk *b) {
  uint32_t m;
  memcpy(&m, b->priv + kFreedOff, 4);
  return m == kFreedMagic;
}
void set_freed(qov_stor_blk *b, bool on) {
  uint32_t m = on ? kFreedMagic : 0;
  memcpy(b->priv + kFreedOff, &m, 4);
}

// Worked example: base 1, rblk 1, unit 1 and the default 31744 bits give span 31745. Region 1 then
// starts at 31746, and its unit 0 is at 31747.
uint64_t region_id(const qov_stor_blk_allocator *a, uint32_t r) { return a->base + uint64_t(r) * a->span; }
uint64_t unit_id(const qov_stor_blk_allocator *a, uint32_t r, uint32_t i) {
  return region_id(a, r) + a->rblk + uint64_t(i) * a->unit;
}
uint64_t *bitmap(qov_stor_blk *b) { return reinterpret_cast<uint64_t *>(b->image + QOV_STOR_ALLOC_HDR); }
uint32_t free_units(const qov_stor_blk *b) { return rd32(b->image + 24); }

// The CRC field is zeroed before the CRC of all len bytes is stored in it; validate_blk recomputes
// it the same way.
void allocation_blk_on_save(qov_stor_blk *b) {
  b->image[0] = QOV_STOR_ALLOC_TAG;
  wr32(b->image + 28, 0);
  wr32(b->image + 28, qov_crc32(0, b->image, b->len));
}

// Dirties the region block in the cache and ties its sn to the client, so the bitmap change
// commits with that request.
void region_dirty(qov_stor_blk_allocator *a, qov_stor_clnt *c, qov_stor_blk *rb) {
  a->under->dirty(a->under, rb);
  qov_stor_clnt_data_dirty(c, rb->sn);
}

// Region of `id`, or -1 when it lies outside every loaded one.
int64_t region_of(const qov_stor_blk_allocator *a, uint64_t id) {
  // With base 1 and span 31745, id 31746 falls in region 1; ids below base give -1.
  if (id < a->base) return -1;
  uint64_t r = (id - a->base) / a->span;
  return r < a->nregions ? int64_t(r) : -1;
}

// Loads (create false) or adds (create true) region a->nregions.
int add_region(qov_stor_blk_allocator *a, qov_stor_clnt *c, bool create) {
  uint64_t id = region_id(a, a->nregions);
  qov_stor_blk *b =
      a->under->get(a->under, c, id, a->rblk * kUnit, create ? QOV_STOR_GET_CREATE : QOV_STOR_GET_READ);
  if (!b) return -1;
  bool fresh = create;
  if (!create) {
    // A valid tag leads to the full format check. Any other tag is accepted only when the whole
    // header is zero; such a block is rebuilt as fresh and dirtied. Any other content fails the
    // load and releases the block.
    if (b->image[0] == QOV_STOR_ALLOC_TAG) {
      if (!qov_stor_blk_allocator_validate_blk(a, b)) {
        a->under->put(a->under, b);
        return -1;
      }
      qov_log(QOV_LOG_TRACE, "blk_alloc: #%u: %u out of %u blks free", a->nregions, free_units(b), a->bits);
    } else {
      qov_log(QOV_LOG_WARN, "blk_alloc: region block is invalid: tag = %#x", b->image[0]);
      static const uint8_t zero[QOV_STOR_ALLOC_HDR] = {};
      if (memcmp(b->image, zero, sizeof zero) != 0) {
        a->under->put(a->under, b);
        return -1;
      }
      qov_log(QOV_LOG_WARN, "blk_alloc: re-create region #%llx", (unsigned long long)id);
      region_dirty(a, c, b);
      fresh = true;
    }
  } else {
    qov_stor_clnt_data_dirty(c, b->sn);
  }
  // Fresh header: every bitmap bit is set, so all units are free and the free count equals bits.
  // The file is then expanded to the region's end.
  if (fresh) {
    memset(b->image, 0, QOV_STOR_ALLOC_HDR);
    wr32(b->image + 4, a->rblk * kUnit);
    wr32(b->image + 16, a->unit * kUnit);
    wr32(b->image + 20, a->bits);
    wr32(b->image + 24, a->bits);
    memset(b->image + QOV_STOR_ALLOC_HDR, 0xff, a->bits / 8);
    if (a->under->expand) {
      a->under->expand(a->under, id + a->span);
      qov_log(QOV_LOG_TRACE, "blk_alloc: expanded %llu", (unsigned long long)(id + a->span));
    }
  }
  b->owner = a;
  b->on_save = allocation_blk_on_save;
  // The regions array grows by doubling: 0, 4, 8, 16, ...
  if (a->nregions == a->cap) {
    a->cap = a->cap ? a->cap * 2 : 4;
    a->regions = static_cast<qov_stor_blk **>(qov_realloc(a->regions, a->cap * sizeof *a->regions));
  }
  a->regions[a->nregions++] = b;
  // used counts the region's 0 bits.
  a->used += a->bits - free_units(b);
  return 0;
}

// A new unit of region r, or NULL when every free one is still held.
qov_stor_blk *alloc_from(qov_stor_blk_allocator *a, qov_stor_clnt *c, uint32_t r) {
  qov_stor_blk *rb = a->regions[r];
  uint64_t *bm = bitmap(rb);
  // bits is a multiple of 1024, so bits / 64 is a whole number of words.
  for (uint32_t w = 0; w < a->bits / 64; w++) {
    uint64_t word;
    memcpy(&word, &bm[w], 8);
    // Takes the highest set bit first; the loop stops once the local copy has no set bit left.
    for (int bit = 63; bit >= 0 && word; bit--) {
      if (!(word >> bit & 1)) continue;
      // Only the local copy is cleared, so a unit that is held is skipped without being marked in
      // use.
      word &= ~(1ull << bit);
      uint32_t i = w * 64 + uint32_t(bit);
      uint64_t id = unit_id(a, r, i);
      qov_stor_blk *b = a->under->get(a->under, c, id, a->unit * kUnit, QOV_STOR_GET_CREATE);
      if (!b) {
        // Held by someone (error 40): leave it to its holder.
        QOV_ASSERT(c->error == QOV_STOR_ERR_BUSY);
        // The error is cleared and the client set done, so the same request can go on to the next
        // unit.
        c->error = 0;
        qov_stor_clnt_set_status(c, QOV_STOR_CLNT_DONE);
        continue;
      }
      qov_log(QOV_LOG_TRACE2, "blk_alloc: #%llx", (unsigned long long)id);
      region_dirty(a, c, rb);
      uint64_t cur;
      // The word is re-read from the block and only this unit's bit is cleared.
      memcpy(&cur, &bm[w], 8);
      cur &= ~(1ull << bit);
      memcpy(&bm[w], &cur, 8);
      wr32(rb->image + 24, free_units(rb) - 1);
      a->used++;
      // Clears the (A3) mark the unit may carry from an earlier free.
      set_freed(b, false);
      return b;
    }
  }
  return nullptr;
}

qov_stor_blk *blk_allocator_get(qov_stor_blk_ops *ops, qov_stor_clnt *c, uint64_t id, uint32_t size, int mode) {
  qov_stor_blk_allocator *a = alloc_of(ops);
  // Reads pass straight through; creates with a fixed id are allowed only for blocks below base.
  if (mode != QOV_STOR_GET_CREATE) return a->under->get(a->under, c, id, size, mode);
  if (id != QOV_STOR_BLK_NONE) {
    QOV_ASSERT(id < a->base);  // fixed blocks before the first region (the superblock)
    return a->under->get(a->under, c, id, size, mode);
  }
  QOV_ASSERT(size <= a->unit * kUnit);
  // Regions are tried in order. A region whose free units are all held yields NULL, and the search
  // moves on.
  for (uint32_t r = 0; r < a->nregions; r++) {
    if (!free_units(a->regions[r])) continue;
    if (qov_stor_blk *b = alloc_from(a, c, r)) return b;
  }
  // No unit was available, so a new region is added; failing to add one is fatal.
  if (add_region(a, c, true) < 0) qov_fatal("blk_alloc: cannot add region %u", a->nregions);
  qov_stor_blk *b = alloc_from(a, c, a->nregions - 1);
  QOV_ASSERT(b);
  return b;
}

void blk_allocator_dirty(qov_stor_blk_ops *ops, qov_stor_blk *b) {
  qov_stor_blk_allocator *a = alloc_of(ops);
  QOV_ASSERT(!is_freed(b));
  a->under->dirty(a->under, b);
}

void blk_allocator_put(qov_stor_blk_ops *ops, qov_stor_blk *b) { alloc_of(ops)->under->put(alloc_of(ops)->under, b); }

void blk_allocator_forget(qov_stor_blk_ops *ops, qov_stor_blk *b, qov_stor_clnt *c) {
  qov_stor_blk_allocator *a = alloc_of(ops);
  // The bitmap is updated first, then the block is marked freed, then it is handed to the lower
  // layer's free if it has one.
  blk_allocator_free_blk(a, c, b->id);
  set_freed(b, true);
  if (a->under->free) a->under->free(a->under, b, c);
}

void blk_allocator_expand(qov_stor_blk_ops *ops, uint64_t id) {
  qov_stor_blk_allocator *a = alloc_of(ops);
  if (a->under->expand) a->under->expand(a->under, id);
}

}  // namespace

int qov_stor_blk_allocator_init_ex(qov_stor_blk_allocator *a, uint64_t base, uint32_t rblk_bytes, uint32_t unit_bytes,
                                   uint32_t bits, qov_stor_blk_ops *under) {
  *a = {};
  // Example: rblk_bytes 4096 with bits 0 gives (32768 - 256) / 1024 = 31, so 31744 bits. Those
  // need 3968 bitmap bytes, which fit in 4096 - 32 = 4064.
  if (!rblk_bytes || rblk_bytes % kUnit || !unit_bytes || unit_bytes % kUnit || bits % 1024) return -EINVAL;
  if (!bits) bits = ((rblk_bytes * 8 - 256) / 1024) * 1024;
  if (!bits || bits / 8 > rblk_bytes - QOV_STOR_ALLOC_HDR) return -EINVAL;
  a->base = base;
  a->rblk = rblk_bytes / kUnit;
  a->unit = unit_bytes / kUnit;
  a->bits = bits;
  // One region spans its region block plus all of its units.
  a->span = a->rblk + bits * a->unit;
  a->under = under;
  a->ops.get = blk_allocator_get;
  a->ops.dirty = blk_allocator_dirty;
  a->ops.put = blk_allocator_put;
  a->ops.free = blk_allocator_forget;
  a->ops.expand = under->expand ? blk_allocator_expand : nullptr;
  return 0;
}

int qov_stor_blk_allocator_init_regions(qov_stor_blk_allocator *a, qov_stor_clnt *c, uint64_t file_size) {
  uint64_t ids = file_size / kUnit, base = a->base & 0xffffffffull;
  // Rounds up, so a file ending one id into its third region loads 3 regions; a file no bigger
  // than base loads none.
  uint64_t n = ids <= base ? 0 : (ids - base + a->span - 1) / a->span;
  qov_log(QOV_LOG_TRACE, "blk_alloc: %llu regions", (unsigned long long)n);
  for (uint64_t r = 0; r < n; r++)
    if (add_region(a, c, false) < 0) return -1;
  return 0;
}

void qov_stor_blk_allocator_fini(qov_stor_blk_allocator *a) {
  for (uint32_t r = 0; r < a->nregions; r++) a->under->put(a->under, a->regions[r]);
  qov_free(a->regions);
  *a = {};
}

bool qov_stor_blk_allocator_validate_blk(qov_stor_blk_allocator *a, const qov_stor_blk *b) {
  const uint8_t *p = b->image;
  if (!p || b->len != a->rblk * kUnit) return false;
  if (p[1] != 0) {
    qov_log(QOV_LOG_WARN, "blk_alloc: version mismatch: %d, expecting %d", p[1], 0);
    return false;
  }
  if (rd32(p + 4) != a->rblk * kUnit || rd32(p + 16) != a->unit * kUnit) {
    qov_log(QOV_LOG_WARN, "blk_alloc: block size is invalid");
    return false;
  }
  if (rd32(p + 20) != a->bits) {
    qov_log(QOV_LOG_WARN, "blk_alloc: region size is invalid");
    return false;
  }
  if (rd32(p + 24) > a->bits) {
    qov_log(QOV_LOG_WARN, "blk_alloc: region descriptor is invalid");
    return false;
  }
  uint8_t *q = b->image;
  uint32_t saved = rd32(q + 28);
  // The field is zeroed only for the CRC and then restored, leaving the image as it was found.
  wr32(q + 28, 0);
  uint32_t crc = qov_crc32(0, q, b->len);
  wr32(q + 28, saved);
  if (crc != saved) {
    qov_log(QOV_LOG_WARN, "blk_alloc: checksum is invalid");
    return false;
  }
  return true;
}

void blk_allocator_free_blk(qov_stor_blk_allocator *a, qov_stor_clnt *c, uint64_t id) {
  int64_t r = region_of(a, id);
  QOV_ASSERT(r >= 0);
  // Example with base 1, rblk 1, unit 1: id 5 lies in region 0, first is 2, i is 3, which is bit 3
  // of word 0.
  uint64_t first = region_id(a, uint32_t(r)) + a->rblk;
  QOV_ASSERT(id >= first && (id - first) % a->unit == 0);
  uint64_t i = (id - first) / a->unit;
  QOV_ASSERT(i < a->bits);
  qov_stor_blk *rb = a->regions[r];
  uint64_t *bm = bitmap(rb), word;
  memcpy(&word, &bm[i / 64], 8);
  // The bit must be 0; freeing a unit that is already free is a caller error.
  QOV_ASSERT(!(word >> (i % 64) & 1));
  qov_log(QOV_LOG_TRACE2, "blk_alloc: free #%llx", (unsigned long long)id);
  region_dirty(a, c, rb);
  word |= 1ull << (i % 64);
  memcpy(&bm[i / 64], &word, 8);
  QOV_ASSERT(free_units(rb) < a->bits);
  wr32(rb->image + 24, free_units(rb) + 1);
  a->used--;
}

int blk_alloc_has_region(qov_stor_blk_allocator *a, uint64_t id) {
  int64_t r = region_of(a, id);
  // True only at a region's first id, its region block.
  return r >= 0 && region_id(a, uint32_t(r)) == id;
}

void blk_alloc_del_region(qov_stor_blk_allocator *a, uint64_t id) {
  // Only the last region may be removed; used drops by its units in use.
  QOV_ASSERT(a->nregions && region_id(a, a->nregions - 1) == id);
  qov_stor_blk *b = a->regions[--a->nregions];
  a->used -= a->bits - free_units(b);
  a->under->put(a->under, b);
}

uint64_t qov_stor_blk_allocator_next_used(qov_stor_blk_allocator *a, uint64_t id, int *is_region) {
  // NONE starts the walk at region 0's block, reported as a region block.
  if (id == QOV_STOR_BLK_NONE) {
    *is_region = 1;
    return a->nregions ? region_id(a, 0) : QOV_STOR_BLK_NONE;
  }
  int64_t r = region_of(a, id);
  if (r < 0) return QOV_STOR_BLK_NONE;
  uint64_t first = region_id(a, uint32_t(r)) + a->rblk;
  // An id below first is the region block itself, so the search starts at unit 0; otherwise it
  // starts at the unit after id. With base 1, rblk 1, unit 1, after id 2 the search starts at id
  // 3.
  uint64_t i = id < first ? 0 : (id - first) / a->unit + 1;
  const uint64_t *bm = bitmap(a->regions[r]);
  for (; i < a->bits; i++) {
    uint64_t word;
    memcpy(&word, &bm[i / 64], 8);
    if (!(word >> (i % 64) & 1)) {
      *is_region = 0;
      return first + i * a->unit;
    }
  }
  // Past the last unit the walk moves to the next region's block, or returns NONE after the last
  // region.
  if (uint32_t(r) + 1 < a->nregions) {
    *is_region = 1;
    return region_id(a, uint32_t(r) + 1);
  }
  return QOV_STOR_BLK_NONE;
}

int qov_stor_blk_allocator_chk_used(qov_stor_blk_allocator *a, uint64_t id) {
  int64_t r = region_of(a, id);
  if (r < 0) return 0;
  uint64_t start = region_id(a, uint32_t(r)), first = start + a->rblk;
  // Below first, only the region block's own id counts as in use.
  if (id < first) return id == start;
  // An id inside a multi-id unit but not at its start is not in use.
  if ((id - first) % a->unit) return 0;
  uint64_t i = (id - first) / a->unit, word;
  memcpy(&word, &bitmap(a->regions[r])[i / 64], 8);
  return !(word >> (i % 64) & 1);
}

uint32_t blk_alloc_blks_free(qov_stor_blk_allocator *a, uint64_t id) {
  int64_t r = region_of(a, id);
  return r < 0 ? 0 : free_units(a->regions[r]);
}

// 0 outside the loaded regions, as in blk_alloc_blks_free.
uint32_t blk_alloc_blks_total(qov_stor_blk_allocator *a, uint64_t id) { return region_of(a, id) < 0 ? 0 : a->bits; }
