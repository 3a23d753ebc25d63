// The lock-server epoch: a u32 that numbers the server's starts on one
// store. Host records and locks made during a start carry it, so ids made
// by different starts never meet even though the per-start counters begin
// at 1 each time.
//
// File: the A/B file "ls_epoch" ("ls_epoch.a", "ls_epoch.b", mode 0644) in
// the storage directory; payload 4 bytes, u32 epoch in host byte order.
//
// (E1) Every start writes the next epoch durably (both copies) before the
//      store opens, so a start gets a new epoch even when it fails later.
// (E2) The epoch starts at 1 only for a new file: neither copy ever
//      written (missing, empty or all zero, as preallocation leaves it).
//      A copy that holds bytes but no valid record is damage, and the
//      start fails: starting again at 1 would reuse host and lock ids that
//      the store still holds.
#pragma once

#include <stdint.h>

#define LS_EPOCH_FILE "ls_epoch"

// Advances the epoch file in `stor_dir` (E1, E2). 0 with *epoch set to the
// new epoch, or -errno with the reason logged (-EIO for a record that is
// not 4 bytes, -EUCLEAN for damaged copies). Blocks on file I/O.
int ls_epoch_start_new(const char *stor_dir, uint32_t *epoch);
