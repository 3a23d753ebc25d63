/*
 * Small client helpers: a random non-zero verifier, the text for each client status, and starting
 * and stopping a discovery watch from a thread outside the event loop by entering the loop as a
 * coroutine. The watch helpers take ownership of `d`. Start destroys it whenever it fails, and
 * stop always destroys it.
 */
#include "client/tuvo_client_utils.h"

#include <sys/random.h>

#include "client/tuvo_client.h"
#include "discovery/discov.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

uint64_t tuvo_make_default_verifier(void) {
  uint64_t v = 0;
  while (v == 0) QOV_ASSERT(getrandom(&v, sizeof(v), 0) == ssize_t(sizeof(v)));
  return v;
}

int tuvo_start_discov_watch(qov_process *loop, discov *d, discov_watch_cb cb, void *ctx, dsc_co_watcher **out) {
  QOV_ASSERT(!qov_in_coroutine() && !qov_process_on_loop_thread(loop));
  int rc = qov_move_to_coroutine(loop);
  if (rc == 0) {
    rc = discov_co_start_watching(d, cb, ctx, out);
    // When the watch does not start, `d` is destroyed while still inside the loop, and the caller
    // must not use it afterwards.
    if (rc < 0) discov_destroy(d);
    qov_move_from_coroutine();
  } else {
    discov_destroy(d);
  }
  return rc;
}

void tuvo_stop_discov_watch(qov_process *loop, discov *d, dsc_co_watcher *watcher) {
  QOV_ASSERT(!qov_in_coroutine() && !qov_process_on_loop_thread(loop));
  bool entered = qov_move_to_coroutine(loop) == 0;
  // Entering fails only once the loop has stopped, so the watch and `d` are torn down from this
  // thread.
  QOV_ASSERT(entered || !qov_process_is_running(loop));
  discov_co_stop_watching(watcher);
  discov_destroy(d);
  if (entered) qov_move_from_coroutine();
}

const char *tuvo_get_err_msg(uint32_t status) {
  static const char *const kText[] = {
      "No error",
      "The file already exists",
      "I/O error",
      "Invalid argument",
      "Operation not permitted",
      "File system not found",
      "File not found",
      "Not a directory",
      "Delay, try again later",
      "Conflicting change detected",
      "Server fault",
      "Directory not empty",
      "Buffer too small",
      "Value too large",
      "Not enough space",
      "Not implemented",
      "File too large",
      "File system is read-only",
  };
  static_assert(sizeof(kText) / sizeof(kText[0]) == TUVO_STATUS_MAX + 1);
  return status <= TUVO_STATUS_MAX ? kText[status] : "Unknown error code";
}
