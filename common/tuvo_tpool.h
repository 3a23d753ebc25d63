// Named pool of plain threads with a FIFO work queue.
//
// For work that blocks for long and must not run on the event loop:
// create-ahead refills, volume recovery, the removal queue, vDisk
// transitions. Workers are named "<pool name>-<index>" (at most 15
// characters in all).
//
// States: running (tuvo_tpool_create) -> gone (tuvo_tpool_shutdown, which
// also frees the pool).
// (I1) Work is accepted only while running; enqueue after shutdown is a
//      broken invariant.
// (I2) A worker finishes the item it runs before it sees the stop flag;
//      items still queued at shutdown are freed without running.
#pragma once

#include <stdint.h>

struct tuvo_tpool;

typedef void (*tuvo_tpool_fn)(void *arg);

// Starts `nthreads` workers. 0: *out is the caller's, ended with
// tuvo_tpool_shutdown(). A failed thread start is logged, the workers
// already started are stopped and joined, and the error is returned.
int tuvo_tpool_create(const char *name, uint32_t nthreads, struct tuvo_tpool **out);
// Appends fn(arg) to the queue and wakes one worker. Thread-safe.
void tuvo_tpool_enqueue(struct tuvo_tpool *pool, tuvo_tpool_fn fn, void *arg);
// Refuses further work, waits for the running items, drops the queued ones
// (their arguments stay the caller's) and frees the pool. Must not be
// called from a worker of the pool.
void tuvo_tpool_shutdown(struct tuvo_tpool *pool);
uint32_t tuvo_tpool_get_thread_count(const struct tuvo_tpool *pool);
