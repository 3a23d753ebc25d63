/*
 * Builds and frees the volume record and keeps its three recovery flags. tuvo_volume_create fills
 * the record from the parameters, sets its three descriptors to -1, takes one reference and marks
 * recovery pending. tuvo_volume_destroy runs the life-cycle teardown before it frees the cache,
 * tree descriptor, name and record. Every flag change shown goes through tuvo_volume_update_flags,
 * and _tuvo_volume_sync_recovery_state turns the end of a running recovery into cleared or failed
 * flags.
 */
#include "mds/volume/tuvo_volume.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "mds/mds_recovery.h"
#include "mds/volume/tuvo_volume_life.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// These are the only bits update_flags accepts; its logging loop walks bits 1, 2 and 4 and stops
// at 8, the first bit outside this mask.
constexpr uint32_t kAllFlags =
    TUVO_VOLUME_RECOVERY_PENDING | TUVO_VOLUME_RECOVERY_RUNNING | TUVO_VOLUME_RECOVERY_FAILED;

const char *flag_name(uint32_t bit) {
  switch (bit) {
    case TUVO_VOLUME_RECOVERY_PENDING:
      return "recovery pending";
    case TUVO_VOLUME_RECOVERY_RUNNING:
      return "recovery running";
    default:
      return "recovery failed";
  }
}

}  // namespace

int tuvo_volume_create(const struct tuvo_volume_params *params, struct tuvo_volume **out) {
  auto *v = new (std::nothrow) tuvo_volume{};
  if (!v) return -ENOMEM;
  v->tree_fd = -1;
  v->tmp_fd = -1;
  v->state_fd = -1;
  v->name = strdup(params->name);
  v->id = params->id;
  v->case_insensitive = params->case_insensitive;
  v->cache = mds_cache_create(&params->cache);
  v->refs = 1;
  // destroy can take this half-filled record because config is still NULL, so its teardown step
  // returns at once.
  if (!v->name || !v->cache) {
    tuvo_volume_destroy(v);
    return -ENOMEM;
  }
  tuvo_volume_update_flags(v, TUVO_VOLUME_RECOVERY_PENDING, 0);
  *out = v;
  return 0;
}

void tuvo_volume_destroy(struct tuvo_volume *v) {
  if (!v) return;
  tuvo_volume_teardown(v);
  mds_cache_destroy(v->cache);
  if (v->tree_fd >= 0) close(v->tree_fd);
  free(v->name);
  delete v;
}

void tuvo_volume_update_flags(struct tuvo_volume *v, uint32_t set, uint32_t clear) {
  QOV_ASSERT(((set | clear) & ~kAllFlags) == 0);
  uint32_t old = v->flags.load();
  uint32_t now;
  // When the exchange fails, compare_exchange_weak reloads old, so now is recomputed from the
  // current flags; e.g. old 0x1, set 0x2, clear 0x1 gives now 0x2.
  do {
    now = (old | set) & ~clear;
  } while (!v->flags.compare_exchange_weak(old, now));
  // Logs from the difference old ^ now, so setting a bit that is already set logs nothing; in the
  // example above bit 1 is logged as cleared and bit 2 as set.
  for (uint32_t bit = 1; bit & kAllFlags; bit <<= 1)
    if ((old ^ now) & bit)
      qov_log(QOV_LOG_WARN, "Volume \"%s\" flag %s: %s", v->name, now & bit ? "set" : "cleared",
              flag_name(bit));
}

void _tuvo_volume_sync_recovery_state(struct tuvo_volume *v) {
  if (!(v->flags.load() & TUVO_VOLUME_RECOVERY_RUNNING)) return;
  QOV_ASSERT(v->recovery != nullptr);
  // While the recovery still runs the flags stay as they are; a later call checks again.
  if (mds_recovery_running(v->recovery)) return;
  if (mds_recovery_succeeded(v->recovery)) {
    tuvo_volume_update_flags(v, 0, TUVO_VOLUME_RECOVERY_RUNNING);
    qov_log(QOV_LOG_INFO, "Volume \"%s\" recovery has completed successfully", v->name);
  } else {
    tuvo_volume_update_flags(v, TUVO_VOLUME_RECOVERY_FAILED, TUVO_VOLUME_RECOVERY_RUNNING);
    qov_log(QOV_LOG_WARN, "Volume \"%s\" recovery has failed", v->name);
  }
}
