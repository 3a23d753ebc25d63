// Block cache: block records and their states, reads, the LRU, group
// commit through the log, sorted checkpoint rounds, and replay.
#include "stor/qov_stor_blk_cache.h"

#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "qov_io/time.h"
#include "qov_stats/stats.h"
#include "stor/qov_stor_log.h"
#include "stor/qov_stor_log_format.h"

namespace {

// Block records move through the states none, unread, clean, dirty, modified and released under
// set_blk_status, which keeps the id tree, the per-state counters and the dirty and modified lists
// in step. The get, dirty and put ops find or create records, read them synchronously or
// asynchronously, and park unreferenced clean blocks on an LRU bounded by a hard and a soft limit.
// A commit logs every dirty block under one sequence number and marks it modified. A checkpoint
// logs a generation record, writes the modified blocks in place in id-sorted rounds, fsyncs each
// file it touched, and completes through the log; replay reapplies both record kinds after a
// restart.
const char *const kStateName[] = {"none", "unread", "clean", "dirty", "modified", "released"};

// The ops table is embedded in the cache, so the cache is recovered from the ops pointer by member
// offset; the helpers below do the same for the tree node and list links embedded in blocks and
// files.
qov_stor_blk_cache *cache_of(qov_stor_blk_ops *ops) { return qov_list_entry(ops, qov_stor_blk_cache, ops); }
qov_stor_blk *blk_of_node(const qov_rb_node *n) { return qov_rb_entry(n, qov_stor_blk, node); }
qov_stor_blk *blk_of_lru(qov_list *l) { return qov_list_entry(l, qov_stor_blk, lru_link); }
qov_stor_blk *blk_of_state(qov_list *l) { return qov_list_entry(l, qov_stor_blk, state_link); }
qov_stor_blk *blk_of_chkpt(qov_list *l) { return qov_list_entry(l, qov_stor_blk, chkpt_link); }
qov_stor_bfile *file_of_chkpt(qov_list *l) { return qov_list_entry(l, qov_stor_bfile, chkpt_link); }

// Orders the id tree by block id, returning -1, 0 or 1 by comparison rather than subtraction, so
// ids far apart cannot overflow an int.
int blk_cmp(const qov_rb_node *a, const qov_rb_node *b) {
  uint64_t x = blk_of_node(a)->id, y = blk_of_node(b)->id;
  return x < y ? -1 : x > y;
}
// Same order as blk_cmp, but with a bare id as the key, for lookups without a record.
int blk_key_cmp(const void *key, const qov_rb_node *n) {
  uint64_t x = *static_cast<const uint64_t *>(key), y = blk_of_node(n)->id;
  return x < y ? -1 : x > y;
}

// A block without an image (length 0, or its buffer lent to a checkpoint write) counts as crc 0.
uint32_t image_crc(const qov_stor_blk *b) { return b->image ? qov_crc32(0, b->image, b->len) : 0; }

// ---- States ---------------------------------------------------------------------

bool transition_allowed(uint32_t from, uint32_t to) {
  // A new record enters as unread, clean or dirty. Unread only becomes clean or is released. Clean
  // may be re-marked clean, dirtied or released. Dirty only becomes modified (by commit_dirty).
  // Modified goes back to clean (checkpoint) or to dirty. Dirty and modified blocks can never be
  // released through this function.
  switch (from) {
    case QOV_BLK_NONE:
      return to == QOV_BLK_UNREAD || to == QOV_BLK_CLEAN || to == QOV_BLK_DIRTY;
    case QOV_BLK_UNREAD:
      return to == QOV_BLK_CLEAN || to == QOV_BLK_RELEASED;
    case QOV_BLK_CLEAN:
      return to == QOV_BLK_DIRTY || to == QOV_BLK_CLEAN || to == QOV_BLK_RELEASED;
    case QOV_BLK_DIRTY:
      return to == QOV_BLK_MODIFIED;
    case QOV_BLK_MODIFIED:
      return to == QOV_BLK_CLEAN || to == QOV_BLK_DIRTY;
  }
  return false;
}

// Only unread, dirty and modified are counted; the number of clean blocks is derived as nblocks
// minus these three, as chkpoint_done does.
uint32_t *state_counter(qov_stor_blk_cache *c, uint32_t state) {
  switch (state) {
    case QOV_BLK_UNREAD:
      return &c->nunread;
    case QOV_BLK_DIRTY:
      return &c->ndirty;
    case QOV_BLK_MODIFIED:
      return &c->nmodified;
  }
  return nullptr;
}

// Applies one transition with all its bookkeeping; an illegal one is fatal. Leaving none inserts
// the record into the id tree (a duplicate id fails the assert) and entering released removes it,
// so nblocks counts exactly the records in the tree.
void set_blk_status(qov_stor_blk *b, uint32_t to) {
  qov_stor_blk_cache *c = b->cache;
  uint32_t from = b->state;
  if (!transition_allowed(from, to))
    qov_fatal("set_blk_status: #%llx %s -> %s not allowed", (unsigned long long)b->id, kStateName[from],
              kStateName[to]);
  qov_log(QOV_LOG_TRACE2, "set_blk_status: #%llx %s -> %s", (unsigned long long)b->id, kStateName[from],
          kStateName[to]);
  if (from == QOV_BLK_NONE) {
    QOV_ASSERT(b->id != QOV_STOR_BLK_NONE);
    QOV_ASSERT(!qov_rb_insert(&c->tree, &b->node));
    c->nblocks++;
  }
  if (to == QOV_BLK_RELEASED) {
    qov_rb_remove(&c->tree, &b->node);
    c->nblocks--;
  }
  // Leaving a counted state decrements its counter and entering one increments it; for clean to
  // clean neither changes.
  if (uint32_t *n = state_counter(c, from)) (*n)--;
  if (uint32_t *n = state_counter(c, to)) (*n)++;
  // (B3): the image may change only after dirty.
  bool was_stable = from == QOV_BLK_CLEAN || from == QOV_BLK_MODIFIED;
  if (to == QOV_BLK_DIRTY && was_stable && b->image && image_crc(b) != b->crc)
    qov_fatal("set_blk_status: #%llx changed while %s", (unsigned long long)b->id, kStateName[from]);
  // The crc is recomputed only when entering a stable state from an unstable one, so clean to
  // clean and modified to clean keep the crc already taken; chkpoint_start relies on this when it
  // copies crc into chkpt_crc.
  if ((to == QOV_BLK_CLEAN || to == QOV_BLK_MODIFIED) && !was_stable) b->crc = image_crc(b);
  // Only dirty and modified blocks sit on a state list; dirty to modified detaches the link and
  // appends it to the modified tail, so the modified list keeps commit order.
  if (from == QOV_BLK_DIRTY || from == QOV_BLK_MODIFIED) qov_list_del(&b->state_link);
  if (to == QOV_BLK_DIRTY) qov_list_add_tail(&c->dirty, &b->state_link);
  if (to == QOV_BLK_MODIFIED) qov_list_add_tail(&c->modified, &b->state_link);
  b->state = to;
}

// ---- Records ----------------------------------------------------------------------

qov_stor_blk *blk_alloc(qov_stor_blk_cache *c, uint64_t id, uint32_t len, qov_stor_bfile *f) {
  // The record starts zeroed in state none, with empty links and not yet in the tree; a nonzero
  // length gets a zeroed image of that size.
  auto *b = static_cast<qov_stor_blk *>(qov_calloc(1, sizeof(qov_stor_blk)));
  b->id = id;
  b->len = len;
  b->cache = c;
  b->file = f;
  qov_list_init(&b->lru_link);
  qov_list_init(&b->state_link);
  qov_list_init(&b->chkpt_link);
  qov_list_init(&b->readers);
  if (len) b->image = static_cast<uint8_t *>(qov_calloc(1, len));
  return b;
}

void blk_free(qov_stor_blk *b) {
  // A record still in none was never inserted, so only later states go through release. The assert
  // requires no queued readers and no checkpoint use left.
  if (b->state != QOV_BLK_NONE) set_blk_status(b, QOV_BLK_RELEASED);
  QOV_ASSERT(qov_list_empty(&b->readers) && qov_list_empty(&b->chkpt_link) && !b->chkpt_users);
  qov_free(b->shadow);
  qov_free(b->image);
  qov_free(b);
}

// The caller must know the block is on the LRU; lru_bytes counts only the bytes of blocks there.
void lru_remove(qov_stor_blk_cache *c, qov_stor_blk *b) {
  qov_list_del(&b->lru_link);
  c->lru_bytes -= b->len;
  qov_log(QOV_LOG_TRACE2, "blk_ref: LRU cache size %llu (-%u)", (unsigned long long)c->lru_bytes, b->len);
}

// Only unreferenced clean blocks sit on the LRU, so the first reference taken to a clean block
// pulls it off; blocks in other states are never there.
void blk_ref(qov_stor_blk *b) {
  if (b->ref++ == 0 && b->state == QOV_BLK_CLEAN) lru_remove(b->cache, b);
}

void evict_one(qov_stor_blk_cache *c) {
  // The head is the oldest entry, since blk_unref appends at the tail.
  qov_stor_blk *b = blk_of_lru(c->lru.next);
  lru_remove(c, b);
  blk_free(b);
}

// Evicts from the oldest end until `bytes` are gone or the LRU is empty.
void evict_blocks_by_size(qov_stor_blk_cache *c, uint64_t bytes) {
  uint64_t freed = 0;
  int n = 0;
  while (freed < bytes && !qov_list_empty(&c->lru)) {
    // The length is read before evict_one frees the record. Whole blocks go, so the total can
    // overshoot: asked for 100 bytes with blocks of 8192, one block of 8192 is evicted.
    freed += blk_of_lru(c->lru.next)->len;
    evict_one(c);
    n++;
  }
  qov_log(QOV_LOG_TRACE, "evict_blocks_by_size: %d blocks (%llu bytes) evicted", n, (unsigned long long)freed);
}

// On the last reference: an unread block (its read failed) is freed; dirty and modified blocks
// stay off the LRU, held by their state lists until commit and checkpoint; a clean block joins the
// LRU tail.
void blk_unref(qov_stor_blk *b) {
  qov_stor_blk_cache *c = b->cache;
  QOV_ASSERT(b->ref > 0);
  if (--b->ref > 0) return;
  switch (b->state) {
    case QOV_BLK_UNREAD:
      blk_free(b);
      return;
    case QOV_BLK_DIRTY:
    case QOV_BLK_MODIFIED:
      return;  // (B2)
  }
  QOV_ASSERT(b->state == QOV_BLK_CLEAN && (b->image || b->len == 0));
  // Over the hard limit, a block got only by a scan (discard) is freed instead of displacing
  // others; otherwise older blocks are evicted to make room. Example: hard limit 100, lru_bytes
  // 96, len 8 gives at least 4 bytes to evict.
  if (c->lru_bytes + b->len > c->hard_limit) {
    if (b->discard) {
      blk_free(b);
      return;
    }
    evict_blocks_by_size(c, c->lru_bytes + b->len - c->hard_limit);
  }
  qov_list_add_tail(&c->lru, &b->lru_link);
  c->lru_bytes += b->len;
  qov_log(QOV_LOG_TRACE2, "blk_unref: LRU cache size %llu (%u)", (unsigned long long)c->lru_bytes, b->len);
  // The timer is armed only after qov_stor_blk_cache_start and only when not already pending, so
  // many unrefs above the soft limit arm a single timer.
  if (c->lru_bytes > c->soft_limit && c->timer_ready && !timer_pending(&c->evict_timer))
    mod_timer(&c->evict_timer, QOV_STOR_BLK_CACHE_EVICT_MS);
}

// Timer callback: above the soft limit it trims about 1/120 of the LRU's bytes and rearms itself,
// so the excess shrinks step by step; at or below the limit it stops without rearming. Example:
// 1,200,000 bytes gives at least 10,000 bytes evicted per tick.
void lru_evict(void *arg) {
  auto *c = static_cast<qov_stor_blk_cache *>(arg);
  if (c->lru_bytes <= c->soft_limit) return;
  evict_blocks_by_size(c, c->lru_bytes / 120);
  mod_timer(&c->evict_timer, QOV_STOR_BLK_CACHE_EVICT_MS);
}

// ---- File I/O -----------------------------------------------------------------------

qov_stor_bfile *blk_file(qov_stor_blk_cache *c, uint64_t id) {
  // The store's get_file maps an id to its file; no file, or a file without io, fails the assert.
  qov_stor_bfile *f = c->fops.get_file(c->fops.store, id);
  QOV_ASSERT(f && f->io);
  return f;
}

// Synchronous read or write of a whole block; 0 or -errno (-EIO for short).
int blk_io_sync(qov_stor_bfile *f, bool write, void *buf, uint32_t len, uint64_t id) {
  // The request has no completion callback and r->result is read right after the call, so the read
  // or write is taken as finished on return, with the result in bytes or a negative errno.
  uint64_t off;
  int rc = qov_stor_blk_id_offset(id, &off);
  if (rc < 0) return rc;
  qov_gio_file *io = f->io;
  qov_gio_req *r = io->ops->req_alloc(io);
  r->complete = nullptr;
  if (write)
    io->ops->write(r, buf, len, off);
  else
    io->ops->read(r, buf, len, off);
  int64_t res = r->result;
  io->ops->req_free(r);
  if (res < 0) return int(res);
  // A short count, for example 4000 of 8192 bytes, becomes -EIO.
  return uint64_t(res) == len ? 0 : -EIO;
}

// Completion of the asynchronous read started by blk_cache_get, whose record holds one reference
// on behalf of the read.
void blk_read_complete(qov_gio_req *r) {
  auto *b = static_cast<qov_stor_blk *>(r->caller);
  QOV_ASSERT(b->state == QOV_BLK_UNREAD && !qov_list_empty(&b->readers));
  int err = r->result < 0 ? r->file->ops->get_error(r) : 0;
  if (r->result >= 0 && uint64_t(r->result) != b->len) err = QOV_STOR_ERR_IO;  // beyond the end of the file
  r->file->ops->req_free(r);
  b->req = nullptr;
  if (!err) {
    set_blk_status(b, QOV_BLK_CLEAN);
    qov_stor_clnt_wakeup(&b->readers, 0);
    blk_unref(b);  // the read's own reference: the block joins the LRU unless a reader took it
    return;
  }
  qov_log(QOV_LOG_ERROR, "blk_read_complete: read of #%llx failed: %d", (unsigned long long)b->id, err);
  // Drop the failed block before the readers run: one that repeats its
  // operation must start a new read, not queue on a block being freed.
  qov_list readers;
  qov_list_init(&readers);
  // Every queued reader is moved to a local list first, because the unref below frees the unread
  // record and its readers list with it.
  while (!qov_list_empty(&b->readers)) {
    qov_list *l = b->readers.next;
    qov_list_del(l);
    qov_list_add_tail(&readers, l);
  }
  blk_unref(b);
  qov_stor_clnt_wakeup(&readers, err);
}

// ---- Get / dirty / put ----------------------------------------------------------------

qov_stor_blk *get_found(qov_stor_blk_cache *c, qov_stor_clnt *cl, qov_stor_blk *b, uint32_t size, int mode) {
  // Serves a get for an id already in the tree. A plain get on an unread block queues the client
  // on its readers and returns null, to be retried after the wakeup. A create on a block anyone
  // still references fails as busy.
  QOV_ASSERT(b->state != QOV_BLK_NONE && b->state != QOV_BLK_RELEASED && b->ref >= 0);
  bool create = mode == QOV_STOR_GET_CREATE;
  if (b->state == QOV_BLK_UNREAD && !create) {
    qov_stor_clnt_queue_sn(cl, &b->readers, 0);
    return nullptr;
  }
  if (create && b->ref > 0) {
    qov_log(QOV_LOG_TRACE, "blk_cache_get: busy #%llx %s", (unsigned long long)b->id, kStateName[b->state]);
    cl->error = QOV_STOR_ERR_BUSY;
    qov_stor_clnt_set_status(cl, QOV_STOR_CLNT_ERROR);
    return nullptr;
  }
  if (!b->image && b->len) {
    // A checkpoint borrowed the buffer and still writes it.
    qov_log(QOV_LOG_TRACE, "blk_cache_get: reallocating #%llx", (unsigned long long)b->id);
    QOV_ASSERT(b->state == QOV_BLK_CLEAN && b->ref <= 1 && b->borrowed && b->shadow);
    // The lent image is copied back into a new buffer; the shadow stays with the write still in
    // flight, and since borrowed is cleared, chkpoint_io_complete frees it instead of returning it
    // as the image.
    b->image = static_cast<uint8_t *>(qov_malloc(b->len));
    memcpy(b->image, b->shadow, b->len);
    b->borrowed = false;  // the shadow is now the write's own copy
    memset(b->priv, 0, sizeof b->priv);
  }
  blk_ref(b);
  // Each get rewrites discard: it is true only for a scan that is the block's only holder, so any
  // other get clears an earlier scan's mark.
  b->discard = mode == QOV_STOR_GET_SCAN && b->ref == 1;
  if (create) {
    qov_log(QOV_LOG_TRACE, "blk_cache_get: recreating #%llx %s", (unsigned long long)b->id, kStateName[b->state]);
    QOV_ASSERT(qov_list_empty(&b->readers) && (b->len == size || !b->image));
    // A create with size 0 re-marks a clean block clean and nothing more. A nonzero size gives an
    // imageless record a zeroed image with a matching crc before dirtying, so the check in
    // set_blk_status passes; every image is then dirtied through ops, and priv is cleared for any
    // recreated block.
    if (size == 0) {
      if (b->state == QOV_BLK_CLEAN) set_blk_status(b, QOV_BLK_CLEAN);
    } else {
      if (!b->image) {
        b->len = size;
        b->image = static_cast<uint8_t *>(qov_calloc(1, size));
        b->crc = image_crc(b);
      }
      c->ops.dirty(&c->ops, b);
    }
    memset(b->priv, 0, sizeof b->priv);
  }
  qov_stor_clnt_set_status(cl, QOV_STOR_CLNT_DONE);
  return b;
}

// The cache's get op. After a failed lookup a record with one reference is built by mode: size 0
// becomes clean with no image, create becomes dirty with a zeroed image, a client with a callback
// gets an asynchronous read and null after being queued, and any other client reads synchronously.
// Null with the client in error means failure; null with the client queued means wait.
qov_stor_blk *blk_cache_get(qov_stor_blk_ops *ops, qov_stor_clnt *cl, uint64_t id, uint32_t size, int mode) {
  qov_stor_blk_cache *c = cache_of(ops);
  QOV_ASSERT(id != QOV_STOR_BLK_NONE);
  if (qov_rb_node *n = qov_rb_lookup(&c->tree, &id, blk_key_cmp)) return get_found(c, cl, blk_of_node(n), size, mode);

  qov_stor_bfile *f = blk_file(c, id);
  qov_stor_blk *b = blk_alloc(c, id, size, f);
  b->ref = 1;
  if (size == 0) {
    // next_sn is the sequence number of the commit that will carry this block.
    b->sn = c->next_sn;
    set_blk_status(b, QOV_BLK_CLEAN);
  } else if (mode == QOV_STOR_GET_CREATE) {
    b->sn = c->next_sn;
    // A created block starts at version 1, and each later dirtying adds one.
    b->version++;
    set_blk_status(b, QOV_BLK_DIRTY);
  } else if (cl->cb) {
    uint64_t off;
    // The id is checked before the record becomes unread, so the failed record is freed straight
    // from state none, without touching tree or counters.
    if (qov_stor_blk_id_offset(id, &off) < 0) {
      blk_free(b);
      cl->error = QOV_STOR_ERR_IO;
      qov_stor_clnt_set_status(cl, QOV_STOR_CLNT_ERROR);
      return nullptr;
    }
    set_blk_status(b, QOV_BLK_UNREAD);
    qov_stor_clnt_queue_sn(cl, &b->readers, 0);
    qov_gio_file *io = f->io;
    // The reference set above belongs to the read; the client waits on readers and is woken by
    // blk_read_complete.
    b->req = io->ops->req_alloc(io);
    b->req->complete = blk_read_complete;
    b->req->caller = b;
    b->io_start = qov_time_mono_us();
    io->ops->read(b->req, b->image, size, off);
    return nullptr;
  } else {
    // On a failed synchronous read the record is still in none and is freed without release.
    int rc = blk_io_sync(f, false, b->image, size, id);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "blk_cache_get: read of #%llx failed: %d", (unsigned long long)id, -rc);
      blk_free(b);
      cl->error = QOV_STOR_ERR_IO;
      qov_stor_clnt_set_status(cl, QOV_STOR_CLNT_ERROR);
      return nullptr;
    }
    set_blk_status(b, QOV_BLK_CLEAN);
  }
  // A record made by this call is marked discard only for a scan.
  b->discard = mode == QOV_STOR_GET_SCAN;
  qov_stor_clnt_set_status(cl, QOV_STOR_CLNT_DONE);
  return b;
}

// The cache's dirty op: bumps the version, stamps next_sn and moves the block to dirty unless it
// already is. The assert requires a reference from the caller beyond the checkpoint's own.
void blk_cache_dirty(qov_stor_blk_ops *ops, qov_stor_blk *b) {
  qov_stor_blk_cache *c = cache_of(ops);
  QOV_ASSERT(b->ref > (b->chkpt_ref ? 1 : 0));
  // A block with no image (length 0) has nothing to change and keeps its state.
  if (!b->image) return;
  if (b->chkpt_users && !b->shadow) {
    // (B4): the checkpoint has not written this block yet.
    QOV_ASSERT(image_crc(b) == b->chkpt_crc);
    // The checkpoint still has to write this block, so the image it started with (checked against
    // chkpt_crc) is copied before the caller changes it; chkpoint_start_io writes this shadow. A
    // block that already has a shadow keeps the first one.
    b->shadow = static_cast<uint8_t *>(qov_malloc(b->len));
    memcpy(b->shadow, b->image, b->len);
  }
  b->version++;
  b->sn = c->next_sn;
  qov_log(QOV_LOG_TRACE2, "blk_cache_dirty: #%llx ++ver=%llu, sn=%llu", (unsigned long long)b->id,
          (unsigned long long)b->version, (unsigned long long)b->sn);
  if (b->state != QOV_BLK_DIRTY) set_blk_status(b, QOV_BLK_DIRTY);
}

// Put only drops one reference; the block's state decides where it goes.
void blk_cache_put(qov_stor_blk_ops *, qov_stor_blk *b) { blk_unref(b); }

// Installed only when the cache was made with expand. Truncates the block's file to the offset of
// id, so the file ends where that block begins; any failure is fatal.
void blk_cache_expand(qov_stor_blk_ops *ops, uint64_t id) {
  qov_stor_blk_cache *c = cache_of(ops);
  uint64_t off;
  if (qov_stor_blk_id_offset(id, &off) < 0) qov_fatal("Failed to truncate pool: %d", -EINVAL);
  qov_gio_file *io = blk_file(c, id)->io;
  qov_gio_req *r = io->ops->req_alloc(io);
  io->ops->truncate(r, off);
  int64_t res = r->result;
  io->ops->req_free(r);
  if (res < 0) qov_fatal("Failed to truncate pool: %d", int(-res));
}

// ---- Commit ------------------------------------------------------------------------------

void chkpoint_start(qov_stor_blk_cache *c);
void commit_dirty(qov_stor_blk_cache *c);

// Idle waiters are woken only when no checkpoint is running and no commit record is in flight.
void wake_idle_if_quiet(qov_stor_blk_cache *c) {
  if (c->chkpt_state == 0 && c->recs_in_flight == 0) qov_stor_clnt_wakeup(&c->idle_waiters, 0);
}

// (B6) The log failed: remembers its first error. Once nothing is in
// flight, the clients still waiting for a commit can never be served and
// fail with it, and a requested commit is dropped.
void log_failed(qov_stor_blk_cache *c, int status) {
  if (!c->log_error) c->log_error = status;
  // While records are in flight or the checkpoint record is settling, waiters are left alone; the
  // callback of the last of them calls here again.
  if (c->recs_in_flight || c->chkpt_state == 1) return;
  c->commit_requested = 0;
  qov_stor_clnt_wakeup(&c->commit_waiters, c->log_error);
}

// A client whose changes cannot become durable any more (B6): -1, the
// client in error and done with its commit.
int commit_refused(qov_stor_blk_cache *c, qov_stor_clnt *cl) {
  qov_log(QOV_LOG_TRACE2, "qov_stor_blk_cache_commit: %p, sn=%llu refused, the log failed: %d", (void *)cl,
          (unsigned long long)cl->dirty_sn, c->log_error);
  // The client fails with the log's first error, which never changes afterwards.
  cl->error = c->log_error;
  qov_stor_clnt_set_status(cl, QOV_STOR_CLNT_ERROR);
  qov_stor_clnt_data_committed(cl);
  return QOV_STOR_CLNT_ERROR;
}

// Called by the log once per block record. All records of a commit share one sn and only the last
// has last set; the assert allows the sn to equal committed_sn or the next one, and requires it
// below next_sn.
void blk_cache_commit_cb(journal *, void *arg, int status, const void *body, uint32_t len) {
  auto *c = static_cast<qov_stor_blk_cache *>(arg);
  qov_stor_rec_hdr h;
  qov_stor_rec_blk r;
  QOV_ASSERT(len >= QOV_STOR_REC_HDR + QOV_STOR_REC_BLK_FIXED);
  memcpy(&h, body, sizeof h);
  memcpy(&r, static_cast<const uint8_t *>(body) + QOV_STOR_REC_HDR, sizeof r);
  qov_log(QOV_LOG_TRACE2, "blk_cache_commit_cb: #%llx, gen=%llu, ver=%llu", (unsigned long long)r.id,
          (unsigned long long)r.gen, (unsigned long long)r.version);
  QOV_ASSERT(h.type == QOV_STOR_REC_BLK && r.gen == c->gen &&
             (r.sn == c->committed_sn || r.sn == c->committed_sn + 1) && r.sn < c->next_sn);
  QOV_ASSERT(c->recs_in_flight > 0);
  c->recs_in_flight--;
  if (status) {
    // The block stays modified (pinned) and is never checkpointed (B6).
    qov_log(QOV_LOG_ERROR, "Failed to commit #%llx, gen=%llu, ver=%llu: %d", (unsigned long long)r.id,
            (unsigned long long)r.gen, (unsigned long long)r.version, status);
    // Only the failure of a commit's last record reports the log failure; earlier failures only
    // count down recs_in_flight.
    if (r.last) {
      log_failed(c, status);
      wake_idle_if_quiet(c);
    }
    return;
  }
  c->committed_blocks++;
  if (!r.last) return;
  // A commit counts as done only when its last record succeeds; committed_sn moves to its sn, and
  // waiters up to it are woken below.
  c->committed_sn = r.sn;
  // A commit requested while this one was in flight runs now, unless the checkpoint record is
  // settling (state 1), whose callback then runs it.
  if (c->recs_in_flight == 0 && c->commit_requested && c->chkpt_state != 1) {
    c->commit_requested = 0;
    commit_dirty(c);
  }
  qov_stor_clnt_wakeup_sn(&c->commit_waiters, 0, c->committed_sn);
  wake_idle_if_quiet(c);
}

// Drains the dirty list into log records under one sequence number n, then advances next_sn so
// later dirtying belongs to the next commit. Each block becomes modified and stays in memory until
// a checkpoint writes it. Example: next_sn 5 and three dirty blocks give three records with sn 5,
// the third marked last, and next_sn 6.
void commit_dirty(qov_stor_blk_cache *c) {
  uint64_t t0 = qov_time_mono_us();
  uint64_t n = c->next_sn;
  qov_log(QOV_LOG_TRACE, "commit_dirty: %u dirty blocks, sn=%llu", c->ndirty, (unsigned long long)n);
  QOV_ASSERT(c->ndirty > 0);
  while (!qov_list_empty(&c->dirty)) {
    qov_stor_blk *b = blk_of_state(c->dirty.next);
    // on_save lets the block's owner update the image before it is copied into the record.
    if (b->on_save) b->on_save(b);
    // The last record is the block whose state link is the tail of the dirty list.
    bool last = b->state_link.next == &c->dirty;
    qov_stor_rec_hdr h = {QOV_STOR_REC_BLK, 0, QOV_STOR_REC_BLK_FIXED + b->len};
    qov_stor_rec_blk r = {b->id, n, c->gen, b->version, b->len, last ? 1u : 0u};
    journal_piece pieces[3] = {{&h, sizeof h}, {&r, sizeof r}, {b->image, b->len}};
    qov_stor_log_add(c->log, pieces, 3, blk_cache_commit_cb, c);
    c->recs_in_flight++;
    // Moving to modified removes the block from the dirty list, which is how the loop advances.
    set_blk_status(b, QOV_BLK_MODIFIED);
  }
  c->next_sn = n + 1;
  c->commits++;
  qov_stor_log_commit(c->log);
  if (c->c_commit_lat) qov_stats_histogram_observe(c->c_commit_lat, double(qov_time_mono_us() - t0));
  // A checkpoint postponed because blocks were dirty starts as soon as they are committed.
  if (c->chkpt_requested && c->chkpt_state == 0) chkpoint_start(c);
}

// ---- Checkpoint -----------------------------------------------------------------------

void chkpoint_io_complete(qov_stor_blk *b);
void chkpoint_io_finished(qov_stor_blk_cache *c);

// Sorting by id makes the in-place writes go in ascending offset order.
int chkpt_by_id(void *, const qov_list *a, const qov_list *b) {
  uint64_t x = blk_of_chkpt(const_cast<qov_list *>(a))->id, y = blk_of_chkpt(const_cast<qov_list *>(b))->id;
  return x < y ? -1 : x > y;
}

// Buckets the checkpoint latency by how many blocks the checkpoint wrote.
const char *nr_blks_label(uint32_t n) {
  if (n < 32) return "<32";
  if (n < 512) return "<512";
  if (n < 1024) return "<1024";
  if (n < 4096) return "<4096";
  if (n < 16384) return "<16384";
  if (n < 65536) return "<65536";
  if (n < 262144) return "<262144";
  return ">262144";
}

// The log's callback once the checkpoint's completion is recorded; a failure is fatal. A
// checkpoint requested meanwhile starts at once if nothing is dirty; otherwise commit_dirty starts
// it.
void chkpoint_done(void *arg, int status) {
  auto *c = static_cast<qov_stor_blk_cache *>(arg);
  if (status) qov_fatal("Failed to checkpoint chkpt_sn=%llu: %d", (unsigned long long)c->gen, status);
  QOV_ASSERT(c->chkpt_state == 3);
  qov_log(QOV_LOG_TRACE, "chkpoint_done: chkpt_sn=%llu", (unsigned long long)c->gen);
  c->chkpt_state = 0;
  if (c->obs) c->obs->chkpt_done(c->obs_arg, c->gen);
  if (c->chkpt_requested && c->ndirty == 0) chkpoint_start(c);
  if (c->chkpt_state == 0) {
    // Clean blocks are all records not unread, dirty or modified. With more than one, up to half
    // are evicted from the LRU: 10 clean give at most 5, fewer when referenced clean blocks keep
    // the LRU shorter.
    int64_t clean = int64_t(c->nblocks) - c->ndirty - c->nunread - c->nmodified;
    if (clean > 1) {
      int64_t n = 0;
      while (n < clean / 2 && !qov_list_empty(&c->lru)) {
        evict_one(c);
        n++;
      }
      qov_log(QOV_LOG_TRACE, "chkpoint_done: %lld - %lld blocks evicted", (long long)clean, (long long)n);
    }
  }
  if (c->recs_in_flight == 0) wake_idle_if_quiet(c);
}

// Every write and fsync is done: the state becomes 3, the latency is observed under its size
// label, and the log completes the checkpoint, calling chkpoint_done.
void chkpoint_io_finished(qov_stor_blk_cache *c) {
  QOV_ASSERT(c->chkpt_state == 2 && qov_list_empty(&c->chkpt_files));
  qov_log(QOV_LOG_TRACE, "chkpoint_complete: chkpt_sn=%llu", (unsigned long long)c->gen);
  c->chkpt_state = 3;
  if (c->obs) c->obs->chkpt_finish(c->obs_arg, c->gen);
  if (c->m_chkpt_lat) {
    const char *label = nr_blks_label(c->chkpt_blocks);
    qov_stats_child *ch = nullptr;
    if (qov_stats_metric_child(c->m_chkpt_lat, &label, 1, &ch) == 0)
      qov_stats_histogram_observe(ch, double(qov_time_mono_us() - c->chkpt_start_us));
  }
  qov_stor_log_chkpt_complete(c->log, chkpoint_done, c);
}

void outstanding_drop(qov_stor_blk_cache *c);

// An fsync failure is fatal; the file leaves the checkpoint's list so a later checkpoint can list
// it again.
void chkpt_fsync_complete(qov_gio_req *r) {
  auto *f = static_cast<qov_stor_bfile *>(r->caller);
  qov_stor_blk_cache *c = static_cast<qov_stor_blk_cache *>(r->complete_arg);
  int64_t res = r->result;
  r->file->ops->req_free(r);
  if (res < 0) qov_fatal("Failed to fsync checkpoint: %d", int(-res));
  qov_list_del(&f->chkpt_link);
  f->in_chkpt = false;
  outstanding_drop(c);
}

void chkpoint_start_io(qov_stor_blk_cache *c);

// One completion less. The last one of a round starts the next round or,
// after the last round, the fsyncs of every file written; the last fsync
// ends the writing.
void outstanding_drop(qov_stor_blk_cache *c) {
  QOV_ASSERT(c->chkpt_outstanding > 0);
  if (--c->chkpt_outstanding > 0) return;
  // Blocks left beyond this round's QOV_STOR_BLK_CACHE_ROUND start the next round only when every
  // write of this round has completed, which bounds the writes in flight.
  if (c->chkpt_unsubmitted) {
    chkpoint_start_io(c);
    return;
  }
  // With syncing set, reaching zero means the last fsync completed.
  if (c->chkpt_syncing) {
    c->chkpt_syncing = false;
    chkpoint_io_finished(c);
    return;
  }
  c->chkpt_syncing = true;
  c->chkpt_outstanding++;  // held while the fsyncs are issued
  // next is taken first because an fsync completing at once removes f from the list.
  for (qov_list *l = c->chkpt_files.next, *next; l != &c->chkpt_files; l = next) {
    next = l->next;
    qov_stor_bfile *f = file_of_chkpt(l);
    c->chkpt_outstanding++;
    qov_gio_req *r = f->io->ops->req_alloc(f->io);
    r->complete = chkpt_fsync_complete;
    r->complete_arg = c;
    r->caller = f;
    f->io->ops->fsync(r);
  }
  outstanding_drop(c);
}

// A short write becomes -EIO, and any write failure is fatal.
void chkpt_write_complete(qov_gio_req *r) {
  auto *b = static_cast<qov_stor_blk *>(r->caller);
  int64_t res = r->result;
  qov_log(QOV_LOG_TRACE2, "chkpt_write_complete: #%llx, pending=%u, err=%d", (unsigned long long)b->id,
          b->cache->chkpt_outstanding, res < 0 ? int(-res) : 0);
  if (res >= 0 && uint64_t(res) != b->len) res = -EIO;
  r->file->ops->req_free(r);
  b->req = nullptr;
  if (res < 0) qov_fatal("Failed to write checkpoint block: %d", int(-res));
  chkpoint_io_complete(b);
}

// When the last user is done, the buffer written is settled: a lent buffer returns as the image of
// the still clean, imageless block, and a private shadow is freed. Dropping the checkpoint's
// reference may then put the block on the LRU.
void chkpoint_io_complete(qov_stor_blk *b) {
  qov_stor_blk_cache *c = b->cache;
  QOV_ASSERT(b->chkpt_users > 0);
  if (--b->chkpt_users == 0) {
    if (b->borrowed) {
      QOV_ASSERT(b->state == QOV_BLK_CLEAN && !b->image);
      b->image = b->shadow;
    } else {
      qov_free(b->shadow);
    }
    b->shadow = nullptr;
    b->borrowed = false;
    b->chkpt_ref = false;
    blk_unref(b);
  }
  outstanding_drop(c);
}

// Submits up to QOV_STOR_BLK_CACHE_ROUND blocks from the head of the sorted list. A block writes
// its shadow when dirtying made one; otherwise a block also held elsewhere gets a private copy,
// and one held only by the checkpoint lends its image.
void chkpoint_start_io(qov_stor_blk_cache *c) {
  qov_log(QOV_LOG_TRACE, "chkpoint_start_io: %u blocks pending", c->chkpt_unsubmitted);
  // One extra completion for the round, so a write that completes at once
  // cannot start the next round from inside this loop.
  c->chkpt_outstanding++;
  bool observed = false;
  for (uint32_t n = 0; n < QOV_STOR_BLK_CACHE_ROUND && !qov_list_empty(&c->chkpt); n++) {
    qov_stor_blk *b = blk_of_chkpt(c->chkpt.next);
    qov_list_del(&b->chkpt_link);
    uint8_t *img = b->shadow;
    if (!img) {
      QOV_ASSERT(b->state == QOV_BLK_CLEAN && b->ref > 0);
      if (b->ref > 1) {
        b->shadow = static_cast<uint8_t *>(qov_malloc(b->len));
        memcpy(b->shadow, b->image, b->len);
      } else {
        b->shadow = b->image;  // nobody else holds it: lend the buffer
        b->image = nullptr;
        b->borrowed = true;
      }
      img = b->shadow;
    }
    // Whatever is written must match chkpt_crc, taken when the checkpoint started; a change the
    // shadow did not guard is fatal.
    if (qov_crc32(0, img, b->len) != b->chkpt_crc)
      qov_fatal("chkpoint_start_io: #%llx changed since the checkpoint started", (unsigned long long)b->id);
    // The observer sees each non-pool block written, and gets one push per round in which any was
    // written.
    if (c->obs && !qov_stor_blk_id_is_pool(b->id)) {
      c->obs->chkpt_block(c->obs_arg, img, b->len, b->id);
      observed = true;
    }
    qov_stor_bfile *f = b->file;
    // Each file is listed once per checkpoint, for the fsync phase.
    if (!f->in_chkpt) {
      f->in_chkpt = true;
      qov_list_add_tail(&c->chkpt_files, &f->chkpt_link);
    }
    c->chkpt_unsubmitted--;
    c->chkpt_outstanding++;
    uint64_t off;
    if (qov_stor_blk_id_offset(b->id, &off) < 0)
      qov_fatal("Failed to write checkpoint block: %d (#%llx)", EINVAL, (unsigned long long)b->id);
    qov_gio_file *io = f->io;
    b->req = io->ops->req_alloc(io);
    b->req->complete = chkpt_write_complete;
    b->req->caller = b;
    b->io_start = qov_time_mono_us();
    io->ops->write(b->req, img, b->len, off);
  }
  if (qov_list_empty(&c->chkpt)) QOV_ASSERT(c->chkpt_unsubmitted == 0);
  if (observed) c->obs->chkpt_push(c->obs_arg, c->gen);
  outstanding_drop(c);
}

// (B6) The checkpoint's record failed: nothing was written in place and the
// log stays where it was. Every block taken goes back to dirty (a block
// dirtied meanwhile already is, with the checkpoint's shadow), keeping its
// image pinned, and the checkpoint's references are dropped.
void chkpoint_abandon(qov_stor_blk_cache *c) {
  while (!qov_list_empty(&c->chkpt)) {
    qov_stor_blk *b = blk_of_chkpt(c->chkpt.next);
    qov_list_del(&b->chkpt_link);
    if (b->state == QOV_BLK_CLEAN) set_blk_status(b, QOV_BLK_DIRTY);
    qov_free(b->shadow);
    b->shadow = nullptr;
    b->chkpt_users = 0;
    b->chkpt_ref = false;
    blk_unref(b);
  }
  c->chkpt_unsubmitted = 0;
  c->chkpt_requested = 0;
  c->chkpt_state = 0;
}

// The log's callback for the generation record. On success the generation becomes chkpt_gen, the
// store is notified, the log is told the checkpoint started, the state becomes 2 and the first
// round of writes goes out. A commit requested during state 1 runs afterwards.
void chkpoint_start_commit_cb(journal *, void *arg, int status, const void *body, uint32_t len) {
  auto *c = static_cast<qov_stor_blk_cache *>(arg);
  if (status) {
    qov_log(QOV_LOG_ERROR, "Failed to commit checkpoint log record chkpt_sn=%llu: %d",
            (unsigned long long)c->chkpt_gen, status);
    QOV_ASSERT(c->recs_in_flight == 0 && c->chkpt_state == 1);
    chkpoint_abandon(c);
    log_failed(c, status);
    wake_idle_if_quiet(c);
    return;
  }
  QOV_ASSERT(len == QOV_STOR_REC_HDR + QOV_STOR_REC_CHKPT_LEN);
  uint64_t gen = qov_stor_get64(static_cast<const uint8_t *>(body) + QOV_STOR_REC_HDR);
  QOV_ASSERT(gen == c->chkpt_gen && c->recs_in_flight == 0 && c->chkpt_state == 1);
  c->gen = gen;
  qov_log(QOV_LOG_TRACE, "chkpoint_start_commit_cb: new chkpt_sn=%llu", (unsigned long long)gen);
  if (c->fops.chkpt_notify) c->fops.chkpt_notify(c->fops.store, gen);
  qov_stor_log_chkpt_start(c->log);
  c->chkpt_state = 2;
  // The total is kept for the latency label before the rounds count chkpt_unsubmitted down.
  c->chkpt_blocks = c->chkpt_unsubmitted;
  chkpoint_start_io(c);
  if (c->recs_in_flight == 0 && c->commit_requested) {
    c->commit_requested = 0;
    commit_dirty(c);
  }
}

// Needs no dirty blocks and no checkpoint running. Every modified block gets a checkpoint
// reference, its commit-time crc as chkpt_crc and one user, and moves to clean (keeping that crc)
// and onto the checkpoint list. With nothing modified it returns with state still 0; otherwise it
// logs generation gen + 1 and commits it.
void chkpoint_start(qov_stor_blk_cache *c) {
  // Without a log the request stays pending, since chkpt_requested is not cleared.
  if (!c->log) {
    qov_log(QOV_LOG_TRACE, "chkpoint_start: log is not ready");
    return;
  }
  if (c->log_error) {
    qov_log(QOV_LOG_TRACE, "chkpoint_start: the log failed: %d", c->log_error);
    c->chkpt_requested = 0;
    return;
  }
  QOV_ASSERT(c->ndirty == 0 && c->chkpt_state == 0 && c->chkpt_outstanding == 0);
  c->chkpt_requested = 0;
  qov_log(QOV_LOG_TRACE, "chkpoint_start: chkpt_sn=%llu, %u modified blocks, %u commits pending",
          (unsigned long long)c->gen, c->nmodified, c->recs_in_flight);
  if (c->nmodified == 0) return;
  while (!qov_list_empty(&c->modified)) {
    qov_stor_blk *b = blk_of_state(c->modified.next);
    blk_ref(b);
    b->chkpt_ref = true;
    b->chkpt_crc = b->crc;
    b->chkpt_users = 1;
    set_blk_status(b, QOV_BLK_CLEAN);
    qov_list_add_tail(&c->chkpt, &b->chkpt_link);
    c->chkpt_unsubmitted++;
  }
  qov_list_sort(&c->chkpt, chkpt_by_id, nullptr);
  c->chkpt_state = 1;
  c->chkpt_start_us = qov_time_mono_us();
  c->chkpt_gen = c->gen + 1;
  qov_stor_rec_hdr h = {QOV_STOR_REC_CHKPT, 0, QOV_STOR_REC_CHKPT_LEN};
  journal_piece pieces[2] = {{&h, sizeof h}, {&c->chkpt_gen, sizeof c->chkpt_gen}};
  qov_stor_log_add(c->log, pieces, 2, chkpoint_start_commit_cb, c);
  qov_stor_log_commit(c->log);
}

// ---- Replay ---------------------------------------------------------------------------

int replay_blk(qov_stor_blk_cache *c, const uint8_t *body, uint32_t blen) {
  // Checks a block record body, then writes its image in place synchronously. A record of an older
  // generation was already checkpointed and is skipped; a newer one is accepted only while no
  // generation is known (gen 0). Example: gen 4 with record gen 3 is ignored, record gen 5 fails;
  // gen 0 with record gen 5 sets gen 5 and writes.
  qov_stor_rec_blk r;
  if (blen < sizeof r) return -1;
  memcpy(&r, body, sizeof r);
  qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_replay: REC_BLK #%llx, gen=%llu, ver=%llu", (unsigned long long)r.id,
          (unsigned long long)r.gen, (unsigned long long)r.version);
  // The body must be exactly the fixed part plus the image; the sum is taken in 64 bits so a huge
  // r.len cannot wrap.
  if (blen != QOV_STOR_REC_BLK_FIXED + uint64_t(r.len)) {
    qov_log(QOV_LOG_ERROR, "qov_stor_blk_cache_replay: block record of #%llx has length %u for an image of %u",
            (unsigned long long)r.id, blen, r.len);
    return -1;
  }
  if (r.gen < c->gen) {
    qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_replay: ignored, curr gen=%llu", (unsigned long long)c->gen);
    return 0;
  }
  if (r.gen > c->gen) {
    if (c->gen != 0) {
      qov_log(QOV_LOG_ERROR, "qov_stor_blk_cache_replay: #%llx of gen=%llu above curr gen=%llu",
              (unsigned long long)r.id, (unsigned long long)r.gen, (unsigned long long)c->gen);
      return -1;
    }
    c->gen = r.gen;
  }
  if (r.id == QOV_STOR_BLK_NONE) return -1;
  qov_stor_bfile *f = c->fops.get_file(c->fops.store, r.id);
  int rc = f ? blk_io_sync(f, true, const_cast<uint8_t *>(body + sizeof r), r.len, r.id) : -ENOENT;
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "qov_stor_blk_cache_replay: block write failed with code %d (%s)", -rc, strerror(-rc));
    return -1;
  }
  // A nonzero return from the observer fails the replay after the write.
  if (c->obs && !qov_stor_blk_id_is_pool(r.id) && c->obs->replay_block(c->obs_arg, body + sizeof r, r.len, r.id))
    return -1;
  return 0;
}

// The generation may only advance by one, or to any value while gen is 0. Example: gen 4 with
// record 5 gives 5, record 7 fails, record 3 is ignored.
int replay_chkpt(qov_stor_blk_cache *c, const uint8_t *body, uint32_t blen) {
  if (blen != QOV_STOR_REC_CHKPT_LEN) return -1;
  uint64_t gen = qov_stor_get64(body);
  qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_replay: REC_CHKPT gen=%llu", (unsigned long long)gen);
  // At or below the current generation: the old journal read after the
  // new one (a crash after the control block moved); nothing to do.
  if (gen <= c->gen) return 0;
  if (c->gen != 0 && gen != c->gen + 1) {
    qov_log(QOV_LOG_ERROR, "qov_stor_blk_cache_replay: REC_CHKPT gen=%llu skips from curr gen=%llu",
            (unsigned long long)gen, (unsigned long long)c->gen);
    return -1;
  }
  c->gen = gen;
  return 0;
}

}  // namespace

// Maps an id to its byte offset in units of QOV_STOR_BLK_UNIT. A pool id, as
// qov_stor_blk_id_is_pool decides, needs bit 62 and bits 52 to 55 clear, and only its low 52 bits
// give the position; any other id must fit in 52 bits. Example: id 3 gives 3 × QOV_STOR_BLK_UNIT.
int qov_stor_blk_id_offset(uint64_t id, uint64_t *off) {
  if (id == QOV_STOR_BLK_NONE) return -EINVAL;
  uint64_t pos;
  if (qov_stor_blk_id_is_pool(id)) {
    if ((id >> 62) & 1 || (id >> 52) & 0xf) return -EINVAL;
    pos = id & ((1ull << 52) - 1);
  } else {
    if (id >> 52) return -EINVAL;
    pos = id;
  }
  *off = pos * QOV_STOR_BLK_UNIT;
  return 0;
}

// Zeroes the cache and installs the ops; next_sn starts at 1 while committed_sn starts at 0.
// Without a registry no metrics exist; a failure creating any of them undoes the cache with fini
// and returns that code.
int qov_stor_blk_cache_init(qov_stor_blk_cache *c, const qov_stor_blk_cache_fops *fops, qov_stats_registry *reg,
                            bool expand) {
  *c = {};
  c->fops = *fops;
  c->ops.get = blk_cache_get;
  c->ops.dirty = blk_cache_dirty;
  c->ops.put = blk_cache_put;
  c->ops.expand = expand ? blk_cache_expand : nullptr;
  qov_rb_init(&c->tree, blk_cmp);
  for (qov_list *l : {&c->chkpt_files, &c->idle_waiters, &c->lru, &c->dirty, &c->modified, &c->chkpt,
                      &c->commit_waiters})
    qov_list_init(l);
  c->hard_limit = QOV_STOR_BLK_CACHE_HARD_LIMIT;
  c->soft_limit = QOV_STOR_BLK_CACHE_SOFT_LIMIT;
  c->next_sn = 1;
  if (!reg) return 0;
  static const double kBuckets[] = {0.001, 0.01, 0.1, 1, 10, 100, 1000, 10000, 100000, 1000000};
  static const char *const kLabel[] = {"nr_blks"};
  int rc = qov_stats_gauge_create(reg, "blk_cache_blocks", "Total blocks cached", nullptr, 0, &c->m_blocks);
  if (rc == 0)
    rc = qov_stats_counter_create(reg, "blk_cache_commited", "Cumulative number of committed block", nullptr, 0,
                                  &c->m_committed);
  if (rc == 0)
    rc = qov_stats_counter_create(reg, "kelvo_commits", "Cumulative number of commits", nullptr, 0, &c->m_commits);
  if (rc == 0)
    rc = qov_stats_histogram_create(reg, "kelvo_commit_latency_us", "histogram with blk cache commit latency", nullptr,
                                    0, kBuckets, 10, &c->m_commit_lat);
  if (rc == 0)
    rc = qov_stats_histogram_create(reg, "blk_cache_checkpoint_latency", "histogram with checkpoint latency", kLabel,
                                    1, kBuckets, 10, &c->m_chkpt_lat);
  if (rc == 0) rc = qov_stats_metric_child(c->m_blocks, nullptr, 0, &c->c_blocks);
  if (rc == 0) rc = qov_stats_metric_child(c->m_committed, nullptr, 0, &c->c_committed);
  if (rc == 0) rc = qov_stats_metric_child(c->m_commits, nullptr, 0, &c->c_commits);
  if (rc == 0) rc = qov_stats_metric_child(c->m_commit_lat, nullptr, 0, &c->c_commit_lat);
  if (rc < 0) qov_stor_blk_cache_fini(c);
  return rc;
}

// Requires the log detached, no checkpoint and no record in flight. Every record is freed whatever
// its state, with no state transitions, then lists, counters and metrics are reset.
void qov_stor_blk_cache_fini(qov_stor_blk_cache *c) {
  qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_fini: %u blocks, %u committing", c->nblocks, c->recs_in_flight);
  QOV_ASSERT(!c->log && c->chkpt_state == 0 && c->recs_in_flight == 0);
  while (qov_rb_node *n = qov_rb_first(&c->tree)) {
    // Whatever its state: the store is closing, the log holds what was
    // not checkpointed.
    qov_stor_blk *b = blk_of_node(n);
    qov_rb_remove(&c->tree, n);
    // When the shadow is the image buffer itself, it is freed only once, as the image.
    if (b->shadow != b->image) qov_free(b->shadow);
    qov_free(b->image);
    qov_free(b);
  }
  c->nblocks = c->nunread = c->ndirty = c->nmodified = 0;
  for (qov_list *l : {&c->lru, &c->dirty, &c->modified, &c->chkpt}) qov_list_init(l);
  for (qov_stats_metric *m : {c->m_blocks, c->m_committed, c->m_commits, c->m_commit_lat, c->m_chkpt_lat})
    qov_stats_metric_destroy(m);
  c->m_blocks = c->m_committed = c->m_commits = c->m_commit_lat = c->m_chkpt_lat = nullptr;
  c->c_blocks = c->c_committed = c->c_commits = c->c_commit_lat = nullptr;
  c->lru_bytes = 0;
}

// The header's zero field must be 0 and its length must equal the rest of the record; the body
// then goes to its type's handler, and an unknown type fails.
int qov_stor_blk_cache_replay(qov_stor_blk_cache *c, const void *rec, uint32_t len) {
  qov_stor_rec_hdr h;
  if (len < sizeof h) return -1;
  memcpy(&h, rec, sizeof h);
  const uint8_t *body = static_cast<const uint8_t *>(rec) + sizeof h;
  if (h.zero != 0 || h.len != len - sizeof h) {
    qov_log(QOV_LOG_ERROR, "qov_stor_blk_cache_replay: malformed record type=%u", unsigned(h.type));
    return -1;
  }
  switch (h.type) {
    case QOV_STOR_REC_BLK:
      return replay_blk(c, body, h.len);
    case QOV_STOR_REC_CHKPT:
      return replay_chkpt(c, body, h.len);
  }
  qov_log(QOV_LOG_ERROR, "qov_stor_blk_cache_replay: unknown record type %u", unsigned(h.type));
  return -1;
}

// Takes the generation saved in the superblock: it may be at most one above the replayed
// generation, and it raises gen but never lowers it. Example: replayed 4 with superblock 5 gives
// 5, 6 fails, 3 leaves 4; with gen 0 any value is taken.
int qov_stor_blk_cache_set_chkpt_sn(qov_stor_blk_cache *c, uint64_t gen) {
  qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_set_chkpt_sn: %llu (current %llu)", (unsigned long long)gen,
          (unsigned long long)c->gen);
  if (c->gen != 0 && gen > c->gen + 1) {
    qov_log(QOV_LOG_ERROR, "qov_stor_blk_cache_set_chkpt_sn: superblock gen=%llu above replayed gen=%llu",
            (unsigned long long)gen, (unsigned long long)c->gen);
    return -1;
  }
  if (gen > c->gen) c->gen = gen;
  return 0;
}

// Attaches the log and sets up the eviction timer on its context; blk_unref arms it when needed.
void qov_stor_blk_cache_start(qov_stor_blk_cache *c, qov_stor_log *log) {
  c->log = log;
  init_timer(&c->evict_timer, log->ctx, lru_evict, c);
  c->timer_ready = true;
}

// Requires no checkpoint and no record in flight; the timer is stopped and cannot be armed again
// until start.
void qov_stor_blk_cache_stop(qov_stor_blk_cache *c) {
  QOV_ASSERT(c->chkpt_state == 0 && c->recs_in_flight == 0);
  c->log = nullptr;
  if (c->timer_ready) del_timer_sync(&c->evict_timer);
  c->timer_ready = false;
}

// Returns 0 when the client's changes are already committed, the error status when the log failed,
// and 1 when the client is queued until committed_sn reaches its dirty_sn. A dirty_sn below
// next_sn is already in the log; otherwise a commit is started or requested.
int qov_stor_blk_cache_commit(qov_stor_blk_cache *c, qov_stor_clnt *cl) {
  qov_stor_clnt_data_committing(cl);
  QOV_ASSERT(cl->dirty_sn <= c->next_sn);
  if (c->committed_sn >= cl->dirty_sn) {
    qov_log(QOV_LOG_TRACE2, "qov_stor_blk_cache_commit: %p, sn=%llu already committed", (void *)cl,
            (unsigned long long)cl->dirty_sn);
    qov_stor_clnt_data_committed(cl);
    return 0;
  }
  if (c->log_error) return commit_refused(c, cl);
  qov_stor_clnt_queue_sn(cl, &c->commit_waiters, cl->dirty_sn);
  if (cl->dirty_sn < c->next_sn)
    qov_log(QOV_LOG_TRACE2, "qov_stor_blk_cache_commit: %p, sn=%llu already committing", (void *)cl,
            (unsigned long long)cl->dirty_sn);
  else
    qov_stor_blk_cache_commit_dirty(c);
  return 1;
}

// Same outcomes as commit, but never starts one: the client waits for a commit triggered
// elsewhere.
int qov_stor_blk_cache_commit_async(qov_stor_blk_cache *c, qov_stor_clnt *cl) {
  qov_stor_clnt_data_committing(cl);
  if (c->committed_sn >= cl->dirty_sn) {
    qov_stor_clnt_data_committed(cl);
    return 0;
  }
  if (c->log_error) return commit_refused(c, cl);
  qov_stor_clnt_queue_sn(cl, &c->commit_waiters, cl->dirty_sn);
  return 1;
}

// Does nothing without a log, without dirty blocks or after a log failure. While the checkpoint
// record settles or records are in flight it only sets commit_requested, picked up by the commit
// or checkpoint callback.
void qov_stor_blk_cache_commit_dirty(qov_stor_blk_cache *c) {
  if (!c->log) {
    qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_commit_dirty: log is not ready");
    return;
  }
  if (c->ndirty == 0) return;
  if (c->log_error) {
    qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_commit_dirty: the log failed: %d", c->log_error);
    return;
  }
  if (c->chkpt_state == 1 || c->recs_in_flight) {
    qov_log(QOV_LOG_TRACE2, "qov_stor_blk_cache_commit_dirty: %s",
            c->chkpt_state == 1 ? "checkpoint settling" : "now committing");
    c->commit_requested = 1;
    return;
  }
  commit_dirty(c);
}

// Waits for everything already given a sequence number, next_sn - 1, to be committed; returns 0 at
// once when nothing is in flight.
int qov_stor_blk_cache_commits_wait(qov_stor_blk_cache *c, qov_stor_clnt *cl) {
  if (c->recs_in_flight == 0) return 0;
  qov_stor_clnt_queue_sn(cl, &c->commit_waiters, c->next_sn - 1);
  return 1;
}

// Starts at once when nothing is dirty and no checkpoint runs; otherwise it is requested, then
// started by commit_dirty or chkpoint_done.
void qov_stor_blk_cache_chkpoint(qov_stor_blk_cache *c) {
  if (c->log_error) {
    qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_chkpoint: the log failed: %d", c->log_error);
    return;
  }
  if (c->ndirty == 0 && c->chkpt_state == 0) {
    chkpoint_start(c);
    return;
  }
  c->chkpt_requested = 1;
  if (c->ndirty)
    qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_chkpoint: %u dirty nodes, postponed", c->ndirty);
  else
    qov_log(QOV_LOG_TRACE, "qov_stor_blk_cache_chkpoint: in progress, postponed");
}

// The counters receive the difference between the cache's totals and the metric's current value,
// so repeated calls add only what is new.
void qov_stor_blk_cache_collect_stats(qov_stor_blk_cache *c) {
  if (!c->c_blocks) return;
  qov_stats_gauge_set(c->c_blocks, double(c->nblocks));
  qov_stats_counter_add(c->c_committed, double(c->committed_blocks) - qov_stats_child_value(c->c_committed));
  qov_stats_counter_add(c->c_commits, double(c->commits) - qov_stats_child_value(c->c_commits));
}

// The observer can be set only once and is bound to this cache at once.
void qov_stor_blk_cache_set_observer(qov_stor_blk_cache *c, const qov_stor_chkpt_observer *obs, void *arg) {
  QOV_ASSERT(!c->obs);
  c->obs = obs;
  c->obs_arg = arg;
  obs->bind(arg, c);
}

// Looks up without taking a reference or changing state; null when the id is not cached.
qov_stor_blk *qov_stor_blk_cache_lookup(qov_stor_blk_cache *c, uint64_t id) {
  qov_rb_node *n = qov_rb_lookup(&c->tree, &id, blk_key_cmp);
  return n ? blk_of_node(n) : nullptr;
}
