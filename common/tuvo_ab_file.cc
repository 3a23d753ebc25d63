// A/B files (see tuvo_ab_file.h).
#include "common/tuvo_ab_file.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/file.h"
#include "common/tuvo_fs.h"
#include "common/tuvo_slot_file.h"

namespace {

// Reads the whole record of one copy into `out`. 0, -ENODATA for a copy
// without a valid record, or an I/O error.
int read_copy(int fd, std::vector<char> &out) {
  struct stat st;
  int rc = tuvo_stat_fd(fd, &st);
  if (rc < 0) return rc;
  // The record cannot be longer than the file; a header claiming more is
  // damage, like any other.
  uint64_t room = (uint64_t)st.st_size > TUVO_SLOT_HDR_SIZE ? st.st_size - TUVO_SLOT_HDR_SIZE : 0;
  if (room > UINT32_MAX) room = UINT32_MAX;
  out.resize(room);
  uint32_t len = 0;
  rc = tuvo_slot_file_read(fd, out.data(), (uint32_t)room, &len);
  if (rc == -EOVERFLOW) rc = -ENODATA;
  if (rc < 0) return rc;
  out.resize(len);
  return 0;
}

// Establishes (I1): when a holds a valid record and b does not hold the
// same, b is rewritten from a. 0 or the error that must stop the update.
int sync_b_from_a(struct tuvo_ab_file *f) {
  std::vector<char> a, b;
  int rc = read_copy(f->fd_a, a);
  if (rc == -ENODATA) return 0;  // a torn a: b is the newest complete copy
  if (rc < 0) return rc;
  if (read_copy(f->fd_b, b) == 0 && a == b) return 0;
  return tuvo_slot_file_write_sync(f->fd_b, a.data(), (uint32_t)a.size());
}

}  // namespace

int tuvo_ab_file_open_at(int dirfd, const char *name, int flags, mode_t mode,
                         struct tuvo_ab_file **out) {
  char path[PATH_MAX];
  int fd_a = -1, fd_b = -1;
  int n = snprintf(path, sizeof(path), "%s.a", name);
  if (n < 0 || (size_t)n >= sizeof(path)) return -ENAMETOOLONG;
  int rc = tuvo_create_at(dirfd, path, flags, mode, &fd_a);
  if (rc < 0) return rc;
  path[n - 1] = 'b';
  rc = tuvo_create_at(dirfd, path, flags, mode, &fd_b);
  if (rc < 0) {
    tuvo_close_fd(fd_a);
    return rc;
  }
  tuvo_ab_file *f = (tuvo_ab_file *)qov_malloc(sizeof(*f));
  f->fd_a = fd_a;
  f->fd_b = fd_b;
  f->capacity = 0;
  f->b_in_sync = false;
  *out = f;
  return 0;
}

int tuvo_ab_file_close(struct tuvo_ab_file *file) {
  int rc_a = tuvo_close_fd(file->fd_a);
  int rc_b = tuvo_close_fd(file->fd_b);
  qov_free(file);
  return rc_a < 0 ? rc_a : rc_b;
}

int tuvo_ab_file_allocate(struct tuvo_ab_file *file, uint64_t payload_size) {
  int rc = tuvo_slot_file_allocate(file->fd_a, payload_size);
  if (rc == 0) rc = tuvo_slot_file_allocate(file->fd_b, payload_size);
  if (rc == 0) file->capacity = payload_size;
  return rc;
}

int tuvo_ab_file_write_sync(struct tuvo_ab_file *file, const void *payload, uint32_t len) {
  QOV_ASSERT(len <= file->capacity);
  int rc;
  if (!file->b_in_sync) {
    rc = sync_b_from_a(file);
    if (rc < 0) return rc;
    file->b_in_sync = true;
  }
  rc = tuvo_slot_file_write_sync(file->fd_a, payload, len);
  if (rc == 0) rc = tuvo_slot_file_write_sync(file->fd_b, payload, len);
  // After a failure either copy may be torn or behind: check again first.
  if (rc < 0) file->b_in_sync = false;
  return rc;
}

int tuvo_ab_file_read(struct tuvo_ab_file *file, void *buf, uint32_t size, uint32_t *out_len) {
  int rc = tuvo_slot_file_read(file->fd_a, buf, size, out_len);
  if (rc == 0) return 0;
  return tuvo_slot_file_read(file->fd_b, buf, size, out_len);
}
