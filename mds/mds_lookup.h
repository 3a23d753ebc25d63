// Lookups of the objects of a volume's tree: by handle, and by a path
// relative to a directory. Each returns 0 with a pinned object (the caller
// unpins) or -errno; they run on file-job threads and block on file calls.
//
// Lookups by handle trust nothing of the client's handle but the inode:
// a cache hit is found by inode alone; a miss opens the kernel handle and
// requires the opened object to have the handle's inode and type, so that
// a handle that pairs one inode with another object's kernel handle finds
// nothing (-ESTALE) and caches nothing. A directory must moreover belong
// to the volume (the tree, or the server's "mds" directories beside it):
// the file system's root and lost+found have handles anyone can write.
//
// Lookups by path never leave the starting directory and never follow a
// final symbolic link: a path of several components (or "." or "..")
// resolves with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS |
// RESOLVE_NO_XDEV), so a client-made link such as "x" -> "../.." or one
// swapped in while the lookup runs cannot lead it out of the tree (-EINVAL).
// A single name is probed with fstatat for a cache hit; a miss opens it
// O_PATH | O_NOFOLLOW and builds the object from what it opened. Type,
// inode and device always come from fstat of an opened descriptor; the
// object's own descriptor is then opened through its kernel handle with
// its type's flags.
#pragma once

#include "common/tuvo_mds_proto.h"

struct tuvo_volume;
struct mds_fs_object;

// The object of `fh`; inode 0 names the volume's root whatever the other
// bytes say. -EINVAL for a malformed handle, -ESTALE when the object is
// gone, is another than the handle says, or has been removed.
int lookup_by_fh(struct tuvo_volume *volume, const struct mds_fh *fh, struct mds_fs_object **out);
// As lookup_by_fh(); an object that is no directory gives -ENOTDIR.
int lookup_dir_by_fh(struct tuvo_volume *volume, const struct mds_fh *fh,
                     struct mds_fs_object **out);
// The object at `path` below the directory `dirfd` of the volume's tree.
// -EINVAL when the path leaves the directory or the volume's file system.
// A cached object is returned even when it has been removed.
int lookup_at(struct tuvo_volume *volume, int dirfd, const char *path, struct mds_fs_object **out);
