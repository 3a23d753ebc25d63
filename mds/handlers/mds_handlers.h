// The request handlers of the metadata protocol and the dispatch table.
//
// Each handler has the mds_handler_fn signature (mds_rpc_server.h): it runs
// on a file-job thread, finds the request's volume by file-system id
// (status 7 when none), checks it (readable or writable), works on pinned
// objects with the server's own identity, maps errors to statuses
// (rc2mds_error) and builds its reply.
#pragma once

#include <stdint.h>

#include "mds/mds_rpc_server.h"

// The 21 entries {type, minimum length, handler, flags} and their count.
void mds_get_handlers(const struct mds_handler_desc **list, int *count);

#define MDS_HANDLER_ARGS \
  struct tuvo_volume_mgr *mgr, struct qov_rpc_msg *req, struct qov_rpc_msg **reply

// Reading the namespace (mds_lookup, mds_getattr, mds_readdir,
// mds_readlink).
uint32_t mds_handle_lookup(MDS_HANDLER_ARGS);
uint32_t mds_handle_getattr(MDS_HANDLER_ARGS);
uint32_t mds_handle_readdir(MDS_HANDLER_ARGS);
uint32_t mds_handle_readlink(MDS_HANDLER_ARGS);
// Attributes and extended attributes (mds_setattr, mds_getxattr,
// mds_listxattrs, mds_setxattr).
uint32_t mds_handle_setattr(MDS_HANDLER_ARGS);
uint32_t mds_handle_getxattr(MDS_HANDLER_ARGS);
uint32_t mds_handle_listxattrs(MDS_HANDLER_ARGS);
uint32_t mds_handle_setxattr(MDS_HANDLER_ARGS);
uint32_t mds_handle_rmxattr(MDS_HANDLER_ARGS);
// The volume's state (mds_getfsinfo).
uint32_t mds_handle_getfsinfo(MDS_HANDLER_ARGS);
uint32_t mds_handle_getvdiskmap(MDS_HANDLER_ARGS);
uint32_t mds_handle_report_vdisk(MDS_HANDLER_ARGS);
// Control requests (mds_control).
uint32_t mds_handle_noop(MDS_HANDLER_ARGS);
uint32_t mds_handle_sync(MDS_HANDLER_ARGS);
uint32_t mds_handle_test(MDS_HANDLER_ARGS);
// The namespace changes (mds_create, mds_mkdir, mds_link, mds_symlink,
// mds_rename, mds_remove).
uint32_t mds_handle_create(MDS_HANDLER_ARGS);
uint32_t mds_handle_mkdir(MDS_HANDLER_ARGS);
uint32_t mds_handle_link(MDS_HANDLER_ARGS);
uint32_t mds_handle_symlink(MDS_HANDLER_ARGS);
uint32_t mds_handle_rename(MDS_HANDLER_ARGS);
uint32_t mds_handle_remove(MDS_HANDLER_ARGS);
