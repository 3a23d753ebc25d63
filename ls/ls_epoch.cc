// The lock-server epoch file (see ls_epoch.h).
#include "ls/ls_epoch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "common/tuvo_ab_file.h"
#include "common/tuvo_fs.h"
#include "qov_io/file.h"
#include "qov_io/log.h"

namespace {

// True when the copy at `fd` was never written: empty, or zero bytes only.
// A read error counts as written (the caller then fails).
bool copy_blank(int fd) {
  char buf[4096];
  for (uint64_t off = 0;; off += sizeof buf) {
    ssize_t n = qov_pread(fd, buf, sizeof buf, off);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != 0) return false;
  }
}

}  // namespace

int ls_epoch_start_new(const char *stor_dir, uint32_t *epoch) {
  int dirfd = -1;
  int rc = tuvo_open_at(AT_FDCWD, stor_dir, O_RDONLY | O_DIRECTORY, &dirfd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot open %s", stor_dir);
    return rc;
  }
  // "fd=<dirfd> (<dir>)/ls_epoch", as every line below names the file.
  char where[4200];
  snprintf(where, sizeof where, "fd=%d (%s)/%s", dirfd, stor_dir, LS_EPOCH_FILE);

  tuvo_ab_file *f = nullptr;
  uint32_t value = 0, len = 0;
  char buf[64];
  rc = tuvo_ab_file_open_at(dirfd, LS_EPOCH_FILE, O_RDWR | O_CREAT, 0644, &f);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot open file %s: %s (errno %d)", where, strerror(-rc), -rc);
    goto out;
  }
  rc = tuvo_ab_file_allocate(f, sizeof value);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot allocate file %s: %s (errno %d)", where, strerror(-rc), -rc);
    goto out;
  }
  rc = tuvo_ab_file_read(f, buf, sizeof buf, &len);
  if (rc == -ENODATA && copy_blank(f->fd_a) && copy_blank(f->fd_b)) {
    value = 1;  // (E2) a new file
  } else if (rc < 0) {
    if (rc == -ENODATA) rc = -EUCLEAN;  // (E2) bytes, but no valid record in either copy
    qov_log(QOV_LOG_ERROR, "Cannot read epoch from file %s: %s (errno %d)", where, strerror(-rc), -rc);
    goto out;
  } else if (len != sizeof value) {
    qov_log(QOV_LOG_ERROR, "Cannot read epoch from file %s: unexpected size %zu", where, size_t(len));
    rc = -EIO;
    goto out;
  } else {
    memcpy(&value, buf, sizeof value);
    value++;  // modulo 2^32: epochs compare as serial numbers
  }
  rc = tuvo_ab_file_write_sync(f, &value, sizeof value);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Cannot write epoch to file %s: %s (errno %d)", where, strerror(-rc), -rc);
    goto out;
  }
  *epoch = value;
out:
  if (f) tuvo_ab_file_close(f);
  tuvo_close_fd(dirfd);
  return rc;
}
