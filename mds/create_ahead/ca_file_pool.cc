// The file pool's entry type (see ca_file_pool.h).
#include "mds/create_ahead/ca_file_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <new>
#include <random>

#include "common/tuvo_ds_client.h"
#include "common/tuvo_fs.h"
#include "mds/attrs.h"
#include "mds/mds_fh_encoder.h"
#include "mds/vdisk_list.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// next_vdisk holds UINT32_MAX until the first batch and then rotates over the vDisk list; retry_ms
// and client go to each data-server call.
struct file_type : ca_pool_entry_type {
  mds_journal *journal;
  const tuvo_vdisk_list *vdisks;
  ds_client *client;
  uint32_t retry_ms;
  std::mutex mu;
  uint32_t next_vdisk;  // guarded by mu
};

// used comes from the data server's CREATE reply or, on recovery, from the own attribute.
struct file_entry : ca_entry {
  uint16_t vdisk_index;
  mds_fh fh;
  uint64_t used;
};

// One vDisk index shared by every entry of a batch, chosen by alloc_batch.
struct file_batch {
  uint16_t vdisk_index;
};

file_type *of(ca_pool_entry_type *t) { return static_cast<file_type *>(t); }

void destroy(ca_pool_entry_type *t) { delete of(t); }

void free_entry(ca_pool_entry_type *, ca_entry *e) { delete static_cast<file_entry *>(e); }

// Needs a local `vid`; logs the failure and returns rc from the enclosing function.
#define FAIL_IF(rc, msg)                                                                               \
  if ((rc) < 0) {                                                                                      \
    qov_log(QOV_LOG_ERROR, "[%lu] " msg ": %s (errno %d)", (unsigned long)vid, strerror(-(rc)), -(rc)); \
    return rc;                                                                                         \
  }

// Steps on the unnamed file `fd`: attributes, inode number, name.
int make_file(file_type *t, int dirfd, int fd, uint16_t vdisk_index, file_entry *e) {
  // With allow_incomplete true the own attribute is written whole with only the vDisk index set,
  // so size, used, change time, verifier and own flags are stored as 0.
  uint64_t vid = t->volume_id;
  mds_attrs a = {};
  a.mask = MDS_ATTR_VDISK;
  a.vdisk_index = vdisk_index;
  int rc = attrs_write(fd, &a, MDS_ATTR_VDISK, true, MDS_TYPE_REG);
  FAIL_IF(rc, "Failed to write file attributes");
  rc = xattr_write_revision(fd, ca_entry_initial_revision(t->journal));
  FAIL_IF(rc, "Failed to write initial file revision xattr");
  struct stat st;
  rc = tuvo_stat_fd(fd, &st);
  FAIL_IF(rc, "Failed to stat file");
  e->ino = st.st_ino;
  e->vdisk_index = vdisk_index;
  ca_entry_info info;
  ca_entry_get_info(e, &info);
  // Everything is written while the file has no name, so a failure before this link leaves no
  // entry in the pool directory.
  rc = tuvo_link_at(fd, dirfd, info.name);
  FAIL_IF(rc, "Failed to create directory entry");
  qov_log(QOV_LOG_DEBUG, "[%lu] Pre-created file %lu", (unsigned long)vid, (unsigned long)e->ino);
  rc = ca_entry_get_fh(vid, dirfd, info.name, e->ino, MDS_TYPE_REG, "file", &e->fh);
  // Removes the name again, so no pool entry stays without a handle.
  if (rc < 0) tuvo_unlink_at(dirfd, info.name, 0);
  return rc;
}

int create_entry(ca_pool_entry_type *type, int dirfd, void *batch, ca_entry **out) {
  file_type *t = of(type);
  uint64_t vid = t->volume_id;
  int fd = -1;
  // O_TMPFILE makes an unnamed file in the pool directory that make_file names later.
  int rc = tuvo_create_at(dirfd, ".", O_TMPFILE | O_RDWR, CA_FILE_POOL_MODE, &fd);
  if (rc == 0) rc = tuvo_chmod_fd(fd, CA_FILE_POOL_MODE);  // whatever the umask
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "[%lu] Failed to create temporary file: %s (errno %d)", (unsigned long)vid, strerror(-rc),
            -rc);
    // fd is open when only the chmod failed.
    if (fd >= 0) tuvo_close_fd(fd);
    return rc;
  }
  auto *e = new file_entry{};
  // batch is the record from alloc_batch; its vDisk index goes to every entry of the batch.
  rc = make_file(t, dirfd, fd, static_cast<file_batch *>(batch)->vdisk_index, e);
  tuvo_close_fd(fd);
  if (rc < 0) {
    delete e;
    return rc;
  }
  *out = e;
  return 0;
}

int recover_entry(ca_pool_entry_type *type, int dirfd, uint64_t ino, ca_entry **out) {
  uint64_t vid = type->volume_id;
  qov_log(QOV_LOG_DEBUG, "[%lu] Recovering file from CA pool with ID %lu", (unsigned long)vid, (unsigned long)ino);
  // The unique_ptr frees the entry on every early return; release hands it to the caller only on
  // success.
  auto e = std::make_unique<file_entry>();
  int fd = -1;
  int rc = ca_entry_reopen(vid, dirfd, ino, MDS_TYPE_REG, "file", O_RDONLY, &e->fh, &fd);
  if (rc < 0) return rc;
  mds_attrs a = {};
  // Asking for two own bits refreshes the whole own group, from which the index and bytes used are
  // taken.
  rc = attrs_read(fd, MDS_ATTR_VDISK | MDS_ATTR_USED, MDS_TYPE_REG, &a);
  tuvo_close_fd(fd);
  if (rc < 0) return rc;
  e->ino = ino;
  e->vdisk_index = a.vdisk_index;
  e->used = a.used;
  *out = e.release();
  return 0;
}

int alloc_batch(ca_pool_entry_type *type, void **out) {
  file_type *t = of(type);
  uint32_t count = uint32_t(t->vdisks->ids.size());
  // Checked before any allocation, so a volume without vDisks fails every batch with -ENOSPC.
  if (count == 0) return -ENOSPC;  // nowhere to put data files
  auto *b = new (std::nothrow) file_batch;
  if (!b) return -ENOMEM;
  std::lock_guard<std::mutex> g(t->mu);
  if (t->next_vdisk == UINT32_MAX) {
    std::random_device dev;
    // The first start is random; with 3 vDisks and a draw giving 2, batches then get 2, 0, 1, 2
    // and so on.
    t->next_vdisk = (dev() & 0xffff) % count;
  }
  // The modulo keeps the index in range if the list got shorter since the last batch.
  b->vdisk_index = uint16_t(t->next_vdisk % count);
  t->next_vdisk = (t->next_vdisk + 1) % count;
  *out = b;
  return 0;
}

void free_batch(ca_pool_entry_type *, void *batch) { delete static_cast<file_batch *>(batch); }

// One CREATE per entry, all in flight at once, then waited for in order.
int finalize_batch(ca_pool_entry_type *type, void *batch, ca_entry **entries, uint32_t count,
                   const tuvo_cancel_token *token) {
  // Every CREATE is launched before any is waited for; a failed one only marks its entry, so the
  // function returns 0 unless allocation fails.
  file_type *t = of(type);
  uint16_t index = static_cast<file_batch *>(batch)->vdisk_index;
  uint64_t vdisk = t->vdisks->ids.at(index);
  std::unique_ptr<ds_call[]> calls(new (std::nothrow) ds_call[count]);
  std::unique_ptr<ds_wire_attrs[]> replies(new (std::nothrow) ds_wire_attrs[count]);
  // Either array failing gives -ENOMEM; the unique_ptrs free the other.
  if (!calls || !replies) return -ENOMEM;
  wire_credentials none = {};
  ds_wire_set_attrs set = {};
  // Each data file is created with the pool mode and one link.
  set.mask = DS_SET_MODE | DS_SET_NLINK;
  set.mode = CA_FILE_POOL_MODE;
  set.nlink = 1;
  ds_call_target target = {};
  target.kind = DS_TARGET_VDISK;
  target.vdisk_index = index;
  for (uint32_t i = 0; i < count; i++) {
    auto *e = static_cast<file_entry *>(entries[i]);
    uint8_t tail[MDS_REF_TAIL_SIZE];
    // The entry's handle is encoded into the tail sent with the CREATE.
    encode_mds_ref(&e->fh, tail);
    ds_call_init(&calls[i], t->client, t->retry_ms, &target);
    ds_call_make_cancellable(&calls[i], token);
    ds_create_file_async(&calls[i], vdisk, e->ino, &none, e->ino, tail, &set, &replies[i]);
  }
  for (uint32_t i = 0; i < count; i++) {
    auto *e = static_cast<file_entry *>(entries[i]);
    ds_call_wait_for_result(&calls[i]);
    if (calls[i].state == DS_CALL_FAILED) {
      char text[2048];
      ds_call_format_error(&calls[i], text, sizeof text);
      qov_log(QOV_LOG_WARN, "[%lu] %s", (unsigned long)t->volume_id, text);
      e->failed = true;  // (ca_pool.h, P4)
    } else {
      // The reply's bytes used becomes the entry's used.
      e->used = replies[i].used;
    }
    // Every call is finished after its wait, failed ones included.
    ds_call_fini(&calls[i]);
  }
  return 0;
}

const ca_entry_ops kFileOps = {destroy, create_entry, free_entry, recover_entry, alloc_batch, free_batch,
                               finalize_batch};

}  // namespace

int ca_pool_create_file_entry_type(struct mds_journal *journal, const struct tuvo_vdisk_list *vdisks,
                                   struct ds_client *client, uint32_t retry_ms, uint64_t volume_id,
                                   struct ca_pool_entry_type **out) {
  auto *t = new (std::nothrow) file_type;
  if (!t) return -ENOMEM;
  t->ops = &kFileOps;
  t->batch = CA_FILE_POOL_BATCH;
  t->volume_id = volume_id;
  t->journal = journal;
  t->vdisks = vdisks;
  t->client = client;
  t->retry_ms = retry_ms;
  t->next_vdisk = UINT32_MAX;  // drawn at the first batch
  *out = t;
  return 0;
}

// A null output pointer skips that value; the entry must come from this type.
void ca_pool_get_file_info(const struct ca_entry *e, uint16_t *vdisk_index, struct mds_fh *fh, uint64_t *used) {
  auto *f = static_cast<const file_entry *>(e);
  if (vdisk_index) *vdisk_index = f->vdisk_index;
  if (fh) *fh = f->fh;
  if (used) *used = f->used;
}
