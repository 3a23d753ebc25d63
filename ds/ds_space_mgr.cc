/*
 * Admits writes of one data vDisk against space limits. A timer every DS_SPACE_REFRESH_MS spawns
 * update_co, which takes statvfs under the exclusive lock; recompute turns it into figures less
 * the overhead, and committed restarts at zero. A writer that must reserve keeps the lock shared
 * from reserve to commit or cancel, so a refresh waits for every write in flight. Commit moves
 * blocks from reserved to committed, leaving U unchanged until the next statvfs counts them.
 * Destroy sets stopping, stops the timer and waits on update_done before freeing.
 */
#include "ds/ds_space_mgr.h"

#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "common/tuvo_fs.h"
#include "ds/ds_internal.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

struct ds_space_mgr {
  // Immutable after create.
  int fd;  // duplicate of "ds/data"
  struct qov_process *p;
  // Loop only.
  bool has_limits;
  ds_usage_limits limits;
  struct statvfs raw;      // last good statvfs
  struct ds_space_stat fig;  // from raw and the overhead
  uint64_t reserved;
  uint64_t committed;
  uint64_t overhead;
  struct qov_co_rwlock lock;  // (S2)
  struct qov_timer timer;
  bool updating;
  bool stopping;
  struct qov_co_event update_done;  // set while no refresh coroutine runs
};

static void recompute(struct ds_space_mgr *m) {
  const struct statvfs &st = m->raw;
  struct ds_space_stat &f = m->fig;
  f.bsize = st.f_bsize;
  f.frsize = st.f_frsize;
  // Clamped so nothing wraps: f_blocks 1000 with overhead 1200 gives blocks 0, and bfree and
  // bavail below are then clamped to 0 as well.
  f.blocks = st.f_blocks - std::min<uint64_t>(m->overhead, st.f_blocks);
  f.bfree = std::min<uint64_t>(st.f_bfree, f.blocks);
  f.bavail = std::min<uint64_t>(st.f_bavail, f.blocks);
  f.files = st.f_files;
  f.ffree = st.f_ffree;
  f.favail = st.f_favail;
  f.fsid = st.f_fsid;
  f.flag = st.f_flag;
  f.namemax = st.f_namemax;
}

static uint64_t used_blocks(const struct ds_space_mgr *m) {
  return m->fig.blocks - m->fig.bfree + m->reserved + m->committed;
}

static uint64_t blocks_of(const struct ds_space_mgr *m, uint64_t bytes) {
  uint64_t fr = m->fig.frsize ? m->fig.frsize : 1;
  // Rounds up to whole fragments: frsize 4096 and 4097 bytes give 1 + 1 = 2 blocks; a zero frsize
  // counts bytes as blocks.
  return bytes / fr + (bytes % fr != 0);
}

// Whether n more blocks stay within the hard limit.
static bool fits(const struct ds_space_mgr *m, uint64_t n) {
  // Compares U against hard - n instead of adding n, so a huge n cannot overflow: with hard 100
  // and U 95, n 5 fits (95 <= 95) and n 6 does not.
  return n <= m->limits.hard && used_blocks(m) <= m->limits.hard - n;
}

int ds_space_mgr_co_refresh(struct ds_space_mgr *m) {
  qov_co_rwlock_wrlock(&m->lock);
  struct statvfs st;
  int rc = qov_co_fstatvfs(m->fd, &st);
  if (rc < 0) {
    ds_fd_name name;
    qov_log(QOV_LOG_ERROR, "Failed to stat filesystem at fd=%d%s: %s (errno %d)", m->fd,
            ds_fd_suffix(m->fd, &name), strerror(-rc), -rc);
  } else {
    m->raw = st;
    recompute(m);
    // The new statvfs already includes the blocks committed before it, and the exclusive lock
    // means no reservation is in flight, so committed restarts at zero.
    m->committed = 0;
  }
  qov_co_rwlock_unlock(&m->lock);
  return rc;
}

static int update_co(void *arg) {
  auto *m = static_cast<ds_space_mgr *>(arg);
  ds_space_mgr_co_refresh(m);
  m->updating = false;
  qov_co_event_set(&m->update_done);
  // Re-arming only after the refresh keeps refreshes from overlapping; stopping keeps a destroy in
  // progress from finding the timer armed again.
  if (!m->stopping && !timer_pending(&m->timer)) mod_timer(&m->timer, DS_SPACE_REFRESH_MS);
  return 0;
}

static void on_timer(void *arg) {
  auto *m = static_cast<ds_space_mgr *>(arg);
  // A tick during a running refresh or a shutdown does nothing; the running update_co re-arms the
  // timer when it ends.
  if (m->updating || m->stopping) return;
  m->updating = true;
  qov_co_event_reset(&m->update_done);
  // On a failed spawn the state is restored and the timer re-armed, so the refresh is retried one
  // period later.
  if (qov_co_spawn(m->p, update_co, m, nullptr) < 0) {
    m->updating = false;
    qov_co_event_set(&m->update_done);
    mod_timer(&m->timer, DS_SPACE_REFRESH_MS);
  }
}

int ds_space_mgr_co_create(int dir_fd, const ds_usage_limits *limits, struct ds_space_mgr **out) {
  int fd;
  int rc = qov_co_off_loop([&] { return tuvo_dup_fd(dir_fd, &fd); });
  if (rc < 0) return rc;
  auto *m = static_cast<ds_space_mgr *>(qov_calloc(1, sizeof(ds_space_mgr)));
  m->fd = fd;
  m->p = qov_current_process();
  qov_co_rwlock_init(&m->lock);
  qov_co_event_init(&m->update_done);
  // Starts set, as no refresh coroutine runs yet: a destroy before the first tick does not wait.
  qov_co_event_set(&m->update_done);
  rc = ds_space_mgr_co_refresh(m);
  if (rc < 0) {
    qov_co_event_fini(&m->update_done);
    qov_co_rwlock_fini(&m->lock);
    qov_co_close(fd);
    qov_free(m);
    return rc;
  }
  if (limits && limits->hard >= limits->soft) ds_space_mgr_set_limits(m, limits);
  init_timer(&m->timer, m->p, on_timer, m);
  mod_timer(&m->timer, DS_SPACE_REFRESH_MS);
  *out = m;
  return 0;
}

void ds_space_mgr_co_destroy(struct ds_space_mgr *m) {
  if (!m) return;
  // Set before the timer is deleted, so neither a pending tick nor a running update_co arms it
  // again.
  m->stopping = true;
  del_timer_sync(&m->timer);
  qov_co_event_wait(&m->update_done);
  QOV_ASSERT(m->reserved == 0);
  qov_co_event_fini(&m->update_done);
  qov_co_rwlock_fini(&m->lock);
  qov_co_close(m->fd);
  qov_free(m);
}

void ds_space_mgr_add_overhead(struct ds_space_mgr *m, int64_t blocks) {
  if (blocks >= 0) {
    QOV_ASSERT(m->overhead <= (uint64_t)INT64_MAX - (uint64_t)blocks);
    m->overhead += (uint64_t)blocks;
  } else {
    QOV_ASSERT(blocks != INT64_MIN && m->overhead >= (uint64_t)-blocks);
    m->overhead -= (uint64_t)-blocks;
  }
  recompute(m);
}

int ds_space_mgr_set_limits(struct ds_space_mgr *m, const ds_usage_limits *limits) {
  if (limits->hard < limits->soft) return -EINVAL;
  m->limits = *limits;
  m->has_limits = true;
  return 0;
}

bool ds_space_mgr_has_limits(const struct ds_space_mgr *m) { return m->has_limits; }

void ds_space_mgr_stat(const struct ds_space_mgr *m, struct ds_space_stat *out) {
  *out = m->fig;
  // Blocks committed since the statvfs come off free and available, clamped at zero, until the
  // next statvfs reports them itself.
  out->bfree -= std::min(out->bfree, m->committed);
  out->bavail -= std::min(out->bavail, m->committed);
}

uint64_t ds_space_mgr_used(const struct ds_space_mgr *m) { return used_blocks(m); }

bool ds_space_mgr_reservation_required(const struct ds_space_mgr *m, uint64_t bytes) {
  if (!m->has_limits) return true;
  uint64_t u = used_blocks(m), n = blocks_of(m, bytes);
  // Compares against soft - n rather than adding n: with soft = U + 10, 10 blocks need a
  // reservation (U >= U) and 9 do not (U >= U + 1 fails).
  return n >= m->limits.soft || u >= m->limits.soft - n;
}

int ds_space_mgr_co_reserve_space(struct ds_space_mgr *m, uint64_t bytes, uint64_t *blocks) {
  if (!m->has_limits) {
    qov_log(QOV_LOG_WARN, "Failed to reserve space: no limits set");
    return -EBUSY;
  }
  uint64_t n = blocks_of(m, bytes);
  // An early refusal without taking the lock; only the repeated check under the shared lock
  // decides.
  if (!fits(m, n)) {
    qov_log(QOV_LOG_WARN, "Failed to reserve space: no space left");
    return -ENOSPC;
  }
  qov_co_rwlock_rdlock(&m->lock);
  // (S1): a writer that waited here for a refresh passed the check above
  // against other figures and beside other waiting writers.
  if (!fits(m, n)) {
    qov_co_rwlock_unlock(&m->lock);
    qov_log(QOV_LOG_WARN, "Failed to reserve space: no space left");
    return -ENOSPC;
  }
  // Returns with the shared lock still held: the caller must end it with commit or cancel, or
  // every later refresh stays blocked.
  m->reserved += n;
  *blocks = n;
  return 0;
}

void ds_space_mgr_commit_reservation(struct ds_space_mgr *m, uint64_t blocks) {
  QOV_ASSERT(blocks <= m->reserved);
  m->reserved -= blocks;
  // U is unchanged, since both reserved and committed count in it; only the next statvfs moves
  // these blocks into the file system's own figures.
  m->committed += blocks;
  qov_co_rwlock_unlock(&m->lock);
}

void ds_space_mgr_cancel_reservation(struct ds_space_mgr *m, uint64_t blocks) {
  QOV_ASSERT(blocks <= m->reserved);
  m->reserved -= blocks;
  qov_co_rwlock_unlock(&m->lock);
}
