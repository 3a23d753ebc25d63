// The store request context: one per request that touches the lock store,
// from its handler to its answer. It carries the request's own store client
// (qov_stor_clnt.h), the outcome of the operation (ls_status and store
// error) and the scratch the operation keeps across re-entries.
//
// Re-entrant operations. An operation on the store is a step function of
// the context:
//   1. On entry it makes its re-entry routine the client's continuation.
//   2. It runs its engine calls in order; when one leaves the client
//      pending it returns, and the continuation runs it again (from its
//      first step, or from the phase it keeps in the context) once the
//      block is in memory. The client keeps every block it got until the
//      context is released, so a re-run passes its earlier steps at once.
//   3. It ends by setting `status` and `stor_err` and calling `complete`.
// A continuation whose wait failed (a block read failed) ends the
// operation with that error instead of running it again.
//
// (Q1) Nothing waits for a block after the operation's first change: the
//      engine stops the process when a client that changed a block goes
//      pending. Every lookup and walk that may wait comes before the first
//      change, and brings in the blocks the later changes touch; each
//      operation says which.
// (Q2) One store client per context, never used again after its commit
//      (its data states only go forward). A context is released only
//      when its client is not pending.
//
// Answers (the handlers' completions, ls_bt_stor_req_answer_done):
//   taking requests    store error -> ls_status 10, no commit; else commit,
//                      and a commit that fails -> 10
//   releasing requests store error 8 -> the status set (9), no commit;
//                      another store error -> 10, no commit; else commit,
//                      and a commit that fails -> 10
// The commit carries the request's changes and whatever else is dirty
// (group commit); the answer goes out once they are durable.
//
// Loop only.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ls/bt_stor/ls_bt_stor_format.h"
#include "stor/qov_stor_clnt.h"

struct ls_srv;
struct ls_req;
struct ls_bt_stor;
struct ls_bt_stor_req;

typedef void (*ls_bt_stor_done_fn)(ls_bt_stor_req *r);

// Scratch of a tree walk (ls_bt_stor_walk), kept across re-entries.
struct ls_bt_scan {
  uint8_t pos[LS_BT_KEY_MAX];  // the last visited key: the walk goes on behind it
  uint32_t pos_len;            // 0: the walk starts at its first key
  uint32_t part;               // the tree of a walk sequence being walked
  bool active;                 // a walk is under way (false: the next one starts)
  bool waited;                 // this pass of the walk waited for a block
  bool conflict;               // a conflicting record was found (key/val hold it)
  uint8_t key[LS_BT_KEY_MAX];  // copy of the conflicting record
  uint32_t key_len;
  uint8_t val[LS_WIN_VAL_MAX];
  uint32_t val_len;
};

struct ls_bt_stor_req {
  ls_req *req;
  ls_srv *srv;
  qov_stor_clnt clnt;
  uint32_t stor_err;  // 0, or the store client's error code that ended the operation
  uint32_t status;    // ls_status of the operation
  ls_bt_stor_done_fn complete;
  uintptr_t arg;
  // Scratch of the running operation.
  uint32_t phase;
  bool host_found;  // `host` holds the owner's host record
  ls_host_rec host;
  ls_bt_scan scan;
  std::vector<ls_posix_rec> own;        // POSIX: the owner's locks overlapping the request
  std::vector<ls_win_key> win_list;     // free all: the host's Windows locks to delete
  std::vector<ls_posix_key> posix_list; // free all, cancel all: the host's POSIX records
  std::vector<std::string> share_list;  // free all: the keys of the host's reservations
  uint32_t part_err[3];                 // free all: the outcome of each part (ls_bt_stor_free_all.h)
  // Control search and removal (ls_bt_stor_ctrl.h).
  struct host_entry {
    std::string name;  // with its NUL
    ls_host_rec rec;
  };
  struct win_found {
    ls_win_key key;
    ls_win_val_hdr hdr;
  };
  std::unordered_map<uint64_t, host_entry> hosts_by_id;  // search: every host record
  std::vector<win_found> found;                          // search: the page
  ls_win_key last_key;                                   // search: the last lock taken or skipped
  bool last_key_set;
  bool more;                                             // search: locks follow the page
};

// A context for `req` whose operation ends in `complete`; NULL when out of
// memory. The client's continuation is the commit's until an operation
// sets its own.
ls_bt_stor_req *ls_bt_stor_req_create(ls_req *req, ls_bt_stor_done_fn complete, uintptr_t arg);
// Releases the blocks the client holds and frees the context (Q2).
void ls_bt_stor_req_release(ls_bt_stor_req *r);
// Commits the request's changes; `complete` runs when the commit is done
// (at once, or from the engine), with `stor_err` set when it failed
// ("Failed to handle bt storage req: %d (%s)").
void ls_bt_stor_req_commit(ls_bt_stor_req *r);
// The engine's commit of the client (0 done, 1 pending, -1 failed), then
// the checkpoint timer armed by the cache's modified blocks.
int ls_bt_stor_commit(ls_bt_stor_req *r);
// Ends the running operation with `status`; the store error is `err`.
void ls_bt_stor_req_end(ls_bt_stor_req *r, uint32_t status, uint32_t err);
// The store error of a failed engine call: the client's error code, or
// I/O error when the client carries none.
uint32_t ls_bt_stor_req_error(const ls_bt_stor_req *r);
// True when a continuation was called for a wait that failed: the
// operation then ends with ls_bt_stor_req_error (see above).
bool ls_bt_stor_req_wait_failed(const ls_bt_stor_req *r);

// A walk over the records of a tree, leaf by leaf, kept in r->scan.
struct ls_bt_walk_ops {
  // Every record in key order (item: {u16 length, value}); non-zero ends
  // the walk there.
  int (*visit)(ls_bt_stor_req *r, const void *key, uint32_t klen, const void *item);
  // Before every pass from the first key: drops what earlier passes found.
  void (*restart)(ls_bt_stor_req *r);
};
// One tree of a walk: from `first` (`first_len` bytes; NULL: from the
// tree's first key), that key included unless `strict`.
struct ls_bt_walk_part {
  struct qov_btree *tree;
  const void *first;
  uint32_t first_len;
  bool strict;
  const ls_bt_walk_ops *ops;
};
// Walks the `n` parts in order, each until its visitor ends it or its
// tree ends. 0 done, 1 pending, -1 failed (the client's error).
//
// (W1) A walk that waits for a block goes on, when the operation runs
//      again, behind the last key it visited: the blocks come into the
//      client one leaf after another, however many are not in memory.
// (W2) What a walk found counts only from a pass without a wait: one that
//      waited runs once more over all its parts when it reaches the end of
//      the last. Such a pass sees the trees as they stand (no other request
//      ran in between) and leaves every block on its way in the client, so
//      the changes the operation then makes find theirs without waiting
//      (Q1).
// The operation calls it on every run with the same arguments; a walk
// starts anew once the previous one ended (r->scan.active).
int ls_bt_stor_walk_seq(ls_bt_stor_req *r, const ls_bt_walk_part *parts, uint32_t n);
// One part: `t` from `first`, that key included.
int ls_bt_stor_walk(ls_bt_stor_req *r, struct qov_btree *t, const void *first, uint32_t first_len,
                    const ls_bt_walk_ops *ops);

// The re-entry routine of operation `op`: a wait that failed ends it with
// 10 and the client's error, any other runs it again.
template <void (*op)(ls_bt_stor_req *)>
void ls_bt_stor_reenter(qov_stor_clnt *, void *arg) {
  auto *r = static_cast<ls_bt_stor_req *>(arg);
  if (ls_bt_stor_req_wait_failed(r)) return ls_bt_stor_req_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
  op(r);
}

// What the answer of a request kind says and logs.
struct ls_bt_stor_answer {
  const char *name;       // "LS_LOCK_REQ": "<name> finished. stat %d"
  const char *fail_text;  // logged for a store error (with its text for a %s)
  bool releasing;         // store error 8 keeps the operation's status
};
// The completion of the lock, unlock and cancel kinds of operations (arg:
// the ls_bt_stor_answer): the rules above, then the answer.
void ls_bt_stor_req_answer_done(ls_bt_stor_req *r);
