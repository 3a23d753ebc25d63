// The removal queue: items of the remove manager (mds/remove.h) worked off
// one at a time, in submission order, by one worker per queue on a thread
// pool ("mds-aux"). An item the item function cannot finish is retried
// after the newer ones, every RM_QUEUE_RETRY_MS, and at once when new
// items arrive, without limit.
//
// (Q1) At most one worker runs per queue: `running` is set when the
//      worker is queued on the pool and cleared by the worker when it
//      finishes, under the queue's mutex.
// (Q2) The item function runs without the mutex; an item is either in the
//      queue's list, in the running worker's hands, or the caller's.
//
// States: running (create) -> cancelled (destroy: the worker stops between
// items, calls in flight are cancelled through the token) -> gone.
#pragma once

#include <stdint.h>

#include "common/tuvo_cancel.h"
#include "qov_io/list.h"

struct tuvo_tpool;
struct rm_queue;

#define RM_QUEUE_RETRY_MS 2000u

// Kinds of queued objects.
#define RM_KIND_OTHER 0u
#define RM_KIND_FILE 1u
#define RM_KIND_DIR 2u
#define RM_KIND_SYMLINK 3u

// Item flags.
#define RM_ITEM_LAST 0x1u     // the object goes away with this entry
#define RM_ITEM_COUNTED 0x2u  // counted in the manager's link-count map

#define RM_QUEUE_NAME_LEN 16  // "%016lx"

struct rm_item {
  struct qov_list link;
  uint32_t kind;  // RM_KIND_*
  uint64_t ino;
  char name[RM_QUEUE_NAME_LEN + 1];  // in the queue directory; empty for a directory
  uint32_t flags;                    // RM_ITEM_*
};

// 0: the item is finished and freed by the function; negative: keep it
// for a retry.
typedef int (*rm_item_fn)(struct rm_item *item, const tuvo_cancel_token *token, void *ctx);

// 0 with *out. `pool` and ctx must outlive the queue.
int rm_queue_create(struct tuvo_tpool *pool, rm_item_fn fn, void *ctx, struct rm_queue **out);
// Cancels the queue, waits for its worker and frees it; the items not
// worked off are moved to `remaining` (NULL: there must be none). The
// pool must still run: a worker queued on it is waited for.
void rm_queue_destroy(struct rm_queue *q, struct qov_list *remaining);
// Moves every item of `items` to the end of the queue (the list is left
// empty) and makes sure a worker runs. Any thread; a destroyed queue is a
// broken invariant.
void rm_queue_submit(struct rm_queue *q, struct qov_list *items);

// Test hook: the retry delay (RM_QUEUE_RETRY_MS unless set).
void rm_queue_set_retry_ms(struct rm_queue *q, uint32_t ms);
