// Coroutine backend of the ring journal (common/ring_journal): the
// platform's coroutine file calls (qov_io/co_file.h, one trip to a
// file-job thread per call) and a coroutine mutex as the journal's lock.
// For journals used from coroutines on the event loop (the data journal):
// a request that appends waits for the journal's lock without holding up
// the loop.
//
// Every operation must run in a coroutine on the loop. The backend holds
// at most one open file: opening a second one, destroying it while a file
// is open, and reading, writing, allocating or truncating without one are
// broken invariants; closing without one does nothing.
#pragma once

#include "common/ring_journal/ringj_backend.h"

// 0 with *out a closed backend, owned by the caller until ringj_open()
// succeeds with it; -ENOMEM.
int ringj_coro_backend_create(struct ringj_backend **out);
