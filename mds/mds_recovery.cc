#include "mds/mds_recovery.h"

bool mds_recovery_running(struct mds_recovery *r) {
  pthread_mutex_lock(&r->mutex);
  bool running = r->running;
  pthread_mutex_unlock(&r->mutex);
  return running;
}

bool mds_recovery_succeeded(struct mds_recovery *r) {
  pthread_mutex_lock(&r->mutex);
  bool ok = r->succeeded;
  pthread_mutex_unlock(&r->mutex);
  return ok;
}
