#include "ds/ds_async_repl.h"

#include <errno.h>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/coroutine.h"
#include "qov_io/hashmap.h"
#include "qov_io/list.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

// A coroutine waiting for an item to end; lives on the waiter's stack.
struct repl_waiter {
  struct qov_co_event done;
  struct repl_waiter *next;
};

struct repl_item {
  struct ds_async_repl *r;
  struct ds_file *file;  // (D2) one cache reference
  uint32_t mask;         // DS_ATTR_* bits not yet queued
  struct qov_timer timer;
  bool running;  // (D1) its coroutine runs
  bool cancelled;
  struct repl_waiter *waiters;
};

struct ds_async_repl {
  struct qov_list link;  // in the manager's list
  struct ds_async_repl_mgr *mgr;
  struct ds_file_cache *cache;
  struct ds_repl_queue *queue;
  struct qov_process *p;
  struct qov_cctx *ctx;  // of every item coroutine
  struct qov_hashmap *items;  // file id -> repl_item
  uint32_t active;  // item coroutines not yet ended
  struct qov_co_event *idle_ev;  // set when items and coroutines are gone
  bool draining;
};

struct ds_async_repl_mgr {
  struct qov_list repls;
};

struct ds_async_repl_mgr *ds_async_repl_mgr_create(void) {
  auto *mgr = static_cast<ds_async_repl_mgr *>(qov_calloc(1, sizeof(ds_async_repl_mgr)));
  qov_list_init(&mgr->repls);
  return mgr;
}

void ds_async_repl_mgr_destroy(struct ds_async_repl_mgr *mgr) {
  if (!mgr) return;
  QOV_ASSERT(qov_list_empty(&mgr->repls));
  qov_free(mgr);
}

static bool is_idle(const struct ds_async_repl *r) { return qov_hashmap_count(r->items) == 0 && r->active == 0; }

int ds_async_repl_mgr_co_drain(struct ds_async_repl_mgr *mgr, uint32_t *budget_ms) {
  for (;;) {
    struct ds_async_repl *busy = nullptr;
    struct qov_list *l;
    qov_list_for_each(l, &mgr->repls) {
      auto *r = qov_list_entry(l, struct ds_async_repl, link);
      if (!is_idle(r)) {
        busy = r;
        break;
      }
    }
    if (!busy) return 0;
    int rc = ds_async_repl_co_drain(busy, budget_ms);
    if (rc < 0) return rc;
  }
}

int ds_async_repl_mgr_create_replicator(struct ds_async_repl_mgr *mgr, struct ds_file_cache *cache,
                                        struct ds_repl_queue *queue, struct ds_async_repl **out) {
  auto *r = static_cast<ds_async_repl *>(qov_calloc(1, sizeof(ds_async_repl)));
  r->mgr = mgr;
  r->cache = cache;
  r->queue = queue;
  r->p = qov_current_process();
  r->ctx = qov_cctx_create(r->p, nullptr);
  if (!r->ctx) {
    qov_free(r);
    return -ENOMEM;
  }
  r->items = qov_hashmap_create(64);
  qov_list_add_tail(&mgr->repls, &r->link);
  *out = r;
  return 0;
}

static void check_idle(struct ds_async_repl *r) {
  if (r->idle_ev && is_idle(r)) qov_co_event_set(r->idle_ev);
}

// Waits within *budget_ms (NULL: no limit) until the replicator is idle.
static int wait_idle(struct ds_async_repl *r, uint32_t *budget_ms) {
  if (is_idle(r)) return 0;
  QOV_ASSERT(!r->idle_ev);
  struct qov_co_event ev;
  qov_co_event_init(&ev);
  r->idle_ev = &ev;
  int rc = qov_co_event_timedwait(&ev, budget_ms);
  r->idle_ev = nullptr;
  qov_co_event_fini(&ev);
  return rc;
}

// Queues one change of `mask` for the file: a slot, its attributes.
static int queue_change(struct ds_async_repl *r, struct ds_file *f, uint32_t mask) {
  if (ds_get_replicated_attrs_mask(mask) == 0) return 0;
  uint32_t slot;
  int rc = ds_repl_queue_reserve_slot(r->queue, &slot);
  if (rc == -ENOSPC) return -EAGAIN;
  if (rc < 0) return rc;
  ds_replicated_change c;
  rc = ds_file_co_get_replicated_change(f, mask, &c);
  if (rc < 0) {
    ds_repl_queue_cancel_slot(r->queue, slot);
    return rc;
  }
  ds_repl_queue_add_change(r->queue, slot, &c);
  return 0;
}

static bool item_ending(const struct repl_item *it) { return it->cancelled || qov_cctx_err(it->r->ctx) != 0; }

// Takes the item out and ends it; the last thing its coroutine does.
static void item_finish(struct repl_item *it) {
  struct ds_async_repl *r = it->r;
  QOV_ASSERT(qov_hashmap_remove(r->items, ds_file_id(it->file), nullptr) == 0);
  del_timer_sync(&it->timer);
  struct ds_file *f = it->file;
  struct repl_waiter *w = it->waiters;
  qov_free(it);
  ds_file_cache_co_put(r->cache, &f->h);
  while (w) {
    struct repl_waiter *next = w->next;
    qov_co_event_set(&w->done);
    w = next;
  }
}

static int item_co(void *arg) {
  auto *it = static_cast<repl_item *>(arg);
  struct ds_async_repl *r = it->r;
  bool done = true;
  if (!item_ending(it)) {
    uint32_t mask = it->mask;
    it->mask = 0;
    int rc = queue_change(r, it->file, mask);
    if (rc < 0) it->mask |= mask;  // kept for the next attempt
    // Failed, or new bits came while this one queued: once more, later.
    if (!item_ending(it) && it->mask != 0) {
      done = false;
      it->running = false;
      mod_timer(&it->timer, DS_ASYNC_REPL_RETRY_MS);
    }
  }
  if (done) item_finish(it);
  r->active--;
  check_idle(r);
  return 0;
}

static void on_item_timer(void *arg) {
  auto *it = static_cast<repl_item *>(arg);
  if (it->running) return;
  struct ds_async_repl *r = it->r;
  it->running = true;
  r->active++;
  if (qov_co_spawn(r->p, item_co, it, r->ctx) < 0) {
    it->running = false;
    r->active--;
    mod_timer(&it->timer, DS_ASYNC_REPL_RETRY_MS);
  }
}

int ds_async_repl_schedule_replication(struct ds_async_repl *r, struct ds_file *f, uint32_t mask) {
  QOV_ASSERT(qov_in_coroutine() && !r->draining);
  void *v;
  if (qov_hashmap_lookup(r->items, ds_file_id(f), &v) == 0) {
    static_cast<repl_item *>(v)->mask |= mask;
    return 0;
  }
  auto *it = static_cast<repl_item *>(qov_calloc(1, sizeof(repl_item)));
  it->r = r;
  it->file = f;
  it->mask = mask;
  ds_file_cache_add_ref(&f->h);
  init_timer(&it->timer, r->p, on_item_timer, it);
  QOV_ASSERT(qov_hashmap_insert(r->items, ds_file_id(f), it) == 0);
  mod_timer(&it->timer, DS_ASYNC_REPL_DELAY_MS);
  return 0;
}

// Makes the item end at once: its timer fires now unless its coroutine
// runs, which sees the cancel when it is done.
static void item_cancel(struct repl_item *it) {
  it->cancelled = true;
  if (!it->running) mod_timer(&it->timer, 0);
}

void ds_async_repl_co_cancel_replication(struct ds_async_repl *r, uint64_t file_id) {
  void *v;
  if (qov_hashmap_lookup(r->items, file_id, &v) < 0) return;
  auto *it = static_cast<repl_item *>(v);
  struct repl_waiter w;
  qov_co_event_init(&w.done);
  w.next = it->waiters;
  it->waiters = &w;
  item_cancel(it);
  qov_co_event_wait(&w.done);
  qov_co_event_fini(&w.done);
}

int ds_async_repl_co_drain(struct ds_async_repl *r, uint32_t *budget_ms) {
  r->draining = true;
  int rc = wait_idle(r, budget_ms);
  r->draining = false;
  return rc;
}

uint32_t ds_async_repl_pending(const struct ds_async_repl *r) { return (uint32_t)qov_hashmap_count(r->items); }

static int cancel_one(void *, uint64_t, void *v) {
  item_cancel(static_cast<repl_item *>(v));
  return 0;
}

void ds_async_repl_co_destroy(struct ds_async_repl *r) {
  if (!r) return;
  if (!is_idle(r)) {
    // Every item ends at its next step, a running one too: the context of
    // its coroutine is cancelled.
    qov_cctx_cancel(r->ctx);
    qov_hashmap_iterate(r->items, cancel_one, nullptr);
    qov_log(QOV_LOG_DEBUG, "Waiting for async replications to stop");
    wait_idle(r, nullptr);
    qov_log(QOV_LOG_DEBUG, "Async replications have stopped");
  }
  QOV_ASSERT(is_idle(r));
  qov_list_del(&r->link);
  qov_hashmap_destroy(r->items);
  qov_cctx_put(r->ctx);
  qov_free(r);
}
