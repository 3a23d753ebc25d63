// Buffered positional I/O (see tuvo_buffered_io.h).
#include "common/tuvo_buffered_io.h"

#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/file.h"

// Implements both buffers over positional I/O: the writer copies pieces in and writes the whole
// buffer at off only when the next piece would not fit or on a flush, then advances off; the
// reader moves unread bytes to the front and refills the rest from off when fewer than n are
// buffered.
int buffered_writer_init(struct buffered_writer *w, int fd, uint64_t start_off, size_t cap) {
  w->fd = fd;
  w->buf = (char *)qov_malloc(cap);
  w->cap = cap;
  w->len = 0;
  w->off = start_off;
  return 0;
}

void buffered_writer_fini(struct buffered_writer *w) {
  qov_free(w->buf);
  w->buf = NULL;
}

int buffered_writer_write_sync(struct buffered_writer *w, const void *data, size_t len) {
  QOV_ASSERT(len <= w->cap);
  // Compared as cap - len, which cannot underflow under (I1); e.g. cap 64 with 60 buffered and 5
  // more: 5 > 4, so flush first.
  if (len > w->cap - w->len) {
    int rc = buffered_writer_flush_sync(w);
    if (rc < 0) return rc;
  }
  memcpy(w->buf + w->len, data, len);
  w->len += len;
  return 0;
}

int buffered_writer_flush_sync(struct buffered_writer *w) {
  if (w->len == 0) return 0;
  ssize_t n = qov_pwrite_all(w->fd, w->buf, w->len, (off_t)w->off);
  if (n < 0) return (int)n;
  w->off += (uint64_t)n;
  w->len = 0;
  return 0;
}

int buffered_reader_init(struct buffered_reader *r, int fd, uint64_t start_off, size_t cap) {
  r->fd = fd;
  r->cap = cap;
  r->buf = (char *)qov_malloc(cap);
  r->pos = 0;
  r->filled = 0;
  r->off = start_off;
  return 0;
}

void buffered_reader_fini(struct buffered_reader *r) {
  qov_free(r->buf);
  r->buf = NULL;
}

int buffered_reader_read_sync(struct buffered_reader *r, size_t n, const void **out,
                              size_t *out_len) {
  QOV_ASSERT(n <= r->cap);
  size_t avail = r->filled - r->pos;
  if (avail < n) {
    // Moving the unread tail down keeps the returned bytes contiguous and frees the rest for one
    // refill; e.g. cap 64, pos 60, filled 64, n 7: 4 bytes move, up to 60 are read behind them.
    memmove(r->buf, r->buf + r->pos, avail);
    r->pos = 0;
    r->filled = avail;
    ssize_t got = qov_pread_all(r->fd, r->buf + avail, r->cap - avail, (off_t)r->off);
    if (got < 0) return (int)got;
    r->filled += (size_t)got;
    r->off += (uint64_t)got;
    avail = r->filled;
  }
  *out = r->buf + r->pos;
  *out_len = avail < n ? avail : n;
  r->pos += *out_len;
  return 0;
}
