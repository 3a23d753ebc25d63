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
#include <string.h>
#include <unistd.h>

#include <string>

#include "mds/mds_config.h"
#include "mds/mds_service.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "utils/daemon_utils.h"

namespace {

struct mds_daemon {
  mds_config cfg;
  tuvo_volume_config vcfg;
  mds_service svc;
  tuvo_daemon loop;
};

mds_daemon g_daemon;

int init_service_co(void *arg) {
  auto *d = static_cast<mds_daemon *>(arg);
  d->svc.cfg = &d->cfg;
  d->svc.vcfg = &d->vcfg;
  d->svc.p = d->loop.p;
  return mds_service_co_init(&d->svc);
}

void fini_service_co(void *arg) { mds_service_co_fini(&static_cast<mds_daemon *>(arg)->svc); }

void become_daemon(const mds_config *cfg, const std::string &volume) {
  if (daemon(0, 1) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to daemonize: %s (errno %d)", strerror(errno), errno);
    tuvo_daemon_fatal_exit();
  }
  std::string name = "mds-" + volume;
  tuvo_daemon_open_log(MDS_LOG_DIR, name.c_str(), cfg->log_compression, cfg->log_rotate.count,
                       cfg->log_rotate.size);
}

}  // namespace

int main(int argc, char **argv) {
  mds_daemon *d = &g_daemon;
  mds_cli_args cli;
  int rc = mds_parse_cli_args(argc, argv, &cli);
  if (rc != 0) return rc;
  if (mds_config_load(&d->cfg, &cli) < 0) tuvo_daemon_fatal_exit();
  qov_set_log_level(int(d->cfg.log_level));
  if (tuvo_volume_config_load(d->cfg.volume_config_path.c_str(), &d->vcfg, &d->cfg) < 0) tuvo_daemon_fatal_exit();
  tuvo_daemon_block_signals();

  if (cli.daemon) become_daemon(&d->cfg, d->vcfg.name);
  mds_config_trace(&d->cfg, QOV_LOG_INFO);

  d->loop.loop_name = "tuvo-mds-evloop";
  d->loop.file_jobs = MDS_FILE_JOBS;
  d->loop.cluster_version_path = &d->cfg.cluster_version_path;
  d->loop.arg = d;
  d->loop.co_init = init_service_co;
  d->loop.co_fini = fini_service_co;
  if (!tuvo_daemon_start(&d->loop)) tuvo_daemon_fatal_exit();
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-mds started");
  qov_process_wait(d->loop.p);
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-mds stopped");
  qov_process_free(d->loop.p);
  qov_log_close();
  mds_config_fini(&d->cfg);
  d->vcfg = tuvo_volume_config{};
  return 0;
}
