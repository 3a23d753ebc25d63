// A mounted data vDisk and the operations on its data files.
//
// The data-file operations use only the vDisk's "ds/data" directory and
// its file cache: every data file of the vDisk is reached through the
// cache (one object per file id, ds_file_cache.h), opened at its hashed
// path (ds_data_path.h). The rest of a vDisk instance (epoch, control
// directory, space manager, replication queue, journal) belongs to the
// vDisk manager.
//
// All functions run in coroutines on the event loop and return 0 or a
// negative errno.
#pragma once

#include <stdint.h>

#include "ds/ds_attrs.h"
#include "ds/ds_file.h"
#include "ds/ds_file_cache.h"

struct ds_vdisk {
  uint64_t id;
  int data_fd;                  // "ds/data"; owned by the vDisk
  struct ds_file_cache *cache;  // owned by the vDisk
};

// The revision a journaled sync stamps on a file: the replay LSN when
// given, else the last LSN of the vDisk's journal; 0 without a journal.
uint64_t ds_journaled_file_get_sync_lsn(const struct ds_vdisk *v, const uint64_t *replay_lsn);

// 0 with *out an open data file the caller holds (release it with
// ds_vdisk_co_put_data_file), or -ENOENT when the file does not exist.
int ds_vdisk_co_get_data_file(struct ds_vdisk *v, uint64_t file_id, struct ds_file **out);
void ds_vdisk_co_put_data_file(struct ds_vdisk *v, struct ds_file *f);
// Creates the data file of `file_id` with `attrs` (mode required; with
// the inode or reference also the link count) and leaves it open in *out.
// Missing directories h0/h1 are made. With `sync_dir` the directory of the
// new name is fsynced; a failure there ends the process, since the
// durability of the name is then unknown. -EEXIST when the file exists
// (cached and open, or only on disk).
int ds_vdisk_co_create_data_file(struct ds_vdisk *v, uint64_t file_id, const struct ds_attrs *attrs, bool sync_dir,
                                 struct ds_file **out);
// Unlinks the data file and takes it out of the cache; -ENOENT when it
// did not exist (the cache forgets it too).
int ds_vdisk_co_remove_data_file(struct ds_vdisk *v, uint64_t file_id);
// fsyncs the directory h0/h1 of `file_id`.
int ds_vdisk_co_sync_data_file_dir(struct ds_vdisk *v, uint64_t file_id);
