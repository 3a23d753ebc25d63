// A data file: one regular file per file id on a data vDisk's ext4 file
// system (its path: ds_data_path.h), made self-describing by its extended
// attributes (ds_attrs.h), read and written with direct I/O, its
// attributes cached.
//
// Creation is atomic: the file is made unnamed (O_TMPFILE) in "ds/data",
// gets its attributes, its 40-byte record and its revision, and only then
// its name (linkat). A crash leaves either no name or a complete file.
//
// Direct I/O (after ds_file_enable_direct_io): a read or write whose
// offset, length or buffer is not a multiple of 512 goes through an
// aligned bounce buffer over the 512-byte span around it; an unaligned
// write reads the span, copies the new bytes in, writes the span back and
// trims what the span added past the end of the file.
//
// Locks of an object (coroutine locks; held across trips to a file-job
// thread):
//   mutex     serialises create, open, close, unlink, attribute changes,
//             revision updates, fallocate and read-modify-write.
//   dio_lock  shared for aligned direct writes, exclusive for a
//             read-modify-write, so that the span a read-modify-write
//             rewrites is not changed under it.
// Reads and aligned writes take no mutex. Lock order: dio_lock, mutex.
//
// (F1) The cached attributes are changed only on the loop. Every change
//      or invalidation increments `gen`; a reader that went to disk
//      stores what it read only when `gen` did not move meanwhile.
// (F2) An offset + length past 2^63 - 1 is refused before any arithmetic
//      on the span: a write with -EFBIG, a read with -EINVAL.
//
// All functions run in coroutines on the event loop and return 0 or a
// negative errno; blocking calls run on a file-job thread, one trip per
// operation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/tuvo_ds_proto.h"
#include "common/tuvo_xattr.h"
#include "ds/ds_attrs.h"
#include "ds/ds_file_cache.h"
#include "qov_io/co_sync.h"

#define DS_FILE_REMOVED 0x1u
#define DS_FILE_DIRECT_IO 0x2u
#define DS_FILE_OPEN 0x4u

struct ds_file {
  struct ds_file_handle h;  // the file cache's part; h.key is the file id
  // Guarded by `mutex` for writers; read on the loop without it.
  uint32_t flags;  // DS_FILE_*
  int fd;          // -1 while closed
  // Loop only (F1).
  struct ds_attrs attrs;
  uint32_t gen;
  struct qov_co_mutex mutex;
  struct qov_co_rwlock dio_lock;
};

static inline uint64_t ds_file_id(const struct ds_file *f) { return f->h.key; }
static inline struct ds_file *ds_file_from_handle(struct ds_file_handle *h) {
  return (struct ds_file *)((char *)h - offsetof(struct ds_file, h));
}

// Opens data files with O_DIRECT from now on. Called once at start,
// before any file is opened.
void ds_file_enable_direct_io(void);

// A closed object (caller owns); free with ds_file_free, which asserts it
// is closed and unreferenced.
struct ds_file *ds_file_alloc(void);
void ds_file_free(struct ds_file *f);
// The operations the file cache manager uses on data files.
extern const struct ds_file_cache_ops ds_file_cache_file_ops;

// Creates the file at `path` below `data_fd` with the attributes of
// `attrs` (the mode must be among them) and the revision
// `initial_revision`, and leaves it open. -EINVAL without a mode or when
// the attributes touch the xattr group without holding all of it;
// -ESTALE for an object marked removed; -EEXIST when the object is open
// or the name exists; -ENOENT when the directories of `path` are missing.
int ds_file_co_create(struct ds_file *f, int data_fd, const char *path, const struct ds_attrs *attrs,
                      uint64_t initial_revision);
// Opens the existing file at `path` unless the object is open (-ENOENT
// when there is none). Symbolic links are not followed.
int ds_file_co_open(struct ds_file *f, int data_fd, const char *path);
bool ds_file_is_open(const struct ds_file *f);
// Closes the object (if open) and forgets its cached attributes.
void ds_file_co_close(struct ds_file *f);
// Unlinks `path`; success or -ENOENT marks the object removed. Returns
// the unlink's result.
int ds_file_co_unlink(struct ds_file *f, int data_fd, const char *path);

// The attributes of `mask` (and whatever else is known) into *out: from
// the cache, the rest from disk. The xattr group stays invalid for a file
// without its record. The file must be open.
int ds_file_co_get_attrs(struct ds_file *f, struct ds_attrs *out, uint32_t mask);
// Writes (attrs->valid & mask) to the file (see ds_attr_write, partial
// records refused) and updates the cache.
int ds_file_co_set_attrs(struct ds_file *f, const struct ds_attrs *attrs, uint32_t mask);
int ds_file_co_get_pre_op_attrs(struct ds_file *f, ds_wcc_pre *out);
int ds_file_co_get_post_op_attrs(struct ds_file *f, ds_wcc_post *out);
// The replicated change of the `changed` attributes (DS_ATTR_* bits, at
// least one of them replicated): -ENODATA for a file without its record,
// which has no inode or reference to report.
int ds_file_co_get_replicated_change(struct ds_file *f, uint32_t changed, ds_replicated_change *out);

// *out = bytes read (short at the end of the file, 0 past it).
int ds_file_co_read(struct ds_file *f, void *buf, size_t size, uint64_t offset, size_t *out);
// *out = bytes written.
int ds_file_co_write(struct ds_file *f, const void *data, size_t size, uint64_t offset, size_t *out);
// Makes the data and the size durable (fdatasync): what a write with the
// sync flag, COMMIT and MODRANGE promise.
int ds_file_co_sync(struct ds_file *f);
int ds_file_co_fallocate(struct ds_file *f, uint64_t offset, uint64_t size);
// Bytes of new space a write of [offset, offset + size) needs: 0 when the
// range lies in allocated blocks, else `size`. -EFBIG as the write (F2).
int ds_file_co_get_write_space_req(struct ds_file *f, uint64_t offset, uint64_t size, uint64_t *out);

// The stored revision, or `def` when there is none.
int ds_file_co_get_revision(struct ds_file *f, uint64_t def, uint64_t *out);
// Stores `lsn` as the revision when it is above the stored one (absent
// counts as 0).
int ds_file_co_advance_revision(struct ds_file *f, uint64_t lsn);

// Extended attributes by their on-disk names ("user.tuvo." + public name).
// Set flags: 0 create or replace, 1 create only, 2 replace only.
int ds_file_co_setxattr(struct ds_file *f, const char *name, const void *value, size_t size, int flags);
int ds_file_co_removexattr(struct ds_file *f, const char *name);
// *out_len = the value's length. A value longer than `capacity` (or any,
// with capacity 0) gives -ERANGE with *out_len its length.
int ds_file_co_getxattr(struct ds_file *f, const char *name, void *buf, size_t capacity, size_t *out_len);
// Reads the names into `list`, which owns no heap buffer yet.
int ds_file_co_listxattrs(struct ds_file *f, struct tuvo_xattr_list *list);

// ---- Journaled files -----------------------------------------------------------------
// A journaled change is durable once the file's revision is at least the
// change's LSN and the file is synced.

// With `lsn` not 0, raises the revision to it; then fsync, which also
// makes mode, owner, times and extended attributes durable.
int ds_journaled_file_co_sync(struct ds_file *f, uint64_t lsn);
// 1 when the stored revision (0 when absent) is below `lsn`, else 0.
int ds_journaled_file_is_replay_needed(struct ds_file *f, uint64_t lsn);
