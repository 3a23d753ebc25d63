// LINK: a hard link to an existing object. The link is first made in the
// server's "mds/tmp" under a random name, the data server learns the new
// link count, and only then is the temporary name moved into the
// directory (as the server, once the caller's right to add a name there
// is checked; mds_ns_utils.h). Not journaled: the directory is synced
// before the answer. A link left in "mds/tmp" by a failure goes through
// the removal queue, which brings the data server's count back down; one
// left by a crash is dropped by the next recovery. Refused on
// case-insensitive volumes.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "common/tuvo_fs.h"
#include "mds/attrs.h"
#include "mds/ds_tracker.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/handlers/mds_ns_utils.h"
#include "mds/mds_conversions.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_lookup.h"
#include "mds/remove.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/log.h"

#define MDS_LINK_DS_RETRY_MS 15000u

namespace {

uint64_t random_name_bits() {
  thread_local std::mt19937_64 gen{(uint64_t(std::random_device{}()) << 32) | std::random_device{}()};
  return gen();
}

// A hard link of `obj` in "mds/tmp", durable: 0 with `name` filled, or
// -errno (nothing left behind).
//
// The data server is told the new link count next. Should a power loss
// take the temporary link and the new name with it, the data server would
// keep a count no name of the tree stands for; once the temporary link is
// on disk, a crash leaves it (or the new name) and recovery's removal of
// "mds/tmp" brings the count back down.
int make_temporary_link(tuvo_volume *v, mds_fs_object *obj, char name[17]) {
  for (;;) {
    snprintf(name, 17, "%" PRIx64, random_name_bits());
    if (linkat(obj->fd, "", v->tmp_fd, name, AT_EMPTY_PATH) == 0) break;
    if (errno == EEXIST) continue;
    int rc = -errno;
    qov_log(QOV_LOG_ERROR, "Failed to create a temporary link: %s (errno %d)", strerror(-rc), -rc);
    name[0] = '\0';
    return rc;
  }
  int rc = tuvo_sync_fd(v->tmp_fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to sync a temporary link: %s (errno %d)", strerror(-rc), -rc);
    unlinkat(v->tmp_fd, name, 0);
    name[0] = '\0';
  }
  return rc;
}

// Step 4: the name in the directory. 1 when it is the object already
// (the retry of a LINK that was made), 0 when it is free, -EEXIST for
// another object, another -errno (logged).
int existing_name(mds_fs_object *dir, const char *name, mds_fs_object *obj) {
  struct stat st;
  if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
    int rc = -errno;
    if (rc == -ENOENT) return 0;
    qov_log(QOV_LOG_ERROR, "Failed to lookup existing link: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  return uint64_t(st.st_ino) == obj->fh.ino ? 1 : -EEXIST;
}

// The new link count for the object and its data server (step 6), with
// the object locked. 0 with *attrs, or -errno.
int count_new_link(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *obj, mds_attrs *attrs) {
  mds_fs_object_attr_invalidate_cache(obj, MDS_ATTR_NLINK | MDS_ATTR_CTIME);
  int rc = mds_fs_object_attr_get(obj, attrs, MDS_ATTR_ALL);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to get attributes: %s (errno %d)", strerror(-rc), -rc);
    return rc;
  }
  if (obj->fh.type == MDS_TYPE_REG) rc = update_nlinks_on_ds(v, obj->fh.ino, attrs, creds, MDS_LINK_DS_RETRY_MS, nullptr);
  return rc;
}

// Moves the temporary link to `name` in `dir` (step 7 and 8). 0 when the
// link is in place, 1 when it was there already, or -errno.
int place_link(const wire_credentials *creds, mds_fs_object *dir, const char *tmp_name, int tmp_fd, const char *name,
               uint64_t ino) {
  mds_obj_lock lock(dir);
  int rc = mds_ns_may_add_name(creds, dir);
  if (rc == 0 && renameat2(tmp_fd, tmp_name, dir->fd, name, RENAME_NOREPLACE) < 0) rc = -errno;
  if (rc == -EEXIST) {
    struct stat st;
    if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && uint64_t(st.st_ino) == ino) return 1;
  }
  if (rc < 0) qov_log(QOV_LOG_WARN, "Failed to create a link: %s (errno %d)", strerror(-rc), -rc);
  return rc;
}

int do_link(tuvo_volume *v, const wire_credentials *creds, mds_fs_object *dir, const char *name, mds_fs_object *obj,
            mds_attrs *attrs) {
  char tmp_name[17] = {};
  int rc = 0;
  {
    mds_obj_lock lock(obj);
    rc = existing_name(dir, name, obj);
    if (rc == 1) {
      rc = mds_fs_object_attr_get(obj, attrs, MDS_ATTR_ALL);
      if (rc == 0) rc = 1;
    } else if (rc == 0) {
      rc = make_temporary_link(v, obj, tmp_name);
      if (rc == 0) rc = count_new_link(v, creds, obj, attrs);
    }
  }
  if (rc == 0) rc = place_link(creds, dir, tmp_name, v->tmp_fd, name, obj->fh.ino);
  // The temporary link stays unless it became the new name.
  bool tmp_left = tmp_name[0] && rc != 0;
  if (rc >= 0) {
    int s = mds_fs_object_sync(dir);
    if (s < 0) {
      mds_critical("Failed to sync parent after LINK: %s (errno %d)", strerror(-s), -s);
      rc = s;
    }
  }
  if (tmp_left) {
    int r = rm_mgr_unlink_sync(v->rm, v->tmp_fd, tmp_name);
    if (r < 0) mds_critical("Failed to remove temporary link '%s': %s (errno %d)", tmp_name, strerror(-r), -r);
  }
  return rc < 0 ? rc : 0;
}

}  // namespace

uint32_t mds_handle_link(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_link_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  uint32_t st = verify_volume_writable(v);
  if (st == MDS_OK && v->case_insensitive) {
    qov_log(QOV_LOG_ERROR, "Hard links are not supported on case insensitive volumes");
    st = MDS_ERR_NOTSUPP;
  }
  const char *name = nullptr;
  if (st == MDS_OK) st = mds_ns_req_str(req, MDS_LINK_NAME_OFF, &name, nullptr);
  if (st == MDS_OK) {
    qov_log(QOV_LOG_DEBUG, "LINK inode=%lu/\"%s\" -> inode=%lu", (unsigned long)rq.dir.ino, name,
            (unsigned long)rq.fh.ino);
    st = mds_ns_check_name(name, MDS_ERR_INVAL);
  }
  mds_obj_pin dir, obj;
  if (st == MDS_OK) {
    int rc = lookup_dir_by_fh(v, &rq.dir, dir.out());
    if (rc < 0) st = rc2mds_error(rc);
  }
  mds_link_reply rp{};
  if (dir) mds_dir_pre_op(dir.get(), &rp.dir.pre);
  if (st == MDS_OK) {
    int rc = lookup_by_fh(v, &rq.fh, obj.out());
    if (rc == -ESTALE) qov_log(QOV_LOG_DEBUG, "Cannot link to a removed object");
    mds_attrs attrs{};
    if (rc == 0) rc = do_link(v, &rq.hdr.creds, dir.get(), name, obj.get(), &attrs);
    qov_log(QOV_LOG_DEBUG, "LINK inode=%lu/\"%s\" -> inode=%lu: %s (errno %d)", (unsigned long)rq.dir.ino, name,
            (unsigned long)rq.fh.ino, strerror(-rc), -rc);
    if (rc < 0) st = rc2mds_error(rc);
    else mds2wire_attrs(&attrs, &rp.attrs);
  }
  if (dir) mds_dir_post_op(dir.get(), &rp.dir.post);
  return mds_ns_reply(req, reply, st, rp, rp.dir);
}
