// The recovery of a volume: the task that brings a mounted volume to a
// consistent, writable state (fencing, journal replay, pools) while the
// volume already answers requests with "try again later".
//
// This header holds what the volume's checks read of it: whether the task
// still runs and whether its last run succeeded. The task itself comes with
// the volume's life cycle.
#pragma once

#include <pthread.h>

struct mds_recovery {
  pthread_mutex_t mutex;  // guards the two flags
  bool running;
  bool succeeded;  // of the last run
};

bool mds_recovery_running(struct mds_recovery *r);
bool mds_recovery_succeeded(struct mds_recovery *r);
