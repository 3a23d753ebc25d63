// The control operations on Windows locks, for an operator's tool: the
// search, which lists the locks page by page (optionally of one file) with
// their owner host's name and address, and the removal of one lock named
// by its brlock id (lock-server epoch, lock id) whatever its owner.
//
// Search (read only, never committed): the host records into a map by
// host id, then win_brlock in key order from behind the cookie's key, at
// most `batch` (<= 55) locks a page. The reply (tuvo_ls_proto.h): 64
// bytes, 120-byte entries in key order, the owner names, and a 48-byte
// cookie when the page is full: the key of the last lock the walk took or
// skipped through the file filter, then 3 zero bytes and u32 41. A cookie
// of another size, or whose length word is not 41, is logged and ignored
// (the page starts at the first lock). "more" is 1 when a lock follows a
// full page. A lock whose host record is gone is listed without name,
// address and client epoch ("Found orphaned Windows BRLock..."). Pages are
// independent requests: the cookie is the whole continuation.
//
// Removal: a walk over win_brlock for the lock carrying the brlock id, one
// over the hosts for its host record, then the lock deleted with the
// opaque blocks of its references and one host reference each; committed
// and answered 0. No lock carries the id: 9 (store error 8). A lock whose
// host record is gone (listed as orphaned by the search) is deleted all
// the same, with no host reference to drop: 0.
//
// Both walks read whole trees and wait only before the first change
// (ls_bt_stor_req.h Q1, W2).
//
// Loop only.
#pragma once

struct ls_bt_stor_req;

// The request's semantics and batch size were checked by its handler.
void ls_bt_stor_ctrl_search_locks(ls_bt_stor_req *r);
void ls_bt_stor_ctrl_remove_brlock(ls_bt_stor_req *r);
