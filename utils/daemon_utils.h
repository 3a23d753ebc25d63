// The part of `main` the metadata and data servers share: the stop signals,
// the log file, the start of the service on the event loop and the one
// orderly shutdown. Header-only: compiled into both servers.
//
// Signals (handled on the loop): SIGHUP reloads the cluster version; the
// first of SIGINT, SIGTERM, SIGQUIT, SIGUSR1 and SIGUSR2 starts the
// shutdown (`co_fini`, then the loop ends), later ones are ignored. A
// signal during the start waits for the start's end, then tears down what
// it built.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/tuvo_cluster_version.h"
#include "qov_io/assert.h"
#include "qov_io/co_sync.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

struct tuvo_daemon {
  // Set by the caller before tuvo_daemon_start.
  const char *loop_name;
  uint32_t file_jobs;
  const std::string *cluster_version_path;  // reloaded on SIGHUP
  void *arg;                                // handed to both callbacks
  int (*co_init)(void *arg);                // on the loop: 0 or -errno
  void (*co_fini)(void *arg);               // on the loop; also after a failed co_init
  qov_process *p = nullptr;
  // Loop-owned.
  bool init_done = false;
  qov_co_event init_event;  // set once the start has ended, either way
  bool stopping = false;    // the first stop signal came
};

[[noreturn]] inline void tuvo_daemon_fatal_exit() {
  qov_log(QOV_LOG_ERROR, "Fatal error, exiting...");
  qov_log_flush();
  exit(2);
}

inline void tuvo_daemon_stop_signals(sigset_t *set) {
  sigemptyset(set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(set, sig);
}

// Before any thread exists, so that every thread inherits the mask and the
// loop alone takes the signals.
inline void tuvo_daemon_block_signals() {
  sigset_t sigs;
  tuvo_daemon_stop_signals(&sigs);
  if (qov_block_signals(&sigs) < 0) tuvo_daemon_fatal_exit();
  signal(SIGPIPE, SIG_IGN);  // a scraper or peer that goes away is no reason to die
}

// The log file "<dir>/<name>..." with its rotation; a failure ends the start.
inline void tuvo_daemon_open_log(const char *dir, const char *name, const std::string &compression,
                                 uint64_t rotate_count, uint64_t rotate_size) {
  if (qov_log_open_file(dir, name, compression.empty() ? nullptr : compression.c_str()) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open log file");
    tuvo_daemon_fatal_exit();
  }
  qov_set_logrotate_filenum(rotate_count);
  qov_set_logrotate_size(rotate_size);
}

inline int tuvo_daemon_shutdown_co(void *arg) {
  auto *d = static_cast<tuvo_daemon *>(arg);
  if (!d->init_done) qov_co_event_wait(&d->init_event);
  d->co_fini(d->arg);
  qov_process_terminate(d->p);
  return 0;
}

inline void tuvo_daemon_handle_signal(qov_process *p, int signo, void *arg) {
  auto *d = static_cast<tuvo_daemon *>(arg);
  if (signo == SIGHUP) {
    tuvo_load_cluster_version(d->cluster_version_path->c_str());
    qov_log(QOV_LOG_INFO, "New cluster version: %d", tuvo_get_cluster_version());
    return;
  }
  if (d->stopping) return;
  d->stopping = true;
  qov_log(QOV_LOG_INFO, "Got signal %d, shutting down...", signo);
  int rc = qov_co_spawn(p, tuvo_daemon_shutdown_co, d, nullptr);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot start the shutdown: %s (errno %d)", strerror(-rc), -rc);
    qov_process_terminate(p);
  }
}

// The event loop and, on it, the service. False when the start failed: the
// process is freed then.
inline bool tuvo_daemon_start(tuvo_daemon *d) {
  sigset_t sigs;
  tuvo_daemon_stop_signals(&sigs);
  if (qov_process_alloc_(&d->p) < 0) return false;
  if (qov_process_set_signal_handler(d->p, &sigs, tuvo_daemon_handle_signal, d) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to set qov signal handler");
    qov_process_free(d->p);
    return false;
  }
  qov_process_set_file_jobs(d->p, d->file_jobs);
  if (qov_process_start(d->p, d->loop_name) < 0 || qov_move_to_coroutine(d->p) < 0) {
    qov_process_free(d->p);
    return false;
  }
  QOV_ASSERT(qov_in_coroutine());
  qov_co_event_init(&d->init_event);
  int rc = d->co_init(d->arg);
  if (rc < 0) d->co_fini(d->arg);
  d->init_done = true;
  qov_co_event_set(&d->init_event);
  if (rc < 0) qov_process_terminate(d->p);
  qov_move_from_coroutine();
  if (rc == 0) return true;
  qov_log(QOV_LOG_ERROR, "Failed to initialize the service");
  qov_process_free(d->p);  // waits for the loop's end
  return false;
}
