// Backup file writer (see qov_stor_backup.h).
#include "stor/qov_stor_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/filejob.h"
#include "qov_io/log.h"
#include "qov_io/lz4.h"
#include "stor/qov_cache_map.h"

namespace {

// Caps a cold or initial buffer at this many pages of encoded records; buffer_put ships the buffer
// before a new record would go past it.
constexpr uint32_t kBufPages = 512;         // a record buffer: 2 MiB of pages
// Also caps the records per buffer, so an appended buffer fits one pwritev; write_hot starts a new
// write when a run reaches it.
constexpr uint32_t kMaxIov = 1024;          // pieces of one gathered write
// Passed to qov_cache_map_init as the size of the map from block id to page location.
constexpr uint64_t kMapEntries = 0x2000C0;  // the location map's size
// Acceleration argument of LZ4_compress_fast: higher values trade compression ratio for speed.
constexpr uint32_t kAccel = 25;

long sys_pwritev(int fd, const iovec *iov, int n, long off) { return pwritev(fd, iov, n, off); }
int sys_fsync(int fd) { return fsync(fd); }
const qov_stor_backup_io kSysIo = {sys_pwritev, sys_fsync};
// New backups copy this pointer in alloc_backup, so qov_stor_backup_set_io affects only backups
// allocated afterwards.
std::atomic<const qov_stor_backup_io *> g_io{&kSysIo};

// The helpers store fields at unaligned offsets through memcpy, in host byte order.
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// One record in the file's page format: its pages back to back.
struct record {
  uint64_t id;
  std::vector<uint8_t> pages;
  // pages always holds whole pages, so the division is exact.
  uint32_t npages() const { return uint32_t(pages.size() / QOV_STOR_BKUP_PAGE); }
};

// The block compressed into the pages of a record (flags: its kind).
record encode(const void *image, uint32_t len, uint64_t id, uint64_t gen, uint64_t serial, uint8_t kind) {
  QOV_ASSERT(len > 0 && len % QOV_STOR_BKUP_PAGE == 0);
  // LZ4_compressBound is the worst-case output size, so the buffer is large enough for any input
  // of len bytes.
  const size_t zcap = size_t(LZ4_compressBound(int(len)));
  std::vector<char> z(zcap);
  int c = LZ4_compress_fast(static_cast<const char *>(image), z.data(), int(len), int(z.size()), kAccel);
  QOV_ASSERT(c > 0);
  // Pages needed for c compressed bytes, rounded up: with c equal to two and a half page data
  // areas, n is 3.
  uint32_t n = (uint32_t(c) + QOV_STOR_BKUP_PAGE_DATA - 1) / QOV_STOR_BKUP_PAGE_DATA;
  record r{id, std::vector<uint8_t>(size_t(n) * QOV_STOR_BKUP_PAGE, 0)};
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *pg = r.pages.data() + size_t(i) * QOV_STOR_BKUP_PAGE;
    // Every page takes a full data area except the last, which takes what is left; the rest of the
    // record's pages stay zeroed.
    uint32_t at = i * QOV_STOR_BKUP_PAGE_DATA, part = std::min<uint32_t>(QOV_STOR_BKUP_PAGE_DATA, uint32_t(c) - at);
    memcpy(pg + QOV_STOR_BKUP_PAGE_HDR, z.data() + at, part);
    put16(pg, QOV_STOR_BKUP_PAGE_MAGIC);
    // Every page carries the ALWAYS bit and the kind; only the first page also carries FIRST.
    pg[2] = uint8_t(QOV_STOR_BKUP_P_ALWAYS | kind | (i == 0 ? QOV_STOR_BKUP_P_FIRST : 0));
    pg[3] = static_cast<const uint8_t *>(image)[0];
    // The number of pages left from this one: for n = 3 the pages carry 3, 2 and 1.
    put16(pg + 4, uint16_t(n - i));
    put16(pg + 6, uint16_t(len / QOV_STOR_BKUP_PAGE));
    put64(pg + 8, id);
    put64(pg + 16, gen);
    put64(pg + 24, serial);
    put32(pg + 32, uint32_t(c));
    // The data checksum covers the whole data area, zero padding included.
    put32(pg + 40, qov_crc32(0, pg + QOV_STOR_BKUP_PAGE_HDR, QOV_STOR_BKUP_PAGE_DATA));
    // The header checksum covers the first 44 bytes, so it also protects the data checksum at 40.
    put32(pg + 44, qov_crc32(0, pg, 44));
  }
  return r;
}

}  // namespace

// Loop-side fields are used only on the loop; job-side fields are used on the job thread once the
// connection exists, and on the calling thread before that.
struct qov_stor_backup {
  // Loop side.
  qov_process *p = nullptr;
  qov_job_conn *conn = nullptr;
  qov_stor_backup_owner owner{};
  std::string path;
  // 0 before start, 1 running, 2 close requested with jobs pending, 3 close job submitted, 4
  // closed.
  int state = 0;
  // Jobs submitted and not yet completed on the loop; close waits for it to reach 0.
  uint32_t jobs = 0;
  uint64_t last_gen = 0;  // last finished checkpoint generation
  // Atomic because buffer_put increments it on the loop while checkpoint encoding increments it on
  // the job thread.
  std::atomic<uint64_t> serial{0};
  std::vector<record> cold;  // the current cold or initial buffer
  uint32_t cold_pages = 0;
  struct chkpt_blk {
    uint64_t id;
    std::vector<uint8_t> image;
  };
  // Checkpoint images copied by put_chkpt_blk; push hands them to a job and clears the list.
  std::vector<chkpt_blk> chkpt;
  // Copies of the job-side counts taken by each successful job, so the loop never reads next_page
  // or live.
  uint64_t written = 0, live_seen = 0;
  // Job side (and the calling thread before the job thread starts).
  int fd = -1;
  std::atomic<bool> failed{false};
  const qov_stor_backup_io *io = nullptr;
  uint32_t hdr_flags = 0;
  // Page 0 holds the header, so records start at page 1; live counts records with a copy in the
  // file.
  uint64_t first_gen = 0, hdr_gen = 0, next_page = 1, live = 0;
  // Keyed by id + 1; each value is the first page shifted left by 16 ORed with the page count, and
  // 0 means no hot copy.
  qov_cache_map locs{};
  // 4096 words track 262144 pages at first; set_pages doubles the vector as needed.
  std::vector<uint64_t> free_bits = std::vector<uint64_t>(4096, 0);  // 1 = free page
  // Lower bound on the first word with a free bit; find_free moves it up and freeing moves it
  // down.
  size_t first_free_word = 0;
  // Locations of copies replaced in the current checkpoint, freed only after its header is
  // written.
  std::vector<uint64_t> pending_release;
};

namespace {

using backup = qov_stor_backup;

// Marks the file failed (K2) with the failing call's text.
int io_failed(backup *b, const char *what, int err) {
  qov_log(QOV_LOG_ERROR, "%s failed with code %d: %s", what, err, strerror(err));
  // Once set, every later write, header or checkpoint step returns -1 at once.
  b->failed = true;
  return -1;
}

// Writes `iov` at page `page` (all of it, or the file fails).
int write_pages(backup *b, iovec *iov, int n, uint64_t page, uint64_t bytes) {
  if (n == 0) return 0;
  long rc = b->io->pwritev(b->fd, iov, n, long(page * QOV_STOR_BKUP_PAGE));
  if (rc < 0) return io_failed(b, "writev", errno);
  // A short write is treated as a failure with EIO.
  if (uint64_t(rc) != bytes) return io_failed(b, "writev", EIO);
  return 0;
}

int sync_file(backup *b) {
  if (b->io->fsync(b->fd) < 0) return io_failed(b, "fsync", errno);
  return 0;
}

// The header between two fsyncs (K1).
int write_header(backup *b) {
  // The first fsync makes the data the header refers to durable before the header; the second
  // makes the header itself durable.
  if (sync_file(b) < 0) return -1;
  uint8_t h[QOV_STOR_BKUP_PAGE] = {};
  memcpy(h, QOV_STOR_BKUP_MAGIC, 8);
  put32(h + 8, 1);
  put32(h + 12, b->hdr_flags);
  put64(h + 16, b->first_gen);
  put64(h + 24, b->hdr_gen);
  put64(h + 32, b->next_page);
  put64(h + 40, b->live);
  // The header checksum covers bytes 0 through 507 and sits right after them.
  put32(h + 508, qov_crc32(0, h, 508));
  iovec v = {h, sizeof h};
  long rc = b->io->pwritev(b->fd, &v, 1, 0);
  if (rc < 0) return io_failed(b, "write", errno);
  if (rc != long(sizeof h)) return io_failed(b, "write", EIO);
  return sync_file(b);
}

// Appends the records of a cold or initial buffer, but those whose block
// has a live hot copy, in one gathered write.
int write_appended(backup *b, const std::vector<record> &recs) {
  if (b->failed) return -1;
  std::vector<iovec> iov;
  uint64_t at = b->next_page, bytes = 0, n = 0;
  for (const record &r : recs) {
    // A block with a hot copy already placed is skipped, so its older cold or initial copy is
    // never written.
    if (qov_cache_map_get(&b->locs, r.id + 1)) continue;
    iov.push_back({const_cast<uint8_t *>(r.pages.data()), r.pages.size()});
    bytes += r.pages.size();
    n++;
    QOV_ASSERT(iov.size() <= kMaxIov);
  }
  if (write_pages(b, iov.data(), int(iov.size()), at, bytes) < 0) return -1;
  // Only the records actually written advance next_page and live.
  b->next_page += bytes / QOV_STOR_BKUP_PAGE;
  b->live += n;
  return 0;
}

bool page_free(const backup *b, uint64_t pg) {
  // Pages beyond the bitmap count as in use.
  return pg / 64 < b->free_bits.size() && (b->free_bits[pg / 64] >> (pg % 64) & 1);
}
void set_pages(backup *b, uint64_t first, uint64_t n, bool free) {
  for (uint64_t pg = first; pg < first + n; pg++) {
    while (pg / 64 >= b->free_bits.size()) b->free_bits.resize(b->free_bits.size() * 2, 0);
    if (free)
      b->free_bits[pg / 64] |= uint64_t(1) << (pg % 64);
    else
      b->free_bits[pg / 64] &= ~(uint64_t(1) << (pg % 64));
  }
  // Freed pages may lie below the hint, so it is lowered to keep the search from missing them.
  if (free && first / 64 < b->first_free_word) b->first_free_word = first / 64;
}

// The first run of `n` free pages below the next free page; 0 for none.
uint64_t find_free(backup *b, uint32_t n) {
  while (b->first_free_word < b->free_bits.size() && b->free_bits[b->first_free_word] == 0) b->first_free_word++;
  uint64_t run = 0;
  // The scan starts no lower than page 1, past the header, and stops below next_page.
  for (uint64_t pg = std::max<uint64_t>(1, b->first_free_word * 64); pg < b->next_page; pg++) {
    run = page_free(b, pg) ? run + 1 : 0;
    // Example: with n = 3 and pages 10, 11 and 12 free, run reaches 3 at page 12 and 10 is
    // returned.
    if (run == n) return pg + 1 - n;
  }
  // 0 can mean none because page 0 is the header and never a record.
  return 0;
}

// The hot records of one checkpoint list, placed first-fit; consecutive
// placements go out in one gathered write.
int write_hot(backup *b, const std::vector<record> &recs) {
  if (b->failed) return -1;
  std::vector<iovec> iov;
  uint64_t run_at = 0, run_end = 0, bytes = 0;
  auto flush = [&] {
    int rc = write_pages(b, iov.data(), int(iov.size()), run_at, bytes);
    iov.clear();
    bytes = 0;
    return rc;
  };
  for (const record &r : recs) {
    uint64_t old = qov_cache_map_get(&b->locs, r.id + 1);
    // The old copy is only queued: its pages stay taken until finish_chkpt has written the header,
    // so a crash before it still finds them.
    if (old) b->pending_release.push_back(old);
    uint32_t n = r.npages();
    // First fit among freed pages; without a fitting run the record is appended at the end.
    uint64_t at = find_free(b, n);
    if (at) {
      set_pages(b, at, n, false);
    } else {
      at = b->next_page;
      b->next_page += n;
    }
    // Example: 3 pages placed at page 5 store 327683, that is 5 << 16 | 3.
    qov_cache_map_set(&b->locs, r.id + 1, at << 16 | n);
    b->live++;
    // A run ends when the next placement is not contiguous with it or the run holds kMaxIov
    // pieces.
    if (!iov.empty() && (at != run_end || iov.size() == kMaxIov) && flush() < 0) return -1;
    if (iov.empty()) run_at = at;
    iov.push_back({const_cast<uint8_t *>(r.pages.data()), r.pages.size()});
    bytes += r.pages.size();
    run_end = at + n;
  }
  return flush();
}

// The checkpoint's header (K1), then the superseded copies freed.
int finish_chkpt(backup *b, uint64_t gen) {
  if (b->failed) return -1;
  // first_gen records the first checkpoint written to this file and never changes after.
  if (b->first_gen == 0) b->first_gen = gen;
  b->hdr_gen = gen;
  if (write_header(b) < 0) return -1;
  for (uint64_t loc : b->pending_release) {
    uint64_t first = loc >> 16, n = loc & 0xffff;
    QOV_ASSERT(first + n <= b->next_page);
    // Releasing after the header means the new copies are durable before their old pages can be
    // reused.
    set_pages(b, first, n, true);
  }
  b->live -= b->pending_release.size();
  b->pending_release.clear();
  // Shrinking the live count lets the map check its size against the records now live.
  qov_cache_map_ckeck_expand(&b->locs, b->live);
  return 0;
}

// ---- Jobs --------------------------------------------------------------------------------

struct job {
  backup *b;
  std::function<int()> work;
  std::function<void(int)> done;  // on the loop, may be empty
  int rc = 0;
  // Copies of next_page in bytes and of live, taken on the job thread right after the work.
  uint64_t written = 0, live = 0;
};

void close_now(backup *b);

void job_work(void *arg) {
  auto *j = static_cast<job *>(arg);
  j->rc = j->work();
  j->written = j->b->next_page * QOV_STOR_BKUP_PAGE;
  j->live = j->b->live;
}

void job_done(void *arg) {
  auto *j = static_cast<job *>(arg);
  backup *b = j->b;
  if (j->rc == 0) {
    b->written = j->written;
    b->live_seen = j->live;
  }
  QOV_ASSERT(b->jobs > 0);
  // Decided before done runs and j is deleted, since the close job's done may release the backup.
  bool close = --b->jobs == 0 && b->state == 2;
  // The close job's completion may release the backup.
  if (j->done) j->done(j->rc);
  delete j;
  if (close) close_now(b);
}

void submit(backup *b, std::function<int()> work, std::function<void(int)> done = {}) {
  auto *j = new job{b, std::move(work), std::move(done)};
  // Counted before submission so close cannot see zero jobs while this one is queued.
  b->jobs++;
  if (qov_job_conn_submit(b->conn, job_work, job_done, j) < 0) {
    // The process is ending: nothing more reaches the file.
    b->failed = true;
    j->rc = -1;
    // On failed submission the completion runs at once on the calling thread, done callback
    // included, with rc -1.
    job_done(j);
  }
}

void close_work(backup *b) {
  // A failing close is only logged; the descriptor is marked closed either way.
  if (b->fd >= 0 && close(b->fd) < 0) qov_log(QOV_LOG_ERROR, "close failed with code %d: %s", errno, strerror(errno));
  b->fd = -1;
}

void close_now(backup *b) {
  b->state = 3;
  submit(
      b,
      [b] {
        close_work(b);
        return 0;
      },
      [b](int) {
        b->state = 4;
        // The owner learns of the close only after the descriptor is closed on the job thread.
        if (b->owner.closed) b->owner.closed(b->owner.owner, b);
      });
}

// A new record of the buffer; a full one goes out first through `flush`.
void buffer_put(backup *b, const void *image, uint32_t len, uint64_t id, uint64_t gen, uint8_t kind,
                const std::function<void(std::vector<record> &&)> &flush) {
  // Each record gets the next serial number, also those encoded before a buffer is flushed.
  record r = encode(image, len, id, gen, ++b->serial, kind);
  // Example: a buffer at 510 pages and a 3-page record make 513 > 512, so the buffer goes out
  // first and the new one starts with 3 pages.
  if (b->cold_pages + r.npages() > kBufPages || b->cold.size() == kMaxIov) {
    flush(std::move(b->cold));
    b->cold.clear();
    b->cold_pages = 0;
  }
  b->cold_pages += r.npages();
  b->cold.push_back(std::move(r));
}

backup *alloc_backup(const char *path, qov_process *p, const qov_stor_backup_owner *owner) {
  auto *b = new (std::nothrow) backup;
  if (!b) return nullptr;
  b->p = p;
  b->path = path;
  if (owner) b->owner = *owner;
  // The I/O table is fixed per backup at allocation.
  b->io = g_io.load();
  if (qov_cache_map_init(&b->locs, kMapEntries) < 0) {
    delete b;
    return nullptr;
  }
  return b;
}

// Create, truncate, write-only, 0666. False with the reason logged.
bool open_file(backup *b) {
  // O_TRUNC discards anything left in an existing file at the path.
  b->fd = open(b->path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (b->fd >= 0) return true;
  qov_log(QOV_LOG_ERROR, "open failed with code %d: %s", errno, strerror(errno));
  b->failed = true;
  return false;
}

void free_backup(backup *b) {
  // Destroys the connection before closing the descriptor and freeing the map.
  qov_job_conn_destroy(b->conn);
  if (b->fd >= 0) close(b->fd);
  qov_cache_map_fini(&b->locs);
  delete b;
}

bool start_conn(backup *b) {
  // One job thread, so a backup's jobs never run at the same time on it.
  if (qov_job_conn_create(b->p, "kelvo_backup", 1, &b->conn) == 0) return true;
  qov_log(QOV_LOG_ERROR, "Failed to start the backup job thread");
  return false;
}

}  // namespace

// The initial path opens the file on the calling thread and starts no connection until
// qov_stor_backup_start.
qov_stor_backup *qov_stor_backup_create_initial(const char *path, qov_process *p, const qov_stor_backup_owner *owner) {
  backup *b = alloc_backup(path, p, owner);
  if (!b) return nullptr;
  if (!open_file(b)) {
    free_backup(b);
    return nullptr;
  }
  b->hdr_flags = QOV_STOR_BKUP_F_INITIAL;
  return b;
}

int qov_stor_backup_put_initial_blk(qov_stor_backup *b, const void *image, uint32_t len, uint64_t id) {
  QOV_ASSERT(b->state == 0);
  int rc = 0;
  // Initial records carry generation 0; a full buffer is written on the calling thread, and its
  // result is returned.
  buffer_put(b, image, len, id, 0, QOV_STOR_BKUP_P_INITIAL,
             [&](std::vector<record> &&recs) { rc = write_appended(b, recs); });
  return rc;
}

int qov_stor_backup_start(qov_stor_backup *b, uint64_t last_gen) {
  QOV_ASSERT(b->state == 0);
  b->last_gen = last_gen;
  // Writes what is left of the initial buffer, then the header, before the job thread exists.
  int rc = write_appended(b, b->cold);
  b->cold.clear();
  b->cold_pages = 0;
  if (rc == 0) rc = write_header(b);
  // Set directly because no job runs yet to copy these counts.
  b->written = b->next_page * QOV_STOR_BKUP_PAGE;
  b->live_seen = b->live;
  if (!start_conn(b)) return -1;
  b->state = 1;
  return rc;
}

qov_stor_backup *qov_stor_backup_create(const char *path, qov_process *p, const qov_stor_backup_owner *owner,
                                        uint64_t last_gen) {
  backup *b = alloc_backup(path, p, owner);
  if (!b) return nullptr;
  if (!start_conn(b)) {
    free_backup(b);
    return nullptr;
  }
  b->last_gen = last_gen;
  b->state = 1;
  // Opening and the first header happen in the first job, so puts may follow at once.
  submit(b, [b] { return open_file(b) ? write_header(b) : -1; });
  return b;
}

void qov_stor_backup_put_cold_blk(qov_stor_backup *b, const void *image, uint32_t len, uint64_t id) {
  QOV_ASSERT(b->state == 1);
  buffer_put(b, image, len, id, b->last_gen, QOV_STOR_BKUP_P_COLD, [b](std::vector<record> &&recs) {
    // std::function needs a copyable callable, so the records move into a shared_ptr the work
    // lambda can copy.
    auto shared = std::make_shared<std::vector<record>>(std::move(recs));
    submit(b, [b, shared] { return write_appended(b, *shared); });
  });
}

void qov_stor_backup_put_chkpt_blk(qov_stor_backup *b, const void *image, uint32_t len, uint64_t id) {
  const auto *p = static_cast<const uint8_t *>(image);
  // Only a copy is kept here; encoding waits for the push and runs on the job thread.
  b->chkpt.push_back({id, std::vector<uint8_t>(p, p + len)});
}

void qov_stor_backup_push_chkpt_blks(qov_stor_backup *b, uint64_t gen) {
  // Pushes belong to the checkpoint after last_gen and need at least one block.
  QOV_ASSERT(gen == b->last_gen + 1 && !b->chkpt.empty());
  auto list = std::make_shared<std::vector<backup::chkpt_blk>>(std::move(b->chkpt));
  b->chkpt.clear();
  submit(
      b,
      [b, list, gen] {
        if (b->failed) return -1;
        std::vector<record> recs;
        recs.reserve(list->size());
        // Checkpoint records are encoded with kind 0 and the generation being written.
        for (const auto &c : *list) recs.push_back(encode(c.image.data(), uint32_t(c.image.size()), c.id, gen,
                                                          ++b->serial, 0));
        return write_hot(b, recs);
      },
      [b, list](int) {
        // blk_done reports every pushed block on the loop whatever the job's result.
        for (const auto &c : *list)
          if (b->owner.blk_done) b->owner.blk_done(b->owner.owner, c.id);
      });
}

void qov_stor_backup_finish_chkpt(qov_stor_backup *b, uint64_t gen) {
  QOV_ASSERT(b->chkpt.empty() && gen == b->last_gen + 1);
  // last_gen advances at once on the loop, so the next push must use gen + 1.
  b->last_gen = gen;
  submit(
      b, [b, gen] { return finish_chkpt(b, gen); },
      [b, gen](int rc) {
        if (b->owner.chkpt_finished) b->owner.chkpt_finished(b->owner.owner, gen, rc);
      });
}

void qov_stor_backup_mark_complete(qov_stor_backup *b) {
  // Leftover cold records are written before the complete header is.
  if (!b->cold.empty()) {
    auto shared = std::make_shared<std::vector<record>>(std::move(b->cold));
    b->cold.clear();
    b->cold_pages = 0;
    submit(b, [b, shared] { return write_appended(b, *shared); });
  }
  submit(b, [b] {
    if (b->failed) return -1;
    // The COMPLETE flag stays in hdr_flags, so every later header also carries it.
    b->hdr_flags |= QOV_STOR_BKUP_F_COMPLETE;
    return write_header(b);
  });
}

void qov_stor_backup_close(qov_stor_backup *b) {
  QOV_ASSERT(b->state == 1);
  // With jobs pending the close is deferred; job_done calls close_now when the count reaches 0 in
  // state 2.
  if (b->jobs) {
    b->state = 2;
    return;
  }
  close_now(b);
}

void qov_stor_backup_release(qov_stor_backup *b) {
  if (!b) return;
  // No job may still reference the backup when it is freed.
  QOV_ASSERT(b->jobs == 0);
  free_backup(b);
}

int qov_stor_backup_state(const qov_stor_backup *b) { return b->state; }
uint32_t qov_stor_backup_jobs(const qov_stor_backup *b) { return b->jobs; }
bool qov_stor_backup_failed(const qov_stor_backup *b) { return b->failed; }
uint64_t qov_stor_backup_last_gen(const qov_stor_backup *b) { return b->last_gen; }
uint64_t qov_stor_backup_written(const qov_stor_backup *b) { return b->written; }
uint64_t qov_stor_backup_live(const qov_stor_backup *b) { return b->live_seen; }

// A null argument restores the system calls.
void qov_stor_backup_set_io(const qov_stor_backup_io *io) { g_io = io ? io : &kSysIo; }
