// Coroutine wrappers over the generic file interfaces.
#include "stor/qov_gio.h"

#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"

namespace {

// Completion of a waited-for request or op: wake the waiting coroutine.
template <typename T>
void gio_co_wake(T *o) {
  auto *ev = static_cast<qov_co_event *>(o->complete_arg);
  o->complete_arg = nullptr;
  qov_co_event_set(ev);
}

// Runs `start` on `o` (a request or a file op) and waits for it in a
// coroutine, or runs it synchronously; returns its result.
template <typename T, typename Start>
auto gio_co_run(T *o, Start start) -> decltype(o->result) {
  if (!qov_in_coroutine()) {
    o->complete = nullptr;
    start();
    return o->result;
  }
  qov_co_event ev;
  qov_co_event_init(&ev);
  o->complete = gio_co_wake<T>;
  o->complete_arg = &ev;
  start();
  qov_co_event_wait(&ev);
  qov_co_event_fini(&ev);
  o->complete = nullptr;
  return o->result;
}

}  // namespace

int64_t qov_gio_co_read(qov_gio_req *r, void *buf, uint64_t len, uint64_t off) {
  return gio_co_run(r, [&] { r->file->ops->read(r, buf, len, off); });
}
int64_t qov_gio_co_write(qov_gio_req *r, const void *buf, uint64_t len, uint64_t off) {
  return gio_co_run(r, [&] { r->file->ops->write(r, buf, len, off); });
}
int64_t qov_gio_co_truncate(qov_gio_req *r, uint64_t len) {
  return gio_co_run(r, [&] { r->file->ops->truncate(r, len); });
}
int64_t qov_gio_co_fdatasync(qov_gio_req *r) {
  return gio_co_run(r, [&] { r->file->ops->fdatasync(r); });
}
int64_t qov_gio_co_fsync(qov_gio_req *r) {
  return gio_co_run(r, [&] { r->file->ops->fsync(r); });
}
int qov_gio_co_create(qov_gio_fop *op) {
  return gio_co_run(op, [&] { op->mgr->ops->create(op); });
}
int qov_gio_co_open(qov_gio_fop *op, bool read_only) {
  return gio_co_run(op, [&] { op->mgr->ops->open(op, read_only); });
}
int qov_gio_co_remove(qov_gio_fop *op) {
  return gio_co_run(op, [&] { op->mgr->ops->remove(op); });
}
int qov_gio_co_close(qov_gio_fop *op) {
  return gio_co_run(op, [&] { op->mgr->ops->close(op); });
}
