// Replication pull: the attribute changes that the data servers make to a
// volume's files on their own (size, bytes used, times, as clients write)
// come back to the metadata server. One long-polling worker per data
// vDisk asks the vDisk's data server with REPLICATE, applies the changes
// it gets to the files of the volume's tree, makes them durable, and
// acknowledges them with the cookie of its next request.
//
// A worker, per round:
//   1. REPLICATE with the cookie of the last applied batch (0 at start),
//      waiting up to 30000 ms for changes; a failed request is retried
//      after 5000 ms;
//   2. a recovery ticket in the reply starts a recovery run for it
//      (mds_repl_recovery.h), unless that ticket's run has completed or
//      still runs;
//   3. the changes are applied on a file-job thread, each file under its
//      own mutex; a change for a file that is gone is dropped; a change
//      that cannot be applied for a passing reason (EINTR, ENOMEM, EBUSY,
//      ENFILE, EMFILE, EROFS) holds the replication of the vDisk: the
//      cookie goes back to 0 and the same changes come again 5000 ms later;
//   4. one syncfs of the volume's file system before the next request
//      acknowledges the batch.
//
// (R1) A change is acknowledged only once it is durable here: after a
//      power loss the data server has dropped only changes that the tree
//      holds.
// (R2) A change is applied or dropped, never skipped: the cookie of a
//      batch is sent only after every change of it was dealt with.
// (R3) One recovery run per ticket at a time: a repeated ticket leaves a
//      running recovery alone, and starts it again only after it failed.
//
// Threads: the workers are coroutines on the volume's loop, in child
// contexts of the manager's; every function runs in the loop's context.
#pragma once

#include <stdint.h>

struct ds_client;
struct mds_repl_mgr;
struct tuvo_volume;

#define MDS_REPL_WAIT_MS 30000u
#define MDS_REPL_CALL_TIMEOUT_MS 60000u
#define MDS_REPL_RETRY_MS 5000u
// Room for 43695 changes within a reply of DS_MAX_MSG_SIZE.
#define MDS_REPL_BUFFER_SIZE 4194768u

// One record per data vDisk of `v` (its list, client, tree, cache and
// usage monitor are read while the manager lives); no worker started. 0.
int mds_repl_mgr_create(struct tuvo_volume *v, struct mds_repl_mgr **out);
// Starts a worker for every data vDisk.
void mds_repl_mgr_start_replication(struct mds_repl_mgr *m);
// Restarts the worker of `vdisk_id` (NULL: of every vDisk): its request,
// sleep and recovery are cancelled and a new worker starts with cookie 0.
// An id without a record, or without a worker, is ignored.
void mds_repl_mgr_restart_replication(struct mds_repl_mgr *m, const uint64_t *vdisk_id);
// Stops every worker, waits for them and frees. In a coroutine; may
// suspend. NULL is a no-op.
void mds_repl_mgr_co_destroy(struct mds_repl_mgr *m);
// What the volume's relocation job runs: a restart of that vDisk's worker
// when the volume has a replication manager.
void restart_vdisk_replication_job(struct tuvo_volume *v, uint64_t vdisk_id);

// One REPLICATE for the vDisk (index target, unlimited retries, 60000 ms
// call timeout) asking for changes into buf; *count, *cookie (sent, then
// replaced) and *ticket from the reply. 0, or the call's -errno (logged).
// In a coroutine on the client's loop; may suspend.
int co_request_changes(struct ds_client *client, uint64_t vdisk_id, uint32_t vdisk_index, uint32_t wait_ms,
                       void *buf, uint32_t size, uint32_t *count, uint64_t *cookie, uint32_t *ticket);

// Test hooks: the pause after a failure (MDS_REPL_RETRY_MS) and the
// REPLICATE wait (MDS_REPL_WAIT_MS) of workers started afterwards.
void mds_repl_mgr_set_times(struct mds_repl_mgr *m, uint32_t retry_ms, uint32_t wait_ms);
