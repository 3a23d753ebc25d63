// Client file handles: the in-memory handle behind an opaque handle of the
// public interface (layout in client/tuvo_client.h).
//
// The opaque form is the vDisk index and the metadata server's mds_fh with
// the file id turned big-endian:
//   off 0 u16 index BE | 2 mds_fh bytes 0..used-1 (its u64 file id BE)
// so it is 2 + used bytes long. Handles the metadata server sends use at
// most MDS_FH_MAX_USED bytes (the reply handlers refuse others), so the
// library makes handles of at most 30 bytes and accepts 3 to 30: a longer
// one would claim bytes an mds_fh never uses.
#pragma once

#include <stdint.h>

#include "common/tuvo_mds_proto.h"

struct tuvo_buf;

#define TUVO_HANDLE_MIN_LEN 3u
#define TUVO_HANDLE_MAX_LEN (2u + MDS_FH_MAX_USED)  // 30

struct tuvo_handle {
  uint16_t vdisk_index;  // TUVO_NO_VDISK for anything but a regular file
  mds_fh fh;
  uint8_t opaque_len;  // fh.used + 2; 0 for the all-zero root handle
};

// From a handle and the attributes the metadata server sent with it: the
// index is the attributes' when they describe a regular file. fh->used
// must be at most MDS_FH_MAX_USED (a broken invariant otherwise).
void tuvo_handle_init(tuvo_handle *h, const mds_fh *fh, const mds_wire_attrs *attrs);
// 0 with buf->len set, or -EINVAL when buf->cap is below the opaque length
// (buf untouched).
int tuvo_handle_to_opaque(const tuvo_handle *h, tuvo_buf *buf);
// 0, or -EINVAL when len is not 3 to 30 (*h untouched).
int tuvo_handle_from_opaque(const void *bytes, uint64_t len, tuvo_handle *h);
// Length 0 gives the all-zero handle (the share's root, and an absolute
// path for a lookup); anything else as tuvo_handle_from_opaque.
int tuvo_handle_from_optional_opaque(const void *bytes, uint64_t len, tuvo_handle *h);

// Where a handle's requests go: attributes to the data server of its vDisk
// when it has one; extended attributes to the data server when the
// metadata server flagged the file so (it sets the flag in every handle
// of such a file).
static inline bool tuvo_handle_attrs_on_ds(const tuvo_handle *h) { return h->vdisk_index != 0xffffu; }
static inline bool tuvo_handle_xattrs_on_ds(const tuvo_handle *h) {
  return (h->fh.flags & MDS_FH_FLAG_DS_XATTRS) != 0;
}
