// The synchronous-I/O service: blocking file requests run by the service's
// own threads, each completion posted to the loop.
//
// (S1) Requests on one descriptor run one at a time, in submission order
//      (a write, then the fdatasync submitted after it, sees the write).
//      Requests on different descriptors may run in parallel.
// (S2) Completions run on the loop in the order their requests ran on a
//      thread. When the next waiting request is on the same descriptor, a
//      thread posts a finished request's completion together with that
//      one's (up to 8 in one post), so a write and the sync behind it wake
//      the loop once; a request on another descriptor never delays it.
#pragma once

#include <stdint.h>

struct qov_process;
struct qov_sio_service;

// Request codes and modifiers.
#define QOV_SIO_READ 1u
#define QOV_SIO_WRITE 2u
#define QOV_SIO_FSYNC 10u
#define QOV_SIO_FDATASYNC 18u
#define QOV_SIO_TRUNCATE 64u      // new length in `off`
#define QOV_SIO_RANGE_FLUSH 128u  // write back [off, off+len) and wait
#define QOV_SIO_MOD_DSYNC 0x20u    // write: durable before completion (RWF_DSYNC)
#define QOV_SIO_MOD_FULL 0x10000u  // read: the whole length unless end of file
#define QOV_SIO_MODIFIERS (QOV_SIO_MOD_DSYNC | QOV_SIO_MOD_FULL)

struct qov_sio_req {
  void *buf;
  uint64_t len;
  uint64_t off;
  int fd;
  uint32_t code;
  void (*complete)(struct qov_sio_req *r);  // on the loop
  int64_t result;  // bytes or 0, or -errno; set before complete runs
  void *priv;      // the caller's
  struct qov_sio_req *priv_next;
};

// Starts `nthreads` (>= 1) threads. 0 or -errno.
int qov_sio_service_create(struct qov_process *p, unsigned nthreads, struct qov_sio_service **out);
// Runs what is queued, then stops the threads. NULL is a no-op.
void qov_sio_service_destroy(struct qov_sio_service *s);
// Queues `r`; its completion runs on the loop, also after terminate
// (process.h, D2). Safe from any thread. 0 or -errno (-EINVAL for an
// unknown code; `complete` must be set; -ESHUTDOWN when refused, D1 and D5,
// or the service stops).
int qov_sio_submit(struct qov_sio_service *s, struct qov_sio_req *r);
