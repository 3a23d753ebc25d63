// Share-mode reservations in the tree sharemode_locks (records:
// ls_bt_stor_format.h): per file and opener (host and owner handle), the
// access the opener uses and the access it denies others (share mode).
//
// Conflict rule, for a reservation K of the request's file against the
// request R: (R.access AND K.mode) OR (R.mode AND K.access) is not 0. A
// reservation keeps only the low byte of each field; R's are used whole.
// The opener's own reservation is not exempt: a share request for it
// replaces its bits only when they do not conflict with any reservation of
// the file, its own included.
//
// Conflict walk: the file's reservations, from its 8-byte file id (the
// tree's byte order puts them together) to the first key of another file.
// It holds the leaf of the request's own key in the client (Q1).
//
// Operations (each ends with ls_status and store error, ls_bt_stor_req.h):
//   share    0 reserved (or its bits replaced), 1 conflict, 10
//   unshare  0, 9 no such reservation or host (store error 8), 10
// A reservation holds one host reference, taken when it is made (not when
// its bits are replaced) and dropped when it goes.
//
// Loop only.
#pragma once

#include <stdint.h>

#include "ls/bt_stor/ls_bt_stor_req.h"

void ls_bt_stor_sharemode_lock(ls_bt_stor_req *r);
void ls_bt_stor_sharemode_unlock(ls_bt_stor_req *r);
// Free all (ls_bt_stor_free_all.h): the walk of the whole tree listing the
// reservations of r->host in r->share_list, and their deletion.
ls_bt_walk_part ls_bt_stor_sharelocks_collect(ls_bt_stor_req *r);
uint32_t ls_bt_stor_sharelocks_free_all(ls_bt_stor_req *r, const char *name);
