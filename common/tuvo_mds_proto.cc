/*
 * Pins the metadata protocol's wire layout at compile time, maps request types to label indexes
 * and statuses to texts, and reads the variable parts of received requests. Each static_assert
 * ties a struct's size and field offsets to the protocol constants, so a layout change fails to
 * build instead of misreading messages. The two readers take a message and its length word and
 * check, in 64-bit arithmetic, that what the request declares fits inside the received bytes. Only
 * then do they write their outputs.
 */
#include "common/tuvo_mds_proto.h"

#include <errno.h>
#include <string.h>

// The handle's data array runs from byte 12 through 30, 19 bytes, so the used length lands on byte
// 31 and the whole handle is 32 bytes.
static_assert(sizeof(mds_fh) == MDS_FH_SIZE && offsetof(mds_fh, data) == MDS_FH_DATA_OFF &&
              offsetof(mds_fh, used) == 31);
static_assert(sizeof(mds_wire_time) == MDS_WIRE_TIME_SIZE);
static_assert(sizeof(mds_wire_attrs) == MDS_WIRE_ATTRS_SIZE);
// Only some offsets are checked, but with the sizes of the time record and the whole struct fixed,
// the fields between them cannot move without breaking one of these checks.
static_assert(offsetof(mds_wire_attrs, ino) == 8 && offsetof(mds_wire_attrs, mode) == 16 &&
              offsetof(mds_wire_attrs, size) == 32 && offsetof(mds_wire_attrs, atime) == 48 &&
              offsetof(mds_wire_attrs, ctime) == 80 && offsetof(mds_wire_attrs, dev_major) == 96 &&
              offsetof(mds_wire_attrs, dev_minor) == 104);
static_assert(sizeof(mds_wire_set_attrs) == MDS_WIRE_SET_ATTRS_SIZE);
// The zero fillers must keep mode at 24 and the times at 56 and 72 so the 120-byte total holds.
static_assert(offsetof(mds_wire_set_attrs, mode) == 24 && offsetof(mds_wire_set_attrs, uid) == 32 &&
              offsetof(mds_wire_set_attrs, size) == 40 && offsetof(mds_wire_set_attrs, atime) == 56 &&
              offsetof(mds_wire_set_attrs, mtime) == 72);
static_assert(sizeof(mds_wire_pre_op_attrs) == MDS_WIRE_PRE_OP_SIZE &&
              offsetof(mds_wire_pre_op_attrs, mtime) == 16 &&
              offsetof(mds_wire_pre_op_attrs, ctime) == 32);
static_assert(sizeof(mds_wire_post_op_attrs) == MDS_WIRE_POST_OP_SIZE &&
              offsetof(mds_wire_post_op_attrs, atime) == 24 &&
              offsetof(mds_wire_post_op_attrs, ctime) == 56);

// The post-op part follows the 48-byte pre-op part with no padding.
static_assert(sizeof(mds_wcc_data) == MDS_WCC_DATA_SIZE && offsetof(mds_wcc_data, post) == 48);

// Messages: every fixed part at the offsets the protocol gives.
static_assert(sizeof(mds_req_hdr) == MDS_REQ_HDR_SIZE && offsetof(mds_req_hdr, cluster_version) == 24 &&
              offsetof(mds_req_hdr, client_id) == 32 && offsetof(mds_req_hdr, epoch) == 40 &&
              offsetof(mds_req_hdr, flags) == 44 && offsetof(mds_req_hdr, creds) == 48 &&
              offsetof(mds_req_hdr, fs_id) == 128);
// The status word at 24 is the reply's only field a receiver needs beyond length, type and xid.
static_assert(sizeof(mds_resp_hdr) == MDS_RESP_HDR_SIZE && offsetof(mds_resp_hdr, status) == 24);
static_assert(sizeof(mds_fh_req) == MDS_FH_REQ_SIZE && offsetof(mds_fh_req, fh) == 136);
static_assert(sizeof(mds_readdir_req) == MDS_READDIR_REQ_SIZE && offsetof(mds_readdir_req, cookie) == 168 &&
              offsetof(mds_readdir_req, max_size) == 176);
static_assert(sizeof(mds_setattr_req) == MDS_SETATTR_REQ_SIZE && offsetof(mds_setattr_req, attrs) == 168 &&
              offsetof(mds_setattr_req, guard_sec) == 288 && offsetof(mds_setattr_req, guard_nsec) == 296);
// For requests that carry a name, sizeof equals the name's offset, so the name starts right after
// the fixed part.
static_assert(sizeof(mds_create_req) == MDS_CREATE_NAME_OFF && offsetof(mds_create_req, attrs) == 144 &&
              offsetof(mds_create_req, verifier) == 264 && offsetof(mds_create_req, dir) == 272);
static_assert(sizeof(mds_mkdir_req) == MDS_MKDIR_NAME_OFF && offsetof(mds_mkdir_req, attrs) == 168 &&
              offsetof(mds_mkdir_req, verifier) == 288);
static_assert(sizeof(mds_link_req) == MDS_LINK_NAME_OFF && offsetof(mds_link_req, dir) == 168);
static_assert(sizeof(mds_symlink_req) == MDS_SYMLINK_NAME_OFF && offsetof(mds_symlink_req, attrs) == 168);
static_assert(sizeof(mds_rename_req) == MDS_RENAME_NAME_OFF && offsetof(mds_rename_req, dst_dir) == 168);
static_assert(sizeof(mds_vdisk_report) == MDS_VDISK_REPORT_SIZE && offsetof(mds_vdisk_report, host_id) == 8);
static_assert(sizeof(mds_report_vdisk_req) == MDS_REPORT_VDISK_ENTRIES_OFF &&
              offsetof(mds_report_vdisk_req, count) == 136);
static_assert(sizeof(mds_list_xattrs_req) == MDS_LIST_XATTRS_REQ_SIZE &&
              offsetof(mds_list_xattrs_req, max_size) == 168);
// sizeof is not usable here because the struct is padded to 176, while the name begins at 172,
// right after max_size.
static_assert(offsetof(mds_get_xattr_req, max_size) == 168 &&
              offsetof(mds_get_xattr_req, max_size) + 4 == MDS_GET_XATTR_NAME_OFF);
static_assert(sizeof(mds_set_xattr_req) == MDS_SET_XATTR_NAME_OFF && offsetof(mds_set_xattr_req, mode) == 168 &&
              offsetof(mds_set_xattr_req, value_off) == 170 && offsetof(mds_set_xattr_req, value_size) == 172);
// The CRC covers the 8 bytes from 136 to 144: opcode and the zero word after it.
static_assert(sizeof(mds_test_req) == MDS_TEST_REQ_SIZE && offsetof(mds_test_req, opcode) == 136 &&
              offsetof(mds_test_req, crc) == 144 &&
              offsetof(mds_test_req, crc) - offsetof(mds_test_req, opcode) == MDS_TEST_CRC_LEN);
static_assert(sizeof(mds_lookup_reply) == MDS_LOOKUP_REPLY_SIZE && offsetof(mds_lookup_reply, fh) == 32 &&
              offsetof(mds_lookup_reply, attrs) == 64 && offsetof(mds_lookup_reply, dir) == 176);
// A READ_LINK target starts right where the post-op reply ends.
static_assert(sizeof(mds_post_op_reply) == MDS_POST_OP_REPLY_SIZE && offsetof(mds_post_op_reply, post) == 32 &&
              MDS_READLINK_TARGET_OFF == MDS_POST_OP_REPLY_SIZE);
static_assert(sizeof(mds_readdir_reply) == MDS_READDIR_HEAD_SIZE && offsetof(mds_readdir_reply, more) == 104 &&
              offsetof(mds_readdir_reply, count) == 108);
static_assert(sizeof(mds_readdir_entry) == MDS_READDIR_ENTRY_SIZE && offsetof(mds_readdir_entry, attrs) == 32 &&
              offsetof(mds_readdir_entry, cookie) == 144 && offsetof(mds_readdir_entry, name_off) == 152);
static_assert(sizeof(mds_getattr_reply) == MDS_GETATTR_REPLY_SIZE && offsetof(mds_getattr_reply, attrs) == 32);
static_assert(sizeof(mds_wcc_reply) == MDS_WCC_REPLY_SIZE && offsetof(mds_wcc_reply, wcc) == 32);
static_assert(sizeof(mds_create_reply) == MDS_CREATE_REPLY_SIZE && offsetof(mds_create_reply, attrs) == 64 &&
              offsetof(mds_create_reply, dir) == 176 && offsetof(mds_create_reply, flags) == 296);
static_assert(sizeof(mds_mkdir_reply) == MDS_MKDIR_REPLY_SIZE && offsetof(mds_mkdir_reply, dir) == 176);
static_assert(sizeof(mds_link_reply) == MDS_LINK_REPLY_SIZE && offsetof(mds_link_reply, dir) == 144);
static_assert(sizeof(mds_rename_reply) == MDS_RENAME_REPLY_SIZE && offsetof(mds_rename_reply, dst_dir) == 152);
static_assert(sizeof(mds_fs_info_reply) == MDS_FS_INFO_REPLY_SIZE && offsetof(mds_fs_info_reply, files) == 64 &&
              offsetof(mds_fs_info_reply, bsize) == 88 && offsetof(mds_fs_info_reply, max_read) == 96 &&
              offsetof(mds_fs_info_reply, time_res) == 112 && offsetof(mds_fs_info_reply, flags) == 120 &&
              offsetof(mds_fs_info_reply, vdisk_count) == 124 &&
              offsetof(mds_fs_info_reply, min_vdisk_bfree) == 128);
static_assert(sizeof(mds_vdisk_map_entry) == MDS_VDISK_MAP_ENTRY_SIZE && offsetof(mds_vdisk_map_entry, ip) == 16 &&
              offsetof(mds_vdisk_map_entry, port) == 20);
static_assert(sizeof(mds_vdisk_map_reply) == MDS_VDISK_MAP_HEAD_SIZE && offsetof(mds_vdisk_map_reply, count) == 32);
static_assert(sizeof(mds_xattr_size_reply) == MDS_XATTR_SIZE_REPLY_SIZE &&
              offsetof(mds_xattr_size_reply, size) == 32);

// The order must follow ascending request type, since mds_req_label_index returns the position in
// this table.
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
  // Halve the distance from 4202, then subtract one for each unused type below. For example, 4216
  // gives 14 / 2 = 7, minus 1, which is 6 ("create"). 4246 gives 22, minus 2, which is 20
  // ("sync").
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
// A status added without a text, or a text added without a status, stops the build.
static_assert(sizeof(kStatusText) / sizeof(kStatusText[0]) == MDS_STATUS_MAX + 1);

}  // namespace

const char *mds_status_text(uint32_t status) {
  // Status 0 shares slot 0 with out-of-range values, so MDS_OK and 18 both yield "Unknown error
  // code", while 17 yields the read-only text.
  return status <= MDS_STATUS_MAX ? kStatusText[status] : kStatusText[0];
}

// The first 144 bytes must have arrived before the count at 136 can be read. memcpy avoids an
// unaligned load from the message buffer.
int mds_req_report_vdisk(const void *msg, uint32_t len, uint32_t *count, const uint8_t **reports) {
  if (len < MDS_REPORT_VDISK_ENTRIES_OFF) return -EINVAL;
  uint32_t n;
  memcpy(&n, static_cast<const uint8_t *>(msg) + offsetof(mds_report_vdisk_req, count), 4);
  // With 64-bit sums, a count of 2^28 needs 144 + 2^32 bytes and is refused, whereas 32-bit
  // arithmetic would wrap it to 144. With len 160, a count of 1 fits exactly and 2 fails. The
  // outputs stay untouched on failure.
  if (uint64_t(MDS_REPORT_VDISK_ENTRIES_OFF) + uint64_t(MDS_VDISK_REPORT_SIZE) * n > len) return -EINVAL;
  *count = n;
  *reports = static_cast<const uint8_t *>(msg) + MDS_REPORT_VDISK_ENTRIES_OFF;
  return 0;
}

// The fixed part, up to the name at 176, must be present before value_off (at 170) and value_size
// (at 172) are read.
int mds_req_setxattr_value(const void *msg, uint32_t len, const void **value, uint32_t *size) {
  if (len < MDS_SET_XATTR_NAME_OFF) return -EINVAL;
  auto *p = static_cast<const uint8_t *>(msg);
  uint16_t off;
  uint32_t n;
  memcpy(&off, p + offsetof(mds_set_xattr_req, value_off), 2);
  memcpy(&n, p + offsetof(mds_set_xattr_req, value_size), 4);
  // Because value_off is 16 bits, the value starts within the first 64 KiB of the message. For
  // example, with len 200 and off 190, a size of 10 passes and 11 returns -EINVAL. A size near
  // 2^32 cannot wrap past the check.
  if (uint64_t(off) + n > len) return -EINVAL;
  *value = p + off;
  *size = n;
  return 0;
}
