// Durable state of the stand-in key-value store (kv_store.h): an image of
// the whole store and, after it, change logs that grow by one record per
// change. A change costs one append and one fdatasync, whatever the size of
// the store; checkpoints fold the logs into a new image off the loop.
//
// Files, for the data path D:
//   D          the image: the store as of the last checkpoint
//   D.log.N    change log N (N = 1, 2, ...): the changes after the image
//   D.tmp      the next image while a checkpoint writes it
//
// Image, version 2 (little-endian, as every field below):
//   off 0  8  magic "TUVOKV02"
//   off 8  u64 G        off 16 u64 floor    off 24 u64 first log
//   off 32 u32 entry count, then the entries
//   last 4 bytes: u32 CRC-32C of everything before it
// Version 1 ("TUVOKV01", written before the logs existed) has no "first
// log" field; it is read as an image whose first log is 1.
// Entry (29 bytes + key + value):
//   u64 gen, u64 ttl, u32 flags, u8 tombstone, u32 key size,
//   u32 value size, key, value
//
// Change log:
//   header (20 bytes): magic "TUVOKVL1", u64 N, u32 CRC-32C of bytes 0-15
//   records: u32 payload size, u32 CRC-32C of the payload, payload:
//     u8 kind, u64 G after the change, then
//     kind 1 (changes): u32 count, count entries (each key's new state)
//     kind 2 (tombstones dropped): nothing; floor = G
//
// Invariants:
//  (P1) A change's record is on disk (fdatasync) before the change is
//       answered; a change that cannot be written is never answered.
//  (P2) The state is the image with the logs "first log", "first log" + 1,
//       ... applied in order, as long as they exist.
//  (P3) G rises with every kind-1 record, each entry of which carries a
//       generation above the G before it and at most the G after it; G
//       never exceeds 2^63 (counting cannot get there, so more is damage).
//  (P4) Only the last log may end in a torn record (a crash in the middle
//       of an append, which was never answered): load cuts it off. Any
//       other byte that does not check out is damage: load refuses with
//       -EUCLEAN rather than lose or rewind the store.
//  (P5) A checkpoint starts a new log for the changes that follow, writes
//       the image of the old image and the closed logs to D.tmp, syncs it
//       and renames it over D (the commit point), then removes the closed
//       logs. A crash at any step leaves files that load to the same state:
//       logs below the image's first log are left-overs, removed at load.
//  (P6) Files are opened without following a symbolic link and must be
//       regular files; D.tmp is made with O_EXCL after a stale one was
//       removed, so nothing planted there is ever written through.
//
// Threads: one kv_persist is used from one thread (the server's loop);
// kv_persist_run_checkpoint() runs on any thread while the loop appends to
// the log it started.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "devcluster/kvstore/kv_store.h"

using kv_map = std::map<std::string, kv_entry>;

// A checkpoint under way (kv_persist::begin_checkpoint).
struct kv_checkpoint;

class kv_persist {
 public:
  explicit kv_persist(std::string path) : path_(std::move(path)) {}
  ~kv_persist();
  kv_persist(const kv_persist &) = delete;
  kv_persist &operator=(const kv_persist &) = delete;

  // Reads the image and the logs into the arguments (deadlines unset) and
  // opens the last log for appending, or starts the first one. Missing
  // files are an empty store (G 1, floor 0). 0; -EUCLEAN for damage,
  // -EINVAL for a path that is not a regular file, or another -errno (all
  // logged with the path).
  int load(kv_map *map, uint64_t *gen, uint64_t *floor);
  // Appends the new state of `keys` (each present in `map`, at most once)
  // with G `gen`, and syncs it. 0 or -errno (logged).
  int append_changes(const kv_map &map, uint64_t gen, const std::vector<std::string> &keys);
  // Appends "tombstones dropped, floor = G" and syncs it. 0 or -errno.
  int append_compaction(uint64_t gen);

  // True when the logs have grown past the image (and a minimum) and no
  // checkpoint runs.
  bool checkpoint_due() const;
  // Logs below this many record bytes are never worth a checkpoint.
  void set_checkpoint_min(uint64_t bytes) { checkpoint_min_ = bytes; }
  // Starts the next log and hands out the checkpoint of everything
  // before it, or NULL when there is nothing to fold or the next log
  // cannot be made (logged; appends go on in the current one). The caller
  // runs it and ends it with end_checkpoint.
  kv_checkpoint *begin_checkpoint();
  // Frees `c`; rc is run_checkpoint's result (a failure is logged, the
  // logs stay and a later checkpoint folds them).
  void end_checkpoint(kv_checkpoint *c, int rc);

 private:
  int open_last_log(uint64_t seq, uint64_t end, uint64_t size);
  int start_log(uint64_t seq);
  int append(const std::vector<uint8_t> &payload);

  std::string path_;
  int log_fd_ = -1;
  uint64_t log_seq_ = 0;      // the log appends go to
  uint64_t log_end_ = 0;      // its length
  uint64_t log_bytes_ = 0;    // record bytes in the logs after the image
  uint64_t image_bytes_ = 0;  // size of the image on disk
  uint64_t checkpoint_min_ = 4 << 20;
  bool checkpointing_ = false;
};

// Folds the closed logs of `c` into a new image and removes them. Any
// thread; touches only files the loop no longer writes. 0 or -errno
// (logged).
int kv_persist_run_checkpoint(kv_checkpoint *c);
