// Numbered fsyncs of one store file (the index file, each data pool) for
// store clients. The next fsync started carries `next`; `done` is the last
// completed one.
//
// (F1) At most one fsync runs. A client asking while one runs waits for
//      the following one (started when the running one completes), since
//      the running one may have been issued before the client's writes;
//      every client waiting meanwhile shares that one fsync.
//
// Runs on the store's loop; completions come back there.
#pragma once

#include <stdint.h>

#include "stor/qov_gio.h"
#include "qov_io/list.h"
#include "stor/qov_stor_clnt.h"

struct qov_stor_fsync_seq {
  struct qov_gio_file *io;  // borrowed
  struct qov_list waiters;
  uint64_t next, done;
  struct qov_gio_req *req;  // in flight, or NULL
  int err;                  // status code of the last completed one
};

void qov_stor_fsync_seq_init(struct qov_stor_fsync_seq *q, struct qov_gio_file *io);
// Asserts nothing is in flight or waiting.
void qov_stor_fsync_seq_fini(struct qov_stor_fsync_seq *q);
// Waits for an fsync started after the call: 1, `c` pending; its
// continuation sees status -1 with the fsync's status code on failure.
int qov_stor_fsync_seq_wait_new(struct qov_stor_fsync_seq *q, struct qov_stor_clnt *c);
// Waits for fsync number `sn` (at most `next`): 0 when it completed, else 1.
int qov_stor_fsync_seq_wait(struct qov_stor_fsync_seq *q, struct qov_stor_clnt *c, uint64_t sn);
