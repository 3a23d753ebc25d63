// The store: open/create sequence, superblock upkeep, file mapping, log
// replay hook, start-up commit and legacy link, stop and close.
#include "stor/qov_stor_bts.h"

#include "stor/qov_stor_bkup_mgr.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "qov_io/sio.h"
#include "stor/qov_local_file.h"
#include "stor/qov_stor_log_format.h"

namespace {

// Byte offsets inside the superblock image. Index entries start at kOffEntry and are kEntry bytes
// each, so entry i's root id (entry offset 56) sits at 120 + 64*i + 56 = 176 + 64*i, the address
// that bts_root_cb writes.
constexpr uint32_t kOffBlkSize = 4, kOffOpen = 40, kOffData = 64, kOffGen = 96, kOffSn = 104, kOffCrc = 112,
                   kOffCount = 116, kOffEntry = 120, kEntry = 64;

// Fields are read and written through memcpy so that offsets such as 4 or 116 need no alignment;
// the bytes keep host order.
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void wr64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Copies the string with its terminator. Close frees these copies with qov_free.
char *dup_str(const char *s) {
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(qov_malloc(n));
  memcpy(d, s, n);
  return d;
}

// The CRC covers `size` bytes, with the four checksum bytes counted as zeros, so it is the same
// whether or not the field is filled. For size 512 it hashes bytes 0-111, then four zero bytes,
// then the 396 bytes from 116 to 511.
uint32_t super_crc(const uint8_t *p, uint32_t size) {
  uint32_t zero = 0;
  uint32_t crc = qov_crc32(0, p, kOffCrc);
  crc = qov_crc32(crc, &zero, 4);
  return qov_crc32(crc, p + kOffCrc + 4, size - kOffCrc - 4);
}

// Runs whenever the cache saves the superblock. It sets the marker byte and stamps a fresh
// checksum over the whole block, so changes made since the last save are covered.
void bts_on_super_save(qov_stor_blk *b) {
  b->image[0] = 'S';
  wr32(b->image + kOffCrc, 0);
  uint32_t crc = super_crc(b->image, b->len);
  wr32(b->image + kOffCrc, crc);
  qov_log(QOV_LOG_TRACE2, "bts: chksum=%#x", crc);
}

// Every change to the superblock image below is preceded by this call, so the cache logs and saves
// it.
void super_dirty(qov_stor_bts *s) { s->cache.ops.dirty(&s->cache.ops, s->super); }

// Maps a block id to its file. Ids outside any pool live in the index file. Pool ids need the data
// allocator, which open may set up late or not at all.
qov_stor_bfile *bts_get_file(void *store, uint64_t id) {
  auto *s = static_cast<qov_stor_bts *>(store);
  QOV_ASSERT(id != QOV_STOR_BLK_NONE);
  if (!qov_stor_blk_id_is_pool(id)) return &s->ibf;
  QOV_ASSERT(s->has_data);
  return qov_stor_data_get_file(&s->data, id);
}

// Records the generation of a completed checkpoint. Open later reads it back as the cache's
// checkpoint sn, so each new value must be strictly greater.
void bts_chkpt_notify(void *store, uint64_t gen) {
  auto *s = static_cast<qov_stor_bts *>(store);
  QOV_ASSERT(gen > rd64(s->super->image + kOffGen));
  super_dirty(s);
  wr64(s->super->image + kOffGen, gen);
}

// Keeps the superblock's root id for tree i current. i is the tree's position in s->trees, and it
// matches the entry index used by open.
void bts_root_cb(qov_btree *t) {
  auto *s = static_cast<qov_stor_bts *>(t->owner);
  uint32_t i = uint32_t(t - s->trees);
  qov_log(QOV_LOG_TRACE, "[%u] #%llx becomes root", i, (unsigned long long)t->root->id);
  super_dirty(s);
  wr64(s->super->image + 176 + kEntry * i, t->root->id);
}

// Applies one log record during replay. Block records for pools that are not open are refused.
// Silently dropping them would lose their data, since the pool file has not been opened. Truncate
// records are handled here, and every other record goes to the cache.
int bts_log_replay_cb(void *arg, const void *rec, uint32_t len) {
  auto *s = static_cast<qov_stor_bts *>(arg);
  qov_stor_rec_hdr h;
  if (len < sizeof h) return -1;
  memcpy(&h, rec, sizeof h);
  if (h.type == QOV_STOR_REC_BLK && len >= sizeof h + sizeof(uint64_t)) {
    uint64_t id;
    memcpy(&id, static_cast<const uint8_t *>(rec) + sizeof h, sizeof id);
    if (qov_stor_blk_id_is_pool(id) && (!s->has_data || qov_stor_blk_id_pool(id) >= s->data.npools)) {
      qov_log(QOV_LOG_ERROR, "bts: log holds a block of pool %u the store has not opened", qov_stor_blk_id_pool(id));
      return -1;
    }
  }
  // Only a truncate record needs the store's own files; block images and the rest are restored by
  // the cache.
  if (h.type != QOV_STOR_REC_TRUNCATE) return qov_stor_blk_cache_replay(&s->cache, rec, len);
  qov_stor_rec_truncate t;
  // The header length and the record length must both match the truncate payload exactly. The
  // payload's `one` field must be 1 and its pool must be open.
  if (h.len != sizeof t || len != sizeof h + sizeof t) return -1;
  memcpy(&t, static_cast<const uint8_t *>(rec) + sizeof h, sizeof t);
  if (t.one != 1 || t.pool >= QOV_STOR_MAX_POOLS || !s->has_data || t.pool >= s->data.npools) return -1;
  qov_log(QOV_LOG_TRACE, "pool #%llu region #%llu (%llu) eof=%llu", (unsigned long long)t.pool,
          (unsigned long long)t.region, (unsigned long long)t.region, (unsigned long long)t.eof);
  int rc = qov_stor_files_truncate(s->data.pools[t.pool]->file, t.eof);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "truncate failed with code %d (%s)", -rc, strerror(-rc));
    return -1;
  }
  return 0;
}

// Checks the stored descriptor area against the caller's (bts_descr_valid).
bool descr_valid(qov_stor_bts *s, const uint8_t *p, const qov_btree_descr *descrs, uint32_t count,
                 const qov_stor_data_descr *data, uint32_t flags) {
  // Byte 1 holds the format version.
  if (p[1] != QOV_STOR_BTS_VERSION) {
    qov_log(QOV_LOG_TRACE, "incompatible version");
    return false;
  }
  uint32_t stored = rd32(p + kOffCount);
  // The caller may pass more descriptors than were stored, because extra trees are created at
  // open, but never fewer.
  if (stored > QOV_STOR_BTS_MAX_INDEX || count < stored) {
    qov_log(QOV_LOG_TRACE, "unexpected number of indexes");
    return false;
  }
  for (uint32_t i = 0; i < stored; i++) {
    const uint8_t *e = p + kOffEntry + kEntry * i;
    // Every stored tree must use the block size written in the superblock.
    if ((1u << descrs[i].log2_size) != rd32(p + kOffBlkSize)) {
      qov_log(QOV_LOG_TRACE, "incompatible block size");
      return false;
    }
    // The first eight bytes of each entry must be zero, and the next 16 must equal the caller's
    // descriptor byte for byte.
    if (rd32(e) || rd32(e + 4) || memcmp(e + 8, &descrs[i], 16) != 0) {
      qov_log(QOV_LOG_TRACE, "incompatible index format ni=%d", int(i));
      return false;
    }
    uint64_t root = rd64(e + 56);
    // Root ids with any bit set in the top byte, and ids 0 and 1, are rejected. Block 0 is the
    // superblock.
    if (root >> 56 || root < 2) {
      qov_log(QOV_LOG_TRACE, "invalid root block");
      return false;
    }
  }
  if (data) {
    // A store created without data (word at kOffData is 0) may take the caller's descriptor when
    // QOV_STOR_BTS_ALLOW_DATA is set. Otherwise all 32 bytes must match.
    bool update = (flags & QOV_STOR_BTS_ALLOW_DATA) && rd32(p + kOffData) == 0;
    if (!update && memcmp(p + kOffData, data, 32) != 0) {
      qov_log(QOV_LOG_TRACE, "incompatible associated data descriptor");
      return false;
    }
  } else if (rd32(p + kOffData + 16) != 0) {
    qov_log(QOV_LOG_TRACE, "data descriptor is not specified");
    return false;
  }
  (void)s;
  return true;
}

// Reads and checks bytes 0-503 of the index file: 0 (checked), 1 (the file
// is shorter: the superblock is still only in the log), or -1.
int read_descr_area(qov_stor_bts *s, const qov_btree_descr *descrs, uint32_t count, const qov_stor_data_descr *data,
                    uint32_t flags, bool *update_data) {
  uint8_t area[QOV_STOR_BTS_DESCR_AREA];
  // A short read returns 1 rather than -1, because the caller treats it as "block 0 not yet
  // written" and checks again after replay.
  int64_t n = qov_stor_files_read(s->ifile, area, sizeof area, 0);
  if (n != int64_t(sizeof area)) {
    qov_log(QOV_LOG_TRACE, "failed to read superblock descriptor");
    return 1;
  }
  if (!descr_valid(s, area, descrs, count, data, flags)) {
    qov_log(QOV_LOG_TRACE, "invalid superblock descriptor");
    return -1;
  }
  *update_data = data && (flags & QOV_STOR_BTS_ALLOW_DATA) && rd32(area + kOffData) == 0;
  qov_log(QOV_LOG_TRACE, "Data descriptor update allowed: %s", *update_data ? "yes" : "no");
  return 0;
}

// Opens and locks the index file and sets up its block-file and fsync state. When opening, it also
// makes a first check of the descriptor area, with recheck telling the caller whether to check
// again.
int open_index_file(qov_stor_bts *s, const qov_btree_descr *descrs, uint32_t count, const qov_stor_data_descr *data,
                    uint32_t flags, bool *update_data, bool *recheck) {
  bool create = flags & QOV_STOR_BTS_CREATE;
  const char *path = s->index_path;
  // A created index file's directory entry is durable once the create
  // completes (qov_stor_files.h I1).
  int rc = qov_stor_files_open(s->files, path, create, &s->ifile);
  // An existing store may have only the legacy path. Such a store is marked legacy_only, and the
  // start-up commit then makes no link.
  if (rc == -ENOENT && !create) {
    path = s->legacy_path;
    s->legacy_only = true;
    rc = qov_stor_files_open(s->files, path, false, &s->ifile);
  }
  if (rc < 0) {
    qov_log(QOV_LOG_TRACE, "failed to %s %s: %d (%s)", create ? "create" : "open", path, -rc, strerror(-rc));
    return -1;
  }
  s->ibf.io = s->ifile;
  qov_list_init(&s->ibf.chkpt_link);
  qov_stor_fsync_seq_init(&s->fsync, s->ifile);
  // The lock is held for the life of the store and is released by the close of the file.
  if ((rc = s->files->lock(s->ifile)) < 0) {
    qov_log(QOV_LOG_TRACE, "failed to lock %s: %d (%s)", path, -rc, strerror(-rc));
    return -1;
  }
  *update_data = false;
  *recheck = false;
  if (create) return 0;
  // Short or not matching: the file's block 0 may be older than the log
  // (the superblock changed since the last checkpoint), so the area is
  // checked again once the replay has put the latest image in place.
  rc = read_descr_area(s, descrs, count, data, flags, update_data);
  *recheck = rc != 0;
  return 0;
}

// Opens the data pools next to legacy_path; has_data then lets close and replay use them.
int init_data(qov_stor_bts *s, qov_process *ctx, const qov_stor_data_descr *data, bool create) {
  if (qov_stor_data_allocator_init_files(&s->data, s->files, ctx, &s->cache.ops, data, s->legacy_path, create) < 0) {
    qov_log(QOV_LOG_TRACE, "failed to initialize data allocator");
    return -1;
  }
  s->has_data = true;
  return 0;
}

// Wakes every client queued by qov_stor_bts_wait_ready with the final result; zero means success.
void wake_ready(qov_stor_bts *s) { qov_stor_clnt_wakeup(&s->ready_waiters, s->ready_error); }

// The start-up commit is durable: make the legacy link, then its
// directory entry durable (S1).
void startup_committed(qov_stor_clnt *c, void *arg) {
  auto *s = static_cast<qov_stor_bts *>(arg);
  if (c->status == QOV_STOR_CLNT_ERROR) {
    qov_log(QOV_LOG_ERROR, "bts: start-up commit failed: %d", c->error);
    // A failure without an error code is still reported as an error, so waiters never see zero.
    s->ready_error = c->error ? c->error : QOV_STOR_ERR_IO;
    return wake_ready(s);
  }
  if (!s->legacy_only) {
    // EEXIST is accepted, so a link left by an earlier open does not fail start-up.
    if (symlink(s->index_path, s->legacy_path) < 0 && errno != EEXIST) {
      int e = errno;
      qov_log(QOV_LOG_ERROR, "failed to create symlink %s -> %s (%d:%s)", s->legacy_path, s->index_path, e,
              strerror(e));
      s->ready_error = QOV_STOR_ERR_IO;
      return wake_ready(s);
    }
    if (qov_local_file_sync_dir(s->legacy_path) < 0) {
      s->ready_error = QOV_STOR_ERR_IO;
      return wake_ready(s);
    }
  }
  s->linked = true;
  wake_ready(s);
}

// Checks the image read from block 0 after replay: the block size the store uses, the descriptor
// area, then the checksum.
bool super_valid(qov_stor_bts *s, const qov_btree_descr *descrs, uint32_t count, const qov_stor_data_descr *data,
                 uint32_t flags) {
  const uint8_t *p = s->super->image;
  if (rd32(p + kOffBlkSize) != s->blk_size || !descr_valid(s, p, descrs, count, data, flags)) return false;
  if (!qov_stor_bts_superblk_validate(s->super)) {
    qov_log(QOV_LOG_TRACE, "invalid checksum");
    return false;
  }
  return true;
}

}  // namespace

bool qov_stor_bts_superblk_validate(qov_stor_blk *super) {
  const uint8_t *p = super->image;
  uint32_t size = rd32(p + kOffBlkSize);
  // A size under 512 or above the buffer would make the CRC read out of range.
  if (size < 512 || size > super->len) return false;
  return super_crc(p, size) == rd32(p + kOffCrc);
}

// Only every 4096th sn is written to the superblock. After a crash, open restarts from that saved
// value plus 8192 (see qov_stor_bts_open_files), which is above any sn handed out since.
uint64_t qov_stor_bts_new_sn(qov_stor_bts *s) {
  uint64_t sn = ++s->sn;
  if (sn % 4096 == 0) {
    super_dirty(s);
    wr64(s->super->image + kOffSn, sn);
  }
  return sn;
}

int qov_stor_bts_open(qov_stor_bts *s, const char *legacy_path, const char *log_prefix, const char *index_path,
                      const char *backup_dir, const qov_btree_descr *descrs, uint32_t count,
                      const qov_stor_data_descr *data, qov_stor_clnt *c, qov_process *ctx, qov_stats_registry *reg,
                      uint32_t flags) {
  return qov_stor_bts_open_files(s, qov_stor_files_local(), legacy_path, log_prefix, index_path, backup_dir, descrs,
                                 count, data, c, ctx, reg, flags);
}

int qov_stor_bts_open_files(qov_stor_bts *s, const qov_stor_files *files, const char *legacy_path,
                            const char *log_prefix, const char *index_path, const char *backup_dir,
                            const qov_btree_descr *descrs, uint32_t count, const qov_stor_data_descr *data,
                            qov_stor_clnt *c, qov_process *ctx, qov_stats_registry *reg, uint32_t flags) {
  *s = {};
  s->files = files;
  qov_list_init(&s->ready_waiters);
  qov_stor_clnt_init(&s->startup, startup_committed, s);
  bool create = flags & QOV_STOR_BTS_CREATE, update_data = false, recheck = false, defer_data = false;
  uint8_t *p;
  int rc;
  int64_t isize;
  uint32_t stored_count = 0;
  struct stat st;
  // The store takes 1 to QOV_STOR_BTS_MAX_INDEX trees. All of them must share one block size of at
  // least 512, because the superblock holds a single size.
  if (count < 1 || count > QOV_STOR_BTS_MAX_INDEX) return -1;
  s->blk_size = 1u << descrs[0].log2_size;
  for (uint32_t i = 0; i < count; i++)
    if (descrs[i].log2_size != descrs[0].log2_size || s->blk_size < 512) return -1;
  s->legacy_path = dup_str(legacy_path);
  s->index_path = dup_str(index_path);
  // (S2): a complete store is never created over.
  if (create && lstat(legacy_path, &st) == 0) {
    qov_log(QOV_LOG_TRACE, "store exists: %s", legacy_path);
    goto fail;
  }
  if (open_index_file(s, descrs, count, data, flags, &update_data, &recheck) < 0) goto fail;
  {
    qov_stor_blk_cache_fops fops{bts_get_file, bts_chkpt_notify, s};
    if (qov_stor_blk_cache_init(&s->cache, &fops, reg, flags & QOV_STOR_BTS_EXPAND) < 0) goto fail;
    s->cache_ready = true;
  }
  if (backup_dir && qov_stor_bkup_mgr_init(s, ctx, backup_dir) < 0) goto fail;
  // The index allocator hands out blocks of blk_size; its regions are set up later, from the index
  // file's size.
  if (qov_stor_blk_allocator_init_ex(&s->ialloc, s->blk_size / QOV_STOR_BLK_UNIT, s->blk_size, s->blk_size, 0,
                                     &s->cache.ops) < 0)
    goto fail;
  // A superblock not yet checkpointed cannot say whether pools may be
  // added; without pool files the log holds no pool blocks, so the pools
  // can wait until the replay has put block 0 in place.
  if (data && recheck) {
    char pool0[4096];
    // The first data pool file; if it is absent (or its existence can't be confirmed), pool setup
    // waits for the post-replay recheck.
    snprintf(pool0, sizeof pool0, "%s.0", legacy_path);
    defer_data = qov_stor_files_exists(files, pool0) != 1;
  }
  if (data && !defer_data && init_data(s, ctx, data, create || update_data) < 0) goto fail;
  if (create) {
    // Block 0 is the superblock; a new one starts zeroed with only the block size and data
    // descriptor set, and later steps fill the counters and tree entries.
    s->super = s->cache.ops.get(&s->cache.ops, c, 0, s->blk_size, QOV_STOR_GET_CREATE);
    if (!s->super) {
      qov_log(QOV_LOG_TRACE, "failed to %s super block", "create");
      goto fail;
    }
    s->super->on_save = bts_on_super_save;
    p = s->super->image;
    memset(p, 0, s->blk_size);
    wr32(p + kOffBlkSize, s->blk_size);
    if (data) memcpy(p + kOffData, data, 32);
  } else {
    // Replay puts the latest logged images in place before anything reads block 0. The index file
    // and pools are then flushed so those images are on disk before the new log is opened.
    if (qov_stor_log_replay_fm(ctx, log_prefix, bts_log_replay_cb, s, files->log_fm) != 0) {
      qov_log(QOV_LOG_TRACE, "failed to replay transaction log %s", log_prefix);
      goto fail;
    }
    if ((rc = qov_stor_files_fsync(s->ifile)) < 0) {
      qov_log(QOV_LOG_TRACE, "failed to fsync index %s: %d (%s)", index_path, -rc, strerror(-rc));
      goto fail;
    }
    if (s->has_data) {
      int failed = -1;
      if ((rc = qov_stor_data_allocator_fsync(&s->data, &failed)) < 0) {
        qov_log(QOV_LOG_TRACE, "failed to fsync data pool %s[%d]: %d (%s)", legacy_path, failed, -rc, strerror(-rc));
        goto fail;
      }
    }
    if (recheck) {
      // After replay, the area must read fully and match; a second failure ends the open.
      if (read_descr_area(s, descrs, count, data, flags, &update_data) != 0) goto fail;
      if (defer_data && init_data(s, ctx, data, update_data) < 0) goto fail;
    }
    // Replay-only stops here with the store open but no superblock or trees; the caller is
    // expected to close it.
    if (flags & QOV_STOR_BTS_REPLAY_ONLY) return 0;
    s->super = s->cache.ops.get(&s->cache.ops, c, 0, s->blk_size, QOV_STOR_GET_READ);
    if (!s->super) {
      qov_log(QOV_LOG_TRACE, "failed to %s super block", "read");
      goto fail;
    }
    s->super->on_save = bts_on_super_save;
    if (!super_valid(s, descrs, count, data, flags)) {
      qov_log(QOV_LOG_TRACE, "superblock is invalid");
      goto fail;
    }
    stored_count = rd32(s->super->image + kOffCount);
  }
  p = s->super->image;
  // The cache resumes checkpoint numbering from the stored generation.
  if (qov_stor_blk_cache_set_chkpt_sn(&s->cache, rd64(p + kOffGen)) < 0) goto fail;
  if ((rc = qov_stor_log_open_fm(&s->log, ctx, log_prefix, create, files->log_fm)) < 0) {
    qov_log(QOV_LOG_TRACE, "failed to create transaction log %s: %d (%s)", log_prefix, -rc, strerror(-rc));
    goto fail;
  }
  s->log_open = true;
  qov_stor_blk_cache_start(&s->cache, &s->log);
  super_dirty(s);
  // Counts opens in the superblock; the change goes out with the start-up commit.
  wr64(p + kOffOpen, rd64(p + kOffOpen) + 1);
  // Stored 12288 gives 12288 + 8192 = 20480. That exceeds 16383, the highest sn new_sn can hand
  // out before 16384 would have been saved.
  s->sn = (rd64(p + kOffSn) & ~uint64_t(4095)) + 8192;
  wr64(p + kOffSn, s->sn);
  isize = files->size(s->ifile);
  // The index file's current size bounds the index allocator's regions.
  if (isize < 0 || qov_stor_blk_allocator_init_regions(&s->ialloc, c, uint64_t(isize)) < 0) {
    qov_log(QOV_LOG_TRACE, "failed to initialize index");
    goto fail;
  }
  if (s->has_data && qov_stor_data_allocator_start(&s->data, c) < 0) {
    qov_log(QOV_LOG_TRACE, "failed to start data allocator");
    goto fail;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint8_t *e = p + kOffEntry + kEntry * i;
    // Trees at or past the stored count are new: their entry is filled and a root is made.
    // Existing trees open from the root id in their entry.
    bool make = create || i >= stored_count;
    if (make) {
      qov_log(QOV_LOG_TRACE, "create b-tree %d", int(i));
      // The whole entry: what lies beyond the stored count is not ours to
      // trust, and the next open checks every byte of it.
      memset(e, 0, kEntry);
      memcpy(e + 8, &descrs[i], 16);
    }
    rc = qov_btree_init(&s->trees[i], c, &s->ialloc.ops, rd64(e + 56), &descrs[i], make);
    if (rc != 0) {
      qov_log(QOV_LOG_TRACE, "failed to initialize B-tree index");
      goto fail;
    }
    // nindex counts the trees that were set up, so close finishes only those.
    s->nindex = i + 1;
    s->trees[i].owner = s;
    s->trees[i].root_cb = bts_root_cb;
    if (make) wr64(e + 56, s->trees[i].root->id);
  }
  // The count is written only after all trees exist, so the next open sees every entry that was
  // filled.
  wr32(p + kOffCount, count);
  if (update_data) {
    qov_log(QOV_LOG_TRACE, "updating data descriptor in superblock");
    memcpy(p + kOffData, data, 32);
  }
  if (qov_sio_service_create(ctx, 1, &s->sio) < 0) {
    qov_log(QOV_LOG_TRACE, "failed to start sync io");
    goto fail;
  }
  // The index file's synchronous I/O goes through the service made just above; close unbinds it
  // before destroying the service.
  files->bind(s->ifile, s->sio);
  if (s->bkup && qov_stor_bkup_mgr_start(s) < 0) goto fail;
  // The reads above need no commit; the caller's own changes go with ours.
  qov_stor_clnt_data_ignore_dirty(c);
  // The start-up commit carries the superblock changes above. When the commit completes without
  // pending, the callback runs here directly instead of from the cache.
  qov_stor_clnt_data_dirty(&s->startup, s->super->sn);
  if (qov_stor_blk_cache_commit(&s->cache, &s->startup) != QOV_STOR_CLNT_PENDING) startup_committed(&s->startup, s);
  return 0;
fail:
  qov_stor_clnt_release_blks(c);
  qov_stor_bts_close(s);
  return -1;
}

int qov_stor_bts_fsync(qov_stor_bts *s, qov_stor_clnt *c) { return qov_stor_fsync_seq_wait_new(&s->fsync, c); }

// Returns 0 once the start-up commit and link are done, or the client's error status if start-up
// failed. Otherwise it queues the client for wake_ready and returns 1.
int qov_stor_bts_wait_ready(qov_stor_bts *s, qov_stor_clnt *c) {
  if (s->linked) return 0;
  if (s->ready_error) {
    c->error = s->ready_error;
    return qov_stor_clnt_set_status(c, QOV_STOR_CLNT_ERROR);
  }
  qov_stor_clnt_queue_sn(c, &s->ready_waiters, 0);
  return 1;
}

int qov_stor_bts_stop(qov_stor_bts *s) {
  if (qov_stor_bkup_mgr_stop(s) < 0) return -1;
  // Stopping is refused while a checkpoint, a log write or a commit is still under way; the caller
  // must try again later.
  if (s->cache.chkpt_state != 0 || s->cache.recs_in_flight || s->cache.commit_requested) return -1;
  if (s->cache.log) qov_stor_blk_cache_stop(&s->cache);
  return 0;
}

// Tears down in dependency order: trees before the cache that holds their blocks, the superblock
// put back before the cache is finished, and the file unbound from the sync service before the
// service is destroyed. The flags and null checks skip parts that open never reached.
void qov_stor_bts_close(qov_stor_bts *s) {
  qov_stor_bkup_mgr_fini(s);
  for (uint32_t i = 0; i < s->nindex; i++) qov_btree_fini(&s->trees[i]);
  s->nindex = 0;
  if (s->cache_ready && s->cache.log) qov_stor_blk_cache_stop(&s->cache);
  if (s->super) s->cache.ops.put(&s->cache.ops, s->super);
  s->super = nullptr;
  qov_stor_blk_allocator_fini(&s->ialloc);
  if (s->has_data) qov_stor_data_allocator_fini(&s->data);
  s->has_data = false;
  if (s->cache_ready) qov_stor_blk_cache_fini(&s->cache);
  s->cache_ready = false;
  if (s->log_open) qov_stor_log_close(&s->log);
  s->log_open = false;
  if (s->ifile) s->files->bind(s->ifile, nullptr);
  qov_sio_service_destroy(s->sio);
  s->sio = nullptr;
  if (s->ifile) {
    qov_stor_fsync_seq_fini(&s->fsync);
    qov_stor_files_close(s->files, s->ifile);  // drops the lock
    s->ifile = nullptr;
  }
  qov_stor_clnt_fini(&s->startup);
  qov_free(s->legacy_path);
  qov_free(s->index_path);
  s->legacy_path = s->index_path = nullptr;
}
