#include "ds/ds_internal.h"

#include <string.h>

#include "common/tuvo_utils.h"

const char *ds_fd_suffix(int fd, ds_fd_name *name) {
  char path[PATH_MAX];
  tuvo_fmt_fd_path(path, sizeof(path), fd);
  // tuvo_fmt_fd_path() reports a path it cannot find as "<Error ...>".
  if (path[0] != '/') return "";
  size_t n = strlen(path);
  memcpy(name->buf, " (", 2);
  memcpy(name->buf + 2, path, n);
  memcpy(name->buf + 2 + n, ")", 2);
  return name->buf;
}
