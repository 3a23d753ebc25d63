// tarsel-tuvo-ls: start-up, signals and orderly shutdown of the lock
// server (the order is in ls.h). Exit status 0 after an orderly stop, 1
// when the command line, the configuration or the start-up fails.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_co_sleep.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/in_memory_handlers/ls_in_memory.h"
#include "ls/in_memory_handlers/nlm_proxy_client.h"
#include "ls/ls.h"
#include "ls/ls_config.h"
#include "ls/ls_epoch.h"
#include "ls/ls_rpc.h"
#include "ls/ls_stats.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "utils/stats_utils.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP};

// While a commit or a checkpoint runs the store cannot close; the shutdown
// tries again after this long.
constexpr uint32_t kStoreCloseRetryMs = 100;

// Tears down what the start-up made, in reverse order; each step is a
// no-op for what was not made. In a coroutine of the loop.
void srv_stop_co(ls_srv *srv) {
  ls_statistics_stop(srv->stats);
  ls_rpc_server_fini(srv);
  ls_hosts_destroy();
  nlm_proxy_client_destroy();
  delete srv->cfg;  // a SIGHUP from now on is ignored
  srv->cfg = nullptr;
  while (ls_bt_storage_fini(srv) < 0) tuvo_co_cancelable_sleep(kStoreCloseRetryMs);
  // Last: the RPC and storage engines' series lived in its registry.
  ls_statistics_destroy(srv->stats);
  srv->stats = nullptr;
}

int srv_shutdown_co(void *arg) {
  auto *srv = static_cast<ls_srv *>(arg);
  srv_stop_co(srv);
  qov_process_terminate(srv->p);
  return 0;
}

// On the loop. The first termination signal starts the shutdown; during
// start-up it only marks the state, and the start-up stops the server
// once it is through (it owns the objects the shutdown would free).
void handle_signal(qov_process *p, int signo, void *arg) {
  auto *srv = static_cast<ls_srv *>(arg);
  if (signo == SIGHUP) {
    if (!srv->cfg) return;
    tuvo_load_cluster_version(srv->cfg->cluster_version_file.c_str());
    qov_log(QOV_LOG_INFO, "New cluster version: %d", tuvo_get_cluster_version());
    return;
  }
  if (srv->state == LS_STATE_TERMINATING) return;
  srv->state = LS_STATE_TERMINATING;
  qov_log(QOV_LOG_INFO, "Got signal %d, terminating...", signo);
  if (srv->started && qov_co_spawn(p, srv_shutdown_co, srv, nullptr) < 0) qov_process_terminate(p);
}

// The steps of the start-up that run in the loop's context. 0 when the
// server may serve; -1 with the reason logged.
int srv_start_co(ls_srv *srv) {
  ls_config *cfg = srv->cfg;
  if (ls_init_bt_storage(srv) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to initialize bt storage");
    qov_log(QOV_LOG_ERROR, "Failed to initialize state storage");
    return -1;
  }
  tuvo_load_cluster_version(cfg->cluster_version_file.c_str());  // unreadable: 0, every version served
  if (ls_statistics_start(srv->stats) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to start prometheus");
    return -1;
  }
  if (ls_rpc_server_init(srv) < 0) return -1;
  if (nlm_proxy_client_init(srv->p, cfg->local_host_id, cfg->cluster_name.c_str()) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to initialize NLM proxy client");
    return -1;
  }
  // (ls_bt_stor.h S1) Nothing is served before the store is complete.
  return ls_bt_stor_wait_startup(srv);
}

// Detaches from the terminal (standard streams kept) and logs to
// "<LS_LOG_DIR>/<prefix>.log" from now on. 0 or -1, logged.
int daemonize(const ls_config *cfg) {
  if (daemon(0, 1) < 0) {
    int e = errno;
    qov_log(QOV_LOG_ERROR, "Failed to daemonize: %s (%d)", strerror(e), e);
    return -1;
  }
  if (qov_log_open_file(LS_LOG_DIR, cfg->log_prefix.c_str(), cfg->log_compression.c_str()) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open log file");
    return -1;
  }
  qov_set_logrotate_filenum(cfg->log_rotate_num);
  qov_set_logrotate_size(cfg->log_rotate_size);
  return 0;
}

// Starts the shutdown from the main thread (a start-up step after the
// loop's context failed), unless a signal started it already.
void stop_from_main(ls_srv *srv) {
  if (qov_move_to_coroutine(srv->p) < 0) return;  // the loop has ended
  if (srv->state != LS_STATE_TERMINATING) {
    srv->state = LS_STATE_TERMINATING;
    if (qov_co_spawn(srv->p, srv_shutdown_co, srv, nullptr) < 0) qov_process_terminate(srv->p);
  }
  qov_move_from_coroutine();
}

}  // namespace

int main(int argc, char **argv) {
  ls_cli_opts opts;
  if (ls_cli_parse_args(argc, argv, &opts) != 0) return 1;

  ls_srv srv;
  srv.cfg = new ls_config;
  ls_config *cfg = srv.cfg;
  std::string instance;
  sigset_t sigs;
  bool stopped = false;
  int port = 0, rc, status = 1;
  ls_config_merge_defaults(cfg);
  if (ls_config_merge_config_file(cfg, opts.config) < 0) goto out;
  ls_config_merge_cli_args(cfg, &opts);
  if (ls_config_validate(cfg) < 0) goto out;
  qov_set_log_level(cfg->log_level);

  sigemptyset(&sigs);
  for (int s : kSignals) sigaddset(&sigs, s);
  qov_block_signals(&sigs);
  if (opts.daemon && daemonize(cfg) < 0) goto out;
  ls_config_trace(cfg, QOV_LOG_INFO);

  qov_check_build_version("unknown");
  if (qov_process_alloc_(&srv.p) < 0 || qov_process_set_signal_handler(srv.p, &sigs, handle_signal, &srv) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to set qov signal handler");
    goto out;
  }
  instance = ls_config_run_instance(cfg);
  if (ls_statistics_create(srv.p, TUVO_RUN_DIR, instance.c_str(), &srv.stats) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to create metrics");
    goto out;
  }
  // The store's directory is made before the epoch file goes into it.
  if (ls_bt_stor_prepare_dir(cfg->stor_dir.c_str()) < 0 || ls_epoch_start_new(cfg->stor_dir.c_str(), &srv.epoch) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to start new lock server epoch");
    qov_log(QOV_LOG_ERROR, "Failed to initialize state storage");
    goto out;
  }
  if (qov_process_start(srv.p, "ls-eventloop") < 0 || qov_move_to_coroutine(srv.p) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to start the event loop");
    goto out;
  }

  // In the loop's context: the engine's open runs on its loop.
  rc = srv_start_co(&srv);
  if (rc < 0 || srv.state == LS_STATE_TERMINATING) {
    stopped = rc == 0;  // a signal during the start-up, not a failure
    srv.state = LS_STATE_TERMINATING;
    srv_stop_co(&srv);
    qov_process_terminate(srv.p);
  } else {
    srv.state = LS_STATE_READY;
    srv.started = true;
    port = cfg->listen.port;  // the shutdown may free cfg from now on
    qov_log(QOV_LOG_INFO, "Lock server epoch %u has started", srv.epoch);
  }
  qov_move_from_coroutine();

  if (srv.started) {
    if (tuvo_write_port_file(TUVO_RUN_DIR, "ls", instance.c_str(), TUVO_SERVICE_PORT_FILE, port, nullptr) < 0) {
      qov_log(QOV_LOG_ERROR, "Failed to save service address");
      stop_from_main(&srv);
    } else {
      stopped = true;
    }
  }
  qov_process_wait(srv.p);
  if (stopped) {
    qov_log(QOV_LOG_INFO, "lock server stopped");
    status = 0;
  }
out:
  ls_statistics_destroy(srv.stats);  // left only by a start-up that failed before the loop
  qov_process_free(srv.p);
  delete srv.cfg;
  qov_log_close();
  return status;
}
