// The services of tarsel-tuvo-ds (see ds_service.h).
#include "ds/ds_service.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_subprocess.h"
#include "common/tuvo_utils.h"
#include "common/tuvo_vdisk_layout.h"
#include "ds/ds_async_repl.h"
#include "ds/ds_file.h"
#include "ds/ds_file_cache.h"
#include "ds/ds_repl_queue.h"
#include "ds/ds_repl_recovery.h"
#include "ds/ds_rpc_server.h"
#include "ds/ds_stats.h"
#include "ds/ds_vdisk_mgr.h"
#include "ds/handlers/ds_handlers.h"
#include "qov_io/log.h"

namespace {

// The file cache's share of the descriptor limit.
int co_create_cache_mgr(ds_service *s) {
  // Raises the process's descriptor limit first, because the cache's hard and soft slot counts are
  // derived from the resulting limit through the two configured percentages; a failure to raise it
  // ends the start with its -errno.
  qov_log(QOV_LOG_DEBUG, "Increasing file descriptor limit");
  uint64_t limit = 0;
  int rc = tuvo_increase_fd_limit(&limit);
  if (rc < 0) return rc;
  qov_log(QOV_LOG_DEBUG, "Creating Cache Manager");
  ds_file_cache_limits limits =
      ds_file_cache_limits_for_fd_limit(limit, s->cfg->cache_fd_limit_percent_hard, s->cfg->cache_fd_limit_percent_soft);
  if (limits.hard == 0) {
    // Every file open would wait for a slot that never comes.
    qov_log(QOV_LOG_ERROR, "File descriptor limit %" PRIu64 " leaves no room for open data files", limit);
    return -EMFILE;
  }
  s->cache_mgr = ds_file_cache_create_mgr(limits, &ds_file_cache_file_ops);
  // On -ENOMEM s->cache_mgr stays NULL, so ds_service_co_fini skips destroying it.
  return s->cache_mgr ? 0 : -ENOMEM;
}

int co_create_repl(ds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Creating Replication Manager");
  s->repl_mgr = ds_repl_mgr_create(s->cfg->replication_total_qlen_limit);
  if (!s->repl_mgr) return -ENOMEM;
  qov_log(QOV_LOG_DEBUG, "Creating Async Replication Manager");
  s->async_repl_mgr = ds_async_repl_mgr_create();
  if (!s->async_repl_mgr) return -ENOMEM;
  qov_log(QOV_LOG_DEBUG, "Initializing Replication Recovery");
  // s->recovery records whether recovery was initialized, so ds_service_co_fini calls
  // ds_repl_recovery_fini only then; a NULL manager returns before this step and leaves it false.
  int rc = ds_repl_recovery_init(&s->permits);
  s->recovery = rc == 0;
  return rc;
}

int co_create_stats(ds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Initializing metrics");
  int rc = ds_stats_create(s->p);
  if (rc < 0) return rc;
  // Set before starting, so a failing ds_stats_start still leaves the registry for
  // ds_service_co_fini to finalize.
  s->stats = true;
  qov_log(QOV_LOG_DEBUG, "Starting statistics");
  return ds_stats_start();
}

int co_create_vdisk_mgr(ds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Creating vDisk Manager");
  const ds_config *c = s->cfg;
  // The vDisk manager borrows the cache, both replication managers and the permit pool built
  // before it, which is why it is created after them and destroyed before the cache and
  // replication managers in ds_service_co_fini.
  ds_vdisk_mgr_params params = {c->replication_vdisk_qlen_limit, c->journal_size, c->journal_checkpoint_interval_ms,
                                c->journal_error_mode, 64, ds_co_replay};
  return ds_vdisk_mgr_co_create(&params, s->cache_mgr, s->repl_mgr, s->async_repl_mgr, &s->permits, &s->vdisk_mgr);
}

int co_create_rpc_server(ds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Starting RPC Server");
  const ds_handler_desc *handlers = nullptr;
  uint32_t count = 0;
  ds_get_handlers(&handlers, &count);
  // The server dispatches to the handler table from ds_get_handlers against the vDisk manager, so
  // that manager must exist by now; the memory limit and pressure threshold come from the
  // configuration.
  ds_rpc_memlimits limits = {s->cfg->rpc_memory_limit_mb, s->cfg->rpc_memory_pressure_mb};
  return ds_rpc_server_co_create(&s->cfg->listen, s->cfg->local_host_id, handlers, count, s->vdisk_mgr, &limits, s->p,
                                 &s->rpc);
}

}  // namespace

int ds_service_co_init(ds_service *s) {
  qov_log(QOV_LOG_DEBUG, "Initializing service");
  // An unreadable file leaves version 0: no request is refused for its
  // version until a SIGHUP reads one.
  tuvo_load_cluster_version(s->cfg->cluster_version_path.c_str());
  int rc = tuvo_subprocess_set_program_dir(DS_SCRIPTS_DIR);
  if (rc < 0) return rc;
  tuvo_set_vdisk_mount_dir(DS_VDISK_MOUNT_DIR);
  // The pool is initialized before any manager, since replication recovery and the vDisk manager
  // both take its address.
  tuvo_co_permit_pool_init(&s->permits, DS_PERMITS);
  if (s->cfg->direct_io) {
    qov_log(QOV_LOG_INFO, "Enabling direct I/O for data files");
    ds_file_enable_direct_io();
  }
  // Each step runs only while rc is still 0, so the first failure stops the chain; what was built
  // stays in s with its pointer or flag set, for ds_service_co_fini to tear down.
  rc = co_create_cache_mgr(s);
  if (rc == 0) rc = co_create_repl(s);
  if (rc == 0) rc = co_create_stats(s);
  if (rc == 0) rc = co_create_vdisk_mgr(s);
  if (rc == 0) rc = co_create_rpc_server(s);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Service initialization failed: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  qov_log(QOV_LOG_INFO, "Service initialization complete");
  return 0;
}

void ds_service_co_fini(ds_service *s) {
  if (s->finished) return;  // (S1)
  s->finished = true;
  qov_log(QOV_LOG_DEBUG, "Shutting down service");
  if (s->stats) {
    qov_log(QOV_LOG_DEBUG, "Destroying Statistics");
    ds_stats_fini();
    s->stats = false;
  }
  // Read-only comes before the drains, so no modifying request adds changes to the queues while
  // they empty.
  if (s->vdisk_mgr) {
    qov_log(QOV_LOG_DEBUG, "Making vDisks read-only");
    ds_vdisk_mgr_co_make_vdisks_read_only(s->vdisk_mgr);
  }
  uint32_t budget = DS_DRAIN_MS;  // one budget for both drains
  // Delayed changes are drained before the replication manager closes, because they drain into its
  // queues; both drains take `budget` by address.
  if (s->async_repl_mgr) {
    qov_log(QOV_LOG_DEBUG, "Draining Async Replication Manager");
    ds_async_repl_mgr_co_drain(s->async_repl_mgr, &budget);
  }
  if (s->repl_mgr) {
    qov_log(QOV_LOG_DEBUG, "Draining Replication Manager");
    ds_repl_mgr_close_for_changes(s->repl_mgr);
    ds_repl_mgr_co_drain(s->repl_mgr, &budget);
  }
  // Destroyed only after the drains, because the metadata servers pull and acknowledge the queued
  // changes through this server.
  if (s->rpc) {
    qov_log(QOV_LOG_DEBUG, "Stopping RPC Server");
    ds_rpc_server_co_destroy(s->rpc);
    s->rpc = nullptr;
  }
  if (s->vdisk_mgr) {
    qov_log(QOV_LOG_DEBUG, "Shutting down vDisk Manager");
    ds_vdisk_mgr_co_destroy(s->vdisk_mgr);
    s->vdisk_mgr = nullptr;
  }
  if (s->recovery) {
    qov_log(QOV_LOG_DEBUG, "Finalizing Replication Recovery");
    ds_repl_recovery_fini();
    s->recovery = false;
  }
  // The cache and both replication managers outlive the vDisk manager destroyed above, which
  // borrowed them.
  if (s->cache_mgr) {
    qov_log(QOV_LOG_DEBUG, "Destroying Cache Manager");
    ds_file_cache_co_destroy_mgr(s->cache_mgr);
    s->cache_mgr = nullptr;
  }
  if (s->async_repl_mgr) {
    qov_log(QOV_LOG_DEBUG, "Destroying Async Replication Manager");
    ds_async_repl_mgr_destroy(s->async_repl_mgr);
    s->async_repl_mgr = nullptr;
  }
  if (s->repl_mgr) {
    qov_log(QOV_LOG_DEBUG, "Destroying Replication Manager");
    ds_repl_mgr_destroy(s->repl_mgr);
    s->repl_mgr = nullptr;
  }
  qov_log(QOV_LOG_INFO, "Service shutdown complete");
}
