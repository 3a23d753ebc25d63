// The service watcher: keeps the current service map of one namespace up
// to date in a coroutine of its own and calls its owner back after every
// change, so that a program can read the current set of services at any
// time without a request of its own.
//
// The worker loop:
//   1. load   read the whole namespace (discov_co_get_svc_map); on failure
//             pause up to 5000 ms (cut short by a stop) and load again;
//   2. install the new map becomes current unless the current one is at
//             an equal or greater generation (then the new one is dropped
//             and nobody is called); an installed map is followed by one
//             callback;
//   3. watch  long polls of 40 s from the current generation: a timeout
//             polls again from the same generation, an empty reply from
//             the reply's generation; a reply with records or any error
//             (too many changes, a compacted store, a lost connection)
//             goes back to 1. The records of a watch reply only trigger
//             the reload; they are never applied to the map.
//
// Invariants:
//  (I1) The current map's generation only rises.
//  (I2) The callback runs on the worker coroutine, at most once per
//       installed map, and never once the stop flag is set.
//  (I3) A map handed out by discov_get_curr_svc_map stays valid for its
//       holder after a newer one is installed (each holder has its own
//       reference).
//
// The watcher owns a read-only handle (and so a connection) of its own on
// the watched cluster, namespace and loop; stopping it closes that
// connection, which ends a long poll in flight at once.
#pragma once

#include "discovery/discov.h"

struct dsc_co_watcher;

// Called on the worker coroutine after each change of the current map; it
// may suspend and may take the map with discov_get_curr_svc_map.
typedef void (*discov_watch_cb)(void *ctx);

// Starts a watcher of `d`'s cluster and namespace on `d`'s loop (`d` is
// only read; it may be destroyed afterwards). Runs in a coroutine of that
// loop. 0 with *out (the caller owns it until discov_co_stop_watching), or
// -errno when the worker cannot be started.
int discov_co_start_watching(struct discov *d, discov_watch_cb cb, void *cb_ctx, struct dsc_co_watcher **out);
// Stops the worker, waits for it to end and frees the watcher. No callback
// runs once this is called. In a coroutine of the loop (not the callback's
// own); may suspend. NULL is a no-op.
void discov_co_stop_watching(struct dsc_co_watcher *w);
// The current map with a new reference (release it with
// discov_svc_map_put), or NULL before the first load. Never suspends.
struct discov_svc_map *discov_get_curr_svc_map(struct dsc_co_watcher *w);
