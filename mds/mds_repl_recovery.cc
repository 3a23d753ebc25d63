/*
 * Shares one fingerprint snapshot per volume among the recovery runs of its data vDisks, then
 * streams each vDisk's part to its data server. The first run to find no entry for its volume
 * registers one and builds it. Building holds a permit and runs write_snapshot off the loop, where
 * the parallel tree scan stages fingerprints per thread and vDisk index before appending them
 * under a lock to that index's writer. Other runs for the same volume wait on the condition until
 * the builder marks the snapshot ready or removes it after a failure. After sending, a run drops
 * its user count and makes one collection pass; the timer spawns at most one collection coroutine
 * at a time, and gc_done lets fini wait for it.
 */
#include "mds/mds_repl_recovery.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/tuvo_buffered_io.h"
#include "common/tuvo_co_permit.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_find_files.h"
#include "mds/attrs.h"
#include "mds/ds_tracker.h"
#include "mds/vdisk_list.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_io/time.h"

namespace {

// An entry sits in g.registry from the start of its build. ready is set only once every file is
// written. users is nonzero from co_get_snapshot until the decrement in mds_repl_recovery_co_run,
// and collection passes over the entry while it is.
struct vol_snapshot {
  uint64_t volume_id = 0;
  int users = 0;          // recoveries sending from it
  uint64_t ready_ms = 0;  // when it became ready
  bool ready = false;
  // Indexed like v->vdisks->ids and closed only by vol_snapshot_co_destroy.
  std::vector<int> fds;   // one temporary file per data vDisk index
};

struct recovery_module {
  qov_process *loop = nullptr;
  tuvo_co_permit_pool *permits = nullptr;
  uint32_t nthreads = 0;  // 0: the recommended number
  uint32_t ttl_ms = MDS_REPL_SNAPSHOT_TTL_MS;
  uint32_t chunk = MDS_REPL_RECOVERY_CHUNK;
  qov_co_mutex mutex;
  qov_co_cond cond;  // a snapshot became ready or went away
  // Guarded by mutex.
  std::unordered_map<uint64_t, vol_snapshot *> registry;
  qov_timer gc_timer{};
  // Counts timer-spawned collection coroutines, which on_gc_timer keeps at 0 or 1; a co_run_gc
  // call made by a recovery is not counted.
  int gc_running = 0;
  qov_co_event gc_done;  // set while no collection runs
};

recovery_module g;

constexpr size_t kWriteBuffer = 1048576;

// Monotonic time, so a wall-clock jump neither expires a snapshot early nor keeps it late.
uint64_t now_ms() { return qov_time_mono_us() / 1000; }

// Leaves the registry alone: callers erase the entry first, under g.mutex.
void vol_snapshot_co_destroy(vol_snapshot *s) {
  for (int fd : s->fds) qov_co_close(fd);
  delete s;
}

// ---- Building -------------------------------------------------------------------------

// One writer per vDisk index, shared by the scan threads.
struct snapshot_writer {
  buffered_writer w{};
  // A thread mutex rather than the coroutine mutex, because the scan threads run off the loop.
  std::mutex mutex;
};

// Fingerprints a scan thread gathers for one vDisk before it writes them
// to the shared writer: one lock a batch, not one a file.
constexpr size_t kStage = 8192;

struct scan_state {
  const std::vector<uint64_t> *vdisks;
  std::unique_ptr<snapshot_writer[]> writers;
  // [scan thread][vDisk index]: fingerprints not written yet; each thread
  // touches its own.
  std::vector<std::vector<std::vector<uint64_t>>> stage;
  // Stored on the loop thread by on_build_cancelled and read by the scan threads; once nonzero,
  // scan_cb returns it for every later regular file.
  std::atomic<int> cancelled{0};  // the building coroutine's error
};

int append(snapshot_writer &sw, const void *data, size_t len) {
  std::lock_guard<std::mutex> l(sw.mutex);
  int rc = buffered_writer_write_sync(&sw.w, data, len);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to write snapshot file: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

// The stage is cleared even when the write fails, so a failed batch is not retried; only rc
// carries the failure.
int append_stage(snapshot_writer &sw, std::vector<uint64_t> &stage) {
  int rc = stage.empty() ? 0 : append(sw, stage.data(), stage.size() * sizeof(uint64_t));
  stage.clear();
  return rc;
}

// Called on the scan threads for every entry of the tree.
int scan_cb(const char *name, int type, uint64_t ino, const char *, int dir_fd, void *ctx, uint32_t worker) {
  auto *st = static_cast<scan_state *>(ctx);
  if (type != TUVO_FILE_TYPE_REG) return 0;
  if (int err = st->cancelled.load()) return err;
  mds_fingerprint_attrs fp;
  int rc = attrs_read_fingerprint_attrs(name, dir_fd, &fp);
  if (rc < 0) return rc;
  uint16_t count = uint16_t(st->vdisks->size());
  uint16_t idx = fp.has_vdisk ? fp.vdisk_index : pick_vdisk(ino, count);
  if (idx >= count) {
    qov_log(QOV_LOG_WARN, "File %lu names vDisk index %u of %u, left out of the snapshot", (unsigned long)ino, idx,
            count);
    return 0;
  }
  ds_wire_time mtime{fp.mtime_sec, uint32_t(fp.mtime_nsec), 0}, ctime{fp.ctime_sec, uint32_t(fp.ctime_nsec), 0};
  std::vector<uint64_t> &stage = st->stage[worker][idx];
  stage.push_back(ds_recovery_fingerprint(&mtime, &ctime));
  // Appends once a stage holds kStage fingerprints (64 KiB), keeping the writer lock rare.
  return stage.size() < kStage ? 0 : append_stage(st->writers[idx], stage);
}

void on_build_cancelled(qov_cctx_waiter *w, int err) { static_cast<scan_state *>(w->arg)->cancelled.store(err); }

// The headers, the scan and the flushes, on a file-job thread.
int write_snapshot(tuvo_volume *v, vol_snapshot *s, scan_state *st) {
  size_t n = st->vdisks->size();
  for (size_t i = 0; i < n; i++) buffered_writer_init(&st->writers[i].w, s->fds[i], 0, kWriteBuffer);
  int rc = 0;
  for (size_t i = 0; i < n && rc == 0; i++) {
    uint8_t hdr[DS_RECOVERY_HEADER_SIZE];
    ds_recovery_header_encode((*st->vdisks)[i], hdr);
    rc = append(st->writers[i], hdr, sizeof hdr);
  }
  // The tree by its descriptor: no path of the volume is built or followed.
  char root[64];
  snprintf(root, sizeof root, "/proc/self/fd/%d", v->tree_fd);
  uint32_t threads = g.nthreads ? g.nthreads : tuvo_get_recommended_fs_scan_nthreads();
  // scan_cb indexes stage by its worker number, so this sizing must happen before the scan starts.
  st->stage.assign(threads, std::vector<std::vector<uint64_t>>(n));
  if (rc == 0) rc = tuvo_find_files(root, threads, scan_cb, st);
  // Flushes the remainders, each smaller than kStage, left in every thread's stages after the
  // scan.
  for (uint32_t t = 0; t < threads && rc == 0; t++)
    for (size_t i = 0; i < n && rc == 0; i++) rc = append_stage(st->writers[i], st->stage[t][i]);
  for (size_t i = 0; i < n && rc == 0; i++) {
    rc = buffered_writer_flush_sync(&st->writers[i].w);
    if (rc < 0) qov_log(QOV_LOG_ERROR, "Failed to write snapshot file: %s (errno %d)", strerror(-rc), -rc);
  }
  for (size_t i = 0; i < n; i++) buffered_writer_fini(&st->writers[i].w);
  return rc;
}

// The waiter turns a cancellation of this coroutine during the off-loop build into st.cancelled.
// If registration itself fails, its error is stored at once, so the scan stops at the first
// regular file.
int co_make_snapshot(tuvo_volume *v, vol_snapshot *s) {
  int rc = tuvo_co_permit_pool_acquire_cancelable(g.permits);
  if (rc < 0) return rc;
  scan_state st;
  st.vdisks = &v->vdisks->ids;
  st.writers.reset(new snapshot_writer[st.vdisks->size()]);
  qov_cctx_waiter w{on_build_cancelled, &st, nullptr, nullptr};
  qov_cctx *ctx = qov_co_cctx();
  int err = ctx ? qov_cctx_register(ctx, &w) : 0;
  if (err) st.cancelled.store(err);
  rc = qov_co_off_loop([&] { return write_snapshot(v, s, &st); });
  // Only a waiter that was registered is unregistered.
  if (ctx && !err) qov_cctx_unregister(ctx, &w);
  tuvo_co_permit_pool_release(g.permits);
  return rc;
}

// ---- Sending ----------------------------------------------------------------------------

int co_send_recovery_data(tuvo_volume *v, uint32_t idx, uint64_t vdisk_id, uint32_t ticket, uint64_t off,
                          const void *data, uint32_t size, bool eod) {
  ds_call call;
  ds_call_target t{};
  t.kind = DS_TARGET_VDISK;
  t.vdisk_index = uint16_t(idx);
  ds_call_init(&call, v->ds_client, DS_RETRY_FOREVER, &t);
  ds_repl_recovery_async(&call, vdisk_id, ticket, off, data, size, eod);
  ds_call_wait_for_result(&call);
  int rc = call.state == DS_CALL_FAILED ? -ds_call2posix_error(&call.result) : 0;
  ds_call_fini(&call);
  return rc;
}

// The size comes from one fstat, and eod marks the chunk whose end reaches it. Example: 40 bytes
// with chunk 32 gives (off 0, 32, not eod) then (off 32, 8, eod), and the next read returns 0.
// Every file holds at least its 16-byte header.
int co_send_snapshot(tuvo_volume *v, int fd, uint32_t idx, uint64_t vdisk_id, uint32_t ticket) {
  struct stat st;
  int rc = qov_co_off_loop([&] { return fstat(fd, &st) == 0 ? 0 : -errno; });
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to get file size: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[g.chunk]);
  qov_cctx *ctx = qov_co_cctx();
  for (uint64_t off = 0;;) {
    // Cancellation is checked only between chunks; a call already issued runs to its result.
    if (int err = ctx ? qov_cctx_err(ctx) : 0) return err;
    ssize_t n = qov_co_pread_all(fd, buf.get(), g.chunk, off_t(off));
    if (n < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to read snapshot file: %s (errno %d)", strerror(int(-n)), int(-n));
      return int(n);
    }
    if (n == 0) return 0;
    bool eod = off + uint64_t(n) >= uint64_t(st.st_size);
    rc = co_send_recovery_data(v, idx, vdisk_id, ticket, off, buf.get(), uint32_t(n), eod);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to send recovery data: %s (errno %d)", strerror(-rc), -rc);
      return rc;
    }
    off += uint64_t(n);
  }
}

// ---- Garbage collection ----------------------------------------------------------------------

// Removes at most one snapshot that has been ready longer than its time
// and has no users; arms the timer for the next expiry (or at once after
// a removal, for the rest).
void co_run_gc() {
  qov_co_mutex_lock(&g.mutex);
  uint64_t now = now_ms(), earliest = UINT64_MAX;
  bool removed = false;
  for (auto it = g.registry.begin(); it != g.registry.end(); ++it) {
    vol_snapshot *s = it->second;
    if (!s->ready || s->users > 0) continue;
    uint64_t expiry = s->ready_ms + g.ttl_ms;
    if (expiry <= now) {
      qov_log(QOV_LOG_INFO, "Removing outdated snapshot of volume %016lx", (unsigned long)s->volume_id);
      // The erase invalidates it, so the break that follows is required.
      g.registry.erase(it);
      vol_snapshot_co_destroy(s);
      removed = true;
      break;
    }
    earliest = std::min(earliest, expiry);
  }
  if (removed)
    mod_timer(&g.gc_timer, 0);
  else if (earliest != UINT64_MAX)
    mod_timer(&g.gc_timer, uint32_t(std::min<uint64_t>(earliest - now, UINT32_MAX)));
  qov_co_mutex_unlock(&g.mutex);
}

int gc_co(void *) {
  co_run_gc();
  if (--g.gc_running == 0) qov_co_event_set(&g.gc_done);
  return 0;
}

void on_gc_timer(void *) {
  // Skips a tick while a collection runs. The event is reset before the spawn, and a failed spawn
  // undoes both the count and the reset.
  if (g.gc_running > 0) return;
  g.gc_running++;
  qov_co_event_reset(&g.gc_done);
  if (qov_co_spawn(g.loop, gc_co, nullptr, nullptr) < 0 && --g.gc_running == 0) qov_co_event_set(&g.gc_done);
}

// A snapshot of `v` with one temporary file per data vDisk, or NULL with
// *rc (logged).
vol_snapshot *make_snapshot(tuvo_volume *v, int *rc) {
  auto *s = new vol_snapshot;
  s->volume_id = v->id;
  for (size_t i = 0; i < v->vdisks->ids.size(); i++) {
    int fd = qov_co_tmpfile(nullptr);
    if (fd < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to create temp. file: %s (errno %d)", strerror(-fd), -fd);
      *rc = fd;
      vol_snapshot_co_destroy(s);
      return nullptr;
    }
    s->fds.push_back(fd);
  }
  return s;
}

// The ready snapshot of `v`, built here or by another recovery, with this
// recovery counted as its user. 0, or -errno.
int co_get_snapshot(tuvo_volume *v, vol_snapshot **out) {
  qov_co_mutex_lock(&g.mutex);
  for (;;) {
    auto it = g.registry.find(v->id);
    if (it == g.registry.end()) {
      qov_log(QOV_LOG_INFO, "Creating snapshot for volume %016lx", (unsigned long)v->id);
      int rc = 0;
      vol_snapshot *s = make_snapshot(v, &rc);
      if (!s) {
        qov_co_mutex_unlock(&g.mutex);
        return rc;
      }
      g.registry[v->id] = s;
      qov_co_mutex_unlock(&g.mutex);
      rc = co_make_snapshot(v, s);
      qov_co_mutex_lock(&g.mutex);
      if (rc < 0) {
        g.registry.erase(v->id);
        vol_snapshot_co_destroy(s);
        qov_co_cond_broadcast(&g.cond);
        qov_co_mutex_unlock(&g.mutex);
        return rc;
      }
      s->ready = true;
      s->ready_ms = now_ms();
      qov_co_cond_broadcast(&g.cond);
      continue;
    }
    if (it->second->ready) {
      it->second->users++;
      *out = it->second;
      qov_co_mutex_unlock(&g.mutex);
      return 0;
    }
    qov_log(QOV_LOG_INFO, "Waiting for snapshot for volume %016lx to be ready", (unsigned long)v->id);
    int rc = qov_co_cond_wait_cancellable(&g.cond, nullptr);
    if (rc < 0) {
      qov_co_mutex_unlock(&g.mutex);
      return rc;
    }
  }
}

}  // namespace

// gc_done starts set, so fini waits for nothing if no collection ever ran.
void mds_repl_recovery_init(tuvo_co_permit_pool *permits) {
  g.loop = qov_current_process();
  QOV_ASSERT(g.loop);
  g.permits = permits;
  qov_co_mutex_init(&g.mutex);
  qov_co_cond_init(&g.cond, &g.mutex);
  qov_co_event_init(&g.gc_done);
  qov_co_event_set(&g.gc_done);
  init_timer(&g.gc_timer, g.loop, on_gc_timer, nullptr);
}

void mds_repl_recovery_set_fs_scan_nthreads(uint32_t n) { g.nthreads = n; }

void mds_repl_recovery_set_ttl(uint32_t ms) { g.ttl_ms = ms; }

void mds_repl_recovery_set_chunk(uint32_t bytes) { g.chunk = bytes; }

// vdisk_id must be one of v's vDisks (asserted). users is decremented whatever the send returns,
// and the collection pass that follows removes the snapshot at once when the ttl is 0.
int mds_repl_recovery_co_run(tuvo_volume *v, uint64_t vdisk_id, uint32_t ticket) {
  qov_log(QOV_LOG_INFO, "Starting recovery for vDisk %016lx from volume %016lx with ticket %u",
          (unsigned long)vdisk_id, (unsigned long)v->id, ticket);
  vol_snapshot *s = nullptr;
  int rc = co_get_snapshot(v, &s);
  if (rc < 0) return rc;
  qov_log(QOV_LOG_INFO, "Sending recovery snapshot for vDisk %016lx from volume %016lx with ticket %u",
          (unsigned long)vdisk_id, (unsigned long)v->id, ticket);
  int idx = tuvo_vdisk_list_index(v->vdisks, vdisk_id);
  QOV_ASSERT(idx >= 0);
  rc = co_send_snapshot(v, s->fds[size_t(idx)], uint32_t(idx), vdisk_id, ticket);
  qov_co_mutex_lock(&g.mutex);
  s->users--;
  qov_co_mutex_unlock(&g.mutex);
  co_run_gc();
  return rc;
}

// The timer is deleted first so that no new collection spawns while the running one is awaited.
// Every recovery must have ended (asserted through users). The tunables go back to their defaults.
void mds_repl_recovery_co_fini(void) {
  del_timer_sync(&g.gc_timer);
  qov_co_event_wait(&g.gc_done);
  QOV_ASSERT(g.gc_running == 0);
  for (auto &[id, s] : g.registry) {
    QOV_ASSERT(s->users == 0);
    vol_snapshot_co_destroy(s);
  }
  g.registry.clear();
  qov_co_cond_fini(&g.cond);
  qov_co_mutex_fini(&g.mutex);
  qov_co_event_fini(&g.gc_done);
  g.ttl_ms = MDS_REPL_SNAPSHOT_TTL_MS;
  g.chunk = MDS_REPL_RECOVERY_CHUNK;
  g.nthreads = 0;
}
