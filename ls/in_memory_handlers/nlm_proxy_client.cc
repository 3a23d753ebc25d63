// The NLM proxy client (see nlm_proxy_client.h).
#include "ls/in_memory_handlers/nlm_proxy_client.h"

#include "qov_auth/auth.h"
#include "qov_io/log.h"
#include "qov_rpc/rpc.h"

namespace {

// One client per process; `ready` is set only after every step of init succeeded, and it guards
// both init and destroy.
struct nlm_proxy_client {
  bool ready;
  qov_rpc rpc;
  qov_auth_domain *auth;
} g_client;

}  // namespace

int nlm_proxy_client_init(qov_process *p, uint64_t local_host_id, const char *cluster_name) {
  if (g_client.ready) {
    qov_log(QOV_LOG_DEBUG, "NLM proxy client already initialized");
    return 0;
  }
  int rc = qov_auth_create_domain(&g_client.auth);
  if (rc == 0) rc = qov_auth_init_domain(g_client.auth, cluster_name);
  if (rc == 0) rc = qov_rpc_init(&g_client.rpc, p, QOV_RPC_KIND_TOOL);
  // A failing step unwinds the authentication domain and leaves `ready` false, so a later call
  // starts again from the domain.
  if (rc < 0) {
    qov_auth_destroy_domain(g_client.auth);
    g_client.auth = nullptr;
    return rc;
  }
  qov_rpc_set_local_id(&g_client.rpc, local_host_id);
  qov_rpc_set_engine_flags(&g_client.rpc, QOV_RPC_EF_NODE_ID);
  qov_rpc_set_auth_domain(&g_client.rpc, g_client.auth);
  g_client.ready = true;
  qov_log(QOV_LOG_DEBUG, "NLM proxy client initialized");
  return 0;
}

void nlm_proxy_client_destroy(void) {
  if (!g_client.ready) return;
  qov_rpc_fini(&g_client.rpc);
  qov_auth_destroy_domain(g_client.auth);
  // Resetting the whole struct clears `ready` and the pointer, so a further destroy does nothing
  // and init may run again.
  g_client = {};
}
