// The metadata-server resolver: where the metadata server of each file
// system runs, from the service records of the namespace "tuvo/mds".
//
// A record enters the map when its service name is "mds", it has a tag
// "fsid:" whose value is a hexadecimal u64 and a tag "fsname:" (the share
// name), and its address is an IPv4 address. A tag's value is that of the
// first tag that begins with the tag's name and ":". The map is keyed by
// file-system id; when two records carry one id, the first is kept and
// the other is logged and skipped.
//
// The map is rebuilt from scratch on every change of the records and
// swapped in under the mutex; then every subscriber is called, whatever
// changed. Lookups copy what they return out under the mutex.
//
// Threads: create and destroy from a thread outside the loop's context
// (they enter it to start and stop the watch). The watch callback and so
// the notifications run on the loop; the finders and (un)subscribing may
// run anywhere. The mutex is never held while a subscriber runs, so a
// subscriber may unsubscribe itself or others and call the finders.
#pragma once

#include <stdint.h>

struct discov;
struct qov_process;
struct mds_resolver;
struct mds_resolver_sub;
struct tuvo_rpc_addr;

typedef void (*mds_resolver_cb)(void *ctx);

// Narrows `d` (a client without namespace) to "tuvo/mds" and starts
// watching it. 0 with *out, or the watch's error (nothing left behind).
int mds_resolver_create(discov *d, qov_process *loop, mds_resolver **out);
// Stops the watch and frees everything. No subscription may be left.
void mds_resolver_destroy(mds_resolver *r);

// The id of the first file system named `name` (the map's order), or
// -ENOENT.
int mds_resolver_find_fs(mds_resolver *r, const char *name, uint64_t *id);
// The server of file system `id`, or -ENOENT.
int mds_resolver_find_mds(mds_resolver *r, uint64_t id, tuvo_rpc_addr *out);

// `cb(ctx)` after every change of the records until unsubscribed. Never
// fails (allocation failure is fatal).
mds_resolver_sub *mds_resolver_subscribe(mds_resolver *r, mds_resolver_cb cb, void *ctx);
// Also from inside a notification, for any subscription, its own included.
void mds_resolver_unsubscribe(mds_resolver_sub *s);
