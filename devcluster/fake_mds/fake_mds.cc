// A stand-in for the metadata server's side of replication (see
// fake_mds.h).
#include "devcluster/fake_mds/fake_mds.h"

#include <string.h>

#include <algorithm>

// Asks the data server for up to kMax changes of vdisk_ after cookie_, waiting at most wait_ms. It
// folds each change's mtime and ctime into times_, touching only the fields named in its mask.
uint32_t FakeMdsPeer::Pull(uint32_t wait_ms, std::vector<ds_replicated_change> *got) {
  constexpr uint32_t kMax = 100;
  std::vector<uint8_t> buf(size_t(kMax) * DS_REPLICATED_CHANGE_SIZE);
  uint32_t count = 0, ticket = 0;
  uint64_t cookie = cookie_;
  // The call writes into locals, so a failed call leaves cookie_ and ticket_ as they were.
  uint32_t st = call_([&](ds_call *c) {
    ds_replicate_async(c, vdisk_, wait_ms, buf.data(), buf.size(), &count, &cookie, &ticket);
  });
  if (st != 0) return st;
  cookie_ = cookie;
  ticket_ = ticket;
  for (uint32_t i = 0; i < count; i++) {
    ds_replicated_change c;
    ds_replicated_change_decode(buf.data() + size_t(i) * DS_REPLICATED_CHANGE_SIZE, &c);
    // operator[] adds an entry with default times the first time a file appears.
    times &t = times_[c.ino];
    if (c.mask & DS_CHG_MTIME) t.mtime = c.mtime;
    if (c.mask & DS_CHG_CTIME) t.ctime = c.ctime;
    if (got) got->push_back(c);
  }
  return 0;
}

// Pulls until a call fails or returns no changes and returns how many changes it saw; a failure
// status is not passed on.
size_t FakeMdsPeer::PullAll(uint32_t wait_ms) {
  size_t n = 0;
  for (;;) {
    std::vector<ds_replicated_change> got;
    if (Pull(wait_ms, &got) != 0 || got.empty()) return n;
    n += got.size();
  }
}

uint64_t FakeMdsPeer::Fingerprint(uint64_t file) const {
  // at() throws std::out_of_range for a file no Pull has reported.
  const times &t = times_.at(file);
  return ds_recovery_fingerprint(&t.mtime, &t.ctime);
}

std::vector<uint8_t> FakeMdsPeer::Snapshot(size_t extra) const {
  std::vector<uint8_t> snap(DS_RECOVERY_HEADER_SIZE);
  ds_recovery_header_encode(vdisk_, snap.data());
  auto put = [&](uint64_t fp) {
    uint8_t le[8];
    // Writes the fingerprint in little-endian order whatever the host's byte order.
    for (int i = 0; i < 8; i++) le[i] = uint8_t(fp >> (8 * i));
    snap.insert(snap.end(), le, le + 8);
  };
  snap.reserve(snap.size() + 8 * (times_.size() + extra));
  for (const auto &[file, t] : times_) put(Fingerprint(file));
  // Fingerprints no data file here has: times of files on other vDisks.
  for (size_t i = 0; i < extra; i++) {
    ds_wire_time m = {uint64_t(i), uint32_t(i % 1000000000), 0}, c = {uint64_t(i) + 1, 7, 0};
    put(ds_recovery_fingerprint(&m, &c));
  }
  return snap;
}

uint32_t FakeMdsPeer::SendPiece(const void *data, uint64_t offset, uint32_t size, bool eof, const uint32_t *ticket) {
  uint32_t t = ticket ? *ticket : ticket_;
  return call_([&](ds_call *c) { ds_repl_recovery_async(c, vdisk_, t, offset, data, size, eof); });
}

uint32_t FakeMdsPeer::SendSnapshot(const std::vector<uint8_t> &snap) {
  for (uint64_t off = 0;; off += kPieceSize) {
    // The last piece takes whatever is left and carries eof, so a snapshot shorter than kPieceSize
    // goes in a single piece.
    uint32_t size = uint32_t(std::min<uint64_t>(kPieceSize, snap.size() - off));
    bool eof = off + size == snap.size();
    uint32_t st = SendPiece(snap.data() + off, off, size, eof);
    if (st != 0 || eof) return st;
  }
}
