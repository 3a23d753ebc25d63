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
//
// The caller's identity in a request is `wire_credentials`, shared with the
// data-server protocol (common/tuvo_ds_proto.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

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
