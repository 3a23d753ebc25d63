// The synchronous-I/O service. Each request goes to the thread chosen by
// its descriptor, so the requests of one file run in submission order (S1)
// while different files proceed in parallel.
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "qov_io/assert.h"
#include "qov_io/file.h"
#include "qov_io/sio.h"

using namespace qov_internal;

namespace {

// Most completions one post carries (S2).
constexpr size_t kMaxBatch = 8;

struct sio_lane {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<qov_sio_req *> queue;  // guarded by mu
  bool stopping = false;           // guarded by mu
  std::thread thread;
};

int64_t sio_write(qov_sio_req *r) {
  if (!(r->code & QOV_SIO_MOD_DSYNC)) return qov_pwrite_all(r->fd, r->buf, r->len, off_t(r->off));
  // A durable write: loop like pwrite_all, each piece with RWF_DSYNC.
  uint64_t done = 0;
  while (done < r->len) {
    iovec iov{static_cast<char *>(r->buf) + done, size_t(r->len - done)};
    ssize_t n = pwritev2(r->fd, &iov, 1, off_t(r->off + done), RWF_DSYNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += uint64_t(n);
  }
  return int64_t(done);
}

int64_t sio_run(qov_sio_req *r) {
  switch (r->code & ~QOV_SIO_MODIFIERS) {
    case QOV_SIO_READ:
      if (r->code & QOV_SIO_MOD_FULL) return qov_pread_all(r->fd, r->buf, r->len, off_t(r->off));
      return qov_pread(r->fd, r->buf, r->len, off_t(r->off));
    case QOV_SIO_WRITE:
      return sio_write(r);
    case QOV_SIO_FSYNC:
      return qov_fsync(r->fd);
    case QOV_SIO_FDATASYNC:
      return qov_fdatasync(r->fd);
    case QOV_SIO_TRUNCATE:
      return qov_ftruncate(r->fd, off_t(r->off));
    case QOV_SIO_RANGE_FLUSH:
      if (sync_file_range(r->fd, off_t(r->off), off_t(r->len),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) < 0)
        return -errno;
      return 0;
  }
  return -EINVAL;
}

// A request counts in the process's `inflight` from its submit until its
// completion has run on the loop (process.h, D2).
void sio_complete(qov_process *p, qov_sio_req *r) {
  r->complete(r);
  p->inflight--;
}

void sio_complete_batch(qov_process *p, std::vector<qov_sio_req *> *done) {
  std::unique_ptr<std::vector<qov_sio_req *>> batch(done);
  for (qov_sio_req *r : *batch) sio_complete(p, r);
}

bool sio_code_known(uint32_t code) {
  switch (code & ~QOV_SIO_MODIFIERS) {
    case QOV_SIO_READ:
    case QOV_SIO_WRITE:
    case QOV_SIO_FSYNC:
    case QOV_SIO_FDATASYNC:
    case QOV_SIO_TRUNCATE:
    case QOV_SIO_RANGE_FLUSH:
      return true;
  }
  return false;
}

}  // namespace

struct qov_sio_service {
  qov_process *p;
  std::vector<std::unique_ptr<sio_lane>> lanes;
};

namespace {

void lane_main(qov_sio_service *s, sio_lane *lane, unsigned index) {
  block_async_signals();
  set_thread_name(("sync-io-" + std::to_string(index)).c_str());
  tls_set_process(s->p);
  std::vector<qov_sio_req *> done;  // finished, completions not yet posted
  std::unique_lock lk(lane->mu);
  for (;;) {
    lane->cv.wait(lk, [lane] { return lane->stopping || !lane->queue.empty(); });
    if (lane->queue.empty()) return;
    qov_sio_req *r = lane->queue.front();
    lane->queue.pop_front();
    lk.unlock();
    r->result = sio_run(r);
    done.push_back(r);
    lk.lock();
    // (S2): held back only for the next request on the same descriptor
    // (a write and the sync behind it), and never for long.
    if (!lane->queue.empty() && lane->queue.front()->fd == r->fd && done.size() < kMaxBatch) continue;
    lk.unlock();
    // A single completion (the usual case) goes without an allocation. The
    // loop drains while the requests count in `inflight`: it takes them.
    qov_process *p = s->p;
    bool posted;
    if (done.size() == 1) {
      posted = loop_post(p, [p, r] { sio_complete(p, r); });
    } else {
      auto *batch = new std::vector<qov_sio_req *>(std::move(done));
      posted = loop_post(p, [p, batch] { sio_complete_batch(p, batch); });
    }
    QOV_ASSERT(posted);
    done.clear();
    lk.lock();
  }
}

}  // namespace

int qov_sio_service_create(qov_process *p, unsigned nthreads, qov_sio_service **out) {
  if (nthreads == 0) return -EINVAL;
  auto s = std::make_unique<qov_sio_service>();
  s->p = p;
  try {
    for (unsigned i = 0; i < nthreads; i++) {
      s->lanes.push_back(std::make_unique<sio_lane>());
      sio_lane *lane = s->lanes.back().get();
      lane->thread = std::thread(lane_main, s.get(), lane, i);
    }
  } catch (const std::system_error &e) {
    qov_sio_service_destroy(s.release());
    return -e.code().value();
  }
  *out = s.release();
  return 0;
}

void qov_sio_service_destroy(qov_sio_service *s) {
  if (!s) return;
  for (auto &lane : s->lanes) {
    {
      std::lock_guard lk(lane->mu);
      lane->stopping = true;
    }
    lane->cv.notify_all();
  }
  for (auto &lane : s->lanes)
    if (lane->thread.joinable()) lane->thread.join();
  delete s;
}

int qov_sio_submit(qov_sio_service *s, qov_sio_req *r) {
  if (!r->complete || !sio_code_known(r->code)) return -EINVAL;
  qov_process *p = s->p;
  if (outside_work_refused(p) || !inflight_enter(p)) return -ESHUTDOWN;  // (D1, D5)
  sio_lane *lane = s->lanes[size_t(r->fd) % s->lanes.size()].get();
  {
    std::lock_guard lk(lane->mu);
    if (lane->stopping) {
      inflight_cancel(p);
      return -ESHUTDOWN;
    }
    lane->queue.push_back(r);
  }
  lane->cv.notify_one();
  return 0;
}
