// LSN floor of a ring journal (see ringj_lsn_floor.h).
#include "common/ring_journal/ringj_lsn_floor.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>

#include "common/ring_journal/ringj_format.h"
#include "common/tuvo_ab_file.h"
#include "common/tuvo_fs.h"
#include "qov_io/log.h"

namespace {

constexpr uint32_t kFloorSize = 8;
constexpr uint32_t kFloorReadSize = 64;  // room for a longer copy than ours

// The floor on disk; 0 when no copy holds one yet.
int floor_read(tuvo_ab_file *file, uint64_t *out) {
  uint8_t buf[kFloorReadSize];
  uint32_t len = 0;
  int rc = tuvo_ab_file_read(file, buf, sizeof buf, &len);
  // A file with no copy yet reads as -ENODATA and means floor 0, so ringj_lsn_floor_start() then
  // gives RINGJ_FIRST_LSN.
  if (rc == -ENODATA) {
    *out = 0;
    return 0;
  }
  // A copy shorter than the 8-byte u64 cannot hold a floor and is reported as -EIO.
  if (rc == 0 && len < kFloorSize) rc = -EIO;
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read journal LSN floor: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  uint64_t v;
  memcpy(&v, buf, sizeof v);
  *out = le64toh(v);
  return 0;
}

}  // namespace

int ringj_lsn_floor_open(ringj_lsn_floor *f, int dirfd, const char *name, uint64_t step) {
  *f = {nullptr, step, 0};
  int rc = tuvo_ab_file_open_at(dirfd, name, O_RDWR | O_CREAT, 0644, &f->file);
  if (rc == 0) rc = tuvo_ab_file_allocate(f->file, kFloorSize);
  // Copies just made must keep their names through a power loss.
  if (rc == 0) rc = tuvo_sync_fd(dirfd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open journal LSN floor: %s (errno %d)", strerror(-rc), -rc);
  } else {
    rc = floor_read(f->file, &f->reserved);
  }
  if (rc < 0) ringj_lsn_floor_close(f);
  return rc;
}

void ringj_lsn_floor_close(ringj_lsn_floor *f) {
  if (f->file) tuvo_ab_file_close(f->file);
  f->file = nullptr;
}

uint64_t ringj_lsn_floor_start(const ringj_lsn_floor *f) {
  // Example: reserved 0 gives max(1, 42) = 42; reserved 1042 gives 1043.
  return std::max<uint64_t>(f->reserved + 1, RINGJ_FIRST_LSN);
}

int ringj_lsn_floor_reserve(ringj_lsn_floor *f, uint64_t upto) {
  if (upto <= f->reserved) return 0;
  // Example: with reserved 0 and step 1000, reserve(42) writes 1042, and later calls with upto up
  // to 1042 return 0 without writing.
  uint64_t end = upto + f->step;
  uint64_t le = htole64(end);
  int rc = tuvo_ab_file_write_sync(f->file, &le, kFloorSize);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to reserve journal LSNs up to %lu: %s (errno %d)", (unsigned long)end,
            strerror(-rc), -rc);
    return rc;
  }
  // Raised only after the synced write succeeded, so the in-memory floor never runs ahead of the
  // disk.
  f->reserved = end;
  return 0;
}
