// Coroutine backend of the ring journal (see ringj_coro.h).
#include "ds/journal/ringj_coro.h"

#include <errno.h>

#include <new>

#include "qov_io/assert.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"

namespace {

// The backend object; the journal holds only a pointer to `base`, and placing it first lets that
// pointer be cast back to the whole struct.
struct ringj_coro_backend {
  ringj_backend base;  // first: the journal sees only this
  int fd = -1;         // -1 while closed
  qov_co_mutex mu;
};

// Valid only for backends made by ringj_coro_backend_create, because `base` sits at offset 0.
ringj_coro_backend *to_coro(ringj_backend *be) { return reinterpret_cast<ringj_coro_backend *>(be); }

// The open file; a call without one is a broken invariant.
int open_fd(ringj_backend *be) {
  int fd = to_coro(be)->fd;
  QOV_ASSERT(fd >= 0);
  return fd;
}

void coro_destroy(ringj_backend *be) {
  ringj_coro_backend *c = to_coro(be);
  // Destroying with a file still open would leak its descriptor, so the file must be closed first.
  QOV_ASSERT(c->fd < 0);
  qov_co_mutex_fini(&c->mu);
  delete c;
}

int coro_open(ringj_backend *be, int dirfd, const char *name, int flags, mode_t mode) {
  ringj_coro_backend *c = to_coro(be);
  QOV_ASSERT(c->fd < 0);
  // On failure `fd` stays -1 and the negative error goes back to the caller.
  int fd = qov_co_openat(dirfd, name, flags, mode);
  if (fd < 0) return fd;
  c->fd = fd;
  return 0;
}

int coro_close(ringj_backend *be) {
  ringj_coro_backend *c = to_coro(be);
  if (c->fd < 0) return 0;
  int rc = qov_co_close(c->fd);
  // Reset even when the close fails, so the backend counts as closed and can be destroyed or
  // opened again.
  c->fd = -1;
  return rc;
}

ssize_t coro_read(ringj_backend *be, void *buf, size_t len, uint64_t off) {
  return qov_co_pread_all(open_fd(be), buf, len, off_t(off));
}

ssize_t coro_write(ringj_backend *be, const void *buf, size_t len, uint64_t off) {
  return qov_co_pwrite_all(open_fd(be), buf, len, off_t(off));
}

// Mode 0 from offset 0 reserves blocks up to `size` and may extend the file.
int coro_allocate(ringj_backend *be, uint64_t size) { return qov_co_fallocate(open_fd(be), 0, 0, off_t(size)); }

int coro_truncate(ringj_backend *be, uint64_t size) { return qov_co_ftruncate(open_fd(be), off_t(size)); }

int coro_unlink(ringj_backend *, int dirfd, const char *name, int flags) {
  return qov_co_unlinkat(dirfd, name, flags);
}

void coro_lock(ringj_backend *be) { qov_co_mutex_lock(&to_coro(be)->mu); }

void coro_unlock(ringj_backend *be) { qov_co_mutex_unlock(&to_coro(be)->mu); }

// Positional initialisation: the order must match the fields of ringj_backend_ops.
const ringj_backend_ops kCoroOps = {
    coro_destroy,  coro_open,     coro_close,  coro_read, coro_write,
    coro_allocate, coro_truncate, coro_unlink, coro_lock, coro_unlock,
};

}  // namespace

int ringj_coro_backend_create(struct ringj_backend **out) {
  // nothrow new turns an allocation failure into -ENOMEM instead of an exception.
  auto *c = new (std::nothrow) ringj_coro_backend;
  if (!c) return -ENOMEM;
  c->base.ops = &kCoroOps;
  qov_co_mutex_init(&c->mu);
  *out = &c->base;
  return 0;
}
