// The data-server protocol: message types, request and reply layouts,
// status codes, and the records that travel inside the messages. The
// metadata servers and the client library send these requests (through
// tuvo_ds_client.h); the data server answers them. Both sides build and
// parse the records here, so the layout cannot drift between them.
//
// All integers are little-endian; offsets are bytes from the start of the
// message. Fields not named are zero when sent and ignored when received.
//
// Common request header (48 bytes):
//   off 0  transport header (24: u32 length, u32 type, 16-byte xid)
//   off 24 u64 client id | 32 u32 client epoch | 36 u32 flags (bit 0
//   register) | 40 u32 cluster version (always 2) | 44 u32 zero
// File request header (144 bytes): the common header, then
//   off 48 u64 vDisk id | 56 u64 file id (metadata inode) | 64 80-byte
//   wire_credentials
// Reply header (32 bytes): transport header (type = request type + 1),
//   off 24 u32 status | 28 u32 zero
// A request's length is raised to the next multiple of 512 with zero bytes
// (counted in the length); replies are exactly their fields and data.
//
// Per message type (request body after its header; reply body after 32):
//   REMOVE, COMMIT, GETATTR    file header only
//   NOOP                       common header only (fencing)
//   MOUNT, UNMOUNT             48 u32 n | 52 zero | 56 n x u64 vDisk id
//   READ                       144 u64 offset | 152 u32 length
//       reply                  32 post-op block (72) | 104 u16 read flags
//                              | 108 u32 count | 112 data (count bytes)
//   WRITE                      144 u32 flags (bit 0 sync) | 152 u64 offset
//                              | 160 u32 length | 512 data
//       reply                  32 u32 written | 40 wcc (120) | 160 u64 epoch
//   COMMIT reply               32 wcc (120) | 152 u64 epoch
//   GETATTR reply              32 ds_wire_attrs
//   SETATTR                    144 ds_wire_set_attrs | 240 16-byte guard
//       reply (always 152)     32 wcc
//   CREATE                     144 u64 inode | 152 24-byte ref tail
//                              | 176 ds_wire_set_attrs
//       reply                  32 u32 created | 40 ds_wire_attrs
//   VDISK_USAGE_CTL            48 u64 vDisk id | 56 u64 soft | 64 u64 hard
//                              | 72 u32 flags (bit 0 set limits)
//       reply                  32 usage record (80) | 112 u32 flags (bit 0
//                              no limits set)
//   REPLICATE                  48 u64 vDisk id | 56 u32 wait ms | 60 u32
//                              reply limit | 64 u64 cookie
//       reply                  32 u64 cookie | 40 u32 ticket | 44 u32 count
//                              | 48 count x ds_replicated_change
//   REPL_RECOVERY              48 u64 vDisk id | 56 u32 ticket | 60 u32 eod
//                              | 64 u64 offset | 72 u32 size | 512 chunk
//   TEST                       48 u32 op | 56 u32 CRC-32 of bytes 48-55
//   MODRANGE                   144 u32 op (1 allocate) | 152 u64 offset
//                              | 160 u64 length
//   GETXATTR                   144 u32 reply limit | 148 name + NUL
//       reply                  32 u32 value length | 40 value; failure
//                              (40 bytes): 32 u32 needed length (status 15)
//   LISTXATTRS                 144 u32 reply limit
//       reply                  32 names, each with its NUL, packed
//   REMOVEXATTR                144 name + NUL
//   SETXATTR                   144 u16 flags | 148 u32 name length (with
//                              NUL, <= 256) | 152 u32 value length | 156
//                              name + NUL, then the value
//
// Space limits (VDISK_USAGE_CTL) are counts of blocks of the vDisk file
// system's fragment size, the unit of the usage record, on both ends; they
// are not bytes.
//
// Invariants:
// (P1) Every size a receiver reads from a message is checked against the
//      bytes it actually holds before it is used; sums of sizes are formed
//      in 64 bits (the ds_req_* helpers below do this for the requests).
// (P2) A record whose valid word is 0 is all zeros on the wire.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "qov_rpc/rpc.h"

// ---- Message types and sizes ------------------------------------------------

enum ds_msg_type : uint32_t {
  DS_REMOVE = 4100,
  DS_NOOP = 4102,
  DS_MOUNT = 4104,
  DS_UNMOUNT = 4106,
  DS_READ = 4108,
  DS_WRITE = 4110,
  DS_COMMIT = 4112,
  DS_GETATTR = 4114,
  DS_SETATTR = 4116,
  DS_CREATE = 4118,
  DS_VDISK_USAGE_CTL = 4120,
  DS_REPLICATE = 4122,
  DS_REPL_RECOVERY = 4124,
  DS_TEST = 4126,
  DS_MODRANGE = 4128,
  DS_GETXATTR = 4130,
  DS_LISTXATTRS = 4132,
  DS_REMOVEXATTR = 4134,
  DS_SETXATTR = 4136,
};

#define DS_CLUSTER_VERSION 2u
#define DS_REQ_FLAG_REGISTER 0x1u
#define DS_REQ_ALIGN 512u
#define DS_MAX_MSG_SIZE 4194816u  // 4 MiB of data and a 512-byte head
#define DS_LISTXATTRS_LIMIT 4194816u
#define DS_XATTR_NAME_MAX 256u    // with the NUL
#define DS_RECOVERY_CHUNK 1048576u

// Common request header.
#define DS_OFF_CLIENT_ID 24
#define DS_OFF_EPOCH 32
#define DS_OFF_FLAGS 36
#define DS_OFF_CLUSTER_VERSION 40
#define DS_REQ_HDR_SIZE 48u
// File request header.
#define DS_OFF_VDISK 48
#define DS_OFF_FILE 56
#define DS_OFF_CREDS 64
#define DS_FILE_HDR_SIZE 144u
// Reply header.
#define DS_OFF_STATUS 24
#define DS_REPLY_HDR_SIZE 32u

// Request sizes before the zero fill; heads of the bulk requests.
#define DS_MOUNT_HDR_SIZE 56u       // + 8 n
#define DS_READ_REQ_SIZE 160u
#define DS_WRITE_HDR_SIZE 512u      // + data
#define DS_SETATTR_REQ_SIZE 256u
#define DS_CREATE_REQ_SIZE 272u
#define DS_USAGE_REQ_SIZE 80u
#define DS_REPLICATE_REQ_SIZE 72u
#define DS_RECOVERY_HDR_SIZE 512u   // + chunk
#define DS_TEST_REQ_SIZE 64u
#define DS_MODRANGE_REQ_SIZE 176u
#define DS_GETXATTR_HDR_SIZE 148u   // + name
#define DS_LISTXATTRS_REQ_SIZE 152u
#define DS_REMOVEXATTR_HDR_SIZE 144u  // + name
#define DS_SETXATTR_HDR_SIZE 156u   // + name + value

// Reply sizes on success (bulk replies: their head) and failure.
#define DS_READ_REPLY_HDR 112u
#define DS_READ_FAIL_SIZE 104u
#define DS_WRITE_REPLY_SIZE 168u
#define DS_WCC_FAIL_SIZE 152u      // WRITE and COMMIT failure, SETATTR
#define DS_COMMIT_REPLY_SIZE 160u
#define DS_GETATTR_REPLY_SIZE 120u
#define DS_SETATTR_REPLY_SIZE 152u
#define DS_CREATE_REPLY_SIZE 128u
#define DS_USAGE_REPLY_SIZE 120u
#define DS_REPLICATE_REPLY_HDR 48u
#define DS_GETXATTR_REPLY_HDR 40u
#define DS_LISTXATTRS_REPLY_HDR 32u

// ---- Field offsets ------------------------------------------------------------
// Every field of every request and reply, as the table above gives it. The
// asserts check that each message's fields lie back to back as laid out (a
// field's bytes count the zero word after it) and end at its size.

struct ds_field {
  uint32_t off, bytes;
};
constexpr bool ds_fields_follow(uint32_t start, std::initializer_list<ds_field> fields, uint32_t end) {
  for (const ds_field &f : fields) {
    if (f.off != start) return false;
    start += f.bytes;
  }
  return start == end;
}

// Common, file and reply headers.
static_assert(ds_fields_follow(QOV_RPC_HDR_SIZE,
                               {{DS_OFF_CLIENT_ID, 8}, {DS_OFF_EPOCH, 4}, {DS_OFF_FLAGS, 4},
                                {DS_OFF_CLUSTER_VERSION, 8}},
                               DS_REQ_HDR_SIZE));
static_assert(ds_fields_follow(DS_REQ_HDR_SIZE, {{DS_OFF_VDISK, 8}, {DS_OFF_FILE, 8}, {DS_OFF_CREDS, 80}},
                               DS_FILE_HDR_SIZE));
static_assert(ds_fields_follow(QOV_RPC_HDR_SIZE, {{DS_OFF_STATUS, 8}}, DS_REPLY_HDR_SIZE));

// MOUNT, UNMOUNT: u32 n, u32 zero, n u64 vDisk ids.
#define DS_MOUNT_OFF_COUNT 48
#define DS_MOUNT_OFF_IDS 56
static_assert(ds_fields_follow(DS_REQ_HDR_SIZE, {{DS_MOUNT_OFF_COUNT, 8}}, DS_MOUNT_OFF_IDS) &&
              DS_MOUNT_HDR_SIZE == DS_MOUNT_OFF_IDS);
// READ: u64 offset, u32 length, u32 zero.
#define DS_READ_OFF_OFFSET 144
#define DS_READ_OFF_LENGTH 152
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE, {{DS_READ_OFF_OFFSET, 8}, {DS_READ_OFF_LENGTH, 8}}, DS_READ_REQ_SIZE));
// WRITE: u32 flags, u32 zero, u64 offset, u32 length, zero to 511, data.
#define DS_WRITE_OFF_FLAGS 144
#define DS_WRITE_OFF_OFFSET 152
#define DS_WRITE_OFF_LENGTH 160
#define DS_WRITE_OFF_DATA 512
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE, {{DS_WRITE_OFF_FLAGS, 8}, {DS_WRITE_OFF_OFFSET, 8}},
                               DS_WRITE_OFF_LENGTH) &&
              DS_WRITE_OFF_DATA == DS_WRITE_HDR_SIZE);
// SETATTR: ds_wire_set_attrs, 16-byte change-time guard.
#define DS_SETATTR_OFF_ATTRS 144
#define DS_SETATTR_OFF_GUARD 240
#define DS_SETATTR_GUARD_SIZE 16u
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE,
                               {{DS_SETATTR_OFF_ATTRS, 96}, {DS_SETATTR_OFF_GUARD, DS_SETATTR_GUARD_SIZE}},
                               DS_SETATTR_REQ_SIZE));
// CREATE: mds_ref (u64 inode, 24-byte tail), ds_wire_set_attrs.
#define DS_CREATE_OFF_INO 144
#define DS_CREATE_OFF_REF_TAIL 152
#define DS_CREATE_REF_TAIL_SIZE 24u
#define DS_CREATE_OFF_ATTRS 176
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE,
                               {{DS_CREATE_OFF_INO, 8}, {DS_CREATE_OFF_REF_TAIL, DS_CREATE_REF_TAIL_SIZE},
                                {DS_CREATE_OFF_ATTRS, 96}},
                               DS_CREATE_REQ_SIZE));
// VDISK_USAGE_CTL: u64 vDisk id, u64 soft, u64 hard, u32 flags, u32 zero.
#define DS_USAGE_OFF_VDISK 48
#define DS_USAGE_OFF_SOFT 56
#define DS_USAGE_OFF_HARD 64
#define DS_USAGE_OFF_FLAGS 72
static_assert(ds_fields_follow(DS_REQ_HDR_SIZE,
                               {{DS_USAGE_OFF_VDISK, 8}, {DS_USAGE_OFF_SOFT, 8}, {DS_USAGE_OFF_HARD, 8},
                                {DS_USAGE_OFF_FLAGS, 8}},
                               DS_USAGE_REQ_SIZE));
// REPLICATE: u64 vDisk id, u32 wait ms, u32 reply limit, u64 cookie.
#define DS_REPLICATE_OFF_VDISK 48
#define DS_REPLICATE_OFF_WAIT 56
#define DS_REPLICATE_OFF_LIMIT 60
#define DS_REPLICATE_OFF_COOKIE 64
static_assert(ds_fields_follow(DS_REQ_HDR_SIZE,
                               {{DS_REPLICATE_OFF_VDISK, 8}, {DS_REPLICATE_OFF_WAIT, 4}, {DS_REPLICATE_OFF_LIMIT, 4},
                                {DS_REPLICATE_OFF_COOKIE, 8}},
                               DS_REPLICATE_REQ_SIZE));
// REPL_RECOVERY: u64 vDisk id, u32 ticket, u32 end of data, u64 offset,
// u32 size, zero to 511, chunk.
#define DS_RECOVERY_OFF_VDISK 48
#define DS_RECOVERY_OFF_TICKET 56
#define DS_RECOVERY_OFF_EOD 60
#define DS_RECOVERY_OFF_OFFSET 64
#define DS_RECOVERY_OFF_SIZE 72
#define DS_RECOVERY_OFF_DATA 512
static_assert(ds_fields_follow(DS_REQ_HDR_SIZE,
                               {{DS_RECOVERY_OFF_VDISK, 8}, {DS_RECOVERY_OFF_TICKET, 4}, {DS_RECOVERY_OFF_EOD, 4},
                                {DS_RECOVERY_OFF_OFFSET, 8}},
                               DS_RECOVERY_OFF_SIZE) &&
              DS_RECOVERY_OFF_DATA == DS_RECOVERY_HDR_SIZE);
// TEST: u32 op, u32 zero, u32 CRC-32 of the 8 bytes from DS_TEST_OFF_OP,
// u32 zero.
#define DS_TEST_OFF_OP 48
#define DS_TEST_OFF_CRC 56
#define DS_TEST_CRC_SPAN 8u
static_assert(ds_fields_follow(DS_REQ_HDR_SIZE, {{DS_TEST_OFF_OP, DS_TEST_CRC_SPAN}, {DS_TEST_OFF_CRC, 8}},
                               DS_TEST_REQ_SIZE));
// MODRANGE: u32 op, u32 zero, u64 offset, u64 length, u64 zero.
#define DS_MODRANGE_OFF_OP 144
#define DS_MODRANGE_OFF_OFFSET 152
#define DS_MODRANGE_OFF_LENGTH 160
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE,
                               {{DS_MODRANGE_OFF_OP, 8}, {DS_MODRANGE_OFF_OFFSET, 8}, {DS_MODRANGE_OFF_LENGTH, 16}},
                               DS_MODRANGE_REQ_SIZE));
// GETXATTR: u32 reply limit, name + NUL. LISTXATTRS: u32 reply limit, u32
// zero. REMOVEXATTR: name + NUL.
#define DS_GETXATTR_OFF_LIMIT 144
#define DS_GETXATTR_OFF_NAME 148
#define DS_LISTXATTRS_OFF_LIMIT 144
#define DS_REMOVEXATTR_OFF_NAME 144
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE, {{DS_GETXATTR_OFF_LIMIT, 4}}, DS_GETXATTR_OFF_NAME) &&
              DS_GETXATTR_HDR_SIZE == DS_GETXATTR_OFF_NAME);
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE, {{DS_LISTXATTRS_OFF_LIMIT, 8}}, DS_LISTXATTRS_REQ_SIZE));
static_assert(DS_REMOVEXATTR_OFF_NAME == DS_FILE_HDR_SIZE && DS_REMOVEXATTR_HDR_SIZE == DS_REMOVEXATTR_OFF_NAME);
// SETXATTR: u16 flags, u16 zero, u32 name length (with NUL), u32 value
// length, name + NUL, value.
#define DS_SETXATTR_OFF_FLAGS 144
#define DS_SETXATTR_OFF_NAME_LEN 148
#define DS_SETXATTR_OFF_VALUE_LEN 152
#define DS_SETXATTR_OFF_NAME 156
static_assert(ds_fields_follow(DS_FILE_HDR_SIZE,
                               {{DS_SETXATTR_OFF_FLAGS, 4}, {DS_SETXATTR_OFF_NAME_LEN, 4},
                                {DS_SETXATTR_OFF_VALUE_LEN, 4}},
                               DS_SETXATTR_OFF_NAME) &&
              DS_SETXATTR_HDR_SIZE == DS_SETXATTR_OFF_NAME);

// Replies, after the 32-byte reply header.
// READ: post-op block (72), u16 flags, u16 zero, u32 count, data. Its
// failure reply is the post-op block.
#define DS_READ_REPLY_OFF_POST 32
#define DS_READ_REPLY_OFF_FLAGS 104
#define DS_READ_REPLY_OFF_COUNT 108
#define DS_READ_REPLY_OFF_DATA 112
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE,
                               {{DS_READ_REPLY_OFF_POST, 72}, {DS_READ_REPLY_OFF_FLAGS, 4},
                                {DS_READ_REPLY_OFF_COUNT, 4}},
                               DS_READ_REPLY_OFF_DATA) &&
              DS_READ_REPLY_HDR == DS_READ_REPLY_OFF_DATA && DS_READ_FAIL_SIZE == DS_READ_REPLY_OFF_FLAGS);
// WRITE: u32 written, u32 zero, wcc (120), u64 vDisk epoch. COMMIT: wcc,
// u64 vDisk epoch. SETATTR and the failures of WRITE and COMMIT: wcc.
#define DS_WRITE_REPLY_OFF_WRITTEN 32
#define DS_WRITE_REPLY_OFF_WCC 40
#define DS_WRITE_REPLY_OFF_EPOCH 160
#define DS_COMMIT_REPLY_OFF_WCC 32
#define DS_COMMIT_REPLY_OFF_EPOCH 152
#define DS_WCC_REPLY_OFF_WCC 32
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE,
                               {{DS_WRITE_REPLY_OFF_WRITTEN, 8}, {DS_WRITE_REPLY_OFF_WCC, 120},
                                {DS_WRITE_REPLY_OFF_EPOCH, 8}},
                               DS_WRITE_REPLY_SIZE));
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE, {{DS_COMMIT_REPLY_OFF_WCC, 120}, {DS_COMMIT_REPLY_OFF_EPOCH, 8}},
                               DS_COMMIT_REPLY_SIZE));
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE, {{DS_WCC_REPLY_OFF_WCC, 120}}, DS_WCC_FAIL_SIZE) &&
              DS_SETATTR_REPLY_SIZE == DS_WCC_FAIL_SIZE);
// GETATTR: ds_wire_attrs. CREATE: u32 created, u32 zero, ds_wire_attrs.
#define DS_GETATTR_REPLY_OFF_ATTRS 32
#define DS_CREATE_REPLY_OFF_CREATED 32
#define DS_CREATE_REPLY_OFF_ATTRS 40
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE, {{DS_GETATTR_REPLY_OFF_ATTRS, 88}}, DS_GETATTR_REPLY_SIZE));
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE, {{DS_CREATE_REPLY_OFF_CREATED, 8}, {DS_CREATE_REPLY_OFF_ATTRS, 88}},
                               DS_CREATE_REPLY_SIZE));
// VDISK_USAGE_CTL: usage record (80), u32 flags, u32 zero.
#define DS_USAGE_REPLY_OFF_USAGE 32
#define DS_USAGE_REPLY_OFF_FLAGS 112
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE, {{DS_USAGE_REPLY_OFF_USAGE, 80}, {DS_USAGE_REPLY_OFF_FLAGS, 8}},
                               DS_USAGE_REPLY_SIZE));
// REPLICATE: u64 cookie, u32 ticket, u32 count, count changes.
#define DS_REPLICATE_REPLY_OFF_COOKIE 32
#define DS_REPLICATE_REPLY_OFF_TICKET 40
#define DS_REPLICATE_REPLY_OFF_COUNT 44
#define DS_REPLICATE_REPLY_OFF_CHANGES 48
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE,
                               {{DS_REPLICATE_REPLY_OFF_COOKIE, 8}, {DS_REPLICATE_REPLY_OFF_TICKET, 4},
                                {DS_REPLICATE_REPLY_OFF_COUNT, 4}},
                               DS_REPLICATE_REPLY_OFF_CHANGES) &&
              DS_REPLICATE_REPLY_HDR == DS_REPLICATE_REPLY_OFF_CHANGES);
// GETXATTR: u32 value length (on status 15 the length needed), u32 zero,
// value. LISTXATTRS: the names.
#define DS_GETXATTR_REPLY_OFF_LEN 32
#define DS_GETXATTR_REPLY_OFF_VALUE 40
#define DS_LISTXATTRS_REPLY_OFF_NAMES 32
static_assert(ds_fields_follow(DS_REPLY_HDR_SIZE, {{DS_GETXATTR_REPLY_OFF_LEN, 8}}, DS_GETXATTR_REPLY_OFF_VALUE) &&
              DS_GETXATTR_REPLY_HDR == DS_GETXATTR_REPLY_OFF_VALUE);
static_assert(DS_LISTXATTRS_REPLY_OFF_NAMES == DS_REPLY_HDR_SIZE &&
              DS_LISTXATTRS_REPLY_HDR == DS_LISTXATTRS_REPLY_OFF_NAMES);

#define DS_WRITE_FLAG_SYNC 0x1u
#define DS_READ_FLAG_EOF 0x1u
#define DS_USAGE_SET_LIMITS 0x1u
#define DS_USAGE_NO_LIMITS 0x1u
#define DS_TEST_DISABLE_REPLICATION 1u
#define DS_TEST_CRASH 2u
#define DS_MODRANGE_ALLOCATE 1u
#define DS_XATTR_CREATE_OR_REPLACE 0u
#define DS_XATTR_CREATE 1u
#define DS_XATTR_REPLACE 2u

// Request length raised to the zero-fill boundary, in 64 bits.
static inline uint64_t ds_req_padded_size(uint64_t n) {
  return (n + DS_REQ_ALIGN - 1) / DS_REQ_ALIGN * DS_REQ_ALIGN;
}

// ---- Status codes -------------------------------------------------------------

enum ds_status : uint32_t {
  DS_OK = 0,
  DS_ERR_EPOCH_UNKNOWN = 1,  // register and resend
  DS_ERR_STALE_EPOCH = 2,    // another instance took over: fatal to the client
  DS_ERR_EXIST = 3,
  DS_ERR_IO = 4,
  DS_ERR_INVAL = 5,
  DS_ERR_PERM = 6,
  DS_ERR_NOT_MOUNTED = 7,
  DS_ERR_NOENT = 8,
  DS_ERR_DELAY = 9,
  DS_ERR_CONFLICT = 10,
  DS_ERR_SERVER_FAULT = 11,
  DS_ERR_NOSPC = 12,
  DS_ERR_FBIG = 13,
  DS_ERR_2BIG = 14,
  DS_ERR_RANGE = 15,
};
#define DS_STATUS_MAX 15u

// The status text; "Unknown error code" outside 1-15 (0 is "Success").
const char *ds_status_text(uint32_t status);
// The positive errno a client reports for a failed status: EAGAIN for the
// retried ones (1, 7, 9), EIO for 2 and for statuses outside 1-15.
int ds_status_errno(uint32_t status);

// ---- Records --------------------------------------------------------------------
// Each struct mirrors its wire layout (checked below). encode() writes the
// record into `out` with reserved bytes and invalid blocks zeroed (P2);
// decode() reads it back, ignoring reserved bytes.

struct wire_credentials {  // 80 bytes
  uint32_t uid;
  uint32_t gid;
  uint8_t zero[6];
  uint16_t ngroups;  // 0 to 16
  uint32_t groups[16];  // beyond ngroups: zero
};

struct ds_wire_time {  // 16 bytes
  uint64_t sec;
  uint32_t nsec;
  uint32_t zero;
};

struct ds_wire_attrs {  // 88 bytes
  uint64_t ino;  // metadata inode number
  uint32_t mode;  // permission bits (12)
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t used;  // bytes on disk
  ds_wire_time atime, mtime, ctime;
};

#define DS_SET_MODE 0x1u
#define DS_SET_NLINK 0x2u
#define DS_SET_UID 0x4u
#define DS_SET_GID 0x8u
#define DS_SET_SIZE 0x10u
#define DS_SET_ATIME 0x20u
#define DS_SET_ATIME_NOW 0x40u
#define DS_SET_MTIME 0x80u
#define DS_SET_MTIME_NOW 0x100u

struct ds_wire_set_attrs {  // 96 bytes; zero it before filling
  uint32_t mask;  // DS_SET_*
  uint8_t zero1[12];
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint8_t zero2[8];
  ds_wire_time atime, mtime;
  uint8_t zero3[16];
};

struct ds_wcc_pre {  // 48 bytes
  uint32_t valid;
  uint32_t zero;
  uint64_t size;
  ds_wire_time mtime, ctime;
};

struct ds_wcc_post {  // 72 bytes; the post-operation block of READ too
  uint32_t valid;
  uint32_t zero;
  uint64_t size;
  uint64_t used;
  ds_wire_time atime, mtime, ctime;
};

struct ds_wcc_data {  // 120 bytes
  ds_wcc_pre pre;
  ds_wcc_post post;
};

// Usage of a data vDisk's file system; block counts in fragment-size units.
struct ds_vdisk_usage {  // 80 bytes
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;
  uint64_t files;
  uint64_t ffree;
  uint64_t favail;
  uint32_t bsize;
  uint32_t frsize;
  uint64_t const1;  // 4194304 in this release
  uint64_t const2;  // 4194304
  uint64_t const3;  // 1000000000
};

// Soft and hard space limits, in fragment-size blocks (see above).
struct ds_usage_limits {
  uint64_t soft;
  uint64_t hard;
};

#define DS_CHG_MODE 0x1u
#define DS_CHG_UID 0x2u
#define DS_CHG_GID 0x4u
#define DS_CHG_SIZE 0x8u
#define DS_CHG_USED 0x10u
#define DS_CHG_MTIME 0x20u
#define DS_CHG_CTIME 0x40u

struct ds_replicated_change {  // 96 bytes
  uint64_t ino;  // the file's metadata reference: inode number
  uint8_t ref_tail[24];  // and the reference tail
  uint32_t mask;  // DS_CHG_*
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t used;
  ds_wire_time mtime, ctime;
};

struct ds_recovery_header {  // 16 bytes on the wire
  uint64_t vdisk_id;
  uint32_t hdr_len;  // 16: fingerprints start here
  uint32_t crc;      // qov_crc32 of the bytes before it
};
#define DS_RECOVERY_HEADER_OFF_VDISK 0
#define DS_RECOVERY_HEADER_OFF_LEN 8
#define DS_RECOVERY_HEADER_OFF_CRC 12
static_assert(offsetof(ds_recovery_header, hdr_len) == DS_RECOVERY_HEADER_OFF_LEN &&
              offsetof(ds_recovery_header, crc) == DS_RECOVERY_HEADER_OFF_CRC && sizeof(ds_recovery_header) == 16);

#define DS_WIRE_CREDENTIALS_SIZE 80u
#define DS_WIRE_TIME_SIZE 16u
#define DS_WIRE_ATTRS_SIZE 88u
#define DS_WIRE_SET_ATTRS_SIZE 96u
#define DS_WCC_PRE_SIZE 48u
#define DS_WCC_POST_SIZE 72u
#define DS_WCC_DATA_SIZE 120u
#define DS_USAGE_SIZE 80u
#define DS_REPLICATED_CHANGE_SIZE 96u
#define DS_RECOVERY_HEADER_SIZE 16u

void wire_credentials_encode(const wire_credentials *c, void *out);
void wire_credentials_decode(const void *in, wire_credentials *c);
void ds_wire_attrs_encode(const ds_wire_attrs *a, void *out);
void ds_wire_attrs_decode(const void *in, ds_wire_attrs *a);
void ds_wire_set_attrs_encode(const ds_wire_set_attrs *s, void *out);
void ds_wire_set_attrs_decode(const void *in, ds_wire_set_attrs *s);
void ds_wcc_post_encode(const ds_wcc_post *p, void *out);
void ds_wcc_post_decode(const void *in, ds_wcc_post *p);
void ds_wcc_data_encode(const ds_wcc_data *w, void *out);
void ds_wcc_data_decode(const void *in, ds_wcc_data *w);
void ds_vdisk_usage_encode(const ds_vdisk_usage *u, void *out);
void ds_vdisk_usage_decode(const void *in, ds_vdisk_usage *u);
void ds_replicated_change_encode(const ds_replicated_change *c, void *out);
void ds_replicated_change_decode(const void *in, ds_replicated_change *c);

// The header of a recovery snapshot for `vdisk_id`, CRC filled in.
void ds_recovery_header_encode(uint64_t vdisk_id, void *out);
// 0 with *h filled, or -EBADMSG when fewer than 16 bytes are given, the
// CRC does not match or the header length is below 16.
int ds_recovery_header_decode(const void *in, size_t len, ds_recovery_header *h);
// CRC-64 (seed 0) of mtime seconds (big-endian u64), mtime nanoseconds
// (big-endian u32), ctime seconds, ctime nanoseconds: equal values mean
// both sides agree on the file's data-side times.
uint64_t ds_recovery_fingerprint(const ds_wire_time *mtime, const ds_wire_time *ctime);

// ---- REPLICATE cookie -------------------------------------------------------------
// bits 0-31 queue position | 32-61 vDisk epoch (low 30 bits) | 62 acknowledge
// | 63 recovery pending. 0 = no position.
#define DS_COOKIE_ACK (1ull << 62)
#define DS_COOKIE_RECOVERY (1ull << 63)
#define DS_COOKIE_EPOCH_MASK 0x3fffffffu

static inline uint64_t ds_cookie_make(uint32_t pos, uint32_t epoch, bool ack, bool recovery) {
  return uint64_t(pos) | (uint64_t(epoch & DS_COOKIE_EPOCH_MASK) << 32) | (ack ? DS_COOKIE_ACK : 0) |
         (recovery ? DS_COOKIE_RECOVERY : 0);
}
static inline uint32_t ds_cookie_pos(uint64_t c) { return uint32_t(c); }
static inline uint32_t ds_cookie_epoch(uint64_t c) { return uint32_t(c >> 32) & DS_COOKIE_EPOCH_MASK; }

// ---- Reading requests (receiver side) ------------------------------------------------
// Each checks the declared sizes against `len`, the bytes the message holds
// (P1): 0, or -EINVAL for a request that declares more than it carries.

// MOUNT/UNMOUNT: *n ids at *ids (unaligned: read with memcpy); n = 0 passes
// (the server answers it with status 5 itself).
int ds_req_mount_ids(const void *msg, uint32_t len, uint32_t *n, const uint8_t **ids);
// GETXATTR/REMOVEXATTR: the NUL-terminated name at `off`, its NUL inside
// the message and the name not empty.
int ds_req_xattr_name(const void *msg, uint32_t len, uint32_t off, const char **name);
// SETXATTR: name (NUL at its declared end, length 2 to 256) and value.
int ds_req_setxattr(const void *msg, uint32_t len, uint16_t *flags, const char **name, const void **value,
                    uint32_t *value_len);
// WRITE (size at 160) and REPL_RECOVERY (size at 72): the data from 512.
int ds_req_bulk(const void *msg, uint32_t len, const void **data, uint32_t *size);
