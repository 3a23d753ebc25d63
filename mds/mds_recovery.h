// The recovery of a volume: the task that brings a mounted volume to a
// consistent, writable state while the volume already answers requests
// with "try again later" (tuvo_volume.h, verify_volume_writable).
//
// One run, on a thread of "mds-aux":
//   1. fence: a NOOP to the data server of every data vDisk, carrying the
//      volume's new epoch, so that the data servers refuse an older
//      instance of the metadata server from now on;
//   2. the journal, when the volume has one: opened for reading and
//      replayed (critical errors non-fatal meanwhile), then reopened for
//      appends with its checkpointer. A file that does not exist is made.
//      A replay that fails is decided by the journal error mode: "fail"
//      stops the process, "read-only" fails the run (the volume stays
//      read-only), "reset" makes the journal anew and goes on;
//   3. the namespace side's leftovers (the pools' entries no record took
//      back, the temporary links of "mds/tmp") are dropped and the pools
//      started, as far as the volume has them;
//   4. replication from the data servers starts (on the volume's loop).
// Any failed step ends the run as failed; a cancelled token (unmount) as
// cancelled. The volume reads the outcome through running/succeeded.
//
// Threads: create, start and destroy from any thread but the task's;
// running and succeeded from any thread.
#pragma once

#include <pthread.h>

#include "common/tuvo_cancel.h"

struct tuvo_tpool;
struct tuvo_volume;

struct mds_recovery {
  struct tuvo_volume *v = nullptr;  // borrowed
  struct tuvo_tpool *pool = nullptr;
  tuvo_cancel_ctrl cancel;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the flags below
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;     // broadcast when a run ends
  bool running = false;
  bool succeeded = false;  // of the last run
};

// A recovery of `v` whose runs go to `pool`; not running. NULL on ENOMEM.
struct mds_recovery *mds_recovery_create(struct tuvo_volume *v, struct tuvo_tpool *pool);
// Queues a run (one running already is a broken invariant). 0.
int mds_recovery_start(struct mds_recovery *r);
bool mds_recovery_running(struct mds_recovery *r);
bool mds_recovery_succeeded(struct mds_recovery *r);
// Cancels a run under way, waits for its end and frees. NULL is a no-op.
void mds_recovery_destroy(struct mds_recovery *r);

// ---- Test hooks ----------------------------------------------------------------

// The fencing calls' retry time (default: retry for ever; tests give up
// sooner). Process-wide.
void mds_recovery_set_fence_retry_ms(uint32_t ms);
