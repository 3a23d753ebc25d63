// Local file manager and synchronous-I/O file.
#include "stor/qov_local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/file.h"
#include "qov_io/filejob.h"
#include "qov_io/process.h"

namespace {

// ---- Synchronous-I/O file ---------------------------------------------------

qov_sync_io_file *sio_file(qov_gio_file *f) { return reinterpret_cast<qov_sync_io_file *>(f); }
qov_sync_io_req *sio_req(qov_gio_req *r) { return reinterpret_cast<qov_sync_io_req *>(r); }

// The blocking form of a service request, for requests without completion.
int64_t sync_io_run(int fd, uint32_t code, void *buf, uint64_t len, uint64_t off) {
  // The modifier bits are masked off, so the switch sees only the base operation; a code that
  // matches no case ends in QOV_BUG.
  switch (code & ~QOV_SIO_MODIFIERS) {
    case QOV_SIO_READ:
      return qov_pread_all(fd, buf, len, off_t(off));
    case QOV_SIO_WRITE: {
      if (!(code & QOV_SIO_MOD_DSYNC)) return qov_pwrite_all(fd, buf, len, off_t(off));
      uint64_t done = 0;
      while (done < len) {
        iovec iov{static_cast<char *>(buf) + done, size_t(len - done)};
        // A durable write loops with RWF_DSYNC, continuing after short writes and retrying on
        // EINTR. The result is either the total number of bytes written or -errno.
        ssize_t n = pwritev2(fd, &iov, 1, off_t(off + done), RWF_DSYNC);
        if (n < 0) {
          if (errno == EINTR) continue;
          return -errno;
        }
        done += uint64_t(n);
      }
      return int64_t(done);
    }
    case QOV_SIO_FSYNC:
      return qov_fsync(fd);
    case QOV_SIO_FDATASYNC:
      return qov_fdatasync(fd);
    case QOV_SIO_TRUNCATE:
      return qov_ftruncate(fd, off_t(off));
  }
  QOV_BUG();
}

void sync_io_op_complete(qov_sio_req *s) {
  auto *r = static_cast<qov_sync_io_req *>(s->priv);
  r->gio.result = s->result;
  QOV_ASSERT(r->gio.complete);
  r->gio.complete(&r->gio);
}

void sync_io_post_failure(void *arg) {
  auto *r = static_cast<qov_sync_io_req *>(arg);
  r->gio.complete(&r->gio);
}

void sync_io_start(qov_gio_req *gr, uint32_t code, void *buf, uint64_t len, uint64_t off) {
  qov_sync_io_req *r = sio_req(gr);
  qov_sync_io_file *f = sio_file(gr->file);
  QOV_ASSERT(f->fd >= 0);
  // A request takes this path when it has no completion or its file has no service. The call
  // blocks here, and any completion runs before the function returns.
  if (!gr->complete || !f->sio) {
    // No service (a file of the synchronous manager, or one wrapped around
    // a descriptor before the loop runs): block here, complete at once.
    gr->result = sync_io_run(f->fd, code, buf, len, off);
    if (gr->complete) gr->complete(gr);
    return;
  }
  r->sio = {};
  r->sio.buf = buf;
  r->sio.len = len;
  r->sio.off = off;
  r->sio.fd = f->fd;
  r->sio.code = code;
  r->sio.complete = sync_io_op_complete;
  r->sio.priv = r;
  // On success, sync_io_op_complete later copies the service's result into the request and calls
  // its completion.
  int rc = qov_sio_submit(f->sio, &r->sio);
  if (rc == 0) return;
  // The completion still arrives on the loop, never inside the caller.
  gr->result = rc;
  qov_process *p = qov_current_process();
  // A failed submit is posted as a job, so the completion does not run inside the caller. Only
  // when there is no current process or the post fails does it run inline.
  if (!p || qov_call_in_job(p, sync_io_post_failure, r) < 0) gr->complete(gr);
}

qov_gio_req *qov_sync_io_file_op_alloc(qov_gio_file *gf) {
  auto *r = static_cast<qov_sync_io_req *>(qov_calloc(1, sizeof(qov_sync_io_req)));
  r->gio.file = gf;
  // Each allocation raises the file's outstanding count; qov_sync_io_file_op_free lowers it, and
  // finalize waits for it to reach zero.
  sio_file(gf)->outstanding++;
  return &r->gio;
}

void qov_sync_io_file_read(qov_gio_req *r, void *buf, uint64_t len, uint64_t off) {
  sync_io_start(r, QOV_SIO_READ | QOV_SIO_MOD_FULL, buf, len, off);
}
void qov_sync_io_file_write(qov_gio_req *r, const void *buf, uint64_t len, uint64_t off) {
  uint32_t code = QOV_SIO_WRITE | ((r->flags & QOV_GIO_REQ_DURABLE) ? QOV_SIO_MOD_DSYNC : 0);
  sync_io_start(r, code, const_cast<void *>(buf), len, off);
}
void qov_sync_io_file_truncate(qov_gio_req *r, uint64_t len) {
  sync_io_start(r, QOV_SIO_TRUNCATE, nullptr, 0, len);
}
void qov_sync_io_file_fdatasync(qov_gio_req *r) { sync_io_start(r, QOV_SIO_FDATASYNC, nullptr, 0, 0); }
void qov_sync_io_file_fsync(qov_gio_req *r) { sync_io_start(r, QOV_SIO_FSYNC, nullptr, 0, 0); }

void qov_sync_io_file_op_free(qov_gio_req *r) {
  qov_sync_io_file *f = sio_file(r->file);
  QOV_ASSERT(f->outstanding > 0);
  qov_free(r);
  if (--f->outstanding == 0 && f->fin_cb) {
    void (*cb)(void *) = f->fin_cb;
    // fin_cb is cleared before the call, so the callback can register a new finalize or fini the
    // file without tripping the asserts.
    f->fin_cb = nullptr;
    cb(f->fin_arg);
  }
}

int qov_sync_io_file_get_error(qov_gio_req *r) { return qov_sync_io_file_error_of(r->result); }

void qov_sync_io_file_finalize(qov_gio_file *gf, void (*cb)(void *), void *arg) {
  qov_sync_io_file *f = sio_file(gf);
  // Only one finalize may be pending at a time. With nothing outstanding, the callback runs at
  // once.
  QOV_ASSERT(!f->fin_cb);
  if (f->outstanding == 0) {
    cb(arg);
    return;
  }
  f->fin_cb = cb;
  f->fin_arg = arg;
}

// The entries are positional and must follow the field order of qov_gio_file_ops; the null entry
// fills the unused slot.
const qov_gio_file_ops g_sync_io_file_ops = {
    qov_sync_io_file_op_alloc, qov_sync_io_file_read,  qov_sync_io_file_write,
    qov_sync_io_file_truncate, qov_sync_io_file_fdatasync, qov_sync_io_file_fsync,
    nullptr,                   qov_sync_io_file_op_free, qov_sync_io_file_get_error,
    qov_sync_io_file_finalize,
};

// ---- Local file manager -----------------------------------------------------

enum local_op_kind { LOCAL_CREATE = 1, LOCAL_OPEN, LOCAL_REMOVE, LOCAL_CLOSE };

struct local_file_op {
  qov_gio_fop gio;
  int kind;
  bool read_only;
  size_t path_len;
  // The path is stored inline, and qov_local_file_op_alloc sizes the op to fit it together with
  // its terminating NUL.
  char path[];
};

local_file_op *local_op(qov_gio_fop *op) { return reinterpret_cast<local_file_op *>(op); }
qov_local_file_mgr *local_mgr(qov_gio_fop *op) {
  return reinterpret_cast<qov_local_file_mgr *>(op->mgr);
}

// The system call of an op; runs on a file-job thread or the caller's.
void local_file_work(void *arg) {
  local_file_op *op = static_cast<local_file_op *>(arg);
  qov_local_file_mgr *m = local_mgr(&op->gio);
  switch (op->kind) {
    case LOCAL_CREATE: {
      int fd = qov_open(op->path, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, m->mode);
      if (fd >= 0) {
        // After a create, the parent directory is synced so the new entry is durable. If that sync
        // fails, the descriptor is closed and the sync error becomes the result.
        int rc = m->sync_dir(op->path);
        if (rc < 0) {
          qov_close(fd);
          fd = rc;
        }
      }
      op->gio.result = fd;
      break;
    }
    case LOCAL_OPEN:
      op->gio.result = qov_open(op->path, (op->read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0);
      break;
    case LOCAL_REMOVE: {
      int rc = qov_unlinkat(AT_FDCWD, op->path, 0);
      // The directory is synced only after a successful unlink.
      if (rc == 0) rc = m->sync_dir(op->path);
      op->gio.result = rc;
      break;
    }
    case LOCAL_CLOSE:
      op->gio.result = qov_close(sio_file(op->gio.file)->fd);
      break;
  }
}

// After a successful create or open: wrap the descriptor in an I/O file.
void local_file_done_new(local_file_op *op) {
  qov_local_file_mgr *m = local_mgr(&op->gio);
  // The file is allocated with room for a copy of the path, which local_file_get_name returns. It
  // gets the manager's service, which is null for the synchronous manager, so requests on its
  // files block.
  auto *f = static_cast<qov_sync_io_file *>(qov_calloc(1, sizeof(qov_sync_io_file) + op->path_len + 1));
  qov_sync_io_file_init(f, op->gio.result, m->sio);
  memcpy(f->path, op->path, op->path_len + 1);
  if (m->new_file_cb) m->new_file_cb(f);
  op->gio.file = &f->gio;
}

// The loop-side end of an op.
void local_file_done(void *arg) {
  local_file_op *op = static_cast<local_file_op *>(arg);
  if ((op->kind == LOCAL_CREATE || op->kind == LOCAL_OPEN) && op->gio.result >= 0) local_file_done_new(op);
  // fini sets fd to -1 whatever the close returned; op_free and release assert on that value.
  if (op->kind == LOCAL_CLOSE) qov_sync_io_file_fini(sio_file(op->gio.file));
  if (op->gio.complete) op->gio.complete(&op->gio);
}

void local_file_run(local_file_op *op, int kind) {
  op->kind = kind;
  qov_local_file_mgr *m = local_mgr(&op->gio);
  if (op->gio.complete && m->conn) {
    // When the submit succeeds, local_file_work runs on a job thread and local_file_done later
    // runs on the loop.
    int rc = qov_job_conn_submit(m->conn, local_file_work, local_file_done, op);
    if (rc == 0) return;
    op->gio.result = rc;
    // If the submit fails, only the completion is posted, carrying the error. local_file_done is
    // skipped, so no file is wrapped and none is cleaned up.
    if (qov_call_in_job(m->p, [](void *a) {
          auto *o = static_cast<local_file_op *>(a);
          o->gio.complete(&o->gio);
        }, op) < 0)
      op->gio.complete(&op->gio);
    return;
  }
  // On the synchronous path both halves run on the caller's thread. A completion, if one is set,
  // is also called inline.
  local_file_work(op);
  local_file_done(op);
}

void local_file_create(qov_gio_fop *op) { local_file_run(local_op(op), LOCAL_CREATE); }
void local_file_open(qov_gio_fop *op, bool read_only) {
  local_op(op)->read_only = read_only;
  local_file_run(local_op(op), LOCAL_OPEN);
}
void local_file_remove(qov_gio_fop *op) { local_file_run(local_op(op), LOCAL_REMOVE); }

void local_file_close_finalized(void *arg) { local_file_run(static_cast<local_file_op *>(arg), LOCAL_CLOSE); }

void local_file_close(qov_gio_fop *op) {
  QOV_ASSERT(op->file && sio_file(op->file)->fd >= 0);
  if (op->complete && local_mgr(op)->conn) {
    // No request may outlive the descriptor: close once the last is freed.
    op->file->ops->finalize(op->file, local_file_close_finalized, op);
    return;
  }
  // On the synchronous path the caller must already have freed every request.
  QOV_ASSERT(sio_file(op->file)->outstanding == 0);
  local_file_run(local_op(op), LOCAL_CLOSE);
}

void local_file_op_free(qov_gio_fop *op) {
  if (!op) return;
  if (op->file) {
    // The op may still hold a file only after that file has been closed; it is freed together with
    // the op.
    QOV_ASSERT(sio_file(op->file)->fd < 0);
    qov_free(op->file);
  }
  qov_free(op);
}

// A non-negative result, such as a descriptor, counts as success and reports 0.
int local_file_get_error(qov_gio_fop *op) { return op->result < 0 ? qov_sync_io_file_translate_error(-op->result) : 0; }
const char *local_file_get_name(qov_gio_file *f) { return sio_file(f)->path; }
void local_file_release(qov_gio_file *f) {
  if (!f) return;
  QOV_ASSERT(sio_file(f)->fd < 0);
  qov_free(f);
}

const qov_gio_fmgr_ops g_local_file_mgr_ops = {
    qov_local_file_op_alloc, local_file_create,   local_file_open,     local_file_remove,   local_file_close,
    local_file_op_free,      local_file_get_error, local_file_get_name, local_file_release,
};

}  // namespace

void qov_sync_io_file_init(qov_sync_io_file *f, int fd, qov_sio_service *sio) {
  QOV_ASSERT(fd >= 0);
  f->gio.ops = &g_sync_io_file_ops;
  f->gio.flags = 0;
  f->sio = sio;
  f->outstanding = 0;
  f->fd = fd;
  f->fin_cb = nullptr;
  f->fin_arg = nullptr;
}

void qov_sync_io_file_fini(qov_sync_io_file *f) {
  QOV_ASSERT(f->outstanding == 0);
  f->sio = nullptr;
  f->fin_cb = nullptr;
  f->fin_arg = nullptr;
  f->fd = -1;
}

int qov_sync_io_file_translate_error(int err) {
  // Maps errno values to the engine's status codes. Several errno values share one code, and any
  // value not listed here gets the fallback code.
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return 8;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
      return 33;
    case EEXIST:
      return 70;
    case ENOTDIR:
      return 24;
    case EISDIR:
      return 25;
    case ENOSPC:
    case EDQUOT:
      return 5;
  }
  return 6;
}

int qov_sync_io_file_error_of(int64_t result) {
  return result < 0 ? qov_sync_io_file_translate_error(int(-result)) : 0;
}

int qov_local_file_sync_dir(const char *path) {
  const char *slash = strrchr(path, '/');
  // For example, "a/b/c" gives "a/b", "/x" gives "/" and "x" gives ".".
  std::string dir = slash ? std::string(path, slash == path ? 1 : size_t(slash - path)) : std::string(".");
  int fd = qov_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // Returns the negative result of either the open or the fsync; the directory descriptor is
  // always closed after the fsync.
  if (fd < 0) return fd;
  int rc = qov_fsync(fd);
  qov_close(fd);
  return rc;
}

int qov_local_file_mgr_init(qov_local_file_mgr *m, qov_process *p, unsigned threads) {
  *m = {};
  int rc = 0;
  // A thread count of 0 is treated as 1.
  if (threads == 0) threads = 1;
  // Without a process, no service or job connection is created, so every op and request runs on
  // the calling thread.
  if (p) {
    rc = qov_sio_service_create(p, threads, &m->sio);
    if (rc < 0) goto out;
    rc = qov_job_conn_create(p, "qov-local-mgr-io", threads, &m->conn);
    if (rc < 0) goto out;
    rc = qov_job_conn_grow(m->conn, threads);
    if (rc < 0) goto out;
  }
  m->gio.ops = &g_local_file_mgr_ops;
  m->p = p;
  m->mode = 0600;
  m->sync_dir = qov_local_file_sync_dir;
out:
  // On any failure, fini tears down whatever was created, and gio.ops is left unset because the
  // goto skips its assignment.
  if (rc < 0) qov_local_file_mgr_fini(m);
  return rc;
}

void qov_local_file_mgr_fini(qov_local_file_mgr *m) {
  qov_sio_service_destroy(m->sio);
  qov_job_conn_destroy(m->conn);
  m->sio = nullptr;
  m->conn = nullptr;
}

qov_gio_fop *qov_local_file_op_alloc(qov_gio_fmgr *m, const char *path) {
  // A null path gives a zero-length path; the zeroed allocation still supplies its terminator.
  size_t len = path ? strlen(path) : 0;
  auto *op = static_cast<local_file_op *>(qov_calloc(1, sizeof(local_file_op) + len + 1));
  op->gio.mgr = m;
  op->path_len = len;
  if (path) memcpy(op->path, path, len + 1);
  return &op->gio;
}

// With the null members, it has no process, service or job connection, so all of its ops and its
// files' requests block on the caller.
qov_local_file_mgr g_local_file_mgr_sync_impl = {
    {&g_local_file_mgr_ops}, nullptr, nullptr, nullptr, 0600, nullptr, qov_local_file_sync_dir,
};
qov_gio_fmgr *g_local_file_mgr_sync = &g_local_file_mgr_sync_impl.gio;
