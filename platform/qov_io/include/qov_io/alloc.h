// Tracked allocation. Every block carries the site that made it, as
// "file:line"; qov_alloc_dump() lists live blocks by site (leak hunting and
// the memory statistics of the daemons). Allocation failure is fatal: the
// functions never return NULL for a non-zero size.
#pragma once

#include <stddef.h>

#define QOV_STR2(x) #x
#define QOV_STR(x) QOV_STR2(x)
#define QOV_SITE __FILE__ ":" QOV_STR(__LINE__)

void *qov_malloc_site(size_t size, const char *site);
void *qov_calloc_site(size_t n, size_t size, const char *site);
void *qov_realloc_site(void *p, size_t size, const char *site);
char *qov_strdup_site(const char *s, const char *site);
// `align` must be a power of two; the block is freed with qov_free().
void *qov_aligned_alloc_site(size_t align, size_t size, const char *site);
void qov_free(void *p);

#define qov_malloc(size) qov_malloc_site((size), QOV_SITE)
#define qov_calloc(n, size) qov_calloc_site((n), (size), QOV_SITE)
#define qov_realloc(p, size) qov_realloc_site((p), (size), QOV_SITE)
#define qov_strdup(s) qov_strdup_site((s), QOV_SITE)
#define qov_aligned_alloc(align, size) qov_aligned_alloc_site((align), (size), QOV_SITE)

// Live bytes and blocks allocated through these functions.
size_t qov_alloc_live_bytes(void);
size_t qov_alloc_live_blocks(void);
// Logs live blocks grouped by site at `level`.
void qov_alloc_dump(int level);
