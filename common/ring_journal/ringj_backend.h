// I/O backend of the ring journal.
//
// The journal does all its file I/O and locking through this table, so the
// same journal code runs on plain threads (backends/ringj_sync.h: blocking
// calls, a pthread mutex) and in coroutines (coroutine file calls and a
// coroutine lock). A backend holds at most one open file.
//
// Every operation takes the backend first and returns 0, a byte count or a
// negative errno. Slot order is fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct ringj_backend;

struct ringj_backend_ops {
  // 1. Frees the backend; its file must be closed.
  void (*destroy)(struct ringj_backend *be);
  // 2. Opens `name` below `dirfd` (flags | O_CLOEXEC, mode); at most one
  //    file at a time.
  int (*open)(struct ringj_backend *be, int dirfd, const char *name, int flags, mode_t mode);
  // 3. Closes the file; nothing to do when none is open.
  int (*close)(struct ringj_backend *be);
  // 4. Reads up to len bytes at off, short only at the end of the file.
  ssize_t (*read)(struct ringj_backend *be, void *buf, size_t len, uint64_t off);
  // 5. Writes len bytes at off: len or a negative errno.
  ssize_t (*write)(struct ringj_backend *be, const void *buf, size_t len, uint64_t off);
  // 6. Reserves disk space so that the file is `size` bytes long.
  int (*allocate)(struct ringj_backend *be, uint64_t size);
  // 7. Sets the file size.
  int (*truncate)(struct ringj_backend *be, uint64_t size);
  // 8. Removes `name` below `dirfd`.
  int (*unlink)(struct ringj_backend *be, int dirfd, const char *name, int flags);
  // 9, 10. Taken around every journal operation that changes or walks the
  //    journal's state (not reentrant).
  void (*lock)(struct ringj_backend *be);
  void (*unlock)(struct ringj_backend *be);
};

// Backends embed this as their first member.
struct ringj_backend {
  const struct ringj_backend_ops *ops;
};

// Destroys a backend that no journal owns (after a failed ringj_open; an
// open journal destroys its backend in ringj_close). NULL is allowed.
void ringj_backend_destroy(struct ringj_backend *be);
