// The request handlers of the lock protocol (see ls_bt_stor_handlers.h).
#include "ls/bt_stor/ls_bt_stor_handlers.h"

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor_ctrl.h"
#include "ls/bt_stor/ls_bt_stor_free_all.h"
#include "ls/bt_stor/ls_bt_stor_posix.h"
#include "ls/bt_stor/ls_bt_stor_req.h"
#include "ls/bt_stor/ls_bt_stor_share.h"
#include "ls/bt_stor/ls_bt_stor_win.h"
#include "ls/ls_rpc.h"
#include "qov_io/log.h"

namespace {

// Views the request's payload as message type T; each handler passes the result to that type's
// validator before reading any field.
template <typename T>
const T *req_of(ls_req *req) {
  return static_cast<const T *>(req->data);
}

// The received message size, handed to each validator together with the message.
uint32_t req_size(ls_req *req) { return req->msg->size; }

// The owner host name of a validated request (it ends with its NUL).
const char *name_at(ls_req *req, uint32_t off) { return static_cast<const char *>(req->data) + off; }

// True when the request's semantics is one the caller serves: POSIX needs `posix`, Windows needs
// `windows`. Anything else is logged and refused, and the caller picks how: a test as a protocol
// error, lock, unlock, blocking lock and cancel with a failed status.
bool semantics_served(uint32_t semantics, bool posix, bool windows) {
  if ((semantics == LS_SEM_POSIX && posix) || (semantics == LS_SEM_WINDOWS && windows)) return true;
  qov_log(QOV_LOG_ERROR, "Unsupported semantics: %u", semantics);
  return false;
}

// The reply of an unlock or cancel: 40 bytes and room for the request's
// opaque items.
uint32_t release_reply_size(const ls_test_req *m) {
  // 8 bytes per opaque item plus the items' bytes, behind the 40-byte status reply; for example 3
  // items of 100 bytes together give 40 + 24 + 100 = 164.
  return LS_STATUS_REPLY_SIZE + 8 * uint32_t(m->opaque_cnt) + uint32_t(ls_opaque_bytes(m->opaque, m->opaque_cnt));
}

// Answer descriptors (request name, failure text, flag) travel by address as the uintptr_t
// argument of ls_bt_stor_req_answer_done; as static constants they outlive every request that
// points at them.
const ls_bt_stor_answer kLockAnswer = {"LS_LOCK_REQ", "Failed to handle bt stor brl lock req", false};
const ls_bt_stor_answer kUnlockAnswer = {"LS_UNLOCK_REQ", "Failed to handle bt stor brl unlock req", true};
const ls_bt_stor_answer kBlockingAnswer = {"LS_BLOCKING_LOCK_REQ", "Failed to handle bt stor blocking brl lock req",
                                           false};
const ls_bt_stor_answer kCancelAnswer = {"LS_CANCEL_REQ", "Failed to handle bt stor brl cancel req", true};
const ls_bt_stor_answer kShareAnswer = {"LS_SHARE_REQ", "Failed to handle bt stor sharemode lock req", false};
const ls_bt_stor_answer kUnshareAnswer = {"LS_UNSHARE_REQ", "Failed to handle bt stor sharemode free req", true};
const ls_bt_stor_answer kRemoveAnswer = {"LS_CTRL_REMOVE_BRLOCK_REQ", "Failed to remove lock: %s", true};

// Runs `op` on a new store context of `req` that ends in `done` (arg:
// `arg`). 0, or 1 when out of memory.
int start_op(ls_req *req, void (*op)(ls_bt_stor_req *), ls_bt_stor_done_fn done, uintptr_t arg = 0) {
  // Creates the store context with its completion and runs the operation at once. The operation
  // may return while waiting, so 0 means only that it started; the answer comes later through
  // `done`. Every caller has allocated the reply before this.
  ls_bt_stor_req *r = ls_bt_stor_req_create(req, done, arg);
  if (!r) return QOV_RPC_ENOMEM;
  op(r);
  return 0;
}

// The test is never committed; its operation wrote the reply (the status
// of every way it ends goes in here).
void test_done(ls_bt_stor_req *r) {
  // `req` is kept aside because the context that holds it is released before the request
  // completes.
  ls_req *req = r->req;
  // The reply buffer is read here and not earlier, as the operation may have replaced the reply
  // the handler allocated.
  static_cast<ls_test_reply *>(req->reply->buf)->status = r->status;
  qov_log(QOV_LOG_DEBUG, "LS_TEST_REQ finished: stat %u qov_err %s", r->status, qov_stor_strerror(int(r->stor_err)));
  ls_bt_stor_req_release(r);
  ls_req_complete(req);
}

// The search wrote its reply (the 64-byte failure reply when it failed);
// never committed.
void search_done(ls_bt_stor_req *r) {
  // Nothing is written here: the reply already holds the page, or the failure status the handler
  // preset.
  ls_req *req = r->req;
  qov_log(QOV_LOG_DEBUG, "CTRL_SEARCH_BRLOCKS_REQ finished. stat %u", r->status);
  ls_bt_stor_req_release(r);
  ls_req_complete(req);
}

// After the free-all chain's one commit: the 32-byte reply.
void free_all_committed(ls_bt_stor_req *r) {
  ls_req *req = r->req;
  ls_bt_stor_req_release(r);
  ls_req_complete(req);
}

// Free all on one context (ls_bt_stor_free_all.h): each part keeps its own
// outcome and logs its store error, a failing part does not stop the
// others; one commit at the end.
void free_all_done(ls_bt_stor_req *r) {
  // Indexed by part, in the order of ls_bt_free_all_part.
  static const char *const kFailText[LS_FREE_NPARTS] = {"Failed to free all win brlocks: %s",
                                                        "Failed to free all POSIX locks: %s",
                                                        "Failed to free all sharemode locks: %s"};
  for (uint32_t i = 0; i < LS_FREE_NPARTS; i++)
    if (r->part_err[i]) qov_log(QOV_LOG_ERROR, kFailText[i], qov_stor_strerror(int(r->part_err[i])));
  // The commit runs even when every part failed, and the reply is sent only after it, from
  // free_all_committed.
  r->complete = free_all_committed;
  ls_bt_stor_req_commit(r);
}

}  // namespace

int ls_bt_stor_handle_brlock_lock(ls_req *req) {
  const auto *m = req_of<ls_lock_req>(req);
  // Validation comes before anything reads the name offset, so name_at stays inside the message.
  if (!ls_lock_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_LOCK_REQ. owner host name: %s epoch: %u", name_at(req, m->li.name_off),
          m->client_epoch);
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  // The reply is allocated before the semantics check so that a refusal can answer
  // LS_STATUS_FAILED in it.
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  if (!semantics_served(m->li.semantics, true, true)) return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_LOCK_REQ");
  // The semantics select the Windows or the POSIX operation; both answer through kLockAnswer.
  return start_op(req, m->li.semantics == LS_SEM_WINDOWS ? ls_bt_stor_windows_brlock_lock : ls_bt_stor_posix_brlock_lock,
                  ls_bt_stor_req_answer_done, uintptr_t(&kLockAnswer));
}

int ls_bt_stor_handle_brlock_free(ls_req *req) {
  const auto *m = req_of<ls_test_req>(req);
  if (!ls_test_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_UNLOCK_REQ. owner host name: %s", name_at(req, m->li.name_off));
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  // An unlock's reply has room for the request's opaque items.
  if (!ls_alloc_response(req, release_reply_size(m))) return QOV_RPC_ENOMEM;
  if (!semantics_served(m->li.semantics, true, true))
    return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_UNLOCK_REQ");
  return start_op(req,
                  m->li.semantics == LS_SEM_WINDOWS ? ls_bt_stor_windows_brlock_unlock : ls_bt_stor_posix_brlock_unlock,
                  ls_bt_stor_req_answer_done, uintptr_t(&kUnlockAnswer));
}

int ls_bt_stor_handle_brlock_test(ls_req *req) {
  const auto *m = req_of<ls_test_req>(req);
  if (!ls_test_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_TEST_REQ. owner host name: %s", name_at(req, m->li.name_off));
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  // Unlike lock and unlock, a test with unserved semantics is refused as a protocol error, before
  // any reply is made.
  if (!semantics_served(m->li.semantics, true, true)) return QOV_RPC_EPROTO;
  // The operation replaces this reply when the holder's items go with it.
  if (!ls_alloc_response(req, LS_TEST_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  // No answer descriptor: test_done writes the status into the reply itself and nothing is
  // committed.
  return start_op(req, m->li.semantics == LS_SEM_WINDOWS ? ls_bt_stor_windows_brlock_test : ls_bt_stor_posix_brlock_test,
                  test_done);
}

int ls_bt_stor_handle_free_all(ls_req *req) {
  const auto *m = req_of<ls_free_all_req>(req);
  if (!ls_free_all_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_FREE_ALL_REQ. owner host name: %s epoch: %u", name_at(req, m->name_off),
          m->client_epoch);
  if (!ls_alloc_response(req, LS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  // Free all takes no semantics check; its three parts run on one context and end in
  // free_all_done.
  return start_op(req, ls_bt_stor_free_all, free_all_done);
}

int ls_bt_stor_handle_sharemode_lock(ls_req *req) {
  const auto *m = req_of<ls_share_req>(req);
  if (!ls_share_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_SHARE_REQ. owner host name: %s", name_at(req, m->si.name_off));
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  return start_op(req, ls_bt_stor_sharemode_lock, ls_bt_stor_req_answer_done, uintptr_t(&kShareAnswer));
}

int ls_bt_stor_handle_sharemode_free(ls_req *req) {
  const auto *m = req_of<ls_share_req>(req);
  if (!ls_share_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_UNSHARE_REQ. owner host name: %s", name_at(req, m->si.name_off));
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  return start_op(req, ls_bt_stor_sharemode_unlock, ls_bt_stor_req_answer_done, uintptr_t(&kUnshareAnswer));
}

int ls_bt_stor_handle_blocking_brlock_lock(ls_req *req) {
  const auto *m = req_of<ls_blocking_lock_req>(req);
  if (!ls_blocking_lock_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_BLOCKING_LOCK_REQ. owner host name: %s epoch: %u",
          name_at(req, m->li.name_off), m->client_epoch);
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  // Blocking locks serve POSIX only; Windows semantics are answered LS_STATUS_FAILED.
  if (!semantics_served(m->li.semantics, true, false))
    return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_BLOCKING_LOCK_REQ");
  return start_op(req, ls_bt_stor_posix_blocking_brlock_lock, ls_bt_stor_req_answer_done, uintptr_t(&kBlockingAnswer));
}

int ls_bt_stor_handle_blocking_brlock_cancel(ls_req *req) {
  const auto *m = req_of<ls_test_req>(req);
  if (!ls_test_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_CANCEL_REQ. owner host name: %s", name_at(req, m->li.name_off));
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  // Like unlock, the cancel's reply has room for the request's opaque items.
  if (!ls_alloc_response(req, release_reply_size(m))) return QOV_RPC_ENOMEM;
  if (!semantics_served(m->li.semantics, true, false))
    return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_CANCEL_REQ");
  return start_op(req, ls_bt_stor_posix_blocking_brlock_cancel, ls_bt_stor_req_answer_done, uintptr_t(&kCancelAnswer));
}

int ls_bt_stor_ctrl_handle_search_locks(ls_req *req) {
  const auto *m = req_of<ls_ctrl_search_req>(req);
  if (!ls_ctrl_search_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  // Only Windows locks can be searched; other semantics are a protocol error, not a failed status.
  if (m->semantics != LS_SEM_WINDOWS) {
    qov_log(QOV_LOG_ERROR, "Invalid lock semantics in search request: %u (only Windows BRLocks supported)",
            m->semantics);
    return QOV_RPC_EPROTO;
  }
  // A page of none would be "full" and empty, its cookie the one it was
  // given: a client would page forever.
  if (m->batch == 0) {
    qov_log(QOV_LOG_ERROR, "Invalid batch size in search request: 0");
    return QOV_RPC_EPROTO;
  }
  qov_log(QOV_LOG_DEBUG, "Received CTRL_SEARCH_BRLOCKS_REQ for Windows locks");
  // The search replaces this failure reply with its page.
  if (!ls_alloc_response(req, LS_SEARCH_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  // Preset to failed, so a search that ends without writing its page answers with this failure
  // reply.
  static_cast<ls_ctrl_search_reply *>(req->reply->buf)->status = LS_STATUS_FAILED;
  return start_op(req, ls_bt_stor_ctrl_search_locks, search_done);
}

int ls_bt_stor_ctrl_handle_remove_brlock(ls_req *req) {
  const auto *m = req_of<ls_ctrl_remove_req>(req);
  // Only the message size is checked here; the brlock id it names is looked up by the removal
  // itself.
  if (!ls_ctrl_remove_brlock_msg_size_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  if (m->semantics != LS_SEM_WINDOWS) {
    qov_log(QOV_LOG_ERROR, "Invalid lock semantics in remove request: %u (only Windows BRLocks supported)",
            m->semantics);
    return QOV_RPC_EPROTO;
  }
  // Cast so the u64 lock id matches %lu.
  qov_log(QOV_LOG_DEBUG, "Received LS_CTRL_REMOVE_BRLOCK_REQ for epoch=%u, lock_id=%lu", m->epoch,
          (unsigned long)m->lock_id);
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  // The removal answers through kRemoveAnswer once committed.
  return start_op(req, ls_bt_stor_ctrl_remove_brlock, ls_bt_stor_req_answer_done, uintptr_t(&kRemoveAnswer));
}
