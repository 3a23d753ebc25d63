// LIST_XATTRS: the public names of an object's extended attributes, each
// with its NUL, in the order the file system lists them. Attributes
// without a public name (the server's own among them) are left out.
#include <string.h>

#include <algorithm>

#include "common/tuvo_xattr.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_log.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"

namespace {

// The names into a new reply of at most max_size bytes. 0 or the status.
uint32_t list_names(qov_rpc_msg *req, qov_rpc_msg **reply, const tuvo_xattr_list *list,
                    uint32_t max_size) {
  uint32_t alloc = uint32_t(std::min<uint64_t>(max_size, MDS_RESP_HDR_SIZE + tuvo_xattr_list_size(list)));
  qov_rpc_msg *msg = mds_alloc_resp(req, alloc);
  if (!msg) {
    qov_log(QOV_LOG_WARN, "Out of memory");
    return MDS_ERR_DELAY;
  }
  auto *out = static_cast<char *>(msg->buf);
  uint32_t len = MDS_RESP_HDR_SIZE;
  for (const char *n = tuvo_xattr_list_get_first(list); n; n = tuvo_xattr_list_get_next(list, n)) {
    const char *pub = tuvo_xattr_get_public_attr_name(n);
    if (!pub) continue;
    size_t size = strlen(pub) + 1;
    if (size > alloc - len) {
      qov_log(QOV_LOG_WARN, "Cannot fit extended attribute list into the response");
      qov_free_msg(msg);
      return MDS_ERR_2BIG;
    }
    memcpy(out + len, pub, size);
    len += uint32_t(size);
  }
  qov_rpc_msg_set_size(msg, len);
  *reply = msg;
  return MDS_OK;
}

}  // namespace

uint32_t mds_handle_listxattrs(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_list_xattrs_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  if (!vol.get()) return MDS_ERR_NO_FS;
  uint32_t st = verify_volume_readable(vol.get());
  if (st != MDS_OK) return st;
  qov_log(QOV_LOG_DEBUG, "LISTXATTRS inode=%lu", (unsigned long)rq.fh.ino);
  if (mds_xattrs_at_ds(&rq.fh)) return MDS_ERR_INVAL;
  mds_obj_pin obj;
  int rc = lookup_by_fh(vol.get(), &rq.fh, obj.out());
  if (rc < 0) return rc2mds_error(rc);

  tuvo_xattr_list list;
  tuvo_xattr_list_init(&list);
  // An object that carries no user attributes lists none.
  if (mds_xattr_unsupported(obj.get(), false) == 0) rc = tuvo_xattr_list_read(obj->fd, &list);
  if (rc < 0) {
    char path[MDS_FD_PATH_BUF];
    qov_log(QOV_LOG_WARN, "Cannot get extended attribute list for " MDS_FD_FMT ": %s (errno %d)",
            MDS_FD_ARGS(obj->fd, path), strerror(-rc), -rc);
    st = rc2mds_error(rc);
  } else if (rq.max_size < MDS_RESP_HDR_SIZE) {
    qov_log(QOV_LOG_WARN, "Response size limit is too small");
    st = MDS_ERR_INVAL;
  } else {
    st = list_names(req, reply, &list, rq.max_size);
  }
  tuvo_xattr_list_fini(&list);
  return st;
}
