// The MDS epoch of a volume: a number that every start of a metadata
// server for the volume raises before it sends anything to a data server,
// so that data servers tell the newest instance from older ones.
//
// Kept in the A/B file "mds_epoch" of the volume's state directory
// (common/tuvo_ab_file.h), each copy holding the u32 epoch, little-endian
// (4 bytes). A file without a valid copy reads as epoch 1, so the first
// start of a fresh volume runs with 2.
//
// (E1) mds_epoch_start_new() returns only after e + 1 is durable, so no
//      start after a crash, power loss included, runs with an epoch that
//      an earlier start used.
// (E2) The epoch is read from the file once and kept in memory: the
//      data-server client asks for it on every request it sends.
//
// Thread-safe: reads and starts are serialised by the record's mutex
// (a read of the known epoch takes no lock).
#pragma once

#include <stdint.h>

struct mds_epoch;

// Opens (creating) the A/B file `name` in the directory `dirfd` and
// preallocates its copies. 0 with *out (close with
// mds_epoch_storage_close), or -errno (logged).
int mds_epoch_storage_open(int dirfd, const char *name, struct mds_epoch **out);
void mds_epoch_storage_close(struct mds_epoch *epoch);
// 0 with the current epoch, or the read's -errno (logged); a copy of
// fewer than 4 bytes is -EIO.
int mds_epoch_read(struct mds_epoch *epoch, uint32_t *out);
// Reads the epoch e, writes e + 1 durably (E1) and returns it in *out.
// 0 or -errno (logged).
int mds_epoch_start_new(struct mds_epoch *epoch, uint32_t *out);
