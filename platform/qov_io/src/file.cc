// Blocking file calls (see file.h).
#include "qov_io/file.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Runs `call` until it does not fail with EINTR; maps -1 to -errno.
template <typename F>
auto retry(F call) -> decltype(call()) {
  // Success is any non-negative result, 0 included, returned in the call's own type (int, ssize_t
  // or off_t); a failure other than EINTR comes back as the negative errno, so callers never read
  // errno themselves.
  for (;;) {
    auto r = call();
    if (r >= 0) return r;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

int qov_open(const char *path, int flags, mode_t mode) {
  // O_CLOEXEC is added to every open here, so these descriptors are not inherited across exec.
  return retry([&] { return open(path, flags | O_CLOEXEC, mode); });
}

int qov_openat(int dirfd, const char *path, int flags, mode_t mode) {
  return retry([&] { return openat(dirfd, path, flags | O_CLOEXEC, mode); });
}

int qov_close(int fd) {
  // Not retried: Linux releases the descriptor even when close() reports
  // EINTR, and a retry could close a descriptor another thread just got.
  if (close(fd) < 0 && errno != EINTR) return -errno;
  return 0;
}

ssize_t qov_pread(int fd, void *buf, size_t len, off_t off) {
  return retry([&] { return pread(fd, buf, len, off); });
}

ssize_t qov_pwrite(int fd, const void *buf, size_t len, off_t off) {
  return retry([&] { return pwrite(fd, buf, len, off); });
}

ssize_t qov_pread_all(int fd, void *buf, size_t len, off_t off) {
  // Loops because pread may return fewer bytes than asked; a short total means end of file (a
  // 100-byte file read with len 128 gives 100), and an error mid-way returns the error and drops
  // the count already read.
  size_t done = 0;
  while (done < len) {
    ssize_t n = qov_pread(fd, (char *)buf + done, len - done, off + (off_t)done);
    if (n < 0) return n;
    if (n == 0) break;  // end of file
    done += (size_t)n;
  }
  return (ssize_t)done;
}

ssize_t qov_pwrite_all(int fd, const void *buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = qov_pwrite(fd, (const char *)buf + done, len - done, off + (off_t)done);
    if (n < 0) return n;
    if (n == 0) return -EIO;  // no progress: never spin
    done += (size_t)n;
  }
  return (ssize_t)len;
}

ssize_t qov_pwritev_all(int fd, const struct iovec *iov, int iovcnt, off_t off) {
  if (iovcnt < 0) return -EINVAL;
  // Works on a copy because trimming rewrites iov_base and iov_len; the caller's array is left as
  // given.
  std::vector<struct iovec> v(iov, iov + iovcnt);
  size_t total = 0;
  for (const auto &e : v) total += e.iov_len;
  size_t done = 0, first = 0;
  while (done < total) {
    // At most IOV_MAX vectors go in one call; the rest are written in later rounds.
    int cnt = (int)std::min<size_t>(v.size() - first, IOV_MAX);
    ssize_t n = retry([&] { return pwritev(fd, &v[first], cnt, off + (off_t)done); });
    if (n < 0) return n;
    if (n == 0) return -EIO;
    done += (size_t)n;
    // Drop the vectors written in full and trim a partly written one.
    size_t left = (size_t)n;
    while (first < v.size() && left >= v[first].iov_len) left -= v[first++].iov_len;
    // After the loop `left` is smaller than v[first].iov_len, so only a partial vector is trimmed:
    // with lengths 10 and 20 and n = 15, the first is dropped (left 5) and the second becomes
    // base+5, length 15.
    if (left > 0) {
      v[first].iov_base = (char *)v[first].iov_base + left;
      v[first].iov_len -= left;
    }
  }
  return (ssize_t)total;
}

int qov_fsync(int fd) {
  return retry([&] { return fsync(fd); });
}

int qov_fdatasync(int fd) {
  return retry([&] { return fdatasync(fd); });
}

int qov_ftruncate(int fd, off_t len) {
  return retry([&] { return ftruncate(fd, len); });
}

int qov_fallocate(int fd, int mode, off_t off, off_t len) {
  return retry([&] { return fallocate(fd, mode, off, len); });
}

int qov_unlinkat(int dirfd, const char *path, int flags) {
  return retry([&] { return unlinkat(dirfd, path, flags); });
}

int qov_fstatvfs(int fd, struct statvfs *st) {
  return retry([&] { return fstatvfs(fd, st); });
}

// Returns the start of the first hole at or after `off`, where end of file counts as a hole, or
// the negative errno (ENXIO when `off` is past the end).
off_t qov_seek_hole(int fd, off_t off) {
  return retry([&] { return lseek(fd, off, SEEK_HOLE); });
}

int qov_tmpfile(const char *dir) {
  if (!dir) {
    dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
  }
  // O_TMPFILE makes an unnamed file inside `dir` that disappears on close unless it is linked in;
  // an unset or empty TMPDIR falls back to /tmp.
  return qov_open(dir, O_TMPFILE | O_RDWR, 0600);
}

int qov_dir_iterate(int dirfd, qov_dir_fn fn, void *arg) {
  // Always from the first entry, so a descriptor can be walked again.
  if (lseek(dirfd, 0, SEEK_SET) < 0) return -errno;
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    ssize_t n = retry([&] { return getdents64(dirfd, buf, sizeof buf); });
    if (n < 0) return (int)n;
    if (n == 0) return 0;
    for (ssize_t pos = 0; pos < n;) {
      const struct dirent64 *d = (const struct dirent64 *)(buf + pos);
      pos += d->d_reclen;
      const char *name = d->d_name;
      // Skips "." and "..", so the callback sees only real entries.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      int rc = fn(arg, name, d->d_ino, d->d_type);
      // Any non-zero return from the callback stops the walk and is passed back unchanged.
      if (rc != 0) return rc;
    }
  }
}
