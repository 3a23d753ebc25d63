#include "mds/mds_lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/tuvo_fs.h"
#include "mds/mds_cache.h"
#include "mds/mds_conversions.h"
#include "mds/mds_fh_encoder.h"
#include "mds/mds_fs_object.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

namespace {

// openat2 answers EAGAIN when a rename raced with a ".." step; a few more
// tries settle it.
constexpr int kOpenat2Tries = 8;

bool valid_type(uint32_t type) { return type >= MDS_TYPE_REG && type <= MDS_TYPE_FIFO; }

// Adds a new object for `fd` (owned from here on), filled with the stat,
// unless another thread cached the inode first: then the new one is
// destroyed and the cached one returned.
mds_fs_object *cache_new(tuvo_volume *v, const mds_fh *fh, int fd, const struct stat *st,
                         const char *how) {
  mds_fs_object *obj = mds_fs_object_alloc(v, fh, fd);
  posix2mds_attrs(st, &obj->attrs);
  mds_fs_object *cached = mds_cache_add(v->cache, obj);
  if (cached != obj) {
    mds_fs_object_unpin(obj);  // never cached: no mark, nothing else holds it
    mds_fs_object_destroy(obj);
  } else if (QOV_LOG_ENABLED(QOV_LOG_DEBUG)) {
    qov_log(QOV_LOG_DEBUG, "Lookup by %s added object %lu to cache", how,
            (unsigned long)fh->ino);
  }
  return cached;
}

// The path of an open descriptor (/proc), in `buf`. 0 or -errno.
int fd_path(int fd, char *buf, size_t size) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(proc, buf, size - 1);
  if (n < 0) return -errno;
  if (size_t(n) >= size - 1) return -ENAMETOOLONG;
  buf[n] = '\0';
  return 0;
}

// Whether `path` is `dir` or lies below it.
bool below(const char *path, const char *dir, size_t n) {
  return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Whether the directory `fd` belongs to the volume: the tree or below it,
// or below "mds" beside the tree, where the server keeps its directories
// (pre-created ones among them). This matters because the file system's
// own directories have handles anyone can write: mkfs gives its root and
// lost+found the generation 0. The kernel connects a directory opened by
// handle to its parents, so its path is known.
bool dir_on_volume(tuvo_volume *v, int fd) {
  char tree[PATH_MAX], dir[PATH_MAX];
  if (fd_path(v->tree_fd, tree, sizeof tree) < 0 || fd_path(fd, dir, sizeof dir) < 0) return false;
  size_t n = strlen(tree);
  if (below(dir, tree, n)) return true;
  char *slash = strrchr(tree, '/');
  if (!slash || size_t(slash - tree) + sizeof "/mds" > sizeof tree) return false;
  strcpy(slash, "/mds");
  return below(dir, tree, strlen(tree));
}

// Opens the object of a handle that is not cached. The descriptor must be
// the object the handle's bytes 0-8 name.
int open_by_fh(tuvo_volume *v, const mds_fh *fh, mds_fs_object **out) {
  if (!valid_type(fh->type)) {
    qov_log(QOV_LOG_ERROR, "Invalid object type in file handle: %u", fh->type);
    return -EINVAL;
  }
  mds_kernel_fh kfh;
  mds_kernel_fh_init(&kfh);
  int rc = decode_kernel_fh(fh, &kfh.fh);
  if (rc < 0) return rc;
  int fd = -1;
  rc = tuvo_open_by_handle_at(v->tree_fd, &kfh.fh, mds_fs_object_open_flags(fh->type), &fd);
  if (rc < 0) return rc;
  struct stat st;
  rc = tuvo_stat_fd(fd, &st);
  if (rc == 0 && (st.st_ino != fh->ino || posix2mds_type(st.st_mode) != fh->type)) {
    qov_log(QOV_LOG_WARN, "File handle of inode %lu type %u opened inode %lu type %u",
            (unsigned long)fh->ino, fh->type, (unsigned long)st.st_ino,
            posix2mds_type(st.st_mode));
    rc = -ESTALE;
  }
  if (rc == 0 && fh->type == MDS_TYPE_DIR && !dir_on_volume(v, fd)) {
    qov_log(QOV_LOG_WARN, "File handle of inode %lu names a directory outside the volume",
            (unsigned long)fh->ino);
    rc = -ESTALE;
  }
  if (rc < 0) {
    tuvo_close_fd(fd);
    return rc;
  }
  *out = cache_new(v, fh, fd, &st, "fh");
  return 0;
}

int open_root(tuvo_volume *v, mds_fs_object **out) {
  mds_kernel_fh kfh;
  mds_kernel_fh_init(&kfh);
  int rc = tuvo_name_to_handle_at(v->tree_fd, nullptr, &kfh.fh);
  if (rc < 0) return rc;
  mds_fh fh;
  rc = init_mds_fh(v->tree_ino, &kfh.fh, MDS_TYPE_DIR, &fh);
  if (rc < 0) return rc;
  int fd = -1;
  rc = tuvo_dup_fd(v->tree_fd, &fd);
  if (rc < 0) return rc;
  struct stat st;
  rc = tuvo_stat_fd(fd, &st);
  if (rc < 0) {
    tuvo_close_fd(fd);
    return rc;
  }
  *out = cache_new(v, &fh, fd, &st, "fh");
  return 0;
}

// The object of the O_PATH descriptor `pfd` (owned from here on) whose
// stat is `st`.
int object_of_path_fd(tuvo_volume *v, int pfd, const struct stat *st, mds_fs_object **out) {
  if (st->st_dev != v->tree_dev) {
    qov_log(QOV_LOG_WARN, "File is not on the volume");
    tuvo_close_fd(pfd);
    return -EINVAL;
  }
  mds_fs_object *obj = mds_cache_lookup(v->cache, st->st_ino);
  if (obj) {
    tuvo_close_fd(pfd);
    *out = obj;
    return 0;
  }
  uint32_t type = posix2mds_type(st->st_mode);
  mds_kernel_fh kfh;
  mds_kernel_fh_init(&kfh);
  mds_fh fh;
  int rc = tuvo_name_to_handle_at(pfd, nullptr, &kfh.fh);
  if (rc == 0) rc = init_mds_fh(st->st_ino, &kfh.fh, type, &fh);
  int fd = -1;
  if (rc == 0 && mds_fs_object_type_is_path(type)) {
    fd = pfd;  // the object keeps it
    pfd = -1;
  } else if (rc == 0) {
    // Files and directories get a descriptor for I/O, opened through the
    // handle: the very inode just resolved, whatever the name means by now.
    rc = tuvo_open_by_handle_at(v->tree_fd, &kfh.fh, mds_fs_object_open_flags(type), &fd);
  }
  if (pfd >= 0) tuvo_close_fd(pfd);
  if (rc < 0) return rc;
  *out = cache_new(v, &fh, fd, st, "name");
  return 0;
}

// Opens `path` below `dirfd` without leaving it. 0 with *fd, or -errno;
// a path that leaves the directory (or the file system) is -EINVAL.
int open_beneath(int dirfd, const char *path, int *fd) {
  struct open_how how = {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long r = -1;
  for (int i = 0; i < kOpenat2Tries; i++) {
    r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (r >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  if (r >= 0) {
    *fd = int(r);
    return 0;
  }
  int rc = -errno;
  if (rc == -EXDEV) {
    qov_log(QOV_LOG_WARN, "Path leaves its directory: %s", path);
    rc = -EINVAL;
  }
  return rc;
}

bool is_single_name(const char *path) {
  return !strchr(path, '/') && strcmp(path, ".") != 0 && strcmp(path, "..") != 0;
}

}  // namespace

int lookup_by_fh(struct tuvo_volume *volume, const struct mds_fh *fh, struct mds_fs_object **out) {
  uint64_t ino = fh->ino ? fh->ino : uint64_t(volume->tree_ino);
  mds_fs_object *obj = mds_cache_lookup(volume->cache, ino);
  if (!obj) {
    int rc = fh->ino ? open_by_fh(volume, fh, &obj) : open_root(volume, &obj);
    if (rc < 0) return rc;
  }
  if (obj->flags.load() & MDS_OBJ_REMOVED) {
    qov_log(QOV_LOG_WARN, "Object %lu is removed, rejecting lookup", (unsigned long)ino);
    mds_fs_object_unpin(obj);
    return -ESTALE;
  }
  *out = obj;
  return 0;
}

int lookup_dir_by_fh(struct tuvo_volume *volume, const struct mds_fh *fh,
                     struct mds_fs_object **out) {
  mds_fs_object *obj = nullptr;
  int rc = lookup_by_fh(volume, fh, &obj);
  if (rc < 0) return rc;
  if (obj->fh.type != MDS_TYPE_DIR) {
    mds_fs_object_unpin(obj);
    return -ENOTDIR;
  }
  *out = obj;
  return 0;
}

int lookup_at(struct tuvo_volume *volume, int dirfd, const char *path, struct mds_fs_object **out) {
  struct stat st;
  int rc, pfd = -1;
  if (is_single_name(path)) {
    // The probe serves cache hits only; nothing is built from it.
    rc = tuvo_stat_at(dirfd, path, &st, AT_SYMLINK_NOFOLLOW);
    if (rc < 0) return rc;
    if (st.st_dev != volume->tree_dev) {
      qov_log(QOV_LOG_WARN, "File is not on the volume");
      return -EINVAL;
    }
    mds_fs_object *obj = mds_cache_lookup(volume->cache, st.st_ino);
    if (obj) {
      *out = obj;
      return 0;
    }
    rc = tuvo_open_at(dirfd, path, O_PATH | O_NOFOLLOW, &pfd);
  } else {
    rc = open_beneath(dirfd, path, &pfd);
  }
  if (rc < 0) return rc;
  rc = tuvo_stat_fd(pfd, &st);
  if (rc < 0) {
    tuvo_close_fd(pfd);
    return rc;
  }
  return object_of_path_fd(volume, pfd, &st, out);
}
