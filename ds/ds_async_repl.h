// Delayed collection of attribute changes: writes and commits of a file
// do not queue a change each. The vDisk's replicator gathers the changed
// attributes of a file for 100 ms and then queues one change for all of
// them (ds_repl_queue.h).
//
// Per file, one pending item: the accumulated DS_ATTR_* mask, a cache
// reference to the file and a timer.
//   schedule: mask |= bits; a new item arms its timer for 100 ms.
//   timer:    a coroutine in the replicator's context takes the mask,
//             reserves a slot, reads the attributes and queues the change.
//             Failed (no slot, no record, a read error): the mask goes
//             back and the item retries in 1000 ms. New bits arrived
//             meanwhile: again in 1000 ms. Else the item is finished.
//   cancel:   the item ends without queueing (the file was removed).
//
// (D1) At most one item per file, and at most one coroutine per item.
// (D2) An item holds its file's cache reference until it is finished, so
//      a file with a pending change stays open.
//
// Event loop only; _co_ functions suspend.
#pragma once

#include <stdint.h>

#include "ds/ds_file.h"
#include "ds/ds_file_cache.h"
#include "ds/ds_repl_queue.h"

#define DS_ASYNC_REPL_DELAY_MS 100u
#define DS_ASYNC_REPL_RETRY_MS 1000u

struct ds_async_repl_mgr;
struct ds_async_repl;

struct ds_async_repl_mgr *ds_async_repl_mgr_create(void);
// Replicators left over are a broken invariant. NULL is a no-op.
void ds_async_repl_mgr_destroy(struct ds_async_repl_mgr *mgr);
// Drains every replicator in turn within *budget_ms; stops at the first
// that does not drain (-ETIMEDOUT).
int ds_async_repl_mgr_co_drain(struct ds_async_repl_mgr *mgr, uint32_t *budget_ms);

// A replicator of the vDisk whose file cache and queue are given; both
// must outlive it. Runs its coroutines on the calling coroutine's process.
int ds_async_repl_mgr_create_replicator(struct ds_async_repl_mgr *mgr, struct ds_file_cache *cache,
                                        struct ds_repl_queue *queue, struct ds_async_repl **out);
// Ends every pending item without queueing its change (logged when there
// are any) and frees the replicator. NULL is a no-op.
void ds_async_repl_co_destroy(struct ds_async_repl *r);

// Adds the DS_ATTR_* bits of `mask` to the file's pending change. 0 or
// -ENOMEM. In a coroutine, not while the replicator drains (broken
// invariants otherwise).
int ds_async_repl_schedule_replication(struct ds_async_repl *r, struct ds_file *f, uint32_t mask);
// Ends the file's pending item now without queueing, and waits for it.
void ds_async_repl_co_cancel_replication(struct ds_async_repl *r, uint64_t file_id);
// Waits within *budget_ms until no item is pending: 0 or -ETIMEDOUT.
int ds_async_repl_co_drain(struct ds_async_repl *r, uint32_t *budget_ms);
// Items pending (waiting, running or about to retry).
uint32_t ds_async_repl_pending(const struct ds_async_repl *r);
