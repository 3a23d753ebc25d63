// Connection to the metadata service and its task queue; see mds_conn.h.
#include "discovery/tasks/mds_conn.h"

#include <errno.h>

#include <atomic>
#include <list>

#include "discovery/discov_stats.h"
#include "qov_client/mds_client.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "qov_rpc/rpc.h"

struct mds_conn {
  qov_process *p = nullptr;
  bool connected = false;
  bool closing = false;
  qov_rpc rpc{};
  mds_client *client = nullptr;
  qov_timer retry{};
  std::list<mds_conn_task *> waiting;
  std::atomic<int> refs{1};
  qov_terminate_hook on_terminate{};
  bool shut = false;  // the loop drains: no task waits for the connection
};

struct mds_conn_task {
  mds_conn *c = nullptr;
  uint32_t wait_ms = 0;
  mds_conn_start_fn start = nullptr;
  void *args = nullptr;
  bool listed = false;
  std::list<mds_conn_task *>::iterator it;
  qov_timer wait_timer{};
  qov_co_event done_ev{};
  bool done = false;
  int result = 0;
};

namespace {

const qov_rpc_params kParams = {24, 1048576, 5000, 1000, 60000, 0, 0};

void conn_unref(mds_conn *c) {
  if (c->refs.fetch_sub(1) != 1) return;
  // Last reference: no task and no opener is left.
  qov_process_del_terminate_hook(c->p, &c->on_terminate);
  del_timer_sync(&c->retry);
  qov_rpc_fini(&c->rpc);
  mds_client_free(c->client);
  delete c;
}

void task_start_job(void *arg) {
  auto *t = static_cast<mds_conn_task *>(arg);
  if (t->done) return;
  t->start(t, t->args);
}

// Starts the task on a later loop turn; a loop that refuses the job
// (it has ended) ends the task instead.
void task_start_later(mds_conn *c, mds_conn_task *t) {
  if (qov_call_in_job(c->p, task_start_job, t) < 0) mds_conn_task_finish(t, -ESHUTDOWN);
}

void unlist(mds_conn_task *t) {
  if (!t->listed) return;
  t->c->waiting.erase(t->it);
  t->listed = false;
  del_timer_sync(&t->wait_timer);
}

void on_task_conn_wait_timeout(void *arg) {
  auto *t = static_cast<mds_conn_task *>(arg);
  if (!t->listed) return;
  unlist(t);
  mds_conn_task_finish(t, -ETIMEDOUT);
}

void on_conn_timer(void *arg) {
  auto *c = static_cast<mds_conn *>(arg);
  if (c->connected || c->closing) return;
  if (!mds_client_selected(c->client)) mds_select(c->client, 1);
  if (!mds_client_selected(c->client)) {
    qov_log(QOV_LOG_TRACE, "MDS is not resolved, delaying");
    mod_timer(&c->retry, MDS_CONN_RETRY_MS);
    return;
  }
  qov_rpc_connect(mds_client_conn(c->client));
  discov_stats_conn_retry();
  if (qov_rpc_get_state(mds_client_conn(c->client)) != QOV_RPC_WORK) {
    qov_log(QOV_LOG_TRACE, "MDS is not ready, delaying");
    mod_timer(&c->retry, MDS_CONN_RETRY_MS);
  }
}

// Says who refused what. With several addresses the next one is tried at
// once; the retry waits only once every address has failed in turn, or a
// dead first address would use up the whole wait of every task.
void on_conn_failed(mds_client *client, void *arg) {
  auto *c = static_cast<mds_conn *>(arg);
  qov_log(QOV_LOG_WARN, "Failed to establish connection to MDS: %s", mds_client_failure_text(client));
  c->connected = false;
  discov_stats_conn_failed();
  if (!c->closing) mod_timer(&c->retry, mds_client_round_failed(client) ? MDS_CONN_RETRY_MS : 0);
}

void on_conn_established(mds_client *, void *arg) {
  auto *c = static_cast<mds_conn *>(arg);
  if (c->closing) return;
  c->connected = true;
  discov_stats_conn_established();
  while (!c->waiting.empty()) {
    mds_conn_task *t = c->waiting.front();
    unlist(t);
    task_start_later(c, t);
  }
}

// Terminate hook: the connection will not come up any more; the tasks
// waiting for it end with -ESHUTDOWN, and so does every later one.
void conn_shut(void *arg) {
  auto *c = static_cast<mds_conn *>(arg);
  c->shut = true;
  while (!c->waiting.empty()) {
    mds_conn_task *t = c->waiting.front();
    unlist(t);
    mds_conn_task_finish(t, -ESHUTDOWN);
  }
}

}  // namespace

int mds_conn_create(const char *cluster, int write_access, qov_process *p, mds_conn **out) {
  auto *c = new mds_conn;
  c->p = p;
  int rc = qov_rpc_init(&c->rpc, p, QOV_RPC_KIND_TOOL);
  if (rc < 0) {
    delete c;
    return rc;
  }
  c->client = mds_client_alloc();
  rc = qov_init_client_env(cluster, &c->rpc, c->client, 0);
  if (rc < 0) {
    qov_rpc_fini(&c->rpc);
    mds_client_free(c->client);
    delete c;
    return rc;
  }
  mds_client_configure_rpc(c->client, &kParams);
  mds_client_set_conn_callbacks(c->client, on_conn_established, on_conn_failed, c);
  // The store does not enforce it; it tells the service what may follow.
  if (write_access)
    qov_rpc_set_flags(mds_client_conn(c->client), MDS_CONN_WRITE_FLAG, 0);
  else
    qov_rpc_set_flags(mds_client_conn(c->client), 0, MDS_CONN_WRITE_FLAG);
  init_timer(&c->retry, p, on_conn_timer, c);
  mod_timer(&c->retry, 0);
  qov_terminate_hook_init(&c->on_terminate, conn_shut, c);
  qov_process_add_terminate_hook(p, &c->on_terminate);
  *out = c;
  return 0;
}

void mds_conn_close(mds_conn *c) {
  QOV_ASSERT(!c->closing);
  // Closing first: completions that run inside the client's finish must
  // not resend.
  c->closing = true;
  c->connected = false;
  del_timer_sync(&c->retry);
  mds_client_fini(c->client);
  while (!c->waiting.empty()) {
    mds_conn_task *t = c->waiting.front();
    unlist(t);
    mds_conn_task_finish(t, -ECANCELED);
  }
  conn_unref(c);
}

mds_conn_task *mds_conn_task_create(mds_conn *c, uint32_t wait_ms, mds_conn_start_fn start, void *args) {
  QOV_ASSERT(!c->closing);
  auto *t = new mds_conn_task;
  t->c = c;
  t->wait_ms = wait_ms;
  t->start = start;
  t->args = args;
  init_timer(&t->wait_timer, c->p, on_task_conn_wait_timeout, t);
  qov_co_event_init(&t->done_ev);
  c->refs.fetch_add(1);
  return t;
}

int mds_conn_co_task_run(mds_conn_task *t) {
  mds_conn *c = t->c;
  if (c->shut) {
    mds_conn_task_finish(t, -ESHUTDOWN);
  } else if (c->connected) {
    task_start_later(c, t);
  } else {
    t->it = c->waiting.insert(c->waiting.end(), t);
    t->listed = true;
    mod_timer(&t->wait_timer, t->wait_ms);
  }
  qov_co_event_wait(&t->done_ev);
  int rc = t->result;
  unlist(t);
  del_timer_sync(&t->wait_timer);
  qov_co_event_fini(&t->done_ev);
  delete t;
  conn_unref(c);
  return rc;
}

void mds_conn_task_finish(mds_conn_task *t, int result) {
  QOV_ASSERT(!t->done);
  t->result = result;
  t->done = true;
  qov_co_event_set(&t->done_ev);
}

mds_client *mds_conn_get_client(mds_conn_task *t) { return t->c->closing ? nullptr : t->c->client; }
