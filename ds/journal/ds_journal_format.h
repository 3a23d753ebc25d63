// Records of the data journal: the metadata changes of data files that a
// vDisk's ring journal (common/ring_journal) holds until the checkpointer
// has made them durable in the files themselves.
//
// Every integer is little-endian. Every record starts with the header:
//   off  size  field
//   0    2     u16 type (DS_JREC_*)
//   2    6     zero
//   8    8     u64 file id
// then, by type:
//   1 set_attr      16  96-byte ds_wire_set_attrs (tuvo_ds_proto.h) of
//                       the change; never a size (such changes are
//                       fsynced), never a "now" bit (the times set are
//                       recorded instead, so that replay sets the same
//                       times); 112 bytes in all
//   2 set_xattr     16  u16 flags (0 any, 1 create only, 2 replace only)
//                   18  u16 name offset, 0
//                   20  u16 name length with its NUL
//                   22  u16 value offset, = the name length
//                   24  u16 value length
//                   26  name at 26 + name offset, value at 26 + value
//                       offset; 26 + name length + value length bytes
//   3 remove_xattr  16  the name with its NUL; 16 + name length + 1 bytes
//   4 remove        the header alone, 16 bytes
// Names are public names (without "user.tuvo.").
//
// A record of another type is skipped by replay (a later release may add
// types); a record too short for its type, or whose parts do not fit its
// length, is damage.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/tuvo_ds_proto.h"

enum ds_jrec_type : uint16_t {
  DS_JREC_SET_ATTR = 1,
  DS_JREC_SET_XATTR = 2,
  DS_JREC_REMOVE_XATTR = 3,
  DS_JREC_REMOVE = 4,
};

#define DS_JREC_OFF_TYPE 0
#define DS_JREC_OFF_FILE 8
#define DS_JREC_HDR_SIZE 16u

#define DS_JREC_SETATTR_OFF_ATTRS 16
#define DS_JREC_SETATTR_SIZE (DS_JREC_HDR_SIZE + DS_WIRE_SET_ATTRS_SIZE)

#define DS_JREC_SETXATTR_OFF_FLAGS 16
#define DS_JREC_SETXATTR_OFF_NAME_OFF 18
#define DS_JREC_SETXATTR_OFF_NAME_LEN 20
#define DS_JREC_SETXATTR_OFF_VALUE_OFF 22
#define DS_JREC_SETXATTR_OFF_VALUE_LEN 24
#define DS_JREC_SETXATTR_OFF_DATA 26
#define DS_JREC_SETXATTR_HDR_SIZE 26u

#define DS_JREC_RMXATTR_OFF_NAME 16

#define DS_JREC_REMOVE_SIZE DS_JREC_HDR_SIZE

static_assert(DS_JREC_SETATTR_SIZE == 112, "type 1 is 112 bytes");
static_assert(DS_JREC_SETXATTR_OFF_VALUE_LEN + 2 == DS_JREC_SETXATTR_OFF_DATA, "type 2 fields are packed");

// A record as read back.
struct ds_jrec {
  uint16_t type;
  uint64_t file_id;
  ds_wire_set_attrs set;  // type 1
  uint16_t flags;         // type 2
  const char *name;       // types 2 and 3: NUL-terminated, inside the record
  const void *value;      // type 2, inside the record
  uint16_t value_len;     // type 2
};

// The header of a record of `type` into out[16].
void ds_jrec_put_header(uint16_t type, uint64_t file_id, void *out);
// The type-1 record of a change into out[DS_JREC_SETATTR_SIZE]. `set` must
// have neither a size nor a "now" bit.
void ds_jrec_encode_setattr(uint64_t file_id, const ds_wire_set_attrs *set, void *out);
// The head of a type-2 record (header and the five u16 fields) into
// out[DS_JREC_SETXATTR_HDR_SIZE]; the name (with its NUL) and the value
// follow it. `name_len` includes the NUL; both lengths below 65536.
void ds_jrec_encode_setxattr_head(uint64_t file_id, uint16_t flags, uint16_t name_len, uint16_t value_len,
                                  void *out);
// Reads a record of `len` bytes: 0 with *out filled (pointers into `rec`),
// 1 for a record of an unknown type (only type and file id filled when the
// header is whole), -EUCLEAN for a record that is damaged (too short for
// its type, a name without its NUL, parts beyond the record).
int ds_jrec_decode(const void *rec, uint32_t len, ds_jrec *out);
