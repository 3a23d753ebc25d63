// The directory pool's entry type (see ca_dir_pool.h).
#include "mds/create_ahead/ca_dir_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <random>

#include "common/tuvo_fs.h"
#include "mds/attrs.h"
#include "qov_io/log.h"

namespace {

// Per-pool state; temp_name locks rand_mu around each draw from rand.
struct dir_type : ca_pool_entry_type {
  mds_journal *journal;
  std::mutex rand_mu;
  std::mt19937_64 rand;  // guarded by rand_mu
};

struct dir_entry : ca_entry {
  mds_fh fh;
};

dir_type *of(ca_pool_entry_type *t) { return static_cast<dir_type *>(t); }

// ".tmp_" plus at most 16 hex digits and the NUL is 22 bytes, within the 32-byte buffer
// create_entry passes.
void temp_name(dir_type *t, char *buf, size_t size) {
  std::lock_guard<std::mutex> g(t->rand_mu);
  snprintf(buf, size, ".tmp_%lx", (unsigned long)t->rand());
}

void destroy(ca_pool_entry_type *t) { delete of(t); }

void free_entry(ca_pool_entry_type *, ca_entry *e) { delete static_cast<dir_entry *>(e); }

// The directory made and opened under a temporary name, stamped and
// renamed to its inode number.
int make_dir(dir_type *t, int dirfd, const char *tmp, int fd, dir_entry *e) {
  // The stat comes first because the final name is built from the inode number, and the revision
  // is written before the rename so the directory never holds its final name without it.
  uint64_t vid = t->volume_id;
  struct stat st;
  int rc = tuvo_stat_fd(fd, &st);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to stat directory: %s (errno %d)", (unsigned long)vid, strerror(-rc), -rc);
    return rc;
  }
  rc = xattr_write_revision(fd, ca_entry_initial_revision(t->journal));
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to write initial directory revision xattr: %s (errno %d)",
            (unsigned long)vid, strerror(-rc), -rc);
    return rc;
  }
  e->ino = st.st_ino;
  ca_entry_info info;
  ca_entry_get_info(e, &info);
  // info.name is derived from e->ino set just above; RENAME_NOREPLACE makes an existing entry of
  // that name fail the rename instead of being replaced.
  rc = tuvo_rename_at(dirfd, tmp, dirfd, info.name, RENAME_NOREPLACE);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to rename directory '%s' to '%s': %s (errno %d)", (unsigned long)vid, tmp,
            info.name, strerror(-rc), -rc);
    return rc;
  }
  qov_log(QOV_LOG_DEBUG, "[%lu] Pre-created directory %lu", (unsigned long)vid, (unsigned long)e->ino);
  // Renamed: a failure from here on leaves it for the next clearing.
  return ca_entry_get_fh(vid, dirfd, info.name, e->ino, MDS_TYPE_DIR, "directory", &e->fh) < 0 ? -ESTALE : 0;
}

int create_entry(ca_pool_entry_type *type, int dirfd, void *, ca_entry **out) {
  dir_type *t = of(type);
  uint64_t vid = t->volume_id;
  char tmp[32];
  int rc;
  // A name that already exists draws a new one; any other error ends the loop.
  do {
    temp_name(t, tmp, sizeof tmp);
    rc = tuvo_mkdir_at(dirfd, tmp, CA_DIR_POOL_MODE);
  } while (rc == -EEXIST);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to create temporary directory '%s': %s (errno %d)", (unsigned long)vid, tmp,
            strerror(-rc), -rc);
    return rc;
  }
  int fd = -1;
  rc = tuvo_open_at(dirfd, tmp, O_RDONLY | O_DIRECTORY, &fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to open temporary directory '%s': %s (errno %d)", (unsigned long)vid, tmp,
            strerror(-rc), -rc);
    // The empty temporary directory is removed so a failed open leaves nothing behind.
    tuvo_unlink_at(dirfd, tmp, AT_REMOVEDIR);
    return rc;
  }
  auto *e = new dir_entry{};
  rc = make_dir(t, dirfd, tmp, fd, e);
  // The descriptor was needed only for the stat and the revision; the entry keeps the handle.
  tuvo_close_fd(fd);
  if (rc < 0) {
    // Any other failure left the directory under its temporary name, so it is removed there.
    if (rc != -ESTALE) tuvo_unlink_at(dirfd, tmp, AT_REMOVEDIR);
    delete e;
    return rc;
  }
  *out = e;
  return 0;
}

// Rebuilds an entry for a directory already named by its inode number; reopening yields its
// handle, and the descriptor is closed at once.
int recover_entry(ca_pool_entry_type *type, int dirfd, uint64_t ino, ca_entry **out) {
  uint64_t vid = type->volume_id;
  qov_log(QOV_LOG_DEBUG, "[%lu] Recovering directory from CA pool with ID %lu", (unsigned long)vid,
          (unsigned long)ino);
  auto *e = new dir_entry{};
  int fd = -1;
  int rc = ca_entry_reopen(vid, dirfd, ino, MDS_TYPE_DIR, "directory", O_RDONLY | O_DIRECTORY, &e->fh, &fd);
  if (rc < 0) {
    delete e;
    return rc;
  }
  tuvo_close_fd(fd);
  e->ino = ino;
  *out = e;
  return 0;
}

// Directories need no per-batch state and no finishing step, so these three do nothing and
// succeed.
int alloc_batch(ca_pool_entry_type *, void **out) {
  *out = nullptr;
  return 0;
}
void free_batch(ca_pool_entry_type *, void *) {}
int finalize_batch(ca_pool_entry_type *, void *, ca_entry **, uint32_t, const tuvo_cancel_token *) { return 0; }

// Positional initialisation: the functions must stay in the field order of ca_entry_ops.
const ca_entry_ops kDirOps = {destroy, create_entry, free_entry, recover_entry, alloc_batch, free_batch, finalize_batch};

}  // namespace

int ca_pool_create_dir_entry_type(struct mds_journal *journal, uint64_t volume_id, struct ca_pool_entry_type **out) {
  auto *t = new (std::nothrow) dir_type;
  if (!t) return -ENOMEM;
  t->ops = &kDirOps;
  t->batch = CA_DIR_POOL_BATCH;
  t->volume_id = volume_id;
  t->journal = journal;
  std::random_device dev;
  // Two draws of random_device are combined into one 64-bit seed.
  t->rand.seed((uint64_t(dev()) << 32) | dev());
  *out = t;
  return 0;
}

// The entry must come from this type; the cast is not checked.
void ca_pool_get_dir_info(const struct ca_entry *e, struct mds_fh *fh) {
  *fh = static_cast<const dir_entry *>(e)->fh;
}
