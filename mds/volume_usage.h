// The volume's space: each data vDisk's data server is polled for its
// usage about once a second (VDISK_USAGE_CTL), the volume's free space is
// derived from the volume size and what the data vDisks use, and each data
// vDisk gets a soft and a hard limit so that together they never exceed
// the volume's size.
//
// All block counts are in units of the fragment size of data vDisk 0, as
// the data servers report them; the limits go to the data servers in the
// same units (common/tuvo_ds_proto.h).
//
// Figures, for a volume total T = volume size / fragment size:
//   reserve(T) = max(5 * floor(T / 100), 262144)
//   limit(T)   = T - reserve(T), or 0 when T <= reserve(T)
//   used       = total - free of a data vDisk (0 when free >= total)
//   free       = T - sum of used, or 0; available = free
//   per data vDisk: hard = free + its used, soft = hard - reserve(T) or 0
// so each data vDisk may grow by exactly the volume's free space, and the
// data server treats it as nearly full within the reserve of that point.
// Limits that changed are sent with the vDisk's next poll, and so are the
// limits of a data server that reports holding none (it restarted). While
// the volume is within its reserve of full, or a data server holds no
// limits, the vDisks with limits to send are polled early.
//
// (U1) The usage is unknown (-EAGAIN) until every data vDisk has answered
//      once; differing block or fragment sizes report the volume full
//      (free 0) until they agree.
// (U2) A vDisk is polled at most once per period (1000 ms) and never by
//      two updates at once; a failed poll keeps the previous figures and
//      the limits still to be sent.
//
// Threads: everything runs on the event loop of the data-server client
// (its context: the loop thread, a coroutine on it, or a thread that
// entered it); a call from elsewhere is a broken invariant. The updates
// are coroutines there, in the monitor's cancellable context.
#pragma once

#include <stdint.h>

struct ds_client;
struct tuvo_vdisk_list;
struct vusage_mon;

#define VUSAGE_PERIOD_MS 1000u
#define VUSAGE_MIN_RESERVE 262144u

struct vusage_totals {
  uint64_t blocks, bfree, bavail;
  uint32_t bsize, frsize;
};

struct vusage_vdisk_stat {
  uint16_t count;      // data vDisks
  uint64_t min_bfree;  // the smallest free-block count of any of them
};

// The figures of the head comment, exposed for the tests.
uint64_t vusage_reserve(uint64_t total);
uint64_t vusage_limit(uint64_t total);

// Polls start at once. `list` (non-empty) and `client` are borrowed and
// must outlive the monitor. 0 with *out.
int vusage_mon_create(uint64_t volume_size, const struct tuvo_vdisk_list *list, struct ds_client *client,
                      struct vusage_mon **out);
// Stops the polls, waits for the updates under way and frees. In a
// coroutine on the loop; may suspend. NULL is a no-op.
void vusage_mon_co_destroy(struct vusage_mon *m);
// -EAGAIN until known (U1), else 0 with the totals.
int vusage_mon_get_usage(struct vusage_mon *m, struct vusage_totals *out);
int vusage_mon_get_vdisk_stat(struct vusage_mon *m, struct vusage_vdisk_stat *out);
// Polls vDisk `index` as soon as (U2) allows.
void vusage_schedule_vdisk_update(struct vusage_mon *m, uint32_t index);
// Test hook: the polling period (VUSAGE_PERIOD_MS).
void vusage_mon_set_period(struct vusage_mon *m, uint32_t ms);
