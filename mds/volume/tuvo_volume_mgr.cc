#include "mds/volume/tuvo_volume_mgr.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <new>
#include <unordered_map>
#include <vector>

#include "mds/volume/tuvo_volume.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

struct tuvo_volume_mgr {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;  // a volume left the registry
  // Guarded by mutex.
  std::unordered_map<uint64_t, tuvo_volume *> volumes;
};

namespace {

// The last reference went: the volume leaves the registry and is torn down.
void release_locked(tuvo_volume_mgr *mgr, tuvo_volume *v) {
  qov_log(QOV_LOG_INFO, "Volume \"%s\" is no longer in use", v->name);
  mgr->volumes.erase(v->id);
  tuvo_volume_destroy(v);
  pthread_cond_broadcast(&mgr->cond);
}

void put_locked(tuvo_volume_mgr *mgr, tuvo_volume *v) {
  QOV_ASSERT(v->refs > 0);
  if (--v->refs == 0) release_locked(mgr, v);
}

// Pending unmount: the registry lets go of its reference.
void unregister_locked(tuvo_volume_mgr *mgr, tuvo_volume *v) {
  if (v->pending_unmount) return;
  v->pending_unmount = true;
  put_locked(mgr, v);
}

}  // namespace

int tuvo_volume_mgr_create(struct tuvo_volume_mgr **out) {
  auto *mgr = new (std::nothrow) tuvo_volume_mgr;
  if (!mgr) return -ENOMEM;
  *out = mgr;
  return 0;
}

void tuvo_volume_mgr_destroy(struct tuvo_volume_mgr *mgr) {
  if (!mgr) return;
  pthread_mutex_lock(&mgr->mutex);
  qov_log(QOV_LOG_INFO, "Releasing volumes");
  std::vector<tuvo_volume *> all;
  for (auto &[id, v] : mgr->volumes) all.push_back(v);
  for (tuvo_volume *v : all) unregister_locked(mgr, v);
  QOV_ASSERT(mgr->volumes.empty());
  pthread_mutex_unlock(&mgr->mutex);
  pthread_cond_destroy(&mgr->cond);
  pthread_mutex_destroy(&mgr->mutex);
  delete mgr;
}

int tuvo_volume_mgr_add_volume(struct tuvo_volume_mgr *mgr, struct tuvo_volume *v) {
  pthread_mutex_lock(&mgr->mutex);
  int rc = 0;
  auto it = mgr->volumes.find(v->id);
  if (it != mgr->volumes.end()) {
    rc = it->second->pending_unmount ? -EBUSY : -EEXIST;
    qov_log(QOV_LOG_WARN, rc == -EBUSY ? "Volume \"%s\" is pending unmount" : "Volume \"%s\" already exists",
            v->name);
  } else {
    mgr->volumes.emplace(v->id, v);
  }
  pthread_mutex_unlock(&mgr->mutex);
  return rc;
}

struct tuvo_volume *tuvo_volume_mgr_get_volume(struct tuvo_volume_mgr *mgr, uint64_t id) {
  pthread_mutex_lock(&mgr->mutex);
  tuvo_volume *v = nullptr;
  auto it = mgr->volumes.find(id);
  if (it != mgr->volumes.end() && !it->second->pending_unmount) {
    v = it->second;
    v->refs++;
  }
  pthread_mutex_unlock(&mgr->mutex);
  if (!v) qov_log(QOV_LOG_WARN, "Volume %016lx not found", (unsigned long)id);
  return v;
}

void tuvo_volume_mgr_put_volume(struct tuvo_volume_mgr *mgr, struct tuvo_volume *v) {
  pthread_mutex_lock(&mgr->mutex);
  put_locked(mgr, v);
  pthread_mutex_unlock(&mgr->mutex);
}

int tuvo_volume_mgr_remove_volume_instance(struct tuvo_volume_mgr *mgr, const char *name) {
  pthread_mutex_lock(&mgr->mutex);
  tuvo_volume *v = nullptr;
  for (auto &[id, vol] : mgr->volumes)
    if (strcmp(vol->name, name) == 0) v = vol;
  if (!v) {
    pthread_mutex_unlock(&mgr->mutex);
    qov_log(QOV_LOG_WARN, "Volume \"%s\" not found", name);
    return -ENOENT;
  }
  uint64_t id = v->id;
  unregister_locked(mgr, v);
  // `v` may be gone now; the id tells whether it still is registered.
  while (mgr->volumes.count(id)) {
    qov_log(QOV_LOG_INFO, "Waiting for volume \"%s\" to be released", name);
    pthread_cond_wait(&mgr->cond, &mgr->mutex);
  }
  pthread_mutex_unlock(&mgr->mutex);
  return 0;
}
