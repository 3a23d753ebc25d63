// Windows byte-range locks (semantics 2) in the tree win_brlock (records:
// ls_bt_stor_format.h). A lock covers a fixed range; identical read locks
// of one owner stack as references of one record (up to 64), each with
// its own opaque items; a lock is released by naming its exact range,
// one reference at a time, the last taken first.
//
// Conflict rule, for a record K of the request's file against the request
// R (neither of start 0 and length 0, which conflict with nothing):
//   the ranges overlap unless K.start > R.start + R.len - 1 or
//   R.start > K.start + K.len - 1 (unsigned 64-bit, so a length of 0 at
//   s > 0 overlaps the locks with K.start < s <= K.start + K.len - 1);
//                                 read request   write request
//   read lock, same owner         -              conflict
//   write lock, same owner        -              conflict
//   read lock, other owner        -              conflict
//   write lock, other owner       conflict       conflict
// Same owner: the same host record and owner id. A type other than read
// counts as write.
//
// Conflict walk: from the file's first key, leaf by leaf, up to the first
// key of another file or whose start lies behind the walk's bound, the
// request's last byte (its start for a length of 0). Records past it never
// conflict (the keys of a file are in the order of their starts). The walk
// also holds in the client the leaf where the request's own key is found
// or inserted, with the path to it (ls_bt_stor_req.h Q1): that key lies
// between the file's first key and the walk's stop.
//
// Operations (each ends with ls_status and store error, ls_bt_stor_req.h):
//   lock      0 taken, 1 conflict, 2 a 65th reference, 10 store failure
//   unlock    0 released, 9 no such lock or host (store error 8), 10
//   test      writes the test reply: 0, 1 (with the holder's last
//             reference's items), 10; store error 0: never committed
// The operations are re-entrant (ls_bt_stor_req.h): a wait re-runs them
// from their first step; their walks (ls_bt_stor_walk) go on where they
// were, and count only once a pass has run without waiting.
//
// Free all (ls_bt_stor_free_all.h) collects the records of a host with
// the walk part below, then deletes them with their references.
//
// Loop only.
#pragma once

#include <stdint.h>

#include "ls/bt_stor/ls_bt_stor_format.h"
#include "ls/bt_stor/ls_bt_stor_req.h"

void ls_bt_stor_windows_brlock_lock(ls_bt_stor_req *r);
void ls_bt_stor_windows_brlock_unlock(ls_bt_stor_req *r);
void ls_bt_stor_windows_brlock_test(ls_bt_stor_req *r);
// The walk of the whole tree listing the records of r->host in r->win_list.
ls_bt_walk_part ls_bt_stor_windows_brlock_collect(ls_bt_stor_req *r);
// Deletes the listed records with their references (host `name`): 0, or
// the store error that dropped the rest of the list. Waits for nothing: in
// the run of a collection that did not wait.
uint32_t ls_bt_stor_windows_brlock_free_all(ls_bt_stor_req *r, const char *name);
// Deletes the record `k` (its item `item`, in the client) with the opaque
// blocks of its references and, with a host `name`, one host reference
// each ("Deleted lock"). Waits for nothing.
void ls_bt_stor_windows_brlock_delete(ls_bt_stor_req *r, const char *name, const ls_win_key &k, void *item);

// A visited key and item of win_brlock, checked (a broken record asserts),
// and the lock's log line "<what>: host_id=..." (with `v`: its brlock id
// and reference count).
ls_win_key ls_bt_win_read_key(const void *key, uint32_t klen);
void ls_bt_win_read_lock(const void *item, ls_win_lock *out);
void ls_bt_win_log(int level, const char *what, const ls_win_key &k, const ls_win_val_hdr *v);
