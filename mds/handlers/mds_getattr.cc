// GET_ATTR: the attributes of an object by handle.
#include <string.h>

#include "mds/attrs.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_conversions.h"
#include "mds/mds_lookup.h"
#include "mds/mds_utils.h"
#include "qov_io/log.h"

// Looks the object up by handle and pins it, reads its attributes under its mutex, and converts
// them to the wire reply.
uint32_t mds_handle_getattr(MDS_HANDLER_ARGS) {
  auto rq = mds_req_get<mds_fh_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  if (!vol.get()) return MDS_ERR_NO_FS;
  uint32_t st = verify_volume_readable(vol.get());
  if (st != MDS_OK) return st;
  qov_log(QOV_LOG_DEBUG, "GETATTR inode=%lu", (unsigned long)rq.fh.ino);
  mds_obj_pin obj;
  int rc = lookup_by_fh(vol.get(), &rq.fh, obj.out());
  if (rc < 0) return rc2mds_error(rc);
  mds_attrs attrs{};
  {
    // The lock is scoped to the read, so it is released before the reply is allocated.
    mds_obj_lock lock(obj.get());
    rc = mds_fs_object_attr_get(obj.get(), &attrs, MDS_ATTR_BELOW_VERIFIER);
  }
  if (rc < 0) return rc2mds_error(rc);
  mds_getattr_reply rp{};
  mds2wire_attrs(&attrs, &rp.attrs);
  // A failed reply allocation answers MDS_ERR_SERVER_FAULT.
  return mds_resp_make(req, reply, rp) ? MDS_OK : MDS_ERR_SERVER_FAULT;
}
