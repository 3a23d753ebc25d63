/*
 * Keeps a mutex-guarded map from file-system id to volume, and counts the references that keep
 * each volume alive. The registry holds one reference until it marks the volume pending unmount;
 * each lookup adds one and each put drops one. The put that reaches zero erases the map entry and
 * destroys the volume under the mutex, then wakes any remover waiting on the condition variable.
 * Creation checks the id, then builds, mounts and initialises the volume without the lock, and
 * registers it through the add path, which checks the id again under the lock.
 */
#include "mds/volume/tuvo_volume_mgr.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <new>
#include <unordered_map>
#include <vector>

#include "mds/mds_config.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume/tuvo_volume_life.h"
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
  // The erase reads v->id, so it must come before tuvo_volume_destroy. The broadcast comes last so
  // that a remover woken by it finds the id already gone from the map.
  mgr->volumes.erase(v->id);
  tuvo_volume_destroy(v);
  pthread_cond_broadcast(&mgr->cond);
}

void put_locked(tuvo_volume_mgr *mgr, tuvo_volume *v) {
  QOV_ASSERT(v->refs > 0);
  // v->refs counts the registry's reference plus every lookup not yet put back. The assertion
  // catches a put that has no matching get.
  if (--v->refs == 0) release_locked(mgr, v);
}

// Pending unmount: the registry lets go of its reference.
void unregister_locked(tuvo_volume_mgr *mgr, tuvo_volume *v) {
  // The flag lets the registry's reference be dropped only once. A second removal, or a destroy
  // after a removal, drops nothing more and only waits for the release.
  if (v->pending_unmount) return;
  v->pending_unmount = true;
  put_locked(mgr, v);
}

// A registered volume with the id: -EEXIST, or -EBUSY while pending
// unmount (logged); else 0.
int check_free_locked(tuvo_volume_mgr *mgr, uint64_t id, const char *name) {
  auto it = mgr->volumes.find(id);
  if (it == mgr->volumes.end()) return 0;
  // A pending volume stays in the map until its last holder puts it, so its id stays taken until
  // then.
  int rc = it->second->pending_unmount ? -EBUSY : -EEXIST;
  qov_log(QOV_LOG_WARN, rc == -EBUSY ? "Volume \"%s\" is pending unmount" : "Volume \"%s\" already exists", name);
  return rc;
}

}  // namespace

int tuvo_volume_mgr_create(struct tuvo_volume_mgr **out) {
  // With nothrow, a failed allocation gives -ENOMEM rather than an exception.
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
  // The pointers are copied out first because unregister_locked can erase entries, which would
  // break a loop over the map itself.
  for (auto &[id, v] : mgr->volumes) all.push_back(v);
  for (tuvo_volume *v : all) unregister_locked(mgr, v);
  // A volume that someone still holds keeps its entry after the registry's reference is dropped,
  // so this assertion fires.
  QOV_ASSERT(mgr->volumes.empty());
  pthread_mutex_unlock(&mgr->mutex);
  pthread_cond_destroy(&mgr->cond);
  pthread_mutex_destroy(&mgr->mutex);
  delete mgr;
}

int tuvo_volume_mgr_add_volume(struct tuvo_volume_mgr *mgr, struct tuvo_volume *v) {
  pthread_mutex_lock(&mgr->mutex);
  int rc = check_free_locked(mgr, v->id, v->name);
  if (rc == 0) mgr->volumes.emplace(v->id, v);
  pthread_mutex_unlock(&mgr->mutex);
  return rc;
}

int tuvo_volume_mgr_create_volume_instance(struct tuvo_volume_mgr *mgr, const struct tuvo_volume_config *cfg,
                                           const struct tuvo_volume_env *env) {
  const char *name = cfg->name.c_str();
  pthread_mutex_lock(&mgr->mutex);
  // This early check avoids building and mounting a volume whose id is taken. The lock is released
  // because create, mount and post-mount init block. The add at the end checks again, so a volume
  // registered in between still yields -EEXIST or -EBUSY.
  int rc = check_free_locked(mgr, cfg->fs_id, name);
  pthread_mutex_unlock(&mgr->mutex);
  tuvo_volume *v = nullptr;
  if (rc == 0) {
    qov_log(QOV_LOG_INFO, "Creating volume \"%s\"", name);
    rc = tuvo_volume_create_from_config(cfg, env, &v);
  }
  if (rc == 0) {
    qov_log(QOV_LOG_INFO, "Mounting volume \"%s\"", name);
    rc = tuvo_volume_mount(v);
  }
  if (rc == 0) {
    qov_log(QOV_LOG_INFO, "Post-mount init for volume \"%s\"", name);
    rc = tuvo_volume_post_mount_init(v);
  }
  // On success, v's first reference passes to the registry.
  if (rc == 0) rc = tuvo_volume_mgr_add_volume(mgr, v);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create volume \"%s\": %s (errno %d)", name, strerror(-rc), -rc);
    // This runs after a failure at any step, including a refused add, so the caller never keeps a
    // half-built volume.
    tuvo_volume_destroy(v);
    return rc;
  }
  qov_log(QOV_LOG_INFO, "Volume \"%s\" created", name);
  return 0;
}

struct tuvo_volume *tuvo_volume_mgr_get_volume(struct tuvo_volume_mgr *mgr, uint64_t id) {
  pthread_mutex_lock(&mgr->mutex);
  tuvo_volume *v = nullptr;
  auto it = mgr->volumes.find(id);
  // A pending volume is hidden from lookups even while holders keep it alive, so no new reference
  // is taken once removal has started.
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
  // This is a linear scan by name. If several volumes share the name, the last one met in the
  // map's iteration order is chosen.
  for (auto &[id, vol] : mgr->volumes)
    if (strcmp(vol->name, name) == 0) v = vol;
  if (!v) {
    pthread_mutex_unlock(&mgr->mutex);
    qov_log(QOV_LOG_WARN, "Volume \"%s\" not found", name);
    return -ENOENT;
  }
  // The id is saved because unregister_locked may destroy v at once, when the registry held the
  // only reference.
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
