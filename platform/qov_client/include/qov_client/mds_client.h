// Client of the storage cluster's metadata service: one RPC connection to
// one of the service's addresses, over which key-value messages travel.
//
// The cluster's own configuration file names the service's addresses:
//   <conf dir>/<cluster name>.conf   (conf dir default "/etc/tarsel/cluster")
//   kv_address = A.B.C.D:PORT[,A.B.C.D:PORT...]
// read with the platform configuration reader. A cluster name must match
// [A-Za-z0-9_-]+ so that it can never name a file outside the directory.
//
// Connections authenticate with the cluster key (qov_auth) in the domain
// named after the cluster, under the metadata service's cluster id
// (MDS_CLIENT_CLUSTER_ID); the stand-in service uses the same pair.
//
// Reply status: a message's `error` (low 31 bits) carries the service's
// status once its completion runs (the service answers with an RPC error);
// 0 means the reply holds the answer.
//
// Threads: everything here runs on the loop of the engine's process.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "qov_io/netaddr.h"
#include "qov_rpc/rpc.h"

#define MDS_CLIENT_CONF_DIR "/etc/tarsel/cluster"
#define MDS_CLIENT_MAX_ADDRS 16

// The metadata service's cluster id (authentication label).
extern const uint8_t mds_client_cluster_id[16];

struct mds_client;

// Connection events: the connection came up / a connect or the working
// connection failed (the connection is reset and may be connected again).
typedef void (*mds_client_conn_fn)(struct mds_client *c, void *arg);

// Whether `name` is a cluster name: [A-Za-z0-9_-]+.
bool mds_client_cluster_name_ok(const char *name);

// The directory of the cluster configuration files (tests); NULL restores
// the default.
void mds_client_set_conf_dir(const char *dir);

// Caller owns. mds_client_free finishes the client and frees it with its
// authentication domain, so the engine must be finished first (it points
// at the domain). NULL is a no-op.
struct mds_client *mds_client_alloc(void);
void mds_client_free(struct mds_client *c);

// Reads the cluster's configuration and sets the client up on `engine`
// (borrowed; it must outlive the client): authentication domain and
// cluster id on the engine, one client endpoint. `flags` must be 0.
// 0; -EINVAL for a bad cluster name or a bad kv_address; -ENOENT when the
// configuration file or its kv_address is missing; the auth domain's error
// (missing or unsafe key file).
int qov_init_client_env(const char *cluster, struct qov_rpc *engine, struct mds_client *c,
                        uint32_t flags);
// RPC parameters of the client's connection (copied).
void mds_client_configure_rpc(struct mds_client *c, const struct qov_rpc_params *params);
void mds_client_set_conn_callbacks(struct mds_client *c, mds_client_conn_fn established,
                                   mds_client_conn_fn failed, void *arg);
// Replaces the configured addresses by one.
void mds_client_set_target(struct mds_client *c, const struct qov_netaddr *addr);
// Connect timeout in ms (applies to the next connect).
void mds_client_set_conn_timeout(struct mds_client *c, uint32_t ms);

// Selects a service address when none is selected: the next one after the
// last that failed. `how` must be 1. 0 when one is selected, -ENOENT when
// there is none to select.
int mds_select(struct mds_client *c, int how);
// True when every address has failed once more since the last one that
// came up (or since the start): time to wait before the next round. Until
// then a failed address is worth leaving for the next one at once.
bool mds_client_round_failed(const struct mds_client *c);
// What the last failure was, for people: "connection refused by A:P",
// "authentication refused by A:P", "connection to A:P timed out", ... The
// text lives until the next failure or the end of the client.
const char *mds_client_failure_text(const struct mds_client *c);
bool mds_client_selected(const struct mds_client *c);
// The client's RPC connection (for its state, flags and local address).
struct qov_rpc_ep *mds_client_conn(struct mds_client *c);
uint32_t mds_client_max_msg_size(const struct mds_client *c);

// A request of `size` bytes (>= 24) and `type`. NULL when memory is
// exhausted. The caller may set priv, complete and timeout; priv2 belongs
// to the client. Free with qov_free_msg after its completion.
struct qov_rpc_msg *mds_client_alloc_msg(struct mds_client *c, uint32_t type, uint32_t size);
// Sends the request with a new transaction id. 0: its completion runs
// once, on the loop. -ESHUTDOWN after mds_client_fini, -EINVAL for a
// message of another client: nothing was sent and no completion runs.
int mds_submit(struct mds_client *c, struct qov_rpc_msg *m);
// Sends a completed request again (its reply is dropped). As mds_submit.
int mds_retry(struct mds_client *c, struct qov_rpc_msg *m);
// Closes the connection: calls in flight end with QOV_RPC_EABORTED; later
// submits are refused. Idempotent.
void mds_client_fini(struct mds_client *c);
