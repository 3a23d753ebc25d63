// Slot file: one small record with a checksummed header, written in place
// at offset 0 of a file and synced.
//
// Layout (little-endian), from offset 0:
//   off  size  field
//   0    4     magic "SLOT"
//   4    4     u32 payload length L
//   8    4     u32 zlib crc32 of the payload (initial value 0)
//   12   8     zero
//   20   4     u32 zlib crc32 of bytes 0..19
//   24   L     payload
// Bytes after 24 + L (an earlier, longer payload; preallocation) are ignored.
//
// (I1) A copy reads back only when header and payload checksums match; a
//      torn, short, empty or missing copy reads as -ENODATA.
// An in-place write can tear, so a record that must survive a crash lives
// in two slot files (tuvo_ab_file.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TUVO_SLOT_MAGIC "SLOT"
#define TUVO_SLOT_HDR_SIZE 24

// Writes header and payload at offset 0 in one vectored write-all, then
// fdatasync. 0, the write's negative errno (no sync then) or the sync's.
int tuvo_slot_file_write_sync(int fd, const void *payload, uint32_t len);
// Reads the record at offset 0. 0: the payload is in buf and its length in
// *out_len. -ENODATA for a missing or damaged record, -EOVERFLOW when the
// payload is longer than `size` (*out_len untouched), or an I/O error.
// buf may be overwritten also on failure.
int tuvo_slot_file_read(int fd, void *buf, uint32_t size, uint32_t *out_len);
// Reserves 24 + payload_size bytes from offset 0 (fallocate mode 0), then
// fsync. 0 or the failing call's negative errno.
int tuvo_slot_file_allocate(int fd, uint64_t payload_size);
