// The vDisk manager of a volume: takes the wishes about where the data
// vDisks are mounted (a new data-server list, remount one, remount all,
// unmount all), records them in the scheduler (vdisk_sched.h) and runs a
// worker on the "mds-aux" pool that carries them out, one transition at a
// time:
//   1. begin: the unmount list;
//   2. UNMOUNT requests, in batches of at most 32 vDisks, one call per
//      data server of a batch;
//   3. commit: the new map is recorded in "vdisk_map"; the mount list;
//   4. MOUNT requests, batched the same way;
//   5. the relocation callback for every vDisk mounted, in list order;
//   6. finish: the map is published.
// A new wish cancels the transition under way (its data-server calls end
// with ECANCELED); the transition aborts and hands its work back to the
// scheduler, and the worker starts the next one with every wish merged. A
// data-server call that fails otherwise, or a failure to begin or commit,
// ends the process: the unit restarts it, and the placement survives in
// "vdisk_map".
//
// Threads: the start functions, activation and waiting from any thread;
// the worker never holds the manager's mutex while it calls the scheduler
// or a data server. The published map is read without a lock.
#pragma once

#include <stdint.h>

#include <memory>

#include "mds/vdisk_sched.h"

struct ds_client;
struct tuvo_tpool;
struct tuvo_vdisk_list;
struct vdisk_mgr;

#define VDISK_MOUNT_BATCH 32u
#define VDISK_MOUNT_CALL_TIMEOUT_MS 60000u

// A vDisk was mounted on a data server (its replication restarts there).
typedef void (*vdisk_relocated_fn)(void *ctx, uint64_t vdisk_id);

// The scheduler's file in `state_dirfd` ("mds/state"); the worker runs on
// `pool` (borrowed). 0 with *out, or the scheduler's error.
int vdisk_mgr_create(const tuvo_vdisk_list *list, int state_dirfd, struct tuvo_tpool *pool,
                     vdisk_relocated_fn relocated, void *ctx, struct vdisk_mgr **out);
// Deactivates and frees. NULL is a no-op.
void vdisk_mgr_destroy(struct vdisk_mgr *m);

// Sends through `client` (borrowed until deactivation) from now on. The
// manager must be inactive.
void vdisk_mgr_activate(struct vdisk_mgr *m, struct ds_client *client);
// Drops the wish not yet started, cancels the transition under way, waits
// for the worker and lets the client go. Nothing when inactive.
void vdisk_mgr_deactivate(struct vdisk_mgr *m);

// The wishes; the manager must be active.
void vdisk_mgr_start_migration(struct vdisk_mgr *m, const tuvo_ds_list *list);
void vdisk_mgr_start_remount_all(struct vdisk_mgr *m);
void vdisk_mgr_start_remount(struct vdisk_mgr *m, uint32_t vdisk_index);
void vdisk_mgr_start_unmount(struct vdisk_mgr *m);
// Until the worker has nothing left to do.
void vdisk_mgr_wait_for_completion(struct vdisk_mgr *m);

// The published map, or none. Any thread.
std::shared_ptr<const vdisk_map> vdisk_mgr_get_map(struct vdisk_mgr *m);
// The scheduler's state (VDISK_STATE_*).
uint32_t vdisk_mgr_get_state(struct vdisk_mgr *m);
