// Space manager of a mounted data vDisk: the file system's statvfs
// figures, refreshed every 250 ms, less a fixed overhead, and the soft and
// hard limits the metadata server sets (in blocks of the fragment size).
//
// Below the soft limit writes go ahead without accounting; from the soft
// limit on, a write that needs new blocks reserves them against the hard
// limit first. Until the metadata server has set limits, such writes are
// refused with -EBUSY (try again later), so that a data vDisk never fills
// up behind the metadata server's back.
//
// Used blocks U = total - free + reserved + committed, where
//   total     = f_blocks - min(overhead, f_blocks)
//   free      = min(f_bfree, total)
//   reserved  = blocks of writes in flight
//   committed = blocks of writes finished since the last statvfs
//
// (S1) U + reserved never passes the hard limit through a reservation:
//      a reservation checks U + n against it with the shared lock held
//      and adds n with no suspension in between.
// (S2) A refresh holds the lock exclusive, reservations hold it shared
//      from reserve to commit or cancel: the figures of a refresh contain
//      no half-finished write, so committed counts exactly the blocks
//      written since they were taken.
//
// Runs on the event loop; _co_ functions may suspend.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/tuvo_ds_proto.h"

// Blocks of every data vDisk that are not space of the share: the data
// directories and the control files.
#define DS_SPACE_VDISK_OVERHEAD 65803u
#define DS_SPACE_REFRESH_MS 250u

struct ds_space_mgr;

// The figures of the last statvfs, as ds_space_mgr_stat reports them.
struct ds_space_stat {
  uint64_t bsize;
  uint64_t frsize;
  uint64_t blocks;  // total, less the overhead
  uint64_t bfree;   // less the blocks committed since the statvfs
  uint64_t bavail;  // likewise
  uint64_t files;
  uint64_t ffree;
  uint64_t favail;
  uint64_t fsid;
  uint64_t flag;
  uint64_t namemax;
};

// Duplicates `dir_fd` (the vDisk's "ds/data"), takes the first statvfs
// (its failure fails the creation), sets `limits` when given and hard is
// not below soft, and arms the refresh timer. 0: *out is the caller's.
int ds_space_mgr_co_create(int dir_fd, const ds_usage_limits *limits, struct ds_space_mgr **out);
// Waits for a running refresh, stops the timer, closes and frees. NULL is
// a no-op.
void ds_space_mgr_co_destroy(struct ds_space_mgr *m);
// Adds `blocks` (signed) to the overhead and recomputes the figures from
// the last statvfs; a result outside 0 to 2^63 - 1 is a broken invariant.
void ds_space_mgr_add_overhead(struct ds_space_mgr *m, int64_t blocks);
// -EINVAL (limits kept) when hard is below soft.
int ds_space_mgr_set_limits(struct ds_space_mgr *m, const ds_usage_limits *limits);
bool ds_space_mgr_has_limits(const struct ds_space_mgr *m);
void ds_space_mgr_stat(const struct ds_space_mgr *m, struct ds_space_stat *out);
// U, the blocks counted against the limits.
uint64_t ds_space_mgr_used(const struct ds_space_mgr *m);
// Whether a write of `bytes` new bytes must reserve: always without
// limits, else when U + its blocks reach the soft limit.
bool ds_space_mgr_reservation_required(const struct ds_space_mgr *m, uint64_t bytes);
// Reserves the blocks of `bytes` (*blocks = their count) and holds the
// lock shared until ds_space_mgr_commit_reservation or _cancel_reservation.
// -EBUSY without limits, -ENOSPC past the hard limit. May wait for a
// running refresh.
int ds_space_mgr_co_reserve_space(struct ds_space_mgr *m, uint64_t bytes, uint64_t *blocks);
// The write of a reservation ended: written (commit) or not (cancel).
// `blocks` above the reserved ones is a broken invariant.
void ds_space_mgr_commit_reservation(struct ds_space_mgr *m, uint64_t blocks);
void ds_space_mgr_cancel_reservation(struct ds_space_mgr *m, uint64_t blocks);
// Takes new statvfs figures now (what the timer does every 250 ms); a
// failure keeps the old ones.
int ds_space_mgr_co_refresh(struct ds_space_mgr *m);
