// Control files of a data vDisk (see ds_vdisk_control.h).
#include "ds/ds_vdisk_control.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/tuvo_fs.h"
#include "ds/ds_internal.h"
#include "qov_io/file.h"
#include "qov_io/log.h"

// Temporary name that replace_file writes and then renames over the epoch file, so readers see
// either the old or the new text.
#define DS_VDISK_EPOCH_TMP "vdisk_epoch.tmp"
#define DS_CONTROL_FILE_MODE 0644
// Bytes read from the epoch file; a 64-bit decimal needs at most 20 digits plus the newline, and
// the buffer below has one more byte for the terminator.
#define DS_EPOCH_TEXT_MAX 31

namespace {

// The stored epoch, 0 when there is none to be had.
int read_epoch(int control_fd, uint64_t *epoch) {
  *epoch = 0;
  int fd;
  int rc = tuvo_open_at(control_fd, DS_VDISK_EPOCH_FILE, O_RDONLY | O_NOFOLLOW, &fd);
  // A missing epoch file reads as epoch 0, so the first update stores 1.
  if (rc == -ENOENT || rc == -ENODATA) return 0;
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open \"%s\": %s (errno %d)", DS_VDISK_EPOCH_FILE, strerror(-rc), -rc);
    return rc;
  }
  char text[DS_EPOCH_TEXT_MAX + 1];
  ssize_t n = qov_pread(fd, text, DS_EPOCH_TEXT_MAX, 0);
  tuvo_close_fd(fd);
  if (n == -ENODATA) return 0;
  if (n < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read \"%s\": %s (errno %d)", DS_VDISK_EPOCH_FILE, strerror(int(-n)), int(-n));
    return int(n);
  }
  text[n] = '\0';
  // Requiring a leading digit keeps strtoull from accepting leading blanks or a sign, so "-1"
  // cannot wrap to a huge epoch; empty or other text gives 0.
  if (!isdigit(static_cast<unsigned char>(text[0]))) return 0;
  errno = 0;
  unsigned long long v = strtoull(text, nullptr, 10);
  // On overflow (ERANGE) the epoch stays 0.
  if (errno == 0) *epoch = v;
  return 0;
}

// Writes `text` to `name` in `dir_fd` through a temporary file and a
// rename, and syncs the directory.
int replace_file(int dir_fd, const char *name, const char *tmp, const char *text) {
  int fd;
  int rc = tuvo_create_at(dir_fd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, DS_CONTROL_FILE_MODE, &fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create file \"%s\": %s (errno %d)", tmp, strerror(-rc), -rc);
    return rc;
  }
  ssize_t n = qov_pwrite_all(fd, text, strlen(text), 0);
  // The data is fsynced before the rename, so the final name never refers to unwritten content
  // after a crash.
  rc = n < 0 ? int(n) : tuvo_sync_fd(fd);
  tuvo_close_fd(fd);
  if (rc == 0) rc = tuvo_rename_at(dir_fd, tmp, dir_fd, name, 0);
  // The directory sync makes the rename itself durable.
  if (rc == 0) rc = tuvo_sync_fd(dir_fd);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to write file \"%s\": %s (errno %d)", name, strerror(-rc), -rc);
  return rc;
}

int sync_control_dir(int control_fd) {
  int rc = tuvo_sync_fd(control_fd);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to sync \"ds/control\": %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

bool exists(int dir_fd, const char *name) {
  int fd;
  // An O_PATH open checks only that the name exists; any failure counts as absent.
  if (tuvo_open_at(dir_fd, name, O_PATH | O_NOFOLLOW, &fd) < 0) return false;
  tuvo_close_fd(fd);
  return true;
}

int make_marker(int control_fd, const char *name) {
  int fd;
  // Without O_TRUNC an existing marker is kept as it is; only its name matters.
  int rc = tuvo_create_at(control_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW, DS_CONTROL_FILE_MODE, &fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create file \"%s\": %s (errno %d)", name, strerror(-rc), -rc);
    return rc;
  }
  tuvo_close_fd(fd);
  return 0;
}

// Pre-heating proper: 0, -ECANCELED, or the failure (logged).
int make_data_dirs(int data_fd, const tuvo_cancel_token *token) {
  // Directories are made from the highest h0/h1 down; for example n=10, m=3 gives "0a/03".
  // Cancellation is checked before each one.
  for (int n = DS_DATA_DIR_FANOUT - 1; n >= 0; n--) {
    char dir[8];
    for (int m = DS_DATA_DIR_FANOUT - 1; m >= 0; m--) {
      if (tuvo_cancel_token_is_cancelled(token)) return -ECANCELED;
      snprintf(dir, sizeof dir, "%02x/%02x", n, m);
      int rc = ds_make_data_dir(data_fd, dir);
      if (rc < 0) return rc;
    }
    // h0 was made by its first h1 with the same mode; set it once more
    // now that it is complete, whatever made it first.
    snprintf(dir, sizeof dir, "%02x", n);
    // The h0 directory's mode is set only after all of its h1 children exist.
    int rc = tuvo_chmod_at(data_fd, dir, DS_DATA_DIR_MODE, 0);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to set mode for directory %s: %s (errno %d)", dir, strerror(-rc), -rc);
      return rc;
    }
  }
  return 0;
}

}  // namespace

int ds_vdisk_update_epoch(int control_fd, uint64_t *epoch) {
  uint64_t old;
  int rc = read_epoch(control_fd, &old);
  if (rc < 0) return rc;
  char text[32];
  // For example, a stored "41" becomes "42\n"; a missing or unreadable value gives "1\n".
  snprintf(text, sizeof text, "%" PRIu64 "\n", old + 1);
  rc = replace_file(control_fd, DS_VDISK_EPOCH_FILE, DS_VDISK_EPOCH_TMP, text);
  // *epoch changes only once the new file is in place and synced.
  if (rc == 0) *epoch = old + 1;
  return rc;
}

int ds_vdisk_take_replicated_marker(int control_fd, bool *found) {
  // The unlink is the take itself; a missing marker is not an error and sets *found to false.
  int rc = tuvo_unlink_at(control_fd, DS_REPLICATED_FILE, 0);
  if (rc == -ENOENT) {
    *found = false;
    return 0;
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to remove file \"%s\": %s (errno %d)", DS_REPLICATED_FILE, strerror(-rc), -rc);
    return rc;
  }
  *found = true;
  // Syncing the directory keeps a crash from bringing the removed marker back.
  return sync_control_dir(control_fd);
}

int ds_vdisk_put_replicated_marker(int control_fd) {
  int rc = make_marker(control_fd, DS_REPLICATED_FILE);
  // Syncing the directory makes the new marker's name durable.
  return rc < 0 ? rc : sync_control_dir(control_fd);
}

void ds_vdisk_preheat(uint64_t vdisk_id, int data_fd, int control_fd, const tuvo_cancel_token *token) {
  qov_log(QOV_LOG_INFO, "Pre-heating DS vDisk %016" PRIx64, vdisk_id);
  // A vDisk that already has the marker is skipped, after the start message has been logged.
  if (exists(control_fd, DS_PREHEATED_FILE)) return;
  int rc = make_data_dirs(data_fd, token);
  // The marker needs no sync: lost, it only costs another pre-heating.
  if (rc == 0) rc = make_marker(control_fd, DS_PREHEATED_FILE);
  // Cancellation is not a failure; it is logged as "cancelled".
  if (rc < 0 && rc != -ECANCELED) {
    qov_log(QOV_LOG_ERROR, "Pre-heating failed, vDisk %016" PRIx64, vdisk_id);
    return;
  }
  qov_log(QOV_LOG_INFO, "Pre-heating %s, vDisk %016" PRIx64, rc == 0 ? "done" : "cancelled", vdisk_id);
}
