// Replication queues: the attribute changes of data files that the
// metadata server pulls with REPLICATE, one queue per mounted vDisk, slots
// from one process-wide pool.
//
// A slot's index in the pool is its identity on the wire (the position in
// the REPLICATE cookie). Slot states:
//   free --reserve--> reserved --add--> queued --discard/destroy--> free
//                     reserved --cancel (or add in discard mode)--> free
// Pulls copy the oldest queued changes without removing them; an
// acknowledgement (discard up to an index) drops the acknowledged prefix.
//
// (R1) Queued changes of a queue form a FIFO, so the prefix up to an
//      acknowledged slot is exactly what the metadata server received.
// (R2) Freed slots go to the tail of the pool's free list and reserves
//      take from its head: a slot is reused as late as possible. A
//      REPLICATE resent after a lost reply carries an acknowledgement of
//      a slot that may have been freed since; had it been reused at once,
//      that acknowledgement would drop changes the metadata server never
//      received.
// (R3) reserved + queued of a queue stay within its limit.
//
// Event loop only. Reserve, cancel, add and discard never suspend; waits
// (for changes, for a drain) are coroutine waits under the queue's mutex.
#pragma once

#include <stdint.h>

#include "common/tuvo_ds_proto.h"
#include "qov_io/co_sync.h"
#include "qov_io/list.h"

struct ds_repl_mgr;
struct ds_repl_queue;

// `total` free slots. Caller owns the result.
struct ds_repl_mgr *ds_repl_mgr_create(uint32_t total);
// Queues left over are a broken invariant. NULL is a no-op.
void ds_repl_mgr_destroy(struct ds_repl_mgr *mgr);
// Closes every queue for new slots.
void ds_repl_mgr_close_for_changes(struct ds_repl_mgr *mgr);
// Drains the queues in turn within *budget_ms (lowered by the time
// waited): 0 at once when every slot is free, else 0 or -ETIMEDOUT from
// the first queue that did not drain.
int ds_repl_mgr_co_drain(struct ds_repl_mgr *mgr, uint32_t *budget_ms);
uint32_t ds_repl_mgr_free_slots(const struct ds_repl_mgr *mgr);

// A queue of at most `limit` reserved and queued slots.
struct ds_repl_queue *ds_repl_queue_create(struct ds_repl_mgr *mgr, uint32_t limit);
// Queued changes go back to the pool; reserved slots or waiters left are a
// broken invariant. NULL is a no-op.
void ds_repl_queue_destroy(struct ds_repl_queue *q);

// 0 with *index a reserved slot; -EBUSY when the queue is closed; -ENOSPC
// when the queue is at its limit or the pool is empty.
int ds_repl_queue_reserve_slot(struct ds_repl_queue *q, uint32_t *index);
// `index` must name a slot this queue reserved (a broken invariant
// otherwise). Cancel frees it; add fills it and queues it, or frees it in
// discard mode.
void ds_repl_queue_cancel_slot(struct ds_repl_queue *q, uint32_t index);
void ds_repl_queue_add_change(struct ds_repl_queue *q, uint32_t index, const ds_replicated_change *change);

// Waits until changes are queued, at most *ms milliseconds (lowered by the
// time waited; NULL: no limit): 0, -ETIMEDOUT when the time ran out, or
// -ECANCELED when the wait ended otherwise without any (the caller's
// context got an error, or consumers were cancelled).
int ds_repl_co_wait_for_changes(struct ds_repl_queue *q, uint32_t *ms);
// Wakes every waiting consumer with -ECANCELED.
void ds_repl_queue_co_cancel_waiting_consumers(struct ds_repl_queue *q);
// Copies the oldest min(n, queued) changes into out[] without removing
// them; *count of them, *last the slot index of the last. n = 0 is a
// broken invariant.
void ds_repl_queue_fetch_changes(struct ds_repl_queue *q, ds_replicated_change *out, uint32_t n, uint32_t *count,
                                 uint32_t *last);
// Frees every queued change from the oldest up to and including slot
// `index`; -EINVAL (nothing changes) unless `index` names a queued slot of
// this queue.
int ds_repl_queue_discard_changes(struct ds_repl_queue *q, uint32_t index);

// Refuses new slots from now on (-EBUSY).
void ds_repl_queue_close_for_changes(struct ds_repl_queue *q);
// Waits within *budget_ms until no slot is reserved or queued: 0 or
// -ETIMEDOUT.
int ds_repl_queue_co_drain(struct ds_repl_queue *q, uint32_t *budget_ms);
// From now on added changes are dropped.
void ds_repl_queue_enable_discard_mode(struct ds_repl_queue *q);
uint32_t ds_repl_queue_len(const struct ds_repl_queue *q);
uint32_t ds_repl_queue_len_limit(const struct ds_repl_queue *q);
