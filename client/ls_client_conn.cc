/*
 * Adapts tuvo_conn to lock-server endpoints. Connections come from the client's factory with one
 * fixed parameter set and client-side ops, addressed from a resolver entry. Reference counting
 * passes straight through to tuvo_conn, and matching compares a connection's address with an
 * entry.
 */
#include "client/ls_client_conn.h"

#include <arpa/inet.h>

#include "client/ls_client.h"
#include "common/tuvo_conn.h"
#include "qov_rpc/rpc.h"

namespace {

// One parameter set shared by every lock-server connection.
const qov_rpc_params kLsParams = {
    .alloc_hdr_size = QOV_RPC_HDR_SIZE,
    .max_msg_size = LS_MAX_MSG_SIZE,
    .connect_timeout = 5000,
    .holddown_timeout = 50,
    .response_timeout = 20000,
    .max_conn_retry = 3,
    .flags = 0,
};

constexpr qov_rpc_ops kLsOps = tuvo_conn_client_ops();

const tuvo_conn_ep_desc kLsDesc = {&kLsParams, &kLsOps};

tuvo_rpc_addr rpc_addr_of(const ls_addr_entry *e) {
  tuvo_rpc_addr a{};
  a.host_id = e->host_id;
  // The entry's IP is converted from network to host byte order; the port is copied as is.
  a.ip = ntohl(e->addr.ip);
  a.port = e->addr.port;
  return a;
}

}  // namespace

int ls_client_conn_create(tuvo_conn_factory *f, const ls_addr_entry *e, tuvo_conn **out) {
  char text[QOV_NETADDR_STRLEN + 8];
  LS_LOG(LS_LOG_INFO, "Creating RPC connection to lock server at %s", ls_addr_format(&e->addr, text, sizeof text));
  tuvo_rpc_addr a = rpc_addr_of(e);
  return tuvo_conn_create(f, &a, &kLsDesc, out);
}

void ls_client_conn_ref(tuvo_conn *c) { tuvo_conn_ref(c); }

void ls_client_conn_unref(tuvo_conn *c) { tuvo_conn_unref(c); }

bool ls_client_conn_matches(tuvo_conn *c, const ls_addr_entry *e) {
  // Compares after the same conversion used at creation, so a connection matches the entry it was
  // made from.
  const tuvo_rpc_addr *a = tuvo_conn_get_addr(c), b = rpc_addr_of(e);
  return a->host_id == b.host_id && a->ip == b.ip && a->port == b.port;
}
