// Layout of a mounted vDisk (see tuvo_vdisk_layout.h).
#include "common/tuvo_vdisk_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "common/tuvo_fs.h"

#define TUVO_VDISK_PATH_MAX 4096

namespace {

// Root under which every vDisk path is built; tuvo_set_vdisk_mount_dir sets it, and each path
// builder here reads it.
char g_mount_dir[TUVO_VDISK_PATH_MAX];

// Maps an index to a subdirectory relative to the vDisk's root; the order fixes the index values
// callers pass.
const char *const k_internal_dirs[TUVO_VDISK_DIR_COUNT] = {
    "t",
    "mds/journals/remove",
    "mds/pools/create_ahead",
    "mds/pools/create_ahead_dirs",
    "mds/state",
    "mds/tmp",
    "ds/data",
    "ds/control",
    "ds/journal",
};

int open_vdisk_dir_impl(uint64_t vdisk_id, unsigned int index, bool create, int *out_fd) {
  // Checked first, so an unmounted vDisk gives -ENODEV before any directory is created under it.
  int rc = is_vdisk_mounted(vdisk_id);
  if (rc < 0) return rc;
  if (rc == 0) return -ENODEV;

  char path[TUVO_VDISK_PATH_MAX];
  rc = get_vdisk_internal_path(vdisk_id, index, path, sizeof(path));
  // Truncation returns -1 rather than an errno, so here it is treated as a broken invariant
  // instead of a returned error.
  QOV_ASSERT(rc == 0);
  if (create) {
    rc = tuvo_mkpath(path, 0755, true);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "Cannot create directory %s: %s (errno %d)", path, strerror(-rc), -rc);
      return rc;
    }
  }
  // On success *out_fd is a read-only directory descriptor that the caller must close.
  rc = tuvo_open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, out_fd);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Cannot open directory %s: %s (errno %d)", path, strerror(-rc), -rc);
  return rc;
}

}  // namespace

void tuvo_set_vdisk_mount_dir(const char *path) {
  QOV_ASSERT(strlen(path) < sizeof(g_mount_dir));
  strcpy(g_mount_dir, path);
}

int is_vdisk_mounted(uint64_t vdisk_id) {
  char path[TUVO_VDISK_PATH_MAX];
  // The vDisk id is printed as 16 zero-padded lower-case hex digits; for example 0x2a becomes
  // 000000000000002a.
  int n = snprintf(path, sizeof(path), "%s/%016" PRIx64 "/" TUVO_VDISK_MOUNTED_MARKER, g_mount_dir,
                   vdisk_id);
  QOV_ASSERT(n > 0 && (size_t)n < sizeof(path));
  struct stat st;
  int rc = tuvo_stat_at(AT_FDCWD, path, &st, 0);
  if (rc == 0) return 1;
  // The result is 1 when the marker exists and 0 on ENOENT; any other stat error is logged and
  // returned as a negative errno.
  if (rc == -ENOENT) return 0;
  qov_log(QOV_LOG_ERROR, "Cannot stat %s: %s (errno %d)", path, strerror(-rc), -rc);
  return rc;
}

int get_vdisk_internal_path(uint64_t vdisk_id, unsigned int index, char *buf, size_t size) {
  QOV_ASSERT(index < TUVO_VDISK_DIR_COUNT);
  int n =
      snprintf(buf, size, "%s/%016" PRIx64 "/%s", g_mount_dir, vdisk_id, k_internal_dirs[index]);
  if (n < 0 || (size_t)n >= size) return -1;
  return 0;
}

int open_vdisk_dir(uint64_t vdisk_id, unsigned int index, int *out_fd) {
  // Creates any missing directories on the path with mode 0755 before opening.
  return open_vdisk_dir_impl(vdisk_id, index, true, out_fd);
}

int open_existing_vdisk_dir(uint64_t vdisk_id, unsigned int index, int *out_fd) {
  // Opens only: a missing directory fails at the open, which logs it and returns the error.
  return open_vdisk_dir_impl(vdisk_id, index, false, out_fd);
}
