/*
 * Reports a tree's inode counts with the entries pre-created by pool workers counted as free.
 * Workers bracket each batch with lock and unlock; only the first open batch raises the
 * generation. A reader calls fstatvfs only while no batch is open, and stores the result under the
 * mutex only if the generation did not move meanwhile. Every reading returns the last stored
 * values, and -EAGAIN while nothing has been stored.
 */
#include "mds/inode_usage.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "qov_io/assert.h"
#include "qov_io/file.h"
#include "qov_io/log.h"

struct inode_usage_mon {
  int fd = -1;
  std::atomic<int> locks{0};       // batches being made
  std::atomic<int> generation{0};  // raised when a first batch begins
  std::atomic<int> vfree{0};       // pre-created free inodes
  std::mutex last_mutex;
  inode_usage last{};  // guarded by last_mutex
  bool valid = false;  // guarded by last_mutex
};

int inode_usage_mon_create(int fd, inode_usage_mon **out) {
  // The monitor owns this close-on-exec copy, which destroy closes.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return -errno;
  auto *m = new inode_usage_mon;
  m->fd = dup;
  *out = m;
  return 0;
}

void inode_usage_mon_destroy(inode_usage_mon *m) {
  if (!m) return;
  QOV_ASSERT(m->locks.load() == 0);
  qov_close(m->fd);
  delete m;
}

void inode_usage_mon_lock_usage(inode_usage_mon *m) {
  // Only the 0 to 1 step raises the generation: with two overlapping batches, the second sees 1
  // and returns.
  if (m->locks.fetch_add(1) != 0) return;
  int g = m->generation.load();
  // Wrapping from INT_MAX to 0 avoids signed overflow; readers only test equality.
  while (!m->generation.compare_exchange_weak(g, g == INT_MAX ? 0 : g + 1)) {
  }
}

void inode_usage_mon_unlock_usage(inode_usage_mon *m) { QOV_ASSERT(m->locks.fetch_sub(1) > 0); }

void inode_usage_mon_add_vfree_inodes(inode_usage_mon *m, int delta) {
  int v = m->vfree.load();
  int64_t next;
  do {
    // The 64-bit sum is checked before the store: v = INT_MAX with delta 1 gives 2^31 and trips
    // the assert.
    next = int64_t(v) + delta;
    QOV_ASSERT(next >= 0 && next <= INT_MAX);
  } while (!m->vfree.compare_exchange_weak(v, int(next)));
}

int inode_usage_mon_get_usage(inode_usage_mon *m, inode_usage *out) {
  int g = m->generation.load();
  if (m->locks.load() == 0) {
    struct statvfs st;
    int rc = qov_fstatvfs(m->fd, &st);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "Cannot stat filesystem: %s (errno %d)", strerror(-rc), -rc);
      return rc;
    }
    uint64_t vfree = uint64_t(m->vfree.load());
    // A batch that began after the generation was read makes the statvfs and vfree pair
    // inconsistent, so it is not stored.
    if (m->locks.load() == 0 && m->generation.load() == g) {
      std::lock_guard<std::mutex> l(m->last_mutex);
      m->last = {st.f_files, st.f_ffree + vfree, st.f_favail + vfree};
      m->valid = true;
    }
  }
  std::lock_guard<std::mutex> l(m->last_mutex);
  if (!m->valid) return -EAGAIN;
  *out = m->last;
  return 0;
}
