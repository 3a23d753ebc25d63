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
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/tuvo_cluster_version.h"
#include "common/tuvo_utils.h"
#include "ds/ds_config.h"
#include "ds/ds_service.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

#define DS_PID_FILE "/run/tarsel-tuvo-ds.pid"
#define DS_LOG_DIR "/var/log/tarsel/tuvo"
#define DS_LOG_NAME "ds"
#define DS_FILE_JOBS 64

namespace {

struct ds_daemon {
  ds_config cfg;
  ds_service svc;
  qov_process *p = nullptr;
  // Loop-owned.
  bool init_done = false;
  qov_co_event init_event;  // set once the start has ended, either way
  bool stopping = false;    // the first stop signal came
};

ds_daemon g_daemon;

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
  auto *d = static_cast<ds_daemon *>(arg);
  // A signal during the start: tear down what it built, once it is built.
  if (!d->init_done) qov_co_event_wait(&d->init_event);
  ds_service_co_fini(&d->svc);
  qov_process_terminate(d->p);
  return 0;
}

void handle_signal(qov_process *p, int signo, void *arg) {
  auto *d = static_cast<ds_daemon *>(arg);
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
    fatal_exit();
  }
  const char *compression = cfg->log_compression.empty() ? nullptr : cfg->log_compression.c_str();
  if (qov_log_open_file(DS_LOG_DIR, DS_LOG_NAME, compression) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open log file");
    fatal_exit();
  }
  qov_set_logrotate_filenum(cfg->log_rotate.count);
  qov_set_logrotate_size(cfg->log_rotate.size);
  if (tuvo_create_locked_pidfile(DS_PID_FILE, pid_fd) < 0) fatal_exit();
}

// The event loop and, on it, the services. False when the start failed:
// the process is freed then.
bool start_services(ds_daemon *d) {
  sigset_t sigs;
  stop_signals(&sigs);
  if (qov_process_alloc_(&d->p) < 0) return false;
  bool ok = qov_process_set_signal_handler(d->p, &sigs, handle_signal, d) == 0;
  if (!ok) qov_log(QOV_LOG_ERROR, "Failed to set qov signal handler");
  qov_process_set_file_jobs(d->p, DS_FILE_JOBS);
  if (!ok || qov_process_start(d->p, "tuvo-ds-evloop") < 0 || qov_move_to_coroutine(d->p) < 0) {
    qov_process_free(d->p);
    return false;
  }
  QOV_ASSERT(qov_in_coroutine());
  qov_co_event_init(&d->init_event);
  d->svc.cfg = &d->cfg;
  d->svc.p = d->p;
  int rc = ds_service_co_init(&d->svc);
  if (rc < 0) ds_service_co_fini(&d->svc);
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
  ds_daemon *d = &g_daemon;
  ds_cli_args cli;
  int rc = parse_cli_args(argc, argv, &cli);
  if (rc != 0) return rc;
  if (ds_config_load(&d->cfg, &cli) < 0) fatal_exit();
  qov_set_log_level(int(d->cfg.log_level));
  // Before any thread exists, so that every thread inherits the mask and
  // the loop alone takes the signals.
  sigset_t sigs;
  stop_signals(&sigs);
  if (qov_block_signals(&sigs) < 0) fatal_exit();
  signal(SIGPIPE, SIG_IGN);  // a scraper or peer that goes away is no reason to die

  int report_fd = -1, pid_fd = -1;
  if (cli.daemon) become_daemon(&d->cfg, &report_fd, &pid_fd);
  ds_config_trace(&d->cfg, QOV_LOG_INFO);

  if (!start_services(d)) fatal_exit();
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-ds started");
  report_started(&report_fd);
  qov_process_wait(d->p);
  qov_log(QOV_LOG_INFO, "tarsel-tuvo-ds stopped");
  qov_process_free(d->p);
  qov_log_close();
  ds_config_fini(&d->cfg);
  if (pid_fd >= 0) close(pid_fd);
  return 0;
}
