// The volume's state: GET_FS_INFO, GET_VDISK_MAP and REPORT_VDISK.
//
// Their figures come from the volume's usage monitors and its vDisk map,
// which the volume gets with its data servers; until it has them every
// one of these requests answers status 10 ("Delay, try again later"), as
// it does while a monitor has no figures yet or no map was made.
#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "qov_io/log.h"

uint32_t mds_handle_getfsinfo(MDS_HANDLER_ARGS) {
  (void)reply;
  mds_volume_hold vol(mgr, mds_req_get<mds_req_hdr>(req));
  if (!vol.get()) return MDS_ERR_NO_FS;
  qov_log(QOV_LOG_DEBUG, "GETFSINFO");
  qov_log(QOV_LOG_DEBUG, "Inode volume usage is not ready yet");
  return MDS_ERR_DELAY;
}

uint32_t mds_handle_getvdiskmap(MDS_HANDLER_ARGS) {
  (void)reply;
  mds_volume_hold vol(mgr, mds_req_get<mds_req_hdr>(req));
  if (!vol.get()) return MDS_ERR_NO_FS;
  qov_log(QOV_LOG_DEBUG, "GETVDISKMAP");
  return MDS_ERR_DELAY;
}

uint32_t mds_handle_report_vdisk(MDS_HANDLER_ARGS) {
  (void)reply;
  mds_volume_hold vol(mgr, mds_req_get<mds_req_hdr>(req));
  if (!vol.get()) return MDS_ERR_NO_FS;
  qov_log(QOV_LOG_DEBUG, "REPORTVDISK");
  return MDS_ERR_DELAY;
}
