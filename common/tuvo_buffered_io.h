// Buffered positional file writing and reading (blocking).
//
// buffered_writer collects small writes and writes them at its file offset
// in one write-all; buffered_reader reads ahead in capacity-sized chunks and
// hands out pointers into its buffer. Used for the recovery snapshots,
// which are long runs of small fixed-size entries.
//
// Each belongs to one thread at a time; the descriptor stays the caller's.
// (I1) writer: len <= cap; the bytes buffered belong at file offset off.
// (I2) reader: pos <= filled <= cap; buf[pos, filled) are the unread bytes,
//      which come from the file just before offset off.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct buffered_writer {
  int fd;
  char *buf;
  size_t cap;
  size_t len;    // bytes buffered
  uint64_t off;  // file offset of the next write
};

struct buffered_reader {
  int fd;
  size_t cap;
  char *buf;
  size_t pos;     // next unread byte
  size_t filled;  // bytes in buf
  uint64_t off;   // file offset of the next read
};

// Both inits return 0 (allocation failure is fatal).
int buffered_writer_init(struct buffered_writer *w, int fd, uint64_t start_off, size_t cap);
// Frees the buffer without flushing it.
void buffered_writer_fini(struct buffered_writer *w);
// Buffers `len` bytes (len > cap is a broken invariant), flushing first when
// they do not fit behind the bytes already buffered. 0 or the flush error.
int buffered_writer_write_sync(struct buffered_writer *w, const void *data, size_t len);
// Writes the buffered bytes at the file offset and advances it. 0 or
// -errno; on failure the bytes stay buffered and the offset unchanged.
int buffered_writer_flush_sync(struct buffered_writer *w);

int buffered_reader_init(struct buffered_reader *r, int fd, uint64_t start_off, size_t cap);
void buffered_reader_fini(struct buffered_reader *r);
// Up to n bytes (n > cap is a broken invariant): 0 with *out pointing into
// the buffer (valid until the next call) and *out_len = min(n, available),
// which is 0 at the end of the file. -errno of a failed read.
int buffered_reader_read_sync(struct buffered_reader *r, size_t n, const void **out,
                              size_t *out_len);
