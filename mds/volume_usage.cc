/*
 * Tracks a volume's space from one timer-driven poller per data vDisk. A timer that fires spawns a
 * coroutine under the monitor's cancellable context. The coroutine sends one VDISK_USAGE_CTL,
 * stores the answer in its entry, and recomputes the volume totals and every vDisk's limits from
 * all the entries. Finally it rearms its own timer. The monitor counts the updates in flight, so
 * destruction can cancel the context and wait on an event that the last finishing update sets. The
 * getters only read the cached figures on the loop.
 */
#include "mds/volume_usage.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "common/tuvo_ds_client.h"
#include "mds/vdisk_list.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_io/time.h"

namespace {

// Holds the state of one data vDisk. index is its position in the list and is also the vdisk_index
// of the call's target. last_start_ms is the start of the latest poll and sets when the next one
// is due. valid becomes true at the first successful answer. running is true from the timer's
// firing until its coroutine ends.
struct vusage_entry {
  vusage_mon *mon = nullptr;
  uint64_t vdisk_id = 0;
  uint16_t index = 0;
  uint64_t last_start_ms = 0;
  qov_timer timer{};
  ds_vdisk_usage usage{};
  bool valid = false;
  bool running = false;
  ds_usage_limits limits{};
  bool no_limits = false;      // the data server said it holds none
  bool limits_pending = false;  // changed limits not sent yet
};

// Converts the monotonic clock from microseconds to milliseconds.
uint64_t now_ms() { return qov_time_mono_us() / 1000; }

// Saturates at zero, so for example total 10 and free 12 count as 0 used.
uint64_t used_of(uint64_t total, uint64_t free) { return total > free ? total - free : 0; }

}  // namespace

struct vusage_mon {
  uint64_t volume_size = 0;
  ds_client *client = nullptr;
  qov_process *loop = nullptr;
  uint32_t period_ms = VUSAGE_PERIOD_MS;
  std::unique_ptr<vusage_entry[]> entries;
  uint16_t count = 0;
  vusage_totals totals{};
  bool usage_known = false;
  vusage_vdisk_stat stat{};
  bool stat_known = false;
  qov_cctx *ctx = nullptr;  // every update runs under it
  int running = 0;          // updates under way
  qov_co_event *stopped = nullptr;  // set by the last update during destruction
};

namespace {

void check_loop(const vusage_mon *m) {
  // Passes either on the loop's own thread or inside a coroutine of this loop's process.
  QOV_ASSERT(qov_process_on_loop_thread(m->loop) || (qov_in_coroutine() && qov_current_process() == m->loop));
}

void on_vdisk_update_timer(void *arg);

// Arms the vDisk's timer for its next poll (U2).
void schedule_update(vusage_entry *e) {
  vusage_mon *m = e->mon;
  // Does nothing in three cases: the context is cancelled, an update is running (its coroutine
  // rearms the timer when it ends), or the timer is already armed (the earlier due time is kept).
  if (qov_cctx_err(m->ctx) || e->running || timer_pending(&e->timer)) return;
  // For example, a poll that started at 1000 with a period of 1000 is due at 2000. At now=1500 the
  // timer is armed for 500 ms, and any time past 2000 gives 0.
  uint64_t due = e->last_start_ms + m->period_ms, now = now_ms();
  mod_timer(&e->timer, uint32_t(due > now ? due - now : 0));
}

// Steps 5 to 8: the volume's totals and statistics from the vDisks'
// figures, then every vDisk's limits, then early polls.
void recompute(vusage_mon *m) {
  QOV_ASSERT(m->count > 0);
  // The old figures are taken before zeroing so that the early-poll test below can compare them.
  // While the usage is unknown the totals are all zero, so old_used 0 is at least old_limit 0, and
  // every recompute then polls vDisks that have pending limits early.
  uint64_t old_used = used_of(m->totals.blocks, m->totals.bfree), old_limit = vusage_limit(m->totals.blocks);
  m->usage_known = m->stat_known = false;
  m->totals = {};
  const vusage_entry &first = m->entries[0];
  if (!first.valid) return;
  // Entry 0's block and fragment sizes are the reference that every other entry must match.
  uint32_t bsize = first.usage.bsize, frsize = first.usage.frsize;
  QOV_ASSERT(frsize > 0 && m->volume_size >= frsize);
  // For example, a volume size of 20480000000 bytes with a 4096-byte fragment gives a total of
  // 5000000.
  uint64_t total = m->volume_size / frsize, used_sum = 0, min_free = UINT64_MAX, free = 0;
  bool agree = true;
  for (uint16_t i = 0; i < m->count && agree; i++) {
    const vusage_entry &e = m->entries[i];
    if (!e.valid) return;  // (U1)
    if (e.usage.bsize != bsize || e.usage.frsize != frsize) {
      qov_log(QOV_LOG_ERROR, "vDisk %016lx has different block/fragment size: block size: %u, fragment size: %u",
              (unsigned long)e.vdisk_id, e.usage.bsize, e.usage.frsize);
      agree = false;
      break;
    }
    used_sum += used_of(e.usage.blocks, e.usage.bfree);
    min_free = std::min(min_free, e.usage.bfree);
  }
  // When the sizes differ, free stays 0, so the volume reads as full and every hard limit shrinks
  // to that vDisk's own use.
  if (agree) free = total > used_sum ? total - used_sum : 0;
  m->totals = {total, free, free, bsize, frsize};
  m->stat = {m->count, min_free};
  m->usage_known = m->stat_known = true;

  uint64_t reserve = vusage_reserve(total);
  bool any_no_limits = false;
  for (uint16_t i = 0; i < m->count; i++) {
    vusage_entry &e = m->entries[i];
    // For example, with total 5000000 and three vDisks each using 1000000, free is 2000000 and the
    // reserve is 262144. Each vDisk then gets hard 3000000 and soft 2737856.
    uint64_t hard = free + (e.valid ? used_of(e.usage.blocks, e.usage.bfree) : 0);
    uint64_t soft = hard > reserve ? hard - reserve : 0;
    // Only limits that changed are marked for sending. Unchanged ones go out again only to a
    // server that reported holding none.
    if (hard != e.limits.hard || soft != e.limits.soft) {
      e.limits = {soft, hard};
      e.limits_pending = true;
    }
    any_no_limits |= e.no_limits;
  }
  // Polls early when some server holds no limits, or when the volume was or is now within its
  // reserve of full. Polling only the entries with something to send gets the new limits to their
  // servers before the next period.
  if (any_no_limits || old_used >= old_limit || used_of(total, free) >= vusage_limit(total))
    for (uint16_t i = 0; i < m->count; i++)
      if (m->entries[i].no_limits || m->entries[i].limits_pending) schedule_update(&m->entries[i]);
}

// Step 4: one VDISK_USAGE_CTL, carrying the limits when there are any to
// send. 0 with the entry's figures updated, or -errno (logged).
int co_update_vdisk_usage(vusage_entry *e, const ds_usage_limits *limits) {
  ds_call call;
  ds_call_target t{};
  t.kind = DS_TARGET_VDISK;
  t.vdisk_index = e->index;
  ds_call_init(&call, e->mon->client, 0, &t);
  ds_vdisk_usage usage{};
  bool no_limits = false;
  ds_vdisk_usage_ctl_async(&call, e->vdisk_id, limits, &usage, &no_limits);
  // The coroutine suspends here until the call completes.
  ds_call_wait_for_result(&call);
  int rc = 0;
  if (call.state == DS_CALL_FAILED) {
    char text[2048];
    ds_call_format_error(&call, text, sizeof text);
    qov_log(QOV_LOG_WARN, "Cannot update usage information for vDisk %016lx: %s", (unsigned long)e->vdisk_id, text);
    // A failed call leaves usage, valid and no_limits untouched, so the previous figures stay in
    // use.
    rc = -ds_call2posix_error(&call.result);
  } else {
    e->usage = usage;
    e->valid = true;
    e->no_limits = no_limits;
  }
  ds_call_fini(&call);
  return rc;
}

int co_on_vdisk_update_timer(void *arg) {
  auto *e = static_cast<vusage_entry *>(arg);
  vusage_mon *m = e->mon;
  if (!qov_cctx_err(m->ctx)) {
    // The limits are copied and the pending flag is cleared before the call. If another vDisk's
    // recompute changes this entry's limits during the call, it sets the flag again. If the call
    // fails, the flag is restored only when it was set before.
    bool send = e->no_limits || e->limits_pending, was_pending = e->limits_pending;
    ds_usage_limits limits = e->limits;
    e->limits_pending = false;
    e->last_start_ms = now_ms();
    if (co_update_vdisk_usage(e, send ? &limits : nullptr) < 0)
      e->limits_pending |= was_pending;
    else
      recompute(m);
  }
  // running must be false before schedule_update, or that call would return without arming the
  // timer.
  e->running = false;
  // During destruction, the update that brings the count to zero sets the event instead of
  // rearming the timer. schedule_update would do nothing anyway, because the context is cancelled.
  if (--m->running == 0 && m->stopped) {
    qov_co_event_set(m->stopped);
  } else {
    schedule_update(e);
  }
  return 0;
}

// The timer fired: the update counts as running from here, so that a
// destruction after this waits for it.
void on_vdisk_update_timer(void *arg) {
  auto *e = static_cast<vusage_entry *>(arg);
  vusage_mon *m = e->mon;
  if (qov_cctx_err(m->ctx) || e->running) return;
  e->running = true;
  m->running++;
  // If the spawn fails, the counts are undone so a destruction does not wait for a coroutine that
  // never started. Nothing here rearms the timer.
  if (qov_co_spawn(m->loop, co_on_vdisk_update_timer, e, m->ctx) < 0) {
    e->running = false;
    m->running--;
  }
}

}  // namespace

// For example, a total of 10000099 gives 5 × 100000 = 500000, which is above the 262144 floor.
uint64_t vusage_reserve(uint64_t total) { return std::max<uint64_t>(5 * (total / 100), VUSAGE_MIN_RESERVE); }

uint64_t vusage_limit(uint64_t total) {
  uint64_t r = vusage_reserve(total);
  return total > r ? total - r : 0;
}

int vusage_mon_create(uint64_t volume_size, const tuvo_vdisk_list *list, ds_client *client, vusage_mon **out) {
  // The count must fit the uint16 fields.
  QOV_ASSERT(!list->ids.empty() && list->ids.size() <= UINT16_MAX);
  auto *m = new vusage_mon;
  m->volume_size = volume_size;
  m->client = client;
  m->loop = client->loop;
  check_loop(m);
  m->count = uint16_t(list->ids.size());
  m->entries.reset(new vusage_entry[m->count]);
  m->ctx = qov_cctx_create(m->loop, nullptr);
  for (uint16_t i = 0; i < m->count; i++) {
    vusage_entry &e = m->entries[i];
    e.mon = m;
    e.vdisk_id = list->ids[i];
    e.index = i;
    init_timer(&e.timer, m->loop, on_vdisk_update_timer, &e);
    // With a delay of 0, every vDisk is polled as soon as the loop runs its timers.
    mod_timer(&e.timer, 0);
  }
  *out = m;
  return 0;
}

void vusage_mon_co_destroy(vusage_mon *m) {
  if (!m) return;
  check_loop(m);
  // Each timer is deleted synchronously first, so no further coroutine is spawned once the wait
  // for running updates begins.
  for (uint16_t i = 0; i < m->count; i++) del_timer_sync(&m->entries[i].timer);
  if (m->running > 0) {
    qov_co_event stopped;
    qov_co_event_init(&stopped);
    // The event lives on this stack frame. That is sound only because this function does not
    // return until the last update has set it.
    m->stopped = &stopped;
    qov_cctx_cancel(m->ctx);
    qov_log(QOV_LOG_DEBUG, "Waiting for usage workers to stop");
    qov_co_event_wait(&stopped);
    qov_log(QOV_LOG_DEBUG, "Usage workers have stopped");
    qov_co_event_fini(&stopped);
  }
  qov_cctx_put(m->ctx);
  delete m;
}

int vusage_mon_get_usage(vusage_mon *m, vusage_totals *out) {
  check_loop(m);
  if (!m->usage_known) return -EAGAIN;
  *out = m->totals;
  return 0;
}

int vusage_mon_get_vdisk_stat(vusage_mon *m, vusage_vdisk_stat *out) {
  check_loop(m);
  if (!m->stat_known) return -EAGAIN;
  *out = m->stat;
  return 0;
}

void vusage_schedule_vdisk_update(vusage_mon *m, uint32_t index) {
  check_loop(m);
  QOV_ASSERT(index < m->count);
  qov_log(QOV_LOG_DEBUG, "Usage update requested for vDisk #%u", index);
  schedule_update(&m->entries[index]);
}

// This has no loop check. The new period takes effect at each entry's next schedule_update.
void vusage_mon_set_period(vusage_mon *m, uint32_t ms) { m->period_ms = ms; }
