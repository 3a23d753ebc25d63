/*
 * Converts attribute sets between the in-memory ds_attrs form and the wire records, and reads and
 * writes them on an open descriptor. Every ds_attrs carries a valid mask, and each function copies
 * or writes only the fields whose bit it sees, so partial sets pass through unchanged. Storage is
 * split in two. The stat group comes from one stat call. The xattr group is a single fixed-size
 * record that ds_attr_write writes only after ds_attr_test_write finds it whole. The revision is
 * kept apart, in its own attribute, as a big-endian u64.
 */
#include "ds/ds_attrs.h"

#include <endian.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "common/tuvo_fs.h"
#include "common/tuvo_utils.h"
#include "ds/ds_internal.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

// ---- Conversions ------------------------------------------------------------------

static struct timespec wire2ts(const ds_wire_time &t) {
  struct timespec ts;
  ts.tv_sec = (time_t)t.sec;
  ts.tv_nsec = (long)t.nsec;
  return ts;
}

static ds_wire_time ts2wire(const struct timespec &ts) {
  ds_wire_time t{};
  t.sec = (uint64_t)ts.tv_sec;
  t.nsec = (uint32_t)ts.tv_nsec;
  return t;
}

// Starts from an empty set, so out->valid holds only the bits the request names; mode loses its
// file-type bits through posix2ds_mode, e.g. 0104755 becomes 04755.
void wire2ds_attrs(const ds_wire_set_attrs *in, ds_attrs *out) {
  *out = {};
  uint32_t m = in->mask;
  if (m & DS_SET_MODE) out->mode = posix2ds_mode(in->mode), out->valid |= DS_ATTR_MODE;
  if (m & DS_SET_NLINK) out->nlink = in->nlink, out->valid |= DS_ATTR_NLINK;
  if (m & DS_SET_UID) out->uid = in->uid, out->valid |= DS_ATTR_UID;
  if (m & DS_SET_GID) out->gid = in->gid, out->valid |= DS_ATTR_GID;
  if (m & DS_SET_SIZE) out->size = in->size, out->valid |= DS_ATTR_SIZE;
  // The clock is read once, so when both now-bits are set, atime and mtime get the same instant.
  if (m & (DS_SET_ATIME_NOW | DS_SET_MTIME_NOW)) {
    struct timespec now;
    tuvo_get_wallclock_time(&now);
    if (m & DS_SET_ATIME_NOW) out->atime = now, out->valid |= DS_ATTR_ATIME;
    if (m & DS_SET_MTIME_NOW) out->mtime = now, out->valid |= DS_ATTR_MTIME;
  }
  // A given time is taken only without its now-bit: with both DS_SET_ATIME and DS_SET_ATIME_NOW,
  // the clock value set above stays.
  if ((m & DS_SET_ATIME) && !(m & DS_SET_ATIME_NOW)) out->atime = wire2ts(in->atime), out->valid |= DS_ATTR_ATIME;
  if ((m & DS_SET_MTIME) && !(m & DS_SET_MTIME_NOW)) out->mtime = wire2ts(in->mtime), out->valid |= DS_ATTR_MTIME;
}

void ds2wire_attrs(const ds_attrs *in, ds_wire_attrs *out) {
  QOV_ASSERT((in->valid & DS_ATTR_ALL) == DS_ATTR_ALL);
  *out = {};
  out->ino = in->ino;
  out->mode = ds2posix_mode(in->mode);
  out->nlink = in->nlink;
  out->uid = in->uid;
  out->gid = in->gid;
  out->size = in->size;
  out->used = in->used;
  out->atime = ts2wire(in->atime);
  out->mtime = ts2wire(in->mtime);
  out->ctime = ts2wire(in->ctime);
}

void ds2wire_pre_op_attrs(const ds_attrs *in, ds_wcc_pre *out) {
  *out = {};
  // Missing any of the three bits leaves the whole block zeroed, valid 0 included, instead of a
  // partial block.
  const uint32_t need = DS_ATTR_SIZE | DS_ATTR_MTIME | DS_ATTR_CTIME;
  if ((in->valid & need) != need) return;
  out->valid = 1;
  out->size = in->size;
  out->mtime = ts2wire(in->mtime);
  out->ctime = ts2wire(in->ctime);
}

void ds2wire_post_op_attrs(const ds_attrs *in, ds_wcc_post *out) {
  *out = {};
  const uint32_t need = DS_ATTR_SIZE | DS_ATTR_USED | DS_ATTR_ATIME | DS_ATTR_MTIME | DS_ATTR_CTIME;
  if ((in->valid & need) != need) return;
  out->valid = 1;
  out->size = in->size;
  out->used = in->used;
  out->atime = ts2wire(in->atime);
  out->mtime = ts2wire(in->mtime);
  out->ctime = ts2wire(in->ctime);
}

uint32_t ds_get_replicated_attrs_mask(uint32_t changed) {
  // Atime and link count are the data server's own business.
  const uint32_t replicated = DS_ATTR_MODE | DS_ATTR_UID | DS_ATTR_GID | DS_ATTR_SIZE | DS_ATTR_USED |
                              DS_ATTR_MTIME | DS_ATTR_CTIME;
  // For a write, changed is 0x160 (size, used, mtime), so m is 0x160. Used is already present, and
  // the result adds inode 0x001, reference 0x400 and ctime 0x200, giving 0x761.
  uint32_t m = changed & replicated;
  if (m == 0) return 0;
  // A size change brings used bytes along even when they did not change: changed 0x020 gives
  // 0x661.
  if (changed & DS_ATTR_SIZE) m |= DS_ATTR_USED;
  // Inode, reference and ctime join every nonzero result; ds_replicated_change_init asserts inode
  // and reference are valid.
  return m | DS_ATTR_INO | DS_ATTR_REF | DS_ATTR_CTIME;
}

void ds_replicated_change_init(const ds_attrs *a, uint32_t mask, ds_replicated_change *out) {
  // The mask normally comes from ds_get_replicated_attrs_mask, and the attributes must have been
  // read for it: any mask bit absent from a->valid fails the second assert.
  QOV_ASSERT((a->valid & (DS_ATTR_INO | DS_ATTR_REF)) == (DS_ATTR_INO | DS_ATTR_REF));
  QOV_ASSERT((mask & ~a->valid) == 0);
  *out = {};
  out->ino = a->ino;
  memcpy(out->ref_tail, a->ref_tail, sizeof(out->ref_tail));
  // Each DS_ATTR_* bit sets its own DS_CHG_* bit; fields outside the mask stay zero from the reset
  // above.
  if (mask & DS_ATTR_MODE) out->mode = ds2posix_mode(a->mode), out->mask |= DS_CHG_MODE;
  if (mask & DS_ATTR_UID) out->uid = a->uid, out->mask |= DS_CHG_UID;
  if (mask & DS_ATTR_GID) out->gid = a->gid, out->mask |= DS_CHG_GID;
  if (mask & DS_ATTR_SIZE) out->size = a->size, out->mask |= DS_CHG_SIZE;
  if (mask & DS_ATTR_USED) out->used = a->used, out->mask |= DS_CHG_USED;
  if (mask & DS_ATTR_MTIME) out->mtime = ts2wire(a->mtime), out->mask |= DS_CHG_MTIME;
  if (mask & DS_ATTR_CTIME) out->ctime = ts2wire(a->ctime), out->mask |= DS_CHG_CTIME;
}

uint32_t rc2ds_error(int rc) {
  QOV_ASSERT(rc <= 0);
  // EAGAIN and EBUSY share DS_ERR_DELAY; any errno not listed becomes a server fault.
  switch (-rc) {
    case 0: return DS_OK;
    case EPERM: return DS_ERR_PERM;
    case ENOENT: return DS_ERR_NOENT;
    case EIO: return DS_ERR_IO;
    case E2BIG: return DS_ERR_2BIG;
    case EAGAIN: return DS_ERR_DELAY;
    case EBUSY: return DS_ERR_DELAY;
    case EEXIST: return DS_ERR_EXIST;
    case EINVAL: return DS_ERR_INVAL;
    case EFBIG: return DS_ERR_FBIG;
    case ENOSPC: return DS_ERR_NOSPC;
    case ERANGE: return DS_ERR_RANGE;
    default: return DS_ERR_SERVER_FAULT;
  }
}

void ds_attr_merge(ds_attrs *dst, const ds_attrs *src, uint32_t mask) {
  // Only bits both requested and valid in src are copied and marked valid; the other fields and
  // bits of dst stay as they were.
  uint32_t m = mask & src->valid;
  if (m & DS_ATTR_INO) dst->ino = src->ino;
  if (m & DS_ATTR_REF) memcpy(dst->ref_tail, src->ref_tail, sizeof(dst->ref_tail));
  if (m & DS_ATTR_MODE) dst->mode = src->mode;
  if (m & DS_ATTR_NLINK) dst->nlink = src->nlink;
  if (m & DS_ATTR_UID) dst->uid = src->uid;
  if (m & DS_ATTR_GID) dst->gid = src->gid;
  if (m & DS_ATTR_SIZE) dst->size = src->size;
  if (m & DS_ATTR_USED) dst->used = src->used;
  if (m & DS_ATTR_ATIME) dst->atime = src->atime;
  if (m & DS_ATTR_MTIME) dst->mtime = src->mtime;
  if (m & DS_ATTR_CTIME) dst->ctime = src->ctime;
  dst->valid |= m;
}

int ds_attr_test_write(const ds_attrs *a, uint32_t mask, uint32_t *missing) {
  // Returns 1 when the write touches no group bit. Otherwise the whole group must already be
  // valid, whatever subset of it the mask names, since the record is written in one piece (A1).
  if ((a->valid & mask & DS_ATTR_XATTR_GROUP) == 0) return 1;
  uint32_t lack = DS_ATTR_XATTR_GROUP & ~a->valid;
  if (lack == 0) return 1;
  *missing = lack;
  return 0;
}

// ---- Storage ---------------------------------------------------------------------------

static void xattrs_encode(const ds_attrs *a, uint8_t out[DS_XATTRS_SIZE]) {
  // Zeroing first keeps the first four bytes, and any field whose bit is invalid, at zero in the
  // record.
  memset(out, 0, DS_XATTRS_SIZE);
  uint32_t nlink = htobe32(a->valid & DS_ATTR_NLINK ? a->nlink : 0);
  uint64_t ino = htobe64(a->valid & DS_ATTR_INO ? a->ino : 0);
  memcpy(out + 4, &nlink, 4);
  memcpy(out + 8, &ino, 8);
  // Without a valid reference, the tail stays zero.
  if (a->valid & DS_ATTR_REF) memcpy(out + 16, a->ref_tail, DS_REF_TAIL_SIZE);
}

static void xattrs_decode(const uint8_t in[DS_XATTRS_SIZE], ds_attrs *a) {
  uint32_t nlink;
  uint64_t ino;
  memcpy(&nlink, in + 4, 4);
  memcpy(&ino, in + 8, 8);
  a->nlink = be32toh(nlink);
  a->ino = be64toh(ino);
  memcpy(a->ref_tail, in + 16, DS_REF_TAIL_SIZE);
  // A record of full size holds all three fields, so all three group bits become valid together.
  a->valid |= DS_ATTR_XATTR_GROUP;
}

static void stat_decode(const struct stat *st, ds_attrs *a) {
  a->mode = posix2ds_mode(st->st_mode);
  a->uid = st->st_uid;
  a->gid = st->st_gid;
  a->size = (uint64_t)st->st_size;
  // st_blocks counts 512-byte units: 88 blocks give 45056 bytes.
  a->used = (uint64_t)st->st_blocks * 512;
  a->atime = st->st_atim;
  a->mtime = st->st_mtim;
  a->ctime = st->st_ctim;
  a->valid |= DS_ATTR_STAT_GROUP;
}

int ds_attr_read(int fd, uint32_t mask, ds_attrs *out) {
  ds_fd_name name;
  // Any stat-group bit in the mask reads and marks all eight stat attributes, since one stat call
  // returns them all.
  if (mask & DS_ATTR_STAT_GROUP) {
    if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
      qov_log(QOV_LOG_DEBUG, "Reading attrs %x for fd=%d%s", mask, fd, ds_fd_suffix(fd, &name));
    struct stat st;
    int rc = tuvo_stat_fd(fd, &st);
    // A stat failure returns before the xattr group is read.
    if (rc < 0) return rc;
    stat_decode(&st, out);
  }
  if (mask & DS_ATTR_XATTR_GROUP) {
    if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
      qov_log(QOV_LOG_DEBUG, "Reading xattrs %x for fd=%d%s", mask, fd, ds_fd_suffix(fd, &name));
    uint8_t rec[DS_XATTRS_SIZE];
    size_t len = 0;
    bool found = false;
    int rc = tuvo_getxattr_fd(fd, DS_XATTRS_NAME, rec, sizeof(rec), &len, &found);
    // A longer value does not fit: ERANGE, passed up as it is.
    if (rc < 0) return rc;
    // An absent record returns 0 and leaves the group bits as they were.
    if (!found) return 0;
    if (len < DS_XATTRS_SIZE) {
      qov_log(QOV_LOG_DEBUG, "Short read: %zu < %zu", len, (size_t)DS_XATTRS_SIZE);
      return -EIO;
    }
    xattrs_decode(rec, out);
  }
  return 0;
}

int ds_attr_write(int fd, const ds_attrs *a, uint32_t mask, bool allow_partial) {
  // Bits requested but not valid in a are skipped without error.
  uint32_t m = a->valid & mask;
  uint32_t missing = 0;
  // The completeness test runs before any call, so a refused write changes nothing on disk.
  if (!allow_partial && !ds_attr_test_write(a, m, &missing)) {
    qov_log(QOV_LOG_WARN, "Attempt to write incomplete xattrs expected mask %x, got %x",
            DS_ATTR_XATTR_GROUP, a->valid & DS_ATTR_XATTR_GROUP);
    return -EINVAL;
  }
  int rc;
  // Owner goes first, with -1 leaving the other id unchanged. Mode follows, so set-id bits cleared
  // by the owner change are set again from a->mode.
  if (m & (DS_ATTR_UID | DS_ATTR_GID)) {
    rc = tuvo_chown_fd(fd, m & DS_ATTR_UID ? (uid_t)a->uid : (uid_t)-1, m & DS_ATTR_GID ? (gid_t)a->gid : (gid_t)-1);
    if (rc < 0) return rc;
  }
  if (m & DS_ATTR_MODE) {
    rc = tuvo_chmod_fd(fd, ds2posix_mode(a->mode));
    if (rc < 0) return rc;
  }
  if (m & DS_ATTR_SIZE) {
    rc = tuvo_truncate_fd(fd, (off_t)a->size);
    if (rc < 0) return rc;
  }
  if (m & (DS_ATTR_ATIME | DS_ATTR_MTIME)) {
    struct timespec ts[2];
    // UTIME_OMIT leaves the time not being written unchanged.
    ts[0] = m & DS_ATTR_ATIME ? a->atime : timespec{0, UTIME_OMIT};
    ts[1] = m & DS_ATTR_MTIME ? a->mtime : timespec{0, UTIME_OMIT};
    if (futimens(fd, ts) < 0) {
      // errno is saved before the log call, which may change it.
      rc = -errno;
      ds_fd_name name;
      qov_log(QOV_LOG_DEBUG, "Couldn't set timestamps on fd=%d%s: %s (errno %d)", fd,
              ds_fd_suffix(fd, &name), strerror(-rc), -rc);
      return rc;
    }
  }
  // The record goes last, in one setxattr with flags 0, which creates or replaces it.
  if (m & DS_ATTR_XATTR_GROUP) {
    uint8_t rec[DS_XATTRS_SIZE];
    xattrs_encode(a, rec);
    rc = tuvo_setxattr_fd(fd, DS_XATTRS_NAME, rec, sizeof(rec), 0);
    if (rc < 0) return rc;
  }
  return 0;
}

int ds_attr_get_revision(int fd, uint64_t *out) {
  uint64_t be;
  size_t len = 0;
  int rc = tuvo_getxattr_fd(fd, DS_REVISION_NAME, &be, sizeof(be), &len, nullptr);
  if (rc < 0) return rc;
  // A value shorter than eight bytes reads as -ENODATA, like an absent one.
  if (len < sizeof(be)) return -ENODATA;
  *out = be64toh(be);
  return 0;
}

int ds_attr_set_revision(int fd, uint64_t revision) {
  // Stored big-endian, the byte order ds_attr_get_revision decodes.
  uint64_t be = htobe64(revision);
  return tuvo_setxattr_fd(fd, DS_REVISION_NAME, &be, sizeof(be), 0);
}
