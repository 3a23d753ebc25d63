// Parallel directory scan (see tuvo_find_files.h).
#include "common/tuvo_find_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qov_io/assert.h"
#include "qov_io/file.h"
#include "qov_io/log.h"

#define TUVO_SCAN_PATH_MAX 4095
#define TUVO_SCAN_MAX_THREADS 16

namespace {

// An open directory that queued children still need to open theirs.
struct scan_dir {
  int fd;
  uint32_t refs;  // guarded by scan::mu: the reader + one per queued child
};

// A directory waiting in the queue.
struct scan_item {
  scan_dir *parent;  // NULL for the root
  std::string path;  // "<parent path>/<name>", or the root path
  size_t name_off;   // where the name starts in path
};

struct scan {
  // Immutable while the workers run.
  tuvo_find_files_cb cb;
  void *ctx;

  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;  // new work, end of work, stop
  // Guarded by mu.
  std::vector<scan_item> queue;
  uint32_t busy = 0;  // workers holding a directory
  int first_err = 0;
  bool stop = false;
};

struct scan_worker {
  scan *s;
  uint32_t index;
  pthread_t thread;
};

// Per directory being read.
struct dir_walk {
  scan_worker *w;
  scan_dir *dir;
  const std::string *path;
  int cb_err;  // the callback's error, told apart from a read error
};

void scan_dir_unref(scan *s, scan_dir *d) {
  pthread_mutex_lock(&s->mu);
  bool last = --d->refs == 0;
  pthread_mutex_unlock(&s->mu);
  if (!last) return;
  int rc = qov_close(d->fd);
  QOV_ASSERT(rc == 0);
  delete d;
}

int map_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return TUVO_FILE_TYPE_REG;
    case DT_DIR:
      return TUVO_FILE_TYPE_DIR;
    case DT_LNK:
      return TUVO_FILE_TYPE_LNK;
    default:
      return TUVO_FILE_TYPE_OTHER;
  }
}

int walk_entry(void *arg, const char *name, uint64_t ino, unsigned char d_type) {
  dir_walk *dw = (dir_walk *)arg;
  scan *s = dw->w->s;
  int type = map_type(d_type);
  int rc = s->cb(name, type, ino, dw->path->c_str(), dw->dir->fd, s->ctx, dw->w->index);
  if (rc < 0) {
    dw->cb_err = rc;
    return rc;
  }
  if (type != TUVO_FILE_TYPE_DIR) return 0;
  size_t len = dw->path->size() + 1 + strlen(name);
  if (len > TUVO_SCAN_PATH_MAX) {
    qov_log(QOV_LOG_ERROR, "Path too long: %s/%s", dw->path->c_str(), name);
    return 0;
  }
  scan_item it{dw->dir, *dw->path + "/" + name, dw->path->size() + 1};
  pthread_mutex_lock(&s->mu);
  dw->dir->refs++;
  s->queue.push_back(std::move(it));
  pthread_cond_signal(&s->cond);
  pthread_mutex_unlock(&s->mu);
  return 0;
}

// Opens and reads one queued directory. 0 or the error that ends the scan.
int scan_one(scan_worker *w, scan_item &it) {
  int fd;
  if (it.parent) {
    fd = qov_openat(it.parent->fd, it.path.c_str() + it.name_off,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    scan_dir_unref(w->s, it.parent);
  } else {
    fd = qov_open(it.path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  }
  if (fd < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open directory %s: %s (errno %d)", it.path.c_str(),
            strerror(-fd), -fd);
    return fd;
  }
  scan_dir *dir = new scan_dir{fd, 1};
  dir_walk dw{w, dir, &it.path, 0};
  int rc = qov_dir_iterate(fd, walk_entry, &dw);
  if (rc < 0 && dw.cb_err == 0)
    qov_log(QOV_LOG_ERROR, "Failed to read directory %s: %s (errno %d)", it.path.c_str(),
            strerror(-rc), -rc);
  scan_dir_unref(w->s, dir);
  return rc;
}

void *scan_worker_main(void *arg) {
  scan_worker *w = (scan_worker *)arg;
  scan *s = w->s;
  pthread_mutex_lock(&s->mu);
  for (;;) {
    if (s->stop) break;
    if (s->queue.empty()) {
      if (s->busy == 0) break;
      pthread_cond_wait(&s->cond, &s->mu);
      continue;
    }
    // Newest first: the tree is walked depth first, which keeps few parent
    // descriptors open (they stay open while children wait in the queue).
    scan_item it = std::move(s->queue.back());
    s->queue.pop_back();
    s->busy++;
    pthread_mutex_unlock(&s->mu);
    int rc = scan_one(w, it);
    pthread_mutex_lock(&s->mu);
    s->busy--;
    if (rc < 0) {
      if (s->first_err == 0) s->first_err = rc;
      s->stop = true;
      break;
    }
  }
  // Whoever ends wakes the rest: either the scan is over or it stops.
  pthread_cond_broadcast(&s->cond);
  pthread_mutex_unlock(&s->mu);
  return NULL;
}

}  // namespace

int tuvo_find_files(const char *root, uint32_t nthreads, tuvo_find_files_cb cb, void *ctx) {
  if (nthreads < 1) return 0;
  QOV_ASSERT(strlen(root) <= TUVO_SCAN_PATH_MAX);
  scan s;
  s.cb = cb;
  s.ctx = ctx;
  s.queue.push_back(scan_item{NULL, root, 0});
  std::vector<scan_worker> workers(nthreads);

  int create_err = 0;
  uint32_t started = 0;
  for (; started < nthreads; started++) {
    scan_worker *w = &workers[started];
    w->s = &s;
    w->index = started;
    int err = pthread_create(&w->thread, NULL, scan_worker_main, w);
    if (err) {
      create_err = -err;
      pthread_mutex_lock(&s.mu);
      s.stop = true;
      pthread_cond_broadcast(&s.cond);
      pthread_mutex_unlock(&s.mu);
      break;
    }
  }
  int join_err = 0;
  for (uint32_t i = 0; i < started; i++) {
    int err = pthread_join(workers[i].thread, NULL);
    if (err && join_err == 0) join_err = -err;
  }
  // A stopped scan leaves directories queued: release their parents.
  for (scan_item &it : s.queue)
    if (it.parent) scan_dir_unref(&s, it.parent);
  pthread_cond_destroy(&s.cond);
  pthread_mutex_destroy(&s.mu);
  if (create_err) return create_err;
  if (join_err) return join_err;
  return s.first_err;
}

uint32_t tuvo_get_recommended_fs_scan_nthreads(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  return n > TUVO_SCAN_MAX_THREADS ? TUVO_SCAN_MAX_THREADS : (uint32_t)n;
}
