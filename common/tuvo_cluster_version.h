// The process-wide cluster version: the protocol generation of the cluster,
// read from the cluster-version file ("%d\n", kept by the control plane) at
// start and on SIGHUP. 0 until the first successful load; with 0 a daemon
// rejects no request for its cluster version.
//
// Written by the loader and read by request demultiplexers, both on the
// event loop.
#pragma once

#include <stdint.h>

// Reads one decimal integer (optionally signed, leading white space
// allowed, anything after it ignored) and makes it the cluster version.
// 0 on success; -errno when the file cannot be opened or read; -EINVAL
// when it holds no number. The version stays unchanged on failure.
int tuvo_load_cluster_version(const char *path);
int32_t tuvo_get_cluster_version(void);
