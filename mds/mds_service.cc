// The services of tarsel-tuvo-mds (see mds_service.h).
#include "mds/mds_service.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_tpool.h"
#include "common/tuvo_utils.h"
#include "common/tuvo_vdisk_layout.h"
#include "discovery/discov.h"
#include "mds/ds_tracker.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/handlers/mds_ns_ops.h"
#include "mds/journal/mds_journal_replay_functions.h"
#include "mds/mds_metrics.h"
#include "mds/mds_repl_recovery.h"
#include "mds/mds_rpc_server.h"
#include "mds/sys_creds.h"
#include "mds/volume/tuvo_volume_life.h"
#include "mds/volume/tuvo_volume_mgr.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "utils/stats_utils.h"

namespace {

// The tracker is built over the discovery handle, so discovery comes first. A negative rc stops
// the chain. Whatever was already stored in `s` stays there for mds_service_co_fini, which tears
// down each non-null member.
int co_create_discovery(mds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Creating Service Discovery");
  int rc = discov_create(s->cfg->cluster_name.c_str(), nullptr, 0, s->p, &s->discovery);
  if (rc < 0) return rc;
  qov_log(QOV_LOG_DEBUG, "Creating Data Server Tracker");
  return ds_tracker_co_create(s->discovery, &s->tracker);
}

// Both pools go into the volume's environment, so they must exist before co_create_volume. Their
// sizes come from the config.
int create_pools(mds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Creating Auxiliary Thread Pool");
  int rc = tuvo_tpool_create("mds-aux", s->cfg->aux_threads, &s->aux);
  if (rc < 0) return rc;
  qov_log(QOV_LOG_DEBUG, "Creating Create Ahead Thread Pool");
  return tuvo_tpool_create("mds-ca", s->cfg->create_ahead_workers, &s->ca);
}

// The environment bundles the process, both pools, the tracker and the factory, so all of them
// must be created before this runs.
int co_create_volume(mds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Creating Data Server Client Factory");
  int rc = ds_client_factory_create(s->p, s->cfg->ds_conns_per_host, &s->factory);
  if (rc < 0) return rc;
  qov_log(QOV_LOG_DEBUG, "Creating Volume Manager");
  rc = tuvo_volume_mgr_create(&s->volumes);
  if (rc < 0) return rc;
  qov_log(QOV_LOG_DEBUG, "Creating Volume Instance");
  tuvo_volume_env env = {s->p, s->aux, s->ca, s->tracker, s->factory};
  // The mount and the first steps block on files: off the loop.
  rc = qov_co_migrate_to_thread(nullptr);
  if (rc < 0) return rc;
  rc = tuvo_volume_mgr_create_volume_instance(s->volumes, s->vcfg, &env);
  // The coroutine moves back even when instance creation failed, so every return from here is made
  // on the loop.
  qov_co_migrate_from_thread();
  return rc;
}

// Metrics are initialised before the server because the server is handed `s->metrics`. The handler
// table is fetched from mds_get_handlers and passed through as it is.
int co_create_rpc_server(mds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Starting RPC Server");
  const mds_handler_desc *handlers = nullptr;
  int count = 0;
  mds_get_handlers(&handlers, &count);
  qov_log(QOV_LOG_DEBUG, "Initialize metrics");
  int rc = mds_metrics_init(&s->metrics, s->p, s->vcfg->name.c_str());
  if (rc < 0) return rc;
  // This needs the discovery handle from co_create_discovery. Discovery then reports through the
  // metrics registry.
  discov_set_stats_registry(s->discovery, mds_metrics_get_registry(s->metrics));
  qov_log(QOV_LOG_INFO, "%s", s->vcfg->name.c_str());
  mds_rpc_limits limits = {s->cfg->rpc_memory_limit_mb, s->cfg->rpc_memory_pressure_mb};
  return mds_rpc_server_co_create(&s->cfg->listen, s->cfg->local_host_id, handlers, count, s->volumes, &limits,
                                  s->p, s->metrics, &s->rpc);
}

// ".service_port" with the bound port, locked (utils/stats_utils.h).
int write_service_port(mds_service *s) {
  // The copy starts as the configured address and mds_rpc_service_get_addr overwrites it with the
  // server's address. Only its port is written to the file.
  qov_netaddr addr = s->cfg->listen;
  int rc = mds_rpc_service_get_addr(s->rpc, &addr);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Unable to format service address");
    return rc;
  }
  // The port file is written on a file-job thread, off the loop.
  rc = qov_co_migrate_to_thread(nullptr);
  if (rc < 0) return rc;
  rc = tuvo_write_port_file(TUVO_RUN_DIR, "mds", s->vcfg->name.c_str(), TUVO_SERVICE_PORT_FILE, addr.port,
                            &s->port_fd);
  qov_co_migrate_from_thread();
  // Any write failure becomes MDS_ERR_REPORTED, so mds_service_co_init does not log it a second
  // time with strerror.
  return rc < 0 ? MDS_ERR_REPORTED : 0;
}

// Runs fn on a file-job thread of the coroutine.
template <typename F>
void on_thread(F fn) {
  // `moved` records whether the migration succeeded. fn runs in either case, but the move back
  // happens only after a successful move.
  bool moved = qov_co_migrate_to_thread(nullptr) == 0;
  fn();
  if (moved) qov_co_migrate_from_thread();
}

}  // namespace

// Each step runs only when every step before it returned 0. The first failure stops the chain, and
// the resources made so far stay in `s` for mds_service_co_fini.
int mds_service_co_init(mds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Initializing service");
  // An unreadable file leaves version 0: every client is let in until a
  // SIGHUP reads one.
  tuvo_load_cluster_version(s->cfg->cluster_version_path.c_str());
  tuvo_set_vdisk_mount_dir(MDS_VDISK_MOUNT_DIR);
  qov_log(QOV_LOG_DEBUG, "Initializing credentials");
  int rc = syscreds_init();
  // The flag records whether syscreds_init succeeded, so that fini calls syscreds_fini only in
  // that case.
  s->creds = rc == 0;
  if (rc == 0) {
    qov_log(QOV_LOG_DEBUG, "Increasing file descriptor limit");
    uint64_t limit = 0;
    rc = tuvo_increase_fd_limit(&limit);
  }
  if (rc == 0) {
    // Replication recovery is given the pool's address, so `s->permits` must stay in place while
    // recovery is alive.
    tuvo_co_permit_pool_init(&s->permits, MDS_PERMITS);
    qov_log(QOV_LOG_DEBUG, "Initalizing replication recovery");
    mds_repl_recovery_init(&s->permits);
    s->repl_recovery = true;
    rc = co_create_discovery(s);
  }
  // Before any volume replays its journal.
  if (rc == 0) mds_journal_set_replay_ops(mds_ns_replay_ops());
  if (rc == 0) rc = create_pools(s);
  if (rc == 0) rc = co_create_volume(s);
  if (rc == 0) rc = co_create_rpc_server(s);
  if (rc == 0) rc = write_service_port(s);
  qov_log(QOV_LOG_INFO, "Service initialization complete");
  // MDS_ERR_REPORTED is excluded because its step already logged. Every other negative rc is a
  // -errno, printed through strerror(-rc).
  if (rc < 0 && rc != MDS_ERR_REPORTED) qov_log(QOV_LOG_ERROR, "Error: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

// Each resource is torn down only if it exists, then reset to null or false. This lets fini follow
// an init that stopped at any step.
void mds_service_co_fini(mds_service *s) {
  if (s->finished) return;  // (S1)
  s->finished = true;
  qov_log(QOV_LOG_DEBUG, "Shutting down service");
  // The RPC server goes first, so no request reaches the volume while the volume is being
  // destroyed.
  if (s->rpc) {
    qov_log(QOV_LOG_DEBUG, "Stopping RPC Server");
    mds_rpc_server_co_destroy(s->rpc);
    s->rpc = nullptr;
  }
  if (s->volumes) {
    qov_log(QOV_LOG_DEBUG, "Destroying Volume Manager");
    // Destroying the volume manager can block on files, so it runs on a file-job thread.
    on_thread([&] { tuvo_volume_mgr_destroy(s->volumes); });
    s->volumes = nullptr;
  }
  if (s->factory) {
    qov_log(QOV_LOG_DEBUG, "Destroying Data Server Client Factory");
    ds_client_factory_destroy(s->factory);
    s->factory = nullptr;
  }
  if (s->aux) {
    qov_log(QOV_LOG_DEBUG, "Shutting down Auxiliary Thread Pool");
    // The pools are shut down only after the volume manager is gone, because the volume
    // environment holds both pools. The shutdown waits, so it runs off the loop.
    on_thread([&] { tuvo_tpool_shutdown(s->aux); });
    s->aux = nullptr;
  }
  if (s->ca) {
    qov_log(QOV_LOG_DEBUG, "Shutting down Create Ahead Thread Pool");
    on_thread([&] { tuvo_tpool_shutdown(s->ca); });
    s->ca = nullptr;
  }
  if (s->tracker) {
    qov_log(QOV_LOG_DEBUG, "Destroying Data Server Tracker");
    // The tracker goes before discovery, because it was built over the discovery handle.
    ds_tracker_co_destroy(s->tracker);
    s->tracker = nullptr;
  }
  if (s->discovery) {
    qov_log(QOV_LOG_DEBUG, "Destroying Service Discovery");
    discov_destroy(s->discovery);
    s->discovery = nullptr;
  }
  if (s->repl_recovery) {
    qov_log(QOV_LOG_DEBUG, "Finalizing replication recovery");
    mds_repl_recovery_co_fini();
    s->repl_recovery = false;
  }
  if (s->creds) {
    syscreds_fini();
    s->creds = false;
  }
  if (s->metrics) {
    qov_log(QOV_LOG_DEBUG, "Destroying Metrics");
    // Metrics come last: the RPC server used them and discovery held their registry, and both are
    // gone by this point.
    mds_metrics_fini(s->metrics);
    s->metrics = nullptr;
  }
  qov_log(QOV_LOG_INFO, "Service shutdown complete");
}
