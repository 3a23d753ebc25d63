// Numbered fsyncs for store clients (qov_stor_fsync.h).
#include "stor/qov_stor_fsync.h"

#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

void fsync_now(qov_stor_fsync_seq *q);

// done becomes next - 1, the number this fsync took when it started. The request is cleared before
// waking the waiters, so a woken client's new wait can start an fsync; otherwise any waiters left
// trigger one more fsync here.
void fsync_complete(qov_gio_req *r) {
  auto *q = static_cast<qov_stor_fsync_seq *>(r->complete_arg);
  int err = r->result < 0 ? r->file->ops->get_error(r) : 0;
  r->file->ops->req_free(r);
  q->req = nullptr;
  q->done = q->next - 1;
  q->err = err;
  if (err) qov_log(QOV_LOG_ERROR, "stor: fsync failed status=%d sn=%llu", err, (unsigned long long)q->done);
  qov_stor_clnt_wakeup_sn(&q->waiters, err, q->done);
  if (!qov_list_empty(&q->waiters) && !q->req) fsync_now(q);
}

void fsync_now(qov_stor_fsync_seq *q) {
  // next advances when an fsync starts, so a wait for the current next is served only by an fsync
  // started after the wait.
  q->next++;
  q->req = q->io->ops->req_alloc(q->io);
  q->req->complete = fsync_complete;
  q->req->complete_arg = q;
  q->io->ops->fsync(q->req);
}

}  // namespace

void qov_stor_fsync_seq_init(qov_stor_fsync_seq *q, qov_gio_file *io) {
  *q = {};
  q->io = io;
  q->next = 1;
  qov_list_init(&q->waiters);
}

void qov_stor_fsync_seq_fini(qov_stor_fsync_seq *q) {
  QOV_ASSERT(!q->req && qov_list_empty(&q->waiters));
  q->io = nullptr;
}

int qov_stor_fsync_seq_wait_new(qov_stor_fsync_seq *q, qov_stor_clnt *c) { return qov_stor_fsync_seq_wait(q, c, q->next); }

int qov_stor_fsync_seq_wait(qov_stor_fsync_seq *q, qov_stor_clnt *c, uint64_t sn) {
  // A number already done answers 0 at once. A number above next would never be reached, hence the
  // assert.
  if (sn <= q->done) return 0;
  QOV_ASSERT(sn <= q->next);
  qov_stor_clnt_queue_sn(c, &q->waiters, sn);
  if (!q->req) fsync_now(q);
  return 1;
}
