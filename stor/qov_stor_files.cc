// The store's file table: the local form and the blocking helpers.
#include "stor/qov_stor_files.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "stor/qov_local_file.h"

namespace {

// Valid only for files made by the local manager, whose files are qov_sync_io_file objects.
qov_sync_io_file *sync_file(qov_gio_file *f) { return reinterpret_cast<qov_sync_io_file *>(f); }

// LOCK_NB makes a lock held elsewhere fail at once with -EWOULDBLOCK instead of waiting.
int local_lock(qov_gio_file *f) { return flock(sync_file(f)->fd, LOCK_EX | LOCK_NB) < 0 ? -errno : 0; }

int64_t local_size(qov_gio_file *f) {
  struct stat st;
  return fstat(sync_file(f)->fd, &st) < 0 ? -errno : int64_t(st.st_size);
}

void local_bind(qov_gio_file *f, qov_sio_service *sio) { sync_file(f)->sio = sio; }

// A request of `f` run through `run` and freed; its result.
template <typename Run>
int64_t one_req(qov_gio_file *f, Run run) {
  // The request is freed whatever `run` returns, and its result is passed back unchanged.
  qov_gio_req *r = f->ops->req_alloc(f);
  int64_t rc = run(r);
  f->ops->req_free(r);
  return rc;
}

}  // namespace

const qov_stor_files *qov_stor_files_local(void) {
  // No process: creates, opens and closes run on the caller's thread, as
  // the store's open and close expect; the store's files are 0644.
  static qov_local_file_mgr mgr = [] {
    // Function-local statics are built once, on the first call. Manager init gets no process, so
    // file operations run on the calling thread.
    qov_local_file_mgr m;
    qov_local_file_mgr_init(&m, nullptr, 1);
    m.mode = 0644;
    return m;
  }();
  // log_fm is NULL, so the log starts its own local manager.
  static const qov_stor_files files = {&mgr.gio, nullptr, local_lock, local_size, local_bind};
  return &files;
}

int qov_stor_files_open(const qov_stor_files *fs, const char *path, bool create, qov_gio_file **out) {
  qov_gio_fop *op = fs->fm->ops->op_alloc(fs->fm, path);
  // A non-negative result counts as success and is reported as 0.
  int rc = create ? qov_gio_co_create(op) : qov_gio_co_open(op, false);
  if (rc >= 0) {
    *out = op->file;
    // Detaches the open file from the op before the op is freed, so the file now belongs to the
    // caller.
    op->file = nullptr;
    rc = 0;
  }
  fs->fm->ops->op_free(op);
  return rc;
}

int qov_stor_files_close(const qov_stor_files *fs, qov_gio_file *f) {
  // A NULL file is accepted and reported as success.
  if (!f) return 0;
  qov_gio_fop *op = fs->fm->ops->op_alloc(fs->fm, nullptr);
  op->file = f;
  int rc = qov_gio_co_close(op);
  fs->fm->ops->op_free(op);
  return rc < 0 ? rc : 0;
}

int qov_stor_files_exists(const qov_stor_files *fs, const char *path) {
  qov_gio_fop *op = fs->fm->ops->op_alloc(fs->fm, path);
  // A file that opens is closed again at once and reported as 1. -ENOENT becomes 0, and any other
  // -errno is passed back.
  int rc = qov_gio_co_open(op, true);
  if (rc >= 0) {
    qov_gio_co_close(op);
    rc = 1;
  } else if (rc == -ENOENT) {
    rc = 0;
  }
  fs->fm->ops->op_free(op);
  return rc;
}

int64_t qov_stor_files_read(qov_gio_file *f, void *buf, uint64_t len, uint64_t off) {
  return one_req(f, [&](qov_gio_req *r) { return qov_gio_co_read(r, buf, len, off); });
}

int qov_stor_files_fsync(qov_gio_file *f) {
  return int(one_req(f, [](qov_gio_req *r) { return qov_gio_co_fsync(r); }));
}

int qov_stor_files_truncate(qov_gio_file *f, uint64_t len) {
  return int(one_req(f, [&](qov_gio_req *r) { return qov_gio_co_truncate(r, len); }));
}
