// The vDisk manager: the data vDisks this host serves.
//
// Mounting runs the host's hook "ds-vdisk-mount" (program directory
// DS_SCRIPTS_DIR, VDISK_ID set to the id in 16 hex digits); once it
// succeeded the vDisk's file system is at "<mount dir>/<id>" and the
// manager builds the instance on it: "ds" (0700 when missing),
// "ds/control" with the epoch raised (ds_vdisk_control.h), "ds/data",
// "ds/journal" when it exists, file cache, space manager (with the
// vDisk's fixed overhead), replication queue, delayed replicator and, with
// "ds/journal", the journal object (ds/journal/ds_journal.h); then it
// initialises the instance (ds_vdisk.h: replay, recovery) and puts it in
// the map.
// Unmounting deactivates the instance with a drain and runs
// "ds-vdisk-umount". A failure after the mount hook unmounts again.
//
// States of a vDisk id:
//   unmounted --mount--> mounting (busy) --> mounted (in the map)
//   mounted --unmount--> unmounting (busy): drained, read-only, out of the
//     map, idle, finalised --> "ds-vdisk-umount" --> unmounted
//   mounted --ds_vdisk_mgr_co_destroy--> deactivated, still mounted
// (M1) One mount or unmount per id at a time (the busy set); different
//      ids go in parallel.
// (M2) A vDisk in the map is freed only once no request holds it: a
//      reference from ds_vdisk_mgr_get_vdisk keeps it; deactivation takes
//      it out of the map first and then waits for the last reference.
// (M3) Before its delayed replicator is destroyed a vDisk is read-only,
//      so no request schedules a change on it any longer; changes the
//      replicator still held are dropped with it, and then the vDisk gets
//      no "replicated" marker (the recovery finds them).
//
// Everything runs in coroutines on the event loop; hooks and file-system
// calls run on file-job threads.
#pragma once

#include <stdint.h>

#include "ds/ds_vdisk.h"

struct ds_vdisk;
struct ds_vdisk_mgr;
struct ds_file_cache_mgr;
struct ds_repl_mgr;
struct ds_async_repl_mgr;
struct tuvo_co_permit_pool;

#define DS_SCRIPTS_DIR "/run/tarsel/tuvo/ds/scripts"
#define DS_VDISK_MOUNT_DIR "/mnt/vdisks/tarsel/tuvo/ds"
#define DS_MOUNT_HOOK "ds-vdisk-mount"
#define DS_UMOUNT_HOOK "ds-vdisk-umount"
// Time the metadata servers get to pull a vDisk's last changes.
#define DS_DRAIN_MS 10000u

// What a vDisk does with a damaged journal at mount.
enum ds_journal_error_mode : uint32_t {
  DS_JOURNAL_FAIL = 0,       // the mount fails
  DS_JOURNAL_READ_ONLY = 1,  // the vDisk serves reads only
  DS_JOURNAL_RESET = 2,      // a new empty journal: the damaged records are lost
};

struct ds_vdisk_mgr_params {
  uint32_t repl_vdisk_qlen_limit;
  uint64_t journal_size;
  uint32_t journal_checkpoint_interval_ms;
  uint32_t journal_error_mode;  // ds_journal_error_mode
  uint32_t io_depth;
  // Applies journal records at mount (the handlers' ds_co_replay); needed
  // once a vDisk has "ds/journal".
  ds_vdisk_replay_fn replay;
};

// The managers and the permit pool are borrowed and must outlive the
// vDisk manager. Registers its metrics collector. 0 with *out set.
int ds_vdisk_mgr_co_create(const struct ds_vdisk_mgr_params *params, struct ds_file_cache_mgr *cache_mgr,
                           struct ds_repl_mgr *repl_mgr, struct ds_async_repl_mgr *async_repl_mgr,
                           struct tuvo_co_permit_pool *permits, struct ds_vdisk_mgr **out);
// Deactivates every vDisk without a drain and leaves them mounted; frees
// the manager. A mount or unmount in progress is a broken invariant. NULL
// is a no-op.
void ds_vdisk_mgr_co_destroy(struct ds_vdisk_mgr *mgr);

// 0 (also when mounted already), -EIO when a hook failed, or the error of
// the step that failed.
int ds_vdisk_mgr_co_mount_vdisk(struct ds_vdisk_mgr *mgr, uint64_t vdisk_id);
// Runs "ds-vdisk-umount" also for a vDisk not mounted here; its result.
int ds_vdisk_mgr_co_unmount_vdisk(struct ds_vdisk_mgr *mgr, uint64_t vdisk_id);

// The vDisk with a reference the caller releases with put, or NULL (logged
// "vDisk %016lx is not mounted").
struct ds_vdisk *ds_vdisk_mgr_get_vdisk(struct ds_vdisk_mgr *mgr, uint64_t vdisk_id);
void ds_vdisk_mgr_put_vdisk(struct ds_vdisk *v);

// Every mounted vDisk read-only (the service's shutdown).
void ds_vdisk_mgr_co_make_vdisks_read_only(struct ds_vdisk_mgr *mgr);
// Every queue, also of vDisks mounted later, drops its changes from now on.
void ds_vdisk_mgr_disable_replication(struct ds_vdisk_mgr *mgr);
// Metrics collector: per-vDisk series and the file cache's size.
void ds_vdisk_mgr_stats_collector(void *mgr);
