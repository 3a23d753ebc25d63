// Records of the metadata journal: one ring-journal record (its LSN given
// by the ring journal) per namespace change. The builders serve the
// handlers that append them, the parser the replay functions.
//
// All integers little-endian. Every record starts with
//   off  size  field
//   0    2     u16 type: 1 CREATE, 2 REMOVE, 3 RENAME, 4 MKDIR, 1000 placeholder
//   2    6     zero
//   8    80    caller's credentials as the request carried them (wire_credentials)
//   88   4 n   table of the variable parts: per part u16 offset from the
//              record start, u16 length in bytes
// followed by the type's fixed fields, then the variable parts in table
// order without padding. A handle part is the 32-byte mds_fh of a
// directory; a name part is the name with its NUL (the length counts it).
//
// CREATE (fixed part 240):
//   88 parent handle part | 92 name part | 96 settable attributes
//   (mds_wire_set_attrs, 120) | 216 u32 create mode | 220 zero (4)
//   | 224 u64 create verifier | 232 u64 inode of the pre-created file
//   | 240 parent handle (32) | 272 name as the client gave it
// MKDIR (fixed part 232):
//   88 parent handle part | 92 name part | 96 settable attributes (120)
//   | 216 u64 create verifier | 224 u64 inode of the pre-created directory
//   | 232 parent handle (32) | 264 name as the client gave it
// REMOVE (fixed part 96):
//   88 parent handle part | 92 name part | 96 parent handle (32)
//   | 128 name in on-disk form
// RENAME (fixed part 104):
//   88 source handle part | 92 target handle part | 96 source name part
//   | 100 target name part | 104 source handle (32) | 136 target handle (32)
//   | 168 source name (a + 1) | 169 + a target name
// Placeholder (8 bytes): the u16 type 1000 and six zero bytes, written in
//   place of every record while the cluster version is below 2.
//
// (R1) A record is at most MDS_JOURNAL_MAX_RECORD bytes: with the file
//      system's 255-byte names the largest are a CREATE of 528 and a
//      RENAME of 680 bytes. Longer names (folded names of a
//      case-insensitive volume can be) make the builders refuse with
//      -E2BIG, as the ring journal would.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "common/tuvo_mds_proto.h"

#define MDS_JOURNAL_MAX_RECORD 1024u

#define MDS_JREC_CREATE 1u
#define MDS_JREC_REMOVE 2u
#define MDS_JREC_RENAME 3u
#define MDS_JREC_MKDIR 4u
#define MDS_JREC_PLACEHOLDER 1000u

// Common header.
#define MDS_JREC_OFF_TYPE 0
#define MDS_JREC_OFF_CREDS 8
#define MDS_JREC_OFF_PARTS 88
#define MDS_JREC_HDR_SIZE 8  // what the dispatcher needs to read the type
#define MDS_JREC_PLACEHOLDER_SIZE 8

// CREATE.
#define MDS_JREC_CREATE_OFF_ATTRS 96
#define MDS_JREC_CREATE_OFF_MODE 216
#define MDS_JREC_CREATE_OFF_VERIFIER 224
#define MDS_JREC_CREATE_OFF_INO 232
#define MDS_JREC_CREATE_FIXED 240
// MKDIR.
#define MDS_JREC_MKDIR_OFF_ATTRS 96
#define MDS_JREC_MKDIR_OFF_VERIFIER 216
#define MDS_JREC_MKDIR_OFF_INO 224
#define MDS_JREC_MKDIR_FIXED 232
// REMOVE.
#define MDS_JREC_REMOVE_FIXED 96
// RENAME.
#define MDS_JREC_RENAME_FIXED 104

// The largest fixed part with its handles (CREATE's 240 + 32).
#define MDS_JREC_HEAD_MAX 272

// A record ready to append: the fixed part and handles in `head`, the
// names in the caller's memory, which must outlive the append.
struct mds_jrec {
  uint8_t head[MDS_JREC_HEAD_MAX];
  struct iovec parts[3];  // head, then one or two names
  unsigned int nparts;
  uint32_t len;  // of the whole record
};

// Builders: 0, or -E2BIG when the record would exceed
// MDS_JOURNAL_MAX_RECORD (R1).
int mds_jrec_build_create(struct mds_jrec *r, const wire_credentials *creds,
                          const struct mds_fh *parent, const char *name,
                          const struct mds_wire_set_attrs *attrs, uint32_t mode,
                          uint64_t verifier, uint64_t ino);
int mds_jrec_build_mkdir(struct mds_jrec *r, const wire_credentials *creds,
                         const struct mds_fh *parent, const char *name,
                         const struct mds_wire_set_attrs *attrs, uint64_t verifier, uint64_t ino);
int mds_jrec_build_remove(struct mds_jrec *r, const wire_credentials *creds,
                          const struct mds_fh *parent, const char *name);
int mds_jrec_build_rename(struct mds_jrec *r, const wire_credentials *creds,
                          const struct mds_fh *src, const char *src_name,
                          const struct mds_fh *dst, const char *dst_name);

// A parsed record. Names point into the record. Fields a type lacks are
// zero.
struct mds_jrec_view {
  uint16_t type;
  wire_credentials creds;
  struct mds_fh dir;   // parent, or RENAME's source directory
  struct mds_fh dir2;  // RENAME's target directory
  const char *name;    // name, or RENAME's source name
  const char *name2;   // RENAME's target name
  struct mds_wire_set_attrs attrs;  // CREATE, MKDIR
  uint32_t mode;                    // CREATE
  uint64_t verifier;                // CREATE, MKDIR
  uint64_t ino;                     // CREATE, MKDIR
};

// The u16 type of a record of at least MDS_JREC_HDR_SIZE bytes.
uint16_t mds_jrec_type(const void *rec);
// Parses a CREATE, MKDIR, REMOVE or RENAME record. 0, or -EINVAL for a
// malformed one (the reason logged as a warning): shorter than its fixed
// part, a part outside the record, a handle longer than 32 bytes, a name
// without its NUL. Another type is a broken invariant.
int mds_jrec_parse(const void *rec, size_t len, struct mds_jrec_view *out);
