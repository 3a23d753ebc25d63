/*
 * Keeps the version in one atomic that a load replaces only after the file parses: it reads at
 * most 63 bytes, NUL-terminates them for strtol, and rejects text without digits or with values
 * out of int32 range.
 */
#include "common/tuvo_cluster_version.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>

#include "qov_io/file.h"

static std::atomic<int32_t> g_cluster_version{0};

int tuvo_load_cluster_version(const char *path) {
  int fd = qov_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  char buf[64];
  ssize_t n = qov_pread(fd, buf, sizeof(buf) - 1, 0);
  qov_close(fd);
  if (n < 0) return int(n);
  buf[n] = '\0';
  char *end;
  errno = 0;
  long v = strtol(buf, &end, 10);
  if (end == buf || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -EINVAL;
  g_cluster_version.store(int32_t(v), std::memory_order_relaxed);
  return 0;
}

int32_t tuvo_get_cluster_version(void) { return g_cluster_version.load(std::memory_order_relaxed); }
