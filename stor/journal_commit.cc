// The writing side of a journal: records, transactions, group commit,
// compression, sector layout, preexpansion, write and sync.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "stor/journal.h"
#include "stor/journal_format.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/filejob.h"
#include "qov_io/log.h"
#include "qov_io/lz4.h"
#include "qov_io/time.h"
#include "stor/qov_local_file.h"

struct journal_transaction {
  uint8_t *data;       // inl at first, later a separate buffer
  const uint8_t *payload;
  uint32_t psize;
  uint32_t cap, used;
  uint8_t seq;
  uint8_t stamp;
  uint8_t *cbuf;       // compressed form, payload at +12
  uint8_t *wbuf;       // the sealed sectors (== cbuf in packed journals)
  uint8_t *zeros;      // a private zero buffer for a large preexpansion
  uint32_t len;
  uint64_t off;
  uint64_t start_us;
  journal *j;
  qov_list link;
  journal_tx_entry *ents;
  uint32_t ent_cap, nents;
  journal_tx_entry inl_ents[2];
  uint8_t inl[256];
};

namespace {

// Larger payloads compress on a file-job thread. Below this, LZ4 at
// acceleration 25 takes a few microseconds, less than handing the
// transaction to another thread and back; one 32 KiB block image (a single
// change of the lock store) stays on the loop.
constexpr uint32_t kInlineCompressMax = 65536;
constexpr uint32_t kRawMax = 8 * JOURNAL_SECTOR_PAYLOAD - 4;  // 4028: one 4096-byte unit
constexpr int kLz4Accel = 25;
constexpr uint32_t kLz4SmallMax = 16 * 1024;
constexpr uint64_t kPreexpandMin = 16 * 1024;
constexpr uint32_t kPreexpandMaxTx = 0x3FFFFF;
constexpr uint64_t kPreexpandDoubleMax = 0x7FFFFF;
constexpr uint64_t kZeroBuf = 8u << 20;
constexpr uint64_t kLongCommitUs = 1999999;
constexpr int kStatusAborted = 9;

const uint8_t *shared_zeros() {
  static uint8_t *z = static_cast<uint8_t *>(qov_calloc(1, kZeroBuf));
  return z;
}

journal_transaction *tx_of(qov_list *l) { return qov_list_entry(l, journal_transaction, link); }

void set_sticky(journal *j, int status) {
  if (status && !j->status) j->status = uint32_t(status);
}

uint32_t hist_head_size(const journal *j) { return j->hist_head == j->hist_tail ? 0 : j->hist[j->hist_head].size; }

// Monotonic queue of recent sizes over the last 16 transactions: the head
// holds the largest.
void hist_push(journal *j, uint32_t size, uint8_t stamp) {
  if (j->hist_head != j->hist_tail && uint8_t(stamp - j->hist[j->hist_head].stamp) >= JOURNAL_HIST - 1)
    j->hist_head = (j->hist_head + 1) % JOURNAL_HIST;
  while (j->hist_head != j->hist_tail) {
    uint32_t last = (j->hist_tail + JOURNAL_HIST - 1) % JOURNAL_HIST;
    if (j->hist[last].size >= size) break;
    j->hist_tail = last;
  }
  j->hist[j->hist_tail].size = size;
  j->hist[j->hist_tail].stamp = stamp;
  j->hist_tail = (j->hist_tail + 1) % JOURNAL_HIST;
  QOV_ASSERT(j->hist_tail != j->hist_head);
}

void tx_grow_data(journal_transaction *tx, uint64_t need) {
  QOV_ASSERT(need <= UINT32_MAX);
  uint32_t ncap = uint32_t(std::max<uint64_t>(uint64_t(tx->cap) * 2, need));
  if (tx->data == tx->inl) {
    auto *d = static_cast<uint8_t *>(qov_malloc(ncap));
    memcpy(d, tx->data, tx->used);
    tx->data = d;
  } else {
    tx->data = static_cast<uint8_t *>(qov_realloc(tx->data, ncap));
  }
  tx->cap = ncap;
}

void tx_grow_ents(journal_transaction *tx, uint32_t need) {
  uint32_t ncap = std::max(tx->ent_cap * 2, need);
  auto *e = static_cast<journal_tx_entry *>(qov_malloc(sizeof(journal_tx_entry) * ncap));
  memcpy(e, tx->ents, sizeof(journal_tx_entry) * tx->nents);
  if (tx->ents != tx->inl_ents) qov_free(tx->ents);
  tx->ents = e;
  tx->ent_cap = ncap;
}

void tx_free(journal_transaction *tx) {
  if (tx->data != tx->inl) qov_free(tx->data);
  if (tx->ents != tx->inl_ents) qov_free(tx->ents);
  if (tx->wbuf != tx->cbuf) qov_free(tx->wbuf);
  qov_free(tx->cbuf);
  qov_free(tx->zeros);
  qov_free(tx);
}

journal_transaction *tx_create(journal *j) {
  auto *tx = static_cast<journal_transaction *>(qov_calloc(1, sizeof(journal_transaction)));
  tx->j = j;
  qov_list_init(&tx->link);
  // Commit restarts the clock; a transaction finished without being
  // written (abort, sticky failure) counts from here, not from 0.
  tx->start_us = qov_time_mono_us();
  uint32_t head = hist_head_size(j);
  if (head <= sizeof tx->inl) {
    tx->data = tx->inl;
    tx->cap = sizeof tx->inl;
  } else {
    tx->cap = std::max<uint32_t>(head, 512);
    tx->data = static_cast<uint8_t *>(qov_malloc(tx->cap));
  }
  tx->ents = tx->inl_ents;
  tx->ent_cap = 2;
  if (j->auto_commit_ms) mod_timer(&j->timer, j->auto_commit_ms);
  return tx;
}

void end_open_tx(journal *j) {
  journal_transaction *tx = j->open_tx;
  if (!tx) return;
  j->open_tx = nullptr;
  j->queued_bytes += tx->used;
  tx->stamp = j->hist_stamp++;
  hist_push(j, tx->used, tx->stamp);
  qov_list_add_tail(j->is_stopped ? &j->stopped : &j->queued, &tx->link);
}

// Finishes `tx` with `status`: statistics, then every callback in record
// order. The transaction leaves its list first, so a callback may add and
// commit again.
void tx_finish(journal_transaction *tx, int status) {
  journal *j = tx->j;
  uint64_t now = qov_time_mono_us();
  uint64_t lat = now > tx->start_us ? now - tx->start_us : 0;
  j->max_latency = std::max(j->max_latency, lat);
  j->max_latency2 = std::max(j->max_latency2, lat);
  j->total_latency += lat;
  j->avg_latency = j->avg_latency * 15 / 16 + lat * 128;
  if (lat > kLongCommitUs) {
    qov_log(QOV_LOG_WARN, "journal: long commit (%u msec)", unsigned(lat / 1000));
    j->long_commits++;
  }
  j->finished++;
  j->payload_bytes += tx->psize;
  j->queued_bytes -= tx->used;
  qov_list_del(&tx->link);
  for (uint32_t i = 0; i < tx->nents; i++) {
    const journal_tx_entry &e = tx->ents[i];
    uint32_t len = journal_get32(tx->data + e.off);
    e.fn(j, e.arg, status, tx->data + e.off + 4, len - 4);
  }
  tx_free(tx);
}

// Appends every other queued transaction to the first; returns it.
journal_transaction *merge_queue(journal *j) {
  journal_transaction *first = tx_of(j->queued.next);
  uint64_t used = 0;
  uint32_t nents = 0;
  qov_list *l;
  qov_list_for_each(l, &j->queued) {
    used += tx_of(l)->used;
    nents += tx_of(l)->nents;
  }
  if (used > first->cap) tx_grow_data(first, used);
  if (nents > first->ent_cap) tx_grow_ents(first, nents);
  while (first->link.next != &j->queued) {
    journal_transaction *tx = tx_of(first->link.next);
    memcpy(first->data + first->used, tx->data, tx->used);
    for (uint32_t i = 0; i < tx->nents; i++) {
      journal_tx_entry e = tx->ents[i];
      e.off += first->used;
      first->ents[first->nents++] = e;
    }
    first->used += tx->used;
    qov_list_del(&tx->link);
    tx_free(tx);
  }
  return first;
}

// Lays the payload out as a compressed stream {clen, rawlen, block} (or
// stored raw) in a buffer that already has room for the first sector's
// header and length word in front. Runs on any thread.
void tx_compress(journal_transaction *tx) {
  journal *j = tx->j;
  uint32_t R = tx->used;
  bool raw = j->g.compress_optional && (j->g.nocompress || R + 8 <= kRawMax);
  int room = raw ? int(R) : LZ4_compressBound(int(R));
  QOV_ASSERT(room > 0 || raw);
  uint32_t blen = journal_tx_len(uint64_t(room) + 8, journal_unit(j->g.version));
  tx->cbuf = static_cast<uint8_t *>(qov_calloc(1, blen));
  journal_put32(tx->cbuf + 16, R);
  if (raw) {
    journal_put32(tx->cbuf + 12, 0);
    memcpy(tx->cbuf + 20, tx->data, R);
    tx->psize = R + 8;
    qov_log(QOV_LOG_TRACE2, "journal: uncompressed %d", int(R));
  } else {
    const char *src = reinterpret_cast<const char *>(tx->data);
    char *dst = reinterpret_cast<char *>(tx->cbuf + 20);
    int clen = R < kLz4SmallMax ? LZ4t_compress_fast(src, dst, int(R), room, kLz4Accel)
                                : LZ4_compress_fast(src, dst, int(R), room, kLz4Accel);
    QOV_ASSERT(clen > 0);
    journal_put32(tx->cbuf + 12, uint32_t(clen));
    tx->psize = uint32_t(clen) + 8;
    qov_log(QOV_LOG_TRACE2, "journal: compressed %d -> %d (%lld%%)", int(R), clen, (long long)clen * 100 / R);
  }
  tx->payload = tx->cbuf + JOURNAL_TX_HDR;
}

void seal_all(journal *j, uint8_t *b, uint32_t L, uint8_t seq) {
  QOV_ASSERT(j->epoch != 0);
  for (uint32_t o = 0; o < L; o += JOURNAL_SECTOR) journal_sector_seal(b + o, seq, j->epoch, j->g.version);
}

// Builds tx->wbuf: L bytes of sealed sectors.
void tx_layout(journal *j, journal_transaction *tx) {
  uint32_t L = tx->len;
  if (j->g.packed) {
    QOV_ASSERT(tx->cbuf);
    tx->wbuf = tx->cbuf;
    memset(tx->wbuf + JOURNAL_TX_HDR + tx->psize, 0, L - JOURNAL_TX_HDR - tx->psize);
    // The slots lie past the stream, or the sector headers would land on it.
    QOV_ASSERT(JOURNAL_TX_HDR + tx->psize <= journal_packed_exchange(tx->wbuf, L));
    journal_put32(tx->wbuf + 8, L);
    seal_all(j, tx->wbuf, L, tx->seq);
    return;
  }
  tx->wbuf = static_cast<uint8_t *>(qov_malloc(L));
  uint8_t *w = tx->wbuf;
  journal_put32(w + 8, L);
  uint32_t s = 0, o = 0;
  for (; o < L; o += JOURNAL_SECTOR) {
    uint32_t start = o == 0 ? JOURNAL_TX_HDR : o + JOURNAL_SECTOR_HDR;
    uint32_t n = std::min(o + JOURNAL_SECTOR - start, tx->psize - s);
    memcpy(w + start, tx->payload + s, n);
    memset(w + start + n, 0, o + JOURNAL_SECTOR - start - n);
    s += n;
    if (s == tx->psize) break;
  }
  QOV_ASSERT(s == tx->psize);
  o += JOURNAL_SECTOR;
  QOV_ASSERT(L - o < 4096);
  for (uint32_t pad = o; pad < L; pad += JOURNAL_SECTOR) memset(w + pad + JOURNAL_SECTOR_HDR, 0, JOURNAL_SECTOR_PAYLOAD);
  seal_all(j, w, L, tx->seq);
}

// Ends one request of a transaction's write: a failure is logged and
// becomes the sticky status; the request is freed. Returns the transaction.
journal_transaction *tx_req_done(qov_gio_req *r, const char *what) {
  auto *tx = static_cast<journal_transaction *>(r->caller);
  if (r->result < 0) {
    qov_log(QOV_LOG_ERROR, "journal: %s failed with err=%d (%s)", what, int(-r->result), strerror(int(-r->result)));
    set_sticky(tx->j, r->file->ops->get_error(r));
  }
  r->file->ops->req_free(r);
  return tx;
}

void preexpand_done(qov_gio_req *r) { tx_req_done(r, "preexpand"); }

void write_done(qov_gio_req *r) {
  auto *tx = static_cast<journal_transaction *>(r->caller);
  if (r->result >= 0 && uint64_t(r->result) != tx->len) r->result = -EIO;  // a short write is a failed one
  tx_req_done(r, "write");
  qov_list_del(&tx->link);
  qov_list_add_tail(&tx->j->syncing, &tx->link);
}

void sync_done(qov_gio_req *r) {
  journal_transaction *tx = tx_req_done(r, "sync");
  journal *j = tx->j;
  QOV_ASSERT(!qov_list_empty(&j->syncing) && tx_of(j->syncing.next) == tx);
  tx_finish(tx, int(j->status));
  // Also after a failure: what queued meanwhile must complete (with the
  // sticky status) rather than wait for a commit that may never come.
  journal_commit(j);
}

qov_gio_req *tx_req(journal_transaction *tx, void (*done)(qov_gio_req *)) {
  qov_gio_file *f = tx->j->file;
  qov_gio_req *r = f->ops->req_alloc(f);
  r->complete = done;
  r->caller = tx;
  return r;
}

// Lays out and submits preexpansion, write and sync back to back; the
// service runs them in that order (I2 of qov_local_file.h).
void tx_write_async(journal_transaction *tx) {
  journal *j = tx->j;
  qov_gio_file *f = j->file;
  uint32_t unit = journal_unit(j->g.version);
  QOV_ASSERT(f && j->append_off % unit == 0);
  tx->off = j->append_off;
  tx->len = journal_tx_len(tx->psize, unit);
  tx->seq = j->next_seq;
  j->next_seq = journal_seq_next(j->next_seq);
  qov_log(QOV_LOG_TRACE, "journal: prepare tx at %llu+%u", (unsigned long long)tx->off, tx->len);
  tx_layout(j, tx);
  j->append_off += tx->len;
  uint64_t end = tx->off + tx->len;

  if (end > j->synced_end && !j->g.async_mode && j->g.preexpand && tx->len <= kPreexpandMaxTx) {
    uint64_t c = std::max(j->g.preexpand_size, kPreexpandMin);
    while (c < end && c <= kPreexpandDoubleMax) c *= 2;
    c = (c + 4095) / 4096 * 4096;
    qov_gio_req *r = tx_req(tx, preexpand_done);
    // Every version fills the new room with zeros, unless the file asks for
    // truncation: on extent file systems a write into a hole allocates
    // blocks, and each fdatasync then commits the file system's own journal
    // too, while overwriting written blocks syncs data only.
    if (f->flags & QOV_GIO_FILE_TRUNC_PREEXPAND) {
      f->ops->truncate(r, tx->off + c);
    } else {
      const uint8_t *z = shared_zeros();
      if (c > kZeroBuf) z = tx->zeros = static_cast<uint8_t *>(qov_calloc(1, c));
      f->ops->write(r, z, c, tx->off);
    }
    j->written_end = std::max(j->written_end, tx->off + c);
  }

  // A plain write: the sync submitted right behind it makes it durable
  // (the file's requests run in submission order), so a durable write
  // would flush the device twice per transaction.
  qov_gio_req *w = tx_req(tx, write_done);
  f->ops->write(w, tx->wbuf, tx->len, tx->off);
  j->written_end = std::max(j->written_end, end);

  qov_gio_req *s = tx_req(tx, sync_done);
  if (j->g.async_mode) {
    f->ops->write(s, tx->wbuf, 0, tx->off);
  } else if (j->written_end > j->synced_end) {
    j->synced_end = j->written_end;
    f->ops->fsync(s);
  } else {
    f->ops->fdatasync(s);
  }
}

void compress_work(void *arg) { tx_compress(static_cast<journal_transaction *>(arg)); }
void compress_done(void *arg) { tx_write_async(static_cast<journal_transaction *>(arg)); }

void auto_commit_fire(void *arg) { journal_commit(static_cast<journal *>(arg)); }

}  // namespace

void journal_init(journal *j, qov_process *ctx) {
  j->ctx = ctx;
  qov_list_init(&j->queued);
  qov_list_init(&j->writing);
  qov_list_init(&j->syncing);
  qov_list_init(&j->stopped);
  j->rb_last = -1;
  j->next_seq = 1;
  j->epoch = 1;
}

void journal_deinit(journal *j) {
  QOV_ASSERT(!j->open_tx && qov_list_empty(&j->queued) && qov_list_empty(&j->writing) &&
             qov_list_empty(&j->syncing) && qov_list_empty(&j->stopped) && !j->file);
  for (auto &b : j->rb) {
    qov_free(b.data);
    b = {};
  }
  if (j->auto_commit_ms) del_timer_sync(&j->timer);
}

void journal_addv(journal *j, const journal_piece *pieces, unsigned n, journal_commit_fn fn, void *arg) {
  uint64_t reclen = 4;
  for (unsigned i = 0; i < n; i++) reclen += pieces[i].len;
  QOV_ASSERT(reclen <= UINT32_MAX);
  if (!j->open_tx) j->open_tx = tx_create(j);
  journal_transaction *tx = j->open_tx;
  if (tx->used + reclen > tx->cap) tx_grow_data(tx, tx->used + reclen);
  uint32_t at = tx->used;
  journal_put32(tx->data + at, uint32_t(reclen));
  uint32_t o = at + 4;
  for (unsigned i = 0; i < n; i++) {
    if (pieces[i].len) memcpy(tx->data + o, pieces[i].ptr, pieces[i].len);
    o += uint32_t(pieces[i].len);
  }
  tx->used += uint32_t(reclen);
  if (!fn) return;
  if (tx->nents == tx->ent_cap) tx_grow_ents(tx, tx->nents + 1);
  tx->ents[tx->nents++] = {fn, arg, at};
}

void journal_add(journal *j, const void *data, uint64_t len, journal_commit_fn fn, void *arg) {
  journal_piece p = {data, len};
  journal_addv(j, &p, 1, fn, arg);
}

void journal_commit(journal *j) {
  end_open_tx(j);
  if (!qov_list_empty(&j->writing) || !qov_list_empty(&j->syncing)) return;
  if (qov_list_empty(&j->queued)) return;
  journal_transaction *tx = merge_queue(j);
  if (j->status) {
    tx_finish(tx, int(j->status));
    return;
  }
  tx->start_us = qov_time_mono_us();
  qov_list_del(&tx->link);
  qov_list_add_tail(&j->writing, &tx->link);
  if (!j->g.compressed) {
    tx->payload = tx->data;
    tx->psize = tx->used;
    tx_write_async(tx);
    return;
  }
  qov_job_conn *conn = j->ctx ? qov_process_job_conn(j->ctx) : nullptr;
  if (tx->used > kInlineCompressMax && conn && qov_job_conn_submit(conn, compress_work, compress_done, tx) == 0)
    return;
  tx_compress(tx);
  tx_write_async(tx);
}

void journal_set_preexpand_size(journal *j, uint64_t bytes) { j->g.preexpand_size = bytes; }

void journal_disable_compression(journal *j) {
  qov_log(QOV_LOG_TRACE, "journal: compression disabled");
  j->g.nocompress = true;
}

void journal_set_auto_commit(journal *j, uint32_t interval_ms) {
  QOV_ASSERT(!j->auto_commit_ms && interval_ms);
  init_timer(&j->timer, j->ctx, auto_commit_fire, j);
  j->auto_commit_ms = interval_ms;
}

void journal_set_async_mode(journal *j, bool on) {
  QOV_ASSERT(!j->open_tx && qov_list_empty(&j->queued));
  j->g.async_mode = on;
  if (on) j->g.preexpand = false;
}

uint64_t journal_get_mem_used(const journal *j) { return j->queued_bytes + (j->open_tx ? j->open_tx->used : 0); }

void journal_stop(journal *j) {
  QOV_ASSERT(!j->is_stopped);
  qov_log(QOV_LOG_TRACE, "journal: stop");
  j->is_stopped = true;
}

void journal_unstop(journal *j) {
  QOV_ASSERT(j->is_stopped);
  qov_log(QOV_LOG_TRACE, "journal: unstop");
  j->is_stopped = false;
  // Stopped transactions were ended after everything still queued.
  while (!qov_list_empty(&j->stopped)) {
    qov_list *l = j->stopped.next;
    qov_list_del(l);
    qov_list_add_tail(&j->queued, l);
  }
  journal_commit(j);
}

void journal_move(journal *j, journal *other) {
  end_open_tx(j);
  QOV_ASSERT(j->is_stopped && qov_list_empty(&j->queued) && qov_list_empty(&j->writing) &&
             qov_list_empty(&j->syncing));
  while (!qov_list_empty(&j->stopped)) {
    journal_transaction *tx = tx_of(j->stopped.next);
    qov_list_del(&tx->link);
    tx->j = other;
    j->queued_bytes -= tx->used;
    other->queued_bytes += tx->used;
    qov_list_add_tail(&other->queued, &tx->link);
  }
  other->finished = j->finished;
  other->payload_bytes = j->payload_bytes;
  other->avg_latency = j->avg_latency;
  other->total_latency = j->total_latency;
  other->long_commits = j->long_commits;
  journal_commit(other);
}

void journal_abort(journal *j) {
  QOV_ASSERT(qov_list_empty(&j->writing) && qov_list_empty(&j->syncing));
  qov_log(QOV_LOG_TRACE, "closing current transaction");
  end_open_tx(j);
  qov_log(QOV_LOG_TRACE, "aborting pending transactions");
  while (!qov_list_empty(&j->queued)) tx_finish(tx_of(j->queued.next), kStatusAborted);
  qov_log(QOV_LOG_TRACE, "aborting stopped transactions");
  while (!qov_list_empty(&j->stopped)) tx_finish(tx_of(j->stopped.next), kStatusAborted);
}
