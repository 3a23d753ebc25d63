// The discovery client: a handle bound to a cluster and a namespace through
// which a program registers, reads, updates, lists, watches and removes
// service records (discov_svc.h) in the storage cluster's key-value store.
//
// The connection (tasks/mds_conn.h) opens on the first operation and is
// shared by every handle narrowed from the same discov_create. Each
// request is one key-value message; transient statuses (4, 9-14, 40, 200)
// are resent up to three times; outcomes map to 0 or -errno:
//   8 -ENOENT, 13 -ETIMEDOUT, 29 -EINVAL, 203 -ESTALE, other -EIO;
//   connection not up within the wait -ETIMEDOUT; handle destroyed while
//   waiting -ECANCELED; loop terminated meanwhile -ESHUTDOWN; bad record
//   value -EINVAL; reply outside the namespace, malformed or without the
//   expected item -EPROTO; a request larger than the store takes
//   (KVSTORE_MAX_MSG_SIZE) -EMSGSIZE, unsent.
//
// Threads: `_co_` operations run in a coroutine of the handle's loop and
// may suspend; discov_destroy runs in the loop's context too (or, once the
// loop has ended, on the thread that waited for it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "discovery/discov_svc.h"

struct qov_process;
struct qov_stats_registry;
struct discov;

// A reference-counted snapshot of records with the store generation it
// was read at.
struct discov_svc_map {
  struct discov_svc *records;
  uint32_t count;
  uint64_t generation;
  int refs;  // atomic (builtins)
};

struct discov_svc_map *dsc_svc_map_create(void);
struct discov_svc_map *dsc_svc_map_ref(struct discov_svc_map *m);
void dsc_svc_map_unref(struct discov_svc_map *m);
void discov_svc_map_put(struct discov_svc_map *m);
// Grows the array to n records (zeroed); n below the count is a bug.
void dsc_svc_map_reserve(struct discov_svc_map *m, uint32_t n);
// Empties a map nobody else holds.
void dsc_svc_map_clear(struct discov_svc_map *m);

// `cluster` non-empty, `ns` NULL or a valid key (broken invariants else).
// Opens nothing. Returns 0.
int discov_create(const char *cluster, const char *ns, int write_access, struct qov_process *p,
                  struct discov **out);
// A new handle on the same connection for "<ns>/<child>" (or <child>).
struct discov *discov_narrow_namespace(struct discov *d, const char *child);
// The last handle of a connection closes it. NULL is a no-op.
void discov_destroy(struct discov *d);
void discov_set_stats_registry(struct discov *d, struct qov_stats_registry *reg);
// What a handle is bound to (the watcher opens a handle of its own on the
// same cluster, namespace and loop). The texts live as long as the handle;
// the namespace is NULL for none.
const char *discov_get_cluster(const struct discov *d);
const char *discov_get_ns(const struct discov *d);
struct qov_process *discov_get_process(const struct discov *d);

int discov_co_register_svc(struct discov *d, const struct discov_svc *s);
// -ESTALE when the stored record has another generation than s->generation.
int discov_co_update_svc(struct discov *d, const struct discov_svc *s);
// expected_gen NULL: unconditional.
int discov_co_unregister_svc(struct discov *d, const char *instance_id, const uint64_t *expected_gen);
// `out` empty on entry; filled on 0, left empty otherwise.
int discov_co_get_svc(struct discov *d, const char *instance_id, struct discov_svc *out);
// Every record of the namespace at one store generation (read again from
// the start when the generation moves between pages). *out on 0 only.
int discov_co_get_svc_map(struct discov *d, struct discov_svc_map **out);
// Records changed after `gen` (deleted ones flagged), waiting at most
// wait_s seconds (1-55). -ETIMEDOUT without change, -ESTALE when more
// changed than one reply lists. *out on 0 only.
int discov_co_watch_svc_map(struct discov *d, uint64_t gen, uint32_t wait_s, struct discov_svc_map **out);
// This host's address (IP only) on its connection to the metadata service.
// -ERANGE when it does not fit in `size` bytes.
int discov_co_get_local_private_addr(struct discov *d, char *buf, size_t size);
