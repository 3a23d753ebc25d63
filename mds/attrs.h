// Attributes of the objects of a volume's tree, and the server's own
// extended attributes on them.
//
// mds_attrs is the one internal attribute record; its mask says which
// fields are valid. Most attributes come from the object's stat. For a
// regular file the attributes that follow its data (size, bytes used,
// change time), its data vDisk index, its create verifier and the own flags
// live in the extended attribute "user.tuvo-own.mds-xattrs" of the
// namespace file; a directory keeps only its create verifier there.
//
// "user.tuvo-own.mds-xattrs" (56 bytes, big-endian):
//   off 0 u16 vDisk index | 2 zero (6) | 8 u64 create verifier | 16 u64 size
//   | 24 u64 bytes used | 32 u64 ctime seconds | 40 u32 ctime nanoseconds
//   | 44 zero | 48 u16 own flags | 50 zero (6)
//   A field whose mask bit is absent when written is stored as 0. Readers
//   accept 48 bytes or more.
// "user.tuvo-own.rev": a directory's journal revision, "%lu" and its NUL.
// "user.tuvo-own.original-name": on a case-insensitive volume, the name as
//   the client gave it, with its NUL.
// Clients never see these: their attributes live under "user.tuvo."
// (common/tuvo_xattr.h), which "user.tuvo-own." does not match.
//
// Which source provides which bits, by object type:
//   stat group       regular file 0x167d; every other type 0x1ffd
//   own-xattr group  regular file 0xa982; directory 0x2000; others none
// A regular file's size, bytes used and change time are thus never taken
// from, nor written to, its namespace inode: nothing truncates a namespace
// file.
//
// Descriptors: regular files and directories are open for I/O; every other
// type is held by an O_PATH | O_NOFOLLOW descriptor (a FIFO opened for
// reading blocks, a device opened as root can act on the device), so their
// mode, owner and times are written with the *at(fd, "", AT_EMPTY_PATH)
// forms.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "common/tuvo_ds_proto.h"
#include "common/tuvo_mds_proto.h"

#define MDS_ATTR_TYPE 0x0001u
#define MDS_ATTR_VDISK 0x0002u
#define MDS_ATTR_INO 0x0004u
#define MDS_ATTR_MODE 0x0008u
#define MDS_ATTR_NLINK 0x0010u
#define MDS_ATTR_UID 0x0020u
#define MDS_ATTR_GID 0x0040u
#define MDS_ATTR_SIZE 0x0080u
#define MDS_ATTR_USED 0x0100u
#define MDS_ATTR_ATIME 0x0200u
#define MDS_ATTR_MTIME 0x0400u
#define MDS_ATTR_CTIME 0x0800u
#define MDS_ATTR_DEV 0x1000u
#define MDS_ATTR_VERIFIER 0x2000u
#define MDS_ATTR_OWN_FLAGS 0x8000u

#define MDS_ATTR_ALL 0xbfffu             // every defined bit
#define MDS_ATTR_BELOW_OWN_FLAGS 0x3fffu  // every bit below the own flags
#define MDS_ATTR_BELOW_VERIFIER 0x1fffu   // every bit below the verifier
#define MDS_ATTR_PRE_OP 0x0c80u           // size, mtime, ctime
#define MDS_ATTR_POST_OP 0x0f80u          // size, used, atime, mtime, ctime
// Attributes of a directory that change with its contents: never kept in
// an object's cache between calls.
#define MDS_ATTR_DIR_VOLATILE 0x0f90u

#define MDS_STAT_GROUP_REG 0x167du
#define MDS_STAT_GROUP_OTHER 0x1ffdu
#define MDS_OWN_GROUP_REG 0xa982u
#define MDS_OWN_GROUP_DIR 0x2000u

// Own flags: the file's extended attributes are stored at its data server.
#define MDS_OWN_FLAG_DS_XATTRS 0x1u

#define MDS_OWN_XATTRS_NAME "user.tuvo-own.mds-xattrs"
#define MDS_OWN_XATTRS_SIZE 56u
#define MDS_OWN_XATTRS_MIN 48u
#define MDS_REV_XATTR_NAME "user.tuvo-own.rev"
#define MDS_ORIG_NAME_XATTR_NAME "user.tuvo-own.original-name"

struct mds_time {
  uint64_t sec;
  uint32_t nsec;
};

struct mds_attrs {
  uint32_t mask;  // MDS_ATTR_*: which fields below hold values
  uint32_t type;  // MDS_TYPE_*
  uint16_t vdisk_index;
  uint64_t ino;
  uint32_t mode;  // permission bits
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t used;
  uint16_t own_flags;
  mds_time atime, mtime, ctime;
  uint64_t dev_major;
  uint32_t dev_minor;
  uint64_t verifier;
};

// The group masks of `type` (MDS_TYPE_*).
uint32_t attrs_stat_group(uint32_t type);
uint32_t attrs_own_group(uint32_t type);

// ---- Reading and writing an open object -------------------------------------------
// Every function returns 0 or the failing call's -errno; nothing is retried.

// Refreshes whole groups: when `wanted` shares a bit with the stat group,
// every bit of that group is read from fstat; when it shares a bit with the
// own-xattr group, every bit of that group is read from the own attribute
// (absent: zeros, logged; shorter than 48 bytes: -EIO). Other fields of
// `attrs` are kept.
int attrs_read(int fd, uint32_t wanted, uint32_t type, struct mds_attrs *attrs);
int attrs_read_pre_op(int fd, uint32_t type, struct mds_attrs *attrs);
int attrs_read_post_op(int fd, uint32_t type, struct mds_attrs *attrs);
// Reads into a fresh record and converts; *out is untouched on failure.
int attrs_read_wire_pre_op(int fd, uint32_t type, struct mds_wire_pre_op_attrs *out);
int attrs_read_wire_post_op(int fd, uint32_t type, struct mds_wire_post_op_attrs *out);

// Writes the bits of `mask` that `attrs` holds, in this order, stopping at
// the first failure: mode (a symbolic link: -EINVAL before anything is
// written), owner (devices and sockets skipped), access and modification
// time (devices, links and sockets skipped), then the own attribute of a
// regular file or directory. The own attribute is always written whole:
// when `attrs` lacks part of the type's own-xattr group and
// `allow_incomplete` is false, -EINVAL (missing fields would be stored as
// 0). Type, inode, link count and device are never written.
int attrs_write(int fd, const struct mds_attrs *attrs, uint32_t mask, bool allow_incomplete,
                uint32_t type);
// True when `attrs` can be written with `mask` as it is; false with
// *missing = the own-xattr bits it lacks.
bool attrs_test_write(const struct mds_attrs *attrs, uint32_t mask, uint32_t type,
                      uint32_t *missing);

// Input of a recovery fingerprint: the own attribute's change time and the
// stat's modification time of `name` in `dirfd` (a final symbolic link is
// not followed), and the data vDisk index the own attribute records. A
// missing or short own attribute gives a change time of 0 and no index.
struct mds_fingerprint_attrs {
  uint64_t ctime_sec, ctime_nsec;
  uint64_t mtime_sec, mtime_nsec;
  bool has_vdisk;
  uint16_t vdisk_index;
};
int attrs_read_fingerprint_attrs(const char *name, int dirfd, struct mds_fingerprint_attrs *out);

// Extended attributes by their stored names. xattr_write's mode: 0 create
// or replace, 1 create only, 2 replace only; above 2 -EINVAL.
#define MDS_XATTR_SET 0
#define MDS_XATTR_CREATE 1
#define MDS_XATTR_REPLACE 2
int xattr_write(int fd, const char *name, const void *value, size_t size, int mode);
// 0 with *out_size = the value's length; -ENODATA when absent.
int xattr_read(int fd, const char *name, void *buf, size_t size, size_t *out_size);
int xattr_remove(int fd, const char *name);
// -ENODATA when absent or not a number.
int xattr_read_revision(int fd, uint64_t *rev);
int xattr_write_revision(int fd, uint64_t rev);
// buf receives the NUL-terminated name; -ENODATA when absent.
int xattr_read_original_filename(int fd, char *buf, size_t size);
int xattr_write_original_filename(int fd, const char *name);

// ---- Records ---------------------------------------------------------------------------

// Copies the fields of `mask` that `src` holds and adds their bits to dst.
void attrs_merge(struct mds_attrs *dst, const struct mds_attrs *src, uint32_t mask);
// a's mask without the bits both records hold with equal values.
uint32_t attrs_diff(const struct mds_attrs *a, const struct mds_attrs *b);
bool has_pre_op_attrs(const struct mds_attrs *a);
bool has_post_op_attrs(const struct mds_attrs *a);

// ---- Conversions --------------------------------------------------------------------------

// The bits of `mask` that a stat provides (the stat group), filled from st.
void posix2mds_attrs_masked(const struct stat *st, struct mds_attrs *attrs, uint32_t mask);
// The whole stat group of the object's type.
void posix2mds_attrs(const struct stat *st, struct mds_attrs *attrs);

// Fields the record lacks are 0; the verifier and own flags are never sent.
void mds2wire_attrs(const struct mds_attrs *a, struct mds_wire_attrs *out);
// Filled only when the record holds all of its bits, else all zeros.
void mds2wire_pre_op_attrs(const struct mds_attrs *a, struct mds_wire_pre_op_attrs *out);
void mds2wire_post_op_attrs(const struct mds_attrs *a, struct mds_wire_post_op_attrs *out);
// Adds the attributes to set to `attrs`; a time marked "now" is the wall
// clock, read once, and wins over a time given.
void wire2mds_attrs(const struct mds_wire_set_attrs *in, struct mds_attrs *attrs);

// Mode, link count, owner, size and the two times among the bits of `mask`
// that `attrs` holds; nothing else goes to a data server.
void mds2ds_attrs(const struct mds_attrs *attrs, struct ds_wire_set_attrs *out, uint32_t mask);
// Mode, owner, size, bytes used and the three times of a data file.
void ds2mds_attrs(const struct ds_wire_attrs *in, struct mds_attrs *attrs);
void replicated2mds_attrs(const struct ds_replicated_change *in, struct mds_attrs *attrs);
