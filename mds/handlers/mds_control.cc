// Control requests: NOOP, SYNC and TEST, and the answer of the requests
// not served yet.
#include <string.h>

#include "mds/handlers/mds_handler_utils.h"
#include "mds/handlers/mds_handlers.h"
#include "mds/mds_utils.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"

uint32_t mds_handle_noop(MDS_HANDLER_ARGS) {
  (void)reply;
  mds_volume_hold vol(mgr, mds_req_get<mds_req_hdr>(req));
  return vol.get() ? MDS_OK : MDS_ERR_NO_FS;
}

// Nothing to sync: a namespace change is durable when it is answered.
uint32_t mds_handle_sync(MDS_HANDLER_ARGS) {
  (void)reply;
  auto rq = mds_req_get<mds_fh_req>(req);
  mds_volume_hold vol(mgr, rq.hdr);
  if (!vol.get()) return MDS_ERR_NO_FS;
  uint32_t st = verify_volume_writable(vol.get());
  if (st == MDS_OK) qov_log(QOV_LOG_DEBUG, "SYNC inode=%lu (no-op)", (unsigned long)rq.fh.ino);
  return st;
}

// Opcode 2 ends the process at once, without an answer or a shutdown: a
// crash on demand. The CRC keeps a stray message from doing it.
uint32_t mds_handle_test(MDS_HANDLER_ARGS) {
  (void)reply;
  auto rq = mds_req_get<mds_test_req>(req);
  if (qov_crc32(0, mds_req_bytes(req) + offsetof(mds_test_req, opcode), MDS_TEST_CRC_LEN) != rq.crc) {
    qov_log(QOV_LOG_ERROR, "Invalid CRC in TEST request");
    return MDS_ERR_INVAL;
  }
  qov_log(QOV_LOG_WARN, "Received TEST request with opcode %u", rq.opcode);
  mds_volume_hold vol(mgr, rq.hdr);
  if (!vol.get()) return MDS_ERR_NO_FS;
  switch (rq.opcode) {
    case MDS_TEST_NOOP:
      qov_log(QOV_LOG_WARN, "No-op request, doing nothing");
      return MDS_OK;
    case MDS_TEST_CRASH:
      qov_fatal_exit(1, "Simulating crash");
    default:
      qov_log(QOV_LOG_ERROR, "Unknown TEST opcode %u", rq.opcode);
      return MDS_ERR_INVAL;
  }
}
