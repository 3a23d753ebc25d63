// Helpers shared by the data server's storage units; not an interface.
#pragma once

#include <limits.h>

// " (<path>)" of a descriptor for log lines, "" when the path is unknown.
struct ds_fd_name {
  char buf[PATH_MAX + 4];
};
const char *ds_fd_suffix(int fd, ds_fd_name *name);

// Data directories are root's: a world-writable one would let any local
// user plant a link where the data server, running as root, opens files.
#define DS_DATA_DIR_MODE 0755

// Makes the directory `dir` (h0 or h0/h1) below "ds/data" with its parent,
// mode DS_DATA_DIR_MODE whatever the umask; an existing one is fine. 0 or
// -errno (logged). Blocks: on a file-job thread.
int ds_make_data_dir(int data_fd, const char *dir);
