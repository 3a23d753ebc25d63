// An RPC engine set up as the data server's request front sets up its own
// (server kind, aligned receive buffers, memory limits, the family's
// identity and key), listening on loopback: the floor of the data server's
// benchmarks, answering in `ops`' demux callback.
#pragma once

#include <errno.h>

#include "common/tuvo_conn.h"
#include "ds/ds_rpc_server.h"
#include "qov_auth/auth.h"
#include "qov_rpc/rpc.h"

// In a coroutine on `p`'s loop: *rpc initialised, *auth created (both the
// caller's to free), listening on 127.0.0.1 with a port the system chose,
// which *bound gets. 0 or -errno.
inline int bench_ds_engine_listen(qov_process *p, qov_rpc *rpc, qov_auth_domain **auth,
                                  const qov_rpc_params *params, const qov_rpc_ops *ops, qov_netaddr *bound) {
  qov_netaddr any{};
  int rc = qov_parse_netaddr("127.0.0.1:0", 0, &any);
  if (rc == 0) rc = qov_rpc_init(rpc, p, QOV_RPC_KIND_SERVER);
  if (rc == 0) rc = qov_auth_create_domain(auth);
  if (rc == 0) rc = qov_auth_init_domain(*auth, TUVO_FAMILY_AUTH_WORD);
  if (rc < 0) return rc;
  qov_rpc_enable_rxbuf(rpc, DS_RPC_RXBUF_SIZE, DS_RPC_RXBUF_ALIGN);
  qov_rpc_set_memlimits(rpc, 900ull << 20, 1000ull << 20);
  qov_rpc_set_local_id(rpc, 2);
  qov_rpc_set_engine_flags(rpc, 1);
  qov_rpc_set_cluster_id(rpc, tuvo_family_cluster_id);
  qov_rpc_set_auth_domain(rpc, *auth);
  qov_rpc_ep *lep = qov_rpc_create(rpc, params, ops);
  rc = lep ? qov_rpc_listen_ext(lep, &any, 0) : -ENOMEM;
  if (rc == 0) rc = qov_rpc_get_local_addr(lep, bound);
  return rc;
}
