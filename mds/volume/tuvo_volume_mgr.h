// The registry of the volumes a metadata server serves, by file-system id.
//
// Request handlers find the volume of a request here and hold a reference
// while they work, so that a volume is torn down only when its last holder
// lets go: the registry holds one reference from registration until the
// volume is set pending unmount; every get adds one, every put drops one,
// and the put that drops the last one unregisters and releases the volume.
//
// Every operation takes the manager's mutex; the release of a volume runs
// under it, so a lookup never sees a half-torn volume. Safe from any
// thread; the release blocks on file calls.
#pragma once

#include <stdint.h>

struct tuvo_volume;
struct tuvo_volume_config;
struct tuvo_volume_env;
struct tuvo_volume_mgr;

// The empty registry. 0, or -ENOMEM.
int tuvo_volume_mgr_create(struct tuvo_volume_mgr **out);
// Drops the registry's reference of every volume. A volume that someone
// still holds is a broken invariant. NULL is a no-op.
void tuvo_volume_mgr_destroy(struct tuvo_volume_mgr *mgr);

// Creates, mounts and post-mount-initialises the volume of `cfg` with the
// process's `env` (tuvo_volume_life.h) and registers it. 0; -EEXIST (or
// -EBUSY while pending unmount) when a volume has the id already; the
// error of a step, which undoes the earlier ones. Logged. On a file-job
// thread or a plain thread (it waits for the loop).
int tuvo_volume_mgr_create_volume_instance(struct tuvo_volume_mgr *mgr, const struct tuvo_volume_config *cfg,
                                           const struct tuvo_volume_env *env);
// Registers a mounted volume under its id; the registry takes over the
// volume's first reference. 0; -EEXIST when a volume has the id already,
// -EBUSY when that volume is pending unmount (the caller keeps `v`).
int tuvo_volume_mgr_add_volume(struct tuvo_volume_mgr *mgr, struct tuvo_volume *v);
// The volume of file-system id `id` with one more reference, or NULL
// (logged) when none is registered or it is pending unmount.
struct tuvo_volume *tuvo_volume_mgr_get_volume(struct tuvo_volume_mgr *mgr, uint64_t id);
// Drops a reference taken by get; the last one releases the volume.
void tuvo_volume_mgr_put_volume(struct tuvo_volume_mgr *mgr, struct tuvo_volume *v);
// Sets the volume named `name` pending unmount, drops the registry's
// reference and waits until the volume has been released. 0, or -ENOENT
// when no volume has that name.
int tuvo_volume_mgr_remove_volume_instance(struct tuvo_volume_mgr *mgr, const char *name);
