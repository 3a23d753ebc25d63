// Inode usage of the metadata vDisk for GET_FS_INFO, counting the entries
// pre-created in the create-ahead pools as free: such an entry holds an
// inode of the file system but is still free for the clients.
//
// The pool workers lock the usage around each batch they make (from before
// its first entry until its free inodes are added), so that no reading
// combines a statvfs taken after the batch's inodes were used with a count
// of pre-created inodes taken before they were added. While a batch is
// made, readings return the last consistent values; a reading taken while
// a batch began and ended meanwhile (the generation moved) is not stored.
//
// Lock-free: the counters are atomic, the last values are one record
// swapped under a short mutex. Pool workers change the counters on their
// threads while GET_FS_INFO reads on file-job threads.
#pragma once

#include <stdint.h>

struct inode_usage_mon;

struct inode_usage {
  uint64_t files, ffree, favail;
};

// Works on a duplicate of `fd` (the volume's tree). 0 with *out, or the
// dup's -errno.
int inode_usage_mon_create(int fd, struct inode_usage_mon **out);
// A batch still counted in is a broken invariant. NULL is a no-op.
void inode_usage_mon_destroy(struct inode_usage_mon *m);
// A batch of pool entries begins and ends; unlocking below zero is a
// broken invariant.
void inode_usage_mon_lock_usage(struct inode_usage_mon *m);
void inode_usage_mon_unlock_usage(struct inode_usage_mon *m);
// Adds `delta` to the pre-created free inodes; a result below 0 or above
// INT32_MAX is a broken invariant.
void inode_usage_mon_add_vfree_inodes(struct inode_usage_mon *m, int delta);
// 0 with *out; -EAGAIN while a batch is made before any value was stored;
// the fstatvfs -errno (logged).
int inode_usage_mon_get_usage(struct inode_usage_mon *m, struct inode_usage *out);
