// Parallel scan of a directory tree.
//
// N worker threads share a queue of directories still to read; each worker
// takes one, calls the callback for every entry in it and queues its
// subdirectories. Used to build recovery snapshots of a vDisk's tree.
//
// (I1) A subdirectory is opened relative to its parent's descriptor with
//      O_NOFOLLOW: a directory swapped for a symbolic link while the scan
//      runs fails to open (-ELOOP) instead of leading the scan, which runs
//      as root, out of the tree. Symbolic links are reported, never followed.
// (I2) The scan is over when the queue is empty and no worker holds a
//      directory (from which more could be queued), or at the first error.
// Directories are visited in no fixed order; the callback runs on N
// threads at once and protects its own shared state.
#pragma once

#include <stdint.h>

enum tuvo_file_type {
  TUVO_FILE_TYPE_OTHER = 0,
  TUVO_FILE_TYPE_REG = 1,
  TUVO_FILE_TYPE_DIR = 2,
  TUVO_FILE_TYPE_LNK = 3,
};

// Called for every entry but "." and "..": its name, type (from the
// directory entry), inode number, the path of the directory holding it
// and that directory's descriptor (valid during the call), the caller's
// context and the worker's index (0..N-1). Returns 0 to go on or a
// negative errno that ends the scan.
typedef int (*tuvo_find_files_cb)(const char *name, int type, uint64_t ino, const char *dir_path,
                                  int dir_fd, void *ctx, uint32_t worker);

// Scans the tree below `root` with `nthreads` workers (none: nothing is
// scanned, 0). Blocks until the scan is over. 0, or the first negative
// error: of a thread start, a join, an open or read of a directory
// (logged), or of the callback.
int tuvo_find_files(const char *root, uint32_t nthreads, tuvo_find_files_cb cb, void *ctx);
// The number of online processors, at most 16.
uint32_t tuvo_get_recommended_fs_scan_nthreads(void);
