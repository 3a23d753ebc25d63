// Layout of a mounted vDisk.
//
// A vDisk with id X is mounted at "<mount dir>/%016lx"; the metadata server
// uses the mount dir "/mnt/vdisks/tarsel/tuvo/mds", the data server
// "/mnt/vdisks/tarsel/tuvo/ds". The control plane mounts and unmounts the
// vDisks; after a mount it writes the marker ".mounted" onto the vDisk's
// own file system, so the marker is visible exactly while the vDisk is
// mounted there. The daemons test it and never touch it.
//
// Internal directories, relative to the mount point:
//   index  path                           owner
//   0      "t"                            metadata server: the share's tree
//   1      "mds/journals/remove"          metadata server: removal queue
//   2      "mds/pools/create_ahead"       metadata server: pre-created files
//   3      "mds/pools/create_ahead_dirs"  metadata server: pre-created dirs
//   4      "mds/state"                    metadata server: volume state files
//   5      "mds/tmp"                      metadata server: temporary files
//   6      "ds/data"                      data server: data files
//   7      "ds/control"                   data server: control files
//   8      "ds/journal"                   data server: journal (if present)
//
// Paths are built in 4096-byte buffers; a path that does not fit is a
// broken invariant (the mount dir is ours and ids are 16 digits).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TUVO_VDISK_MOUNTED_MARKER ".mounted"

enum tuvo_vdisk_dir {
  TUVO_VDISK_DIR_TREE = 0,
  TUVO_VDISK_DIR_MDS_REMOVE = 1,
  TUVO_VDISK_DIR_MDS_CREATE_AHEAD = 2,
  TUVO_VDISK_DIR_MDS_CREATE_AHEAD_DIRS = 3,
  TUVO_VDISK_DIR_MDS_STATE = 4,
  TUVO_VDISK_DIR_MDS_TMP = 5,
  TUVO_VDISK_DIR_DS_DATA = 6,
  TUVO_VDISK_DIR_DS_CONTROL = 7,
  TUVO_VDISK_DIR_DS_JOURNAL = 8,
  TUVO_VDISK_DIR_COUNT = 9,
};

// Sets the process-wide mount directory (at most 4095 characters). Called
// once at start, before other threads run; only read afterwards.
void tuvo_set_vdisk_mount_dir(const char *path);
// 1 when the vDisk's ".mounted" marker exists (any file type), 0 when it
// does not (ENOENT), else the stat error negated (logged).
int is_vdisk_mounted(uint64_t vdisk_id);
// Writes "<mount point>/<path of index>" into buf (index 0..8, else a
// broken invariant). 0, or -1 when buf is too small.
int get_vdisk_internal_path(uint64_t vdisk_id, unsigned int index, char *buf, size_t size);
// Opens the internal directory `index` of a mounted vDisk, creating it and
// its parents (mode 0755) first. 0: *out_fd is the caller's; -ENODEV when
// the vDisk is not mounted (nothing created); else a negative errno (logged).
int open_vdisk_dir(uint64_t vdisk_id, unsigned int index, int *out_fd);
// As open_vdisk_dir() without creating anything.
int open_existing_vdisk_dir(uint64_t vdisk_id, unsigned int index, int *out_fd);
