/*
 * Builds the " (path)" suffix of a descriptor for log lines, and creates data directories with a
 * fixed mode.
 */
#include "ds/ds_internal.h"

#include <string.h>

#include "common/tuvo_fs.h"
#include "common/tuvo_utils.h"
#include "qov_io/log.h"

const char *ds_fd_suffix(int fd, ds_fd_name *name) {
  char path[PATH_MAX];
  tuvo_fmt_fd_path(path, sizeof(path), fd);
  // tuvo_fmt_fd_path() reports a path it cannot find as "<Error ...>".
  if (path[0] != '/') return "";
  size_t n = strlen(path);
  memcpy(name->buf, " (", 2);
  memcpy(name->buf + 2, path, n);
  // Copies ")" together with its terminating NUL. The result is at most n + 4 bytes, which fits
  // buf.
  memcpy(name->buf + 2 + n, ")", 2);
  return name->buf;
}

// Any failure, from creating or from the mode change, is logged and returned as -errno.
int ds_make_data_dir(int data_fd, const char *dir) {
  qov_log(QOV_LOG_DEBUG, "Creating %s", dir);
  int rc = tuvo_mkpath_at(data_fd, dir, DS_DATA_DIR_MODE, true);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create directory %s: %s (errno %d)", dir, strerror(-rc), -rc);
    return rc;
  }
  // Whatever the umask made of it.
  rc = tuvo_chmod_at(data_fd, dir, DS_DATA_DIR_MODE, 0);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Failed to set mode for directory %s: %s (errno %d)", dir, strerror(-rc), -rc);
  return rc;
}
