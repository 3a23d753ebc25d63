// Storage-file requests: block reads and writes, range flushes and syncs of
// the index and pool files, over the synchronous-I/O service.
//
// A request is allocated and owned by the caller; one of the file's
// initialisers fills its engine part, qov_stor_file_io_submit / _flush /
// _sync start it, and its completion runs on the loop with `status` (0 or
// the status code of qov_sync_io_file_translate_error) and buf/off/len
// copied back from the engine request.
//
// Engines: 1 = synchronous I/O. This platform has no asynchronous-I/O
// engine (qov_aio_ctx_create answers -ENOSYS), so 0 (AIO) is not offered;
// any selector other than 1 is fatal at submission.
#pragma once

#include <stdint.h>

#include "qov_io/sio.h"

#define QOV_STOR_FILE_ENGINE_SIO 1u
// Request flag: a read returns the whole length unless the file ends first.
#define QOV_STOR_FILE_REQ_FULL 0x1u

struct qov_stor_file_req {
  int32_t status;   // after completion: 0 or a status code
  uint32_t flags;   // QOV_STOR_FILE_REQ_*
  void *buf;        // after completion
  uint64_t off;
  uint64_t len;
  int64_t result;   // after completion: the engine's bytes moved or -errno
  void (*complete)(struct qov_stor_file_req *r);  // on the loop
  void *priv;       // the caller's
  struct qov_sio_req sio;  // the engine request
};

struct qov_stor_file {
  void (*init_read)(struct qov_stor_file_req *r, int fd, void *buf, uint64_t len, uint64_t off);
  void (*init_write)(struct qov_stor_file_req *r, int fd, const void *buf, uint64_t len, uint64_t off);
  void (*init_flush)(struct qov_stor_file_req *r, int fd, uint64_t len, uint64_t off);
  void (*init_sync)(struct qov_stor_file_req *r, int fd);
  struct qov_sio_service *sio;
  void *aio;        // none on this platform
  uint32_t engine;  // QOV_STOR_FILE_ENGINE_*
};

// Binds `f` to the synchronous-I/O service `sio` (borrowed; must outlive f).
void qov_stor_file_sio_init(struct qov_stor_file *f, struct qov_sio_service *sio);
// Start a request filled by an initialiser. 0, or the service's -errno
// (the completion then never runs).
int qov_stor_file_io_submit(struct qov_stor_file *f, struct qov_stor_file_req *r);
int qov_stor_file_flush(struct qov_stor_file *f, struct qov_stor_file_req *r);
int qov_stor_file_sync(struct qov_stor_file *f, struct qov_stor_file_req *r);
