// The metadata protocol: request types and their labels, status codes and
// their texts, and the records that travel inside the messages (the file
// handle, times, attributes). The metadata server fills and parses them;
// the client library reads the same header, so the layout cannot drift
// between the two.
//
// All integers are little-endian; the platform is little-endian x86-64 and
// each struct below mirrors its wire layout (checked in tuvo_mds_proto.cc),
// so a record is copied to and from a message as it is.
//
// mds_fh (32 bytes): the handle of one object of a volume's tree.
//   off 0  u64 inode (0 names the volume's root) | 8 u8 object type
//   | 9 u8 flags (bit 0: a regular file whose extended attributes live at
//   its data server) | 10 u16 zero | 12 u8 tag (0x40, 0x80, 0xC0: the
//   kernel handle type follows in 1, 2 or 4 bytes) | 13 kernel handle type
//   | then the kernel handle bytes | 31 u8 used length (12 + 1 + type width
//   + handle bytes, at most 28); bytes between the handle and 31 are zero.
//   Packing and unpacking: mds/mds_fh_encoder.h.
// mds_wire_time (16):  0 u64 seconds | 8 u32 nanoseconds | 12 u32 zero
// mds_wire_attrs (112): 0 u16 type | 2 u16 vDisk index | 4 zero | 8 u64 inode
//   | 16 u32 mode (07777) | 20 u32 link count | 24 u32 uid | 28 u32 gid
//   | 32 u64 size | 40 u64 bytes used | 48 atime | 64 mtime | 80 ctime
//   | 96 u64 device major | 104 u32 device minor | 108 zero
// mds_wire_set_attrs (120): 0 u32 mask (MDS_SET_*) | 4 zero (20) | 24 u32 mode
//   | 28 zero | 32 u32 uid | 36 u32 gid | 40 u64 size | 48 zero (8)
//   | 56 atime | 72 mtime | 88 zero (32)
// mds_wire_pre_op_attrs (48): 0 u64 present | 8 u64 size | 16 mtime | 32 ctime
// mds_wire_post_op_attrs (72): 0 u64 present | 8 u64 size | 16 u64 bytes used
//   | 24 atime | 40 mtime | 56 ctime
// A pre-op or post-op record that is not present is all zeros.
// mds_wcc_data (120): 0 pre-op | 48 post-op
//
// Messages. Every request starts with the 136-byte header, every reply with
// the 32-byte header:
//   request  0 u32 length | 4 u32 type | 8 xid (16; the RPC engine's)
//            | 24 u32 cluster version (this release sends 2) | 28 zero
//            | 32 u64 client id | 40 u32 client epoch | 44 u32 flags (bit 0
//            register) | 48 wire_credentials (80) | 128 u64 file-system id
//   reply    0 u32 length | 4 u32 type (request + 1) | 8 xid | 24 u32 status
//            | 28 zero; a reply without a body is these 32 bytes
// The fixed part of each request and reply is a struct below (its fields
// at the offsets the struct gives, checked in tuvo_mds_proto.cc); strings
// follow at MDS_*_OFF, NUL-terminated, and must end inside the message. A
// request's length word is the number of bytes received (the RPC engine
// reads exactly that many), so every size check of a receiver is against
// it, with sums formed in 64 bits (the mds_req_* readers below).
//
// The caller's identity in a request is `wire_credentials`, shared with the
// data-server protocol (common/tuvo_ds_proto.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/tuvo_ds_proto.h"

// ---- Request types ------------------------------------------------------------
// Requests are even; a reply has the request's type + 1. 4214 and 4228 and
// every odd type are unused.

enum mds_req_type : uint32_t {
  MDS_NOOP_REQ = 4202,
  MDS_LOOKUP_REQ = 4204,
  MDS_READDIR_REQ = 4206,
  MDS_READ_LINK_REQ = 4208,
  MDS_GET_ATTR_REQ = 4210,
  MDS_SET_ATTR_REQ = 4212,
  MDS_CREATE_REQ = 4216,
  MDS_MKDIR_REQ = 4218,
  MDS_LINK_REQ = 4220,
  MDS_SYMLINK_REQ = 4222,
  MDS_RENAME_REQ = 4224,
  MDS_REMOVE_REQ = 4226,
  MDS_GET_FS_INFO_REQ = 4230,
  MDS_GET_VDISK_MAP_REQ = 4232,
  MDS_REPORT_VDISK_REQ = 4234,
  MDS_LIST_XATTRS_REQ = 4236,
  MDS_GET_XATTR_REQ = 4238,
  MDS_SET_XATTR_REQ = 4240,
  MDS_RM_XATTR_REQ = 4242,
  MDS_TEST_REQ = 4244,
  MDS_SYNC_REQ = 4246,
};

// Every type of the protocol's range, requests and replies, lies in
// [MDS_REQ_TYPE_FIRST, MDS_REQ_TYPE_LAST].
#define MDS_REQ_TYPE_FIRST 4200u
#define MDS_REQ_TYPE_LAST 4247u
#define MDS_REQ_COUNT 21

// Labels of the 21 request types in ascending type order ("noop", "lookup",
// ...); index = mds_req_label_index().
extern const char *const mds_req_name[MDS_REQ_COUNT];
// The position of `type` among the 21 request types, or -1 for a type that
// is no request (odd, unused or outside the range).
int mds_req_label_index(uint32_t type);

// ---- Status codes ---------------------------------------------------------------

enum mds_status : uint32_t {
  MDS_OK = 0,
  MDS_ERR_EPOCH_UNKNOWN = 1,  // register and resend
  MDS_ERR_STALE_EPOCH = 2,    // a newer epoch of this client reached the server
  MDS_ERR_EXIST = 3,
  MDS_ERR_IO = 4,
  MDS_ERR_INVAL = 5,
  MDS_ERR_PERM = 6,
  MDS_ERR_NO_FS = 7,          // no volume has the request's file-system id
  MDS_ERR_NOENT = 8,
  MDS_ERR_NOTDIR = 9,
  MDS_ERR_DELAY = 10,
  MDS_ERR_CONFLICT = 11,      // ctime guard mismatch
  MDS_ERR_SERVER_FAULT = 12,
  MDS_ERR_NOTEMPTY = 13,
  MDS_ERR_2BIG = 14,
  MDS_ERR_NOSPC = 15,
  MDS_ERR_NOTSUPP = 16,
  MDS_ERR_ROFS = 17,
};
#define MDS_STATUS_MAX 17u

// The text of statuses 1-17; "Unknown error code" for every other value,
// 0 included (the metrics label successes so).
const char *mds_status_text(uint32_t status);

// ---- Records ----------------------------------------------------------------------

#define MDS_FH_SIZE 32u
#define MDS_FH_DATA_OFF 12u   // tag, kernel handle type and handle bytes from here
#define MDS_FH_MAX_USED 28u   // largest used length
#define MDS_FH_FLAG_DS_XATTRS 0x1u

struct mds_fh {
  uint64_t ino;
  uint8_t type;
  uint8_t flags;     // MDS_FH_FLAG_*
  uint16_t zero;
  uint8_t data[19];  // bytes 12-30
  uint8_t used;      // byte 31
};

// Object types of handles, attributes and wire records.
enum mds_obj_type : uint32_t {
  MDS_TYPE_REG = 1,
  MDS_TYPE_DIR = 2,
  MDS_TYPE_BLK = 3,
  MDS_TYPE_CHR = 4,
  MDS_TYPE_LNK = 5,
  MDS_TYPE_SOCK = 6,
  MDS_TYPE_FIFO = 7,
};

struct mds_wire_time {
  uint64_t sec;
  uint32_t nsec;
  uint32_t zero;
};

struct mds_wire_attrs {
  uint16_t type;
  uint16_t vdisk_index;
  uint32_t zero1;
  uint64_t ino;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t used;
  mds_wire_time atime, mtime, ctime;
  uint64_t dev_major;
  uint32_t dev_minor;
  uint32_t zero2;
};

#define MDS_SET_MODE 0x01u
#define MDS_SET_UID 0x02u
#define MDS_SET_GID 0x04u
#define MDS_SET_SIZE 0x08u
#define MDS_SET_ATIME 0x10u      // access time as given
#define MDS_SET_ATIME_NOW 0x20u  // access time = the server's clock
#define MDS_SET_MTIME 0x40u
#define MDS_SET_MTIME_NOW 0x80u

struct mds_wire_set_attrs {
  uint32_t mask;  // MDS_SET_*
  uint8_t zero1[20];
  uint32_t mode;
  uint32_t zero2;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint8_t zero3[8];
  mds_wire_time atime, mtime;
  uint8_t zero4[32];
};

struct mds_wire_pre_op_attrs {
  uint64_t present;
  uint64_t size;
  mds_wire_time mtime, ctime;
};

struct mds_wire_post_op_attrs {
  uint64_t present;
  uint64_t size;
  uint64_t used;
  mds_wire_time atime, mtime, ctime;
};

#define MDS_WIRE_TIME_SIZE 16u
#define MDS_WIRE_ATTRS_SIZE 112u
#define MDS_WIRE_SET_ATTRS_SIZE 120u
#define MDS_WIRE_PRE_OP_SIZE 48u
#define MDS_WIRE_POST_OP_SIZE 72u

struct mds_wcc_data {
  mds_wire_pre_op_attrs pre;
  mds_wire_post_op_attrs post;
};
#define MDS_WCC_DATA_SIZE 120u

// ---- Messages -----------------------------------------------------------------------

#define MDS_CLUSTER_VERSION 2u       // what this release sends
#define MDS_REQ_FLAG_REGISTER 0x1u   // register the client id with this epoch
#define MDS_MAX_MSG_SIZE 263168u     // 256 KiB + 1 KiB, either way
#define MDS_REQ_HDR_SIZE 136u
#define MDS_RESP_HDR_SIZE 32u

struct mds_req_hdr {
  uint32_t length;  // the whole message
  uint32_t type;
  uint8_t xid[16];
  uint32_t cluster_version;
  uint32_t zero;
  uint64_t client_id;
  uint32_t epoch;
  uint32_t flags;  // MDS_REQ_FLAG_*
  wire_credentials creds;
  uint64_t fs_id;
};

struct mds_resp_hdr {
  uint32_t length;
  uint32_t type;
  uint8_t xid[16];
  uint32_t status;  // mds_status
  uint32_t zero;
};

// ---- Requests (fixed parts) ---------------------------------------------------------------
// NOOP, GET_FS_INFO and GET_VDISK_MAP are the header alone.

// READ_LINK, GET_ATTR, SYNC: the object's handle. LOOKUP: the starting
// directory, then the path at MDS_LOOKUP_PATH_OFF. REMOVE: the directory,
// then the name. RM_XATTR: the object, then the public attribute name.
struct mds_fh_req {
  mds_req_hdr hdr;
  mds_fh fh;
};
#define MDS_FH_REQ_SIZE 168u
#define MDS_LOOKUP_PATH_OFF 168u
#define MDS_REMOVE_NAME_OFF 168u
#define MDS_RM_XATTR_NAME_OFF 168u

struct mds_readdir_req {
  mds_req_hdr hdr;
  mds_fh dir;
  uint64_t cookie;    // 0 = the start of the directory
  uint32_t max_size;  // of the reply; the client sends MDS_MAX_MSG_SIZE
  uint32_t zero;
};
#define MDS_READDIR_REQ_SIZE 184u

struct mds_setattr_req {
  mds_req_hdr hdr;
  mds_fh fh;
  mds_wire_set_attrs attrs;
  uint64_t guard_sec;   // ctime guard; checked only when both parts are
  uint32_t guard_nsec;  // non-zero
  uint32_t zero;
};
#define MDS_SETATTR_REQ_SIZE 304u

#define MDS_CREATE_UNCHECKED 1u
#define MDS_CREATE_GUARDED 2u
#define MDS_CREATE_EXCLUSIVE 3u

struct mds_create_req {
  mds_req_hdr hdr;
  uint32_t create_mode;  // MDS_CREATE_*
  uint32_t zero;
  mds_wire_set_attrs attrs;
  uint64_t verifier;  // non-zero
  mds_fh dir;
};
#define MDS_CREATE_NAME_OFF 304u

struct mds_mkdir_req {
  mds_req_hdr hdr;
  mds_fh dir;
  mds_wire_set_attrs attrs;
  uint64_t verifier;  // non-zero
};
#define MDS_MKDIR_NAME_OFF 296u

struct mds_link_req {
  mds_req_hdr hdr;
  mds_fh fh;  // the existing object
  mds_fh dir;
};
#define MDS_LINK_NAME_OFF 200u

// The name, then the link target right after the name's NUL.
struct mds_symlink_req {
  mds_req_hdr hdr;
  mds_fh dir;
  mds_wire_set_attrs attrs;  // its mask must be 0
};
#define MDS_SYMLINK_NAME_OFF 288u

// The source name, then the target name right after its NUL.
struct mds_rename_req {
  mds_req_hdr hdr;
  mds_fh src_dir;
  mds_fh dst_dir;
};
#define MDS_RENAME_NAME_OFF 200u

#define MDS_VDISK_REPORT_UNREACHABLE 1u  // the client failed to reach the vDisk
                                         // at the data server of its map

struct mds_vdisk_report {
  uint32_t type;  // MDS_VDISK_REPORT_*
  uint32_t index;  // data vDisk index
  uint64_t host_id;  // the data server named in the client's map
};
#define MDS_VDISK_REPORT_SIZE 16u

// `count` mds_vdisk_report records from MDS_REPORT_VDISK_ENTRIES_OFF.
struct mds_report_vdisk_req {
  mds_req_hdr hdr;
  uint32_t count;
  uint32_t zero;
};
#define MDS_REPORT_VDISK_ENTRIES_OFF 144u

struct mds_list_xattrs_req {
  mds_req_hdr hdr;
  mds_fh fh;
  uint32_t max_size;  // of the reply
  uint32_t zero;
};
#define MDS_LIST_XATTRS_REQ_SIZE 176u

// The public attribute name at MDS_GET_XATTR_NAME_OFF (the struct's size
// is rounded up to 176; the name starts right after max_size).
struct mds_get_xattr_req {
  mds_req_hdr hdr;
  mds_fh fh;
  uint32_t max_size;  // of the reply, at least 32; 32 asks for the size only
};
#define MDS_GET_XATTR_NAME_OFF 172u

#define MDS_SETXATTR_SET 0u      // create or replace
#define MDS_SETXATTR_CREATE 1u   // create only
#define MDS_SETXATTR_REPLACE 2u  // replace only

// The public attribute name at MDS_SET_XATTR_NAME_OFF; the value at
// value_off (the client puts it right after the name's NUL).
struct mds_set_xattr_req {
  mds_req_hdr hdr;
  mds_fh fh;
  uint16_t mode;       // MDS_SETXATTR_*
  uint16_t value_off;  // from the start of the message
  uint32_t value_size;
};
#define MDS_SET_XATTR_NAME_OFF 176u

#define MDS_TEST_NOOP 1u
#define MDS_TEST_CRASH 2u

struct mds_test_req {
  mds_req_hdr hdr;
  uint32_t opcode;  // MDS_TEST_*
  uint32_t zero;
  uint32_t crc;  // qov_crc32(0, ...) of the MDS_TEST_CRC_LEN bytes from opcode
  uint32_t zero2;
};
#define MDS_TEST_REQ_SIZE 152u
#define MDS_TEST_CRC_LEN 8u  // opcode and the zero after it

// ---- Replies (fixed parts) -----------------------------------------------------------------
// NOOP, REPORT_VDISK, SET_XATTR, RM_XATTR, TEST and SYNC answer the bare
// header.

struct mds_lookup_reply {
  mds_resp_hdr hdr;
  mds_fh fh;
  mds_wire_attrs attrs;
  mds_wire_post_op_attrs dir;  // not present when the path named the
                               // starting directory itself
};
#define MDS_LOOKUP_REPLY_SIZE 248u

// The error reply of LOOKUP, READDIR and READ_LINK (the directory's or the
// link's post-op attributes), and the head of a READ_LINK reply, whose
// target follows at MDS_READLINK_TARGET_OFF with its NUL.
struct mds_post_op_reply {
  mds_resp_hdr hdr;
  mds_wire_post_op_attrs post;
};
#define MDS_POST_OP_REPLY_SIZE 104u
#define MDS_READLINK_TARGET_OFF 104u
#define MDS_READLINK_MAX 4096u  // targets are shorter

// The head of a READDIR reply: `count` mds_readdir_entry records follow
// from 112, then their names, NUL-terminated, in entry order.
struct mds_readdir_reply {
  mds_resp_hdr hdr;
  mds_wire_post_op_attrs dir;
  uint32_t more;  // 1 when entries remain after the last one sent
  uint32_t count;
};
#define MDS_READDIR_HEAD_SIZE 112u

struct mds_readdir_entry {
  mds_fh fh;
  mds_wire_attrs attrs;
  uint64_t cookie;    // the directory position after this entry
  uint32_t name_off;  // from the start of the message
  uint32_t zero;
};
#define MDS_READDIR_ENTRY_SIZE 160u

struct mds_getattr_reply {
  mds_resp_hdr hdr;
  mds_wire_attrs attrs;
};
#define MDS_GETATTR_REPLY_SIZE 144u

// SET_ATTR and REMOVE (both outcomes), and the error reply of CREATE,
// MKDIR, LINK and SYMLINK (the directory's).
struct mds_wcc_reply {
  mds_resp_hdr hdr;
  mds_wcc_data wcc;
};
#define MDS_WCC_REPLY_SIZE 152u

#define MDS_CREATE_FLAG_CREATED 0x1u  // this request, or an earlier send of
                                      // it with the same verifier, made it

struct mds_create_reply {
  mds_resp_hdr hdr;
  mds_fh fh;
  mds_wire_attrs attrs;
  mds_wcc_data dir;
  uint32_t flags;  // MDS_CREATE_FLAG_*
  uint32_t zero;
};
#define MDS_CREATE_REPLY_SIZE 304u

// MKDIR and SYMLINK.
struct mds_mkdir_reply {
  mds_resp_hdr hdr;
  mds_fh fh;
  mds_wire_attrs attrs;
  mds_wcc_data dir;  // the parent's
};
#define MDS_MKDIR_REPLY_SIZE 296u

struct mds_link_reply {
  mds_resp_hdr hdr;
  mds_wire_attrs attrs;
  mds_wcc_data dir;
};
#define MDS_LINK_REPLY_SIZE 264u

struct mds_rename_reply {
  mds_resp_hdr hdr;
  mds_wcc_data src_dir;
  mds_wcc_data dst_dir;
};
#define MDS_RENAME_REPLY_SIZE 272u

#define MDS_FS_INFO_RECOVERY_RUNNING 0x1u
#define MDS_FS_INFO_RECOVERY_FAILED 0x2u
#define MDS_FS_INFO_CASE_INSENSITIVE 0x4u
#define MDS_FS_INFO_NO_VDISK_MAP 0x8u
#define MDS_FS_INFO_MAX_IO 4194304u
#define MDS_FS_INFO_TIME_RES 1000000000u  // nanoseconds

struct mds_fs_info_reply {
  mds_resp_hdr hdr;
  uint64_t fs_id;
  uint64_t blocks, bfree, bavail;
  uint64_t files, ffree, favail;
  uint32_t bsize;
  uint32_t frsize;
  uint64_t max_read;   // MDS_FS_INFO_MAX_IO
  uint64_t max_write;  // MDS_FS_INFO_MAX_IO
  uint64_t time_res;   // MDS_FS_INFO_TIME_RES
  uint32_t flags;      // MDS_FS_INFO_*
  uint16_t vdisk_count;
  uint16_t zero;
  uint64_t min_vdisk_bfree;  // smallest free-block count of the data vDisks
};
#define MDS_FS_INFO_REPLY_SIZE 136u

struct mds_vdisk_map_entry {
  uint64_t vdisk_id;
  uint64_t host_id;  // of the data server that serves the vDisk
  uint32_t ip;       // its IPv4 address, first octet most significant
  uint16_t port;
  uint16_t zero;
};
#define MDS_VDISK_MAP_ENTRY_SIZE 24u

// `count` mds_vdisk_map_entry records follow, in data vDisk index order.
struct mds_vdisk_map_reply {
  mds_resp_hdr hdr;
  uint32_t count;
  uint32_t zero;
};
#define MDS_VDISK_MAP_HEAD_SIZE 40u

// The error reply of GET_XATTR: the value's size when it is known (as
// with status 14), else 0. A successful reply carries the value from 32.
struct mds_xattr_size_reply {
  mds_resp_hdr hdr;
  uint32_t size;
  uint32_t zero;
};
#define MDS_XATTR_SIZE_REPLY_SIZE 40u
#define MDS_XATTR_NAME_MAX 256u  // a stored name ("user.tuvo." + public) with its NUL
#define MDS_XATTR_VALUE_MAX 65536u  // the file system's largest value

// ---- Reading requests (receiver side) ------------------------------------------------------
// `len` is the request's length word, the bytes received. 0, or -EINVAL
// for a request that declares more than it carries.

// REPORT_VDISK: *count records at *reports (unaligned: read with memcpy);
// 144 + 16 x count is checked in 64 bits (in 32 bits a count of 2^28 wraps).
int mds_req_report_vdisk(const void *msg, uint32_t len, uint32_t *count, const uint8_t **reports);
// SET_XATTR: the value at its offset, offset + size checked in 64 bits.
int mds_req_setxattr_value(const void *msg, uint32_t len, const void **value, uint32_t *size);
