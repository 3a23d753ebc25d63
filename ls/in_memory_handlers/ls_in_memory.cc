// What runs of the in-memory lock model (see ls_in_memory.h).
#include "ls/in_memory_handlers/ls_in_memory.h"

#include <atomic>

#include "qov_io/log.h"

namespace {

// Process-wide value, read and written with relaxed order: only the number matters, and no other
// data is published along with it.
std::atomic<uint32_t> g_granting_interval_ms{5000};

}  // namespace

bool ls_posix_brlock_calc_end(uint64_t start, uint64_t len, uint64_t *end) {
  if (len == 0) {
    *end = UINT64_MAX;
    return true;
  }
  // Testing start + (len - 1) rather than start + len lets a range that ends exactly on 2^64 - 1
  // through. Start 1 with len 2^64 - 1 ends at 2^64 - 1, while start 2 wraps to 0, which is below
  // start.
  if (start + (len - 1) < start) {
    qov_log(QOV_LOG_ERROR, "POSIX brlock overflow: start %lu, length %lu", (unsigned long)start,
            (unsigned long)len);
    return false;
  }
  *end = start + (len - 1);
  return true;
}

bool ls_read_lock_params(const ls_lock_info *li, ls_lock_params *p) {
  if (li->semantics != LS_SEM_POSIX && li->semantics != LS_SEM_WINDOWS) {
    qov_log(QOV_LOG_ERROR, "Unsupported lock semantics: %u", li->semantics);
    return false;
  }
  p->file_id = li->file_id;
  p->start = li->start;
  p->len = li->len;
  p->owner_id = li->owner_id;
  p->type = li->type;
  p->semantics = li->semantics;
  // The fields are already copied when the range check fails, and p->end is then left as it was,
  // so callers go by the result alone.
  return ls_posix_brlock_calc_end(li->start, li->len, &p->end);
}

void ls_set_granting_interval(uint32_t ms) { g_granting_interval_ms.store(ms, std::memory_order_relaxed); }

uint32_t ls_get_granting_interval(void) { return g_granting_interval_ms.load(std::memory_order_relaxed); }

void ls_hosts_destroy(void) {}
