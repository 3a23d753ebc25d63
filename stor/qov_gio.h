// Generic file interfaces of the storage engine: a file manager (create,
// open, remove, close files by path) and an I/O file (read, write, truncate,
// fdatasync, fsync through requests), each a table of operations at the
// start of its object, plus coroutine wrappers that run one operation and
// wait for it.
//
// Calling modes of every operation below:
//  - completion set in the request / op: the operation is started and the
//    completion runs later on the owner's event loop;
//  - completion NULL: the operation runs on the calling thread, blocking in
//    the system call, and its result is in the request / op on return.
//
// (I1) A request is allocated from its file and freed back to it; a file is
//      closed only after every request allocated from it has been freed
//      (finalize waits for that).
// (I2) Requests and ops are created, started and completed on the owner's
//      loop; only the system calls run on other threads.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct qov_gio_file;
struct qov_gio_fmgr;

// One I/O request. The implementation may embed it in a larger object.
struct qov_gio_req {
  struct qov_gio_file *file;
  int64_t result;                          // bytes or 0, or -errno
  void (*complete)(struct qov_gio_req *r);  // NULL = run synchronously
  void *complete_arg;                      // for `complete`
  uint32_t flags;                          // QOV_GIO_REQ_*
  void *caller;                            // the caller's word
};

// Write flag: the write is durable when it completes (durable-write modifier).
#define QOV_GIO_REQ_DURABLE 0x80u

struct qov_gio_file_ops {
  struct qov_gio_req *(*req_alloc)(struct qov_gio_file *f);
  void (*read)(struct qov_gio_req *r, void *buf, uint64_t len, uint64_t off);
  void (*write)(struct qov_gio_req *r, const void *buf, uint64_t len, uint64_t off);
  void (*truncate)(struct qov_gio_req *r, uint64_t len);
  void (*fdatasync)(struct qov_gio_req *r);
  void (*fsync)(struct qov_gio_req *r);
  void *unused;
  void (*req_free)(struct qov_gio_req *r);
  // Status code of the request's result (qov_sync_io_file_translate_error).
  int (*get_error)(struct qov_gio_req *r);
  // Calls cb(arg) on the loop once no request of `f` is outstanding (at
  // once when none is). At most one finalize may be pending.
  void (*finalize)(struct qov_gio_file *f, void (*cb)(void *), void *arg);
};

struct qov_gio_file {
  const struct qov_gio_file_ops *ops;
  // Bit 0: the journal preexpands by truncation whatever its version.
  uint32_t flags;
};
#define QOV_GIO_FILE_TRUNC_PREEXPAND 0x1u

// One file operation: create/open produce `file`; close and remove work on
// what the op holds.
struct qov_gio_fop {
  struct qov_gio_fmgr *mgr;
  struct qov_gio_file *file;  // produced by create/open, or the one to close
  int result;                 // descriptor or 0, or -errno
  void (*complete)(struct qov_gio_fop *op);  // NULL = run synchronously
  void *complete_arg;
};

struct qov_gio_fmgr_ops {
  struct qov_gio_fop *(*op_alloc)(struct qov_gio_fmgr *m, const char *path);
  void (*create)(struct qov_gio_fop *op);  // create + truncate, read-write
  void (*open)(struct qov_gio_fop *op, bool read_only);
  void (*remove)(struct qov_gio_fop *op);
  void (*close)(struct qov_gio_fop *op);
  // Frees the op and the file it still holds (which must be closed).
  void (*op_free)(struct qov_gio_fop *op);
  int (*get_error)(struct qov_gio_fop *op);
  const char *(*get_name)(struct qov_gio_file *f);
  // Frees a closed file that no op holds any more.
  void (*release)(struct qov_gio_file *f);
};

struct qov_gio_fmgr {
  const struct qov_gio_fmgr_ops *ops;
};

// Coroutine wrappers. Inside a coroutine on the loop the operation is
// started with a completion that wakes the caller, which suspends until
// then; anywhere else (before the loop runs, on a file-job thread, on the
// loop outside a coroutine) the operation runs synchronously. Either way the
// result is returned: the request's (bytes, 0 or -errno) for the first
// five, the op's for the rest. The request / op keeps it too.
int64_t qov_gio_co_read(struct qov_gio_req *r, void *buf, uint64_t len, uint64_t off);
int64_t qov_gio_co_write(struct qov_gio_req *r, const void *buf, uint64_t len, uint64_t off);
int64_t qov_gio_co_truncate(struct qov_gio_req *r, uint64_t len);
int64_t qov_gio_co_fdatasync(struct qov_gio_req *r);
int64_t qov_gio_co_fsync(struct qov_gio_req *r);
int qov_gio_co_create(struct qov_gio_fop *op);
int qov_gio_co_open(struct qov_gio_fop *op, bool read_only);
int qov_gio_co_remove(struct qov_gio_fop *op);
int qov_gio_co_close(struct qov_gio_fop *op);
