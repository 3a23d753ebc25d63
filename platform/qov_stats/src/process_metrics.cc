// The standard process metrics, read from /proc at every collection.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Reads a small /proc file whole; false when it cannot be read.
bool read_small(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

// Fields of /proc/self/stat after the command name, which may hold spaces
// and parentheses itself: the text after the last ')' starts at field 3
// (state). utime and stime are fields 14 and 15, starttime field 22.
bool read_stat(unsigned long long *utime, unsigned long long *stime,
               unsigned long long *starttime) {
  char buf[1024];
  if (!read_small("/proc/self/stat", buf, sizeof buf)) return false;
  const char *p = strrchr(buf, ')');
  if (!p) return false;
  return sscanf(p + 1,
                " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d "
                "%llu",
                utime, stime, starttime) == 3;
}

// Boot time in seconds since the epoch ("btime" of /proc/stat).
bool read_btime(unsigned long long *btime) {
  FILE *f = fopen("/proc/stat", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "btime %llu", btime) == 1;
  fclose(f);
  return found;
}

int count_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

int qov_stats_enable_process_metrics(qov_stats_registry *reg) {
  qov_stats_core *core = reg->core.get();
  {
    std::lock_guard<std::mutex> g(core->mu);
    if (core->proc_cpu) return 0;
  }
  struct builtin {
    bool counter;
    const char *name, *help;
    qov_stats_child **slot;
  } builtins[] = {
      {true, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       &core->proc_cpu},
      {false, "process_resident_memory_bytes", "Resident memory size in bytes.", &core->proc_rss},
      {false, "process_open_fds", "Number of open file descriptors.", &core->proc_fds},
      {false, "process_start_time_seconds",
       "Start time of the process since unix epoch in seconds.", &core->proc_start},
  };
  qov_stats_metric *made[4] = {};
  qov_stats_child *children[4] = {};
  int rc = 0;
  for (size_t i = 0; i < 4; i++) {
    const builtin &s = builtins[i];
    rc = s.counter ? qov_stats_counter_create(reg, s.name, s.help, nullptr, 0, &made[i])
                   : qov_stats_gauge_create(reg, s.name, s.help, nullptr, 0, &made[i]);
    if (rc == 0) rc = qov_stats_metric_child(made[i], nullptr, 0, &children[i]);
    if (rc < 0) goto out;
  }
  {
    std::lock_guard<std::mutex> g(core->mu);
    for (size_t i = 0; i < 4; i++) *builtins[i].slot = children[i];
  }
  qov_stats_refresh_process_metrics(core);
out:
  if (rc < 0)
    for (qov_stats_metric *m : made) qov_stats_metric_destroy(m);
  return rc;
}

void qov_stats_refresh_process_metrics(qov_stats_core *core) {
  qov_stats_child *cpu, *rss, *fds, *start;
  {
    std::lock_guard<std::mutex> g(core->mu);
    if (!core->proc_cpu) return;
    cpu = core->proc_cpu;
    rss = core->proc_rss;
    fds = core->proc_fds;
    start = core->proc_start;
  }
  // Values that cannot be read keep their last value.
  long tick = sysconf(_SC_CLK_TCK);
  unsigned long long ut, st, t0, btime;
  if (tick > 0 && read_stat(&ut, &st, &t0)) {
    // A counter is set here, not added to: the kernel keeps the total.
    cpu->value.store(double(ut + st) / double(tick), std::memory_order_relaxed);
    if (read_btime(&btime))
      start->value.store(double(btime) + double(t0) / double(tick), std::memory_order_relaxed);
  }
  char buf[256];
  unsigned long long size_pages, rss_pages;
  if (read_small("/proc/self/statm", buf, sizeof buf) &&
      sscanf(buf, "%llu %llu", &size_pages, &rss_pages) == 2)
    rss->value.store(double(rss_pages) * double(sysconf(_SC_PAGESIZE)),
                     std::memory_order_relaxed);
  int n = count_fds();
  if (n >= 0) fds->value.store(n, std::memory_order_relaxed);
}
