// Run-time port files of the servers and the start of their metrics
// endpoint. Header-only: compiled into the metadata, data and lock servers.
//
// Run directory: "<base>/<service>/<instance>", base TUVO_RUN_DIR,
// service "mds", "ds" or "ls", instance the volume or share name (empty for
// the data server, so its path ends with "/"); created with its missing
// parents, mode 0775 (less the umask).
//
// Port files in it:
//   file                 holds                         written by
//   ".service_port"      the RPC server's bound port   mds, ls start-up
//   ".prometheus_listen" the metrics endpoint's port   mds, ds, ls metrics
// Contents: the port in decimal ("%d"), no newline; mode 0644.
//
// Invariants:
//  (I1) A server keeps each of its port files open with an exclusive
//       whole-file record lock (fcntl F_SETLK, F_WRLCK, start 0, length 0)
//       for its whole life. Readers (the start programs) read a port file
//       only while fcntl F_GETLK shows another process's write lock.
//       Nothing else in the server may open a port file: closing any
//       descriptor of a file drops all of the process's record locks on it.
//  (I2) A file is locked only after its whole text is written and synced,
//       so a reader that sees the lock sees the whole text.
//  (I3) A file that a live server holds locked is never changed: a second
//       instance of the server finds the lock and fails (-EAGAIN) with the
//       file untouched. Writers of one run directory take turns under a
//       flock of the directory, so the test for a holder and the rewrite
//       are one step for them (flock and fcntl locks do not see each other,
//       so readers are not affected).
// The files are rewritten in place, not replaced by rename: the lock
// belongs to the inode the readers open. No directory sync either: the run
// directory is on a tmpfs, and after a crash the files mean nothing (no
// process holds their locks).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tuvo_fs.h"
#include "qov_io/file.h"
#include "qov_io/log.h"
#include "qov_io/netaddr.h"
#include "qov_stats/prom.h"
#include "qov_stats/stats.h"

#define TUVO_RUN_DIR "/var/run/tarsel/tuvo"
#define TUVO_SERVICE_PORT_FILE ".service_port"
#define TUVO_PROMETHEUS_LISTEN_FILE ".prometheus_listen"
// Buffer of the run directory and file paths, terminator included.
#define TUVO_RUN_PATH_MAX 4096

// The whole-file write lock of a port file (I1). F_SETLK takes it;
// F_GETLK sets *holder to the pid of another process that holds a lock on
// the file, or 0 when none does. 0 or -errno.
inline int tuvo_port_file_lock(int fd, int cmd, pid_t *holder) {
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long
  if (fcntl(fd, cmd, &lk) < 0) return -errno;
  if (holder) *holder = lk.l_type == F_UNLCK ? 0 : lk.l_pid;
  return 0;
}

// Writes `port` into the file `file` of the run directory made of `base`,
// `service` and `instance` (creating the directory), syncs it and locks it
// (I1-I3). 0 on success: the file stays open and locked; *fd_out gets its
// descriptor (the caller owns it; closing it drops the lock), or with
// fd_out NULL it stays open for the life of the process. -errno on
// failure, logged, with the file closed: -EAGAIN when another live process
// holds the file, -ENAMETOOLONG when the path does not fit its buffer.
// Blocks on file I/O.
inline int tuvo_write_port_file(const char *base, const char *service, const char *instance,
                                const char *file, int port, int *fd_out) {
  char dir[TUVO_RUN_PATH_MAX], path[TUVO_RUN_PATH_MAX], text[16];
  int n = snprintf(dir, sizeof dir, "%s/%s/%s", base, service, instance);
  int m = snprintf(path, sizeof path, "%s/%s", dir, file);
  if (n < 0 || size_t(n) >= sizeof dir || m < 0 || size_t(m) >= sizeof path) {
    qov_log(QOV_LOG_ERROR, "Run directory path too long: %s/%s/ and %zu bytes of instance name",
            base, service, strlen(instance));
    return -ENAMETOOLONG;
  }
  int rc = tuvo_mkpath(dir, 0775, true);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Can't create directory '%s': %s", dir, strerror(-rc));
    qov_log(QOV_LOG_ERROR, "Unable to create service directory: %d", rc);
    return rc;
  }
  int len = snprintf(text, sizeof text, "%d", port);

  int fd = -1;
  pid_t holder = 0;
  int dfd = qov_open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (dfd < 0) {
    qov_log(QOV_LOG_ERROR, "Unable to open/create file %s: %s", dir, strerror(-dfd));
    return dfd;
  }
  // (I3): one writer at a time per run directory.
  while ((rc = flock(dfd, LOCK_EX)) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    rc = -errno;
    qov_log(QOV_LOG_ERROR, "Can't lock directory %s: %s", dir, strerror(-rc));
    goto out;
  }
  // No O_TRUNC: the file may be a live server's; look for its lock first.
  fd = qov_open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    rc = fd;
    qov_log(QOV_LOG_ERROR, "Unable to open/create file %s: %s", path, strerror(-rc));
    goto out;
  }
  rc = tuvo_port_file_lock(fd, F_GETLK, &holder);
  if (rc == 0 && holder != 0) {
    rc = -EAGAIN;
    qov_log(QOV_LOG_ERROR, "File %s is held by running process %d", path, int(holder));
    goto out;
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Can't lock file %s: %s", path, strerror(-rc));
    goto out;
  }
  rc = qov_ftruncate(fd, 0);
  if (rc == 0 && len > 0) {
    ssize_t w = qov_pwrite_all(fd, text, size_t(len), 0);
    rc = w < 0 ? int(w) : 0;
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Can't write file %s: %s", path, strerror(-rc));
    goto out;
  }
  rc = qov_fsync(fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "File %s fsync failed: %s", path, strerror(-rc));
    goto out;
  }
  rc = tuvo_port_file_lock(fd, F_SETLK, nullptr);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Can't lock file %s: %s", path, strerror(-rc));
    goto out;
  }
  if (fd_out) *fd_out = fd;
  fd = -1;  // kept open with its lock
  rc = 0;
out:
  if (fd >= 0) qov_close(fd);
  qov_close(dfd);  // drops the directory's flock
  return rc;
}

// Publishes the endpoint's bound port in ".prometheus_listen" of the run
// directory (base, service, instance), locked for the life of the process.
// `e` NULL (the endpoint did not start) logs "Unable to format prometheus
// address". 0 or -errno, logged; a failure only costs the file.
inline int tuvo_prometheus_publish_port(const struct qov_prom_exporter *e, const char *base,
                                        const char *service, const char *instance) {
  if (!e) {
    qov_log(QOV_LOG_ERROR, "Unable to format prometheus address");
    return -EINVAL;
  }
  return tuvo_write_port_file(base, service, instance, TUVO_PROMETHEUS_LISTEN_FILE,
                              qov_prom_exporter_port(e), nullptr);
}

// Start of a server's metrics endpoint: enables the process metrics of
// `reg`, starts the endpoint on `addr` ("A.B.C.D:PORT", port 0 for one the
// system chooses) and publishes its port (tuvo_prometheus_publish_port; a
// failure there is logged and does not fail the start).
// 0 with *out set (stop it with qov_prom_exporter_stop), or the endpoint's
// -errno, logged as "Failed to start prometheus on '<addr>'".
inline int tuvo_prometheus_start(struct qov_stats_registry *reg, const char *addr,
                                 const char *base, const char *service, const char *instance,
                                 struct qov_prom_exporter **out) {
  int rc = qov_stats_enable_process_metrics(reg);
  if (rc < 0) qov_log(QOV_LOG_WARN, "Process metrics not available: %d", rc);
  struct qov_prom_exporter *e = nullptr;
  rc = qov_prom_exporter_start(reg, addr, &e);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to start prometheus on '%s'", addr);
    return rc;
  }
  char bound[QOV_NETADDR_STRLEN];
  struct qov_netaddr a = qov_prom_exporter_addr(e);
  if (qov_format_netaddr(&a, bound, sizeof bound) < 0) snprintf(bound, sizeof bound, "?");
  qov_log(QOV_LOG_INFO, "Prometheus started on '%s'", bound);
  tuvo_prometheus_publish_port(e, base, service, instance);
  *out = e;
  return 0;
}
