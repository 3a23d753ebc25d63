// Attributes of a data file: the in-memory set `ds_attrs`, the extended
// attributes that make a data file self-describing, their storage on an
// open descriptor, and the conversions to and from the records of the
// data-server protocol (common/tuvo_ds_proto.h).
//
// On-disk extended attributes of every data file:
//   "user.drelmark.tuvo.ds.xattrs" (DS_XATTRS_NAME), exactly 40 bytes:
//     off 0 u32 zero | 4 u32 link count, big-endian | 8 u64 metadata
//     inode, big-endian | 16 24-byte reference tail (stored as received)
//   "user.drelmark.tuvo.ds.revision" (DS_REVISION_NAME): u64 big-endian,
//     the journal LSN up to which the file's state is durable; it only
//     grows.
//
// Where each attribute comes from:
//   bit    attribute                          source
//   0x001  metadata inode                     ds_xattrs
//   0x002  mode (st_mode & 0xfff)             fstat
//   0x004  link count                         ds_xattrs
//   0x008  uid                                fstat
//   0x010  gid                                fstat
//   0x020  size                               fstat
//   0x040  used bytes (st_blocks * 512)       fstat
//   0x080  atime                              fstat
//   0x100  mtime                              fstat
//   0x200  ctime                              fstat
//   0x400  reference tail                     ds_xattrs
//
// (A1) The xattr group (inode, link count, tail) is written only whole:
//      one setxattr of the 40-byte record, so a reader never sees a record
//      mixed from two writes.
// (A2) A record shorter than 40 bytes is corrupt (-EIO); a missing one
//      leaves the group invalid, which is not an error here: callers that
//      need the group decide.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "common/tuvo_ds_proto.h"

#define DS_XATTRS_NAME "user.drelmark.tuvo.ds.xattrs"
#define DS_REVISION_NAME "user.drelmark.tuvo.ds.revision"
#define DS_XATTRS_SIZE 40u
#define DS_REF_TAIL_SIZE 24u

#define DS_ATTR_INO 0x001u
#define DS_ATTR_MODE 0x002u
#define DS_ATTR_NLINK 0x004u
#define DS_ATTR_UID 0x008u
#define DS_ATTR_GID 0x010u
#define DS_ATTR_SIZE 0x020u
#define DS_ATTR_USED 0x040u
#define DS_ATTR_ATIME 0x080u
#define DS_ATTR_MTIME 0x100u
#define DS_ATTR_CTIME 0x200u
#define DS_ATTR_REF 0x400u
#define DS_ATTR_STAT_GROUP 0x3fau
#define DS_ATTR_XATTR_GROUP 0x405u
#define DS_ATTR_ALL 0x7ffu

// Attributes a write changes (the delayed collector's mask).
#define DS_ATTR_WRITE_MASK (DS_ATTR_SIZE | DS_ATTR_USED | DS_ATTR_MTIME)

struct ds_attrs {
  uint32_t valid;  // DS_ATTR_* bits holding a value
  uint64_t ino;
  uint8_t ref_tail[DS_REF_TAIL_SIZE];
  uint32_t mode;  // permission bits only
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t used;
  struct timespec atime, mtime, ctime;
};

// ---- Conversions ------------------------------------------------------------------

// The request's attributes to set, in DS_ATTR_* bits. "Now" bits take the
// wall clock and win over a given time of the same kind.
void wire2ds_attrs(const ds_wire_set_attrs *in, ds_attrs *out);
// All eleven attributes must be valid (a broken invariant otherwise).
void ds2wire_attrs(const ds_attrs *in, ds_wire_attrs *out);
// The pre-operation block when size, mtime and ctime are valid, else zeros.
void ds2wire_pre_op_attrs(const ds_attrs *in, ds_wcc_pre *out);
// The post-operation block when size, used, atime, mtime and ctime are
// valid, else zeros.
void ds2wire_post_op_attrs(const ds_attrs *in, ds_wcc_post *out);
// DS_ATTR_* bits to read for a replicated change of the `changed` bits:
// 0 when none of them is replicated (atime and link count never are); else
// the replicated ones, used bytes with a size, and always inode, reference
// and ctime.
uint32_t ds_get_replicated_attrs_mask(uint32_t changed);
// Fills `out` with the reference and the attributes of `mask`. Inode and
// reference must be valid and `mask` a subset of the valid bits (broken
// invariants otherwise).
void ds_replicated_change_init(const ds_attrs *a, uint32_t mask, ds_replicated_change *out);
// A negative errno (or 0) as the status of a reply; a positive argument is
// a broken invariant.
uint32_t rc2ds_error(int rc);
static inline uint32_t posix2ds_mode(uint32_t mode) { return mode & 07777u; }
static inline uint32_t ds2posix_mode(uint32_t mode) { return mode; }

// dst gets the attributes of (mask & src->valid) and those valid bits.
void ds_attr_merge(ds_attrs *dst, const ds_attrs *src, uint32_t mask);
// 1 when writing `mask` of `a` touches no attribute of the xattr group or
// `a` holds the whole group; else 0 with the missing group bits in
// *missing.
int ds_attr_test_write(const ds_attrs *a, uint32_t mask, uint32_t *missing);

// ---- Storage (blocking: call on a file-job thread) ------------------------------------

// Reads the stat group (all eight, when `mask` has any of them) and the
// xattr group (when `mask` has any of it) into *out, adding their valid
// bits. A missing record leaves the xattr group invalid and is 0; a short
// one is -EIO. Other failures are the call's -errno.
int ds_attr_read(int fd, uint32_t mask, ds_attrs *out);
// Writes (a->valid & mask) to the file: owner, then mode (a change of
// owner clears the set-id bits), size, times, then the whole 40-byte
// record when any xattr-group bit is set. Without `allow_partial` a record
// of an incomplete group is refused with -EINVAL before anything is
// written. Stops at the first failure.
int ds_attr_write(int fd, const ds_attrs *a, uint32_t mask, bool allow_partial);
// The revision attribute; absent or short reads as -ENODATA.
int ds_attr_get_revision(int fd, uint64_t *out);
int ds_attr_set_revision(int fd, uint64_t revision);
