// Replication recovery of a data vDisk: after a mount without the
// "replicated" marker, changes may have been lost between this data server
// and the metadata server (a crash, a drain cut short). The recovery finds
// the data files whose times the metadata server does not know and queues
// a full change of each (ds_repl_queue.h), so that the metadata server
// catches up.
//
// It compares fingerprints (ds_recovery_fingerprint, tuvo_ds_proto.h) of
// the data files' mtime and ctime: the data server's from a scan of
// "ds/data", the metadata server's from a snapshot it pushes in pieces
// with REPL_RECOVERY once REPLICATE announced the recovery. A data file
// whose fingerprint is not among the metadata server's is re-replicated.
//
// Run (ds_repl_recovery_co_run), in the vDisk's recovery coroutine:
//   scanning     one of the host's permits (shared with pre-heating):
//                "ds/data" scanned by the scan threads into {file id,
//                fingerprint} entries, native byte order, in a temporary
//                file
//   waiting      for the last piece of the snapshot
//   comparing    one recovery of the process at a time: the snapshot's
//                fingerprints in a hash set, the scan streamed against it,
//                the ids not found into a temporary diff file
//   queueing     a slot and a change per id, pausing while the queue holds
//                more than its threshold (half its limit), so that normal
//                changes keep room
// Every wait is cancellable: cancelling the coroutine's context (an
// unmount) ends the run with an error, and the vDisk stays without its
// marker, so that the next mount runs the recovery again.
//
// Snapshot pieces (ds_repl_recovery_co_process_mds_snapshot) come from
// request coroutines: R, the bytes received so far, grows with each piece
// that reaches past it; a piece past R or ending before it is refused, a
// piece ending at R is a repeat (the call engine resends after a lost
// reply) and stores nothing, and the first piece with the end-of-data
// flag wakes the run.
// (R1) The recovery is reference counted: the recovery coroutine holds one
//      reference and every REPL_RECOVERY request that found it holds its
//      own, so a piece still being handled after the run ended (a resent
//      last piece) finds the recovery alive.
// (R2) The run holds the recovery's mutex only while it waits for the end
//      of the snapshot: afterwards pieces are answered at once (repeats,
//      or refused), and the snapshot file is no longer written.
//
// Event loop only; _co_ functions run in coroutines and may suspend;
// blocking file work runs on file-job threads and the scan on threads of
// its own (common/tuvo_find_files.h).
#pragma once

#include <stdint.h>

struct tuvo_cancel_token;
struct tuvo_co_permit_pool;
struct ds_repl_queue;
struct ds_repl_recovery;
struct ds_vdisk;

// Bytes of the temporary files' buffers, the snapshot's pieces and the
// reads of comparison and queueing.
#define DS_RECOVERY_BUF_SIZE (1u << 20)
// Pause of the queueing while the queue is above its threshold or full.
#define DS_RECOVERY_QUEUE_PAUSE_MS 100u

// Process-wide settings: the permit pool (shared with pre-heating; it must
// outlive every recovery), the scan threads (the recommended number) and a
// queue threshold of 50 percent. 0.
int ds_repl_recovery_init(struct tuvo_co_permit_pool *permits);
void ds_repl_recovery_fini(void);
// The server does not change these.
void ds_repl_recovery_set_fs_scan_nthreads(uint32_t n);
void ds_repl_recovery_set_queue_max_usage_percent(uint32_t percent);

// A recovery of the vDisk whose "ds/data" is at `data_path`, queueing into
// `queue` (both must outlive it), with one reference held by the caller.
// NULL when it cannot be allocated.
struct ds_repl_recovery *ds_repl_recovery_create(const char *data_path, struct ds_vdisk *v,
                                                 struct ds_repl_queue *queue);
// (R1). The last put frees the recovery; a running one is a broken
// invariant then.
void ds_repl_recovery_get(struct ds_repl_recovery *r);
void ds_repl_recovery_put(struct ds_repl_recovery *r);

// Runs the whole recovery (a second run is a broken invariant): 0, or the
// negative errno of the step that failed (logged), the context's error
// when it was cancelled.
int ds_repl_recovery_co_run(struct ds_repl_recovery *r);
// The scan of a run's first step: every regular data file below
// `data_path` as a 16-byte {file id, fingerprint} entry (native byte
// order) of an unnamed temporary file, scanned by `nthreads` threads;
// files that cannot be stat'ed or named are left out (logged). Stops once
// `token` is cancelled (-ECANCELED). 0 with *out_fd the file (the caller
// closes it), or -errno (logged). Blocks: on a file-job thread.
int ds_repl_recovery_snapshot_vdisk(const char *data_path, uint32_t nthreads, const struct tuvo_cancel_token *token,
                                    int *out_fd);
// Stores a piece of the metadata server's snapshot: 0, -EINVAL for a piece
// out of order or past the end (logged), or the error of the temporary
// file.
int ds_repl_recovery_co_process_mds_snapshot(struct ds_repl_recovery *r, uint64_t offset, const void *data,
                                            uint32_t size, bool eof);
