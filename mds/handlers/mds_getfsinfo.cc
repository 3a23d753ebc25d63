// The volume's state: GET_FS_INFO, GET_VDISK_MAP and REPORT_VDISK.
//
// Their figures come from the volume's usage monitors and its vDisk map,
// which the volume gets with its data servers; until it has them each of
// these requests answers status 10 ("Delay, try again later").
#include <string.h>

#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/inode_usage.h"
#include "mds/mds_recovery.h"
#include "mds/vdisk_list.h"
#include "mds/vdisk_mgr.h"
#include "mds/volume/tuvo_volume.h"
#include "mds/volume_usage.h"
#include "qov_io/assert.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

// The volume usage monitor's figures, read in the loop's context (its data
// is the loop's); the handler runs on a file-job thread and comes back.
int read_volume_usage(tuvo_volume *v, vusage_totals *totals, vusage_vdisk_stat *stat) {
  // No monitor yet counts as not ready; the handler answers MDS_ERR_DELAY.
  if (!v->usage) return -EAGAIN;
  QOV_ASSERT(qov_current_process() == v->loop);
  // Both reads happen between the two migrations, so the monitor's data is touched only in the
  // loop's context before the coroutine returns to a thread.
  qov_co_migrate_from_thread();
  int rc = vusage_mon_get_usage(v->usage, totals);
  if (rc == 0) rc = vusage_mon_get_vdisk_stat(v->usage, stat);
  qov_co_migrate_to_thread(nullptr);
  // The monitor gives only success or not-ready; any other result trips the assertion.
  QOV_ASSERT(rc == 0 || rc == -EAGAIN);
  return rc;
}

// Null when the volume has no vDisk manager or the manager has no map yet; the shared pointer
// keeps the map the caller reads alive.
std::shared_ptr<const vdisk_map> current_map(tuvo_volume *v) {
  return v->vdisk_mgr ? vdisk_mgr_get_map(v->vdisk_mgr) : nullptr;
}

}  // namespace

uint32_t mds_handle_getfsinfo(MDS_HANDLER_ARGS) {
  mds_volume_hold vol(mgr, mds_req_get<mds_req_hdr>(req));
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  qov_log(QOV_LOG_DEBUG, "GETFSINFO");
  inode_usage files{};
  // A missing inode monitor is treated like one that is not ready yet.
  int rc = v->inode_usage ? inode_usage_mon_get_usage(v->inode_usage, &files) : -EAGAIN;
  if (rc == -EAGAIN) {
    qov_log(QOV_LOG_DEBUG, "Inode volume usage is not ready yet");
    return MDS_ERR_DELAY;
  }
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot get inode usage: %s (errno %d)", strerror(-rc), -rc);
    return MDS_ERR_SERVER_FAULT;
  }
  vusage_totals blocks{};
  vusage_vdisk_stat stat{};
  // read_volume_usage fails only with -EAGAIN, so every failure here is a delay.
  if (read_volume_usage(v, &blocks, &stat) < 0) {
    qov_log(QOV_LOG_DEBUG, "Cumulative volume usage is not ready yet");
    return MDS_ERR_DELAY;
  }
  // Runs before the flags are read, so the recovery bits below reflect the synced state.
  _tuvo_volume_sync_recovery_state(v);
  uint32_t flags = v->flags.load();
  mds_fs_info_reply r{};
  r.fs_id = v->id;
  r.blocks = blocks.blocks;
  r.bfree = blocks.bfree;
  r.bavail = blocks.bavail;
  r.files = files.files;
  r.ffree = files.ffree;
  r.favail = files.favail;
  r.bsize = blocks.bsize;
  r.frsize = blocks.frsize;
  r.max_read = r.max_write = MDS_FS_INFO_MAX_IO;
  r.time_res = MDS_FS_INFO_TIME_RES;
  // Running takes precedence: only one of the two recovery flags is ever set in the reply.
  if (flags & TUVO_VOLUME_RECOVERY_RUNNING)
    r.flags |= MDS_FS_INFO_RECOVERY_RUNNING;
  else if (flags & TUVO_VOLUME_RECOVERY_FAILED)
    r.flags |= MDS_FS_INFO_RECOVERY_FAILED;
  if (v->case_insensitive) r.flags |= MDS_FS_INFO_CASE_INSENSITIVE;
  // A missing map is reported as a flag; unlike GET_VDISK_MAP, this request still answers.
  if (!current_map(v)) r.flags |= MDS_FS_INFO_NO_VDISK_MAP;
  r.vdisk_count = stat.count;
  r.min_vdisk_bfree = stat.min_bfree;
  return mds_resp_make(req, reply, r) ? MDS_OK : MDS_ERR_SERVER_FAULT;
}

uint32_t mds_handle_getvdiskmap(MDS_HANDLER_ARGS) {
  mds_volume_hold vol(mgr, mds_req_get<mds_req_hdr>(req));
  if (!vol.get()) return MDS_ERR_NO_FS;
  qov_log(QOV_LOG_DEBUG, "GETVDISKMAP");
  std::shared_ptr<const vdisk_map> m = current_map(vol.get());
  if (!m) return MDS_ERR_DELAY;
  uint32_t count = uint32_t(m->vdisks.size());
  *reply = mds_alloc_resp(req, MDS_VDISK_MAP_HEAD_SIZE + count * MDS_VDISK_MAP_ENTRY_SIZE);
  if (!*reply) return MDS_ERR_SERVER_FAULT;
  mds_vdisk_map_reply head{};
  head.count = count;
  mds_resp_put(*reply, head);
  // The entries follow the header's fixed size; entry i starts at i * MDS_VDISK_MAP_ENTRY_SIZE
  // from here.
  auto *out = static_cast<uint8_t *>((*reply)->buf) + MDS_VDISK_MAP_HEAD_SIZE;
  for (uint32_t i = 0; i < count; i++) {
    const tuvo_ds_info *d = vdisk_map_server(m.get(), i);
    mds_vdisk_map_entry e{};
    e.vdisk_id = m->vdisks[i];
    e.host_id = d->host_id;
    e.ip = d->ip;
    e.port = d->port;
    // Copied byte-wise because the entry offsets in the reply buffer need not be aligned.
    memcpy(out + i * MDS_VDISK_MAP_ENTRY_SIZE, &e, sizeof e);
  }
  return MDS_OK;
}

uint32_t mds_handle_report_vdisk(MDS_HANDLER_ARGS) {
  (void)reply;
  mds_volume_hold vol(mgr, mds_req_get<mds_req_hdr>(req));
  tuvo_volume *v = vol.get();
  if (!v) return MDS_ERR_NO_FS;
  qov_log(QOV_LOG_DEBUG, "REPORTVDISK");
  std::shared_ptr<const vdisk_map> m = current_map(v);
  if (!m) return MDS_ERR_DELAY;
  uint32_t count;
  const uint8_t *reports;
  // A malformed report list refuses the whole request before any remount starts.
  if (mds_req_report_vdisk(mds_req_bytes(req), mds_req_len(req), &count, &reports) < 0) return MDS_ERR_INVAL;
  for (uint32_t i = 0; i < count; i++) {
    mds_vdisk_report r;
    memcpy(&r, reports + i * MDS_VDISK_REPORT_SIZE, sizeof r);
    // Unsupported types are skipped and the remaining reports still processed.
    if (r.type != MDS_VDISK_REPORT_UNREACHABLE) {
      qov_log(QOV_LOG_WARN, "Unsupported report type: %u", r.type);
      continue;
    }
    // An out-of-range index ends the request with an error; remounts already started for earlier
    // reports stay started.
    if (r.index >= m->vdisks.size()) {
      qov_log(QOV_LOG_WARN, "Invalid vDisk index: %u", r.index);
      return MDS_ERR_INVAL;
    }
    // A report about another server than the map's is stale: the vDisk
    // has moved since the client read its map.
    if (vdisk_map_server(m.get(), r.index)->host_id != r.host_id) continue;
    qov_log(QOV_LOG_INFO, "Remounting vDisk #%u due to the report from a client", r.index);
    // The remount is only started; the reply does not wait for it.
    vdisk_mgr_start_remount(v->vdisk_mgr, r.index);
  }
  return MDS_OK;
}
