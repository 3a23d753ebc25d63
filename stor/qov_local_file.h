// Local implementations of the generic file interfaces (qov_gio.h):
// qov_sync_io_file, an I/O file over one descriptor whose requests run on
// the synchronous-I/O service, and qov_local_file_mgr, a file manager whose
// create/open/remove/close system calls run as file jobs on its own
// connection "qov-local-mgr-io".
//
// Request codes on the service: read 1 | full-read 0x10000, write 2
// (| durable 0x20 when the request carries QOV_GIO_REQ_DURABLE), fsync 10,
// fdatasync 18, truncate 64 (new length in the offset), range flush 128.
//
// (I1) A file's outstanding-request count and finalize state are touched
//      only on the loop; finalize fires when the count drops to 0.
// (I2) The service runs one file's requests one at a time in submission
//      order, so a sync submitted after a write covers it.
// (I3) Creating or removing a file also syncs its directory (the entry is
//      durable when the op completes); the op fails with the directory
//      sync's error.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "stor/qov_gio.h"
#include "qov_io/sio.h"

struct qov_process;
struct qov_job_conn;

// ---- Synchronous-I/O file ---------------------------------------------------
struct qov_sync_io_file {
  struct qov_gio_file gio;        // ops table and flags word (0)
  struct qov_sio_service *sio;    // NULL: requests block the caller
  uint32_t outstanding;           // requests allocated and not freed
  int fd;                         // -1 once closed
  void (*fin_cb)(void *arg);      // pending finalize
  void *fin_arg;
  char path[];                    // room allocated by the manager
};

struct qov_sync_io_req {
  struct qov_gio_req gio;
  struct qov_sio_req sio;
};

// Binds `f` to `fd` (>= 0, asserted) and `sio` (may be NULL). No
// outstanding request, flags 0.
void qov_sync_io_file_init(struct qov_sync_io_file *f, int fd, struct qov_sio_service *sio);
// Requires no outstanding request (asserted); descriptor -1 afterwards.
// Does not close the descriptor.
void qov_sync_io_file_fini(struct qov_sync_io_file *f);
// errno (positive) -> status code: 0->0, ENOENT->8, ENOMEM/ENFILE/EMFILE->33,
// EEXIST->70, ENOTDIR->24, EISDIR->25, ENOSPC/EDQUOT->5, anything else 6.
int qov_sync_io_file_translate_error(int err);
// Status code of a result: 0 when not negative.
int qov_sync_io_file_error_of(int64_t result);

// ---- Local file manager -----------------------------------------------------
struct qov_local_file_mgr {
  struct qov_gio_fmgr gio;
  struct qov_process *p;          // NULL: everything runs synchronously
  struct qov_sio_service *sio;
  struct qov_job_conn *conn;      // "qov-local-mgr-io"
  mode_t mode;                    // of created files: 0600
  // Called with every newly opened or created file (none in this program).
  void (*new_file_cb)(struct qov_sync_io_file *f);
  // Syncs the directory holding `path`; 0 or -errno. Runs where the create
  // or remove ran. Tests replace it to fail or to watch.
  int (*sync_dir)(const char *path);
};

// Zeroes `m`; with a process starts the synchronous-I/O service (`threads`
// threads) and the file-job connection (at least `threads` threads).
// 0 or -errno; on failure whatever was started is stopped.
int qov_local_file_mgr_init(struct qov_local_file_mgr *m, struct qov_process *p, unsigned threads);
// Stops the service and the connection. No op or file may be in flight.
void qov_local_file_mgr_fini(struct qov_local_file_mgr *m);
// A new zeroed op of `m` holding a copy of `path` (may be NULL for a close).
struct qov_gio_fop *qov_local_file_op_alloc(struct qov_gio_fmgr *m, const char *path);
// fsync of the directory that holds `path` (the default sync_dir).
int qov_local_file_sync_dir(const char *path);

// The manager without process, service or connection: every operation runs
// synchronously on the calling thread.
extern struct qov_local_file_mgr g_local_file_mgr_sync_impl;
extern struct qov_gio_fmgr *g_local_file_mgr_sync;
