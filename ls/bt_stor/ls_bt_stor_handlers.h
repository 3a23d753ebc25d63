// The request handlers of the lock protocol (the entries of
// ls_bt_stor_handlers, ls_rpc.h). Each validates its request (transport
// error 2 when it is malformed), logs it, makes its reply (1 when out of
// memory) and runs the operation the request's semantics selects on the
// lock store, which answers with an ls_status.
//
//   handler                                   request               semantics
//   ls_bt_stor_handle_brlock_test             LS_TEST_REQ           1, 2 (else 2)
//   ls_bt_stor_handle_brlock_lock             LS_LOCK_REQ           1, 2 (else 10)
//   ls_bt_stor_handle_brlock_free             LS_UNLOCK_REQ         1, 2 (else 10)
//   ls_bt_stor_handle_free_all                LS_FREE_ALL_REQ       -
//   ls_bt_stor_handle_sharemode_lock          LS_SHARE_REQ          -
//   ls_bt_stor_handle_sharemode_free          LS_UNSHARE_REQ        -
//   ls_bt_stor_handle_blocking_brlock_lock    LS_BLOCKING_LOCK_REQ  1 (else 10)
//   ls_bt_stor_handle_blocking_brlock_cancel  LS_CANCEL_REQ         1 (else 10)
//   ls_bt_stor_ctrl_handle_search_locks       CTRL_SEARCH_BRLOCKS_REQ   2 (else 2)
//   ls_bt_stor_ctrl_handle_remove_brlock      LS_CTRL_REMOVE_BRLOCK_REQ 2 (else 2)
//
// Served on the store: Windows locks (ls_bt_stor_win.h), POSIX and
// blocking locks (ls_bt_stor_posix.h), share-mode reservations
// (ls_bt_stor_share.h), free all (ls_bt_stor_free_all.h) and the control
// removal (ls_bt_stor_ctrl.h), answered after their commit
// (ls_bt_stor_req.h); a test and a control search are never committed. A
// search with batch size 0 is refused with 2.
#pragma once

struct ls_req;

int ls_bt_stor_handle_brlock_test(ls_req *req);
int ls_bt_stor_handle_brlock_lock(ls_req *req);
int ls_bt_stor_handle_brlock_free(ls_req *req);
int ls_bt_stor_handle_free_all(ls_req *req);
int ls_bt_stor_handle_sharemode_lock(ls_req *req);
int ls_bt_stor_handle_sharemode_free(ls_req *req);
int ls_bt_stor_handle_blocking_brlock_lock(ls_req *req);
int ls_bt_stor_handle_blocking_brlock_cancel(ls_req *req);
int ls_bt_stor_ctrl_handle_search_locks(ls_req *req);
int ls_bt_stor_ctrl_handle_remove_brlock(ls_req *req);
