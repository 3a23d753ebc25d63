// The lock-server resolver: where the lock server of each file system
// runs, from the service records of the namespace "tuvo/ls".
//
// A record enters the map when its service name is "ls", its first tag
// that begins with "fsid:" holds a hexadecimal u64 and its address and port
// make an IPv4 address. The map is keyed by file-system id; when two
// records carry one id, the first is kept and the other is logged and
// skipped. The map is rebuilt from scratch on every change of the records
// and swapped in under the mutex; lookups copy what they return.
//
// Threads: create and destroy outside the loop (they enter it to start and
// stop the watch); the watch callback runs on the loop; the finders
// anywhere.
#pragma once

#include <stdint.h>

#include "client/ls_list.h"

struct qov_process;
struct ls_resolver;

// Watches "tuvo/ls" of `cluster` on `loop`. 0 with *out, or the watch's
// error.
int ls_resolver_create(qov_process *loop, const char *cluster, ls_resolver **out);
void ls_resolver_destroy(ls_resolver *r);

// The lock server of file system `fs_id`: 0 with *out, or -ENOENT.
int ls_resolver_find_ls(ls_resolver *r, uint64_t fs_id, ls_addr_entry *out);
// Adds every known lock server to `l` (initialised by the caller). 0, or
// -ENOMEM with `l` emptied.
int ls_resolver_get_ls_list(ls_resolver *r, ls_list *l);
