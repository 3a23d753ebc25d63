// Coroutine file calls: the blocking calls of file.h run on a file-job
// thread while the loop goes on. Inside a coroutine the caller migrates to
// the process's default file-job connection and back; elsewhere the call
// runs on the calling thread. Results as in file.h: a count, 0, or -errno.
#pragma once

#include "qov_io/coroutine.h"
#include "qov_io/file.h"

#ifdef __cplusplus
// Runs `call` (blocking work, any number of calls) on a file-job thread
// when the caller is a coroutine on its loop, in one trip there and back;
// elsewhere on the calling thread. Returns what `call` returns. Coroutine
// locks stay held across the trip.
template <typename F>
auto qov_co_off_loop(F call) {
  bool moved = qov_in_coroutine();
  if (moved) qov_co_migrate_to_thread(nullptr);
  auto r = call();
  if (moved) qov_co_migrate_from_thread();
  return r;
}
#endif

int qov_co_open(const char *path, int flags, mode_t mode);
int qov_co_openat(int dirfd, const char *path, int flags, mode_t mode);
int qov_co_close(int fd);
ssize_t qov_co_pread(int fd, void *buf, size_t len, off_t off);
ssize_t qov_co_pwrite(int fd, const void *buf, size_t len, off_t off);
ssize_t qov_co_pread_all(int fd, void *buf, size_t len, off_t off);
ssize_t qov_co_pwrite_all(int fd, const void *buf, size_t len, off_t off);
int qov_co_fsync(int fd);
int qov_co_fdatasync(int fd);
int qov_co_ftruncate(int fd, off_t len);
int qov_co_fallocate(int fd, int mode, off_t off, off_t len);
int qov_co_unlinkat(int dirfd, const char *path, int flags);
int qov_co_fstatvfs(int fd, struct statvfs *st);
off_t qov_co_seek_hole(int fd, off_t off);
int qov_co_tmpfile(const char *dir);

// Asynchronous I/O contexts. This platform has none: creation answers
// -ENOSYS and callers use the coroutine calls above.
struct qov_aio_ctx;
int qov_aio_ctx_create(struct qov_process *p, unsigned depth, struct qov_aio_ctx **out);
