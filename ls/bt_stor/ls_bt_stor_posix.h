// POSIX byte-range locks (semantics 1) in the tree posix_brlock, and
// blocking lock requests queued in posix_blocking_brlock (records:
// ls_bt_stor_format.h). A lock runs from its first to its last byte (a
// length of 0: to 2^64 - 1); one owner holds at most one lock on a byte.
// Ranges are never split or merged: the only change an owner can make to
// its own lock is to lock exactly its range again (another type, or new
// opaque items), and an unlock must name a lock's exact range.
//
// Conflict rule, for a record K of the request's file whose range
// overlaps the request R's (K.last >= R.start and K.start <= R.last):
//                                 read request   write request
//   any lock of the same owner    listed as own  listed as own
//   read lock, other owner        -              conflict
//   write lock, other owner       conflict       conflict
// Same owner: the same host record and owner id. An own lock never
// conflicts; locking over one is allowed only for its exact range, any
// other relation is refused with 1 ("Complex overlap case not
// implemented: %d", 2 R inside K, 3 R covers K, 4 R starts inside K and
// ends behind it, 5 R starts before K and ends inside it).
//
// Conflict walk: from the file's first key up to the first key of another
// file or whose start lies behind R's last byte (keys sort by file, start,
// last byte as numbers). It holds the leaf of R's own key in the client
// (ls_bt_stor_req.h Q1).
//
// Operations (each ends with ls_status and store error, ls_bt_stor_req.h):
//   lock           0 taken (or its own range re-locked), 1 conflict or
//                  complex overlap, 10
//   unlock         0, 9 no such lock or host (store error 8), 10
//   test           writes the test reply: 0, 1 (with the holder's
//                  items), 10; never committed
//   blocking lock  as lock without a conflict; with one the request is
//                  queued (or found queued already): 3
//   cancel         0 the queued request removed, 9, 10
//   cancel all     every queued request of the host removed: 0, 10 (no
//                  request type reaches it)
// A queued request stays until it is cancelled: the server grants nothing
// by itself, and free all leaves it.
//
// Loop only.
#pragma once

#include <stdint.h>

#include "ls/bt_stor/ls_bt_stor_req.h"

void ls_bt_stor_posix_brlock_lock(ls_bt_stor_req *r);
void ls_bt_stor_posix_brlock_unlock(ls_bt_stor_req *r);
void ls_bt_stor_posix_brlock_test(ls_bt_stor_req *r);
void ls_bt_stor_posix_blocking_brlock_lock(ls_bt_stor_req *r);
void ls_bt_stor_posix_blocking_brlock_cancel(ls_bt_stor_req *r);
// The host is the owner host name of the request's lock info.
void ls_bt_stor_posix_blocking_brlock_cancel_all(ls_bt_stor_req *r);
// Free all (ls_bt_stor_free_all.h): the walk of the whole tree listing the
// locks of r->host in r->posix_list, and their deletion (as Windows).
ls_bt_walk_part ls_bt_stor_posix_brlock_collect(ls_bt_stor_req *r);
uint32_t ls_bt_stor_posix_brlock_free_all(ls_bt_stor_req *r, const char *name);
