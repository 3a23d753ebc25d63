// The request handlers of the lock protocol (see ls_bt_stor_handlers.h).
#include "ls/bt_stor/ls_bt_stor_handlers.h"

#include "common/tuvo_ls_proto.h"
#include "ls/ls_rpc.h"
#include "qov_io/log.h"

namespace {

template <typename T>
const T *req_of(ls_req *req) {
  return static_cast<const T *>(req->data);
}

uint32_t req_size(ls_req *req) { return req->msg->size; }

// The owner host name of a validated request (it ends with its NUL).
const char *name_at(ls_req *req, uint32_t off) { return static_cast<const char *>(req->data) + off; }

bool semantics_served(uint32_t semantics, bool posix, bool windows) {
  if ((semantics == LS_SEM_POSIX && posix) || (semantics == LS_SEM_WINDOWS && windows)) return true;
  qov_log(QOV_LOG_ERROR, "Unsupported semantics: %u", semantics);
  return false;
}

// The reply of an unlock or cancel: 40 bytes and room for the request's
// opaque items.
uint32_t release_reply_size(const ls_test_req *m) {
  return LS_STATUS_REPLY_SIZE + 8 * uint32_t(m->opaque_cnt) + uint32_t(ls_opaque_bytes(m->opaque, m->opaque_cnt));
}

}  // namespace

int ls_bt_stor_handle_brlock_lock(ls_req *req) {
  const auto *m = req_of<ls_lock_req>(req);
  if (!ls_lock_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_LOCK_REQ. owner host name: %s epoch: %u", name_at(req, m->li.name_off),
          m->client_epoch);
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  semantics_served(m->li.semantics, true, true);
  // The Windows and POSIX lock operations come with the lock store.
  return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_LOCK_REQ");
}

int ls_bt_stor_handle_brlock_free(ls_req *req) {
  const auto *m = req_of<ls_test_req>(req);
  if (!ls_test_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_UNLOCK_REQ. owner host name: %s", name_at(req, m->li.name_off));
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  if (!ls_alloc_response(req, release_reply_size(m))) return QOV_RPC_ENOMEM;
  semantics_served(m->li.semantics, true, true);
  return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_UNLOCK_REQ");
}

int ls_bt_stor_handle_brlock_test(ls_req *req) {
  const auto *m = req_of<ls_test_req>(req);
  if (!ls_test_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_TEST_REQ. owner host name: %s", name_at(req, m->li.name_off));
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  if (!semantics_served(m->li.semantics, true, true)) return QOV_RPC_EPROTO;
  // The test writes its own reply, sized by the holder's opaque items.
  if (!ls_alloc_response(req, LS_TEST_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  static_cast<ls_test_reply *>(req->reply->buf)->status = LS_STATUS_FAILED;
  qov_log(QOV_LOG_DEBUG, "LS_TEST_REQ finished: stat %u qov_err %s", LS_STATUS_FAILED, "Success");
  ls_req_complete(req);
  return 0;
}

int ls_bt_stor_handle_free_all(ls_req *req) {
  const auto *m = req_of<ls_free_all_req>(req);
  if (!ls_free_all_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_FREE_ALL_REQ. owner host name: %s epoch: %u", name_at(req, m->name_off),
          m->client_epoch);
  if (!ls_alloc_response(req, LS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  ls_req_complete(req);
  return 0;
}

int ls_bt_stor_handle_sharemode_lock(ls_req *req) {
  const auto *m = req_of<ls_share_req>(req);
  if (!ls_share_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_SHARE_REQ. owner host name: %s", name_at(req, m->si.name_off));
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_SHARE_REQ");
}

int ls_bt_stor_handle_sharemode_free(ls_req *req) {
  const auto *m = req_of<ls_share_req>(req);
  if (!ls_share_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_UNSHARE_REQ. owner host name: %s", name_at(req, m->si.name_off));
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_UNSHARE_REQ");
}

int ls_bt_stor_handle_blocking_brlock_lock(ls_req *req) {
  const auto *m = req_of<ls_blocking_lock_req>(req);
  if (!ls_blocking_lock_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_BLOCKING_LOCK_REQ. owner host name: %s epoch: %u",
          name_at(req, m->li.name_off), m->client_epoch);
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  semantics_served(m->li.semantics, true, false);
  return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_BLOCKING_LOCK_REQ");
}

int ls_bt_stor_handle_blocking_brlock_cancel(ls_req *req) {
  const auto *m = req_of<ls_test_req>(req);
  if (!ls_test_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  qov_log(QOV_LOG_DEBUG, "Received LS_CANCEL_REQ. owner host name: %s", name_at(req, m->li.name_off));
  ls_log_lock_info(QOV_LOG_DEBUG, &m->li);
  if (!ls_alloc_response(req, release_reply_size(m))) return QOV_RPC_ENOMEM;
  semantics_served(m->li.semantics, true, false);
  return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_CANCEL_REQ");
}

int ls_bt_stor_ctrl_handle_search_locks(ls_req *req) {
  const auto *m = req_of<ls_ctrl_search_req>(req);
  if (!ls_ctrl_search_req_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  if (m->semantics != LS_SEM_WINDOWS) {
    qov_log(QOV_LOG_ERROR, "Invalid lock semantics in search request: %u (only Windows BRLocks supported)",
            m->semantics);
    return QOV_RPC_EPROTO;
  }
  qov_log(QOV_LOG_DEBUG, "Received CTRL_SEARCH_BRLOCKS_REQ for Windows locks");
  // The search writes its own reply; this is its failure reply.
  if (!ls_alloc_response(req, LS_SEARCH_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  static_cast<ls_ctrl_search_reply *>(req->reply->buf)->status = LS_STATUS_FAILED;
  qov_log(QOV_LOG_DEBUG, "CTRL_SEARCH_BRLOCKS_REQ finished. stat %u", LS_STATUS_FAILED);
  ls_req_complete(req);
  return 0;
}

int ls_bt_stor_ctrl_handle_remove_brlock(ls_req *req) {
  const auto *m = req_of<ls_ctrl_remove_req>(req);
  if (!ls_ctrl_remove_brlock_msg_size_valid(m, req_size(req))) return QOV_RPC_EPROTO;
  if (m->semantics != LS_SEM_WINDOWS) {
    qov_log(QOV_LOG_ERROR, "Invalid lock semantics in remove request: %u (only Windows BRLocks supported)",
            m->semantics);
    return QOV_RPC_EPROTO;
  }
  qov_log(QOV_LOG_DEBUG, "Received LS_CTRL_REMOVE_BRLOCK_REQ for epoch=%u, lock_id=%lu", m->epoch,
          (unsigned long)m->lock_id);
  if (!ls_alloc_response(req, LS_STATUS_REPLY_SIZE)) return QOV_RPC_ENOMEM;
  return ls_req_answer_status(req, LS_STATUS_FAILED, "LS_CTRL_REMOVE_BRLOCK_REQ");
}
