// Coroutine file calls: run the blocking call on a file-job thread.
#include <errno.h>

#include "qov_io/co_file.h"

// Each wrapper hands a lambda to qov_co_off_loop() and returns its result. The lambda captures the
// arguments by reference, which is sound because the wrapper returns only with the call's result.
int qov_co_open(const char *path, int flags, mode_t mode) {
  return qov_co_off_loop([&] { return qov_open(path, flags, mode); });
}
int qov_co_openat(int dirfd, const char *path, int flags, mode_t mode) {
  return qov_co_off_loop([&] { return qov_openat(dirfd, path, flags, mode); });
}
int qov_co_close(int fd) {
  return qov_co_off_loop([&] { return qov_close(fd); });
}
// A single pread, so the count may be short, unlike qov_co_pread_all().
ssize_t qov_co_pread(int fd, void *buf, size_t len, off_t off) {
  return qov_co_off_loop([&] { return qov_pread(fd, buf, len, off); });
}
ssize_t qov_co_pwrite(int fd, const void *buf, size_t len, off_t off) {
  return qov_co_off_loop([&] { return qov_pwrite(fd, buf, len, off); });
}
ssize_t qov_co_pread_all(int fd, void *buf, size_t len, off_t off) {
  return qov_co_off_loop([&] { return qov_pread_all(fd, buf, len, off); });
}
ssize_t qov_co_pwrite_all(int fd, const void *buf, size_t len, off_t off) {
  return qov_co_off_loop([&] { return qov_pwrite_all(fd, buf, len, off); });
}
int qov_co_fsync(int fd) {
  return qov_co_off_loop([&] { return qov_fsync(fd); });
}
int qov_co_fdatasync(int fd) {
  return qov_co_off_loop([&] { return qov_fdatasync(fd); });
}
int qov_co_ftruncate(int fd, off_t len) {
  return qov_co_off_loop([&] { return qov_ftruncate(fd, len); });
}
int qov_co_fallocate(int fd, int mode, off_t off, off_t len) {
  return qov_co_off_loop([&] { return qov_fallocate(fd, mode, off, len); });
}
int qov_co_unlinkat(int dirfd, const char *path, int flags) {
  return qov_co_off_loop([&] { return qov_unlinkat(dirfd, path, flags); });
}
int qov_co_fstatvfs(int fd, struct statvfs *st) {
  return qov_co_off_loop([&] { return qov_fstatvfs(fd, st); });
}
// The result is an off_t rather than an int, so large file offsets survive the trip back.
off_t qov_co_seek_hole(int fd, off_t off) {
  return qov_co_off_loop([&] { return qov_seek_hole(fd, off); });
}
int qov_co_tmpfile(const char *dir) {
  return qov_co_off_loop([&] { return qov_tmpfile(dir); });
}

// For any arguments this clears `*out` and returns -ENOSYS, ignoring `p` and `depth`, so a caller
// always takes its error path.
int qov_aio_ctx_create(qov_process *p, unsigned depth, qov_aio_ctx **out) {
  (void)p, (void)depth;
  *out = nullptr;
  return -ENOSYS;
}
