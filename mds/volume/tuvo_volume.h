// A volume served by the metadata server: the share's tree on the metadata
// vDisk and everything that serves it.
//
// This header holds the fields that the object layer (mds_fs_object.h,
// mds_cache.h, mds_lookup.h) and the request handlers read; the volume's
// life cycle (creation from the volume configuration, mount, teardown)
// fills them and adds the rest.
//
// Flags (atomic; changed with tuvo_volume_update_flags()):
//   TUVO_VOLUME_RECOVERY_PENDING  set at creation, until the recovery starts
//   TUVO_VOLUME_RECOVERY_RUNNING  the recovery runs: reads and writes wait
//   TUVO_VOLUME_RECOVERY_FAILED   it failed: the volume is read-only
// States: created (pending) -> mounted -> recovery running -> (the first
// check after the recovery ended, _tuvo_volume_sync_recovery_state())
// serving, or read-only when the recovery failed.
//
// Invariants:
// (V1) While the volume is registered (tuvo_volume_mgr.h) its tree, cache,
//      name, id and case flag do not change; they are read without a lock.
// (V2) refs and pending_unmount are guarded by the manager's mutex; the
//      registry holds one reference until the volume is pending unmount.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "mds/mds_cache.h"

struct ca_pool;
struct ds_client;
struct ds_client_factory;
struct ds_tracker;
struct ds_tracker_sub;
struct mds_epoch;
struct inode_usage_mon;
struct mds_journal;
struct mds_recovery;
struct mds_repl_mgr;
struct qov_process;
struct rm_mgr;
struct tuvo_tpool;
struct tuvo_vdisk_list;
struct tuvo_volume_config;
struct vdisk_mgr;
struct vusage_mon;

#define TUVO_VOLUME_RECOVERY_PENDING 0x1u
#define TUVO_VOLUME_RECOVERY_RUNNING 0x2u
#define TUVO_VOLUME_RECOVERY_FAILED 0x4u

struct tuvo_volume {
  // Set by the mount (V1).
  int tree_fd;              // the tree directory "t"; -1 while not mounted
  dev_t tree_dev;           // its device: every object of the volume is on it
  ino_t tree_ino;           // its inode: the root that inode 0 of a handle names
  struct mds_cache *cache;  // the object cache, owned by the volume

  // Immutable after creation (V1).
  char *name;             // owned
  uint64_t id;            // the file-system id: requests address the volume by it
  bool case_insensitive;  // names are folded to lower case

  // The data side, made by the volume's life cycle (each NULL until it
  // exists) and read by those who hold the volume: its data vDisks, the
  // event loop that its usage and replication monitors live on, the
  // data-server client, the vDisk manager, the usage monitors and the
  // replication manager.
  const struct tuvo_vdisk_list *vdisks;
  struct qov_process *loop;
  struct ds_client *ds_client;
  struct vdisk_mgr *vdisk_mgr;
  struct vusage_mon *usage;
  struct inode_usage_mon *inode_usage;
  struct mds_repl_mgr *repl;

  // The namespace side, made by the life cycle after the mount (each NULL,
  // or -1, until it exists): the metadata journal (none when the volume
  // configures no journal directory), the remove manager, the create-ahead
  // pools of files and directories with the thread pools that run the
  // auxiliary work ("mds-aux") and the pools' workers ("mds-ca"), and the
  // temporary directory "mds/tmp".
  struct mds_journal *journal;
  struct rm_mgr *rm;
  struct ca_pool *file_pool;
  struct ca_pool *dir_pool;
  struct tuvo_tpool *aux;
  struct tuvo_tpool *ca;
  int tmp_fd;

  // The recovery that the volume checks ask once it has started; owned by
  // the volume's life cycle, NULL before.
  struct mds_recovery *recovery;
  std::atomic<uint32_t> flags;  // TUVO_VOLUME_*

  // Guarded by the manager's mutex (V2).
  int refs;
  bool pending_unmount;

  // The life cycle's own (tuvo_volume_life.h), each NULL, -1 or false
  // until made: the configuration it was made from (owned), the tracker
  // and client factory it borrows, its subscription to the tracker, the
  // epoch storage, the metadata vDisk's "mds/state" directory (flock'd for
  // the volume's life: one process per volume), whether the tree is
  // mounted and whether the journal's checkpointer runs.
  struct tuvo_volume_config *config;
  struct ds_tracker *tracker;
  struct ds_client_factory *factory;
  struct ds_tracker_sub *ds_sub;
  struct mds_epoch *epoch;
  int state_fd;
  bool mounted;
  bool checkpointer;
};

struct tuvo_volume_params {
  const char *name;
  uint64_t id;
  bool case_insensitive;
  struct mds_cache_limits cache;
};

// A new volume: not mounted (tree_fd -1), recovery pending, one reference
// (the registry's, once it is registered). 0, or -ENOMEM.
int tuvo_volume_create(const struct tuvo_volume_params *params, struct tuvo_volume **out);
// Tears down what the life cycle made (tuvo_volume_life.h: pre-unmount
// teardown, unmount, release), closes the tree, destroys the cache and
// frees the volume; every cached object must be unpinned. NULL is a no-op.
void tuvo_volume_destroy(struct tuvo_volume *v);

// flags = (flags | set) & ~clear, atomically; every bit that changes is
// logged. Bits outside TUVO_VOLUME_* are a broken invariant.
void tuvo_volume_update_flags(struct tuvo_volume *v, uint32_t set, uint32_t clear);
// While the recovery is marked running: once it has ended, clears the mark
// and, when it failed, sets TUVO_VOLUME_RECOVERY_FAILED. Nothing otherwise.
void _tuvo_volume_sync_recovery_state(struct tuvo_volume *v);
