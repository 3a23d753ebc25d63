// File-system wrappers of the service daemons.
//
// A thin layer over the system calls the metadata and data servers make on
// their vDisks. Every wrapper:
//   (W1) returns 0 or the call's errno negated; out values are written only
//        on success;
//   (W2) opens every descriptor with O_CLOEXEC, so a child started by a
//        daemon (mount scripts) inherits none of them;
//   (W3) logs nothing: the caller knows what the failure means.
// Opens are repeated while they fail with EINTR; other calls are not.
//
// tuvo_readdir is a buffered getdents64 reader that hands out the raw
// entries, including the cookie of the next entry (d_off), so a directory
// listing can be resumed with tuvo_readdir_seek().
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// Wrappers ------------------------------------------------------------------

int tuvo_unlink_at(int dirfd, const char *name, int flags);
// Gives the open file `fd` (for example an O_TMPFILE) the name `name` in
// `dirfd` (linkat with an empty path and AT_EMPTY_PATH).
int tuvo_link_at(int fd, int dirfd, const char *name);
int tuvo_symlink_at(const char *target, int dirfd, const char *name);
// Reads the target of the symbolic link open as `fd` (O_PATH|O_NOFOLLOW).
// 0: buf holds the NUL-terminated target and *out_len its length + 1.
// -EOVERFLOW when the target fills the whole buffer (it may be cut short).
int tuvo_readlink_fd(int fd, char *buf, size_t size, size_t *out_len);
int tuvo_rename_at(int olddirfd, const char *oldname, int newdirfd, const char *newname,
                   unsigned int flags);
int tuvo_mkdir_at(int dirfd, const char *name, mode_t mode);
// Makes the directory `path` below `dirfd` and, when a parent is missing,
// its parents (with ignore_existing set for them). With ignore_existing an
// existing directory is success, also when another thread made it while
// this call was making the parents.
int tuvo_mkpath_at(int dirfd, const char *path, mode_t mode, bool ignore_existing);
// tuvo_mkpath_at() relative to the current directory.
int tuvo_mkpath(const char *path, mode_t mode, bool ignore_existing);
int tuvo_chmod_at(int dirfd, const char *name, mode_t mode, int flags);
int tuvo_chmod(const char *path, mode_t mode);
int tuvo_chmod_fd(int fd, mode_t mode);
int tuvo_chown_fd(int fd, uid_t uid, gid_t gid);
int tuvo_stat_fd(int fd, struct stat *st);
int tuvo_stat_at(int dirfd, const char *name, struct stat *st, int flags);
// Extended attribute value of `name`. out_len (optional) gets the value's
// length. When `found` is given, a missing attribute is success with
// *found = false (out_len untouched); a present one sets *found = true.
// Without `found` a missing attribute is -ENODATA.
int tuvo_getxattr_fd(int fd, const char *name, void *buf, size_t size, size_t *out_len,
                     bool *found);
// As tuvo_getxattr_fd() on a path; a symbolic link is not followed.
int tuvo_lgetxattr(const char *path, const char *name, void *buf, size_t size, size_t *out_len,
                   bool *found);
int tuvo_setxattr_fd(int fd, const char *name, const void *value, size_t size, int flags);
int tuvo_removexattr_fd(int fd, const char *name);
// openat(dirfd, name, flags | O_CLOEXEC, mode), repeated on EINTR.
// 0: *out_fd is a new descriptor the caller owns.
int tuvo_create_at(int dirfd, const char *name, int flags, mode_t mode, int *out_fd);
// tuvo_create_at() with mode 0; O_CREAT in `flags` is a broken invariant.
int tuvo_open_at(int dirfd, const char *name, int flags, int *out_fd);
int tuvo_truncate_fd(int fd, off_t length);
int tuvo_sync_fd(int fd);
// Closes `fd`; the descriptor is released even when an error is returned.
int tuvo_close_fd(int fd);
// A close-on-exec duplicate of `fd` (lowest free number).
int tuvo_dup_fd(int fd, int *out_fd);
// Kernel file handle of `name` below `dirfd`, or of `dirfd` itself when
// name is NULL. The caller sets handle->handle_bytes to the space it
// provides; the mount id is discarded.
int tuvo_name_to_handle_at(int dirfd, const char *name, struct file_handle *handle);
// Opens the file behind `handle` on the file system of `mountfd`
// (flags | O_CLOEXEC). Needs CAP_DAC_READ_SEARCH.
int tuvo_open_by_handle_at(int mountfd, struct file_handle *handle, int flags, int *out_fd);

// Directory reading ------------------------------------------------------------

#define TUVO_READDIR_BUF_SIZE 16384

// Caller-owned; one thread or coroutine at a time.
struct tuvo_readdir {
  int fd;         // borrowed directory descriptor
  char *buf;      // TUVO_READDIR_BUF_SIZE bytes for getdents64
  size_t filled;  // bytes the last getdents64 returned
  size_t pos;     // offset of the next entry in buf
  bool eof;       // getdents64 returned 0: stays at the end
};

// Sets up `rd` over `dirfd`, which stays the caller's and must outlive rd.
void tuvo_readdir_init(struct tuvo_readdir *rd, int dirfd);
void tuvo_readdir_fini(struct tuvo_readdir *rd);
// Positions the descriptor at `cookie` (0 = start, else the d_off of an
// entry already returned) and drops buffered entries. 0 or -errno.
int tuvo_readdir_seek(struct tuvo_readdir *rd, int64_t cookie);
// 0: *out is the next raw entry (valid until the next call), or NULL at
// the end. -errno of getdents64 on failure.
int tuvo_readdir_next(struct tuvo_readdir *rd, const struct dirent64 **out);
