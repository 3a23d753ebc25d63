// Thread backend of the ring journal (see ringj_sync.h).
#include "common/ring_journal/backends/ringj_sync.h"

#include <pthread.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/file.h"

namespace {

// A journal backend whose blocking file calls work on one descriptor, with a mutex the journal
// takes around its operations.
struct ringj_sync_backend {
  struct ringj_backend base;  // first: the journal sees only this
  int fd;                     // -1 while closed
  // Held through the journal's lock and unlock ops, e.g. around loading the header on open, drops
  // and resizes.
  pthread_mutex_t mu;
};

// The cast holds because base is the first member.
ringj_sync_backend *to_sync(ringj_backend *be) { return (ringj_sync_backend *)be; }

// The backend must be closed first, as ringj_close does before destroying it.
void sync_destroy(ringj_backend *be) {
  ringj_sync_backend *s = to_sync(be);
  QOV_ASSERT(s->fd < 0);
  pthread_mutex_destroy(&s->mu);
  qov_free(s);
}

int sync_open(ringj_backend *be, int dirfd, const char *name, int flags, mode_t mode) {
  ringj_sync_backend *s = to_sync(be);
  QOV_ASSERT(s->fd < 0);
  int fd = qov_openat(dirfd, name, flags, mode);
  if (fd < 0) return fd;
  s->fd = fd;
  return 0;
}

// A second close returns 0; fd is reset even when the close fails, so destroy's check still
// passes.
int sync_close(ringj_backend *be) {
  ringj_sync_backend *s = to_sync(be);
  if (s->fd < 0) return 0;
  int rc = qov_close(s->fd);
  s->fd = -1;
  return rc;
}

ssize_t sync_read(ringj_backend *be, void *buf, size_t len, uint64_t off) {
  return qov_pread_all(to_sync(be)->fd, buf, len, (off_t)off);
}

ssize_t sync_write(ringj_backend *be, const void *buf, size_t len, uint64_t off) {
  return qov_pwrite_all(to_sync(be)->fd, buf, len, (off_t)off);
}

int sync_allocate(ringj_backend *be, uint64_t size) {
  return qov_fallocate(to_sync(be)->fd, 0, 0, (off_t)size);
}

int sync_truncate(ringj_backend *be, uint64_t size) {
  return qov_ftruncate(to_sync(be)->fd, (off_t)size);
}

// Works without the descriptor, so ringj_open can remove a file it created after closing the
// backend.
int sync_unlink(ringj_backend *, int dirfd, const char *name, int flags) {
  return qov_unlinkat(dirfd, name, flags);
}

void sync_lock(ringj_backend *be) { pthread_mutex_lock(&to_sync(be)->mu); }

void sync_unlock(ringj_backend *be) { pthread_mutex_unlock(&to_sync(be)->mu); }

// Positional: the order must match the fields of ringj_backend_ops.
const ringj_backend_ops k_sync_ops = {
    sync_destroy,  sync_open,     sync_close,  sync_read, sync_write,
    sync_allocate, sync_truncate, sync_unlink, sync_lock, sync_unlock,
};

}  // namespace

int ringj_sync_backend_create(struct ringj_backend **out) {
  ringj_sync_backend *s = (ringj_sync_backend *)qov_malloc(sizeof(*s));
  s->base.ops = &k_sync_ops;
  s->fd = -1;
  pthread_mutex_init(&s->mu, NULL);
  *out = &s->base;
  return 0;
}
