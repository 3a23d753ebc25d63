// Thread backend of the ring journal: the platform's blocking file calls
// and a pthread mutex. For journals used from plain threads (the metadata
// server's journal runs on file-job threads).
#pragma once

#include "common/ring_journal/ringj_backend.h"

// 0: *out is a closed backend, owned by the caller until ringj_open()
// succeeds with it.
int ringj_sync_backend_create(struct ringj_backend **out);
