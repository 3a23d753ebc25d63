/*
 * Manages one data file: its lifetime (the object doubles as a file-cache handle via
 * ds_file_cache_file_ops), creation as an unnamed file linked at its path, open, close, unlink,
 * cached attributes, data I/O, a stored revision and extended attributes. Reads, syncs and
 * attribute reads take no mutex and use the descriptor as they find it, so create or open must
 * succeed first, and close must precede ds_file_free. The mutex orders create, open, close,
 * unlink, attribute changes, fallocate, revision updates and unaligned direct writes. Cached
 * attributes pair valid bits with a generation counter that each invalidation bumps, so a reader
 * that raced a change skips merging.
 */
#include "ds/ds_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

#include <algorithm>

#include "common/tuvo_fs.h"
#include "ds/ds_internal.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/co_file.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"

#define DS_SECTOR 512u

// Read at each open; an object records the result in its own flags, so enabling this later leaves
// already-open files on buffered I/O.
static bool g_direct_io;

void ds_file_enable_direct_io(void) { g_direct_io = true; }

// Data files are opened by path as root: never through a symbolic link.
static int open_flags(void) { return O_RDWR | O_NOFOLLOW | (g_direct_io ? O_DIRECT : 0); }

// ---- Object ----------------------------------------------------------------------------

struct ds_file *ds_file_alloc(void) {
  // The zeroed allocation starts flags, attrs.valid and gen at 0: closed, nothing cached. fd is
  // set to -1 because 0 is a valid descriptor.
  auto *f = static_cast<ds_file *>(qov_calloc(1, sizeof(ds_file)));
  ds_file_handle_init(&f->h);
  f->fd = -1;
  qov_co_mutex_init(&f->mutex);
  qov_co_rwlock_init(&f->dio_lock);
  return f;
}

void ds_file_free(struct ds_file *f) {
  QOV_ASSERT(!(f->flags & DS_FILE_OPEN) && f->fd < 0);
  ds_file_handle_fini(&f->h);
  qov_co_rwlock_fini(&f->dio_lock);
  qov_co_mutex_fini(&f->mutex);
  qov_free(f);
}

// Adapters for the file cache: it holds only the embedded handle, and ds_file_from_handle maps
// that back to the enclosing object.
static struct ds_file_handle *cache_op_alloc(void) { return &ds_file_alloc()->h; }
static void cache_op_free(struct ds_file_handle *h) { ds_file_free(ds_file_from_handle(h)); }
static void cache_op_close(struct ds_file_handle *h) { ds_file_co_close(ds_file_from_handle(h)); }

const struct ds_file_cache_ops ds_file_cache_file_ops = {cache_op_alloc, cache_op_free, cache_op_close};

bool ds_file_is_open(const struct ds_file *f) { return f->flags & DS_FILE_OPEN; }

// Forgets cached attributes (F1).
static void invalidate(struct ds_file *f, uint32_t mask) {
  // Cleared bits are reread on the next get. The gen bump tells a snapshot reader, which recorded
  // gen before its disk read, that its values may predate this change.
  f->attrs.valid &= ~mask;
  f->gen++;
}

// Takes a descriptor for the object; under the mutex. The object counts as
// open only once the caller sets DS_FILE_OPEN.
static void attach_fd(struct ds_file *f, int fd, int flags) {
  f->fd = fd;
  // Recorded so read and write know that buffers, sizes and offsets must be 512-byte aligned.
  if (flags & O_DIRECT) f->flags |= DS_FILE_DIRECT_IO;
}

static void detach_fd(struct ds_file *f) {
  int fd = f->fd;
  // The object reads as closed before the close call suspends, and a close error is only logged:
  // the object ends up closed either way.
  f->fd = -1;
  f->flags &= ~(DS_FILE_OPEN | DS_FILE_DIRECT_IO);
  invalidate(f, DS_ATTR_ALL);
  int rc = qov_co_close(fd);
  if (rc < 0) qov_log(QOV_LOG_WARN, "Failed to close data file fd=%d: %s (errno %d)", fd, strerror(-rc), -rc);
}

// ---- Attributes ---------------------------------------------------------------------------

// Reads the bits of `mask` the cache lacks from disk, without a lock (F1).
static int co_get_attrs_snapshot(struct ds_file *f, struct ds_attrs *out, uint32_t mask) {
  // Copies the cache and gen before the off-loop read suspends the coroutine. Only absent bits are
  // read: asking for SIZE|MTIME with SIZE cached reads just MTIME.
  struct ds_attrs snap = f->attrs;
  uint32_t gen = f->gen;
  uint32_t missing = mask & ~snap.valid;
  if (missing == 0) {
    *out = snap;
    return 0;
  }
  struct ds_attrs rd = {};
  int fd = f->fd;
  int rc = qov_co_off_loop([&] { return ds_attr_read(fd, missing, &rd); });
  if (rc < 0) {
    ds_fd_name name;
    qov_log(QOV_LOG_WARN, "Failed to read attributes of fd=%d%s: %s (errno %d)", fd, ds_fd_suffix(fd, &name),
            strerror(-rc), -rc);
    return rc;
  }
  // If an invalidation ran during the read, the cache is left alone, but the caller still gets the
  // snapshot plus the values read.
  if (f->gen == gen) ds_attr_merge(&f->attrs, &rd, rd.valid);
  *out = snap;
  ds_attr_merge(out, &rd, rd.valid);
  return 0;
}

// Under the mutex.
static int co_set_attrs_locked(struct ds_file *f, const struct ds_attrs *attrs, uint32_t mask) {
  QOV_ASSERT(qov_co_mutex_held(&f->mutex));
  uint32_t req = attrs->valid & mask;
  struct ds_attrs copy = f->attrs;
  ds_attr_merge(&copy, attrs, req);
  int fd = f->fd;
  int rc;
  // Xattr-group bits that neither the request nor the cache supplies.
  uint32_t lack = DS_ATTR_XATTR_GROUP & ~copy.valid;
  if ((req & DS_ATTR_XATTR_GROUP) && lack) {
    // The record is written whole: complete it from disk.
    struct ds_attrs rd = {};
    rc = qov_co_off_loop([&] { return ds_attr_read(fd, DS_ATTR_XATTR_GROUP, &rd); });
    if (rc < 0) {
      invalidate(f, DS_ATTR_ALL);
      return rc;
    }
    // Fills only the cache bits that are still missing and leaves the ones it already holds.
    ds_attr_merge(&f->attrs, &rd, DS_ATTR_XATTR_GROUP & ~f->attrs.valid);
    ds_attr_merge(&copy, &rd, lack);
  }
  // The stat group as the change left it, in the same trip: the change
  // moved ctime (and with a size the used bytes), which the reply and the
  // queued change of the request read next.
  struct ds_attrs after = {};
  // Recorded before the write-and-read trip; a concurrent read or write that invalidates meanwhile
  // changes it.
  const uint32_t gen = f->gen;
  rc = qov_co_off_loop([&] {
    // Both run in one file-job call, and the stat read is skipped when the write fails.
    int r = ds_attr_write(fd, &copy, req, false);
    return r < 0 ? r : ds_attr_read(fd, DS_ATTR_STAT_GROUP, &after);
  });
  if (rc < 0) {
    // After a failed write it is unknown which bits reached disk, so the whole cache is dropped.
    invalidate(f, DS_ATTR_ALL);
    return rc;
  }
  // The requested values are on disk, so they are cached whatever gen says.
  ds_attr_merge(&f->attrs, attrs, req);
  if (f->gen == gen) {
    // (F1): nothing changed the file meanwhile (writes take no mutex).
    ds_attr_merge(&f->attrs, &after, after.valid);
    // Stops any snapshot reader in flight from merging values older than this change.
    f->gen++;
  } else {
    // Another change ran during the trip, so the ctime just read (and the used bytes after a size
    // change) may already be stale and is not kept.
    invalidate(f, DS_ATTR_CTIME | (req & DS_ATTR_SIZE ? DS_ATTR_USED : 0));
  }
  return 0;
}

int ds_file_co_get_attrs(struct ds_file *f, struct ds_attrs *out, uint32_t mask) {
  QOV_ASSERT(ds_file_is_open(f));
  return co_get_attrs_snapshot(f, out, mask);
}

int ds_file_co_set_attrs(struct ds_file *f, const struct ds_attrs *attrs, uint32_t mask) {
  qov_co_mutex_lock(&f->mutex);
  int rc = co_set_attrs_locked(f, attrs, mask);
  qov_co_mutex_unlock(&f->mutex);
  return rc;
}

int ds_file_co_get_pre_op_attrs(struct ds_file *f, ds_wcc_pre *out) {
  struct ds_attrs a;
  // The size, mtime and ctime read here may come from the cache without any disk access.
  int rc = ds_file_co_get_attrs(f, &a, DS_ATTR_SIZE | DS_ATTR_MTIME | DS_ATTR_CTIME);
  if (rc == 0) ds2wire_pre_op_attrs(&a, out);
  return rc;
}

int ds_file_co_get_post_op_attrs(struct ds_file *f, ds_wcc_post *out) {
  struct ds_attrs a;
  int rc = ds_file_co_get_attrs(
      f, &a, DS_ATTR_SIZE | DS_ATTR_USED | DS_ATTR_ATIME | DS_ATTR_MTIME | DS_ATTR_CTIME);
  if (rc == 0) ds2wire_post_op_attrs(&a, out);
  return rc;
}

int ds_file_co_get_replicated_change(struct ds_file *f, uint32_t changed, ds_replicated_change *out) {
  uint32_t mask = ds_get_replicated_attrs_mask(changed);
  QOV_ASSERT(mask != 0);
  struct ds_attrs a;
  int rc = ds_file_co_get_attrs(f, &a, mask);
  if (rc < 0) return rc;
  // Without its record the file has no inode or reference to report.
  if ((a.valid & mask) != mask) return -ENODATA;
  ds_replicated_change_init(&a, mask, out);
  return 0;
}

// ---- Create, open, close, unlink -----------------------------------------------------------

// Stores the revision and links the unnamed file `fd` at `path`; on a
// file-job thread.
static int link_new_file(int fd, int data_fd, const char *path, uint64_t revision) {
  // Stored while the file still has no name, so no file appears at path without a revision.
  int rc = ds_attr_set_revision(fd, revision);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to set initial revision of %s: %s (errno %d)", path, strerror(-rc), -rc);
    return rc;
  }
  rc = tuvo_link_at(fd, data_fd, path);
  // EEXIST and a missing directory are the caller's to handle.
  if (rc < 0 && rc != -EEXIST && rc != -ENOENT)
    qov_log(QOV_LOG_WARN, "Failed to create %s: %s (errno %d)", path, strerror(-rc), -rc);
  return rc;
}

static int co_create_locked(struct ds_file *f, int data_fd, const char *path, const struct ds_attrs *attrs,
                            uint64_t initial_revision) {
  if (f->flags & DS_FILE_REMOVED) {
    qov_log(QOV_LOG_WARN, "Rejecting create: file is removed");
    return -ESTALE;
  }
  if (f->flags & DS_FILE_OPEN) {
    qov_log(QOV_LOG_DEBUG, "Rejecting create: file is opened");
    return -EEXIST;
  }
  // O_TMPFILE creates a nameless file in the data directory. It gets its attributes and revision
  // before tuvo_link_at makes it visible, and it disappears on close if any step fails.
  int flags = open_flags() | O_TMPFILE;
  mode_t mode = ds2posix_mode(attrs->mode);
  int fd = qov_co_openat(data_fd, ".", flags, mode);
  if (fd < 0) {
    qov_log(QOV_LOG_DEBUG, "Failed to open %s (flags=0x%x, mode=0%o): %s (errno %d)", ".", flags, mode,
            strerror(-fd), -fd);
    qov_log(QOV_LOG_WARN, "Failed to create temporary file (mode=0%o, flags=0x%x): %s (errno %d)", mode, flags,
            strerror(-fd), -fd);
    return fd;
  }
  // Not open until it has its name: a coroutine that finds the object
  // meanwhile opens it by path, and so waits for this one on the mutex.
  attach_fd(f, fd, flags);
  // Only the bits valid in attrs are written, because req is attrs->valid & mask.
  int rc = co_set_attrs_locked(f, attrs, DS_ATTR_ALL);
  if (rc == 0) rc = qov_co_off_loop([&] { return link_new_file(fd, data_fd, path, initial_revision); });
  if (rc < 0) {
    // Closing the unnamed file leaves nothing on disk and the object closed, so the create can be
    // tried again.
    detach_fd(f);
    return rc;
  }
  f->flags |= DS_FILE_OPEN;
  // Storing the revision and linking moved ctime after co_set_attrs_locked cached it.
  invalidate(f, DS_ATTR_CTIME);
  qov_log(QOV_LOG_DEBUG, "Created data file %s", path);
  return 0;
}

int ds_file_co_create(struct ds_file *f, int data_fd, const char *path, const struct ds_attrs *attrs,
                      uint64_t initial_revision) {
  // The mode is required because the unnamed file is created with it.
  if (!(attrs->valid & DS_ATTR_MODE)) {
    qov_log(QOV_LOG_ERROR, "Rejecting create: mode is not specified");
    return -EINVAL;
  }
  qov_co_mutex_lock(&f->mutex);
  int rc = co_create_locked(f, data_fd, path, attrs, initial_revision);
  qov_co_mutex_unlock(&f->mutex);
  return rc;
}

int ds_file_co_open(struct ds_file *f, int data_fd, const char *path) {
  int rc = 0;
  qov_co_mutex_lock(&f->mutex);
  // An already-open object returns 0 without reopening, so concurrent opens share one descriptor.
  // A coroutine that waited behind a create finds the object open here.
  if (!ds_file_is_open(f)) {
    int flags = open_flags();
    int fd = qov_co_openat(data_fd, path, flags, 0);
    if (fd < 0) {
      rc = fd;
      qov_log(QOV_LOG_DEBUG, "Failed to open %s (flags=0x%x, mode=0%o): %s (errno %d)", path, flags, 0,
              strerror(-rc), -rc);
    } else {
      attach_fd(f, fd, flags);
      f->flags |= DS_FILE_OPEN;
      qov_log(QOV_LOG_DEBUG, "Opened data file %s", path);
    }
  }
  qov_co_mutex_unlock(&f->mutex);
  return rc;
}

void ds_file_co_close(struct ds_file *f) {
  qov_co_mutex_lock(&f->mutex);
  // Tests fd rather than DS_FILE_OPEN, so this also covers a descriptor attached without the open
  // flag, and a second close does nothing.
  if (f->fd >= 0) detach_fd(f);
  qov_co_mutex_unlock(&f->mutex);
}

int ds_file_co_unlink(struct ds_file *f, int data_fd, const char *path) {
  qov_co_mutex_lock(&f->mutex);
  int rc = qov_co_unlinkat(data_fd, path, 0);
  // ENOENT still counts as removed, since the name is gone either way. DS_FILE_REMOVED makes later
  // creates on this object fail with -ESTALE.
  if (rc == 0 || rc == -ENOENT)
    f->flags |= DS_FILE_REMOVED;
  else
    qov_log(QOV_LOG_WARN, "Failed to remove %s: %s (errno %d)", path, strerror(-rc), -rc);
  qov_co_mutex_unlock(&f->mutex);
  return rc;
}

// ---- Data ---------------------------------------------------------------------------------

// 512-byte span [start, start + len) around [offset, offset + size).
struct ds_span {
  uint64_t start;
  size_t len;
  size_t head;  // offset - start
};

static ds_span span_of(uint64_t offset, size_t size) {
  // Rounds down and up to 512. For offset 1000 and size 100, start is 512, end is 1536, len is
  // 1024 and head is 488.
  uint64_t start = offset & ~(uint64_t)(DS_SECTOR - 1);
  uint64_t end = (offset + size + DS_SECTOR - 1) & ~(uint64_t)(DS_SECTOR - 1);
  return {start, (size_t)(end - start), (size_t)(offset - start)};
}

static bool is_aligned(const void *buf, size_t size, uint64_t offset) {
  // ORing the three values lets one mask test all of them for multiples of 512.
  return (((uintptr_t)buf | size | offset) & (DS_SECTOR - 1)) == 0;
}

// (F2): offset + size stays at or below 2^63 - 1, summed without wrap.
static bool range_ok(uint64_t offset, size_t size) {
  // offset is checked first, so the subtraction cannot wrap. Offset INT64_MAX passes with size 0
  // and fails with size 1.
  return offset <= (uint64_t)INT64_MAX && size <= (uint64_t)INT64_MAX - offset;
}

static void *bounce_alloc(size_t len) {
  void *buf = nullptr;
  // Direct I/O needs a 512-aligned buffer; len is already a multiple of 512.
  return posix_memalign(&buf, DS_SECTOR, len) == 0 ? buf : nullptr;
}

// On a file-job thread.
static int non_aligned_read(int fd, void *out, size_t size, uint64_t offset, size_t *done) {
  ds_span s = span_of(offset, size);
  void *buf = bounce_alloc(s.len);
  if (!buf) {
    qov_log(QOV_LOG_ERROR, "Cannot allocate buffer for non-aligned read operation: %s (errno %d)",
            strerror(ENOMEM), ENOMEM);
    return -ENOMEM;
  }
  ssize_t n = qov_pread(fd, buf, s.len, (off_t)s.start);
  if (n < 0) {
    ds_fd_name name;
    qov_log(QOV_LOG_ERROR, "Cannot read data file fd=%d%s in non-aligned read operation: %s (errno %d)", fd,
            ds_fd_suffix(fd, &name), strerror((int)-n), (int)-n);
    free(buf);
    return (int)n;
  }
  *done = (size_t)n > s.head ? std::min(size, (size_t)n - s.head) : 0;
  memcpy(out, (char *)buf + s.head, *done);
  free(buf);
  return 0;
}

// On a file-job thread, under dio_lock (exclusive) and the mutex.
static int read_modify_write(int fd, const void *data, size_t size, uint64_t offset, size_t *done) {
  ds_span s = span_of(offset, size);
  ds_fd_name name;
  void *buf = bounce_alloc(s.len);
  if (!buf) {
    qov_log(QOV_LOG_ERROR, "Cannot allocate buffer for read-modify-write operation: %s (errno %d)",
            strerror(ENOMEM), ENOMEM);
    return -ENOMEM;
  }
  int rc = 0;
  // Zeroed so that sectors past the end of the file are written as zeros, not leftover heap bytes,
  // around the new data.
  memset(buf, 0, s.len);
  ssize_t rd = qov_pread(fd, buf, s.len, (off_t)s.start);
  ssize_t wr = 0;
  if (rd < 0) {
    rc = (int)rd;
    qov_log(QOV_LOG_ERROR, "Cannot read data file fd=%d%s in read-modify-write operation: %s (errno %d)", fd,
            ds_fd_suffix(fd, &name), strerror(-rc), -rc);
    goto out;
  }
  memcpy((char *)buf + s.head, data, size);
  wr = qov_pwrite(fd, buf, s.len, (off_t)s.start);
  if (wr < 0) {
    rc = (int)wr;
    qov_log(QOV_LOG_ERROR, "Cannot write data file fd=%d%s in read-modify-write operation: %s (errno %d)", fd,
            ds_fd_suffix(fd, &name), strerror(-rc), -rc);
    goto out;
  }
  *done = (size_t)wr > s.head ? std::min(size, (size_t)wr - s.head) : 0;
  {
    // The span may end past the old end of the file and past the new
    // data: cut the zeros it added there.
    uint64_t written_end = s.start + (uint64_t)wr;
    // The file keeps the larger of its old end and the new data's end. Example: file of 1000
    // bytes, write 100 at 1000: rd=488, wr=1024, written_end=1536, target=max(1100, 1000)=1100.
    uint64_t target = std::max(std::min(written_end, offset + size), s.start + (uint64_t)rd);
    if (target < written_end) {
      // This rc becomes the call's result, so a failed truncate fails a write whose data already
      // reached disk.
      rc = qov_ftruncate(fd, (off_t)target);
      if (rc < 0)
        qov_log(QOV_LOG_ERROR,
                "Cannot truncate data file fd=%d%s from read-modify-write operation: %s (errno %d)", fd,
                ds_fd_suffix(fd, &name), strerror(-rc), -rc);
    }
  }
out:
  free(buf);
  return rc;
}

static void log_io_failure(const char *what, int fd, int rc) {
  ds_fd_name name;
  qov_log(QOV_LOG_ERROR, "Cannot %s data file fd=%d%s: %s (errno %d)", what, fd, ds_fd_suffix(fd, &name),
          strerror(-rc), -rc);
}

int ds_file_co_read(struct ds_file *f, void *buf, size_t size, uint64_t offset, size_t *out) {
  // Unlike write, an out-of-range read reports -EINVAL.
  if (!range_ok(offset, size)) return -EINVAL;
  int fd = f->fd;
  int rc;
  size_t done = 0;
  // Unaligned direct reads go through a bounce buffer on a file-job thread; aligned or buffered
  // reads go straight to the caller's buffer.
  if ((f->flags & DS_FILE_DIRECT_IO) && !is_aligned(buf, size, offset)) {
    rc = qov_co_off_loop([&] { return non_aligned_read(fd, buf, size, offset, &done); });
  } else {
    ssize_t n = qov_co_pread(fd, buf, size, (off_t)offset);
    rc = n < 0 ? (int)n : 0;
    if (n < 0)
      log_io_failure("read", fd, rc);
    else
      done = (size_t)n;
  }
  // Done whether or not the read succeeded, since the read may have moved atime.
  invalidate(f, DS_ATTR_ATIME);
  if (rc == 0) *out = done;
  return rc;
}

int ds_file_co_write(struct ds_file *f, const void *data, size_t size, uint64_t offset, size_t *out) {
  if (!range_ok(offset, size)) return -EFBIG;
  if (size == 0) {
    // Not even the span of a read-modify-write: a write of nothing
    // changes nothing, the size of the file included.
    *out = 0;
    return 0;
  }
  int fd = f->fd;
  int rc;
  size_t done = 0;
  bool direct = f->flags & DS_FILE_DIRECT_IO;
  // A read-modify-write rewrites whole sectors around the data. The exclusive dio_lock keeps
  // aligned direct writes, which take it shared, out of the span between its read and its write.
  if (direct && !is_aligned(data, size, offset)) {
    qov_co_rwlock_wrlock(&f->dio_lock);
    qov_co_mutex_lock(&f->mutex);
    rc = qov_co_off_loop([&] { return read_modify_write(fd, data, size, offset, &done); });
    qov_co_mutex_unlock(&f->mutex);
    qov_co_rwlock_unlock(&f->dio_lock);
  } else {
    if (direct) qov_co_rwlock_rdlock(&f->dio_lock);
    ssize_t n = qov_co_pwrite(fd, data, size, (off_t)offset);
    if (direct) qov_co_rwlock_unlock(&f->dio_lock);
    rc = n < 0 ? (int)n : 0;
    if (n < 0)
      log_io_failure("write", fd, rc);
    else
      done = (size_t)n;
  }
  // Invalidated even on failure, because a partly done write may still have changed these.
  invalidate(f, DS_ATTR_SIZE | DS_ATTR_USED | DS_ATTR_MTIME | DS_ATTR_CTIME);
  if (rc == 0) *out = done;
  return rc;
}

// fdatasync flushes the data and only the metadata needed to read it back.
int ds_file_co_sync(struct ds_file *f) { return qov_co_fdatasync(f->fd); }

int ds_file_co_fallocate(struct ds_file *f, uint64_t offset, uint64_t size) {
  qov_co_mutex_lock(&f->mutex);
  // Mode 0 allocates the range and may extend the file, so size, used bytes and ctime are dropped.
  int rc = qov_co_fallocate(f->fd, 0, (off_t)offset, (off_t)size);
  invalidate(f, DS_ATTR_SIZE | DS_ATTR_USED | DS_ATTR_CTIME);
  qov_co_mutex_unlock(&f->mutex);
  return rc;
}

int ds_file_co_get_write_space_req(struct ds_file *f, uint64_t offset, uint64_t size, uint64_t *out) {
  // (F2): the write will be refused, and the offset is no off_t.
  if (!range_ok(offset, size)) return -EFBIG;
  // Finds the first hole at or after offset; the end of the file counts as one. With data in
  // 0..8192, offset 0 and size 4096 gives hole 8192 and needs no new space, while offset 4096 and
  // size 8192 needs all 8192 bytes.
  off_t hole = qov_co_seek_hole(f->fd, (off_t)offset);
  if (hole == -ENXIO) {  // at or past the end of the file
    *out = size;
    return 0;
  }
  if (hole < 0) return (int)hole;
  uint64_t end = offset + size < offset ? UINT64_MAX : offset + size;
  *out = (uint64_t)hole >= end ? 0 : size;
  return 0;
}

// ---- Revision -------------------------------------------------------------------------------

static void log_revision_read_failure(int fd, int rc) {
  ds_fd_name name;
  qov_log(QOV_LOG_WARN, "Failed to read revision of data file fd=%d%s: %s (errno %d)", fd,
          ds_fd_suffix(fd, &name), strerror(-rc), -rc);
}

int ds_file_co_get_revision(struct ds_file *f, uint64_t def, uint64_t *out) {
  int fd = f->fd;
  uint64_t rev = 0;
  int rc = qov_co_off_loop([&] { return ds_attr_get_revision(fd, &rev); });
  // A file with no stored revision reports def as success.
  if (rc == -ENODATA) {
    *out = def;
    return 0;
  }
  if (rc < 0) {
    log_revision_read_failure(fd, rc);
    return rc;
  }
  *out = rev;
  return 0;
}

// On a file-job thread; *wrote tells whether the attribute changed.
static int advance_revision(int fd, uint64_t lsn, bool *wrote) {
  uint64_t cur = 0;
  int rc = ds_attr_get_revision(fd, &cur);
  // A missing revision is treated as 0, so any nonzero lsn gets written.
  if (rc == -ENODATA) cur = 0, rc = 0;
  if (rc < 0) {
    log_revision_read_failure(fd, rc);
    return rc;
  }
  // Revisions only move forward. With 7 stored, lsn 5 leaves it alone and lsn 9 stores 9, so
  // replaying older entries cannot lower it.
  if (lsn <= cur) return 0;
  rc = ds_attr_set_revision(fd, lsn);
  if (rc < 0) {
    ds_fd_name name;
    qov_log(QOV_LOG_WARN, "Failed to set revision of data file fd=%d%s: %s (errno %d)", fd,
            ds_fd_suffix(fd, &name), strerror(-rc), -rc);
    return rc;
  }
  *wrote = true;
  return 0;
}

int ds_file_co_advance_revision(struct ds_file *f, uint64_t lsn) {
  qov_co_mutex_lock(&f->mutex);
  int fd = f->fd;
  bool wrote = false;
  int rc = qov_co_off_loop([&] { return advance_revision(fd, lsn, &wrote); });
  // Only a revision that was actually written moved ctime.
  if (wrote) invalidate(f, DS_ATTR_CTIME);
  qov_co_mutex_unlock(&f->mutex);
  return rc;
}

// ---- Extended attributes ---------------------------------------------------------------------

// Runs `change` (setxattr or removexattr of `name`, named by `verb`) on a
// file-job thread.
template <typename F>
static int co_change_xattr(struct ds_file *f, const char *verb, const char *name, F change) {
  int fd = f->fd;
  int rc = qov_co_off_loop([&] { return change(fd); });
  if (rc < 0) {
    ds_fd_name n;
    qov_log(QOV_LOG_ERROR, "Cannot %s extended attribute %s of data file fd=%d%s: %s (errno %d)", verb, name, fd,
            ds_fd_suffix(fd, &n), strerror(-rc), -rc);
    return rc;
  }
  // Setting or removing an xattr changes ctime.
  invalidate(f, DS_ATTR_CTIME);
  return 0;
}

int ds_file_co_setxattr(struct ds_file *f, const char *name, const void *value, size_t size, int flags) {
  return co_change_xattr(f, "set", name, [&](int fd) { return tuvo_setxattr_fd(fd, name, value, size, flags); });
}

int ds_file_co_removexattr(struct ds_file *f, const char *name) {
  return co_change_xattr(f, "remove", name, [&](int fd) { return tuvo_removexattr_fd(fd, name); });
}

// On a file-job thread.
static int getxattr(int fd, const char *name, void *buf, size_t capacity, size_t *out_len) {
  // A capacity of 0 goes straight to the size query. After ERANGE, the query fills out_len and the
  // call still returns -ERANGE unless the query itself failed.
  int rc = -ERANGE;
  if (capacity > 0) rc = tuvo_getxattr_fd(fd, name, buf, capacity, out_len, nullptr);
  if (rc == -ERANGE) {
    // Too small a buffer: report the length the caller needs.
    int q = tuvo_getxattr_fd(fd, name, nullptr, 0, out_len, nullptr);
    if (q < 0) rc = q;
  }
  if (rc < 0) {
    ds_fd_name n;
    // A missing attribute is expected, so it is logged only at debug level.
    qov_log(rc == -ENODATA ? QOV_LOG_DEBUG : QOV_LOG_ERROR,
            "Cannot get extended attribute %s of data file fd=%d%s: %s (errno %d)", name, fd, ds_fd_suffix(fd, &n),
            strerror(-rc), -rc);
  }
  return rc;
}

int ds_file_co_getxattr(struct ds_file *f, const char *name, void *buf, size_t capacity, size_t *out_len) {
  int fd = f->fd;
  return qov_co_off_loop([&] { return getxattr(fd, name, buf, capacity, out_len); });
}

int ds_file_co_listxattrs(struct ds_file *f, struct tuvo_xattr_list *list) {
  int fd = f->fd;
  int rc = qov_co_off_loop([&] { return tuvo_xattr_list_read(fd, list); });
  if (rc < 0) {
    ds_fd_name n;
    qov_log(QOV_LOG_ERROR, "Cannot list extended attributes of data file fd=%d%s: %s (errno %d)", fd,
            ds_fd_suffix(fd, &n), strerror(-rc), -rc);
  }
  return rc;
}

// ---- Journaled files -----------------------------------------------------------------------

int ds_journaled_file_co_sync(struct ds_file *f, uint64_t lsn) {
  int rc;
  // lsn 0 means there is no revision to store.
  if (lsn != 0) {
    rc = ds_file_co_advance_revision(f, lsn);
    if (rc < 0) {
      qov_log(QOV_LOG_WARN, "Failed to write file revision: %s (errno %d)", strerror(-rc), -rc);
      return rc;
    }
  }
  // fsync rather than fdatasync, so metadata changes are flushed along with the data.
  rc = qov_co_fsync(f->fd);
  if (rc < 0) qov_log(QOV_LOG_WARN, "Failed to sync data file: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

int ds_journaled_file_is_replay_needed(struct ds_file *f, uint64_t lsn) {
  int fd = f->fd;
  uint64_t rev = 0;
  int rc = qov_co_off_loop([&] { return ds_attr_get_revision(fd, &rev); });
  // A missing revision counts as 0, so any nonzero lsn needs a replay.
  if (rc == -ENODATA) rev = 0, rc = 0;
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read revision of data file: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  // Returns 1 when the stored revision is below lsn, meaning that entry is not yet reflected in
  // the file.
  return rev < lsn ? 1 : 0;
}
