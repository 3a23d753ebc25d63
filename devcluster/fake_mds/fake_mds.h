// A stand-in for the metadata server's side of replication, for the data
// server's tests and benchmarks: it pulls the attribute changes of one
// data vDisk with REPLICATE as the metadata server does (echoing the
// cookie, which acknowledges what it received), keeps the data-side times
// of every file it knows, and builds and pushes the recovery snapshot of
// those times with REPL_RECOVERY (common/tuvo_ds_proto.h).
//
// Requests go through a caller's function that sends one call of the
// data-server call engine and returns its status (0, the data server's
// status, or a transport failure); file ids are the metadata inodes.
//
//   FakeMdsPeer mds(kA, [&](auto send) { return Call(send); });
//   mds.Learn(1, created_attrs);
//   mds.Pull(2000);                       // bit 63: mds.recovery(), mds.ticket()
//   std::vector<uint8_t> snap = mds.Snapshot();
//   mds.SendSnapshot(snap);
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include "common/tuvo_ds_client.h"
#include "common/tuvo_ds_proto.h"

class FakeMdsPeer {
 public:
  using CallFn = std::function<uint32_t(const std::function<void(ds_call *)> &)>;
  // Pieces of the snapshot, as the metadata server sends them.
  static constexpr uint32_t kPieceSize = 1u << 20;

  FakeMdsPeer(uint64_t vdisk, CallFn call) : vdisk_(vdisk), call_(std::move(call)) {}

  // A file as created (the attributes of the CREATE reply).
  void Learn(uint64_t file, const ds_wire_attrs &a) { times_[file] = {a.mtime, a.ctime}; }
  void Forget(uint64_t file) { times_.erase(file); }

  // One REPLICATE waiting at most `wait_ms`: its status. The changes are
  // applied to what the peer knows and appended to *got when given.
  uint32_t Pull(uint32_t wait_ms, std::vector<ds_replicated_change> *got = nullptr);
  // Pulls until a pull brings no change: the number of changes pulled.
  size_t PullAll(uint32_t wait_ms = 300);
  // What the last reply said: a recovery pending (cookie bit 63), its
  // ticket, the cookie.
  bool recovery() const { return (cookie_ & DS_COOKIE_RECOVERY) != 0; }
  uint32_t ticket() const { return ticket_; }
  uint64_t cookie() const { return cookie_; }

  // The fingerprint of the times the peer knows of `file`.
  uint64_t Fingerprint(uint64_t file) const;
  // The recovery snapshot of the vDisk: its header, then the fingerprint
  // of every file the peer knows, then `extra` fingerprints of files of
  // other vDisks.
  std::vector<uint8_t> Snapshot(size_t extra = 0) const;
  // One REPL_RECOVERY with `size` bytes at `data` for `offset`; the ticket
  // announced last unless one is given.
  uint32_t SendPiece(const void *data, uint64_t offset, uint32_t size, bool eof, const uint32_t *ticket = nullptr);
  // The whole snapshot in pieces of kPieceSize, the last with the end flag:
  // the first status that is not 0, else 0.
  uint32_t SendSnapshot(const std::vector<uint8_t> &snap);

 private:
  struct times {
    ds_wire_time mtime, ctime;
  };
  uint64_t vdisk_;
  CallFn call_;
  std::map<uint64_t, times> times_;
  uint64_t cookie_ = 0;
  uint32_t ticket_ = 0;
};
