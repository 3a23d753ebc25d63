// Recovery snapshots: when a data server has lost replicated changes it
// announces a recovery ticket; the metadata server answers with the
// fingerprints of the volume's regular files whose data lives on that
// data vDisk (REPL_RECOVERY), and the data server queues every data file
// whose own fingerprint is not among them.
//
// Snapshot of a volume: one anonymous temporary file per data vDisk index,
// each the 16-byte recovery header {vDisk id, 16, CRC-32} and then one u64
// fingerprint (common/tuvo_ds_proto.h) per regular file of the tree whose
// own record names that vDisk index (a file without the record: the index
// pick_vdisk gives its inode), in scan order. The pools place files round
// robin, so the recorded index, not a hash of the inode, says where a
// file's data is.
//
// One snapshot is built per volume and shared: every recovery of the
// volume's vDisks within an hour of its completion sends its part of it;
// a recovery that finds it being built waits. The scan reads each file's
// fingerprint relative to the descriptor of its directory, never through a
// built path, so a client-made tree of any depth is harmless; it runs on
// the directory-scan threads with a coroutine permit held, so that only as
// many snapshots are built at once as the pool has permits.
//
// Sending: the vDisk's file in chunks of 1048576 bytes with increasing
// offsets, each a REPL_RECOVERY aimed at the vDisk index with unlimited
// retries, the chunk that reaches the end flagged as the last.
//
// Snapshot states: being built -> ready (users count the recoveries
// sending from it) -> removed by the garbage collection once it has been
// ready an hour and nobody sends from it (one at a time).
//
// Threads: process-wide, in coroutines of one loop; the registry, the
// users and the ready flags are guarded by the module's coroutine mutex.
#pragma once

#include <stdint.h>

struct tuvo_co_permit_pool;
struct tuvo_volume;

#define MDS_REPL_RECOVERY_CHUNK 1048576u
#define MDS_REPL_SNAPSHOT_TTL_MS 3600000u

// Sets the module up on the calling loop; `permits` (borrowed) bounds the
// builds. In the loop's context.
void mds_repl_recovery_init(struct tuvo_co_permit_pool *permits);
// The directory-scan threads of later builds (default: the recommended
// number); no path of the server calls it.
void mds_repl_recovery_set_fs_scan_nthreads(uint32_t n);
// Builds or reuses the snapshot of `v` and sends the part of `vdisk_id`
// (one of v's data vDisks) with `ticket`. 0 or -errno (logged); the
// coroutine's cancellation ends it. In a coroutine on the loop.
int mds_repl_recovery_co_run(struct tuvo_volume *v, uint64_t vdisk_id, uint32_t ticket);
// Joins a running collection, stops its timer and frees every snapshot.
// In a coroutine on the loop.
void mds_repl_recovery_co_fini(void);
// Test hooks: how long a ready snapshot is kept (MDS_REPL_SNAPSHOT_TTL_MS)
// and the size of the chunks sent (MDS_REPL_RECOVERY_CHUNK).
void mds_repl_recovery_set_ttl(uint32_t ms);
void mds_repl_recovery_set_chunk(uint32_t bytes);
