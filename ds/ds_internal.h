// Helpers shared by the data server's storage units; not an interface.
#pragma once

#include <limits.h>

// " (<path>)" of a descriptor for log lines, "" when the path is unknown.
struct ds_fd_name {
  char buf[PATH_MAX + 4];
};
const char *ds_fd_suffix(int fd, ds_fd_name *name);
