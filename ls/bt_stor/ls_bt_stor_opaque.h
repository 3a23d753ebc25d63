// Opaque blocks of the lock store (layout: ls_bt_stor_format.h): a lock
// reference or a queued lock keeps the request's opaque items in a data
// block of its own; a test that meets a lock hands the items of its
// holder back in its reply. Shared by the Windows and POSIX operations.
//
// Loop only.
#pragma once

#include <stdint.h>

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor_format.h"

struct ls_bt_stor_req;

// The lock info at 32 of every byte-range request, and its owner host name
// (validated: it ends with its NUL).
const ls_lock_info *ls_bt_stor_lock_info(const ls_bt_stor_req *r);
const char *ls_bt_stor_owner_name(const ls_bt_stor_req *r);
// The key's type: read stays read, any other type counts as write.
inline uint8_t ls_bt_lock_type(uint32_t type) { return type == LS_LOCK_READ ? LS_LOCK_READ : LS_LOCK_WRITE; }
inline const char *ls_bt_lock_type_name(uint32_t type) { return type == LS_LOCK_READ ? "read" : "write"; }

// A new opaque block holding the `count` items `items` of the request
// message, recorded in *ref ({0, 0, 0} without items). Creates a block:
// call before the change that records it, so that a failure leaves
// nothing. False when no block could be had.
bool ls_bt_stor_opaque_fill(ls_bt_stor_req *r, const ls_opaque_desc *items, uint32_t count, ls_opaque_ref *ref);
// Releases the block of `ref`, if it has one.
void ls_bt_stor_opaque_release(ls_bt_stor_req *r, const ls_opaque_ref &ref);

// Ends a test with `status` in its reply and the store error `err`.
void ls_bt_stor_test_end(ls_bt_stor_req *r, uint32_t status, uint32_t err = 0);
// Ends a test that met a lock whose holder's items are `ref`: status 1
// with the items in the reply, or 10 when their block cannot be read or is
// malformed. Returns without ending while the block is read: the test
// runs again once it is in the client.
void ls_bt_stor_test_conflict(ls_bt_stor_req *r, const ls_opaque_ref &ref);
