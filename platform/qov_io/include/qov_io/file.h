// Blocking file calls. Each returns a count or 0 on success and -errno on
// failure, retries EINTR, and opens everything with O_CLOEXEC. They may be
// called from any thread; in a coroutine on the event loop they block the
// loop, so coroutines use the co_ variants in co_file.h instead.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

int qov_open(const char *path, int flags, mode_t mode);
int qov_openat(int dirfd, const char *path, int flags, mode_t mode);
// Not retried on EINTR: Linux has released the descriptor by then.
int qov_close(int fd);

// One pread/pwrite; a short count is possible.
ssize_t qov_pread(int fd, void *buf, size_t len, off_t off);
ssize_t qov_pwrite(int fd, const void *buf, size_t len, off_t off);
// Whole-length forms: loop until `len` bytes moved. pread_all returns the
// count read, which is short only at end of file; pwrite_all returns len.
ssize_t qov_pread_all(int fd, void *buf, size_t len, off_t off);
ssize_t qov_pwrite_all(int fd, const void *buf, size_t len, off_t off);
ssize_t qov_pwritev_all(int fd, const struct iovec *iov, int iovcnt, off_t off);

int qov_fsync(int fd);
int qov_fdatasync(int fd);
int qov_ftruncate(int fd, off_t len);
int qov_fallocate(int fd, int mode, off_t off, off_t len);
int qov_unlinkat(int dirfd, const char *path, int flags);
int qov_fstatvfs(int fd, struct statvfs *st);
// lseek(SEEK_HOLE) from `off`: the offset of the next hole, or -errno.
off_t qov_seek_hole(int fd, off_t off);

// An anonymous temporary file (O_TMPFILE, read-write, mode 0600) in `dir`,
// or in $TMPDIR / "/tmp" when `dir` is NULL. Returns the descriptor or -errno.
int qov_tmpfile(const char *dir);

// Directory iteration over an open directory descriptor (getdents64),
// always from the first entry (the descriptor's offset is rewound).
// Calls `fn` for each entry except "." and "..", with d_type as given by
// the file system (DT_UNKNOWN possible). A non-zero return of `fn` stops the
// walk and is returned. Returns 0 at the end or -errno.
typedef int (*qov_dir_fn)(void *arg, const char *name, uint64_t ino, unsigned char type);
int qov_dir_iterate(int dirfd, qov_dir_fn fn, void *arg);
