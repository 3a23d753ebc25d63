// How the store reaches its files: a file manager (qov_gio.h) plus the
// three things the generic interfaces do not cover (the exclusive lock of
// the index file, a file's size, binding a file to the store's
// synchronous-I/O service), and small blocking helpers over them.
//
// The local form (qov_stor_files_local) works on real files: a local file
// manager without process (every file operation runs on the calling
// thread) creating files with mode 0644, a non-blocking exclusive flock,
// fstat, and the service binding of qov_sync_io_file. Tests supply their
// own table over an in-memory manager.
//
// (I1) The manager's create and remove make the directory entry durable
//      before they complete (the local manager does, qov_local_file.h I3);
//      the store syncs no directory for the files it opens through it.
// (I2) A table is immutable and outlives every store opened on it.
//
// The helpers block the calling thread, or suspend it when it is a
// coroutine on the loop (the qov_gio_co_* wrappers).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "stor/qov_gio.h"

struct qov_sio_service;

struct qov_stor_files {
  struct qov_gio_fmgr *fm;
  // Manager for the log's files; NULL: the log starts its own local one.
  struct qov_gio_fmgr *log_fm;
  // Takes the exclusive lock of an open file without waiting; released
  // when the file is closed. 0 or -errno (-EWOULDBLOCK: held elsewhere).
  int (*lock)(struct qov_gio_file *f);
  // Current size of an open file in bytes, or -errno.
  int64_t (*size)(struct qov_gio_file *f);
  // Runs the file's later requests with a completion on `sio` (NULL: on
  // the caller's thread). No request of `f` may be outstanding.
  void (*bind)(struct qov_gio_file *f, struct qov_sio_service *sio);
};

// The table over real files (see above); never NULL.
const struct qov_stor_files *qov_stor_files_local(void);

// Opens `path` read-write, or creates it (truncating an existing file)
// when `create`. 0 with *out an open file the caller closes with
// qov_stor_files_close; -errno with *out untouched.
int qov_stor_files_open(const struct qov_stor_files *fs, const char *path, bool create, struct qov_gio_file **out);
// Closes and frees `f` (NULL: nothing). No request may be outstanding.
// 0 or the close's -errno (the file is freed either way).
int qov_stor_files_close(const struct qov_stor_files *fs, struct qov_gio_file *f);
// 1 when `path` exists, 0 when it does not, else -errno.
int qov_stor_files_exists(const struct qov_stor_files *fs, const char *path);

// One request on `f`, waited for: bytes read (fewer at the end of the
// file) / 0, or -errno.
int64_t qov_stor_files_read(struct qov_gio_file *f, void *buf, uint64_t len, uint64_t off);
int qov_stor_files_fsync(struct qov_gio_file *f);
int qov_stor_files_truncate(struct qov_gio_file *f, uint64_t len);
