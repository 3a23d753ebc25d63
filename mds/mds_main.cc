// tarsel-tuvo-mds: the metadata server of one volume (a share). Its start
// program runs it as
//   tarsel-tuvo-mds --cluster NAME --host-id HEX --listen 0.0.0.0:0
//                   --volume-config /run/tarsel/tuvo/mds/SHARE/volume.conf
//                   --cluster-version-file PATH [--daemon]
// and registers it once ".service_port" of /run/tarsel/tuvo/mds/SHARE is
// there and locked.
// Exit status: 0 after an orderly shutdown, 2 when the start failed, 255
// for a bad command line; a data server that reports this process fenced
// off (a newer instance took the volume) ends it with 1.
//
// Signals (handled on the event loop "tuvo-mds-evloop"): SIGHUP reloads
// the cluster version; the first of SIGINT, SIGTERM, SIGQUIT, SIGUSR1 and
// SIGUSR2 starts the one orderly shutdown (mds_service.h), later ones are
// ignored.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/tuvo_cluster_version.h"
#include "mds/mds_config.h"
#include "mds/mds_service.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

struct mds_daemon {
  mds_config cfg;
  tuvo_volume_config vcfg;
  mds_service svc;
  qov_process *p = nullptr;
  // Loop-owned.
  bool init_done = false;
  qov_co_event init_event;  // set once the start has ended, either way
  bool stopping = false;    // the first stop signal came
};

mds_daemon g_daemon;

[[noreturn]] void fatal_exit() {
  qov_log(QOV_LOG_ERROR, "Fatal error, exiting...");
  qov_log_flush();
  exit(2);
}

void stop_signals(sigset_t *set) {
  sigemptyset(set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(set, sig);
}

int shutdown_co(void *arg) {
  auto *d = static_cast<mds_daemon *>(arg);
  // A signal during the start: tear down what it built, once it is built.
  if (!d->init_done) qov_co_event_wait(&d->init_event);
  mds_service_co_fini(&d->svc);
  qov_process_terminate(d->p);
  return 0;
}

void handle_signal(qov_process *p, int signo, void *arg) {
  auto *d = static_cast<mds_daemon *>(arg);
  if (signo == SIGHUP) {
    tuvo_load_cluster_version(d->cfg.cluster_version_path.c_str());
    qov_log(QOV_LOG_INFO, "New cluster version: %d", tuvo_get_cluster_version());
    return;
  }
  if (d->stopping) return;
  d->stopping = true;
  qov_log(QOV_LOG_INFO, "Got signal %d, shutting down...", signo);
  int rc = qov_co_spawn(p, shutdown_co, d, nullptr);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot start the shutdown: %s (errno %d)", strerror(-rc), -rc);
    qov_process_terminate(p);
  }
}

void become_daemon(const mds_config *cfg, const std::string &volume) {
  if (daemon(0, 1) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to daemonize: %s (errno %d)", strerror(errno), errno);
    fatal_exit();
  }
  const char *compression = cfg->log_compression.empty() ? nullptr : cfg->log_compression.c_str();
  std::string name = "mds-" + volume;
  if (qov_log_open_file(MDS_LOG_DIR, name.c_str(), compression) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open log file");
    fatal_exit();
  }
  qov_set_logrotate_filenum(cfg->log_rotate.count);
  qov_set_logrotate_size(cfg->log_rotate.size);
}

// The event loop and, on it, the services. False when the start failed:
// the process is freed then.
bool start_services(mds_daemon *d) {
  sigset_t sigs;
  stop_signals(&sigs);
  if (qov_process_alloc_(&d->p) < 0) return false;
  if (qov_process_set_signal_handler(d->p, &sigs, handle_signal, d) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to set qov signal handler");
    qov_process_free(d->p);
    return false;
  }
  qov_process_set_file_jobs(d->p, MDS_FILE_JOBS);
  if (qov_process_start(d->p, "tuvo-mds-evloop") < 0 || qov_move_to_coroutine(d->p) < 0) {
    qov_process_free(d->p);
    return false;
  }
  QOV_ASSERT(qov_in_coroutine());
  qov_co_event_init(&d->init_event);
  d->svc.cfg = &d->cfg;
  d->svc.vcfg = &d->vcfg;
  d->svc.p = d->p;
  int rc = mds_service_co_init(&d->svc);
  if (rc < 0) mds_service_co_fini(&d->svc);
  d->init_done = true;
  qov_co_event_set(&d->init_event);
  if (rc < 0) qov_process_terminate(d->p);
  qov_move_from_coroutine();
  if (rc == 0) return true;
  qov_log(QOV_LOG_ERROR, "Failed to initialize the service");
  qov_process_free(d->p);  // waits for the loop's end
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  mds_daemon *d = &g_daemon;
  mds_cli_args cli;
  int rc = mds_parse_cli_args(argc, argv, &cli);
  if (rc != 0) return rc;
  if (mds_config_load(&d->cfg, &cli) < 0) fatal_exit();
  qov_set_log_level(int(d->cfg.log_level));
  if (tuvo_volume_config_load(d->cfg.volume_config_path.c_str(), &d->vcfg, &d->cfg) < 0) fatal_exit();
  // Before any thread exists, so that every thread inherits the mask and
  // the loop alone takes the signals.
  sigset_t sigs;
  stop_signals(&sigs);
  if (qov_block_signals(&sigs) < 0) fatal_exit();
  signal(SIGPIPE, SIG_IGN);  // a scraper or peer that goes away is no reason to die

  if (cli.daemon) become_daemon(&d->cfg, d->vcfg.name);
  mds_config_trace(&d->cfg, QOV_LOG_INFO);

  if (!start_services(d)) fatal_exit();
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-mds started");
  qov_process_wait(d->p);
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-mds stopped");
  qov_process_free(d->p);
  qov_log_close();
  mds_config_fini(&d->cfg);
  d->vcfg = tuvo_volume_config{};
  return 0;
}
