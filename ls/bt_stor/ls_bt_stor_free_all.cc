// Free all of a host (see ls_bt_stor_free_all.h).
#include "ls/bt_stor/ls_bt_stor_free_all.h"

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor_hosts.h"
#include "ls/bt_stor/ls_bt_stor_posix.h"
#include "ls/bt_stor/ls_bt_stor_req.h"
#include "ls/bt_stor/ls_bt_stor_share.h"
#include "ls/bt_stor/ls_bt_stor_win.h"
#include "ls/ls_rpc.h"

namespace {

// Ends the operation with every part's outcome `err`.
void end_all(ls_bt_stor_req *r, uint32_t err) {
  // Clears the three collected lists and gives every part the same outcome, so the completion logs
  // that one store error for each part; a nonzero error ends the request with LS_STATUS_FAILED.
  r->win_list.clear();
  r->posix_list.clear();
  r->share_list.clear();
  for (uint32_t &e : r->part_err) e = err;
  ls_bt_stor_req_end(r, err ? LS_STATUS_FAILED : LS_STATUS_OK, 0);
}

// Runs after a wait: a failed wait ends all parts, otherwise the whole step starts again, host
// lookup and collection included.
void free_all_reenter(qov_stor_clnt *, void *arg) {
  auto *r = static_cast<ls_bt_stor_req *>(arg);
  if (ls_bt_stor_req_wait_failed(r)) return end_all(r, ls_bt_stor_req_error(r));
  ls_bt_stor_free_all(r);
}

}  // namespace

const char *ls_bt_stor_free_all_name(const ls_bt_stor_req *r) {
  const auto *m = static_cast<const ls_free_all_req *>(r->req->data);
  return static_cast<const char *>(r->req->data) + m->name_off;
}

void ls_bt_stor_free_all(ls_bt_stor_req *r) {
  // Set before any tree call, so a lookup or walk that returns pending resumes in
  // free_all_reenter.
  r->clnt.cb = free_all_reenter;
  r->clnt.cb_arg = r;
  const char *name = ls_bt_stor_free_all_name(r);
  int rc = ls_bt_stor_host_lookup(r, name);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return end_all(r, ls_bt_stor_req_error(r));
  const ls_bt_walk_part parts[LS_FREE_NPARTS] = {ls_bt_stor_windows_brlock_collect(r),
                                                 ls_bt_stor_posix_brlock_collect(r),
                                                 ls_bt_stor_sharelocks_collect(r)};
  rc = ls_bt_stor_walk_seq(r, parts, LS_FREE_NPARTS);
  if (rc == QOV_STOR_CLNT_PENDING) return;
  if (rc < 0) return end_all(r, ls_bt_stor_req_error(r));
  // No wait comes between the counting pass and these deletes. Each part records its own outcome
  // and a failing part does not stop the next; the request still ends OK, and its completion logs
  // the errors and commits.
  r->part_err[LS_FREE_WIN] = ls_bt_stor_windows_brlock_free_all(r, name);
  r->part_err[LS_FREE_POSIX] = ls_bt_stor_posix_brlock_free_all(r, name);
  r->part_err[LS_FREE_SHARE] = ls_bt_stor_sharelocks_free_all(r, name);
  ls_bt_stor_req_end(r, LS_STATUS_OK, 0);
}
