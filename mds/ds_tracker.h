// The metadata server's data servers: which exist (from service discovery),
// one data-server client per volume on a shared connection pool, and the
// small operations on the data file of one regular file.
//
// Tracker. The data servers register in discovery under the namespace
// "tuvo/ds" (instance = host id, name "ds", address and port 30720). The
// tracker watches that namespace and keeps the records named exactly "ds"
// whose address is a dotted IPv4 address as a list sorted by host id (a
// position in it is a data-server index of the vDisk maps, vdisk_sched.h).
// After each change of the watched map (and once at creation) it rebuilds
// the list; only a list that differs from the current one (count, then
// host id, address and port of each entry) is swapped in and announced to
// every subscriber, in subscription order.
//
// Threads: the update step and the subscriber callbacks run on the
// watcher's coroutine on the event loop, the callbacks with the subscriber
// mutex held (they must not subscribe or unsubscribe); the list is copied
// out under the list mutex from any thread.
//
// Client factory. Every volume's data-server client sends through one
// connection pool (one connection per data-server address), made with the
// first client and bound to that client's id; the client locates a vDisk
// through the volume's published vDisk map and reports vDisks a data
// server does not have mounted to the volume's vDisk manager.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "common/tuvo_cancel.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"

struct discov;
struct ds_client;
struct ds_tracker;
struct ds_client_factory;
struct mds_attrs;
struct mds_epoch;
struct qov_process;
struct tuvo_volume;
struct vdisk_mgr;

// One data server: the layout of its RPC peer address.
struct tuvo_ds_info {
  uint64_t host_id;
  uint32_t ip;  // IPv4 address in host byte order
  uint16_t port;
  uint8_t pad[2];  // zero; never compared
};
static_assert(sizeof(tuvo_ds_info) == sizeof(tuvo_rpc_addr));

// Data servers sorted by host id ascending (tuvo_ds_list_sort).
struct tuvo_ds_list {
  std::vector<tuvo_ds_info> entries;
};

#define TUVO_DS_NAMESPACE "tuvo/ds"
#define TUVO_DS_RECORD_NAME "ds"
#define DS_CONNS_PER_ADDRESS 1u

void tuvo_ds_list_sort(tuvo_ds_list *list);
// -1, 0 or 1: first the counts, then entry by entry host id, address and
// port, each as unsigned numbers.
int tuvo_ds_list_cmp(const tuvo_ds_list *a, const tuvo_ds_list *b);
// The position of `host_id` in a sorted list, or -1.
int tuvo_ds_list_find(const tuvo_ds_list *list, uint64_t host_id);
tuvo_rpc_addr tuvo_ds_info_get_rpc_addr(const tuvo_ds_info *ds);

// ---- Tracker ----------------------------------------------------------------------

typedef void (*ds_tracker_cb)(void *ctx);
struct ds_tracker_sub;

// In a coroutine on the handle's loop: narrows `d` to "tuvo/ds" below its
// namespace, starts watching it and runs the update step once. 0 with
// *out, or the watcher's error (logged; nothing is left made).
int ds_tracker_co_create(struct discov *d, struct ds_tracker **out);
// Stops the watcher and frees the tracker; every subscription goes with
// it. In a coroutine on the loop; may suspend.
void ds_tracker_co_destroy(struct ds_tracker *t);
// A copy of the current list. Any thread.
void ds_tracker_get_ds_list(struct ds_tracker *t, tuvo_ds_list *out);
// The callback runs after every change of the list (see above). Any thread.
struct ds_tracker_sub *ds_tracker_subscribe(struct ds_tracker *t, void *ctx, ds_tracker_cb cb);
void ds_tracker_unsubscribe(struct ds_tracker *t, struct ds_tracker_sub *sub);

// ---- Client factory ----------------------------------------------------------------

// Nothing is connected before the first client. 0 with *out.
int ds_client_factory_create(struct qov_process *loop, uint32_t conns_per_address, struct ds_client_factory **out);
// The pool and the connection factory go with it; every client must be
// gone. NULL is a no-op.
void ds_client_factory_destroy(struct ds_client_factory *f);
// A client of `client_id` whose epoch is the volume's (`epoch`, read at
// every check), locating vDisks through `mgr`'s published map. 0 with
// *out (free with ds_client_destroy), or -errno (logged).
int ds_client_factory_create_client(struct ds_client_factory *f, struct vdisk_mgr *mgr, uint64_t client_id,
                                    struct mds_epoch *epoch, struct ds_client **out);

// The client's callbacks (exposed for the tests).
int ds_client_epoch_provider_cb(void *epoch, uint32_t *out);
// -EAGAIN while the manager publishes no map; -EINVAL for an index the
// map does not have.
int find_vdisk_host(void *mgr, uint16_t vdisk_index, tuvo_rpc_addr *out);
// Logs the report and has the manager remount the vDisk.
void report_vdisk_unmounted(void *mgr, uint16_t vdisk_index, uint64_t host_id);

// ---- Data files -------------------------------------------------------------------------
// Each sends one request for the regular file `file_id` to the data server
// of the data vDisk that `attrs` records (its vDisk index; the link count
// for the first), waits for it (thread or coroutine, ds_client.h) and
// returns 0 or the call's negative errno (its text logged at warning
// level). `creds` NULL sends zeros; `token` makes a thread-mode call
// cancellable. An index outside the volume's list is -EINVAL.

int update_nlinks_on_ds(struct tuvo_volume *v, uint64_t file_id, const struct mds_attrs *attrs,
                        const wire_credentials *creds, uint32_t retry_ms, const tuvo_cancel_token *token);
int remove_on_ds(struct tuvo_volume *v, uint64_t file_id, const struct mds_attrs *attrs,
                 const wire_credentials *creds, uint32_t retry_ms, const tuvo_cancel_token *token);

// XXH3-64 of the value's 8 little-endian bytes, modulo `count` (> 0).
uint16_t pick_vdisk(uint64_t value, uint16_t count);
