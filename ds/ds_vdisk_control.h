// Control files of a data vDisk, in its directory "ds/control", and the
// pre-heating of its data directories.
//
//   file            contents                     life
//   "vdisk_epoch"   the epoch, "%lu\n"           raised by 1 at every mount
//   "preheated"     empty, mode 0644             made once all 65536 data
//                                                directories h0/h1 exist
//   "replicated"    empty, mode 0644             made at a clean unmount when
//                                                the metadata server pulled
//                                                every change; removed at the
//                                                next mount
//   "journal_lsn_floor.a", "journal_lsn_floor.b"
//                   the data journal's LSN       raised before the journal
//                   floor (ds_journal.h, J1)     uses an LSN above it
//
// (K1) "vdisk_epoch" is replaced whole: written aside, synced, renamed over
//      the old one, and the directory synced. Truncated in place, a crash
//      could leave it empty, the epoch would start again at 1 and replies
//      would repeat cookies and tickets the metadata server already saw.
// (K2) The directory is synced after "replicated" is removed and after it
//      is made: a marker that came back after a power loss would skip the
//      replication recovery the missing changes need.
//
// Every function blocks on file I/O (a file-job thread), logs its failures
// and returns 0 or -errno.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "common/tuvo_cancel.h"

#define DS_VDISK_EPOCH_FILE "vdisk_epoch"
#define DS_PREHEATED_FILE "preheated"
#define DS_REPLICATED_FILE "replicated"
// Data directories h0/h1 a pre-heated vDisk holds.
#define DS_DATA_DIR_FANOUT 256u

// Reads the epoch (missing, empty or not an unsigned decimal number: 0),
// stores it plus 1 (K1) and returns that in *epoch.
int ds_vdisk_update_epoch(int control_fd, uint64_t *epoch);
// Removes "replicated" (K2): *found tells whether it was there.
int ds_vdisk_take_replicated_marker(int control_fd, bool *found);
// Makes "replicated" (K2).
int ds_vdisk_put_replicated_marker(int control_fd);
// Makes every data directory h0/h1 (mode 0755) and then "preheated",
// unless "preheated" exists; stops early once `token` is cancelled. The
// log says "done" or "cancelled"; a failure ("Pre-heating failed") leaves
// the vDisk as usable as before, since creates make missing directories.
void ds_vdisk_preheat(uint64_t vdisk_id, int data_fd, int control_fd, const tuvo_cancel_token *token);
