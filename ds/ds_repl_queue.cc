/*
 * Manages a fixed pool of change slots shared by several queues. The manager keeps every slot in
 * one array and the free ones on a list; each queue moves slots from that list onto its reserved
 * list, then onto its queued list once a change fills them, and back to the free list on cancel,
 * acknowledgement or destruction. A slot's array index is the handle callers pass back, so lookups
 * by index check the slot's state and owner before use. Only the two waiting calls take a queue's
 * coroutine mutex; lists and counters change without it. Queues must be destroyed before their
 * manager.
 */
#include "ds/ds_repl_queue.h"

#include <errno.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/coroutine.h"

// The values start at 1, so a slot fresh from qov_calloc reads 0, which is none of these, until
// create marks it free.
enum repl_slot_state : uint32_t {
  REPL_SLOT_FREE = 1,
  REPL_SLOT_RESERVED = 2,
  REPL_SLOT_QUEUED = 3,
};

struct repl_slot {
  uint32_t state;  // repl_slot_state
  struct ds_repl_queue *queue;  // owner while reserved or queued
  struct qov_list link;  // in the free list, or its queue's reserved or queued list
  // Meaningful only while QUEUED; it is overwritten on each add and left as is when the slot is
  // freed.
  ds_replicated_change change;
};

struct ds_repl_mgr {
  struct repl_slot *slots;
  uint32_t total;
  // Always equals the number of entries on free_list.
  uint32_t nfree;
  struct qov_list free_list;  // (R2) freed at the tail, reserved from the head
  struct qov_list queues;
};

// nreserved and len count the entries of the reserved and queued lists; consumer_cancels is a
// generation counter that ends the waits in progress when it moves.
struct ds_repl_queue {
  struct qov_list link;  // in the manager's list
  struct ds_repl_mgr *mgr;
  uint32_t limit;
  struct qov_list reserved;
  uint32_t nreserved;
  struct qov_list queued;  // (R1) oldest first
  uint32_t len;
  struct qov_co_mutex mutex;  // waits only
  struct qov_co_cond not_empty;
  struct qov_co_cond drained;
  uint32_t consumer_cancels;
  bool closed;
  bool discard;
};

static struct repl_slot *slot_of(const struct qov_list *l) { return qov_list_entry(l, struct repl_slot, link); }

// Pointer distance from the start of the array, e.g. &slots[5] gives 5.
static uint32_t index_of(const struct ds_repl_mgr *mgr, const struct repl_slot *s) {
  return (uint32_t)(s - mgr->slots);
}

// Slots go onto the free list in index order, so the first reserves hand out 0, 1, 2 and so on.
struct ds_repl_mgr *ds_repl_mgr_create(uint32_t total) {
  auto *mgr = static_cast<ds_repl_mgr *>(qov_calloc(1, sizeof(ds_repl_mgr)));
  // With total 0 one slot is still allocated but never put on the free list, so every reserve gets
  // -ENOSPC.
  mgr->slots = static_cast<repl_slot *>(qov_calloc(total ? total : 1, sizeof(repl_slot)));
  mgr->total = total;
  mgr->nfree = total;
  qov_list_init(&mgr->free_list);
  qov_list_init(&mgr->queues);
  for (uint32_t i = 0; i < total; i++) {
    mgr->slots[i].state = REPL_SLOT_FREE;
    qov_list_add_tail(&mgr->free_list, &mgr->slots[i].link);
  }
  return mgr;
}

void ds_repl_mgr_destroy(struct ds_repl_mgr *mgr) {
  if (!mgr) return;
  QOV_ASSERT(qov_list_empty(&mgr->queues));
  qov_free(mgr->slots);
  qov_free(mgr);
}

void ds_repl_mgr_close_for_changes(struct ds_repl_mgr *mgr) {
  struct qov_list *l;
  qov_list_for_each(l, &mgr->queues) ds_repl_queue_close_for_changes(qov_list_entry(l, struct ds_repl_queue, link));
}

// nfree == total means no queue holds any slot, so there is nothing to wait for.
int ds_repl_mgr_co_drain(struct ds_repl_mgr *mgr, uint32_t *budget_ms) {
  if (mgr->nfree == mgr->total) return 0;
  // Queues come and go while this waits: walk from the start each time
  // and skip the drained ones.
  for (;;) {
    struct ds_repl_queue *busy = nullptr;
    struct qov_list *l;
    qov_list_for_each(l, &mgr->queues) {
      auto *q = qov_list_entry(l, struct ds_repl_queue, link);
      if (q->nreserved + q->len > 0) {
        busy = q;
        break;
      }
    }
    // Reached only after a full pass finds no queue holding a reserved or queued slot.
    if (!busy) return 0;
    int rc = ds_repl_queue_co_drain(busy, budget_ms);
    if (rc < 0) return rc;
  }
}

uint32_t ds_repl_mgr_free_slots(const struct ds_repl_mgr *mgr) { return mgr->nfree; }

// Appended to the manager's list so that closing and draining the manager reach this queue; with
// limit 0 every reserve gets -ENOSPC.
struct ds_repl_queue *ds_repl_queue_create(struct ds_repl_mgr *mgr, uint32_t limit) {
  auto *q = static_cast<ds_repl_queue *>(qov_calloc(1, sizeof(ds_repl_queue)));
  q->mgr = mgr;
  q->limit = limit;
  qov_list_init(&q->reserved);
  qov_list_init(&q->queued);
  qov_co_mutex_init(&q->mutex);
  qov_co_cond_init(&q->not_empty, &q->mutex);
  qov_co_cond_init(&q->drained, &q->mutex);
  qov_list_add_tail(&mgr->queues, &q->link);
  return q;
}

// Returns a slot of `q` (reserved or queued) to the pool.
static void slot_free(struct ds_repl_queue *q, struct repl_slot *s) {
  qov_list_del(&s->link);
  s->state = REPL_SLOT_FREE;
  s->queue = nullptr;
  qov_list_add_tail(&q->mgr->free_list, &s->link);
  q->mgr->nfree++;
}

static void wake_if_drained(struct ds_repl_queue *q) {
  // Drain waiters are woken only when both counts reach zero, not on every freed slot.
  if (q->nreserved + q->len == 0) qov_co_cond_broadcast(&q->drained);
}

void ds_repl_queue_destroy(struct ds_repl_queue *q) {
  if (!q) return;
  QOV_ASSERT(q->nreserved == 0);
  // Queued changes that were never acknowledged go straight back to the pool.
  while (!qov_list_empty(&q->queued)) {
    slot_free(q, slot_of(q->queued.next));
    q->len--;
  }
  qov_list_del(&q->link);
  qov_co_cond_fini(&q->drained);
  qov_co_cond_fini(&q->not_empty);
  qov_co_mutex_fini(&q->mutex);
  qov_free(q);
}

int ds_repl_queue_reserve_slot(struct ds_repl_queue *q, uint32_t *index) {
  // Closed is checked first, so a closed queue reports -EBUSY even when it is also full.
  if (q->closed) return -EBUSY;
  // (R3): e.g. limit 4 with 3 reserved and 1 queued gives -ENOSPC before the pool is looked at.
  if (q->nreserved + q->len >= q->limit || qov_list_empty(&q->mgr->free_list)) return -ENOSPC;
  // Takes the head of the free list, the slot freed longest ago (R2).
  struct repl_slot *s = slot_of(q->mgr->free_list.next);
  QOV_ASSERT(s->state == REPL_SLOT_FREE);
  qov_list_del(&s->link);
  q->mgr->nfree--;
  s->state = REPL_SLOT_RESERVED;
  s->queue = q;
  qov_list_add_tail(&q->reserved, &s->link);
  q->nreserved++;
  *index = index_of(q->mgr, s);
  return 0;
}

static struct repl_slot *reserved_slot(struct ds_repl_queue *q, uint32_t index) {
  QOV_ASSERT(index < q->mgr->total);
  struct repl_slot *s = &q->mgr->slots[index];
  QOV_ASSERT(s->state == REPL_SLOT_RESERVED && s->queue == q);
  return s;
}

void ds_repl_queue_cancel_slot(struct ds_repl_queue *q, uint32_t index) {
  struct repl_slot *s = reserved_slot(q, index);
  slot_free(q, s);
  q->nreserved--;
  wake_if_drained(q);
}

void ds_repl_queue_add_change(struct ds_repl_queue *q, uint32_t index, const ds_replicated_change *change) {
  // The slot is freed instead of queued, so the change is dropped but a drain still sees the count
  // fall.
  if (q->discard) {
    ds_repl_queue_cancel_slot(q, index);
    return;
  }
  struct repl_slot *s = reserved_slot(q, index);
  s->change = *change;
  s->state = REPL_SLOT_QUEUED;
  qov_list_del(&s->link);
  q->nreserved--;
  qov_list_add_tail(&q->queued, &s->link);
  // Consumers wait only while len is 0, so only the step from 0 to 1 needs a wake-up.
  if (++q->len == 1) qov_co_cond_broadcast(&q->not_empty);
}

int ds_repl_co_wait_for_changes(struct ds_repl_queue *q, uint32_t *ms) {
  qov_co_mutex_lock(&q->mutex);
  // A cancel raises the counter, which ends this wait even though nothing was queued.
  uint32_t cancels = q->consumer_cancels;
  int rc = 0;
  while (q->len == 0) {
    qov_cctx *ctx = qov_co_cctx();
    // A context already in error stops the loop before it would block.
    if (ctx && qov_cctx_err(ctx)) break;
    rc = qov_co_cond_wait_cancellable(&q->not_empty, ms);
    if (rc < 0 || q->consumer_cancels != cancels) break;
  }
  // Any queued change wins: 0 even if the wait also timed out or was cancelled. Otherwise
  // -ETIMEDOUT only when the wait itself timed out; e.g. a cancel makes the wait return 0 with len
  // still 0, which becomes -ECANCELED.
  rc = q->len ? 0 : rc == -ETIMEDOUT ? -ETIMEDOUT : -ECANCELED;
  qov_co_mutex_unlock(&q->mutex);
  return rc;
}

void ds_repl_queue_co_cancel_waiting_consumers(struct ds_repl_queue *q) {
  q->consumer_cancels++;
  qov_co_cond_broadcast(&q->not_empty);
}

// When nothing is queued, *count is 0 and *last keeps its old value.
void ds_repl_queue_fetch_changes(struct ds_repl_queue *q, ds_replicated_change *out, uint32_t n, uint32_t *count,
                                 uint32_t *last) {
  QOV_ASSERT(n > 0);
  uint32_t i = 0;
  struct qov_list *l;
  qov_list_for_each(l, &q->queued) {
    if (i == n) break;
    struct repl_slot *s = slot_of(l);
    out[i++] = s->change;
    *last = index_of(q->mgr, s);
  }
  *count = i;
}

int ds_repl_queue_discard_changes(struct ds_repl_queue *q, uint32_t index) {
  if (index >= q->mgr->total) return -EINVAL;
  struct repl_slot *upto = &q->mgr->slots[index];
  // Both checks come before any change, so -EINVAL leaves the queue untouched. A queued slot of q
  // is on q's list, so the loop below reaches it.
  if (upto->state != REPL_SLOT_QUEUED || upto->queue != q) return -EINVAL;
  // Frees from the oldest on, (R1): with queued slots 7, 3, 9 and index 3, slots 7 and 3 are
  // freed, len falls by 2 and 9 stays.
  for (;;) {
    struct repl_slot *s = slot_of(q->queued.next);
    slot_free(q, s);
    q->len--;
    if (s == upto) break;
  }
  wake_if_drained(q);
  return 0;
}

// Slots already reserved can still be added or cancelled.
void ds_repl_queue_close_for_changes(struct ds_repl_queue *q) { q->closed = true; }

int ds_repl_queue_co_drain(struct ds_repl_queue *q, uint32_t *budget_ms) {
  int rc = 0;
  qov_co_mutex_lock(&q->mutex);
  // Woken by wake_if_drained from cancel, add in discard mode, or discard.
  while (q->nreserved + q->len > 0) {
    rc = qov_co_cond_timedwait(&q->drained, budget_ms);
    if (rc < 0) break;
  }
  qov_co_mutex_unlock(&q->mutex);
  return rc;
}

// Changes already queued stay; only later adds are dropped.
void ds_repl_queue_enable_discard_mode(struct ds_repl_queue *q) { q->discard = true; }

uint32_t ds_repl_queue_len(const struct ds_repl_queue *q) { return q->len; }

uint32_t ds_repl_queue_len_limit(const struct ds_repl_queue *q) { return q->limit; }
