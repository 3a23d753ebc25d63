#include "common/tuvo_co_sleep.h"

#include "qov_io/co_sync.h"

int tuvo_co_cancelable_sleep(uint32_t ms) {
  // Nobody sets this event: only the time limit or a cancellation ends
  // the wait.
  qov_co_event ev;
  qov_co_event_init(&ev);
  int rc = qov_co_event_wait_cancellable(&ev, &ms);
  qov_co_event_fini(&ev);
  return rc;
}
