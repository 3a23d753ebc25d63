// The metadata journal of a volume (see mds_journal.h).
#include "mds/journal/mds_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "common/ring_journal/backends/ringj_sync.h"
#include "common/ring_journal/ring_journal.h"
#include "common/ring_journal/ringj_lsn_floor.h"
#include "common/tuvo_cluster_version.h"
#include "common/tuvo_fs.h"
#include "mds/journal/mds_journal_checkpointer.h"
#include "mds/mds_cache.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// kNameMax includes the NUL, so the file buffer also fits the ".rjournal" suffix.
constexpr size_t kNameMax = 256;  // of the journal's name, with its NUL
constexpr uint32_t kSleepSliceMs = 100;  // a cancelled replay stops within this

// One appender waiting for its record to be written (group commit).
struct append_req {
  // Lives on the appender's stack; it stays valid while queued because its appender waits until
  // done is set.
  const iovec *parts;
  unsigned int count;
  uint64_t lsn = 0;
  int rc = 0;
  bool done = false;
};

}  // namespace

struct mds_journal {
  // Immutable after create.
  uint64_t size;
  uint32_t interval_ms;
  int state_fd;  // owned duplicate of "mds/state"

  // Set by open and close, which run while nothing appends.
  ringj *rj = nullptr;
  // Reserving LSNs through floor.file is required, so appends need a writable open.
  ringj_lsn_floor floor = {};  // (J1); open in writable journals only

  // Group commit and held LSNs.
  std::mutex mu;
  std::condition_variable written;  // a batch ended
  std::vector<append_req *> queue;  // guarded by mu
  bool writing = false;             // guarded by mu: a thread writes a batch
  uint64_t appending_from = 0;      // guarded by mu: first LSN of that batch
  // LSNs appended but neither marked dirty nor released; begin() is the lowest of them.
  std::set<uint64_t> held;          // guarded by mu (J2)

  // The checkpointer (under cp_mu).
  std::mutex cp_mu;
  mds_journal_checkpointer *cp = nullptr;
  mds_cache *cp_cache = nullptr;  // set once it was started
  // State passed to mds_journal_checkpoint across checkpoints taken inline.
  uint64_t inline_last_dropped = 0;

  // Test hook.
  mds_journal_sleep_fn sleep_fn = nullptr;
  void *sleep_ctx = nullptr;
};

namespace {

// ---- Opening ---------------------------------------------------------------------------

int open_ring(mds_journal *j, int dirfd, const char *file, bool read_only, uint64_t start) {
  ringj_backend *be = nullptr;
  int rc = ringj_sync_backend_create(&be);
  if (rc < 0) return rc;
  ringj_create_params create = {MDS_JOURNAL_BLOCK_SIZE, j->size, MDS_JOURNAL_FILE_MODE, start};
  ringj_options opts = {MDS_JOURNAL_MAX_RECORD};
  // Create parameters only for a writable open; its first LSN comes from `start`.
  rc = ringj_open(dirfd, file, read_only, read_only ? nullptr : &create, &opts, be, &j->rj);
  // The backend is destroyed here on failure and rj cleared, so a failed open leaves the journal
  // closed.
  if (rc < 0) {
    ringj_backend_destroy(be);
    j->rj = nullptr;
  }
  return rc;
}

// Open or create: the floor first, so that a journal made anew starts
// above it; then the ring journal, resized to the configured size.
int open_writable(mds_journal *j, int dirfd, const char *file) {
  int rc = ringj_lsn_floor_open(&j->floor, j->state_fd, MDS_JOURNAL_FLOOR_NAME, MDS_JOURNAL_LSN_STEP);
  if (rc < 0) return rc;
  rc = open_ring(j, dirfd, file, false, ringj_lsn_floor_start(&j->floor));
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open ring journal %s: %s (errno %d)", file, strerror(-rc), -rc);
    return rc;
  }
  // The file's name must outlast a power loss like its records.
  rc = tuvo_sync_fd(dirfd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open ring journal %s: %s (errno %d)", file, strerror(-rc), -rc);
    return rc;
  }
  rc = ringj_resize(j->rj, j->size);
  // A busy file keeps its old size; the open still succeeds.
  if (rc == -EBUSY) {
    qov_log(QOV_LOG_WARN, "Cannot resize journal file at the moment: file is busy");
    rc = 0;
  } else if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to resize journal file to %lu bytes: %s (errno %d)",
            (unsigned long)j->size, strerror(-rc), -rc);
  }
  return rc;
}

// ---- Appending -------------------------------------------------------------------------

const uint8_t kPlaceholder[MDS_JREC_PLACEHOLDER_SIZE] = {MDS_JREC_PLACEHOLDER & 0xff,
                                                        MDS_JREC_PLACEHOLDER >> 8};
// The placeholder code is stored low byte first; the remaining bytes stay zero.
const iovec kPlaceholderPart = {const_cast<uint8_t *>(kPlaceholder), sizeof kPlaceholder};

// Writes the batch `reqs` and fills in their results. The writing thread,
// without mu.
void write_batch(mds_journal *j, const std::vector<append_req *> &reqs) {
  std::vector<ringj_record> recs(reqs.size());
  std::vector<uint64_t> lsns(reqs.size());
  for (size_t i = 0; i < reqs.size(); i++) recs[i] = {reqs[i]->parts, reqs[i]->count};
  unsigned int appended = 0;
  // Reserves up to the batch's last possible LSN before writing (J1): with last LSN 100 and 3
  // requests, the floor must cover 103.
  int rc = ringj_lsn_floor_reserve(&j->floor, ringj_get_last_lsn(j->rj) + reqs.size());
  if (rc == 0) rc = ringj_add_records(j->rj, unsigned(reqs.size()), recs.data(), lsns.data(), &appended);
  for (size_t i = 0; i < reqs.size(); i++) {
    // The first `appended` requests succeeded; the rest share rc. A failed reservation leaves
    // appended at 0, so every request gets its error.
    reqs[i]->rc = i < appended ? 0 : rc;
    reqs[i]->lsn = i < appended ? lsns[i] : 0;
  }
}

// Takes the queue and writes it, with mu held on entry and exit.
void lead_batch(mds_journal *j, std::unique_lock<std::mutex> &lock) {
  std::vector<append_req *> batch;
  // Emptying the queue makes later appenders gather for the next batch.
  batch.swap(j->queue);
  j->writing = true;
  // These LSNs are not yet in held while mu is dropped, so mds_journal_unmarked_floor uses this
  // value to keep them.
  j->appending_from = ringj_get_last_lsn(j->rj) + 1;
  lock.unlock();
  write_batch(j, batch);
  lock.lock();
  for (append_req *r : batch) {
    // Inserted under mu before done is set, so each appender returns with its LSN already held
    // (J2).
    if (r->rc == 0) j->held.insert(r->lsn);
    r->done = true;
  }
  j->appending_from = 0;
  j->writing = false;
  // Wakes the appenders of this batch, and the others, one of which leads the next batch.
  j->written.notify_all();
}

uint32_t parts_len(unsigned int count, const iovec *parts) {
  size_t n = 0;
  for (unsigned int i = 0; i < count; i++) n += parts[i].iov_len;
  // Clamping keeps a huge total above the limit instead of letting it wrap.
  return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

// ---- Replay ----------------------------------------------------------------------------

struct replay_ctx {
  mds_journal *j;
  mds_journal_record_fn fn;
  void *ctx;
  const tuvo_cancel_token *token;
};

void real_sleep(const tuvo_cancel_token *token, uint32_t ms) {
  // Sleeps in slices, checking the token between them: 250 ms becomes 100, 100 and 50.
  while (ms > 0 && !(token && tuvo_cancel_token_is_cancelled(token))) {
    uint32_t slice = std::min(ms, kSleepSliceMs);
    struct timespec ts = {slice / 1000, long(slice % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    ms -= slice;
  }
}

int replay_fn_wrapper(uint64_t lsn, const void *data, uint32_t len, void *arg) {
  auto *rc = static_cast<replay_ctx *>(arg);
  uint32_t delay = MDS_JOURNAL_RETRY_FIRST_MS;
  // Counts from 2 because the log line names the attempt about to follow.
  for (uint32_t attempt = 2;; attempt++) {
    if (rc->token && tuvo_cancel_token_is_cancelled(rc->token)) return -ECANCELED;
    int r = rc->fn(data, len, lsn, rc->ctx);
    if (r != -EAGAIN) return r;
    qov_log(QOV_LOG_WARN, "Delay while replaying journal record at LSN %lu, retrying after %ums (attempt %u)",
            (unsigned long)lsn, delay, attempt);
    if (rc->j->sleep_fn)
      rc->j->sleep_fn(rc->j->sleep_ctx, delay);
    else
      real_sleep(rc->token, delay);
    // Delays double, 10, 20 ... 2560, and then cap at 5000 instead of 5120.
    delay = std::min(delay * 2, MDS_JOURNAL_RETRY_MAX_MS);
  }
}

}  // namespace

int mds_journal_create_instance(const struct mds_journal_config *cfg, struct mds_journal **out) {
  int fd = -1;
  int rc = tuvo_dup_fd(cfg->state_dirfd, &fd);
  if (rc < 0) return rc;
  auto *j = new mds_journal;
  // Rounded down to whole blocks: a configured 10000 bytes gives 8192.
  j->size = cfg->journal_size / MDS_JOURNAL_BLOCK_SIZE * MDS_JOURNAL_BLOCK_SIZE;
  j->interval_ms = cfg->checkpoint_interval_ms;
  j->state_fd = fd;
  *out = j;
  return 0;
}

void mds_journal_destroy_instance(struct mds_journal *j) {
  if (!j) return;
  QOV_ASSERT(j->rj == nullptr);
  QOV_ASSERT(j->cp == nullptr);
  tuvo_close_fd(j->state_fd);
  delete j;
}

int mds_journal_open(struct mds_journal *j, int dirfd, const char *name, int mode) {
  QOV_ASSERT(j->rj == nullptr);
  QOV_ASSERT(mode >= MDS_JOURNAL_READ && mode <= MDS_JOURNAL_RECREATE);
  char file[kNameMax + sizeof ".rjournal"];
  QOV_ASSERT(strlen(name) < kNameMax);
  snprintf(file, sizeof file, "%s.rjournal", name);
  int rc;
  if (mode == MDS_JOURNAL_READ) {
    // A read-only open passes no create parameters, so a missing file is not created; -ENOENT
    // reaches the caller without a log.
    rc = open_ring(j, dirfd, file, true, 0);
    if (rc < 0 && rc != -ENOENT)
      qov_log(QOV_LOG_ERROR, "Failed to open ring journal %s: %s (errno %d)", file, strerror(-rc), -rc);
    return rc;
  }
  if (mode == MDS_JOURNAL_RECREATE) {
    // Removing the file first makes open_writable create a fresh journal above the floor (J1).
    rc = tuvo_unlink_at(dirfd, file, 0);
    if (rc < 0 && rc != -ENOENT) {
      qov_log(QOV_LOG_ERROR, "Failed to remove existing journal file %s: %s (errno %d)", file,
              strerror(-rc), -rc);
      return rc;
    }
  }
  rc = open_writable(j, dirfd, file);
  // Closing releases the floor and any ring already opened.
  if (rc < 0) mds_journal_close(j);
  return rc;
}

void mds_journal_close(struct mds_journal *j) {
  QOV_ASSERT(j->cp == nullptr);
  if (j->rj) {
    int rc = ringj_close(j->rj);
    if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to close journal: %s (errno %d)", strerror(-rc), -rc);
  }
  // Cleared even when the close failed.
  j->rj = nullptr;
  ringj_lsn_floor_close(&j->floor);
  // Every appended LSN must be marked or released before close.
  QOV_ASSERT(j->held.empty());
}

bool mds_journal_is_open(struct mds_journal *j) { return j->rj != nullptr; }

uint64_t mds_journal_get_last_lsn(struct mds_journal *j) {
  return j->rj ? ringj_get_last_lsn(j->rj) : 0;
}

int mds_journal_add_recordv(struct mds_journal *j, unsigned int count, const struct iovec *parts,
                            uint64_t *out_lsn, bool *placeholder) {
  QOV_ASSERT(j->rj != nullptr && j->floor.file != nullptr);
  // The cluster version is read on each append, so placeholders stop as soon as it reaches 2.
  bool ph = tuvo_get_cluster_version() < 2;
  // The size limit applies to real records only; the placeholder has a fixed size.
  if (!ph && parts_len(count, parts) > MDS_JOURNAL_MAX_RECORD) return -E2BIG;
  append_req me;
  me.parts = ph ? &kPlaceholderPart : parts;
  me.count = ph ? 1 : count;
  std::unique_lock<std::mutex> lock(j->mu);
  j->queue.push_back(&me);
  // Leader and followers: when nobody writes, this thread writes the whole queue, its own request
  // included; otherwise it waits, and after a wake it may lead the next batch.
  while (!me.done) {
    if (!j->writing)
      lead_batch(j, lock);
    else
      j->written.wait(lock);
  }
  lock.unlock();
  if (me.rc < 0) return me.rc;
  *out_lsn = me.lsn;
  // Reported only on success.
  if (placeholder) *placeholder = ph;
  return 0;
}

int mds_journal_add_record(struct mds_journal *j, const void *data, size_t len, uint64_t *out_lsn,
                           bool *placeholder) {
  iovec part = {const_cast<void *>(data), len};
  return mds_journal_add_recordv(j, 1, &part, out_lsn, placeholder);
}

void mds_journal_mark_dirty(struct mds_journal *j, struct mds_cache *cache,
                            struct mds_fs_object *obj, uint64_t lsn) {
  mds_cache_mark_dirty(cache, obj, lsn);
  // Marking before releasing means the LSN is always either held or in a dirty list, so the
  // checkpointer never sees it in neither.
  mds_journal_release_lsn(j, lsn);
}

void mds_journal_release_lsn(struct mds_journal *j, uint64_t lsn) {
  std::lock_guard<std::mutex> g(j->mu);
  QOV_ASSERT(j->held.erase(lsn) == 1);
}

uint64_t mds_journal_unmarked_floor(struct mds_journal *j) {
  std::lock_guard<std::mutex> g(j->mu);
  // Example: with the last LSN at 200 when a batch began (appending_from 201), after that batch
  // writes 201 to 203 the floor is 204, lowered to 201, and a held 195 lowers it to 195.
  uint64_t floor = mds_journal_get_last_lsn(j) + 1;
  if (j->appending_from) floor = std::min(floor, j->appending_from);
  if (!j->held.empty()) floor = std::min(floor, *j->held.begin());
  return floor;
}

int mds_journal_drop_records(struct mds_journal *j, uint64_t lsn) {
  QOV_ASSERT(j->rj != nullptr);
  return ringj_drop_records(j->rj, lsn);
}

int mds_journal_replay(struct mds_journal *j, mds_journal_record_fn fn, void *ctx,
                       const tuvo_cancel_token *token) {
  QOV_ASSERT(j->rj != nullptr);
  replay_ctx rc = {j, fn, ctx, token};
  // The wrapper adds the -EAGAIN retries and the cancel checks around fn.
  return ringj_replay(j->rj, replay_fn_wrapper, &rc);
}

void mds_journal_start_checkpointer(struct mds_journal *j, struct mds_cache *cache) {
  std::lock_guard<std::mutex> g(j->cp_mu);
  QOV_ASSERT(j->cp_cache == nullptr);
  QOV_ASSERT(j->rj != nullptr);
  j->cp_cache = cache;
  // cp_cache is set even when no checkpointer could be created, so create_checkpoint can fall back
  // to an inline checkpoint.
  j->cp = mds_journal_checkpointer_create(j, cache, j->interval_ms);
}

void mds_journal_stop_checkpointer(struct mds_journal *j) {
  std::lock_guard<std::mutex> g(j->cp_mu);
  mds_journal_checkpointer_destroy(j->cp);
  j->cp = nullptr;
  // Cleared so that the checkpointer can be started again.
  j->cp_cache = nullptr;
}

int mds_journal_create_checkpoint(struct mds_journal *j) {
  std::lock_guard<std::mutex> g(j->cp_mu);
  QOV_ASSERT(j->cp_cache != nullptr);
  if (j->cp) return mds_journal_checkpointer_create_checkpoint(j->cp);
  // No thread could be started: the caller's thread takes the checkpoint.
  return mds_journal_checkpoint(j, j->cp_cache, &j->inline_last_dropped);
}

void mds_journal_set_sleep_fn(struct mds_journal *j, mds_journal_sleep_fn fn, void *ctx) {
  // Replay reads these fields without a lock, so they are set while no replay runs.
  j->sleep_fn = fn;
  j->sleep_ctx = ctx;
}
