// A/B file: one record kept in two slot files, "<name>.a" and "<name>.b",
// so that a crash during an update always leaves one complete copy.
//
// Each copy is a slot file (tuvo_slot_file.h); the pair adds no format.
//
// Update order: a is written and synced, then b. Reading prefers a and
// falls back to b, so a reader sees the newest complete copy.
// (I1) Before an update, b holds the same record as a (when a is valid).
//      A crash between the two writes breaks this (b is one update behind
//      or torn); if the next update then crashed in the middle of a, the
//      reader would fall back to a b two updates old, or to nothing. So the
//      first update after opening, and the first after a failed update,
//      first compares the copies and rewrites b from a when they differ.
// (I2) A record is written only into space preallocated for both copies
//      (tuvo_ab_file_allocate); a longer one is a broken invariant.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct tuvo_ab_file {
  int fd_a;
  int fd_b;
  uint64_t capacity;  // largest payload preallocated in both copies
  bool b_in_sync;     // (I1) holds: b was checked or written with a
};

// Opens (tuvo_create_at: flags | O_CLOEXEC, mode) "<name>.a" and then
// "<name>.b" in `dirfd`. Updates read both copies, so writers pass O_RDWR.
// 0: *out is the caller's (tuvo_ab_file_close). On failure nothing stays open.
int tuvo_ab_file_open_at(int dirfd, const char *name, int flags, mode_t mode,
                         struct tuvo_ab_file **out);
// Closes both copies and frees the handle: the error of closing a, else of
// b, else 0.
int tuvo_ab_file_close(struct tuvo_ab_file *file);
// Preallocates both copies (a, then b) for payloads up to `payload_size`.
int tuvo_ab_file_allocate(struct tuvo_ab_file *file, uint64_t payload_size);
// Writes the record to a (synced) and then b. 0 or the first error; a
// failure of a leaves b untouched.
int tuvo_ab_file_write_sync(struct tuvo_ab_file *file, const void *payload, uint32_t len);
// Reads copy a; if that fails for any reason, the result of reading b.
int tuvo_ab_file_read(struct tuvo_ab_file *file, void *buf, uint32_t size, uint32_t *out_len);
