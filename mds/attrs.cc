/*
 * Moves file attributes between three places: the kernel's stat data, a fixed big-endian record
 * kept in the extended attribute MDS_OWN_XATTRS_NAME of regular files and directories, and the
 * wire and data-server record layouts. Every mds_attrs carries one mask bit per field, and each
 * reader, writer and converter touches only the fields whose bits it is given, then ORs those bits
 * into the destination's mask. attrs_stat_group and attrs_own_group decide by object type which
 * bits come from stat and which from the own record, and attrs_read and attrs_write use them to
 * split a request between the two sources. Write helpers pick a call per type, so descriptors of
 * links, FIFOs and device nodes, O_PATH ones included, can be handled, with some types skipping
 * owner or time changes.
 */
#include "mds/attrs.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "common/tuvo_fs.h"
#include "common/tuvo_utils.h"
#include "mds/mds_conversions.h"
#include "mds/mds_log.h"
#include "qov_io/assert.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // Linux 6.6
#endif

namespace {

// ---- The own attribute ----------------------------------------------------------------

// Offsets in "user.tuvo-own.mds-xattrs" (see attrs.h).
constexpr size_t kOwnVdisk = 0, kOwnVerifier = 8, kOwnSize = 16, kOwnUsed = 24, kOwnCtimeSec = 32,
                 kOwnCtimeNsec = 40, kOwnFlags = 48;
// Values longer than ours (a later version's) are read up to this size.
constexpr size_t kOwnReadMax = 256;

// These helpers store and load integers big-endian at any byte offset; memcpy avoids assuming that
// the buffer is aligned for the integer type.
void put_be16(uint8_t *p, uint16_t v) {
  v = htobe16(v);
  memcpy(p, &v, 2);
}
void put_be32(uint8_t *p, uint32_t v) {
  v = htobe32(v);
  memcpy(p, &v, 4);
}
void put_be64(uint8_t *p, uint64_t v) {
  v = htobe64(v);
  memcpy(p, &v, 8);
}
uint16_t get_be16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return be16toh(v);
}
uint32_t get_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return be32toh(v);
}
uint64_t get_be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return be64toh(v);
}

// The own attribute of `a`; fields a lacks are 0.
void own_encode(const mds_attrs *a, uint8_t out[MDS_OWN_XATTRS_SIZE]) {
  // Zero-filling first means a field absent from the mask is stored as 0 and therefore reads back
  // as 0.
  memset(out, 0, MDS_OWN_XATTRS_SIZE);
  uint32_t m = a->mask;
  if (m & MDS_ATTR_VDISK) put_be16(out + kOwnVdisk, a->vdisk_index);
  if (m & MDS_ATTR_VERIFIER) put_be64(out + kOwnVerifier, a->verifier);
  if (m & MDS_ATTR_SIZE) put_be64(out + kOwnSize, a->size);
  if (m & MDS_ATTR_USED) put_be64(out + kOwnUsed, a->used);
  // ctime takes 12 bytes: seconds at kOwnCtimeSec and nanoseconds right after them at
  // kOwnCtimeNsec.
  if (m & MDS_ATTR_CTIME) {
    put_be64(out + kOwnCtimeSec, a->ctime.sec);
    put_be32(out + kOwnCtimeNsec, a->ctime.nsec);
  }
  if (m & MDS_ATTR_OWN_FLAGS) put_be16(out + kOwnFlags, a->own_flags);
}

// Fills every bit of `group` from the decoded attribute (zeros when absent).
void own_decode(const uint8_t in[MDS_OWN_XATTRS_SIZE], uint32_t group, mds_attrs *a) {
  // Each selected field is taken from the buffer whether or not the attribute existed; callers
  // pass a zeroed buffer, so a missing record decodes as zeros.
  if (group & MDS_ATTR_VDISK) a->vdisk_index = get_be16(in + kOwnVdisk);
  if (group & MDS_ATTR_VERIFIER) a->verifier = get_be64(in + kOwnVerifier);
  if (group & MDS_ATTR_SIZE) a->size = get_be64(in + kOwnSize);
  if (group & MDS_ATTR_USED) a->used = get_be64(in + kOwnUsed);
  if (group & MDS_ATTR_CTIME) a->ctime = {get_be64(in + kOwnCtimeSec), get_be32(in + kOwnCtimeNsec)};
  if (group & MDS_ATTR_OWN_FLAGS) a->own_flags = get_be16(in + kOwnFlags);
  // The whole group is marked present, including bits for fields the stored record held as 0.
  a->mask |= group;
}

// Reads the own attribute into the zeroed `buf`. 0 with *found; a value
// shorter than 48 bytes is -EIO.
int own_read(int fd, uint8_t buf[kOwnReadMax], bool *found) {
  size_t len = 0;
  // When the attribute is absent, rc is 0 and *found is false, leaving the caller to decide what
  // absence means; only a value of at least MDS_OWN_XATTRS_MIN bytes is accepted.
  int rc = tuvo_getxattr_fd(fd, MDS_OWN_XATTRS_NAME, buf, kOwnReadMax, &len, found);
  if (rc < 0 || !*found) return rc;
  if (len < MDS_OWN_XATTRS_MIN) {
    qov_log(QOV_LOG_DEBUG, "Short read: %zu < %zu", len, size_t(MDS_OWN_XATTRS_SIZE));
    return -EIO;
  }
  return 0;
}

int read_own_group(int fd, uint32_t group, mds_attrs *a) {
  char path[MDS_FD_PATH_BUF];
  if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
    qov_log(QOV_LOG_DEBUG, "Reading xattrs %x for " MDS_FD_FMT, group, MDS_FD_ARGS(fd, path));
  // Zeroed so that a missing attribute decodes to zeros for every field in group rather than to
  // whatever the stack held.
  uint8_t buf[kOwnReadMax] = {};
  bool found = false;
  int rc = own_read(fd, buf, &found);
  if (rc < 0) return rc;
  // A missing record is logged but is not an error: the group is still filled, with zeros, and
  // marked present.
  if (!found)
    qov_log(QOV_LOG_WARN, "No xattrs found for " MDS_FD_FMT, MDS_FD_ARGS(fd, path));
  own_decode(buf, group, a);
  return 0;
}

// ---- Writes on any descriptor, O_PATH ones included ------------------------------------

bool held_by_path(uint32_t type) { return type != MDS_TYPE_REG && type != MDS_TYPE_DIR; }

int set_mode(int fd, uint32_t type, mode_t mode) {
  // Regular files and directories use the plain descriptor call. Other types may arrive as O_PATH
  // descriptors, which fchmod rejects, so fchmodat2 with AT_EMPTY_PATH names the object through
  // the descriptor itself.
  if (!held_by_path(type)) return tuvo_chmod_fd(fd, mode);
  if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  // Any error other than ENOSYS is final; only ENOSYS, meaning the kernel lacks the call, leads to
  // the /proc path.
  if (errno != ENOSYS) return -errno;
  // Before Linux 6.6: chmod through the descriptor's own /proc entry, which
  // leads to the object itself.
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return tuvo_chmod(proc, mode);
}

int set_owner(int fd, uint32_t type, uid_t uid, gid_t gid) {
  // Device nodes and sockets keep their owner and report success. A link is changed with
  // AT_SYMLINK_NOFOLLOW so the link itself, not its target, changes owner; a FIFO is changed
  // through its descriptor with AT_EMPTY_PATH.
  switch (type) {
    case MDS_TYPE_BLK:
    case MDS_TYPE_CHR:
    case MDS_TYPE_SOCK:
      return 0;
    case MDS_TYPE_LNK:
      return fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
    case MDS_TYPE_FIFO:
      return fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : -errno;
    default:
      return tuvo_chown_fd(fd, uid, gid);
  }
}

int set_times(int fd, uint32_t type, const timespec ts[2]) {
  // Timestamps are left alone, with success, for device nodes, links and sockets; a FIFO uses
  // utimensat on the descriptor itself, and every other type uses futimens.
  switch (type) {
    case MDS_TYPE_BLK:
    case MDS_TYPE_CHR:
    case MDS_TYPE_LNK:
    case MDS_TYPE_SOCK:
      return 0;
    case MDS_TYPE_FIFO:
      return utimensat(fd, "", ts, AT_EMPTY_PATH) == 0 ? 0 : -errno;
    default:
      return futimens(fd, ts) == 0 ? 0 : -errno;
  }
}

}  // namespace

uint32_t attrs_stat_group(uint32_t type) {
  return type == MDS_TYPE_REG ? MDS_STAT_GROUP_REG : MDS_STAT_GROUP_OTHER;
}

// Only regular files and directories have an own record; every other type gets group 0, which
// makes each own-record branch in the read and write paths a no-op for it.
uint32_t attrs_own_group(uint32_t type) {
  switch (type) {
    case MDS_TYPE_REG:
      return MDS_OWN_GROUP_REG;
    case MDS_TYPE_DIR:
      return MDS_OWN_GROUP_DIR;
    default:
      return 0;
  }
}

// ---- Reading ----------------------------------------------------------------------------

int attrs_read(int fd, uint32_t wanted, uint32_t type, struct mds_attrs *attrs) {
  // A request is split in two: bits in the stat group come from one stat of the descriptor, bits
  // in the own group from the extended attribute. Each source fills and marks its whole group, not
  // only the wanted bits.
  uint32_t stat_group = attrs_stat_group(type), own_group = attrs_own_group(type);
  if (wanted & stat_group) {
    char path[MDS_FD_PATH_BUF];
    if (QOV_LOG_ENABLED(QOV_LOG_DEBUG))
      qov_log(QOV_LOG_DEBUG, "Reading attrs %x for " MDS_FD_FMT, wanted & stat_group,
              MDS_FD_ARGS(fd, path));
    struct stat st;
    int rc = tuvo_stat_fd(fd, &st);
    if (rc < 0) return rc;
    posix2mds_attrs_masked(&st, attrs, stat_group);
  }
  // Either source is skipped when wanted holds none of its bits, and a stat failure returns before
  // the own record is read.
  if (wanted & own_group) return read_own_group(fd, own_group, attrs);
  return 0;
}

int attrs_read_pre_op(int fd, uint32_t type, struct mds_attrs *attrs) {
  return attrs_read(fd, MDS_ATTR_PRE_OP, type, attrs);
}

int attrs_read_post_op(int fd, uint32_t type, struct mds_attrs *attrs) {
  return attrs_read(fd, MDS_ATTR_POST_OP, type, attrs);
}

int attrs_read_wire_pre_op(int fd, uint32_t type, struct mds_wire_pre_op_attrs *out) {
  // Starting from a zeroed record means has_pre_op_attrs sees only bits this read set; on failure
  // out is left unchanged.
  mds_attrs a{};
  int rc = attrs_read_pre_op(fd, type, &a);
  if (rc == 0) mds2wire_pre_op_attrs(&a, out);
  return rc;
}

int attrs_read_wire_post_op(int fd, uint32_t type, struct mds_wire_post_op_attrs *out) {
  mds_attrs a{};
  int rc = attrs_read_post_op(fd, type, &a);
  if (rc == 0) mds2wire_post_op_attrs(&a, out);
  return rc;
}

namespace {

// getxattrat(2) (Linux 6.13): the attribute of a name relative to a
// directory descriptor in one call, a symbolic link not followed.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464  // x86-64
#endif
// The buffer's address travels as a 64-bit integer whatever the pointer width, and the block is
// passed by pointer together with its size.
struct getxattrat_args {
  uint64_t value;  // the buffer's address
  uint32_t size;
  uint32_t flags;
};
// Shared by every caller and never reset: after one ENOSYS, every later call goes straight to the
// /proc path. Relaxed order suffices, since a stale false only costs one more ENOSYS.
std::atomic<bool> no_getxattrat{false};  // the kernel answered ENOSYS

// The attribute `attr` of `name` in `dirfd`, as tuvo_lgetxattr() reports
// it. The directory's descriptor, not a path from the volume's root: a
// directory on the way that a client swaps for a symbolic link must not
// lead the read out of the tree. Kernels without getxattrat are asked
// through the descriptor's /proc/self/fd link.
int lgetxattr_at(int dirfd, const char *name, const char *attr, void *buf, size_t size, size_t *len, bool *found) {
  if (!no_getxattrat.load(std::memory_order_relaxed)) {
    getxattrat_args a = {uint64_t(uintptr_t(buf)), uint32_t(size), 0};
    // On success n is the value's length. ENODATA means the attribute is absent and becomes 0 with
    // *found false; any other error except ENOSYS is returned as -errno.
    long n = syscall(SYS_getxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, attr, &a, sizeof a);
    if (n >= 0 || errno != ENOSYS) {
      *found = n >= 0;
      if (n >= 0) *len = size_t(n);
      return n >= 0 || errno == ENODATA ? 0 : -errno;
    }
    no_getxattrat.store(true, std::memory_order_relaxed);
  }
  char path[MDS_FD_PATH_BUF];
  // The assert stops a name that the buffer would cut short from being looked up as a different,
  // truncated name.
  int n = snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirfd, name);
  QOV_ASSERT(n > 0 && size_t(n) < sizeof path);
  return tuvo_lgetxattr(path, attr, buf, size, len, found);
}

}  // namespace

int attrs_read_fingerprint_attrs(const char *name, int dirfd, struct mds_fingerprint_attrs *out) {
  struct stat st;
  // The stat does not follow a final symbolic link, matching the attribute read, so both describe
  // the same entry.
  int rc = tuvo_stat_at(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
  if (rc < 0) return rc;
  uint8_t buf[kOwnReadMax] = {};
  size_t len = 0;
  bool found = false;
  rc = lgetxattr_at(dirfd, name, MDS_OWN_XATTRS_NAME, buf, sizeof buf, &len, &found);
  if (rc < 0) return rc;
  // A missing or too-short own record is not an error: ctime and vdisk read 0 and has_vdisk is
  // false, while mtime still comes from stat. ctime is taken from the own record, not from stat's
  // ctime.
  bool valid = found && len >= MDS_OWN_XATTRS_MIN;
  out->ctime_sec = valid ? get_be64(buf + kOwnCtimeSec) : 0;
  out->ctime_nsec = valid ? get_be32(buf + kOwnCtimeNsec) : 0;
  out->has_vdisk = valid;
  out->vdisk_index = valid ? get_be16(buf + kOwnVdisk) : 0;
  out->mtime_sec = uint64_t(st.st_mtim.tv_sec);
  out->mtime_nsec = uint64_t(st.st_mtim.tv_nsec);
  return 0;
}

// ---- Writing ----------------------------------------------------------------------------

bool attrs_test_write(const struct mds_attrs *attrs, uint32_t mask, uint32_t type,
                      uint32_t *missing) {
  *missing = 0;
  uint32_t group = attrs_own_group(type);
  // The result is true when the write touches no own-group bit that attrs carries, or when attrs
  // carries the whole group. Otherwise it is false, with *missing holding the group bits attrs
  // lacks. Example: group A|B, attrs->mask A, mask A gives false with *missing B.
  if (!(mask & attrs->mask & group)) return true;
  if ((attrs->mask & group) == group) return true;
  *missing = group & ~attrs->mask;
  return false;
}

int attrs_write(int fd, const struct mds_attrs *attrs, uint32_t mask, bool allow_incomplete,
                uint32_t type) {
  char path[MDS_FD_PATH_BUF];
  // Only fields that are both requested and present in attrs are written.
  mask &= attrs->mask;
  uint32_t group = attrs_own_group(type);
  // Refusals first, so that a refused write changes nothing.
  if ((mask & MDS_ATTR_MODE) && type == MDS_TYPE_LNK) {
    qov_log(QOV_LOG_DEBUG, "Cannot set mode on symlink");
    return -EINVAL;
  }
  // An own-record write normally needs the whole group, because own_encode stores 0 for absent
  // fields and the stored record is replaced whole; allow_incomplete accepts those zeros.
  if ((mask & group) && (attrs->mask & group) != group && !allow_incomplete) {
    qov_log(QOV_LOG_WARN, "Cannot write incomplete xattrs: expected mask %x, got %x", group,
            attrs->mask & group);
    return -EINVAL;
  }

  // The steps run in the order mode, owner, times, own record; a failure returns at once, so the
  // steps already done stay applied.
  int rc;
  if (mask & MDS_ATTR_MODE) {
    // Only permission and special bits are passed on; any type bits in mode are dropped.
    rc = set_mode(fd, type, mds2posix_mode(attrs->mode & 07777));
    if (rc < 0) {
      qov_log(QOV_LOG_DEBUG, "fchmod failed for " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(fd, path), strerror(-rc), -rc);
      return rc;
    }
  }
  if (mask & (MDS_ATTR_UID | MDS_ATTR_GID)) {
    // An id of -1 leaves that id unchanged, so one call can change the uid, the gid, or both.
    uid_t uid = (mask & MDS_ATTR_UID) ? attrs->uid : uid_t(-1);
    gid_t gid = (mask & MDS_ATTR_GID) ? attrs->gid : gid_t(-1);
    rc = set_owner(fd, type, uid, gid);
    if (rc < 0) {
      qov_log(QOV_LOG_DEBUG, "fchown failed for " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(fd, path), strerror(-rc), -rc);
      return rc;
    }
  }
  if (mask & (MDS_ATTR_ATIME | MDS_ATTR_MTIME)) {
    // UTIME_OMIT keeps whichever timestamp was not requested, so atime and mtime can be set
    // independently in one call.
    timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (mask & MDS_ATTR_ATIME) ts[0] = {time_t(attrs->atime.sec), long(attrs->atime.nsec)};
    if (mask & MDS_ATTR_MTIME) ts[1] = {time_t(attrs->mtime.sec), long(attrs->mtime.nsec)};
    rc = set_times(fd, type, ts);
    if (rc < 0) {
      qov_log(QOV_LOG_DEBUG, "Couldn't set timestamps on " MDS_FD_FMT ": %s (errno %d)",
              MDS_FD_ARGS(fd, path), strerror(-rc), -rc);
      return rc;
    }
  }
  if (!(mask & group)) return 0;
  uint8_t own[MDS_OWN_XATTRS_SIZE];
  // The record is encoded from every own field in attrs->mask, not only the fields in mask, and
  // replaces the stored value whole.
  own_encode(attrs, own);
  return tuvo_setxattr_fd(fd, MDS_OWN_XATTRS_NAME, own, sizeof own, 0);
}

// ---- Extended attributes ---------------------------------------------------------------

int xattr_write(int fd, const char *name, const void *value, size_t size, int mode) {
  // mode indexes this table, so the range check keeps values outside 0 to MDS_XATTR_REPLACE from
  // reading past it; entries 0, 1 and 2 are no flag, XATTR_CREATE and XATTR_REPLACE.
  static const int kFlags[] = {0, XATTR_CREATE, XATTR_REPLACE};
  if (mode < 0 || mode > MDS_XATTR_REPLACE) return -EINVAL;
  return tuvo_setxattr_fd(fd, name, value, size, kFlags[mode]);
}

int xattr_read(int fd, const char *name, void *buf, size_t size, size_t *out_size) {
  return tuvo_getxattr_fd(fd, name, buf, size, out_size, nullptr);
}

int xattr_remove(int fd, const char *name) { return tuvo_removexattr_fd(fd, name); }

int xattr_read_revision(int fd, uint64_t *rev) {
  char text[32];
  size_t len = 0;
  // One byte is held back so the terminator written next always fits, even when the value fills
  // the whole read.
  int rc = xattr_read(fd, MDS_REV_XATTR_NAME, text, sizeof text - 1, &len);
  if (rc < 0) return rc;
  text[len] = '\0';
  // Only what xattr_write_revision writes: decimal digits and the NUL.
  uint64_t v = 0;
  size_t i = 0;
  // "42\0" read with len 3 gives v 42 and stops at i 2, where the NUL is.
  for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
    uint64_t digit = uint64_t(text[i] - '0');
    // The overflow check runs before each step: with v 1844674407370955161 and digit 6,
    // (UINT64_MAX - 6) / 10 is 1844674407370955160, so -ENODATA is returned instead of wrapping.
    if (v > (UINT64_MAX - digit) / 10) return -ENODATA;
    v = v * 10 + digit;
  }
  // A value is accepted only if at least one digit came first and the digits either fill it or are
  // followed by exactly one NUL at its end: "42" and "42\0" pass, while "", "4x" and "42\0\0" give
  // -ENODATA.
  if (i == 0 || (i < len && !(text[i] == '\0' && i + 1 == len))) return -ENODATA;
  *rev = v;
  return 0;
}

int xattr_write_revision(int fd, uint64_t rev) {
  char text[32];
  int n = snprintf(text, sizeof text, "%" PRIu64, rev);
  // The stored length counts the NUL, which xattr_read_revision accepts.
  return xattr_write(fd, MDS_REV_XATTR_NAME, text, size_t(n) + 1, MDS_XATTR_SET);
}

int xattr_read_original_filename(int fd, char *buf, size_t size) {
  // A zero-sized buffer would leave no room for the terminator.
  if (size == 0) return -ERANGE;
  size_t len = 0;
  // At most size - 1 bytes are read, so buf[len] always lies inside buf.
  int rc = xattr_read(fd, MDS_ORIG_NAME_XATTR_NAME, buf, size - 1, &len);
  if (rc < 0) return rc;
  buf[len] = '\0';
  return 0;
}

int xattr_write_original_filename(int fd, const char *name) {
  // The stored value includes the NUL.
  return xattr_write(fd, MDS_ORIG_NAME_XATTR_NAME, name, strlen(name) + 1, MDS_XATTR_SET);
}

// ---- Records ---------------------------------------------------------------------------

void attrs_merge(struct mds_attrs *dst, const struct mds_attrs *src, uint32_t mask) {
  // Only fields both asked for and present in src are copied; dst's other fields and mask bits
  // stay as they were.
  uint32_t m = mask & src->mask;
  if (m & MDS_ATTR_TYPE) dst->type = src->type;
  if (m & MDS_ATTR_VDISK) dst->vdisk_index = src->vdisk_index;
  if (m & MDS_ATTR_INO) dst->ino = src->ino;
  if (m & MDS_ATTR_MODE) dst->mode = src->mode;
  if (m & MDS_ATTR_NLINK) dst->nlink = src->nlink;
  if (m & MDS_ATTR_UID) dst->uid = src->uid;
  if (m & MDS_ATTR_GID) dst->gid = src->gid;
  if (m & MDS_ATTR_SIZE) dst->size = src->size;
  if (m & MDS_ATTR_USED) dst->used = src->used;
  if (m & MDS_ATTR_OWN_FLAGS) dst->own_flags = src->own_flags;
  if (m & MDS_ATTR_ATIME) dst->atime = src->atime;
  if (m & MDS_ATTR_MTIME) dst->mtime = src->mtime;
  if (m & MDS_ATTR_CTIME) dst->ctime = src->ctime;
  if (m & MDS_ATTR_DEV) {
    dst->dev_major = src->dev_major;
    dst->dev_minor = src->dev_minor;
  }
  if (m & MDS_ATTR_VERIFIER) dst->verifier = src->verifier;
  dst->mask |= m;
}

uint32_t attrs_diff(const struct mds_attrs *a, const struct mds_attrs *b) {
  auto same_time = [](const mds_time &x, const mds_time &y) {
    return x.sec == y.sec && x.nsec == y.nsec;
  };
  // A bit counts as different unless both records hold it and its values match, and bits held only
  // by b never appear. Example: a holds MODE and SIZE, b holds MODE with the same mode, so the
  // result is SIZE.
  uint32_t both = a->mask & b->mask, same = 0;
  if (a->type == b->type) same |= MDS_ATTR_TYPE;
  if (a->vdisk_index == b->vdisk_index) same |= MDS_ATTR_VDISK;
  if (a->ino == b->ino) same |= MDS_ATTR_INO;
  if (a->mode == b->mode) same |= MDS_ATTR_MODE;
  if (a->nlink == b->nlink) same |= MDS_ATTR_NLINK;
  if (a->uid == b->uid) same |= MDS_ATTR_UID;
  if (a->gid == b->gid) same |= MDS_ATTR_GID;
  if (a->size == b->size) same |= MDS_ATTR_SIZE;
  if (a->used == b->used) same |= MDS_ATTR_USED;
  if (a->own_flags == b->own_flags) same |= MDS_ATTR_OWN_FLAGS;
  if (same_time(a->atime, b->atime)) same |= MDS_ATTR_ATIME;
  if (same_time(a->mtime, b->mtime)) same |= MDS_ATTR_MTIME;
  if (same_time(a->ctime, b->ctime)) same |= MDS_ATTR_CTIME;
  if (a->dev_major == b->dev_major && a->dev_minor == b->dev_minor) same |= MDS_ATTR_DEV;
  if (a->verifier == b->verifier) same |= MDS_ATTR_VERIFIER;
  return a->mask & ~(both & same);
}

bool has_pre_op_attrs(const struct mds_attrs *a) {
  // Every pre-op bit must be present, not merely some of them.
  return (a->mask & MDS_ATTR_PRE_OP) == MDS_ATTR_PRE_OP;
}

bool has_post_op_attrs(const struct mds_attrs *a) {
  return (a->mask & MDS_ATTR_POST_OP) == MDS_ATTR_POST_OP;
}

// ---- Conversions --------------------------------------------------------------------------

void posix2mds_attrs_masked(const struct stat *st, struct mds_attrs *attrs, uint32_t mask) {
  if (mask & MDS_ATTR_TYPE) attrs->type = posix2mds_type(st->st_mode);
  if (mask & MDS_ATTR_INO) attrs->ino = st->st_ino;
  if (mask & MDS_ATTR_MODE) attrs->mode = posix2mds_mode(st->st_mode);
  if (mask & MDS_ATTR_NLINK) attrs->nlink = uint32_t(st->st_nlink);
  if (mask & MDS_ATTR_UID) attrs->uid = st->st_uid;
  if (mask & MDS_ATTR_GID) attrs->gid = st->st_gid;
  if (mask & MDS_ATTR_SIZE) attrs->size = uint64_t(st->st_size);
  // st_blocks counts 512-byte units whatever the filesystem's block size, so 8 blocks give 4096
  // bytes used.
  if (mask & MDS_ATTR_USED) attrs->used = uint64_t(st->st_blocks) * 512;
  if (mask & MDS_ATTR_ATIME) attrs->atime = {uint64_t(st->st_atim.tv_sec), uint32_t(st->st_atim.tv_nsec)};
  if (mask & MDS_ATTR_MTIME) attrs->mtime = {uint64_t(st->st_mtim.tv_sec), uint32_t(st->st_mtim.tv_nsec)};
  if (mask & MDS_ATTR_CTIME) attrs->ctime = {uint64_t(st->st_ctim.tv_sec), uint32_t(st->st_ctim.tv_nsec)};
  if (mask & MDS_ATTR_DEV) {
    attrs->dev_major = major(st->st_rdev);
    attrs->dev_minor = minor(st->st_rdev);
  }
  // Own-group bits passed in mask are therefore never marked present by a stat.
  attrs->mask |= mask & MDS_STAT_GROUP_OTHER;  // every bit a stat can fill
}

void posix2mds_attrs(const struct stat *st, struct mds_attrs *attrs) {
  posix2mds_attrs_masked(st, attrs, attrs_stat_group(posix2mds_type(st->st_mode)));
}

namespace {

// The wire and data-server times carry a third field, which is always sent as 0.
mds_wire_time to_wire(const mds_time &t) { return {t.sec, t.nsec, 0}; }
mds_time from_wire(const mds_wire_time &t) { return {t.sec, t.nsec}; }
mds_time from_ds(const ds_wire_time &t) { return {t.sec, t.nsec}; }
ds_wire_time to_ds(const mds_time &t) { return {t.sec, t.nsec, 0}; }

// Sets one field of a record and its bit in the record's mask.
template <class Record, class Field, class Value>
void put(Record *r, uint32_t bit, Field &field, const Value &value) {
  field = value;
  r->mask |= bit;
}

}  // namespace

void mds2wire_attrs(const struct mds_attrs *a, struct mds_wire_attrs *out) {
  // The output is cleared first, so fields without a mask bit go out as 0; own_flags and verifier
  // are not copied.
  memset(out, 0, sizeof(*out));
  uint32_t m = a->mask;
  if (m & MDS_ATTR_TYPE) out->type = uint16_t(a->type);
  if (m & MDS_ATTR_VDISK) out->vdisk_index = a->vdisk_index;
  if (m & MDS_ATTR_INO) out->ino = a->ino;
  if (m & MDS_ATTR_MODE) out->mode = a->mode;
  if (m & MDS_ATTR_NLINK) out->nlink = a->nlink;
  if (m & MDS_ATTR_UID) out->uid = a->uid;
  if (m & MDS_ATTR_GID) out->gid = a->gid;
  if (m & MDS_ATTR_SIZE) out->size = a->size;
  if (m & MDS_ATTR_USED) out->used = a->used;
  if (m & MDS_ATTR_ATIME) out->atime = to_wire(a->atime);
  if (m & MDS_ATTR_MTIME) out->mtime = to_wire(a->mtime);
  if (m & MDS_ATTR_CTIME) out->ctime = to_wire(a->ctime);
  if (m & MDS_ATTR_DEV) {
    out->dev_major = a->dev_major;
    out->dev_minor = a->dev_minor;
  }
}

void mds2wire_pre_op_attrs(const struct mds_attrs *a, struct mds_wire_pre_op_attrs *out) {
  memset(out, 0, sizeof(*out));
  // Without every pre-op bit, the record goes out with present 0 and all fields zero.
  if (!has_pre_op_attrs(a)) return;
  out->present = 1;
  out->size = a->size;
  out->mtime = to_wire(a->mtime);
  out->ctime = to_wire(a->ctime);
}

void mds2wire_post_op_attrs(const struct mds_attrs *a, struct mds_wire_post_op_attrs *out) {
  memset(out, 0, sizeof(*out));
  if (!has_post_op_attrs(a)) return;
  out->present = 1;
  out->size = a->size;
  out->used = a->used;
  out->atime = to_wire(a->atime);
  out->mtime = to_wire(a->mtime);
  out->ctime = to_wire(a->ctime);
}

void wire2mds_attrs(const struct mds_wire_set_attrs *in, struct mds_attrs *attrs) {
  uint32_t m = in->mask;
  // Only the permission and special bits of a requested mode are kept.
  if (m & MDS_SET_MODE) put(attrs, MDS_ATTR_MODE, attrs->mode, in->mode & 07777);
  if (m & MDS_SET_UID) put(attrs, MDS_ATTR_UID, attrs->uid, in->uid);
  if (m & MDS_SET_GID) put(attrs, MDS_ATTR_GID, attrs->gid, in->gid);
  if (m & MDS_SET_SIZE) put(attrs, MDS_ATTR_SIZE, attrs->size, in->size);
  if (m & MDS_SET_ATIME) put(attrs, MDS_ATTR_ATIME, attrs->atime, from_wire(in->atime));
  if (m & MDS_SET_MTIME) put(attrs, MDS_ATTR_MTIME, attrs->mtime, from_wire(in->mtime));
  // One clock read serves both times, so an atime and mtime set to now are equal. A _NOW bit is
  // applied after the explicit time, so it wins when both are set.
  if (m & (MDS_SET_ATIME_NOW | MDS_SET_MTIME_NOW)) {
    timespec now;
    tuvo_get_wallclock_time(&now);
    mds_time t = {uint64_t(now.tv_sec), uint32_t(now.tv_nsec)};
    if (m & MDS_SET_ATIME_NOW) put(attrs, MDS_ATTR_ATIME, attrs->atime, t);
    if (m & MDS_SET_MTIME_NOW) put(attrs, MDS_ATTR_MTIME, attrs->mtime, t);
  }
}

void mds2ds_attrs(const struct mds_attrs *attrs, struct ds_wire_set_attrs *out, uint32_t mask) {
  // Only mode, nlink, owner, size and the two times are sent to a data server; other bits in mask
  // are dropped.
  memset(out, 0, sizeof(*out));
  uint32_t m = mask & attrs->mask;
  if (m & MDS_ATTR_MODE) put(out, DS_SET_MODE, out->mode, attrs->mode);
  if (m & MDS_ATTR_NLINK) put(out, DS_SET_NLINK, out->nlink, attrs->nlink);
  if (m & MDS_ATTR_UID) put(out, DS_SET_UID, out->uid, attrs->uid);
  if (m & MDS_ATTR_GID) put(out, DS_SET_GID, out->gid, attrs->gid);
  if (m & MDS_ATTR_SIZE) put(out, DS_SET_SIZE, out->size, attrs->size);
  if (m & MDS_ATTR_ATIME) put(out, DS_SET_ATIME, out->atime, to_ds(attrs->atime));
  if (m & MDS_ATTR_MTIME) put(out, DS_SET_MTIME, out->mtime, to_ds(attrs->mtime));
}

void ds2mds_attrs(const struct ds_wire_attrs *in, struct mds_attrs *attrs) {
  // No mask is read from in, so every field listed here is copied and marked present.
  put(attrs, MDS_ATTR_MODE, attrs->mode, in->mode & 07777);
  put(attrs, MDS_ATTR_UID, attrs->uid, in->uid);
  put(attrs, MDS_ATTR_GID, attrs->gid, in->gid);
  put(attrs, MDS_ATTR_SIZE, attrs->size, in->size);
  put(attrs, MDS_ATTR_USED, attrs->used, in->used);
  put(attrs, MDS_ATTR_ATIME, attrs->atime, from_ds(in->atime));
  put(attrs, MDS_ATTR_MTIME, attrs->mtime, from_ds(in->mtime));
  put(attrs, MDS_ATTR_CTIME, attrs->ctime, from_ds(in->ctime));
}

void replicated2mds_attrs(const struct ds_replicated_change *in, struct mds_attrs *attrs) {
  // Unlike ds2mds_attrs, only the changes flagged in in->mask are applied, and atime is never
  // among them.
  uint32_t m = in->mask;
  if (m & DS_CHG_MODE) put(attrs, MDS_ATTR_MODE, attrs->mode, in->mode & 07777);
  if (m & DS_CHG_UID) put(attrs, MDS_ATTR_UID, attrs->uid, in->uid);
  if (m & DS_CHG_GID) put(attrs, MDS_ATTR_GID, attrs->gid, in->gid);
  if (m & DS_CHG_SIZE) put(attrs, MDS_ATTR_SIZE, attrs->size, in->size);
  if (m & DS_CHG_USED) put(attrs, MDS_ATTR_USED, attrs->used, in->used);
  if (m & DS_CHG_MTIME) put(attrs, MDS_ATTR_MTIME, attrs->mtime, from_ds(in->mtime));
  if (m & DS_CHG_CTIME) put(attrs, MDS_ATTR_CTIME, attrs->ctime, from_ds(in->ctime));
}
