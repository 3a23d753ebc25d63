/*
 * Maps system errno values, stat modes and caller credentials onto the metadata protocol's status
 * codes, object types, permission bits and data-server credential record. rc2mds_error handles
 * 0-or-negative-errno results and passes the rest to posix2mds_error's table.
 */
#include "mds/mds_conversions.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qov_io/assert.h"

uint32_t posix2mds_error(int err) {
  switch (err) {
    case EPERM:
    // A namespace change runs under the caller's identity, where a refused
    // permission is EACCES: the caller is not permitted, not the server at
    // fault.
    case EACCES:
      return MDS_ERR_PERM;
    case ENOENT:
    case ESTALE:
      return MDS_ERR_NOENT;
    case EIO:
      return MDS_ERR_IO;
    case EAGAIN:
      return MDS_ERR_DELAY;
    case EEXIST:
      return MDS_ERR_EXIST;
    case ENOTDIR:
      return MDS_ERR_NOTDIR;
    case EINVAL:
      return MDS_ERR_INVAL;
    case ENOSPC:
      return MDS_ERR_NOSPC;
    case ENOTEMPTY:
      return MDS_ERR_NOTEMPTY;
    default:
      return MDS_ERR_SERVER_FAULT;
  }
}

uint32_t rc2mds_error(int rc) {
  // A positive rc would be read as a negated errno, so it is refused; -ENOENT becomes
  // posix2mds_error(ENOENT), which is MDS_ERR_NOENT.
  QOV_ASSERT(rc <= 0);
  return rc == 0 ? MDS_OK : posix2mds_error(-rc);
}

uint32_t posix2mds_type(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return MDS_TYPE_REG;
    case S_IFDIR:
      return MDS_TYPE_DIR;
    case S_IFBLK:
      return MDS_TYPE_BLK;
    case S_IFCHR:
      return MDS_TYPE_CHR;
    case S_IFLNK:
      return MDS_TYPE_LNK;
    case S_IFSOCK:
      return MDS_TYPE_SOCK;
    case S_IFIFO:
      return MDS_TYPE_FIFO;
  }
  QOV_BUG();
}

uint32_t posix2mds_mode(mode_t mode) { return mode & 07777; }

mode_t mds2posix_mode(uint32_t mode) { return mode; }

// Keeps the type bits of type_mode and drops its permission bits: (S_IFDIR|0700, 0755) gives
// S_IFDIR|0755.
mode_t mds2stat_mode(mode_t type_mode, uint32_t perms) { return perms + (type_mode & ~07777); }

void mds2ds_cred(const wire_credentials *in, wire_credentials *out) {
  // Zeroing first leaves the unused group slots and every field not set below at 0.
  memset(out, 0, sizeof(*out));
  out->uid = in->uid;
  out->gid = in->gid;
  // The clamp bounds the copy to the 16 group slots, so a count of 0xFFFF copies 16 groups, 64
  // bytes.
  out->ngroups = in->ngroups > 16 ? 16 : in->ngroups;
  memcpy(out->groups, in->groups, out->ngroups * sizeof(uint32_t));
}
