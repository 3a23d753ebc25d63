// tarsel-tuvo-ds: the data server of a host. Its start program runs it as
//   tarsel-tuvo-ds --config /etc/tarsel/tuvo/ds.config --host-id HEX
//                  --listen 0.0.0.0:30720 --cluster-version-file PATH [--daemon]
// Exit status: 0 after an orderly shutdown, 2 when the start failed, 255
// for a bad command line, 1 after TEST opcode 2 (a simulated crash).
//
// With --daemon the process forks; the parent stays until the child has
// finished its start and exits 0, or 2 when the child failed (it exits
// without a word), so the start program never takes a daemon that could
// not bind its port or lock its pid file for a running one.
//
// Signals (handled on the event loop): SIGHUP reloads the cluster version;
// the first of SIGINT, SIGTERM, SIGQUIT, SIGUSR1 and SIGUSR2 starts the one
// orderly shutdown (ds_service.h), later ones are ignored. The vDisks stay
// mounted; the start program's cleanup unmounts them.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/tuvo_utils.h"
#include "ds/ds_config.h"
#include "ds/ds_service.h"
#include "qov_io/log.h"
#include "qov_io/process.h"
#include "utils/daemon_utils.h"

#define DS_PID_FILE "/run/tarsel-tuvo-ds.pid"
#define DS_LOG_DIR "/var/log/tarsel/tuvo"
#define DS_LOG_NAME "ds"
#define DS_FILE_JOBS 64

namespace {

struct ds_daemon {
  ds_config cfg;
  ds_service svc;
  tuvo_daemon loop;
};

ds_daemon g_daemon;

int init_service_co(void *arg) {
  auto *d = static_cast<ds_daemon *>(arg);
  d->svc.cfg = &d->cfg;
  d->svc.p = d->loop.p;
  return ds_service_co_init(&d->svc);
}

void fini_service_co(void *arg) { ds_service_co_fini(&static_cast<ds_daemon *>(arg)->svc); }

// Forks into the background. Returns in the child, with *report_fd the
// pipe on which it reports its start (ds_report_start); the parent waits
// for that byte and exits with it, or with 2 when the pipe closes without
// one. -errno when no child could be made.
int daemonize(int *report_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return -errno;
  pid_t pid = fork();
  if (pid < 0) {
    int rc = -errno;
    close(fds[0]);
    close(fds[1]);
    return rc;
  }
  if (pid > 0) {
    close(fds[1]);
    uint8_t status = 2;
    ssize_t n;
    while ((n = read(fds[0], &status, 1)) < 0 && errno == EINTR) {
    }
    _exit(n == 1 ? status : 2);
  }
  close(fds[0]);
  if (setsid() < 0 || chdir("/") < 0) {
    int rc = -errno;
    close(fds[1]);
    return rc;
  }
  *report_fd = fds[1];
  return 0;
}

// Tells a waiting parent that the start succeeded.
void report_started(int *fd) {
  if (*fd < 0) return;
  const uint8_t ok = 0;
  if (write(*fd, &ok, 1) != 1) qov_log(QOV_LOG_WARN, "Cannot report the start: %s (errno %d)", strerror(errno), errno);
  close(*fd);
  *fd = -1;
}

// Daemon mode: background, log file, pid file. Fails the start on error.
void become_daemon(const ds_config *cfg, int *report_fd, int *pid_fd) {
  int rc = daemonize(report_fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to daemonize: %s (errno %d)", strerror(-rc), -rc);
    tuvo_daemon_fatal_exit();
  }
  tuvo_daemon_open_log(DS_LOG_DIR, DS_LOG_NAME, cfg->log_compression, cfg->log_rotate.count, cfg->log_rotate.size);
  if (tuvo_create_locked_pidfile(DS_PID_FILE, pid_fd) < 0) tuvo_daemon_fatal_exit();
}

}  // namespace

int main(int argc, char **argv) {
  ds_daemon *d = &g_daemon;
  ds_cli_args cli;
  int rc = parse_cli_args(argc, argv, &cli);
  if (rc != 0) return rc;
  if (ds_config_load(&d->cfg, &cli) < 0) tuvo_daemon_fatal_exit();
  qov_set_log_level(int(d->cfg.log_level));
  tuvo_daemon_block_signals();

  int report_fd = -1, pid_fd = -1;
  if (cli.daemon) become_daemon(&d->cfg, &report_fd, &pid_fd);
  ds_config_trace(&d->cfg, QOV_LOG_INFO);

  d->loop.loop_name = "tuvo-ds-evloop";
  d->loop.file_jobs = DS_FILE_JOBS;
  d->loop.cluster_version_path = &d->cfg.cluster_version_path;
  d->loop.arg = d;
  d->loop.co_init = init_service_co;
  d->loop.co_fini = fini_service_co;
  if (!tuvo_daemon_start(&d->loop)) tuvo_daemon_fatal_exit();
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-ds started");
  report_started(&report_fd);
  qov_process_wait(d->loop.p);
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-ds stopped");
  qov_process_free(d->loop.p);
  qov_log_close();
  ds_config_fini(&d->cfg);
  if (pid_fd >= 0) close(pid_fd);
  return 0;
}
