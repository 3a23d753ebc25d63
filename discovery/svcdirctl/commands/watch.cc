// watch: prints the changes of the namespace as they happen.
//
// Without --full: read all records, then long polls of 10 s from their
// generation; each reply with records prints "# DIFF" and one line per
// changed record (DELETED or UPDATED) in reply order, then reads all
// records again. With --full: a watcher, and the whole table after every
// change but the initial load. --oneshot ends after the first change.
#include <errno.h>
#include <stdio.h>

#include "discovery/discov.h"
#include "discovery/discov_watcher.h"
#include "qov_io/co_sync.h"
#include "discovery/svcdirctl/svcdirctl.h"

namespace {

constexpr uint32_t kWatchWaitS = 10;

int watch_diff(svcdirctl_ctx *c, discov *d) {
  for (;;) {
    discov_svc_map *m = nullptr;
    int rc = discov_co_get_svc_map(d, &m);
    if (rc < 0) {
      svcdirctl_fail("Failed to get service map", rc);
      return SVCDIRCTL_EXIT_FAILED;
    }
    uint64_t gen = m->generation;
    discov_svc_map_put(m);
    for (;;) {
      rc = discov_co_watch_svc_map(d, gen, kWatchWaitS, &m);
      if (rc == -ETIMEDOUT) continue;
      if (rc == -ESTALE) {
        svcdirctl_fail("Too many changes to display", 0);
        return SVCDIRCTL_EXIT_OK;
      }
      if (rc < 0) {
        svcdirctl_fail("Failed to watch service map", rc);
        return SVCDIRCTL_EXIT_FAILED;
      }
      if (m->count) break;
      gen = m->generation;
      discov_svc_map_put(m);
    }
    svcdirctl_print_header(true);
    for (uint32_t i = 0; i < m->count; i++)
      svcdirctl_print_record(&m->records[i], m->records[i].deleted ? "DELETED\t" : "UPDATED\t");
    fflush(stdout);
    discov_svc_map_put(m);
    if (c->o->oneshot) return SVCDIRCTL_EXIT_OK;
  }
}

struct full_watch {
  dsc_co_watcher *w = nullptr;
  bool oneshot = false;
  unsigned calls = 0;
  qov_co_event done{};
};

// The first call is the initial map: nothing to show.
void on_change(void *arg) {
  auto *f = static_cast<full_watch *>(arg);
  if (f->calls++ == 0 || (f->oneshot && f->calls > 2)) return;
  discov_svc_map *m = discov_get_curr_svc_map(f->w);
  if (m) {
    svcdirctl_print_table(m);
    discov_svc_map_put(m);
  }
  if (f->oneshot) qov_co_event_set(&f->done);
}

int watch_full(svcdirctl_ctx *c, discov *d) {
  full_watch f;
  f.oneshot = c->o->oneshot;
  qov_co_event_init(&f.done);
  int rc = discov_co_start_watching(d, on_change, &f, &f.w);
  if (rc < 0) {
    qov_co_event_fini(&f.done);
    svcdirctl_fail("Failed to start watching", rc);
    return SVCDIRCTL_EXIT_FAILED;
  }
  qov_co_event_wait(&f.done);  // without --oneshot: until the tool is killed
  discov_co_stop_watching(f.w);
  qov_co_event_fini(&f.done);
  return SVCDIRCTL_EXIT_OK;
}

}  // namespace

int svcdirctl_cmd_watch(svcdirctl_ctx *c) {
  discov *d;
  if (svcdirctl_get_discov(c, &d) < 0) return SVCDIRCTL_EXIT_FAILED;
  return c->o->full ? watch_full(c, d) : watch_diff(c, d);
}
