#include "mds/handlers/mds_handlers.h"

#include "common/tuvo_mds_proto.h"
#include "mds/handlers/mds_ns_ops.h"
#include "mds/journal/mds_journal_replay_functions.h"

namespace {

// In this order (the protocol's); the server indexes them by type. The
// minimum length of a request is its fixed part: a string that follows is
// checked by its handler. (GET_XATTR's name starts at 172; a minimum of
// 176 would leave a request with a name of one or two bytes unanswered.)
const mds_handler_desc kHandlers[] = {
    {MDS_CREATE_REQ, 304, mds_handle_create, 0},
    {MDS_GET_ATTR_REQ, 168, mds_handle_getattr, 0},
    {MDS_GET_FS_INFO_REQ, 136, mds_handle_getfsinfo, 0},
    {MDS_GET_VDISK_MAP_REQ, 136, mds_handle_getvdiskmap, 0},
    {MDS_GET_XATTR_REQ, MDS_GET_XATTR_NAME_OFF, mds_handle_getxattr, 0},
    {MDS_LINK_REQ, 200, mds_handle_link, 0},
    {MDS_LIST_XATTRS_REQ, 176, mds_handle_listxattrs, 0},
    {MDS_LOOKUP_REQ, 168, mds_handle_lookup, 0},
    {MDS_MKDIR_REQ, 296, mds_handle_mkdir, 0},
    {MDS_NOOP_REQ, 136, mds_handle_noop, 0},
    {MDS_READDIR_REQ, 184, mds_handle_readdir, 0},
    {MDS_READ_LINK_REQ, 168, mds_handle_readlink, 0},
    {MDS_REMOVE_REQ, 168, mds_handle_remove, 0},
    {MDS_RENAME_REQ, 200, mds_handle_rename, 0},
    {MDS_REPORT_VDISK_REQ, 144, mds_handle_report_vdisk, 0},
    {MDS_RM_XATTR_REQ, 168, mds_handle_rmxattr, 0},
    {MDS_SET_ATTR_REQ, 304, mds_handle_setattr, 0},
    {MDS_SET_XATTR_REQ, 176, mds_handle_setxattr, 0},
    {MDS_SYMLINK_REQ, 288, mds_handle_symlink, 0},
    {MDS_SYNC_REQ, 168, mds_handle_sync, 0},
    {MDS_TEST_REQ, 152, mds_handle_test, 0},
};
static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == MDS_REQ_COUNT);

}  // namespace

void mds_get_handlers(const struct mds_handler_desc **list, int *count) {
  *list = kHandlers;
  *count = MDS_REQ_COUNT;
}

const struct mds_replay_ops *mds_ns_replay_ops(void) {
  static const mds_replay_ops ops = {mds_replay_create, mds_replay_remove, mds_replay_rename, mds_replay_mkdir};
  return &ops;
}
