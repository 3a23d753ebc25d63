// A store client whose continuation wakes the fiber waiting for it: the
// form in which a coroutine on the store's loop runs an operation that may
// go pending (return 1) and waits for its client to complete.
#pragma once

#include "qov_io/co_sync.h"
#include "stor/qov_stor_clnt.h"

// Used from one fiber on the store's loop.
struct qov_stor_clnt_waiter {
  qov_stor_clnt cl;
  qov_co_event ev;
  qov_stor_clnt_waiter() {
    qov_stor_clnt_init(
        &cl, [](qov_stor_clnt *, void *a) { qov_co_event_set(&static_cast<qov_stor_clnt_waiter *>(a)->ev); },
        this);
    qov_co_event_init(&ev);
  }
  ~qov_stor_clnt_waiter() {
    qov_stor_clnt_fini(&cl);
    qov_co_event_fini(&ev);
  }
  qov_stor_clnt_waiter(const qov_stor_clnt_waiter &) = delete;
  qov_stor_clnt_waiter &operator=(const qov_stor_clnt_waiter &) = delete;
  // After a call that answered 1 (pending), waits for the continuation.
  // Returns the client's status.
  int wait(int rc) {
    if (rc == 1) qov_co_event_wait(&ev);
    qov_co_event_reset(&ev);
    return cl.status;
  }
};
