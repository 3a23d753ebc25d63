#include "common/tuvo_mds_proto.h"

static_assert(sizeof(mds_fh) == MDS_FH_SIZE && offsetof(mds_fh, data) == MDS_FH_DATA_OFF &&
              offsetof(mds_fh, used) == 31);
static_assert(sizeof(mds_wire_time) == MDS_WIRE_TIME_SIZE);
static_assert(sizeof(mds_wire_attrs) == MDS_WIRE_ATTRS_SIZE);
static_assert(offsetof(mds_wire_attrs, ino) == 8 && offsetof(mds_wire_attrs, mode) == 16 &&
              offsetof(mds_wire_attrs, size) == 32 && offsetof(mds_wire_attrs, atime) == 48 &&
              offsetof(mds_wire_attrs, ctime) == 80 && offsetof(mds_wire_attrs, dev_major) == 96 &&
              offsetof(mds_wire_attrs, dev_minor) == 104);
static_assert(sizeof(mds_wire_set_attrs) == MDS_WIRE_SET_ATTRS_SIZE);
static_assert(offsetof(mds_wire_set_attrs, mode) == 24 && offsetof(mds_wire_set_attrs, uid) == 32 &&
              offsetof(mds_wire_set_attrs, size) == 40 && offsetof(mds_wire_set_attrs, atime) == 56 &&
              offsetof(mds_wire_set_attrs, mtime) == 72);
static_assert(sizeof(mds_wire_pre_op_attrs) == MDS_WIRE_PRE_OP_SIZE &&
              offsetof(mds_wire_pre_op_attrs, mtime) == 16 &&
              offsetof(mds_wire_pre_op_attrs, ctime) == 32);
static_assert(sizeof(mds_wire_post_op_attrs) == MDS_WIRE_POST_OP_SIZE &&
              offsetof(mds_wire_post_op_attrs, atime) == 24 &&
              offsetof(mds_wire_post_op_attrs, ctime) == 56);

const char *const mds_req_name[MDS_REQ_COUNT] = {
    "noop",      "lookup",      "readdir",       "read_link",    "get_attr",    "set_attr",
    "create",    "mkdir",       "link",          "symlink",      "rename",      "remove",
    "get_fs_info", "get_vdisk_map", "report_vdisk", "list_xattrs", "get_xattr", "set_xattr",
    "rm_xattr",  "test",        "sync",
};

int mds_req_label_index(uint32_t type) {
  // The requests are the even types 4202-4246 but 4214 and 4228.
  if (type < MDS_NOOP_REQ || type > MDS_SYNC_REQ || (type & 1) || type == 4214 || type == 4228)
    return -1;
  int i = int(type - MDS_NOOP_REQ) / 2;
  return i - (type > 4214) - (type > 4228);
}

namespace {

// Index = status.
const char *const kStatusText[] = {
    "Unknown error code",
    "The current client epoch is unknown to the server",
    "The request is from the past",
    "Already exists",
    "I/O error",
    "Invalid argument",
    "Operation not permitted",
    "File system not found",
    "Not found",
    "Not a directory",
    "Delay, try again later",
    "Conflicting change detected",
    "Server fault",
    "Directory not empty",
    "Value too big",
    "No space left",
    "Not implemented",
    "File system is read-only",
};
static_assert(sizeof(kStatusText) / sizeof(kStatusText[0]) == MDS_STATUS_MAX + 1);

}  // namespace

const char *mds_status_text(uint32_t status) {
  return status <= MDS_STATUS_MAX ? kStatusText[status] : kStatusText[0];
}
