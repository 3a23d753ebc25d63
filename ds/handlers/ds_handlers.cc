// The dispatch table, NOOP and TEST (see ds_handlers.h).
#include "ds/handlers/ds_handlers.h"

#include <string.h>
#include <unistd.h>

#include "ds/handlers/ds_handlers_internal.h"
#include "ds/journal/ds_journal.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"

namespace {

// Type, 0, the smallest length field the front accepts for the type (the
// protocol's fixed fields; a shorter request is dropped unanswered), handler.
const ds_handler_desc kHandlers[] = {
    {DS_COMMIT, 0, 144, ds_co_handle_commit_req},
    {DS_CREATE, 0, 272, ds_co_handle_create_req},
    {DS_GETATTR, 0, 144, ds_co_handle_getattr_req},
    {DS_GETXATTR, 0, 152, ds_co_handle_getxattr_req},
    {DS_LISTXATTRS, 0, 152, ds_co_handle_listxattrs_req},
    {DS_MODRANGE, 0, 176, ds_co_handle_modrange_req},
    {DS_VDISK_USAGE_CTL, 0, 80, ds_co_handle_vdiskusagectl_req},
    {DS_MOUNT, 0, 56, ds_co_handle_mount_req},
    {DS_NOOP, 0, 48, ds_co_handle_noop_req},
    {DS_READ, 0, 160, ds_co_handle_read_req},
    {DS_REMOVE, 0, 144, ds_co_handle_remove_req},
    {DS_REMOVEXATTR, 0, 144, ds_co_handle_removexattr_req},
    {DS_REPLICATE, 0, 72, ds_co_handle_replicate_req},
    {DS_REPL_RECOVERY, 0, 512, ds_co_handle_repl_recovery_req},
    {DS_SETATTR, 0, 256, ds_co_handle_setattr_req},
    {DS_SETXATTR, 0, 160, ds_co_handle_setxattr_req},
    {DS_TEST, 0, 64, ds_co_handle_test_req},
    {DS_UNMOUNT, 0, 56, ds_co_handle_unmount_req},
    {DS_WRITE, 0, 512, ds_co_handle_write_req},
};

}  // namespace

// Hands the front the static table, which lives for the whole program; the count comes from the
// array's size, so adding or removing an entry needs no other change here.
void ds_get_handlers(const ds_handler_desc **list, uint32_t *count) {
  *list = kHandlers;
  *count = sizeof kHandlers / sizeof kHandlers[0];
}

void ds_log_journal_fallback(int rc) {
  qov_log(QOV_LOG_WARN, "Failed to write to journal, falling back to fsync: %s (errno %d)", strerror(-rc), -rc);
}

// No record (count 0) or no open journal returns false at once, so the caller takes the sync path
// without calling the journal.
bool ds_co_journal_change(ds_vdisk *v, uint64_t file_id, unsigned int count, const struct iovec *record) {
  if (count == 0 || !ds_vdisk_journal_open(v)) return false;
  uint64_t lsn = 0;
  // On success lsn holds the LSN of the record just appended, which the dirty-set entry below
  // needs.
  int rc = ds_journal_co_add_recordv(v->journal, count, record, &lsn);
  if (rc < 0) {
    // rc is a negative errno, so it is negated for strerror and the logged number.
    ds_log_journal_fallback(rc);
    return false;
  }
  // Right after the append, with no suspension between (ds_checkpointer.h, C1).
  ds_journal_add_to_dirty_set(v->journal, file_id, lsn);
  return true;
}

int ds_co_persist_change(ds_vdisk *v, ds_file *f, const uint64_t *lsn, unsigned int count,
                         const struct iovec *record) {
  // A non-null lsn means replay, which never journals and goes straight to the sync with the
  // record's LSN; a live change that the journal took returns 0 with no fsync.
  if (!lsn && ds_co_journal_change(v, ds_file_id(f), count, record)) return 0;
  // Reached by replay, by a closed journal, by an empty record or by a failed append; the revision
  // is raised to the sync LSN before the fsync.
  return ds_journaled_file_co_sync(f, ds_journaled_file_get_sync_lsn(v, lsn));
}

uint32_t ds_co_handle_noop_req(ds_vdisk_mgr *, qov_rpc_msg *, qov_rpc_msg **) {
  // Its work is done by the front: a newer client epoch registered there
  // fences every older instance of the client.
  return DS_OK;
}

uint32_t ds_co_handle_test_req(ds_vdisk_mgr *mgr, qov_rpc_msg *msg, qov_rpc_msg **) {
  ds_req req(msg);
  // The CRC is computed with seed 0 over DS_TEST_CRC_SPAN bytes from the opcode field, so a
  // mismatch is refused before the opcode is read.
  if (req.get<uint32_t>(DS_TEST_OFF_CRC) != qov_crc32(0, req.p + DS_TEST_OFF_OP, DS_TEST_CRC_SPAN)) {
    qov_log(QOV_LOG_ERROR, "Invalid CRC in TEST request");
    return DS_ERR_INVAL;
  }
  uint32_t op = req.get<uint32_t>(DS_TEST_OFF_OP);
  qov_log(QOV_LOG_WARN, "Received TEST request with opcode %u", op);
  switch (op) {
    case DS_TEST_DISABLE_REPLICATION:
      qov_log(QOV_LOG_INFO, "Disabling replication");
      ds_vdisk_mgr_disable_replication(mgr);
      return DS_OK;
    case DS_TEST_CRASH:
      qov_log(QOV_LOG_ERROR, "Simulating crash");
      // _exit runs no exit handlers, so the log must be flushed first or the lines above may be
      // lost.
      qov_log_flush();
      _exit(1);
    default:
      qov_log(QOV_LOG_ERROR, "Unknown TEST opcode %u", op);
      return DS_ERR_INVAL;
  }
}
