#include "mds/mds_epoch.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>

#include "common/tuvo_ab_file.h"
#include "common/tuvo_fs.h"
#include "mds/mds_log.h"
#include "qov_io/assert.h"

namespace {

constexpr uint32_t kEpochSize = 4;
// Room for a longer copy than ours; only its first 4 bytes count.
constexpr uint32_t kReadSize = 64;

}  // namespace

struct mds_epoch {
  // Immutable after open.
  int dirfd;  // a duplicate, owned
  std::string name;
  tuvo_ab_file *file;

  pthread_mutex_t mu;
  // Written under mu; read without it once known (E2).
  std::atomic<bool> known{false};
  std::atomic<uint32_t> value{0};
};

namespace {

// Reads the epoch from the file unless it is known. Needs e->mu.
int read_locked(mds_epoch *e, uint32_t *out) {
  if (e->known.load()) {
    *out = e->value.load();
    return 0;
  }
  uint8_t buf[kReadSize];
  uint32_t len = 0;
  uint32_t v = 1;  // no valid copy yet
  int rc = tuvo_ab_file_read(e->file, buf, sizeof buf, &len);
  if (rc == 0 && len < kEpochSize) {
    char path[MDS_FD_PATH_BUF];
    qov_log(QOV_LOG_WARN, "Cannot read epoch from file " MDS_FD_FMT "/%s: unexpected size %zu",
            MDS_FD_ARGS(e->dirfd, path), e->name.c_str(), size_t(len));
    return -EIO;
  }
  if (rc == 0) {
    memcpy(&v, buf, kEpochSize);  // little-endian
  } else if (rc != -ENODATA) {
    char path[MDS_FD_PATH_BUF];
    qov_log(QOV_LOG_WARN, "Cannot read epoch from file " MDS_FD_FMT "/%s: %s (errno %d)",
            MDS_FD_ARGS(e->dirfd, path), e->name.c_str(), strerror(-rc), -rc);
    return rc;
  }
  e->value.store(v);
  e->known.store(true);
  *out = v;
  return 0;
}

}  // namespace

int mds_epoch_storage_open(int dirfd, const char *name, struct mds_epoch **out) {
  char path[MDS_FD_PATH_BUF];
  tuvo_ab_file *file = nullptr;
  int rc = tuvo_ab_file_open_at(dirfd, name, O_RDWR | O_CREAT, 0644, &file);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Cannot open file " MDS_FD_FMT "/%s: %s (errno %d)",
            MDS_FD_ARGS(dirfd, path), name, strerror(-rc), -rc);
    return rc;
  }
  rc = tuvo_ab_file_allocate(file, kEpochSize);
  // The names of copies just created must survive a power loss too.
  if (rc == 0) rc = tuvo_sync_fd(dirfd);
  int dup = -1;
  if (rc == 0) rc = tuvo_dup_fd(dirfd, &dup);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Cannot allocate file " MDS_FD_FMT "/%s: %s (errno %d)",
            MDS_FD_ARGS(dirfd, path), name, strerror(-rc), -rc);
    tuvo_ab_file_close(file);
    return rc;
  }
  auto *e = new mds_epoch;
  e->dirfd = dup;
  e->name = name;
  e->file = file;
  QOV_ASSERT(pthread_mutex_init(&e->mu, nullptr) == 0);
  *out = e;
  return 0;
}

void mds_epoch_storage_close(struct mds_epoch *epoch) {
  if (!epoch) return;
  pthread_mutex_destroy(&epoch->mu);
  tuvo_ab_file_close(epoch->file);
  tuvo_close_fd(epoch->dirfd);
  delete epoch;
}

int mds_epoch_read(struct mds_epoch *epoch, uint32_t *out) {
  if (epoch->known.load()) {
    *out = epoch->value.load();
    return 0;
  }
  QOV_ASSERT(pthread_mutex_lock(&epoch->mu) == 0);
  int rc = read_locked(epoch, out);
  QOV_ASSERT(pthread_mutex_unlock(&epoch->mu) == 0);
  return rc;
}

int mds_epoch_start_new(struct mds_epoch *epoch, uint32_t *out) {
  QOV_ASSERT(pthread_mutex_lock(&epoch->mu) == 0);
  uint32_t e = 0;
  int rc = read_locked(epoch, &e);
  if (rc == 0) {
    uint32_t next = e + 1;
    rc = tuvo_ab_file_write_sync(epoch->file, &next, kEpochSize);
    if (rc == 0) {
      epoch->value.store(next);
      *out = next;
    } else {
      // Either copy may hold the new value now: read the file again.
      epoch->known.store(false);
      char path[MDS_FD_PATH_BUF];
      qov_log(QOV_LOG_WARN, "Cannot write epoch to file " MDS_FD_FMT "/%s: %s (errno %d)",
              MDS_FD_ARGS(epoch->dirfd, path), epoch->name.c_str(), strerror(-rc), -rc);
    }
  }
  QOV_ASSERT(pthread_mutex_unlock(&epoch->mu) == 0);
  return rc;
}
