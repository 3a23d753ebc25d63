// A create-ahead pool (see ca_pool.h).
#include "mds/create_ahead/ca_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "common/tuvo_fs.h"
#include "common/tuvo_tpool.h"
#include "common/tuvo_utils.h"
#include "mds/inode_usage.h"
#include "mds/journal/mds_journal.h"
#include "mds/mds_fh_encoder.h"
#include "mds/mds_utils.h"
#include "mds/remove.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// A reservation waiting in ca_pool_reserve, living on that caller's stack and linked into the
// pool's waiters list. Its own condition lets serve_waiters_locked wake exactly this waiter. A
// non-null entry means the waiter was already unlinked and handed that entry.
struct waiter {
  qov_list link;
  pthread_cond_t cond;
  ca_entry *entry = nullptr;
};

}  // namespace

struct ca_pool {
  // Immutable after create.
  uint32_t size;     // S
  // min(the type's batch, size), so a pool of 10 with a type batch of 16 makes batches of 10.
  uint32_t batch;    // B (P1)
  // The thread pool's thread count at creation, the W of P3.
  uint32_t workers;  // W
  uint64_t vid;
  ca_pool_entry_type *type;
  tuvo_tpool *tpool;
  rm_mgr *rm;
  inode_usage_mon *usage;
  // The pool directory, opened by ca_pool_create; every entry name ("%lu" of the inode) is
  // relative to it.
  int fd = -1;
  // Cancelled only by ca_pool_destroy; workers and make_batch poll it between steps.
  tuvo_cancel_ctrl *cancel;

  pthread_mutex_t mu;
  pthread_cond_t cond;  // a worker stopped; a cancellation
  // Guarded by mu.
  uint32_t ready = 0;        // A
  // Grows by a whole batch B before a batch starts and shrinks by B after it, however many entries
  // the batch actually kept.
  uint32_t in_progress = 0;  // I
  // Counts workers from the moment they are enqueued, not from when they run, so a queued task
  // already blocks a duplicate start.
  uint32_t running = 0;      // N
  uint32_t max_running = 0;
  // ready_list is FIFO (added at the tail, taken from the head). Reserved holds entries handed out
  // and not yet moved or discarded. Waiters are kept in arrival order.
  qov_list ready_list, reserved, waiters;
  // The most recent batch's result; a success resets it to 0. While it is negative, a reservation
  // that has to wait fails with it.
  int last_result = 0;
  bool started = false;
  uint32_t retry_ms = CA_POOL_RETRY_MS;
};

namespace {

bool cancelled(ca_pool *p) { return tuvo_cancel_token_is_cancelled(tuvo_cancel_ctrl_get_token(p->cancel)); }

// Uses CLOCK_MONOTONIC, the clock init_cond sets, so pthread_cond_timedwait reads these deadlines
// on the same clock.
void deadline_in(struct timespec *ts, uint32_t ms) {
  clock_gettime(CLOCK_MONOTONIC, ts);
  tuvo_add_duration(ts, ms);
}

void init_cond(pthread_cond_t *c) {
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  QOV_ASSERT(pthread_cond_init(c, &ca) == 0);
  pthread_condattr_destroy(&ca);
}

// Removes an entry's object through the remove manager and frees it.
void remove_entry(ca_pool *p, ca_entry *e) {
  ca_entry_info info;
  ca_entry_get_info(e, &info);
  // A failure is only logged; the entry is freed regardless, leaving its object unaccounted in the
  // directory.
  int rc = rm_mgr_unlink_sync(p->rm, p->fd, info.name);
  if (rc < 0)
    mds_critical("Failed to remove object \"%s\" from create ahead pool: %s (errno %d)", info.name, strerror(-rc),
                 -rc);
  p->type->ops->free_entry(p->type, e);
}

void worker_task(void *arg);

void start_worker_locked(ca_pool *p) {
  QOV_ASSERT(p->started);
  // Counted under the mutex before enqueuing, so callers checking running == 0 start no second
  // worker.
  p->running++;
  p->max_running = std::max(p->max_running, p->running);
  tuvo_tpool_enqueue(p->tpool, worker_task, p);
}

// Hands ready entries to the waiters, oldest first (P5).
void serve_waiters_locked(ca_pool *p) {
  while (!qov_list_empty(&p->waiters) && !qov_list_empty(&p->ready_list)) {
    waiter *w = qov_list_entry(p->waiters.next, waiter, link);
    qov_list *n = p->ready_list.next;
    qov_list_del(n);
    // The entry is on no list until the waiter's thread wakes and reserve_locked puts it on the
    // reserved list.
    p->ready--;
    qov_list_del(&w->link);
    w->entry = qov_list_entry(n, ca_entry, link);
    pthread_cond_signal(&w->cond);
  }
}

// One batch, without the mutex: 0 with the entries that join the pool in
// *made, or -errno with nothing left behind.
int make_batch(ca_pool *p, std::vector<ca_entry *> *made) {
  const ca_entry_ops *ops = p->type->ops;
  void *batch = nullptr;
  int rc = ops->alloc_batch(p->type, &batch);
  if (rc < 0) return rc;
  // Creation runs with the usage locked so that the free-inode count added below changes together
  // with the objects (P2).
  inode_usage_mon_lock_usage(p->usage);
  // Stops at the first error or cancellation. For example, if the third create of a 16-entry batch
  // fails, made holds 2 entries and rc < 0.
  for (uint32_t i = 0; i < p->batch && rc == 0 && !cancelled(p); i++) {
    ca_entry *e = nullptr;
    rc = ops->create_entry(p->type, p->fd, batch, &e);
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "[%lu] Failed to create entry in create ahead pool: %s (errno %d)",
              (unsigned long)p->vid, strerror(-rc), -rc);
    else
      made->push_back(e);
  }
  // A cancelled batch counts as failed, so its entries are removed rather than joining a pool
  // being destroyed.
  if (rc == 0 && cancelled(p)) rc = -ECANCELED;
  // Only a batch whose creation fully succeeded was counted. A later sync or finalize failure
  // therefore subtracts its entries again below.
  bool counted = rc == 0;
  if (counted) inode_usage_mon_add_vfree_inodes(p->usage, int(made->size()));
  inode_usage_mon_unlock_usage(p->usage);
  if (rc == 0) {
    // The directory is fsynced before any entry is handed out, so the names are durable before a
    // journal record can name one.
    rc = tuvo_sync_fd(p->fd);
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "[%lu] Failed to sync create ahead pool directory: %s (errno %d)", (unsigned long)p->vid,
              strerror(-rc), -rc);
  }
  if (rc == 0) {
    rc = ops->finalize_batch(p->type, batch, made->data(), uint32_t(made->size()),
                             tuvo_cancel_ctrl_get_token(p->cancel));
    if (rc < 0)
      qov_log(QOV_LOG_ERROR, "[%lu] Failed to finalize batch of new entries in create ahead pool: %s (errno %d)",
              (unsigned long)p->vid, strerror(-rc), -rc);
  }
  // The batch is freed on every path once finalisation has run or been skipped.
  ops->free_batch(p->type, batch);
  // What does not join the pool leaves the directory: the whole batch on
  // a failure, else the entries that could not be completed (P4).
  std::vector<ca_entry *> keep;
  int dropped = 0;
  for (ca_entry *e : *made) {
    if (rc == 0 && !e->failed) {
      keep.push_back(e);
      continue;
    }
    if (rc == 0)
      qov_log(QOV_LOG_WARN, "[%lu] Discarding pre-created object %lu", (unsigned long)p->vid, (unsigned long)e->ino);
    remove_entry(p, e);
    dropped++;
  }
  // Undoes the count only if it was added. For example, 16 entries are counted, 3 are marked
  // failed, and 16 - 3 leaves 13 free inodes.
  if (counted && dropped) inode_usage_mon_add_vfree_inodes(p->usage, -dropped);
  made->swap(keep);
  return rc;
}

void worker_task(void *arg) {
  auto *p = static_cast<ca_pool *>(arg);
  qov_log(QOV_LOG_DEBUG, "[%lu] Create ahead worker started", (unsigned long)p->vid);
  int created = 0;
  pthread_mutex_lock(&p->mu);
  // P1 keeps ready + in_progress <= size, so this unsigned difference never wraps. The loop ends
  // when the pool has no room for another batch.
  while (!cancelled(p) && p->size - (p->ready + p->in_progress) >= p->batch) {
    // The room is claimed before unlocking, so other workers and reservations see the batch as in
    // progress.
    p->in_progress += p->batch;
    pthread_mutex_unlock(&p->mu);
    std::vector<ca_entry *> made;
    int rc = make_batch(p, &made);
    pthread_mutex_lock(&p->mu);
    p->in_progress -= p->batch;
    p->last_result = rc;
    if (rc == 0) {
      // Added at the tail, so the oldest entries are handed out first.
      for (ca_entry *e : made) qov_list_add_tail(&p->ready_list, &e->link);
      p->ready += uint32_t(made.size());
      created += int(made.size());
      serve_waiters_locked(p);
      uint32_t want = ca_pool_workers_wanted(p->size, p->batch, p->workers, p->in_progress, p->ready);
      // Too few workers for the deficit: another is started and this one keeps going.
      if (p->running < want) {
        start_worker_locked(p);
        continue;
      }
      // Surplus workers stop, but the last one stays. For example, with want = 0 and one worker
      // running, it continues until the loop condition finds the pool full.
      if (p->running > std::max(want, 1u)) break;
      continue;
    }
    if (cancelled(p)) break;
    // Waiters answer this error now rather than at their next look.
    qov_list *n;
    // Every waiter is woken so it sees the negative last_result and returns the error (P5).
    qov_list_for_each(n, &p->waiters) pthread_cond_signal(&qov_list_entry(n, waiter, link)->cond);
    qov_log(QOV_LOG_ERROR, "[%lu] Create ahead worker failed: %s (errno %d)", (unsigned long)p->vid, strerror(-rc),
            -rc);
    // Only the last worker retries a failure; the others leave.
    if (p->running > 1) break;
    struct timespec until;
    deadline_in(&until, p->retry_ms);
    // The pause ends at retry_ms, at a destroy's broadcast, or when another worker stops.
    pthread_cond_timedwait(&p->cond, &p->mu, &until);
  }
  // Copied first, because once running drops and the mutex is released, ca_pool_destroy may free
  // the pool.
  uint64_t vid = p->vid;
  p->running--;
  pthread_cond_broadcast(&p->cond);
  pthread_mutex_unlock(&p->mu);
  // The pool may be gone from here on: its destruction waited for this.
  qov_log(QOV_LOG_DEBUG, "[%lu] Create ahead worker stopped: created %d, detached %d, discarded %d object(s)",
          (unsigned long)vid, created, 0, 0);
}

// Takes a ready or handed entry to the reserved list; starts a worker when
// the pool has room for a batch and none runs.
void reserve_locked(ca_pool *p, ca_entry *e) {
  qov_list_add_head(&p->reserved, &e->link);
  // A reservation that frees room for a batch while no worker runs restarts filling. The caller
  // has already decremented ready.
  if (p->size - (p->ready + p->in_progress) >= p->batch && p->running == 0) start_worker_locked(p);
}

}  // namespace

uint32_t ca_pool_workers_wanted(uint32_t size, uint32_t batch, uint32_t threads, uint32_t in_progress,
                                uint32_t ready) {
  // Example: S = 1024, B = 16, W = 8 gives per = 128. With I = 0 and A = 16, (1024 - 16 + 112) /
  // 128 = 8. With I = 16 and A = 864, 256 / 128 = 2. With I = 16 and A = 1008, 112 / 128 = 0.
  uint32_t per = std::max(size / threads, batch);
  return (size - in_progress - ready + per - batch) / per;
}

void ca_entry_get_info(const struct ca_entry *e, struct ca_entry_info *out) {
  out->ino = e->ino;
  snprintf(out->name, sizeof out->name, "%lu", (unsigned long)e->ino);
}

uint64_t ca_entry_initial_revision(struct mds_journal *journal) {
  return journal ? mds_journal_get_last_lsn(journal) : 0;
}

int ca_entry_get_fh(uint64_t vid, int dirfd, const char *name, uint64_t ino, uint32_t type, const char *what,
                    struct mds_fh *out) {
  mds_kernel_fh kfh;
  mds_kernel_fh_init(&kfh);
  int rc = tuvo_name_to_handle_at(dirfd, name, &kfh.fh);
  // The kernel handle is wrapped into an mds_fh that carries the inode number and type.
  if (rc == 0) rc = init_mds_fh(ino, &kfh.fh, type, out);
  if (rc < 0)
    qov_log(QOV_LOG_WARN, "[%lu] Cannot get %s handle: %s (errno %d)", (unsigned long)vid, what, strerror(-rc), -rc);
  return rc;
}

int ca_entry_reopen(uint64_t vid, int dirfd, uint64_t ino, uint32_t type, const char *what, int flags,
                    struct mds_fh *fh, int *fd) {
  char name[24];
  snprintf(name, sizeof name, "%lu", (unsigned long)ino);
  int rc = ca_entry_get_fh(vid, dirfd, name, ino, type, what, fh);
  if (rc < 0) return rc;
  mds_kernel_fh kfh;
  // The field is set to the buffer's capacity before decoding into it.
  kfh.fh.handle_bytes = MDS_KERNEL_FH_CAPACITY;
  rc = decode_kernel_fh(fh, &kfh.fh);
  if (rc == 0) rc = tuvo_open_by_handle_at(dirfd, &kfh.fh, flags, fd);
  if (rc < 0) return rc;
  struct stat st;
  rc = tuvo_stat_fd(*fd, &st);
  // Catches a handle that opens an inode other than the one the entry's name claims.
  if (rc == 0 && uint64_t(st.st_ino) != ino) {
    qov_log(QOV_LOG_ERROR, "[%lu] Recovered %s inode number mismatch: expected %lu, got %lu", (unsigned long)vid,
            what, (unsigned long)ino, (unsigned long)st.st_ino);
    rc = -EBADF;
  }
  if (rc < 0) {
    // Reached only after a successful open, so the descriptor being closed is valid.
    tuvo_close_fd(*fd);
    *fd = -1;
  }
  return rc;
}

int ca_pool_create(const struct ca_pool_config *cfg, struct ca_pool_entry_type *type, int dirfd,
                   struct tuvo_tpool *tpool, struct rm_mgr *rm, struct inode_usage_mon *usage,
                   struct ca_pool **out) {
  uint32_t workers = tuvo_tpool_get_thread_count(tpool);
  QOV_ASSERT(cfg->size >= 1 && type->batch >= 1 && workers >= 1);
  int fd = -1;
  int rc = tuvo_mkdir_at(dirfd, CA_POOL_DIR, CA_POOL_DIR_MODE);
  // An existing directory from an earlier run is reused, so its leftover objects can be recovered
  // or cleared.
  if (rc == 0 || rc == -EEXIST) rc = tuvo_open_at(dirfd, CA_POOL_DIR, O_RDONLY | O_DIRECTORY, &fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to open create ahead pool directory: %s (errno %d)",
            (unsigned long)cfg->volume_id, strerror(-rc), -rc);
    // The pool owns the type from this call on, so the type is destroyed even on failure.
    type->ops->destroy(type);
    return rc;
  }
  auto *p = new ca_pool;
  p->size = cfg->size;
  // A pool smaller than the type's batch makes batches of its size.
  p->batch = std::min(type->batch, cfg->size);
  p->workers = workers;
  p->vid = cfg->volume_id;
  p->type = type;
  p->tpool = tpool;
  p->rm = rm;
  p->usage = usage;
  p->fd = fd;
  p->cancel = tuvo_cancel_ctrl_create();
  QOV_ASSERT(pthread_mutex_init(&p->mu, nullptr) == 0);
  init_cond(&p->cond);
  qov_list_init(&p->ready_list);
  qov_list_init(&p->reserved);
  qov_list_init(&p->waiters);
  *out = p;
  return 0;
}

void ca_pool_destroy(struct ca_pool *p) {
  if (!p) return;
  pthread_mutex_lock(&p->mu);
  // Cancelling under the mutex, then broadcasting, wakes a last worker pausing after a failure.
  tuvo_cancel_ctrl_cancel(p->cancel);
  pthread_cond_broadcast(&p->cond);
  while (p->running > 0) pthread_cond_wait(&p->cond, &p->mu);
  QOV_ASSERT(qov_list_empty(&p->reserved));
  QOV_ASSERT(qov_list_empty(&p->waiters));
  pthread_mutex_unlock(&p->mu);
  while (!qov_list_empty(&p->ready_list)) {
    qov_list *n = p->ready_list.next;
    qov_list_del(n);
    p->type->ops->free_entry(p->type, qov_list_entry(n, ca_entry, link));
  }
  // Their objects stay in the directory and no longer count as free.
  if (p->ready) inode_usage_mon_add_vfree_inodes(p->usage, -int(p->ready));
  p->type->ops->destroy(p->type);
  tuvo_close_fd(p->fd);
  pthread_cond_destroy(&p->cond);
  pthread_mutex_destroy(&p->mu);
  tuvo_cancel_ctrl_destroy(p->cancel);
  delete p;
}

// A recovered entry goes straight to reserved and counts as one free inode until it is moved or
// discarded (P2).
int ca_pool_recover(struct ca_pool *p, uint64_t ino, struct ca_entry **out) {
  ca_entry *e = nullptr;
  int rc = p->type->ops->recover_entry(p->type, p->fd, ino, &e);
  if (rc < 0) return rc;
  pthread_mutex_lock(&p->mu);
  QOV_ASSERT(!p->started);
  qov_list_add_head(&p->reserved, &e->link);
  pthread_mutex_unlock(&p->mu);
  inode_usage_mon_add_vfree_inodes(p->usage, 1);
  *out = e;
  return 0;
}

int ca_pool_clear(struct ca_pool *p) {
  QOV_ASSERT(!p->started);
  qov_log(QOV_LOG_DEBUG, "[%lu] Discarding residual objects in CA pool", (unsigned long)p->vid);
  // A negative result is -errno; otherwise it is the number of objects removed.
  int n = rm_mgr_unlink_all_sync(p->rm, p->fd);
  if (n < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to discard residual objects in CA pool: %s (errno %d)",
            (unsigned long)p->vid, strerror(-n), -n);
    return n;
  }
  qov_log(n ? QOV_LOG_INFO : QOV_LOG_DEBUG, "[%lu] Discarded %d residual objects from create ahead pool",
          (unsigned long)p->vid, n);
  return 0;
}

void ca_pool_start(struct ca_pool *p) {
  qov_log(QOV_LOG_DEBUG, "[%lu] Starting create ahead pool workers", (unsigned long)p->vid);
  pthread_mutex_lock(&p->mu);
  QOV_ASSERT(!p->started);
  p->started = true;
  // After recovery and clearing, the first worker fills the pool from empty.
  if (p->running == 0) start_worker_locked(p);
  pthread_mutex_unlock(&p->mu);
}

int ca_pool_reserve(struct ca_pool *p, uint32_t timeout_ms, const tuvo_cancel_token *token,
                    struct ca_entry **out) {
  pthread_mutex_lock(&p->mu);
  QOV_ASSERT(p->started);
  // Fast path: the oldest ready entry is taken without waiting.
  if (!qov_list_empty(&p->ready_list)) {
    qov_list *n = p->ready_list.next;
    qov_list_del(n);
    p->ready--;
    ca_entry *e = qov_list_entry(n, ca_entry, link);
    reserve_locked(p, e);
    pthread_mutex_unlock(&p->mu);
    *out = e;
    return 0;
  }
  waiter w;
  init_cond(&w.cond);
  qov_list_add_tail(&p->waiters, &w.link);
  struct timespec deadline;
  deadline_in(&deadline, timeout_ms);
  int rc = 0;
  for (;;) {
    // Checked before the error, so an entry handed over just before a failed batch still wins.
    if (w.entry) break;
    if (p->last_result < 0) {
      rc = p->last_result;
      break;
    }
    // Restarts filling if every worker has stopped, for example after the pool was full or after
    // failures.
    if (p->running == 0) start_worker_locked(p);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (tuvo_timespec_cmp(&now, &deadline) >= 0) {
      rc = -ETIMEDOUT;
      break;
    }
    if (token && tuvo_cancel_token_is_cancelled(token)) {
      rc = -ECANCELED;
      break;
    }
    // ca_pool_destroy asserts that the waiters list is empty, so no destruction may start while
    // this wait is pending.
    QOV_ASSERT(!cancelled(p));
    struct timespec until;
    // Each sleep lasts at most one slice, so a caller's token is checked at least that often,
    // capped at the deadline. With a 100 ms timeout, the wait ends at the deadline itself.
    deadline_in(&until, CA_POOL_WAIT_SLICE_MS);
    if (tuvo_timespec_cmp(&until, &deadline) > 0) until = deadline;
    pthread_cond_timedwait(&w.cond, &p->mu, &until);
  }
  // serve_waiters_locked already unlinked a waiter it served; any other outcome leaves the waiter
  // linked and it must be removed here.
  if (w.entry) {
    reserve_locked(p, w.entry);
    *out = w.entry;
  } else {
    qov_list_del(&w.link);
  }
  pthread_mutex_unlock(&p->mu);
  pthread_cond_destroy(&w.cond);
  return rc;
}

int ca_pool_move(struct ca_pool *p, struct ca_entry *e, int dirfd, const char *name) {
  ca_entry_info info;
  ca_entry_get_info(e, &info);
  // RENAME_NOREPLACE fails with -EEXIST on a taken name, and the entry then stays on the reserved
  // list.
  int rc = tuvo_rename_at(p->fd, info.name, dirfd, name, RENAME_NOREPLACE);
  if (rc < 0) return rc;
  // Leaving the pool directory ends the entry's count as a free inode (P2).
  inode_usage_mon_add_vfree_inodes(p->usage, -1);
  pthread_mutex_lock(&p->mu);
  qov_list_del(&e->link);
  pthread_mutex_unlock(&p->mu);
  p->type->ops->free_entry(p->type, e);
  return 0;
}

void ca_pool_discard(struct ca_pool *p, struct ca_entry *e) {
  pthread_mutex_lock(&p->mu);
  // Unlinked from the reserved list under the mutex before the slow removal, which runs without
  // it.
  qov_list_del(&e->link);
  pthread_mutex_unlock(&p->mu);
  qov_log(QOV_LOG_DEBUG, "[%lu] Discarding pre-created object %lu", (unsigned long)p->vid, (unsigned long)e->ino);
  inode_usage_mon_add_vfree_inodes(p->usage, -1);
  remove_entry(p, e);
}

int ca_pool_sync(struct ca_pool *p) { return tuvo_sync_fd(p->fd); }

int ca_pool_dir(struct ca_pool *p) { return p->fd; }

void ca_pool_get_stats(struct ca_pool *p, struct ca_pool_stats *out) {
  pthread_mutex_lock(&p->mu);
  *out = {p->ready, p->in_progress, p->running, p->max_running, p->batch, p->last_result};
  pthread_mutex_unlock(&p->mu);
}

void ca_pool_set_retry_ms(struct ca_pool *p, uint32_t ms) {
  pthread_mutex_lock(&p->mu);
  p->retry_ms = ms;
  pthread_mutex_unlock(&p->mu);
}
