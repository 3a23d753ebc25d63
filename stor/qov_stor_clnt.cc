// Store client: held blocks, data states, wait lists.
#include "stor/qov_stor_clnt.h"

#include <string.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "stor/qov_stor_blk_cache.h"

namespace {

qov_stor_clnt *clnt_of(qov_list *l) { return qov_list_entry(l, qov_stor_clnt, wait_link); }

// Stores the new state and calls state_cb only when the state actually changes, so setting the
// same state twice notifies once.
void set_data_state(qov_stor_clnt *c, int state) {
  if (c->data_state == state) return;
  c->data_state = state;
  if (c->state_cb) c->state_cb(c, state);
}

// The first QOV_STOR_CLNT_INLINE slots live in the client itself and the rest in heap: index
// QOV_STOR_CLNT_INLINE + 2 is heap[2].
qov_stor_held *held_at(qov_stor_clnt *c, uint32_t i) {
  return i < QOV_STOR_CLNT_INLINE ? &c->inl[i] : &c->heap[i - QOV_STOR_CLNT_INLINE];
}

// Status becomes DONE for error 0, else ERROR. A client still in COMMITTING is moved to COMMITTED,
// clearing dirty_sn, before its callback runs; a callback is required.
void clnt_wakeup(qov_stor_clnt *c, int error) {
  c->error = error;
  c->status = error ? QOV_STOR_CLNT_ERROR : QOV_STOR_CLNT_DONE;
  if (c->data_state == QOV_STOR_CLNT_COMMITTING) qov_stor_clnt_data_committed(c);
  QOV_ASSERT(c->cb);
  c->cb(c, c->cb_arg);
}

// Moves the chosen clients aside, then wakes them (C2).
template <typename Pick>
void wake_picked(qov_list *list, int error, Pick pick) {
  // The walk over `list` only unlinks and collects; callbacks run afterwards on the private list,
  // so no callback runs while `list` is being walked.
  qov_list woken;
  qov_list_init(&woken);
  // The next node is taken before `l` can be moved to `woken`.
  for (qov_list *l = list->next, *n; l != list; l = n) {
    n = l->next;
    if (!pick(clnt_of(l))) continue;
    qov_list_del(l);
    qov_list_add_tail(&woken, l);
  }
  while (!qov_list_empty(&woken)) {
    qov_stor_clnt *c = clnt_of(woken.next);
    // Unlinked before the callback so wait_link is empty again, as qov_stor_clnt_queue_sn and
    // qov_stor_clnt_fini assert; the callback may queue the client anew.
    qov_list_del(&c->wait_link);
    clnt_wakeup(c, error);
  }
}

}  // namespace

const char *qov_stor_strerror(int code) {
  switch (code) {
    case 0:
      return "Success";
    case QOV_STOR_ERR_NOSPC:
      return "No space left";
    case QOV_STOR_ERR_IO:
      return "I/O error";
    case QOV_STOR_ERR_NOT_FOUND:
      return "Not found";
    case 9:
      return "Aborted";
    case QOV_STOR_ERR_NOMEM:
      return "Out of memory";
    case QOV_STOR_ERR_BUSY:
      return "Busy";
  }
  // Codes not listed above fall through to here.
  return "Unknown error";
}

// Clears the whole client: no held blocks, no heap array, zero status and data state; wait_link
// points at itself, meaning not queued.
void qov_stor_clnt_init(qov_stor_clnt *c, qov_stor_clnt_cb cb, void *arg) {
  *c = {};
  c->cb = cb;
  c->cb_arg = arg;
  qov_list_init(&c->wait_link);
}

// The client must not be queued. Held blocks are put back before the heap array that held_at reads
// from is freed.
void qov_stor_clnt_fini(qov_stor_clnt *c) {
  QOV_ASSERT(qov_list_empty(&c->wait_link));
  qov_stor_clnt_release_blks(c);
  qov_free(c->heap);
  c->heap = nullptr;
  c->heap_cap = 0;
}

// Entering PENDING twice in a row is asserted against. DIRTY data becomes DIRTY_WAITING when the
// client starts to wait. The status is returned so callers can return it directly.
int qov_stor_clnt_set_status(qov_stor_clnt *c, int status) {
  if (status == QOV_STOR_CLNT_PENDING) {
    QOV_ASSERT(c->status != QOV_STOR_CLNT_PENDING);
    if (c->data_state == QOV_STOR_CLNT_DIRTY) set_data_state(c, QOV_STOR_CLNT_DIRTY_WAITING);
  }
  c->status = status;
  return status;
}

// The client waits until qov_stor_clnt_wakeup_sn is called with an sn at or above wait_sn; added
// at the tail, so picked clients are woken in queue order.
void qov_stor_clnt_queue_sn(qov_stor_clnt *c, qov_list *list, uint64_t sn) {
  QOV_ASSERT(qov_list_empty(&c->wait_link));
  qov_log(QOV_LOG_TRACE2, "qov_stor_clnt_queue_sn: %p sn=%llu", (void *)c, (unsigned long long)sn);
  c->wait_sn = sn;
  qov_list_add_tail(list, &c->wait_link);
  qov_stor_clnt_set_status(c, QOV_STOR_CLNT_PENDING);
}

void qov_stor_clnt_data_dirty(qov_stor_clnt *c, uint64_t sn) {
  QOV_ASSERT(c->data_state == QOV_STOR_CLNT_CLEAN || c->data_state == QOV_STOR_CLNT_DIRTY);
  set_data_state(c, QOV_STOR_CLNT_DIRTY);
  // dirty_sn keeps the highest sn seen: dirty at 7, then at 5, stays 7.
  if (c->dirty_sn < sn) c->dirty_sn = sn;
}

void qov_stor_clnt_take_blk(qov_stor_clnt *c, qov_stor_blk_ops *ops, qov_stor_blk *b) {
  uint32_t i = c->nheld;
  // The heap grows only once both the inline slots and the heap are full: first to
  // QOV_STOR_CLNT_INLINE entries, then doubling each time.
  if (i >= QOV_STOR_CLNT_INLINE && i - QOV_STOR_CLNT_INLINE >= c->heap_cap) {
    uint32_t cap = c->heap_cap ? c->heap_cap * 2 : QOV_STOR_CLNT_INLINE;
    c->heap = static_cast<qov_stor_held *>(qov_realloc(c->heap, cap * sizeof(qov_stor_held)));
    c->heap_cap = cap;
  }
  *held_at(c, i) = {b, ops};
  c->nheld++;
}

qov_stor_blk *qov_stor_clnt_get_blk(qov_stor_clnt *c, qov_stor_blk_ops *ops, uint64_t id, uint32_t size,
                                    int mode) {
  // A block this client already holds is returned without a second get, so each block is held, and
  // later put, once.
  for (uint32_t i = 0; i < c->nheld; i++) {
    qov_stor_held *h = held_at(c, i);
    if (h->blk->id != id) continue;
    QOV_ASSERT(mode != QOV_STOR_GET_CREATE && h->ops == ops);
    return h->blk;
  }
  c->nr_gets++;
  qov_stor_blk *b = ops->get(ops, c, id, size, mode);
  // A failed get leaves the client PENDING, counted in nr_pending, or in ERROR.
  if (!b) {
    QOV_ASSERT(c->status == QOV_STOR_CLNT_PENDING || c->status == QOV_STOR_CLNT_ERROR);
    if (c->status == QOV_STOR_CLNT_PENDING) c->nr_pending++;
    return nullptr;
  }
  QOV_ASSERT(c->status == QOV_STOR_CLNT_DONE && b->id != UINT64_MAX);
  qov_stor_clnt_take_blk(c, ops, b);
  if (mode == QOV_STOR_GET_CREATE) qov_stor_clnt_data_dirty(c, b->sn);
  return b;
}

// Each block goes back through the ops that got it; the heap capacity is kept for reuse.
void qov_stor_clnt_release_blks(qov_stor_clnt *c) {
  for (uint32_t i = 0; i < c->nheld; i++) {
    qov_stor_held *h = held_at(c, i);
    h->ops->put(h->ops, h->blk);
    *h = {};
  }
  c->nheld = 0;
}

void qov_stor_clnt_data_committing(qov_stor_clnt *c) {
  QOV_ASSERT(c->status != QOV_STOR_CLNT_PENDING);
  set_data_state(c, QOV_STOR_CLNT_COMMITTING);
}

void qov_stor_clnt_data_committed(qov_stor_clnt *c) {
  QOV_ASSERT(c->status != QOV_STOR_CLNT_PENDING);
  // Outside COMMITTING this does nothing, so calling it again after clnt_wakeup has done it is
  // harmless.
  if (c->data_state != QOV_STOR_CLNT_COMMITTING) return;
  set_data_state(c, QOV_STOR_CLNT_COMMITTED);
  c->dirty_sn = 0;
}

void qov_stor_clnt_data_ignore_dirty(qov_stor_clnt *c) {
  set_data_state(c, QOV_STOR_CLNT_CLEAN);
  c->dirty_sn = 0;
}

void qov_stor_clnt_wakeup_sn(qov_list *list, int error, uint64_t sn) {
  wake_picked(list, error, [&](qov_stor_clnt *c) {
    // wait_sn <= sn is woken: with sn 10, waiters at 9 and 10 wake, one at 11 stays queued.
    if (c->wait_sn > sn) return false;
    qov_log(QOV_LOG_TRACE2, "qov_stor_clnt_wakeup_sn: %p sn=%llu/%llu, err=%d", (void *)c,
            (unsigned long long)c->wait_sn, (unsigned long long)sn, error);
    return true;
  });
}

void qov_stor_clnt_wakeup(qov_list *list, int error) {
  wake_picked(list, error, [&](qov_stor_clnt *c) {
    qov_log(QOV_LOG_TRACE2, "qov_stor_clnt_wakeup: %p err=%d", (void *)c, error);
    return true;
  });
}
