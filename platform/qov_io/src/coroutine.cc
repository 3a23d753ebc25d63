// Stackful coroutines: fibers on pooled guard-paged stacks, migration to
// file-job threads, and foreign threads entering the loop's context.
//
// Fibers are Boost.Context's fcontext: make_fcontext sets a stack up
// without running anything, so a coroutine may be made on any thread and
// first run on the loop; every jump is announced to the sanitizer.
//
// Switching. A fiber runs on the thread that resumed it (the loop thread,
// or a file-job thread while migrated) and switches back to that thread's
// scheduler context whenever it waits; `caller` holds that context while
// the fiber runs. What the scheduler does next depends on `state`, set by
// the fiber just before it switched out:
//   CO_SUSPENDED    nothing: whoever wakes it calls co_schedule;
//   CO_MIGRATE_OUT  queue it on the target job connection;
//   CO_MIGRATE_BACK post it to the loop;
//   CO_DONE         wake the joiner, or free it when detached.
//
// Foreign threads. A thread that enters with qov_move_to_coroutine owns the
// loop while the loop thread is parked in a "handover" job; when the
// foreign coroutine waits it ends the handover, and co_schedule posts a new
// one that parks the loop again and lets the thread go on.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "internal.h"
#include "qov_io/assert.h"
#include "qov_io/cctx.h"
#include "qov_io/filejob.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QOV_ASAN 1
#endif

namespace fctx = boost::context::detail;
using namespace qov_internal;

namespace {

enum co_state { CO_RUNNING, CO_SUSPENDED, CO_MIGRATE_OUT, CO_MIGRATE_BACK, CO_DONE };

// A foreign thread's side of the loop handover; shared with the handover
// jobs so that a job finishing its wait never touches freed memory.
struct handover {
  std::mutex mu;
  std::condition_variable cv;
  bool thread_owns_loop = false;  // set by the loop, cleared by the thread
};

}  // namespace

struct qov_co {
  qov_process *p;
  qov_co_fn fn;
  void *arg;
  int result = 0;
  qov_cctx *cctx = nullptr;
  bool detached = false;
  bool migrated = false;  // off the loop: on a job thread, or a foreign thread that released it
  int state = CO_RUNNING;
  qov_job_conn *target = nullptr;
  int migrate_rc = 0;  // of the last migration to a thread
  qov_co_waitlist joiners{};

  // Fibers.
  fctx::fcontext_t ctx = nullptr;     // the suspended coroutine
  fctx::fcontext_t caller = nullptr;  // while it runs: the context that resumed it
  void *stack_bottom = nullptr;
  size_t stack_size = 0;
  const void *caller_bottom = nullptr;
  size_t caller_size = 0;
  void *fake_stack = nullptr;

  // Foreign threads.
  std::shared_ptr<handover> ho;
  // One entry per qov_move_to_coroutine made while already a coroutine:
  // true when it moved a migrated coroutine back to the loop, so that the
  // matching qov_move_from_coroutine migrates it out again.
  std::vector<bool> reentries;
  qov_process *prev_process = nullptr;  // the thread's own, restored on leaving
};

// ---- Sanitizer fiber hooks ----------------------------------------------------

namespace {

inline void asan_start(void **fake, const void *bottom, size_t size) {
#ifdef QOV_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}

inline void asan_finish(void *fake, const void **bottom, size_t *size) {
#ifdef QOV_ASAN
  __sanitizer_finish_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}

// ---- Stack pool -----------------------------------------------------------------
// Stacks are mmap'ed with a PROT_NONE guard page below them and kept for
// reuse: creating a coroutine then costs no system call.

#ifdef QOV_ASAN
constexpr size_t kStackSize = 1024 * 1024;  // instrumented frames are larger
#else
constexpr size_t kStackSize = 256 * 1024;
#endif
constexpr size_t kPoolMax = 1024;

struct stack_pool {
  std::mutex mu;
  std::vector<void *> free;  // usable bottoms (just above the guard page)
} g_stacks;

size_t page_size() {
  static const size_t ps = size_t(sysconf(_SC_PAGESIZE));
  return ps;
}

void *stack_get() {
  {
    std::lock_guard lk(g_stacks.mu);
    if (!g_stacks.free.empty()) {
      void *b = g_stacks.free.back();
      g_stacks.free.pop_back();
      return b;
    }
  }
  size_t guard = page_size();
  void *m = mmap(nullptr, kStackSize + guard, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (mprotect(m, guard, PROT_NONE) != 0) {
    munmap(m, kStackSize + guard);
    return nullptr;
  }
  return static_cast<char *>(m) + guard;
}

void stack_put(void *bottom) {
#ifdef QOV_ASAN
  // Frames that never returned leave poisoned shadow behind.
  ASAN_UNPOISON_MEMORY_REGION(bottom, kStackSize);
#endif
  {
    std::lock_guard lk(g_stacks.mu);
    if (g_stacks.free.size() < kPoolMax) {
      g_stacks.free.push_back(bottom);
      return;
    }
  }
  munmap(static_cast<char *>(bottom) - page_size(), kStackSize + page_size());
}

// ---- Switching ------------------------------------------------------------------

void co_free(qov_co *co) {
  if (co->cctx) qov_cctx_put(co->cctx);
  co->p->co_count--;
  delete co;
}

void co_finished(qov_co *co) {
  if (co->detached) {
    co_free(co);
    return;
  }
  co->state = CO_DONE;
  while (co->joiners.head) waiter_wake(co->joiners.head, 0);
}

void co_resume_job(void *arg);

// Hands a coroutine that asked to migrate to its job connection. Migrated,
// it counts as work in flight until it is back on the loop (D2). -ESHUTDOWN
// once the loop has ended or the connection stops: it then stays here.
int migrate_out(qov_co *co) {
  qov_process *p = co->p;
  if (!inflight_enter(p)) return -ESHUTDOWN;
  co->migrated = true;
  int rc = job_conn_submit_co(co->target, co);
  if (rc < 0) {
    co->migrated = false;
    inflight_cancel(p);
  }
  return rc;
}

// Back on the loop from a job thread.
void co_return_job(qov_co *co) {
  co->p->inflight--;
  co_resume_job(co);
}

// Runs the fiber until it switches out, on the calling thread, then acts
// on the state it left. `co` must not be touched once handed on.
void fiber_resume(qov_co *co) {
  for (;;) {
    qov_co *prev = tls_co();
    tls_set_co(co);
    void *fake = nullptr;
    asan_start(&fake, co->stack_bottom, co->stack_size);
    fctx::transfer_t t = fctx::jump_fcontext(co->ctx, co);
    asan_finish(fake, nullptr, nullptr);
    co->ctx = t.fctx;
    tls_set_co(prev);

    switch (co->state) {
      case CO_SUSPENDED:
        return;
      case CO_MIGRATE_OUT:
        co->migrate_rc = migrate_out(co);
        if (co->migrate_rc == 0) return;
        continue;  // refused: it goes on here, where it was
      case CO_MIGRATE_BACK: {
        co->migrated = false;
        // The loop drains while the coroutine counts in `inflight`, so it
        // is still there to take it.
        bool posted = loop_post(co->p, [co] { co_return_job(co); });
        QOV_ASSERT(posted);
        return;
      }
      case CO_DONE:
        // Off its stack for good: the stack can go back to the pool.
        stack_put(co->stack_bottom);
        co->stack_bottom = nullptr;
        co_finished(co);
        return;
      default:
        QOV_BUG();
    }
  }
}

void co_resume_job(void *arg) {
  auto *co = static_cast<qov_co *>(arg);
  QOV_ASSERT(!co->migrated);
  fiber_resume(co);
}

void runq_run(qov_process *p) {
  for (int i = 0; i < 128 && !p->runq.empty(); i++) {
    qov_co *co = p->runq.front();
    p->runq.pop_front();
    co_resume_job(co);
  }
}

// Resumes the runnable fibers in order, a bounded batch at a time so that
// posted jobs and I/O are not starved.
void runq_drain(void *arg);

// Posts the drain of the run queue; false once the loop has ended, when
// what is queued stays there (D4).
bool runq_post(qov_process *p) {
  p->drain_posted = loop_post(p, [p] { runq_drain(p); });
  return p->drain_posted;
}

void runq_drain(void *arg) {
  auto *p = static_cast<qov_process *>(arg);
  runq_run(p);
  if (p->runq.empty())
    p->drain_posted = false;
  else
    runq_post(p);
}

// Inside the fiber: switch back to the context that resumed it.
void fiber_switch_out(qov_co *co, int state) {
  co->state = state;
  asan_start(&co->fake_stack, co->caller_bottom, co->caller_size);
  fctx::transfer_t t = fctx::jump_fcontext(co->caller, nullptr);
  asan_finish(co->fake_stack, &co->caller_bottom, &co->caller_size);
  co->caller = t.fctx;
  co->state = CO_RUNNING;
}

void fiber_body(qov_co *co) {
  co->result = co->fn(co->arg);
  if (co->migrated) qov_co_migrate_from_thread();
  co->state = CO_DONE;
}

// First frame of every fiber. It keeps no locals for the sanitizer to put
// on a fake stack: it never returns, it jumps away for good once the body
// is done, and the scheduler then frees its stack.
__attribute__((no_sanitize_address)) void fiber_entry(fctx::transfer_t t) {
  auto *co = static_cast<qov_co *>(t.data);
  co->caller = t.fctx;
  asan_finish(nullptr, &co->caller_bottom, &co->caller_size);
  fiber_body(co);
  asan_start(nullptr, co->caller_bottom, co->caller_size);
  fctx::jump_fcontext(co->caller, nullptr);
  __builtin_unreachable();
}

// ---- Foreign threads --------------------------------------------------------------

// Loop side: park the loop thread while the foreign thread runs.
void handover_job(void *arg) {
  auto *ref = static_cast<std::shared_ptr<handover> *>(arg);
  std::shared_ptr<handover> ho = std::move(*ref);
  delete ref;
  std::unique_lock lk(ho->mu);
  ho->thread_owns_loop = true;
  ho->cv.notify_all();
  ho->cv.wait(lk, [&] { return !ho->thread_owns_loop; });
}

// Asks the loop for a handover. -ESHUTDOWN once the loop has ended (the
// foreign thread then never gets it).
int foreign_acquire(qov_co *co) {
  auto *ref = new std::shared_ptr<handover>(co->ho);
  {
    std::lock_guard lk(co->ho->mu);
    co->ho->thread_owns_loop = false;
  }
  if (loop_post(co->p, [ref] { handover_job(ref); })) return 0;
  delete ref;
  return -ESHUTDOWN;
}

void foreign_wait_for_loop(qov_co *co) {
  std::unique_lock lk(co->ho->mu);
  co->ho->cv.wait(lk, [&] { return co->ho->thread_owns_loop; });
}

void foreign_release(qov_co *co) {
  std::lock_guard lk(co->ho->mu);
  co->ho->thread_owns_loop = false;
  co->ho->cv.notify_all();
}

}  // namespace

// ---- Scheduling (internal interface) -----------------------------------------------

namespace qov_internal {

void co_schedule(qov_co *co) {
  qov_process *p = co->p;
  if (co->ho) {
    // With the loop gone there is nobody to hand over from: the thread
    // goes on by itself, owning what the loop owned (process.h).
    if (foreign_acquire(co) < 0) {
      std::lock_guard lk(co->ho->mu);
      co->ho->thread_owns_loop = true;
      co->ho->cv.notify_all();
    }
  } else if (qov_process_on_loop_thread(p)) {
    p->runq.push_back(co);
    if (!p->drain_posted) runq_post(p);
  } else {
    // Refused only once the loop has ended: the coroutine is then never
    // resumed (D4).
    loop_post(p, [co] { co_resume_job(co); });
  }
}

void co_suspend() {
  qov_co *co = tls_co();
  QOV_ASSERT(co && !co->migrated);
  if (co->ho) {
    foreign_release(co);
    foreign_wait_for_loop(co);
  } else {
    fiber_switch_out(co, CO_SUSPENDED);
  }
}

void co_run_on_job_thread(qov_co *co) {
  QOV_ASSERT(co->migrated);
  fiber_resume(co);
}

}  // namespace qov_internal

// ---- Public interface -----------------------------------------------------------------

namespace {

int co_make(qov_process *p, qov_co_fn fn, void *arg, qov_cctx *ctx, bool detached, qov_co **out) {
  if (outside_work_refused(p)) return -ESHUTDOWN;
  auto *co = new (std::nothrow) qov_co;
  if (!co) return -ENOMEM;
  co->p = p;
  co->fn = fn;
  co->arg = arg;
  co->detached = detached;
  if (!ctx) ctx = qov_co_cctx();
  if (ctx) {
    qov_cctx_get(ctx);
    co->cctx = ctx;
  }
  void *bottom = stack_get();
  if (!bottom) {
    if (co->cctx) qov_cctx_put(co->cctx);
    delete co;
    return -ENOMEM;
  }
  co->stack_bottom = bottom;
  co->stack_size = kStackSize;
  co->ctx = fctx::make_fcontext(static_cast<char *>(bottom) + kStackSize, kStackSize, fiber_entry);
  p->co_count++;
  if (out) *out = co;
  if (!loop_post(p, [co] { co_resume_job(co); })) {
    // The fiber never ran: its stack holds nothing.
    stack_put(co->stack_bottom);
    if (out) *out = nullptr;
    co_free(co);
    return -ESHUTDOWN;
  }
  return 0;
}

}  // namespace

int qov_co_create(qov_process *p, qov_co_fn fn, void *arg, qov_cctx *ctx, qov_co **out) {
  return co_make(p, fn, arg, ctx, false, out);
}

int qov_co_spawn(qov_process *p, qov_co_fn fn, void *arg, qov_cctx *ctx) {
  return co_make(p, fn, arg, ctx, true, nullptr);
}

int qov_co_join(qov_co *co) {
  QOV_ASSERT(!co->detached && qov_in_coroutine());
  // co_finished sets CO_DONE on the loop after the fiber's last switch, so
  // its stack is gone by the time the joiner sees it.
  while (co->state != CO_DONE) co_wait(&co->joiners, nullptr, false, nullptr);
  int result = co->result;
  co_free(co);
  return result;
}

void qov_co_yield(void) {
  qov_co *co = tls_co();
  QOV_ASSERT(co && !co->migrated);
  co_schedule(co);
  co_suspend();
}

qov_co *qov_co_self(void) { return tls_co(); }

bool qov_in_coroutine(void) {
  qov_co *co = tls_co();
  return co && !co->migrated;
}

qov_cctx *qov_co_cctx(void) {
  qov_co *co = tls_co();
  return co ? co->cctx : nullptr;
}

int qov_co_migrate_to_thread(qov_job_conn *conn) {
  qov_co *co = tls_co();
  if (!co || co->migrated) return 0;
  if (co->ho) {
    // A foreign thread is a thread of its own: it lets the loop go on.
    co->migrated = true;
    foreign_release(co);
    return 0;
  }
  co->target = conn ? conn : qov_process_job_conn(co->p);
  QOV_ASSERT(co->target);
  fiber_switch_out(co, CO_MIGRATE_OUT);
  return co->migrate_rc;
}

int qov_co_migrate_from_thread(void) {
  qov_co *co = tls_co();
  if (!co || !co->migrated) return 0;
  if (co->ho) {
    int rc = foreign_acquire(co);
    if (rc < 0) return rc;
    foreign_wait_for_loop(co);
    co->migrated = false;
    return 0;
  }
  fiber_switch_out(co, CO_MIGRATE_BACK);
  return 0;
}

int qov_move_to_coroutine(qov_process *p) {
  qov_co *cur = tls_co();
  if (cur) {
    QOV_ASSERT(cur->p == p);
    bool migrated = cur->migrated;
    if (migrated) qov_co_migrate_from_thread();
    cur->reentries.push_back(migrated);
    return 0;
  }
  if (qov_process_on_loop_thread(p)) return 0;
  if (p->terminated) return -ESHUTDOWN;  // (D1)
  auto *co = new (std::nothrow) qov_co;
  if (!co) return -ENOMEM;
  co->p = p;
  co->ho = std::make_shared<handover>();
  co->prev_process = tls_process();
  int rc = foreign_acquire(co);
  if (rc < 0) {
    delete co;
    return rc;
  }
  p->co_count++;
  tls_set_process(p);
  tls_set_co(co);
  foreign_wait_for_loop(co);
  return 0;
}

void qov_move_from_coroutine(void) {
  qov_co *co = tls_co();
  if (!co) return;  // on the loop thread: entering was a no-op
  if (!co->reentries.empty()) {
    bool migrated = co->reentries.back();
    co->reentries.pop_back();
    if (migrated) qov_co_migrate_to_thread(co->target);
    return;
  }
  if (!co->ho) return;
  if (!co->migrated) foreign_release(co);
  tls_set_co(nullptr);
  tls_set_process(co->prev_process);
  co_free(co);
}

size_t qov_co_count(const qov_process *p) { return p->co_count; }

namespace qov_internal {

bool in_loop_context(qov_process *p) {
  if (qov_process_on_loop_thread(p)) return true;
  qov_co *co = tls_co();
  return co && co->p == p && !co->migrated;
}

}  // namespace qov_internal

void qov_co_run_ready(void) {
  qov_process *p = tls_process();
  // Only the loop thread's own main context: a coroutine, or a foreign
  // thread that holds the loop, must not run others inside itself.
  if (!p || tls_co() || !qov_process_on_loop_thread(p)) return;
  runq_run(p);
}
