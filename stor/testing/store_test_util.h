// Test support of the store: a store client whose continuation wakes the
// fiber that waits for it, and the lock server's data descriptor.
#pragma once

#include "qov_io/co_sync.h"
#include "qov_stor_clnt.h"
#include "qov_stor_data.h"

// Used from one fiber on the store's loop.
struct ClntWaiter {
  qov_stor_clnt cl;
  qov_co_event ev;
  ClntWaiter() {
    qov_stor_clnt_init(&cl, [](qov_stor_clnt *, void *a) { qov_co_event_set(&static_cast<ClntWaiter *>(a)->ev); },
                       this);
    qov_co_event_init(&ev);
  }
  ~ClntWaiter() {
    qov_stor_clnt_fini(&cl);
    qov_co_event_fini(&ev);
  }
  ClntWaiter(const ClntWaiter &) = delete;
  ClntWaiter &operator=(const ClntWaiter &) = delete;
  // After a call that answered 1 (pending), waits for the continuation.
  // Returns the client's status.
  int Wait(int rc) {
    if (rc == 1) qov_co_event_wait(&ev);
    qov_co_event_reset(&ev);
    return cl.status;
  }
};

// Two pools of 8 KiB and 16 KiB units, 8 KiB region blocks.
inline qov_stor_data_descr LockServerDataDescr() {
  qov_stor_data_descr d{};
  d.version = 1;
  d.region_blk = 8192;
  d.base_unit = 8192;
  d.npools = 2;
  return d;
}
