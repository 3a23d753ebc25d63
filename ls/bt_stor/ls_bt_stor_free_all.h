// Free all: drops every Windows lock, POSIX lock and share-mode reservation
// of one client host (the owner host name of the free-all request) in one
// commit. Its queued blocking locks stay (they go by cancel).
//
// One operation on one context, in two steps within a single run:
//   1. collect: the host record, then one walk over the three trees in
//      turn (ls_bt_stor_walk_seq) listing the host's records; a
//      collection that waited for a block counts only once a pass over
//      all three has run without a wait;
//   2. delete: the three lists, each record with its host references and
//      opaque blocks.
// Nothing waits after the first change (ls_bt_stor_req.h Q1): the pass
// that counts holds every leaf of every listed record and the host
// record's path, and the deletes follow it at once. (Running the three
// parts one after the other, each collecting after the previous one
// deleted, would read blocks after a change on a cold cache.)
//
// Each part keeps its own outcome (r->part_err: 0, or the store error
// that ended it, 8 for a host without a record); the request's completion
// logs them and commits once.
//
// Loop only.
#pragma once

struct ls_bt_stor_req;

enum ls_bt_free_all_part { LS_FREE_WIN = 0, LS_FREE_POSIX = 1, LS_FREE_SHARE = 2, LS_FREE_NPARTS = 3 };

// The owner host name of the free-all request.
const char *ls_bt_stor_free_all_name(const ls_bt_stor_req *r);
void ls_bt_stor_free_all(ls_bt_stor_req *r);
