// Tracked allocation (see alloc.h).
//
// Block layout: [padding][header 32 bytes][user bytes], the user pointer
// aligned to 16 (or to the requested alignment). The header:
//   off 0  site_stat*  per-site counters the block is charged to
//   off 8  u64         user size
//   off 16 u32         bytes from the start of the raw block to the user pointer
//   off 20 u32         magic (live) / freed magic
// Per-site counters live in a fixed open-addressing table keyed by the site
// string's address and claimed with one CAS, so an allocation costs two
// relaxed atomic adds and no lock. Two literals of equal text (one per
// translation unit) get two slots; the dump merges nothing and does not
// need to. When the table is full, blocks are charged to an overflow slot.
#include "qov_io/alloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

constexpr uint32_t kMagicLive = 0x71a110c5;
constexpr uint32_t kMagicFreed = 0xdeadf7ee;
constexpr size_t kHeader = 32;
constexpr size_t kSites = 4096;  // power of two

struct site_stat {
  std::atomic<const char *> site{nullptr};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> blocks{0};
};

struct alloc_header {
  site_stat *st;
  uint64_t size;
  uint32_t offset;
  uint32_t magic;
  uint64_t pad;
};
static_assert(sizeof(alloc_header) == kHeader);

site_stat g_sites[kSites];
site_stat g_overflow;

site_stat *site_lookup(const char *site) {
  uintptr_t h = (uintptr_t)site;
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  size_t i = (size_t)(h >> 40);
  for (size_t probe = 0; probe < kSites; probe++, i++) {
    site_stat &s = g_sites[i & (kSites - 1)];
    const char *cur = s.site.load(std::memory_order_acquire);
    if (cur == site) return &s;
    if (cur == nullptr) {
      if (s.site.compare_exchange_strong(cur, site, std::memory_order_acq_rel)) return &s;
      if (cur == site) return &s;
    }
  }
  g_overflow.site.store("(other sites)", std::memory_order_relaxed);
  return &g_overflow;
}

alloc_header *header_of(void *p) {
  alloc_header *h = (alloc_header *)((char *)p - kHeader);
  if (h->magic != kMagicLive) qov_fatal("qov_free: %p is not a live tracked block", p);
  return h;
}

void *finish(void *raw, size_t offset, size_t size, const char *site) {
  char *user = (char *)raw + offset;
  alloc_header *h = (alloc_header *)(user - kHeader);
  h->st = site_lookup(site);
  h->size = size;
  h->offset = (uint32_t)offset;
  h->magic = kMagicLive;
  h->st->bytes.fetch_add((int64_t)size, std::memory_order_relaxed);
  h->st->blocks.fetch_add(1, std::memory_order_relaxed);
  return user;
}

void uncharge(alloc_header *h) {
  h->st->bytes.fetch_sub((int64_t)h->size, std::memory_order_relaxed);
  h->st->blocks.fetch_sub(1, std::memory_order_relaxed);
}

[[noreturn]] void out_of_memory(size_t size, const char *site) {
  qov_fatal("out of memory: %zu bytes at %s", size, site);
}

}  // namespace

void *qov_malloc_site(size_t size, const char *site) {
  if (size > SIZE_MAX - kHeader) out_of_memory(size, site);
  void *raw = malloc(size + kHeader);
  if (!raw) out_of_memory(size, site);
  return finish(raw, kHeader, size, site);
}

void *qov_calloc_site(size_t n, size_t size, const char *site) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total) || total > SIZE_MAX - kHeader)
    out_of_memory(SIZE_MAX, site);
  void *raw = calloc(1, total + kHeader);
  if (!raw) out_of_memory(total, site);
  return finish(raw, kHeader, total, site);
}

void *qov_realloc_site(void *p, size_t size, const char *site) {
  if (!p) return qov_malloc_site(size, site);
  alloc_header *h = header_of(p);
  if (h->offset != kHeader) {
    // Aligned block: keep no promise of alignment, as realloc() does not.
    void *n = qov_malloc_site(size, site);
    memcpy(n, p, std::min<size_t>(size, h->size));
    qov_free(p);
    return n;
  }
  if (size > SIZE_MAX - kHeader) out_of_memory(size, site);
  alloc_header old = *h;
  void *raw = realloc((char *)p - kHeader, size + kHeader);
  if (!raw) out_of_memory(size, site);
  uncharge(&old);
  return finish(raw, kHeader, size, site);
}

char *qov_strdup_site(const char *s, const char *site) {
  size_t len = strlen(s) + 1;
  char *p = (char *)qov_malloc_site(len, site);
  memcpy(p, s, len);
  return p;
}

void *qov_aligned_alloc_site(size_t align, size_t size, const char *site) {
  QOV_ASSERT(align != 0 && (align & (align - 1)) == 0);
  if (align < 16) align = 16;
  // The header must fit before the user pointer and keep it aligned.
  size_t offset = align >= kHeader ? align : kHeader;
  QOV_ASSERT(offset <= UINT32_MAX);
  if (size > SIZE_MAX - offset) out_of_memory(size, site);
  void *raw = nullptr;
  if (posix_memalign(&raw, align, size + offset) != 0) out_of_memory(size, site);
  return finish(raw, offset, size, site);
}

void qov_free(void *p) {
  if (!p) return;
  alloc_header *h = header_of(p);
  uncharge(h);
  h->magic = kMagicFreed;
  free((char *)p - h->offset);
}

size_t qov_alloc_live_bytes(void) {
  int64_t sum = g_overflow.bytes.load(std::memory_order_relaxed);
  for (auto &s : g_sites) sum += s.bytes.load(std::memory_order_relaxed);
  return sum > 0 ? (size_t)sum : 0;
}

size_t qov_alloc_live_blocks(void) {
  int64_t sum = g_overflow.blocks.load(std::memory_order_relaxed);
  for (auto &s : g_sites) sum += s.blocks.load(std::memory_order_relaxed);
  return sum > 0 ? (size_t)sum : 0;
}

void qov_alloc_dump(int level) {
  if (!QOV_LOG_ENABLED(level)) return;
  struct row {
    const char *site;
    int64_t bytes, blocks;
  };
  std::vector<row> rows;
  auto take = [&](site_stat &s) {
    const char *site = s.site.load(std::memory_order_acquire);
    int64_t blocks = s.blocks.load(std::memory_order_relaxed);
    if (site && blocks > 0) rows.push_back({site, s.bytes.load(std::memory_order_relaxed), blocks});
  };
  for (auto &s : g_sites) take(s);
  take(g_overflow);
  std::sort(rows.begin(), rows.end(), [](const row &a, const row &b) { return a.bytes > b.bytes; });
  qov_log(level, "alloc: live blocks by site: sites=%zu bytes=%zu blocks=%zu", rows.size(),
          qov_alloc_live_bytes(), qov_alloc_live_blocks());
  for (const row &r : rows)
    qov_log(level, "alloc: site=%s bytes=%lld blocks=%lld", r.site, (long long)r.bytes,
            (long long)r.blocks);
}
