// The host-id file: one hexadecimal number naming this host in the cluster.
#pragma once

#include <stdint.h>

// Reads the host id from `path`: optional white space, an optional "0x",
// 1 to 16 hexadecimal digits, optional white space (a trailing newline).
// 0 with *id set; -errno when the file cannot be read; -EINVAL when it holds
// anything else (*id untouched on error). A zero id is returned as read; the
// caller decides whether 0 is acceptable.
int qov_load_host_id(const char *path, uint64_t *id);
// The same number as text (a command-line value): an optional "0x", then 1
// to 16 hexadecimal digits, nothing else. 0 with *id set, or -EINVAL.
int qov_parse_host_id(const char *text, uint64_t *id);
