// Replication recovery of a data vDisk (see ds_repl_recovery.h).
#include "ds/ds_repl_recovery.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/tuvo_buffered_io.h"
#include "common/tuvo_cancel.h"
#include "common/tuvo_co_permit.h"
#include "common/tuvo_co_sleep.h"
#include "common/tuvo_ds_proto.h"
#include "common/tuvo_find_files.h"
#include "ds/ds_attrs.h"
#include "ds/ds_data_path.h"
#include "ds/ds_file.h"
#include "ds/ds_repl_queue.h"
#include "ds/ds_vdisk.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/file.h"
#include "qov_io/log.h"

namespace {

// Process-wide settings (ds_repl_recovery_init). Loop-owned.
struct settings {
  // Set by ds_repl_recovery_init; a run asserts it is no longer null.
  tuvo_co_permit_pool *permits = nullptr;
  uint32_t scan_threads = 1;
  // Read only when a recovery is created, to fix its threshold.
  uint32_t queue_percent = 50;
  // One recovery of the process compares at a time: the fingerprint set
  // of a large vDisk is big.
  qov_co_mutex compare_mu;
} g;

// An entry of the vDisk snapshot, native byte order.
struct snap_entry {
  uint64_t file_id;
  uint64_t fingerprint;
};
// No padding: entries are written and read as exactly 16 bytes each, which write_diff's stride
// depends on.
static_assert(sizeof(snap_entry) == 16);

// What a queued change of the recovery carries: mode, owner, size, used
// bytes and both times (with the inode and reference).
constexpr uint32_t kRecoveryAttrs =
    DS_ATTR_MODE | DS_ATTR_UID | DS_ATTR_GID | DS_ATTR_SIZE | DS_ATTR_USED | DS_ATTR_MTIME | DS_ATTR_CTIME;
static_assert(kRecoveryAttrs == 0x37a);

// Fingerprints loaded between two looks at the cancellation flag.
constexpr uint64_t kCancelCheckEvery = 131072;

// A temporary file of the run, closed with the object.
struct tmp_fd {
  int fd = -1;
  tmp_fd() = default;
  tmp_fd(const tmp_fd &) = delete;
  tmp_fd &operator=(const tmp_fd &) = delete;
  // Copying is deleted so the descriptor is closed exactly once.
  ~tmp_fd() {
    if (fd >= 0) qov_close(fd);
  }
};

// The calling coroutine's context mirrored into a flag that the scan
// threads and file-job threads can poll (a context is the loop's only).
class cancel_mirror {
 public:
  cancel_mirror() : ctrl_(tuvo_cancel_ctrl_create()), ctx_(qov_co_cctx()) {
    // The error code is ignored; any context error cancels the mirrored flag.
    waiter_.fn = [](qov_cctx_waiter *w, int) { tuvo_cancel_ctrl_cancel(static_cast<tuvo_cancel_ctrl *>(w->arg)); };
    waiter_.arg = ctrl_;
    // If registration fails the flag is cancelled at once, and ctx_ is cleared so the destructor
    // does not unregister a waiter that was never added.
    if (ctx_ && qov_cctx_register(ctx_, &waiter_) != 0) {
      tuvo_cancel_ctrl_cancel(ctrl_);
      ctx_ = nullptr;
    }
  }
  ~cancel_mirror() {
    // Unregistered before the control is destroyed, since the waiter's arg points at it.
    if (ctx_) qov_cctx_unregister(ctx_, &waiter_);
    tuvo_cancel_ctrl_destroy(ctrl_);
  }
  cancel_mirror(const cancel_mirror &) = delete;
  cancel_mirror &operator=(const cancel_mirror &) = delete;

  const tuvo_cancel_token *token() { return tuvo_cancel_ctrl_get_token(ctrl_); }
  bool cancelled() { return tuvo_cancel_token_is_cancelled(token()); }

 private:
  tuvo_cancel_ctrl *ctrl_;
  qov_cctx *ctx_;
  qov_cctx_waiter waiter_ = {};
};

// rc is a negative errno.
void log_err(const char *what, int rc) { qov_log(QOV_LOG_ERROR, "%s: %s (errno %d)", what, strerror(-rc), -rc); }

}  // namespace

struct ds_repl_recovery {
  // Fixed after creation.
  std::string data_path;
  ds_vdisk *v;
  ds_repl_queue *queue;
  uint32_t threshold;  // changes queued above which queueing pauses
  // Loop-owned.
  uint32_t refs = 1;  // (R1)
  bool running = false;
  qov_co_mutex mu;    // the snapshot's fields below, (R2)
  qov_co_cond cond;   // on mu: the end of the snapshot arrived
  uint64_t received = 0;  // R
  int mds_fd = -1;        // the snapshot's temporary file, once a piece came
  // Set once by the piece carrying eof and never cleared; from then on no piece may add bytes.
  bool eod = false;
};

namespace {

// ---- Step 1-3: the vDisk snapshot --------------------------------------------------

// One scan thread's output.
struct scan_out {
  tmp_fd file;
  buffered_writer w = {};
  bool has_writer = false;
  // Runs before the file member is destroyed, so the writer is finished while its descriptor is
  // still open; has_writer keeps it from finishing a writer that was never initialized.
  ~scan_out() {
    if (has_writer) buffered_writer_fini(&w);
  }
};

struct scan_ctx {
  // Indexed by the worker number, so each scan thread writes only its own file.
  std::vector<std::unique_ptr<scan_out>> out;
  const tuvo_cancel_token *token;
};

// Non-regular entries and files that cannot be stat'ed or whose name does not parse are skipped
// with 0, so one bad file does not end the scan; only cancellation or a write error stops it.
int scan_cb(const char *name, int type, uint64_t, const char *dir_path, int dir_fd, void *arg, uint32_t worker) {
  auto *c = static_cast<scan_ctx *>(arg);
  if (type != TUVO_FILE_TYPE_REG) return 0;
  if (tuvo_cancel_token_is_cancelled(c->token)) return -ECANCELED;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
    int rc = errno;
    qov_log(QOV_LOG_ERROR, "Failed to stat file %s/%s: %s (errno %d)", dir_path, name, strerror(rc), rc);
    return 0;
  }
  uint64_t id = 0;
  int rc = ds_vdisk_data_file_name2file_id(name, &id);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to parse file name %s/%s: %s (errno %d)", dir_path, name, strerror(-rc), -rc);
    return 0;
  }
  // The fingerprint covers modification and change times only, each with nanoseconds.
  ds_wire_time mtime = {uint64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec), 0};
  ds_wire_time ctime = {uint64_t(st.st_ctim.tv_sec), uint32_t(st.st_ctim.tv_nsec), 0};
  snap_entry e = {id, ds_recovery_fingerprint(&mtime, &ctime)};
  rc = buffered_writer_write_sync(&c->out[worker]->w, &e, sizeof e);
  if (rc < 0) log_err("Failed to write snapshot to file", rc);
  return rc;
}

// Appends the whole of `from` to `to` at *off through `buf`.
int copy_file(int from, int to, uint64_t *off, char *buf, const tuvo_cancel_token *token) {
  for (uint64_t in = 0;;) {
    if (tuvo_cancel_token_is_cancelled(token)) return -ECANCELED;
    ssize_t n = qov_pread_all(from, buf, DS_RECOVERY_BUF_SIZE, off_t(in));
    if (n <= 0) return int(n);
    ssize_t w = qov_pwrite_all(to, buf, size_t(n), off_t(*off));
    if (w < 0) return int(w);
    in += uint64_t(n);
    *off += uint64_t(n);
  }
}

}  // namespace

// Blocking; run off the loop. Each early return closes every temporary file through the
// destructors.
int ds_repl_recovery_snapshot_vdisk(const char *data_path, uint32_t nthreads, const tuvo_cancel_token *token,
                                    int *out_fd) {
  tmp_fd snap;
  snap.fd = qov_tmpfile(nullptr);
  if (snap.fd < 0) {
    log_err("Failed to open vDisk snapshot file", snap.fd);
    return snap.fd;
  }
  scan_ctx ctx;
  ctx.token = token;
  for (uint32_t i = 0; i < nthreads; i++) {
    auto out = std::make_unique<scan_out>();
    out->file.fd = qov_tmpfile(nullptr);
    if (out->file.fd < 0) {
      log_err("Failed to open output file for vDisk scan", out->file.fd);
      return out->file.fd;
    }
    buffered_writer_init(&out->w, out->file.fd, 0, DS_RECOVERY_BUF_SIZE);
    out->has_writer = true;
    ctx.out.push_back(std::move(out));
  }
  int rc = tuvo_find_files(data_path, nthreads, scan_cb, &ctx);
  if (rc < 0) {
    log_err("Failed to scan vDisk filesystem", rc);
    return rc;
  }
  std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(DS_RECOVERY_BUF_SIZE)), free);
  if (!buf) {
    log_err("Failed to allocate buffer for vDisk snapshot", -ENOMEM);
    return -ENOMEM;
  }
  uint64_t off = 0;
  for (auto &out : ctx.out) {
    // copy_file reads the file with pread, which does not see bytes still in the writer's buffer.
    rc = buffered_writer_flush_sync(&out->w);
    if (rc < 0) {
      log_err("Failed to flush output file", rc);
      return rc;
    }
    rc = copy_file(out->file.fd, snap.fd, &off, buf.get(), token);
    if (rc < 0) {
      if (rc != -ECANCELED) log_err("Failed to copy output file to vDisk snapshot", rc);
      return rc;
    }
  }
  *out_fd = std::exchange(snap.fd, -1);
  return 0;
}

namespace {


int co_snapshot_vdisk(ds_repl_recovery *r, cancel_mirror *cancel, tmp_fd *snap) {
  qov_log(QOV_LOG_INFO, "Replication recovery: creating vDisk snapshot");
  // The permit bounds how many scans the process runs at once; it is held only around the off-loop
  // work and released whatever the result.
  int rc = tuvo_co_permit_pool_acquire_cancelable(g.permits);
  if (rc < 0) return rc;
  uint32_t nthreads = g.scan_threads;
  const tuvo_cancel_token *token = cancel->token();
  // snap->fd is set from the other thread, only on success.
  rc = qov_co_off_loop([&] { return ds_repl_recovery_snapshot_vdisk(r->data_path.c_str(), nthreads, token, &snap->fd); });
  tuvo_co_permit_pool_release(g.permits);
  if (rc == 0) qov_log(QOV_LOG_INFO, "Replication recovery: vDisk snapshot created");
  return rc;
}

// ---- Step 4: the metadata server's snapshot ----------------------------------------------

int co_wait_for_mds_snapshot(ds_repl_recovery *r) {
  qov_log(QOV_LOG_INFO, "Replication recovery: waiting for MDS snapshot");
  // Returns at once if the wait is cancelled; otherwise the loop ends when eod is set or a wait
  // fails.
  int rc = qov_co_mutex_lock_cancellable(&r->mu);
  if (rc < 0) return rc;
  while (!r->eod && rc == 0) rc = qov_co_cond_wait_cancellable(&r->cond, nullptr);
  // (R2): no piece waits on the run from here on.
  qov_co_mutex_unlock(&r->mu);
  if (rc < 0) return rc;
  qov_log(QOV_LOG_INFO, "Replication recovery: MDS snapshot received");
  return 0;
}

// ---- Steps 5-8: comparison -------------------------------------------------------------

// Checks the snapshot's header; 0 with *fp_off where the fingerprints
// start. On a file-job thread.
int read_mds_header(int fd, uint64_t vdisk_id, uint64_t *fp_off) {
  uint8_t h[DS_RECOVERY_HEADER_SIZE];
  // A short read, including this case, gives -EINVAL below.
  ssize_t n = fd < 0 ? 0 : qov_pread_all(fd, h, sizeof h, 0);  // no piece held a byte: no file
  if (n < 0) {
    log_err("Failed to read MDS snapshot", int(n));
    return int(n);
  }
  if (size_t(n) < sizeof h) {
    qov_log(QOV_LOG_ERROR, "Failed to read MDS snapshot: no header (file is %d bytes)", int(n));
    return -EINVAL;
  }
  ds_recovery_header hdr;
  if (ds_recovery_header_decode(h, sizeof h, &hdr) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to read MDS snapshot: invalid CRC32 in the header");
    return -EINVAL;
  }
  if (hdr.vdisk_id != vdisk_id) {
    qov_log(QOV_LOG_ERROR, "Failed to read MDS snapshot: vDisk ID mismatch (expected %016" PRIx64 ", got %016" PRIx64
            ")", vdisk_id, hdr.vdisk_id);
    return -EINVAL;
  }
  *fp_off = hdr.hdr_len;
  return 0;
}

// The snapshot's fingerprints from `off` to the end (a partial value at
// the end is ignored). On a file-job thread.
int load_fingerprints(int fd, uint64_t off, cancel_mirror *cancel, std::unordered_set<uint64_t> *set) {
  struct stat st;
  if (fstat(fd, &st) < 0) {
    int rc = -errno;
    log_err("Failed to access MDS snapshot file", rc);
    return rc;
  }
  uint64_t size = uint64_t(st.st_size);
  // Each value is 8 bytes, so the file size over 8 bounds the count and avoids rehashing while
  // loading.
  set->reserve(size / 8);
  buffered_reader rd;
  buffered_reader_init(&rd, fd, off, DS_RECOVERY_BUF_SIZE);
  int rc = 0;
  uint64_t n = 0;
  for (;; n++) {
    if (n % kCancelCheckEvery == 0 && cancel->cancelled()) {
      rc = -ECANCELED;
      break;
    }
    const void *p = nullptr;
    size_t got = 0;
    rc = buffered_reader_read_sync(&rd, sizeof(uint64_t), &p, &got);
    if (rc < 0) log_err("Failed to read MDS snapshot file", rc);
    // A read with fewer than 8 bytes is the end of the file and leaves rc at 0.
    if (rc < 0 || got < sizeof(uint64_t)) break;
    uint64_t fp;
    memcpy(&fp, p, sizeof fp);
    // Values in the file are little-endian; converted to host order to match the natively computed
    // fingerprints they are compared with.
    set->insert(le64toh(fp));
  }
  buffered_reader_fini(&rd);
  // n counts values read, duplicates included, so it may exceed the set's size.
  if (rc == 0) qov_log(QOV_LOG_INFO, "Loaded %" PRIu64 " fingerprints from MDS snapshot", n);
  return rc;
}

// The ids of `snap` whose fingerprints `set` lacks, into `diff`. On a
// file-job thread.
int write_diff(int snap, const std::unordered_set<uint64_t> &set, cancel_mirror *cancel, int diff) {
  std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(DS_RECOVERY_BUF_SIZE)), free);
  if (!buf) return -ENOMEM;
  buffered_writer w;
  buffered_writer_init(&w, diff, 0, DS_RECOVERY_BUF_SIZE);
  uint64_t found = 0, differ = 0, off = 0;
  int rc = 0;
  for (;;) {
    ssize_t n = qov_pread_all(snap, buf.get(), DS_RECOVERY_BUF_SIZE, off_t(off));
    if (n < 0) {
      rc = int(n);
      log_err("Failed to read MDS snapshot file", rc);
      break;
    }
    if (n == 0) break;
    QOV_ASSERT(n % sizeof(snap_entry) == 0);  // our own file, written whole
    off += uint64_t(n);
    for (ssize_t i = 0; i < n && rc == 0; i += sizeof(snap_entry)) {
      snap_entry e;
      memcpy(&e, buf.get() + i, sizeof e);
      found++;
      // E.g. entry {id 12, fingerprint X}: if X is absent from the set, 12 goes to the diff file.
      if (set.count(e.fingerprint)) continue;
      differ++;
      rc = buffered_writer_write_sync(&w, &e.file_id, sizeof e.file_id);
      if (rc < 0) log_err("Failed to write diff file", rc);
    }
    // Cancellation is checked once per buffer.
    if (rc == 0 && cancel->cancelled()) rc = -ECANCELED;
    if (rc < 0) break;
  }
  if (rc == 0) {
    rc = buffered_writer_flush_sync(&w);
    if (rc < 0) log_err("Failed to flush diff file", rc);
  }
  buffered_writer_fini(&w);
  if (rc == 0)
    qov_log(QOV_LOG_INFO, "Found %" PRIu64 " file(s) in vDisk snapshot, %" PRIu64 " inconsistent file(s)", found,
            differ);
  return rc;
}

int co_compare(ds_repl_recovery *r, cancel_mirror *cancel, int snap, tmp_fd *diff) {
  qov_log(QOV_LOG_INFO, "Replication recovery: comparing snapshots");
  // Serializes with every other recovery of the process before the set is built.
  int rc = qov_co_mutex_lock_cancellable(&g.compare_mu);
  if (rc < 0) return rc;
  uint64_t vdisk_id = r->v->id;
  // Read after eod, when process_mds_snapshot writes nothing more.
  int mds_fd = r->mds_fd;  // written no more (R2)
  rc = qov_co_off_loop([&] {
    diff->fd = qov_tmpfile(nullptr);
    if (diff->fd < 0) {
      log_err("Failed to open snapshot diff file", diff->fd);
      return diff->fd;
    }
    uint64_t fp_off = 0;
    int r2 = read_mds_header(mds_fd, vdisk_id, &fp_off);
    std::unordered_set<uint64_t> set;
    if (r2 == 0) r2 = load_fingerprints(mds_fd, fp_off, cancel, &set);
    if (r2 == 0) r2 = write_diff(snap, set, cancel, diff->fd);
    return r2;  // the set goes here, before the mutex
  });
  qov_co_mutex_unlock(&g.compare_mu);
  return rc;
}

// ---- Step 9: queueing ------------------------------------------------------------------

// Queues the full change of one file: 0 (also for a file gone since the
// scan), or the error that ends the run.
int co_queue_file(ds_repl_recovery *r, uint64_t id) {
  uint32_t slot = 0;
  for (;;) {
    // Pauses while the queue is above its threshold; e.g. limit 1000 at 50 percent pauses while
    // more than 500 changes wait.
    while (ds_repl_queue_len(r->queue) > r->threshold) {
      // A sleep that runs out returns -ETIMEDOUT; anything else, such as cancellation, ends the
      // run.
      int rc = tuvo_co_cancelable_sleep(DS_RECOVERY_QUEUE_PAUSE_MS);
      if (rc != -ETIMEDOUT) return rc;
    }
    int rc = ds_repl_queue_reserve_slot(r->queue, &slot);
    if (rc == 0) break;
    // Only a full queue or pool is retried; -EBUSY from a closed queue ends the run.
    if (rc != -ENOSPC) return rc;
    rc = tuvo_co_cancelable_sleep(DS_RECOVERY_QUEUE_PAUSE_MS);
    if (rc != -ETIMEDOUT) return rc;
  }
  ds_file *f = nullptr;
  int rc = ds_vdisk_co_get_data_file(r->v, id, &f);
  // From here on every failure cancels the reserved slot, so it goes back to the pool.
  if (rc < 0) {
    ds_repl_queue_cancel_slot(r->queue, slot);
    return rc == -ENOENT ? 0 : rc;  // removed since the scan
  }
  qov_log(QOV_LOG_DEBUG, "Replicating file with ID: %" PRIu64, id);
  ds_replicated_change change;
  rc = ds_file_co_get_replicated_change(f, ds_get_replicated_attrs_mask(kRecoveryAttrs), &change);
  // Released before rc is checked, so both paths give the file back.
  ds_vdisk_co_put_data_file(r->v, f);
  if (rc < 0) {
    ds_repl_queue_cancel_slot(r->queue, slot);
    return rc;
  }
  ds_repl_queue_add_change(r->queue, slot, &change);
  return 0;
}

int co_queue_diff(ds_repl_recovery *r, int diff) {
  qov_log(QOV_LOG_INFO, "Replication recovery: adding inconsistent files to replication queue");
  std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(DS_RECOVERY_BUF_SIZE)), free);
  if (!buf) return -ENOMEM;
  for (uint64_t off = 0;;) {
    ssize_t n = qov_co_pread_all(diff, buf.get(), DS_RECOVERY_BUF_SIZE, off_t(off));
    if (n < 0) {
      log_err("Failed to read diff file", int(n));
      return int(n);
    }
    if (n == 0) return 0;
    off += uint64_t(n);
    // Ids are 8 bytes each, in native order as write_diff wrote them.
    for (ssize_t i = 0; i + 8 <= n; i += 8) {
      uint64_t id;
      memcpy(&id, buf.get() + i, sizeof id);
      int rc = co_queue_file(r, id);
      if (rc < 0) return rc;
    }
  }
}

}  // namespace

// Must run before any recovery runs; always returns 0.
int ds_repl_recovery_init(tuvo_co_permit_pool *permits) {
  g.permits = permits;
  g.scan_threads = tuvo_get_recommended_fs_scan_nthreads();
  g.queue_percent = 50;
  qov_co_mutex_init(&g.compare_mu);
  return 0;
}

void ds_repl_recovery_fini(void) {}

void ds_repl_recovery_set_fs_scan_nthreads(uint32_t n) { g.scan_threads = n; }

// Affects only recoveries created after the call.
void ds_repl_recovery_set_queue_max_usage_percent(uint32_t percent) { g.queue_percent = percent; }

ds_repl_recovery *ds_repl_recovery_create(const char *data_path, ds_vdisk *v, ds_repl_queue *queue) {
  auto *r = new (std::nothrow) ds_repl_recovery;
  if (!r) return nullptr;
  r->data_path = data_path;
  r->v = v;
  r->queue = queue;
  // The product is taken in 64 bits so a large limit times the percent does not overflow; e.g.
  // limit 200 at 50 percent gives 100.
  r->threshold = uint32_t(uint64_t(ds_repl_queue_len_limit(queue)) * g.queue_percent / 100);
  qov_co_mutex_init(&r->mu);
  qov_co_cond_init(&r->cond, &r->mu);
  return r;
}

void ds_repl_recovery_get(ds_repl_recovery *r) { r->refs++; }

// The last put closes the received snapshot file and frees the object; a run must not be in
// progress.
void ds_repl_recovery_put(ds_repl_recovery *r) {
  QOV_ASSERT(r->refs > 0);
  if (--r->refs > 0) return;
  QOV_ASSERT(!r->running);
  if (r->mds_fd >= 0) qov_close(r->mds_fd);
  qov_co_cond_fini(&r->cond);
  qov_co_mutex_fini(&r->mu);
  delete r;
}

// Steps run in order, each only when the one before succeeded. The local files are closed on
// return, and the mirror follows the caller's context for the whole run.
int ds_repl_recovery_co_run(ds_repl_recovery *r) {
  QOV_ASSERT(!r->running && g.permits);
  r->running = true;
  cancel_mirror cancel;
  tmp_fd snap, diff;
  int rc = co_snapshot_vdisk(r, &cancel, &snap);
  if (rc == 0) rc = co_wait_for_mds_snapshot(r);
  if (rc == 0) rc = co_compare(r, &cancel, snap.fd, &diff);
  if (rc == 0) rc = co_queue_diff(r, diff.fd);
  // Cleared on every outcome, errors included.
  r->running = false;
  qov_log(QOV_LOG_INFO, "Replication recovery: completed with rc=%d", rc);
  return rc;
}

// Pieces must continue the received bytes without a gap.
int ds_repl_recovery_co_process_mds_snapshot(ds_repl_recovery *r, uint64_t offset, const void *data, uint32_t size,
                                            bool eof) {
  qov_co_mutex_lock(&r->mu);
  int rc = 0;
  // The piece may overlap what was received; the cases below check it against R.
  const uint64_t got = r->received, end = offset + size;
  if (offset > got) {
    qov_log(QOV_LOG_ERROR, "MDS snapshot data from the future: offset=%" PRIu64 ", expected=%" PRIu64, offset, got);
    rc = -EINVAL;
  } else if (end < got) {
    qov_log(QOV_LOG_ERROR, "MDS snapshot data from the past: offset=%" PRIu64 " (size=%u), expected=%" PRIu64, offset,
            size, got);
    rc = -EINVAL;
  } else if (end > got && r->eod) {
    qov_log(QOV_LOG_ERROR, "Cannot process more MDS snapshot data after EOF");
    rc = -EINVAL;
  } else if (end > got) {
    if (r->mds_fd < 0) {
      // Created lazily, so a snapshot that brings no bytes leaves mds_fd at -1.
      r->mds_fd = qov_co_tmpfile(nullptr);
      if (r->mds_fd < 0) {
        rc = r->mds_fd;
        log_err("Failed to open MDS snapshot file", rc);
      }
    }
    if (rc == 0) {
      // Only the bytes past R: an overlapping piece repeats the rest.
      const uint8_t *p = static_cast<const uint8_t *>(data) + (got - offset);
      ssize_t n = qov_co_pwrite_all(r->mds_fd, p, size_t(end - got), off_t(got));
      if (n < 0) {
        rc = int(n);
        log_err("Failed to write MDS snapshot data to file", rc);
      } else {
        QOV_ASSERT(uint64_t(n) == end - got);
        r->received = end;
      }
    }
  }
  // eof is taken only from a piece that was accepted, even one that added no bytes, and wakes the
  // run once.
  if (rc == 0 && eof && !r->eod) {
    r->eod = true;
    qov_co_cond_signal(&r->cond);
  }
  qov_co_mutex_unlock(&r->mu);
  return rc;
}
