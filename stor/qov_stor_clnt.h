// Store client: carries one operation on the store (one lock request). It
// records the blocks the operation holds, the highest commit number its
// changes need, its status and the continuation to call when a block read
// or a commit it waited for has completed. An operation that finds its
// client pending returns; the continuation repeats it from its first step.
//
// Also the block operations table every block user goes through.
//
// Status: 0 done, 1 pending, -1 error (`error` holds the code: 8 not found,
// 6 I/O error, 40 busy, or the error of a woken wait).
// Data states (QOV_STOR_CLNT_*): clean -> dirty (data_dirty) -> [dirty and
// waiting for a block, while pending] -> committing (blk_cache_commit) ->
// committed (the commit carrying its changes completed).
//
// (C1) A client is on at most one wait list at a time, and only while
//      pending.
// (C2) Woken clients are taken off the list before any continuation runs,
//      so a continuation may queue its client again.
// Everything runs on the store's loop.
#pragma once

#include <stdint.h>

#include "qov_io/list.h"

struct qov_stor_blk;
struct qov_stor_clnt;

#define QOV_STOR_CLNT_DONE 0
#define QOV_STOR_CLNT_PENDING 1
#define QOV_STOR_CLNT_ERROR (-1)

#define QOV_STOR_CLNT_CLEAN 0
#define QOV_STOR_CLNT_DIRTY 1
#define QOV_STOR_CLNT_DIRTY_WAITING 2
#define QOV_STOR_CLNT_COMMITTING 3
#define QOV_STOR_CLNT_COMMITTED 4

#define QOV_STOR_ERR_NOSPC 5
#define QOV_STOR_ERR_IO 6
#define QOV_STOR_ERR_NOT_FOUND 8
#define QOV_STOR_ERR_NOMEM 33
#define QOV_STOR_ERR_BUSY 40

// Block get modes.
#define QOV_STOR_GET_SCAN (-1)
#define QOV_STOR_GET_READ 0
#define QOV_STOR_GET_CREATE 1

// Block operations (the block cache's, or a wrapper such as the allocator).
struct qov_stor_blk_ops {
  // A referenced block, or NULL with the client pending or in error.
  struct qov_stor_blk *(*get)(struct qov_stor_blk_ops *ops, struct qov_stor_clnt *c, uint64_t id, uint32_t size,
                              int mode);
  // The caller holds `b` and is about to change its image.
  void (*dirty)(struct qov_stor_blk_ops *ops, struct qov_stor_blk *b);
  // Drops one reference.
  void (*put)(struct qov_stor_blk_ops *ops, struct qov_stor_blk *b);
  void (*free)(struct qov_stor_blk_ops *ops, struct qov_stor_blk *b, struct qov_stor_clnt *c);  // may be NULL
  void (*expand)(struct qov_stor_blk_ops *ops, uint64_t id);                                   // may be NULL
};

typedef void (*qov_stor_clnt_cb)(struct qov_stor_clnt *c, void *arg);

struct qov_stor_held {
  struct qov_stor_blk *blk;
  struct qov_stor_blk_ops *ops;
};

#define QOV_STOR_CLNT_INLINE 8

struct qov_stor_clnt {
  int32_t status;
  int32_t error;
  uint64_t dirty_sn;  // highest commit number of its changes; 0 after its commit
  uint64_t wait_sn;   // of a queued wait
  int32_t data_state;
  void (*state_cb)(struct qov_stor_clnt *c, int state);  // optional
  qov_stor_clnt_cb cb;  // continuation; NULL: block reads are synchronous
  void *cb_arg;
  uint32_t nr_gets, nr_pending;
  struct qov_list wait_link;
  uint32_t nheld, heap_cap;
  struct qov_stor_held inl[QOV_STOR_CLNT_INLINE];
  struct qov_stor_held *heap;  // entries beyond the inline ones
};

// The text of a client error code ("Unknown error" for a code not listed).
const char *qov_stor_strerror(int code);

// Zeroes `c` and sets its continuation (may be NULL).
void qov_stor_clnt_init(struct qov_stor_clnt *c, qov_stor_clnt_cb cb, void *arg);
// Releases held blocks and frees the heap entries; `c` must not be waiting.
void qov_stor_clnt_fini(struct qov_stor_clnt *c);

// Stores and returns `status`. Pending twice is a caller error; pending in
// data state dirty enters dirty-waiting.
int qov_stor_clnt_set_status(struct qov_stor_clnt *c, int status);
// Appends `c` to `list` waiting for number `sn`; `c` becomes pending.
void qov_stor_clnt_queue_sn(struct qov_stor_clnt *c, struct qov_list *list, uint64_t sn);
// Data states clean or dirty only: enters dirty, dirty number >= sn.
void qov_stor_clnt_data_dirty(struct qov_stor_clnt *c, uint64_t sn);
void qov_stor_clnt_take_blk(struct qov_stor_clnt *c, struct qov_stor_blk_ops *ops, struct qov_stor_blk *b);
// A block the client already holds, or ops->get's. A granted block is
// recorded; a created one makes the client dirty with its commit number.
// NULL: the client is pending (its continuation will run) or in error.
struct qov_stor_blk *qov_stor_clnt_get_blk(struct qov_stor_clnt *c, struct qov_stor_blk_ops *ops, uint64_t id,
                                           uint32_t size, int mode);
// Puts back every held block.
void qov_stor_clnt_release_blks(struct qov_stor_clnt *c);
void qov_stor_clnt_data_committing(struct qov_stor_clnt *c);
void qov_stor_clnt_data_committed(struct qov_stor_clnt *c);
void qov_stor_clnt_data_ignore_dirty(struct qov_stor_clnt *c);
// Wakes the clients of `list` waiting for a number <= sn / every client,
// with `error` (status -1 when non-zero). Continuations run after all of
// them left the list (C2).
void qov_stor_clnt_wakeup_sn(struct qov_list *list, int error, uint64_t sn);
void qov_stor_clnt_wakeup(struct qov_list *list, int error);
