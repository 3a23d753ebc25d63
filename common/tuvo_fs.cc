// File-system wrappers (see tuvo_fs.h).
#include "common/tuvo_fs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"

namespace {

// -1/errno of a system call as 0/-errno.
inline int sys_rc(int r) { return r < 0 ? -errno : 0; }

// Turns an xattr call's result (a length, or -1 with errno set) into the 0/-errno convention.
// errno is read here, so nothing may run between the system call and this function. Since the
// callers pass the call's result straight in as the argument, that holds.
int getxattr_result(ssize_t n, size_t *out_len, bool *found) {
  if (n < 0) {
    // ENODATA means the attribute is missing. It counts as success only when the caller asked to
    // be told through `found`.
    if (errno == ENODATA && found) {
      *found = false;
      return 0;
    }
    // Any other error passes through, for example ERANGE when `size` is smaller than the value. So
    // does ENODATA when `found` is NULL.
    return -errno;
  }
  // On success n is the value's length, for example 3 for a value "val".
  if (out_len) *out_len = (size_t)n;
  if (found) *found = true;
  return 0;
}

// The parent of `path` as dirname(3) gives it ("a/b/" -> "a", "a" -> ".",
// "/a" -> "/").
std::string parent_of(const char *path) {
  // Trailing slashes are stripped first, so "t/u/" is handled like "t/u" and yields "t".
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  // No slash left: a single name such as "x", whose parent is the start directory.
  if (slash == std::string::npos) return ".";
  // The only slash is the leading one, as in "/a", so the parent is the root.
  if (slash == 0) return "/";
  // Cuts off "/name". The loop below then drops any repeated slashes before it, so "a//b" gives
  // "a".
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

int tuvo_unlink_at(int dirfd, const char *name, int flags) {
  return sys_rc(unlinkat(dirfd, name, flags));
}

int tuvo_link_at(int fd, int dirfd, const char *name) {
  // An empty path with AT_EMPTY_PATH makes linkat name the file open as `fd` itself.
  return sys_rc(linkat(fd, "", dirfd, name, AT_EMPTY_PATH));
}

int tuvo_symlink_at(const char *target, int dirfd, const char *name) {
  return sys_rc(symlinkat(target, dirfd, name));
}

int tuvo_readlink_fd(int fd, char *buf, size_t size, size_t *out_len) {
  // With an empty path, readlinkat reads the link open as `fd` itself.
  ssize_t n = readlinkat(fd, "", buf, size);
  if (n < 0) return -errno;
  // readlink does not terminate and silently cuts a long target: a result
  // that fills the buffer may be cut, and leaves no room for the NUL.
  if ((size_t)n >= size) return -EOVERFLOW;
  // In bounds because n < size. With size 16, a 15-byte target gives buf[15] = 0 and *out_len =
  // 16. A 16-byte target was already refused above.
  buf[n] = '\0';
  *out_len = (size_t)n + 1;
  return 0;
}

int tuvo_rename_at(int olddirfd, const char *oldname, int newdirfd, const char *newname,
                   unsigned int flags) {
  return sys_rc(renameat2(olddirfd, oldname, newdirfd, newname, flags));
}

int tuvo_mkdir_at(int dirfd, const char *name, mode_t mode) {
  return sys_rc(mkdirat(dirfd, name, mode));
}

// Parents are made only after a first mkdirat fails with ENOENT. Any other error is returned as it
// is, for example ENOTDIR when a path component is a regular file. Example, with "a" existing and
// path "a/b/c": mkdirat("a/b/c") fails with ENOENT. The recursion makes "a/b". The second
// mkdirat("a/b/c") then succeeds.
int tuvo_mkpath_at(int dirfd, const char *path, mode_t mode, bool ignore_existing) {
  int rc = tuvo_mkdir_at(dirfd, path, mode);
  if (rc == -ENOENT) {
    // Each recursion step removes one component. Parents always use ignore_existing, so a parent
    // that already exists, or that another thread just made, does not stop the call.
    rc = tuvo_mkpath_at(dirfd, parent_of(path).c_str(), mode, true);
    if (rc < 0) return rc;
    rc = tuvo_mkdir_at(dirfd, path, mode);
  }
  // Also after making the parents: another thread making the same path can
  // win the second mkdirat, and that is the success it asked for.
  if (rc == -EEXIST && ignore_existing) rc = 0;
  return rc;
}

int tuvo_mkpath(const char *path, mode_t mode, bool ignore_existing) {
  return tuvo_mkpath_at(AT_FDCWD, path, mode, ignore_existing);
}

int tuvo_chmod_at(int dirfd, const char *name, mode_t mode, int flags) {
  return sys_rc(fchmodat(dirfd, name, mode, flags));
}

int tuvo_chmod(const char *path, mode_t mode) { return tuvo_chmod_at(AT_FDCWD, path, mode, 0); }

int tuvo_chmod_fd(int fd, mode_t mode) { return sys_rc(fchmod(fd, mode)); }

int tuvo_chown_fd(int fd, uid_t uid, gid_t gid) { return sys_rc(fchown(fd, uid, gid)); }

int tuvo_stat_fd(int fd, struct stat *st) { return sys_rc(fstat(fd, st)); }

int tuvo_stat_at(int dirfd, const char *name, struct stat *st, int flags) {
  return sys_rc(fstatat(dirfd, name, st, flags));
}

int tuvo_getxattr_fd(int fd, const char *name, void *buf, size_t size, size_t *out_len,
                     bool *found) {
  return getxattr_result(fgetxattr(fd, name, buf, size), out_len, found);
}

int tuvo_lgetxattr(const char *path, const char *name, void *buf, size_t size, size_t *out_len,
                   bool *found) {
  return getxattr_result(lgetxattr(path, name, buf, size), out_len, found);
}

int tuvo_setxattr_fd(int fd, const char *name, const void *value, size_t size, int flags) {
  return sys_rc(fsetxattr(fd, name, value, size, flags));
}

int tuvo_removexattr_fd(int fd, const char *name) { return sys_rc(fremovexattr(fd, name)); }

int tuvo_create_at(int dirfd, const char *name, int flags, mode_t mode, int *out_fd) {
  int fd;
  do {
    // O_CLOEXEC is added to every open here, whatever the caller passed.
    fd = openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // errno is checked only after the loop, so an EINTR never reaches the caller.
  if (fd < 0) return -errno;
  *out_fd = fd;
  return 0;
}

int tuvo_open_at(int dirfd, const char *name, int flags, int *out_fd) {
  // Mode 0 is passed on. Refusing O_CREAT keeps this call from creating a file with mode 0.
  QOV_ASSERT(!(flags & O_CREAT));
  return tuvo_create_at(dirfd, name, flags, 0, out_fd);
}

int tuvo_truncate_fd(int fd, off_t length) { return sys_rc(ftruncate(fd, length)); }

int tuvo_sync_fd(int fd) { return sys_rc(fsync(fd)); }

int tuvo_close_fd(int fd) { return sys_rc(close(fd)); }

int tuvo_dup_fd(int fd, int *out_fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number at or above 0. It sets close-on-exec in the same
  // step, so no exec in another thread can see the duplicate without the flag.
  int nfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (nfd < 0) return -errno;
  *out_fd = nfd;
  return 0;
}

int tuvo_name_to_handle_at(int dirfd, const char *name, struct file_handle *handle) {
  int mount_id;
  // The system call requires a place for the mount id; the value is then dropped.
  if (name) return sys_rc(name_to_handle_at(dirfd, name, handle, &mount_id, 0));
  // A NULL name means the handle of `dirfd` itself, through AT_EMPTY_PATH.
  return sys_rc(name_to_handle_at(dirfd, "", handle, &mount_id, AT_EMPTY_PATH));
}

int tuvo_open_by_handle_at(int mountfd, struct file_handle *handle, int flags, int *out_fd) {
  int fd = open_by_handle_at(mountfd, handle, flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  *out_fd = fd;
  return 0;
}

// Directory reading ------------------------------------------------------------

void tuvo_readdir_init(struct tuvo_readdir *rd, int dirfd) {
  rd->fd = dirfd;
  // Aligned for dirent64 so that the entry casts in tuvo_readdir_next() are aligned. filled = pos
  // = 0 makes the first next() call fill the buffer.
  rd->buf = (char *)qov_aligned_alloc(alignof(struct dirent64), TUVO_READDIR_BUF_SIZE);
  rd->filled = 0;
  rd->pos = 0;
  rd->eof = false;
}

void tuvo_readdir_fini(struct tuvo_readdir *rd) {
  qov_free(rd->buf);
  // Cleared so that a stale pointer is not kept in `rd`.
  rd->buf = NULL;
}

int tuvo_readdir_seek(struct tuvo_readdir *rd, int64_t cookie) {
  // A directory's offset is a cookie (a d_off). Buffered entries belong to the old position, so
  // they are dropped, and eof is reset so that a seek made after the end reads again.
  if (lseek(rd->fd, (off_t)cookie, SEEK_SET) < 0) return -errno;
  rd->filled = 0;
  rd->pos = 0;
  rd->eof = false;
  return 0;
}

int tuvo_readdir_next(struct tuvo_readdir *rd, const struct dirent64 **out) {
  // Only when every buffered byte has been handed out does the reader call getdents64 again.
  if (rd->pos >= rd->filled) {
    // Once the end is reached, later calls return NULL without another system call.
    if (rd->eof) {
      *out = NULL;
      return 0;
    }
    // getdents64 packs as many whole records as fit into the 16 KiB buffer. n is the number of
    // bytes it used.
    ssize_t n = getdents64(rd->fd, rd->buf, TUVO_READDIR_BUF_SIZE);
    if (n < 0) return -errno;
    rd->filled = (size_t)n;
    rd->pos = 0;
    if (n == 0) {
      rd->eof = true;
      *out = NULL;
      return 0;
    }
  }
  // Records vary in length. d_reclen steps to the next one, which keeps pos on a record boundary
  // within `filled`.
  const struct dirent64 *d = (const struct dirent64 *)(rd->buf + rd->pos);
  rd->pos += d->d_reclen;
  *out = d;
  return 0;
}
