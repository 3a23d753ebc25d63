// The NLM proxy client of the in-memory lock model: one RPC engine (kind 4,
// node id = the local host id, flag bit 0, the cluster's authentication
// domain, no cluster id) over which grant notices would go to a local NLM
// proxy at 127.0.0.1:16739. The live path queues no pending lock, so it is
// set up at start and torn down at shutdown and never connects.
//
// Process-wide; loop only.
#pragma once

#include <stdint.h>

struct qov_process;

// Sets the engine up once on `p`; a second call only logs. 0, or the
// authentication domain's -errno (the cluster key cannot be loaded).
int nlm_proxy_client_init(qov_process *p, uint64_t local_host_id, const char *cluster_name);
// Finalises the engine. Nothing when not set up.
void nlm_proxy_client_destroy(void);
