// Journal files: create, open, close, replay and the sealing after replay.
#include "stor/journal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>

#include "stor/journal_format.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "qov_io/lz4.h"
#include "stor/qov_local_file.h"

namespace {

// Version written into the header of each journal made by create_body; changed only by
// journal_set_default_version.
uint32_t g_default_version = 20;

constexpr uint32_t kReplayChunk = 1u << 20;    // read at least this much beyond the unconsumed bytes
constexpr uint32_t kGrowLimit = 0x80000;       // grow in place only below this consumption
// Status reported when the header cannot be read, fails a check or names a layout that cannot be
// written.
constexpr int kStatusBadHeader = 29;

// Little-endian 24-bit read, used for the epoch in bytes 1..3 of a sector header.
uint32_t get24(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Keeps the first nonzero status: later failures never overwrite it, and calls without a journal
// record nothing.
void set_sticky(journal *j, int status) {
  if (j && status && !j->status) j->status = uint32_t(status);
}

// ---- Calling modes -----------------------------------------------------------

// A body returns 0 or -errno and may set *status to a code other than the
// errno's translation.
using journal_body = std::function<int(int *status)>;

// Heap state of one asynchronous run; the coroutine that runs it deletes it after calling fn.
struct journal_async {
  journal_body body;
  journal *j;
  void *owner;
  journal_done_fn fn;
  void *arg;
};

// Success always maps to 0. On failure a status set by the body wins over the errno's translation,
// e.g. rc -EINVAL with status 29 gives 29.
int status_of(int rc, int status) {
  if (rc >= 0) return 0;
  return status ? status : qov_sync_io_file_translate_error(-rc);
}

// The result reaches the caller only through fn; the coroutine's own return value is always 0.
int journal_async_entry(void *p) {
  auto *a = static_cast<journal_async *>(p);
  int status = 0;
  int rc = a->body(&status);
  status = status_of(rc, status);
  set_sticky(a->j, status);
  a->fn(a->owner, a->arg, status);
  delete a;
  return 0;
}

// Runs `body` synchronously (fn NULL) or in a new coroutine on `ctx`.
int journal_run(qov_process *ctx, journal *j, void *owner, journal_done_fn fn, void *arg, journal_body body) {
  // In synchronous mode the raw rc (0 or -errno) is returned and the status is only recorded on
  // the journal.
  if (!fn) {
    int status = 0;
    int rc = body(&status);
    set_sticky(j, status_of(rc, status));
    return rc;
  }
  // Asynchronous mode needs a process; it defaults to the current one and must be called on its
  // loop thread or in a coroutine.
  if (!ctx) ctx = qov_current_process();
  QOV_ASSERT(ctx && (qov_process_on_loop_thread(ctx) || qov_in_coroutine()));
  auto *a = new journal_async{std::move(body), j, owner, fn, arg};
  int rc = qov_co_spawn(ctx, journal_async_entry, a, nullptr);
  // If the spawn fails, fn is never called and the caller gets the negative rc.
  if (rc < 0) delete a;
  return rc;
}

// ---- File helpers (suspend in a coroutine, block elsewhere) ----------------

int file_open(qov_gio_fmgr *m, const char *path, bool create, bool read_only, qov_gio_file **out) {
  // On success the opened file moves to *out and op->file is cleared before op_free. A positive
  // result from the open is normalised to 0.
  qov_gio_fop *op = m->ops->op_alloc(m, path);
  int rc = create ? qov_gio_co_create(op) : qov_gio_co_open(op, read_only);
  if (rc >= 0) {
    *out = op->file;
    op->file = nullptr;
    rc = 0;
  }
  m->ops->op_free(op);
  return rc;
}

int file_remove(qov_gio_fmgr *m, const char *path) {
  qov_gio_fop *op = m->ops->op_alloc(m, path);
  int rc = qov_gio_co_remove(op);
  m->ops->op_free(op);
  return rc;
}

// Closes and frees `f`.
int file_close(qov_gio_fmgr *m, qov_gio_file *f) {
  // The op carries no path, only the file; after this call f must not be used, whatever rc is.
  qov_gio_fop *op = m->ops->op_alloc(m, nullptr);
  op->file = f;
  int rc = qov_gio_co_close(op);
  m->ops->op_free(op);
  return rc;
}

// A short transfer counts as a failure, e.g. 4096 bytes done of 8192 requested gives -EIO.
int64_t req_result_full(int64_t got, uint64_t len) {
  if (got < 0) return got;
  return uint64_t(got) == len ? 0 : -EIO;
}

int file_write_all(qov_gio_file *f, uint64_t off, const void *data, uint64_t len) {
  qov_gio_req *r = f->ops->req_alloc(f);
  int rc = int(req_result_full(qov_gio_co_write(r, data, len, off), len));
  f->ops->req_free(r);
  return rc;
}

int file_fsync(qov_gio_file *f) {
  qov_gio_req *r = f->ops->req_alloc(f);
  int rc = int(qov_gio_co_fsync(r));
  f->ops->req_free(r);
  return rc;
}

// write + fsync of an open file, logging the failing step.
int write_fsync_body(qov_gio_file *f, uint64_t off, const void *data, uint64_t len) {
  int rc = file_write_all(f, off, data, len);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "journal: write file failed with err=%d", -rc);
    return rc;
  }
  rc = file_fsync(f);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "journal: sync file failed with err=%d", -rc);
  return rc;
}

// create, write, fsync, close.
int create_write_body(qov_gio_fmgr *m, const char *path, const void *data, uint64_t len) {
  qov_gio_file *f = nullptr;
  int rc = file_open(m, path, true, false, &f);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "journal: create file failed with err=%d", -rc);
    return rc;
  }
  // Close is attempted even after a failed write or fsync; the earlier error takes precedence over
  // a close error.
  rc = write_fsync_body(f, 0, data, len);
  int crc = file_close(m, f);
  if (crc < 0) qov_log(QOV_LOG_ERROR, "journal: close file failed with err=%d", -crc);
  return rc < 0 ? rc : crc;
}

// QOV_JOURNAL_LZ4 set to anything but "1" turns all flags off; unset or "1" keeps the defaults.
// Version 18 adds compression, 19 adds packing and 20 or later adds optional compression too.
// Every one of these combinations passes layout_writable.
uint32_t creation_flags(uint32_t version) {
  const char *env = getenv("QOV_JOURNAL_LZ4");
  if (version < 18 || (env && strcmp(env, "1") != 0)) return 0;
  if (version == 18) return JOURNAL_F_COMPRESSED;
  if (version == 19) return JOURNAL_F_COMPRESSED | JOURNAL_F_PACKED;
  return JOURNAL_F_COMPRESSED | JOURNAL_F_COMPRESS_OPT | JOURNAL_F_PACKED;
}

int create_body(qov_gio_fmgr *m, const char *path) {
  // Any existing file is removed first; a failed remove, e.g. of a missing file, is only traced.
  int rc = file_remove(m, path);
  if (rc < 0) qov_log(QOV_LOG_TRACE, "remove failed with err=%d", rc);
  // The whole zeroed header block is written, with the checksummed header at its start.
  uint8_t *blk = static_cast<uint8_t *>(qov_calloc(1, JOURNAL_HDR_BLOCK));
  journal_header_fill(blk, g_default_version, creation_flags(g_default_version));
  rc = create_write_body(m, path, blk, JOURNAL_HDR_BLOCK);
  qov_free(blk);
  return rc;
}

// ---- Open ---------------------------------------------------------------------

int check_header(const uint8_t *h, journal_geom *g) {
  // Checked in order: magic at offset 4, version at 20 within the supported range, then the
  // checksum at 0 over the rest of the header. Flags at 24 are read only after all checks pass.
  if (memcmp(h + 4, JOURNAL_MAGIC, JOURNAL_MAGIC_LEN) != 0) {
    qov_log(QOV_LOG_ERROR, "journal: incorrect header signature");
    return -EINVAL;
  }
  uint32_t v = journal_get32(h + 20);
  if (v < JOURNAL_V_MIN || v > JOURNAL_V_MAX) {
    qov_log(QOV_LOG_ERROR, "journal: incorrect or unsupported journal version %u", v);
    return -EINVAL;
  }
  if (journal_get32(h) != qov_crc32(0, h + 4, JOURNAL_HDR_SIZE - 4)) {
    qov_log(QOV_LOG_ERROR, "journal: incorrect header checksum");
    return -EINVAL;
  }
  uint32_t fl = journal_get32(h + 24);
  *g = {};
  g->version = v;
  g->page_aligned = v > 16;
  g->preexpand = true;
  g->compressed = fl & JOURNAL_F_COMPRESSED;
  g->compress_optional = fl & JOURNAL_F_COMPRESS_OPT;
  g->packed = fl & JOURNAL_F_PACKED;
  return 0;
}

// The commit path writes the plain layout, compressed or not, and the packed
// layout only compressed; stores raw transactions (clen 0) only when packed.
// The reader takes every layout, so a header that names another (no writer
// makes one) is opened read-only only: a writer's transactions would either
// break its own assumptions or be refused by the next replay.
bool layout_writable(const journal_geom &g) {
  // Plain uncompressed passes; packed without compression fails; compressed with compress-optional
  // fails unless packed.
  return (!g.packed || g.compressed) && (!g.compressed || !g.compress_optional || g.packed);
}

int refuse_layout(const journal_geom &g, int *status) {
  qov_log(QOV_LOG_ERROR, "journal: layout cannot be written:%s%s%s", g.compressed ? " compressed" : "",
          g.compress_optional ? " compress-optional" : "", g.packed ? " packed" : "");
  *status = kStatusBadHeader;
  return -EINVAL;
}

int open_body(journal *j, qov_gio_fmgr *m, const char *path, bool read_only, uint8_t debug, int *status) {
  // The journal must not already be bound to a file.
  QOV_ASSERT(!j->file);
  qov_gio_file *f = nullptr;
  int rc = file_open(m, path, false, read_only, &f);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "journal: open failed with err=%d", -rc);
    return rc;
  }
  uint8_t hdr[JOURNAL_HDR_SIZE];
  journal_geom g;
  qov_gio_req *r = f->ops->req_alloc(f);
  int64_t got = qov_gio_co_read(r, hdr, sizeof hdr, 0);
  f->ops->req_free(r);
  if (got < 0) {
    qov_log(QOV_LOG_ERROR, "journal: read header failed with err=%d", int(-got));
    rc = int(got);
  } else if (got < int64_t(sizeof hdr)) {
    qov_log(QOV_LOG_ERROR, "journal: failed to read %d header bytes - got %d", int(sizeof hdr), int(got));
    // A header shorter than JOURNAL_HDR_SIZE is reported as invalid with the bad-header status
    // rather than as an I/O error.
    rc = -EINVAL;
    *status = kStatusBadHeader;
  } else if ((rc = check_header(hdr, &g)) < 0) {
    *status = kStatusBadHeader;
  } else if (!read_only && !layout_writable(g)) {
    rc = refuse_layout(g, status);
  }
  // On any failure the file is closed again and the journal stays unbound.
  if (rc < 0) {
    file_close(m, f);
    return rc;
  }
  g.read_only = read_only;
  g.debug = debug;
  qov_log(QOV_LOG_TRACE, "journal: open v.%x%s%s%s", g.version, g.page_aligned ? " page-aligned" : "",
          g.compress_optional ? " compress-optional" : (g.compressed ? " compressed" : ""),
          g.packed ? " packed" : "");
  j->fmgr = m;
  // Binding also resets sequence, epoch and append offset (see journal_bind_file).
  journal_bind_file(j, f, &g, JOURNAL_HDR_SIZE);
  return 0;
}

// ---- Sector check -------------------------------------------------------------

enum sector_result { SEC_VALID, SEC_END, SEC_CORRUPT };

// Checks sector `s` at file position `p` against the expected sequence `q`
// and the epoch `f_epoch` of its transaction's first sector; may raise the
// journal's epoch.
sector_result sector_check(journal *j, const uint8_t *s, uint64_t p, uint8_t q, uint32_t f_epoch) {
  // Sector header: byte 0 the commit sequence, bytes 1..3 the epoch, bytes 4..7 the checksum.
  long long pos = (long long)p;
  uint8_t seq = s[0];
  uint32_t ep = get24(s + 1);
  uint32_t crc = journal_get32(s + 4);
  if (seq == 0) {
    // An all-zero header marks never-written space and ends the log; a zero sequence with anything
    // else set is damage.
    if (ep == 0 && crc == 0) {
      qov_log(QOV_LOG_TRACE, "journal: zero sector at %lld", pos);
      return SEC_END;
    }
    qov_log(QOV_LOG_ERROR, "journal: invalid zero sector at %lld", pos);
    return SEC_CORRUPT;
  }
  if (crc != journal_sector_crc(s, j->g.version)) {
    qov_log(QOV_LOG_ERROR, "journal: sector checksum mismatch at %lld", pos);
    return SEC_CORRUPT;
  }
  uint32_t c = j->epoch;
  if (ep != c) {
    // The epoch difference under JOURNAL_EPOCH_MASK with bit 23 set means ep lies behind the
    // current epoch. That is left over from an earlier pass and ends the log, unless both this
    // sector and its transaction's first sector carry epoch 0, which is read as a legacy sector.
    if (((ep - c) & JOURNAL_EPOCH_MASK) & 0x800000) {
      if (ep != 0 || f_epoch != 0) {
        qov_log(QOV_LOG_DEBUG, "journal: epoch #%u overwritten by #%u at %lld", ep, c, pos);
        return SEC_END;
      }
      qov_log(QOV_LOG_DEBUG, "journal: legacy sector at %lld", pos);
      if (seq == q) return SEC_VALID;
      qov_log(QOV_LOG_WARN, "journal: bad commit seq %u at %lld, expected %u", seq, pos, q);
      return SEC_END;
    }
    qov_log(QOV_LOG_TRACE2, "journal: epoch #%u -> #%u at %lld", c, ep, pos);
    // A newer epoch is adopted, so later sectors are judged against it.
    j->epoch = ep;
  }
  if (seq == q) return SEC_VALID;
  // With a current epoch, a wrong sequence is corruption; in epoch 0 it only ends the log.
  if (ep != 0) {
    qov_log(QOV_LOG_ERROR, "journal: corrupted commit seq %u at %lld, expected %u, epoch #%u", seq, pos, q, ep);
    return SEC_CORRUPT;
  }
  qov_log(QOV_LOG_WARN, "journal: bad commit seq %u at %lld, expected %u", seq, pos, q);
  return SEC_END;
}

// ---- Decoding one complete transaction ------------------------------------------

void dump_record(const journal *j, uint64_t at, const uint8_t *body, uint32_t len) {
  // Only with debug bit 0; the whole record goes out as one hex line.
  if (!(j->g.debug & 1)) return;
  std::string line;
  char b[40];
  snprintf(b, sizeof b, "%08llx: rec len 0x%x: ", (unsigned long long)at, len);
  line = b;
  for (uint32_t i = 0; i < len; i++) {
    snprintf(b, sizeof b, "%02x", body[i]);
    line += b;
  }
  qov_log_str(QOV_LOG_DUMP, line.c_str());
}

// Walks a contiguous record sequence of `n` bytes; validates only unless
// `deliver`. `last_unit_at` is where a zero length word may start (records
// may end early there); UINT64_MAX: the records must fill `n` exactly.
int walk_records(journal *j, const uint8_t *b, uint64_t n, uint64_t last_unit_at, bool deliver, uint64_t at) {
  // Each record starts with a 4-byte length that counts itself; a length of 4 is an empty record,
  // validated but never delivered.
  uint64_t pos = 0;
  while (pos + 4 <= n) {
    uint32_t len = journal_get32(b + pos);
    if (len == 0) {
      // A zero length word is padding, allowed only from last_unit_at on; earlier, or when the
      // records must fill n, it is corruption.
      if (last_unit_at == UINT64_MAX || pos < last_unit_at) return -EINVAL;
      qov_log(QOV_LOG_TRACE, "journal: zero rec at %llu+%u", (unsigned long long)at, unsigned(pos));
      return 0;
    }
    if (len < 4 || len > n - pos) return -EINVAL;
    if (deliver && len > 4) {
      dump_record(j, at + pos, b + pos + 4, len - 4);
      j->rec_fn(j, j->rec_user, b + pos + 4, len - 4);
    }
    pos += len;
  }
  // In exact mode, records must end precisely at n, so 1..3 trailing bytes are refused.
  if (last_unit_at == UINT64_MAX && pos != n) return -EINVAL;
  return 0;
}

// Copies `n` stream bytes from stream offset `s` of a plain-layout transaction.
void plain_gather(const uint8_t *t, uint64_t s, uint8_t *dst, uint64_t n) {
  while (n > 0) {
    // journal_plain_off maps a stream offset to a transaction offset past the sector headers; each
    // copy stops at the end of its sector.
    uint64_t o = journal_plain_off(s);
    uint64_t room = JOURNAL_SECTOR - o % JOURNAL_SECTOR;
    uint64_t k = std::min(room, n);
    memcpy(dst, t + o, k);
    dst += k;
    s += k;
    n -= k;
  }
}

// The uncompressed plain layout: records read across sector headers.
int walk_plain(journal *j, const uint8_t *t, uint32_t L, uint32_t unit, bool deliver, uint64_t p) {
  // Payload bytes of all the transaction's sectors, less 4.
  uint64_t S = uint64_t(L / JOURNAL_SECTOR) * JOURNAL_SECTOR_PAYLOAD - 4;
  uint64_t pos = 0;
  while (pos + 4 <= S) {
    uint8_t w[4];
    plain_gather(t, pos, w, 4);
    uint32_t len = journal_get32(w);
    if (len == 0) {
      uint64_t o = journal_plain_off(pos);
      // A zero length word is accepted only if it stands in the transaction's last unit.
      if (o < uint64_t(L) - unit) return -EINVAL;
      qov_log(QOV_LOG_TRACE, "journal: zero rec at %llu+%u", (unsigned long long)p, unsigned(o));
      return 0;
    }
    if (len < 4 || len > S - pos) return -EINVAL;
    if (deliver && len > 4) {
      uint64_t bs = pos + 4, bl = len - 4;
      uint64_t first = journal_plain_off(bs), last = journal_plain_off(bs + bl - 1);
      // A record inside one sector goes to the callback in place; one spanning sectors is first
      // gathered into a temporary buffer, so the callback always sees contiguous bytes.
      if (first / JOURNAL_SECTOR == last / JOURNAL_SECTOR) {
        dump_record(j, p + first, t + first, uint32_t(bl));
        j->rec_fn(j, j->rec_user, t + first, uint32_t(bl));
      } else {
        uint8_t *tmp = static_cast<uint8_t *>(qov_malloc(bl));
        plain_gather(t, bs, tmp, bl);
        dump_record(j, p + first, tmp, uint32_t(bl));
        j->rec_fn(j, j->rec_user, tmp, uint32_t(bl));
        qov_free(tmp);
      }
    }
    pos += len;
  }
  return 0;
}

// `stream_end`: packed, where the restored stream ends (the slots follow).
int decode_compressed(journal *j, uint8_t *t, uint32_t L, uint32_t stream_end, uint64_t p) {
  // Transaction header: compressed length at 12 and restored length at 16; the stream starts at
  // 20.
  uint32_t clen = journal_get32(t + 12), rawlen = journal_get32(t + 16);
  uint64_t stream_room = j->g.packed ? uint64_t(stream_end) - 20 : uint64_t(L / JOURNAL_SECTOR) * JOURNAL_SECTOR_PAYLOAD - 12;
  // A zero clen means raw records, which only the packed layout stores.
  if (clen == 0 && !j->g.packed) return -EINVAL;
  // Both lengths are bounded before either sizes an allocation.
  if ((clen ? clen : uint64_t(rawlen)) > stream_room) return -EINVAL;
  // An LZ4 block gives at most 255 bytes for each of its own: a larger
  // rawlen is damage, refused before it sizes the buffer.
  if (uint64_t(rawlen) > uint64_t(clen) * 255 && clen) {
    qov_log(QOV_LOG_ERROR, "journal: %u compressed bytes cannot give %u at %lld", clen, rawlen, (long long)p);
    return -EINVAL;
  }
  int rc = 0;
  uint8_t *gathered = nullptr, *raw = nullptr;
  const uint8_t *recs;
  if (clen == 0) {
    qov_log(QOV_LOG_TRACE2, "uncompressed %d", int(rawlen));
    recs = t + 20;
  } else {
    const uint8_t *src = t + 20;
    if (!j->g.packed) {
      gathered = static_cast<uint8_t *>(qov_malloc(clen));
      // In the plain layout the compressed bytes run across sector headers and are gathered from
      // stream offset 8 first.
      plain_gather(t, 8, gathered, clen);
      src = gathered;
    }
    // At least one byte is allocated, so rawlen 0 still gets a buffer.
    raw = static_cast<uint8_t *>(qov_malloc(rawlen ? rawlen : 1));
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(src), reinterpret_cast<char *>(raw), int(clen),
                                int(rawlen));
    qov_log(QOV_LOG_TRACE2, "uncompress %d -> %d", int(clen), n);
    recs = raw;
    if (n < 0 || uint32_t(n) != rawlen) rc = -EINVAL;
  }
  // Two passes: a transaction that fails validation delivers no record at all.
  if (rc == 0) rc = walk_records(j, recs, rawlen, UINT64_MAX, false, p);
  if (rc == 0) rc = walk_records(j, recs, rawlen, UINT64_MAX, true, p);
  qov_free(gathered);
  qov_free(raw);
  return rc;
}

// Validates, then delivers the records of a complete transaction at `t`.
int decode_tx(journal *j, uint8_t *t, uint32_t L, uint64_t p) {
  uint32_t unit = journal_unit(j->g.version);
  uint32_t end = L;
  // The exchange rewrites t in place and returns where the restored stream ends.
  if (j->g.packed) end = journal_packed_exchange(t, L);
  if (j->g.compressed) return decode_compressed(j, t, L, end, p);
  if (j->g.packed) {
    // Stream offset of the last unit, where a zero length word may stand.
    uint64_t last = uint64_t(L) - unit > JOURNAL_TX_HDR ? uint64_t(L) - unit - JOURNAL_TX_HDR : 0;
    int rc = walk_records(j, t + JOURNAL_TX_HDR, end - JOURNAL_TX_HDR, last, false, p);
    return rc ? rc : walk_records(j, t + JOURNAL_TX_HDR, end - JOURNAL_TX_HDR, last, true, p);
  }
  int rc = walk_plain(j, t, L, unit, false, p);
  return rc ? rc : walk_plain(j, t, L, unit, true, p);
}

// ---- Replay ---------------------------------------------------------------------

enum parse_result { PARSE_MORE = 0, PARSE_END = 1 };

// Parses complete transactions from the current buffer. PARSE_MORE: out of
// data; PARSE_END: end of log (replay_pos set); -EINVAL: corruption.
int parse_buffer(journal *j) {
  // Only the current buffer is parsed; make_room switches buffers between reads.
  journal_rbuf *B = &j->rb[j->rb_cur];
  uint32_t unit = journal_unit(j->g.version);
  for (;;) {
    uint32_t avail = B->filled - B->consumed;
    // Without a whole sector, at least one more sector is requested.
    if (avail < JOURNAL_SECTOR) {
      B->needed = JOURNAL_SECTOR;
      return PARSE_MORE;
    }
    uint64_t p = B->off + B->consumed;
    uint8_t *t = B->data + B->consumed;
    uint32_t L = journal_get32(t + 8);
    if (j->g.debug & 1)
      qov_log(QOV_LOG_DUMP, "  %08llx: trans hdr: len 0x%x, seq %02x", (unsigned long long)p, L, t[0]);
    // The first sector is checked against the expected sequence, with its own epoch as the
    // transaction's first epoch.
    sector_result r = sector_check(j, t, p, j->next_seq, get24(t + 1));
    if (r == SEC_CORRUPT) return -EINVAL;
    if (r == SEC_END) {
      qov_log(QOV_LOG_TRACE, "journal: finish replay at %lld", (long long)p);
      j->replay_pos = p;
      return PARSE_END;
    }
    // The length must be a nonzero multiple of the journal's unit, so every sector of the
    // transaction is reached below.
    if (L < unit || L % unit) {
      qov_log(QOV_LOG_ERROR, "journal: bad transaction length %u at %lld", L, (long long)p);
      return -EINVAL;
    }
    if (L > avail) {
      // Asks make_room for the whole transaction before parsing it again.
      B->needed = L;
      return PARSE_MORE;
    }
    for (uint32_t o = JOURNAL_SECTOR; o < L; o += JOURNAL_SECTOR) {
      // Each later sector must carry the first sector's sequence; an end found inside it drops
      // that incomplete last transaction, and replay resumes at its start.
      r = sector_check(j, t + o, p + o, t[0], get24(t + 1));
      if (r == SEC_CORRUPT) return -EINVAL;
      if (r == SEC_END) {
        qov_log(QOV_LOG_INFO, "journal: abort last transaction at %lld+%u", (long long)p, o);
        j->replay_pos = p;
        return PARSE_END;
      }
    }
    // Recorded before decoding so that replay_seal can rewrite this transaction from the buffer
    // that holds it.
    j->last_tx_off = p;
    j->last_tx_len = L;
    j->rb_last = j->rb_cur;
    j->next_seq = journal_seq_next(t[0]);
    int rc = decode_tx(j, t, L, p);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "journal: corrupt transaction at %lld", (long long)p);
      return rc;
    }
    B->consumed += L;
  }
}

// Step 1: room for the next read (see the header of journal.h's replay).
int make_room(journal *j) {
  journal_rbuf *B = &j->rb[j->rb_cur];
  uint64_t u = B->filled - B->consumed;
  // Asks for the unconsumed bytes plus 1 MiB, or the length parse_buffer needs if larger; requests
  // over UINT32_MAX/2 are refused.
  uint64_t want = std::max<uint64_t>(u + kReplayChunk, B->needed);
  B->needed = 0;
  if (want > UINT32_MAX / 2) return -EINVAL;
  if (B->consumed + want <= B->cap) return 0;
  // Below 512 KiB consumed the buffer grows in place, so offsets within it stay valid. E.g.
  // consumed 600000 of 1 MiB filled leaves u = 448576 and want = 1497152; that buffer switches
  // instead.
  if (B->consumed < kGrowLimit) {
    uint32_t ncap = uint32_t(B->consumed + want);
    qov_log(QOV_LOG_TRACE, "journal: buff #%d %u -> %u", j->rb_cur, B->cap, ncap);
    B->data = static_cast<uint8_t *>(qov_realloc(B->data, ncap));
    B->cap = ncap;
    return 0;
  }
  // Consumption implies a complete transaction here, so the other buffer
  // never holds the last one.
  int o = 1 - j->rb_cur;
  QOV_ASSERT(o != j->rb_last);
  journal_rbuf *O = &j->rb[o];
  if (O->cap < want) {
    qov_log(QOV_LOG_TRACE, "journal: buff #%d %u -> %u (%u)", o, O->cap, uint32_t(want),
            uint32_t(u));
    qov_free(O->data);
    O->data = static_cast<uint8_t *>(qov_malloc(want));
    O->cap = uint32_t(want);
  }
  // Copies only the unconsumed tail and moves its file offset forward, so B keeps its bytes and
  // rb_last stays addressable.
  memcpy(O->data, B->data + B->consumed, u);
  O->off = B->off + B->consumed;
  O->filled = uint32_t(u);
  O->consumed = 0;
  O->needed = 0;
  j->rb_cur = o;
  return 0;
}

// Writes the new epoch into the end of the log (see journal.h), truncates
// the file there and syncs it.
int replay_seal(journal *j, qov_gio_req *req) {
  uint32_t unit = journal_unit(j->g.version);
  // The epoch wraps under the mask and skips 0, which sector_check reserves for legacy sectors.
  j->epoch = (j->epoch + 1) & JOURNAL_EPOCH_MASK;
  if (j->epoch == 0) j->epoch = 1;
  int rc;
  if (j->rb_last >= 0) {
    journal_rbuf *B = &j->rb[j->rb_last];
    uint8_t *t = B->data + (j->last_tx_off - B->off);
    uint32_t L = j->last_tx_len;
    // decode_tx exchanged these bytes in place; exchanging again before the write puts them back
    // in the order read from the file.
    if (j->g.packed) journal_packed_exchange(t, L);
    uint8_t *last = t + L - JOURNAL_SECTOR;
    // Only the final sector is resealed, keeping its sequence; the rewritten transaction now
    // carries the new epoch at the end of the log.
    journal_sector_seal(last, last[0], j->epoch, j->g.version);
    qov_log(QOV_LOG_TRACE, "journal: recommit %uB at %lld seq %u epoch #%u", L,
            (long long)j->last_tx_off, t[0], j->epoch);
    rc = int(req_result_full(qov_gio_co_write(req, t, L, j->last_tx_off), L));
  } else {
    // With no transaction replayed, a one-unit empty transaction is written at the end instead. In
    // the compressed layout it holds an LZ4 block of zero input bytes and rawlen 0.
    uint8_t *t = static_cast<uint8_t *>(qov_calloc(1, unit));
    journal_put32(t + 8, unit);
    if (j->g.compressed) {
      char block[492];
      int clen = LZ4_compress_default("", block, 0, int(sizeof block));
      QOV_ASSERT(clen > 0);
      journal_put32(t + 12, uint32_t(clen));
      journal_put32(t + 16, 0);
      memcpy(t + 20, block, size_t(clen));
    }
    for (uint32_t o = 0; o < unit; o += JOURNAL_SECTOR) journal_sector_seal(t + o, j->next_seq, j->epoch, j->g.version);
    qov_log(QOV_LOG_TRACE, "journal: commit empty tx at %lld seq %u epoch #%u", (long long)j->replay_pos,
            j->next_seq, j->epoch);
    rc = int(req_result_full(qov_gio_co_write(req, t, unit, j->replay_pos), unit));
    qov_free(t);
    if (rc == 0) {
      j->next_seq = journal_seq_next(j->next_seq);
      // The empty transaction becomes part of the log, so the truncation below keeps it.
      j->replay_pos += unit;
    }
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "journal: failed to recommit with err=%d", -rc);
    // Marks the rewrite as failed, so journal_reopen does not seal this journal again.
    j->recommit_failed = true;
    return rc;
  }
  qov_log(QOV_LOG_TRACE, "journal: truncating at %lld", (long long)j->replay_pos);
  rc = int(qov_gio_co_truncate(req, j->replay_pos));
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "journal: failed to truncate with err=%d", -rc);
    return rc;
  }
  rc = int(qov_gio_co_fsync(req));
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "journal: failed to sync with err=%d", -rc);
    return rc;
  }
  // Set only after write, truncate and fsync all succeed.
  j->sealed = true;
  return 0;
}

// Step 6: keep only the buffer with the last complete transaction.
int replay_finish(journal *j, int rc, int *status) {
  for (int i = 0; i < 2; i++) {
    // The buffer with the last transaction survives for a later seal from journal_reopen; with
    // none (rb_last -1) both buffers are freed.
    if (i == j->rb_last) continue;
    qov_free(j->rb[i].data);
    j->rb[i] = {};
  }
  if (rc < 0) {
    *status = rc == -ENOMEM ? 1 : 6;
    return rc;
  }
  // New transactions are appended where the valid log ends.
  j->append_off = j->replay_pos;
  return 0;
}

int replay_body(journal *j, int *status) {
  QOV_ASSERT(j->file && !j->replayed);
  uint64_t start = journal_data_start(j->g.version);
  j->rb[0] = {};
  j->rb[1] = {};
  j->rb[0].off = start;
  j->rb_cur = 0;
  // -1 means no complete transaction found yet.
  j->rb_last = -1;
  j->eof = false;
  j->recommit_failed = false;
  j->last_tx_len = 0;
  j->replay_pos = start;
  qov_gio_req *req = j->file->ops->req_alloc(j->file);
  int rc;
  for (;;) {
    rc = make_room(j);
    if (rc < 0) break;
    journal_rbuf *B = &j->rb[j->rb_cur];
    // Reads into all free space; a short nonzero read just loops for more.
    uint32_t n = B->cap - B->filled;
    uint64_t at = B->off + B->filled;
    int64_t got = qov_gio_co_read(req, B->data + B->filled, n, at);
    if (got < 0) {
      qov_log(QOV_LOG_ERROR, "journal: can't read %u bytes at %lld err=%d(%s)", n, (long long)at,
              int(-got), strerror(int(-got)));
      rc = int(got);
      break;
    }
    qov_log(QOV_LOG_TRACE, "journal: read %u/%u bytes at %lld to buff #%d", unsigned(got), n,
            (long long)at, j->rb_cur);
    B->filled += uint32_t(got);
    // Only a read of zero bytes ends the file.
    j->eof = got == 0;
    rc = parse_buffer(j);
    if (rc < 0) break;
    B = &j->rb[j->rb_cur];
    if (rc == PARSE_END) {
      rc = 0;
      break;
    }
    // Advances only over consumed transactions, so a partial one at the end of the file is dropped
    // and later overwritten.
    j->replay_pos = B->off + B->consumed;
    if (!j->eof) continue;
    if (B->consumed == B->filled)
      qov_log(QOV_LOG_TRACE, "journal: replay done at %lld", (long long)j->replay_pos);
    else
      qov_log(QOV_LOG_ERROR, "journal: abort partial transaction at %lld", (long long)j->replay_pos);
    rc = 0;
    break;
  }
  if (rc == 0) {
    j->replayed = true;
    // Read-only replays are left unsealed here; journal_reopen seals them when reopened for
    // writing.
    if (!j->g.read_only) rc = replay_seal(j, req);
  }
  j->file->ops->req_free(req);
  return replay_finish(j, rc, status);
}

}  // namespace

// ---- Format helpers -------------------------------------------------------------

uint32_t journal_sector_crc(const uint8_t *s, uint32_t version) {
  // Up to version 18 the checksum covers only the payload. Later versions also cover the sequence
  // and epoch bytes, with zeros standing in for the checksum field.
  if (version <= 18) return qov_crc32(0, s + JOURNAL_SECTOR_HDR, JOURNAL_SECTOR_PAYLOAD);
  static const uint8_t zero[4] = {0, 0, 0, 0};
  uint32_t c = qov_crc32(0, s, 4);
  c = qov_crc32(c, zero, 4);
  return qov_crc32(c, s + 8, JOURNAL_SECTOR_PAYLOAD);
}

void journal_sector_seal(uint8_t *s, uint8_t seq, uint32_t epoch, uint32_t version) {
  s[0] = seq;
  s[1] = uint8_t(epoch);
  s[2] = uint8_t(epoch >> 8);
  s[3] = uint8_t(epoch >> 16);
  // The checksum field is cleared before the checksum is computed.
  journal_put32(s + 4, 0);
  journal_put32(s + 4, journal_sector_crc(s, version));
}

uint32_t journal_packed_exchange(uint8_t *tx, uint32_t len) {
  QOV_ASSERT(len % JOURNAL_SECTOR == 0);
  // Swaps the 8-byte header of each sector k ≥ 1 with an 8-byte slot taken downward from the
  // transaction's end, skipping slots that would start at a sector boundary. It returns the lowest
  // slot used, or len when there is only one sector. E.g. for two sectors of size S, sector 1's
  // header trades places with bytes 2S-8..2S, and 2S-8 is returned.
  uint64_t slot = uint64_t(len) - 8, lowest = len;
  for (uint64_t k = 1; uint64_t(k) * JOURNAL_SECTOR < slot; k++) {
    lowest = slot;
    uint8_t tmp[8];
    uint8_t *a = tx + k * JOURNAL_SECTOR, *b = tx + slot;
    memcpy(tmp, a, 8);
    memcpy(a, b, 8);
    memcpy(b, tmp, 8);
    slot -= 8;
    if (slot % JOURNAL_SECTOR == 0) slot -= 8;
  }
  return uint32_t(lowest);
}

void journal_header_fill(uint8_t *hdr, uint32_t version, uint32_t flags) {
  memset(hdr, 0, JOURNAL_HDR_SIZE);
  memcpy(hdr + 4, JOURNAL_MAGIC, JOURNAL_MAGIC_LEN);
  journal_put32(hdr + 20, version);
  journal_put32(hdr + 24, flags);
  // Same layout that check_header verifies: checksum at 0 over everything after it.
  journal_put32(hdr, qov_crc32(0, hdr + 4, JOURNAL_HDR_SIZE - 4));
}

// ---- Public operations ------------------------------------------------------------

void journal_set_default_version(uint32_t version) {
  QOV_ASSERT(version >= JOURNAL_V_MIN && version <= JOURNAL_V_MAX);
  qov_log(QOV_LOG_TRACE, "journal: default version %x", version);
  // Affects only journals created after this call.
  g_default_version = version;
}

journal *journal_allocate(qov_process *ctx) {
  auto *j = static_cast<journal *>(qov_calloc(1, sizeof(journal)));
  journal_init(j, ctx);
  return j;
}

void journal_release(journal *j) {
  // A null journal is accepted and ignored.
  if (!j) return;
  journal_deinit(j);
  qov_free(j);
}

int journal_create(qov_gio_fmgr *m, const char *path, qov_process *ctx, journal_done_fn fn, void *arg) {
  // The path is copied, because an asynchronous body runs after this call returns; no journal is
  // passed, so no status is recorded.
  std::string p(path);
  return journal_run(ctx, nullptr, nullptr, fn, arg, [m, p](int *) { return create_body(m, p.c_str()); });
}

int journal_create_co(qov_gio_fmgr *m, const char *path) { return create_body(m, path); }

int journal_create_and_write_fsync(qov_gio_fmgr *m, const char *path, const void *data, uint64_t len,
                                   qov_process *ctx, journal_done_fn fn, void *arg) {
  std::string p(path);
  // data is captured as a pointer, not copied: it must stay valid until fn is called.
  return journal_run(ctx, nullptr, nullptr, fn, arg,
                     [=](int *) { return create_write_body(m, p.c_str(), data, len); });
}

int journal_create_and_write_fsync_co(qov_gio_fmgr *m, const char *path, const void *data, uint64_t len) {
  return create_write_body(m, path, data, len);
}

int journal_write_fsync(qov_gio_file *f, uint64_t off, const void *data, uint64_t len, qov_process *ctx,
                        journal_done_fn fn, void *arg) {
  return journal_run(ctx, nullptr, nullptr, fn, arg, [=](int *) { return write_fsync_body(f, off, data, len); });
}

int journal_write_fsync_co(qov_gio_file *f, uint64_t off, const void *data, uint64_t len) {
  return write_fsync_body(f, off, data, len);
}

int journal_open(journal *j, qov_gio_fmgr *m, const char *path, bool read_only, uint8_t debug, journal_done_fn fn,
                 void *arg) {
  std::string p(path);
  // The journal is both the status holder and the owner passed back to fn.
  return journal_run(j->ctx, j, j, fn, arg,
                     [=](int *status) { return open_body(j, m, p.c_str(), read_only, debug, status); });
}

void journal_bind_file(journal *j, qov_gio_file *f, const journal_geom *g, uint32_t hdr_size) {
  uint32_t unit = journal_unit(g->version);
  j->file = f;
  j->g = *g;
  j->next_seq = 1;
  j->epoch = 1;
  // The header is rounded up to a whole unit, e.g. a 512-byte header with a 4096-byte unit puts
  // the first append at 4096.
  j->append_off = (uint64_t(hdr_size) + unit - 1) / unit * unit;
  j->written_end = 0;
  j->synced_end = 0;
}

int journal_reopen(journal *j, qov_gio_fmgr *m, const char *path, bool read_only, uint8_t debug, journal_done_fn fn,
                   void *arg) {
  std::string p(path);
  return journal_run(j->ctx, j, j, fn, arg, [=](int *status) {
    QOV_ASSERT(!j->file);
    // The layout check uses the geometry kept from the earlier open, before any file is opened.
    if (!read_only && !layout_writable(j->g)) return refuse_layout(j->g, status);
    qov_gio_file *f = nullptr;
    int rc = file_open(m, p.c_str(), false, read_only, &f);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "journal: open failed with err=%d", -rc);
      return rc;
    }
    j->file = f;
    j->fmgr = m;
    j->g.read_only = read_only;
    j->g.debug = debug;
    // Seal a journal replayed read-only, once: sealing again after later
    // commits would truncate them away.
    if (read_only || !j->replayed || j->recommit_failed || j->sealed) return 0;
    qov_gio_req *req = f->ops->req_alloc(f);
    rc = replay_seal(j, req);
    f->ops->req_free(req);
    return replay_finish(j, rc, status);
  });
}

int journal_close(journal *j, journal_done_fn fn, void *arg) {
  return journal_run(j->ctx, j, j, fn, arg, [j](int *) {
    QOV_ASSERT(j->file);
    int rc = file_close(j->fmgr, j->file);
    // The file pointer is cleared even when close fails, so the journal can be opened again.
    j->file = nullptr;
    if (rc < 0) qov_log(QOV_LOG_ERROR, "journal: close failed with err=%d", -rc);
    return rc;
  });
}

int journal_replay(journal *j, journal_record_fn rec, void *user, journal_done_fn fn, void *arg) {
  // The callback is stored before the body runs, since decode_tx delivers records through it.
  j->rec_fn = rec;
  j->rec_user = user;
  return journal_run(j->ctx, j, j, fn, arg, [j](int *status) { return replay_body(j, status); });
}

// Offset of the last complete transaction replay found.
uint64_t journal_replay_tx_start_offset(const journal *j) { return j->last_tx_off; }
