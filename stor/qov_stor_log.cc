// Log manager: control block, two alternating journals, replay and the
// checkpoint switch.
#include "stor/qov_stor_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/filejob.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "stor/qov_stor_log_format.h"

namespace {

const char kOpenTag[] = "qov_stor_log_open_";

// Returns a heap copy of `base` followed by `suffix`, freed with qov_free, or NULL when allocation
// fails; for base "s" and suffix ".j0", n = 1 + 3 + 1 = 5 bytes, including the terminator.
char *path_of(const char *base, const char *suffix) {
  size_t n = strlen(base) + strlen(suffix) + 1;
  char *p = static_cast<char *>(qov_malloc(n));
  if (p) snprintf(p, n, "%s%s", base, suffix);
  return p;
}

// The whole 64-byte image is zeroed first, so the reserved bytes from offset 16 are always zero.
// Magic goes at 0, version at 8 and head at 12; a head of -1 means nothing to replay.
void ctl_fill(uint8_t *c, int32_t head) {
  memset(c, 0, QOV_STOR_LOG_CTL_SIZE);
  qov_stor_put64(c, QOV_STOR_LOG_MAGIC);
  uint32_t v = QOV_STOR_LOG_VERSION;
  memcpy(c + 8, &v, 4);
  memcpy(c + 12, &head, 4);
}

// Checks a control block image read from disk; 0 or -EINVAL.
int ctl_validate(const uint8_t *c) {
  const char *why = nullptr;
  uint64_t magic = qov_stor_get64(c);
  uint32_t version;
  int32_t head;
  memcpy(&version, c + 8, 4);
  memcpy(&head, c + 12, 4);
  if (magic != QOV_STOR_LOG_MAGIC) {
    qov_log(QOV_LOG_TRACE, "log_ctl_blk_valid: invalid signature: %#llx", (unsigned long long)magic);
    why = "bad magic";
  } else if (version != QOV_STOR_LOG_VERSION) {
    qov_log(QOV_LOG_TRACE, "log_ctl_blk_valid: invalid version: %u", version);
    why = "bad version";
  } else if (head > 1) {
    qov_log(QOV_LOG_TRACE, "log_ctl_blk_valid: invalid head index: %u", unsigned(head));
    why = "bad head";
  }
  if (!why) return 0;
  qov_log(QOV_LOG_ERROR, "%s: invalid control block: %s", kOpenTag, why);
  return -EINVAL;
}

// Moves the opened file out of the op into `*out` before the op is freed. Any non-negative open
// result becomes 0.
int file_open(qov_gio_fmgr *fm, const char *path, bool read_only, qov_gio_file **out) {
  qov_gio_fop *op = fm->ops->op_alloc(fm, path);
  int rc = qov_gio_co_open(op, read_only);
  if (rc >= 0) {
    *out = op->file;
    op->file = nullptr;
    rc = 0;
  }
  fm->ops->op_free(op);
  return rc;
}

// A close failure is only logged; the caller has no status to act on.
void file_close(qov_gio_fmgr *fm, qov_gio_file *f) {
  qov_gio_fop *op = fm->ops->op_alloc(fm, nullptr);
  op->file = f;
  int rc = qov_gio_co_close(op);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "stor_log: close of control block failed: %d", -rc);
  fm->ops->op_free(op);
}

// Writes the control block with `head` in place and fsyncs it, on the
// calling thread. 0 or -errno; the image in memory changes only on success,
// so it never names a head the file may not hold.
int log_update_ctl_blk(qov_stor_log *log, int32_t head) {
  uint8_t img[QOV_STOR_LOG_CTL_SIZE];
  ctl_fill(img, head);
  int rc = journal_write_fsync(log->ctl_file, 0, img, sizeof img, nullptr, nullptr, nullptr);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "%s: failed to write control block: %d", kOpenTag, -rc);
    return rc;
  }
  memcpy(log->ctl, img, sizeof img);
  return 0;
}

// Reads and checks the control block of a read-only open.
int ctl_read(qov_stor_log *log) {
  qov_gio_file *f = log->ctl_file;
  qov_gio_req *r = f->ops->req_alloc(f);
  uint8_t buf[QOV_STOR_LOG_CTL_SIZE];
  int64_t got = qov_gio_co_read(r, buf, sizeof buf, 0);
  f->ops->req_free(r);
  if (got < 0) {
    qov_log(QOV_LOG_ERROR, "%s: failed to read control block (%d): %s", kOpenTag, int(-got), log->ctl_path);
    return int(got);
  }
  qov_log(QOV_LOG_TRACE, "%s: Control block is read", kOpenTag);
  // A file shorter than 64 bytes is a bad control block, not an I/O error; for example, a file of
  // 40 bytes gives -EINVAL.
  if (got < int64_t(sizeof buf)) {
    qov_log(QOV_LOG_ERROR, "%s: failed to read control block: %d bytes read", kOpenTag, int(got));
    return -EINVAL;
  }
  int rc = ctl_validate(buf);
  // `log->ctl` takes the image only after it validates, so a failed open never leaves a bad head
  // in memory.
  if (rc == 0) memcpy(log->ctl, buf, sizeof buf);
  return rc;
}

// Removes (failure traced only) and recreates both journals empty with the
// control block saying "nothing to replay" meanwhile.
int log_reset(qov_stor_log *log) {
  // Head -1 is written before the journals are recreated, so a crash partway through leaves a
  // control block that replays nothing instead of naming a half-built journal. The loop stops at
  // the first failure, and head 0 is written only after both journals exist.
  int rc = log_update_ctl_blk(log, -1);
  for (int i = 0; rc == 0 && i < 2; i++) {
    rc = journal_create(log->fm, log->j_path[i], log->ctx, nullptr, nullptr);
    if (rc < 0) qov_log(QOV_LOG_ERROR, "%s: failed to create journal (%d): %s", kOpenTag, -rc, log->j_path[i]);
  }
  if (rc == 0) rc = log_update_ctl_blk(log, 0);
  if (rc == 0) qov_log(QOV_LOG_TRACE, "%s: empty journals created: %s", kOpenTag, log->ctl_path);
  return rc;
}

// Opens journal #k (0 = the head journal) of a log whose head is `head`.
int open_journal(qov_stor_log *log, int head, int k) {
  // Maps the replay order to a file index. With head 1, k 0 is .j1 and k 1 is .j0.
  int idx = (head + k) % 2;
  journal *j = journal_allocate(log->ctx);
  if (!j) return -ENOMEM;
  int rc = journal_open(j, log->fm, log->j_path[idx], log->read_only, 0, nullptr, nullptr);
  if (rc < 0) {
    // In a read-only open, a failure of the other journal is only traced, because replay tolerates
    // it. A head-journal failure, or any failure in read-write mode, is an error.
    qov_log(k == 0 || !log->read_only ? QOV_LOG_ERROR : QOV_LOG_TRACE, "%s: failed to open journal #%d (%d): %s",
            kOpenTag, k, -rc, log->j_path[idx]);
    journal_release(j);
    return rc;
  }
  // Journals are stored by file index, not by replay order, so `active` and `head` can both index
  // `j` directly.
  log->j[idx] = j;
  qov_log(QOV_LOG_TRACE, "%s: journal #%d open: %s", kOpenTag, k, log->j_path[idx]);
  return 0;
}

int log_open_(qov_stor_log *log, qov_process *ctx, const char *base, bool read_only, bool create, qov_gio_fmgr *fm) {
  *log = {};
  log->ctx = ctx;
  log->read_only = read_only;
  int rc = 0, head = 0;
  qov_log(QOV_LOG_TRACE, "%s: Start log worker", kOpenTag);
  if (fm) {
    log->fm = fm;
  } else {
    rc = qov_local_file_mgr_init(&log->lfm, ctx, 1);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "%s: failed to initialize IO", kOpenTag);
      *log = {};
      return rc;
    }
    log->own_fm = true;
    log->fm = &log->lfm.gio;
  }
  log->ctl_path = path_of(base, ".j");
  log->j_path[0] = path_of(base, ".j0");
  log->j_path[1] = path_of(base, ".j1");
  if (!log->ctl_path || !log->j_path[0] || !log->j_path[1]) {
    rc = -ENOMEM;
    goto out;
  }

  qov_log(QOV_LOG_TRACE, "%s: Control block (create=%d)", kOpenTag, int(create));
  if (create) {
    // A new log gets a control block with head -1 before the file is opened, so the open below
    // always finds one.
    ctl_fill(log->ctl, -1);
    rc = journal_create_and_write_fsync(log->fm, log->ctl_path, log->ctl, QOV_STOR_LOG_CTL_SIZE, ctx, nullptr,
                                        nullptr);
    if (rc < 0) {
      qov_log(QOV_LOG_ERROR, "log_create_empty_ctl_blk: failed to write control block: %d", -rc);
      goto out;
    }
  }
  rc = file_open(log->fm, log->ctl_path, read_only, &log->ctl_file);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "%s: failed to open control block (%d): %s", kOpenTag, -rc, log->ctl_path);
    goto out;
  }
  if (read_only) {
    rc = ctl_read(log);
    if (rc < 0) goto out;
    // Only a read-only open takes the head from disk. A read-write open resets the log, so `head`
    // stays 0.
    head = qov_stor_log_head(log);
    if (head < 0) {
      qov_log(QOV_LOG_TRACE, "%s: empty control block", kOpenTag);
      // This returns with the control file open and no journals. The replay loop skips on head <
      // 0, and close releases the file.
      return 0;
    }
  } else {
    rc = log_reset(log);
    if (rc < 0) goto out;
  }

  qov_log(QOV_LOG_TRACE, "%s: Open journals (read_only=%d)", kOpenTag, int(read_only));
  rc = open_journal(log, head, 0);
  if (rc < 0) goto out;
  rc = open_journal(log, head, 1);
  if (rc < 0) {
    // A crash while the other journal was being recreated leaves it
    // missing, empty or with a torn header; it holds nothing to replay.
    if (read_only && rc != -EBUSY) rc = 0;
    goto out;
  }
  // Only a writable log needs the "log_mgr" connection, which runs checkpoint routines.
  if (!read_only) rc = qov_job_conn_create(ctx, "log_mgr", 1, &log->conn);
out:
  // On any failure, everything opened so far is closed and `log` is zeroed.
  if (rc < 0) qov_stor_log_close(log);
  return rc;
}

// `result` starts at 0 and becomes -1 on the first bad record. It stays -1 while later records are
// still delivered.
struct replay_state {
  qov_stor_log_rec_fn cb;
  void *arg;
  int result;
};

void replay_blocks_cb(journal *, void *user, const void *body, uint32_t len) {
  auto *st = static_cast<replay_state *>(user);
  qov_stor_rec_hdr h{};
  // The header is copied only when the body is long enough to hold it; otherwise `h` stays zeroed
  // and the log shows type 0. For example, "short" (5 bytes) fails the length test, and a header
  // claiming 9 body bytes over a 2-byte body fails 9 != 10 - 8.
  if (len >= QOV_STOR_REC_HDR) memcpy(&h, body, sizeof h);
  if (len < QOV_STOR_REC_HDR || h.zero != 0 || h.len != len - QOV_STOR_REC_HDR) {
    qov_log(QOV_LOG_ERROR, "stor_log: malformed log record: len=%u type=%u", len, unsigned(h.type));
    st->result = -1;
    return;
  }
  // A callback refusal marks the replay failed but does not stop it.
  if (st->cb(st->arg, body, len) != 0) st->result = -1;
}

// Status code of a checkpoint routine failure.
int chkpt_status_of(int rc) {
  // `rc` is a negative errno. -ENOSPC and -EDQUOT map to 5; -ENOMEM, -ENFILE and -EMFILE map to
  // 33; any other error, such as -EIO, maps to 6.
  switch (-rc) {
    case 0:
      return 0;
    case ENOSPC:
    case EDQUOT:
      return 5;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
      return 33;
  }
  return 6;
}

// On the "log_mgr" thread: head -> the active journal, recreate the old one
// and bind the prepared object to it. The control block is written first:
// once it names the new journal, the old one may be lost at any point
// (L3 of the header).
void chkpt_routine(void *arg) {
  auto *log = static_cast<qov_stor_log *>(arg);
  int head = qov_stor_log_head(log);
  // After chkpt_start flipped `active`, the head still names the old journal. With head 0, old is
  // 0 and nw is 1, which must equal `active`.
  int old = head % 2, nw = (head + 1) % 2;
  QOV_ASSERT(uint32_t(nw) == log->active);
  // If this write fails, the head stays on the old journal and no file is touched. If a later step
  // fails, the head already names the new journal.
  int rc = log_update_ctl_blk(log, nw);
  if (rc == 0) {
    qov_log(QOV_LOG_TRACE, "chkpt_routine: head journal: %s", log->j_path[nw]);
    rc = journal_create(log->fm, log->j_path[old], log->ctx, nullptr, nullptr);
  }
  // The recreated file is opened through the prepared object `j[2]`. The old object is only closed
  // here; it is released on the loop in chkpt_done.
  if (rc == 0) rc = journal_open(log->j[2], log->fm, log->j_path[old], false, 0, nullptr, nullptr);
  if (rc == 0) rc = journal_close(log->j[old], nullptr, nullptr);
  if (rc == 0) qov_log(QOV_LOG_TRACE, "chkpt_routine: journal recreated: %s", log->j_path[old]);
  if (rc < 0) qov_log(QOV_LOG_ERROR, "chkpt_routine: checkpoint of the log failed: %d", -rc);
  // The status is left in the log for chkpt_done, which reads it back on the loop.
  log->chkpt_status = chkpt_status_of(rc);
}

void chkpt_done(void *arg) {
  auto *log = static_cast<qov_stor_log *>(arg);
  int status = log->chkpt_status;
  if (status == 0) {
    uint32_t old = log->active ^ 1u;
    // Payload of the released journal is added to `released_bytes`, so qov_stor_log_total_size
    // does not drop at a checkpoint.
    log->released_bytes += log->j[old]->payload_bytes;
    journal_release(log->j[old]);
    // The prepared object takes the old journal's slot. On failure it stays in `j[2]` and is
    // released by close.
    log->j[old] = log->j[2];
    log->j[2] = nullptr;
  }
  // The callback fields are cleared before the call, so the callback can start the next checkpoint
  // without tripping the assertions.
  qov_stor_log_done_fn cb = log->chkpt_cb;
  void *cb_arg = log->chkpt_arg;
  log->chkpt_cb = nullptr;
  log->chkpt_arg = nullptr;
  cb(cb_arg, status);
}

void chkpt_work(void *arg) {
  auto *log = static_cast<qov_stor_log *>(arg);
  int head = qov_stor_log_head(log);
  // This runs as a loop job and checks (L1): the head must still name the journal that is not
  // active.
  QOV_ASSERT(head >= 0 && uint32_t(head % 2) != log->active);
  int rc = qov_job_conn_submit(log->conn, chkpt_routine, chkpt_done, log);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "stor_log: failed to submit checkpoint: %d", -rc);
    log->chkpt_status = chkpt_status_of(rc);
    // A refused submit completes the checkpoint here, inside the loop job, with the mapped status.
    chkpt_done(log);
  }
}

}  // namespace

int qov_stor_log_open_fm(qov_stor_log *log, qov_process *ctx, const char *base, bool create, qov_gio_fmgr *fm) {
  QOV_ASSERT(ctx);
  return log_open_(log, ctx, base, false, create, fm);
}

int qov_stor_log_open(qov_stor_log *log, qov_process *ctx, const char *base, bool create) {
  return qov_stor_log_open_fm(log, ctx, base, create, nullptr);
}

int qov_stor_log_replay_fm(qov_process *ctx, const char *base, qov_stor_log_rec_fn cb, void *arg,
                           qov_gio_fmgr *fm) {
  qov_stor_log log;
  // Replay always opens read-only and never creates, so a missing control block fails with the
  // open's error.
  int rc = log_open_(&log, ctx, base, true, false, fm);
  if (rc < 0) return rc;
  replay_state st{cb, arg, 0};
  int head = qov_stor_log_head(&log);
  for (int k = 0; head >= 0 && k < 2; k++) {
    journal *j = log.j[(head + k) % 2];
    // The other journal slot is NULL when a read-only open tolerated its failure.
    if (!j) continue;
    qov_log(QOV_LOG_TRACE, "journal replay: %s", log.j_path[(head + k) % 2]);
    // The journal's own status (torn tail, read error) only ends its log.
    journal_replay(j, replay_blocks_cb, &st, nullptr, nullptr);
  }
  qov_stor_log_close(&log);
  // Only record-level failures decide the result; the journals' own replay statuses are dropped.
  return st.result;
}

int qov_stor_log_replay(qov_process *ctx, const char *base, qov_stor_log_rec_fn cb, void *arg) {
  return qov_stor_log_replay_fm(ctx, base, cb, arg, nullptr);
}

void qov_stor_log_add(qov_stor_log *log, const journal_piece *pieces, unsigned n, journal_commit_fn fn, void *arg) {
  // During a checkpoint the active journal is the new one, so records added there survive the
  // recreation of the old journal.
  journal *j = log->j[log->active];
  QOV_ASSERT(j && !log->read_only);
  journal_addv(j, pieces, n, fn, arg);
}

void qov_stor_log_commit(qov_stor_log *log) {
  journal *j = log->j[log->active];
  QOV_ASSERT(j && !log->read_only);
  journal_commit(j);
}

uint64_t qov_stor_log_total_size(const qov_stor_log *log) {
  uint64_t n = log->released_bytes;
  for (int i = 0; i < 2; i++)
    if (log->j[i]) n += log->j[i]->payload_bytes;
  return n;
}

void qov_stor_log_chkpt_start(qov_stor_log *log) {
  QOV_ASSERT(!log->chkpt_cb && log->j[0] && log->j[1] && !log->j[2] && !log->read_only);
  // The prepared object is allocated before `active` flips, so every pending checkpoint has a
  // `j[2]` for chkpt_routine to open.
  log->j[2] = journal_allocate(log->ctx);
  if (!log->j[2]) qov_fatal("qov_stor_log_chkpt_start: allocation failed");
  log->active ^= 1u;
  qov_log(QOV_LOG_TRACE, "qov_stor_log_chkpt_start: journal %s is now active", log->j_path[log->active]);
}

void qov_stor_log_chkpt_complete(qov_stor_log *log, qov_stor_log_done_fn cb, void *arg) {
  QOV_ASSERT(!log->chkpt_cb && cb && log->j[2]);
  log->chkpt_cb = cb;
  log->chkpt_arg = arg;
  // The status is reset before the job is queued, because chkpt_done reads whatever chkpt_routine
  // left behind.
  log->chkpt_status = 0;
  if (qov_call_in_job(log->ctx, chkpt_work, log) < 0) {
    // The loop has ended: the checkpoint fails back to its caller, as a
    // refused submit does in chkpt_work.
    log->chkpt_status = chkpt_status_of(-ESHUTDOWN);
    chkpt_done(log);
  }
}

void qov_stor_log_close(qov_stor_log *log) {
  QOV_ASSERT(!log->chkpt_cb);
  // All three slots are released, including a prepared journal left behind by a failed checkpoint.
  // Only objects that hold a file are closed first.
  for (journal *&j : log->j) {
    if (!j) continue;
    if (j->file) journal_close(j, nullptr, nullptr);
    journal_release(j);
    j = nullptr;
  }
  qov_job_conn_destroy(log->conn);
  if (log->ctl_file) file_close(log->fm, log->ctl_file);
  // The local file manager is stopped only when this log started it; a borrowed `fm` is left
  // running.
  if (log->own_fm) qov_local_file_mgr_fini(&log->lfm);
  qov_free(log->ctl_path);
  qov_free(log->j_path[0]);
  qov_free(log->j_path[1]);
  *log = {};
}
