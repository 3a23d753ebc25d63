// The demo road of the I/O platform: start an event loop with file-job
// threads, run coroutines that migrate to those threads to write and sync
// their part of a file, and show where each step ran.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qov_io/co_file.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/filejob.h"
#include "qov_io/process.h"
#include "qov_io/time.h"

namespace {

// Each writer fills its own 64 KiB slice at offset index * kChunk, so the slices never overlap;
// with all four succeeding the file ends at 262144 bytes.
constexpr int kWriters = 4;
constexpr size_t kChunk = 64 * 1024;

// State shared by every writer coroutine: the process, the temporary file's descriptor and the
// mutex that orders their printed lines.
struct demo {
  qov_process *p;
  int fd;
  qov_co_mutex print_mu;
};

struct writer {
  demo *d;
  int index;
};

std::string thread_name() {
  char name[16] = "?";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

int writer_co(void *arg) {
  auto *w = static_cast<writer *>(arg);
  demo *d = w->d;
  std::string start = thread_name();

  // Between this migration and qov_co_migrate_from_thread the write and sync run on another
  // thread, whose name is captured for the report.
  qov_co_migrate_to_thread(nullptr);
  std::string worker = thread_name();
  std::string buf(kChunk, char('a' + w->index));
  // Writer 2, for example, writes 65536 'c' bytes starting at 131072.
  ssize_t n = qov_pwrite_all(d->fd, buf.data(), buf.size(), off_t(w->index * kChunk));
  // A failed write skips the sync; rc is 0 or a negative errno, printed through strerror(-rc).
  int rc = n < 0 ? int(n) : qov_fdatasync(d->fd);
  qov_co_migrate_from_thread();

  // Holding the mutex keeps one writer's line from mixing with another's.
  qov_co_mutex_lock(&d->print_mu);
  printf("  writer %d: started on %s, wrote %zu bytes at %zu and synced on %s, back on %s: %s\n", w->index,
         start.c_str(), kChunk, w->index * kChunk, worker.c_str(), thread_name().c_str(),
         rc < 0 ? strerror(-rc) : "ok");
  qov_co_mutex_unlock(&d->print_mu);
  return rc;
}

}  // namespace

int main() {
  demo d{};
  if (qov_process_alloc_(&d.p) < 0) return 1;
  qov_process_set_file_jobs(d.p, 4);
  if (qov_process_start(d.p, "demo-evloop") < 0) return 1;
  printf("event loop \"demo-evloop\" started with 4 file-job threads\n");

  char path[] = "/tmp/tuvo-io-demo-XXXXXX";
  d.fd = mkstemp(path);
  if (d.fd < 0) return 1;

  uint64_t t0 = qov_time_mono_us();
  qov_move_to_coroutine(d.p);  // the main thread now runs on the loop's context
  qov_co_mutex_init(&d.print_mu);
  writer ws[kWriters];
  qov_co *cos[kWriters];
  for (int i = 0; i < kWriters; i++) {
    ws[i] = {&d, i};
    qov_co_create(d.p, writer_co, &ws[i], nullptr, &cos[i]);
  }
  int failed = 0;
  // Each negative join result counts as one failed writer.
  for (int i = 0; i < kWriters; i++) failed += qov_co_join(cos[i]) < 0;
  qov_co_mutex_fini(&d.print_mu);
  qov_move_from_coroutine();
  uint64_t t1 = qov_time_mono_us();

  struct stat st;
  fstat(d.fd, &st);
  printf("file %s: %lld bytes, %d writers failed, %.1f ms\n", path, (long long)st.st_size, failed,
         (t1 - t0) / 1000.0);
  close(d.fd);
  unlink(path);

  qov_process_free(d.p);
  printf("event loop stopped\n");
  return failed ? 1 : 0;
}
