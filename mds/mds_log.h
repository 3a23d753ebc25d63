// Log helpers of the metadata server.
//
// Lines that name an open object read "fd=<n> (<path>)": MDS_FD_FMT in the
// format and MDS_FD_ARGS(fd, buf) as its arguments, with `buf` a char
// array of the caller's (MDS_FD_PATH_BUF bytes) that holds the path. The
// path costs a readlink of /proc: build it only for a line that will be
// written (QOV_LOG_ENABLED).
#pragma once

#include "common/tuvo_utils.h"
#include "qov_io/log.h"

#define MDS_FD_PATH_BUF 4096
#define MDS_FD_FMT "fd=%d%s%s%s"
#define MDS_FD_ARGS(fd, buf) (fd), " (", tuvo_fmt_fd_path((buf), sizeof(buf), (fd)), ")"
