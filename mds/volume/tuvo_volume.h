// A volume served by the metadata server: the share's tree on the metadata
// vDisk and everything that serves it.
//
// This header holds the fields that the object layer (mds_fs_object.h,
// mds_cache.h, mds_lookup.h) reads; the volume's life cycle (creation,
// mount, teardown) fills them and adds the rest. While the volume is
// mounted they do not change, so they are read without a lock.
#pragma once

#include <sys/types.h>

struct mds_cache;

struct tuvo_volume {
  int tree_fd;              // the tree directory "t"; -1 while not mounted
  dev_t tree_dev;           // its device: every object of the volume is on it
  ino_t tree_ino;           // its inode: the root that inode 0 of a handle names
  struct mds_cache *cache;  // the object cache, owned by the volume
};
