// Small helpers of the client library.
#pragma once

#include <stdint.h>

#include "discovery/discov_watcher.h"

struct discov;
struct qov_process;

// A random non-zero u64 from the kernel's random source: the verifier of
// creates whose caller gave none.
uint64_t tuvo_make_default_verifier(void);

// The resolvers' watch on their discovery namespace `d`, started and
// stopped from outside the loop. Start: 0, or the error, and `d` is
// destroyed then (never used: it holds no connection). Stop: stops the
// watch and destroys `d` on the loop; once the loop has ended, right here
// (its data is ours then).
int tuvo_start_discov_watch(qov_process *loop, discov *d, discov_watch_cb cb, void *ctx, dsc_co_watcher **out);
void tuvo_stop_discov_watch(qov_process *loop, discov *d, dsc_co_watcher *watcher);
