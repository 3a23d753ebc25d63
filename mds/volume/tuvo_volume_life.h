// The life cycle of a served volume: everything that serves it, made in a
// fixed order from its configuration and torn down in reverse.
//
//   tuvo_volume_create_from_config  the record, its configuration copy;
//       the metadata vDisk's "mds/state" taken with an exclusive flock
//       (one process per volume, held for the volume's life), the vDisk
//       manager on it, a new epoch (before anything is sent to a data
//       server), the object cache, the data-server client
//   tuvo_volume_mount  the tree "t" (mode 0777; the vDisk's root 0700, so
//       that "t" and the 0777 queue are reached through the server's
//       descriptors only), the vDisk manager activated, every vDisk
//       remounted, the tracker's list followed
//   tuvo_volume_post_mount_init  "mds/tmp", the usage monitors, the
//       journal instance, the replication manager, the recovery started:
//       "recovery running" replaces "recovery pending"
//   ... served; verify_volume_* read the recovery's outcome ...
//   tuvo_volume_teardown (from tuvo_volume_destroy): pre-unmount teardown
//       (recovery stopped, replication, final checkpoint, monitors,
//       journal), unmount (vDisks unmounted, tracker left, tree closed),
//       release (client, epoch storage, vDisk manager, configuration,
//       "mds/state" and its flock)
// Each step of the teardown touches only what exists, so a volume built
// by hand (tests) or half made goes the same way.
//
// Threads: creation and teardown block on files and wait for the volume's
// loop (steps that live there run in a coroutine of it): call them on a
// file-job thread or a plain thread, never on the loop thread.
#pragma once

#include <stdint.h>

struct ds_client_factory;
struct ds_tracker;
struct qov_process;
struct tuvo_tpool;
struct tuvo_volume;
struct tuvo_volume_config;

// What every volume of the process borrows; all must outlive it.
struct tuvo_volume_env {
  struct qov_process *loop;
  struct tuvo_tpool *aux;  // "mds-aux"
  struct tuvo_tpool *ca;   // "mds-ca"
  struct ds_tracker *tracker;
  struct ds_client_factory *factory;
};

// The volume of `cfg` (copied), not mounted. 0 with *out; -EBUSY when
// another process serves the volume; -ENODEV when its metadata vDisk is
// not mounted; another -errno. Logged; nothing is left made.
int tuvo_volume_create_from_config(const struct tuvo_volume_config *cfg, const struct tuvo_volume_env *env,
                                   struct tuvo_volume **out);
// 0 or -errno (logged); on failure nothing of the mount stays.
int tuvo_volume_mount(struct tuvo_volume *v);
// 0 or -errno (logged); on failure the pre-unmount teardown has run.
int tuvo_volume_post_mount_init(struct tuvo_volume *v);

void tuvo_volume_pre_unmount_fini(struct tuvo_volume *v);
void tuvo_volume_unmount(struct tuvo_volume *v);
void tuvo_volume_release(struct tuvo_volume *v);
// The three above, in order.
void tuvo_volume_teardown(struct tuvo_volume *v);

// The metadata vDisk's id: the configured one, else the file-system id.
uint64_t tuvo_volume_mds_vdisk_id(const struct tuvo_volume_config *cfg);
