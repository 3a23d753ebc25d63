// LSN floor of a ring journal: an A/B file (common/tuvo_ab_file.h) holding,
// as a little-endian u64, an LSN at or above every LSN the journal handed
// out. Files keep the LSN of the last record applied to them, and replay
// redoes a record only above it; so LSNs must never restart below one on
// disk, not even when the journal file is lost or made anew.
//
// The owner reserves LSNs in steps: before it appends records up to LSN n
// it calls ringj_lsn_floor_reserve(n), which makes n + step durable unless
// the floor covers n already. A journal made anew starts at
// ringj_lsn_floor_start(), above the floor.
//
// Blocking file calls; one thread (or one coroutine at a time, off the
// loop) per floor.
#pragma once

#include <stdint.h>

struct tuvo_ab_file;

struct ringj_lsn_floor {
  struct tuvo_ab_file *file;  // NULL while closed
  uint64_t step;
  uint64_t reserved;  // the floor on disk
};

// Opens (creating) the floor `name` in `dirfd`, syncs the directory so that
// new copies keep their names, and reads it (0 when no copy holds one yet).
// 0, or the error (logged) with the floor closed.
int ringj_lsn_floor_open(struct ringj_lsn_floor *f, int dirfd, const char *name, uint64_t step);
// Closes the floor; a closed one: nothing.
void ringj_lsn_floor_close(struct ringj_lsn_floor *f);
// The first LSN of a journal made anew: above the floor, and at least the
// ring journal's first LSN.
uint64_t ringj_lsn_floor_start(const struct ringj_lsn_floor *f);
// Makes LSNs up to `upto` usable: reserves a step beyond it, durably,
// unless the floor covers it already. 0 or the write error (logged).
int ringj_lsn_floor_reserve(struct ringj_lsn_floor *f, uint64_t upto);
