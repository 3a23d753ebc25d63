// Storage-file requests over the synchronous-I/O service.
#include "stor/qov_stor_file.h"

#include "qov_io/assert.h"
#include "stor/qov_local_file.h"

namespace {

// The engine's completion: priv leads back to the outer request, the engine's buf/off/len/result
// are copied into it, the result is translated into `status`, and then the caller's completion
// runs.
void sync_complete(qov_sio_req *s) {
  auto *r = static_cast<qov_stor_file_req *>(s->priv);
  r->status = qov_sync_io_file_error_of(s->result);
  r->buf = s->buf;
  r->off = s->off;
  r->len = s->len;
  r->result = s->result;
  r->complete(r);
}

// The engine request is cleared first so nothing from an earlier use carries over; priv links it
// back to `r` for sync_complete.
void sio_fill(qov_stor_file_req *r, int fd, uint32_t code, void *buf, uint64_t len, uint64_t off) {
  r->sio = {};
  r->sio.buf = buf;
  r->sio.len = len;
  r->sio.off = off;
  r->sio.fd = fd;
  r->sio.code = code;
  r->sio.complete = sync_complete;
  r->sio.priv = r;
}

void sio_init_read_req(qov_stor_file_req *r, int fd, void *buf, uint64_t len, uint64_t off) {
  sio_fill(r, fd, QOV_SIO_READ, buf, len, off);
}
void sio_init_write_req(qov_stor_file_req *r, int fd, const void *buf, uint64_t len, uint64_t off) {
  // The engine request's buffer field is not const, so the write's buffer is cast to fit it.
  sio_fill(r, fd, QOV_SIO_WRITE, const_cast<void *>(buf), len, off);
}
// A range flush carries no buffer, only the range; the fsync below carries neither.
void sync_flush(qov_stor_file_req *r, int fd, uint64_t len, uint64_t off) {
  sio_fill(r, fd, QOV_SIO_RANGE_FLUSH, nullptr, len, off);
}
void sync(qov_stor_file_req *r, int fd) { sio_fill(r, fd, QOV_SIO_FSYNC, nullptr, 0, 0); }

void check_engine(const qov_stor_file *f) {
  if (f->engine != QOV_STOR_FILE_ENGINE_SIO) qov_fatal("stor_file: unknown I/O engine %u", f->engine);
}

}  // namespace

void qov_stor_file_sio_init(qov_stor_file *f, qov_sio_service *sio) {
  f->init_read = sio_init_read_req;
  f->init_write = sio_init_write_req;
  f->init_flush = sync_flush;
  f->init_sync = sync;
  f->sio = sio;
  f->aio = nullptr;
  f->engine = QOV_STOR_FILE_ENGINE_SIO;
}

int qov_stor_file_io_submit(qov_stor_file *f, qov_stor_file_req *r) {
  check_engine(f);
  QOV_ASSERT(r->complete);
  // FULL is added at submission, on top of the code the initialiser set, so the initialiser must
  // run first.
  if (r->flags & QOV_STOR_FILE_REQ_FULL) r->sio.code |= QOV_SIO_MOD_FULL;
  return qov_sio_submit(f->sio, &r->sio);
}

int qov_stor_file_flush(qov_stor_file *f, qov_stor_file_req *r) {
  check_engine(f);
  QOV_ASSERT(r->complete);
  return qov_sio_submit(f->sio, &r->sio);
}

int qov_stor_file_sync(qov_stor_file *f, qov_stor_file_req *r) {
  QOV_ASSERT(r->complete);
  return qov_sio_submit(f->sio, &r->sio);
}
