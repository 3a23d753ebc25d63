/*
 * Packs a kernel file handle into the bytes of an mds_fh from MDS_FH_DATA_OFF on, unpacks it
 * again, and moves those packed bytes to and from the 24-byte reference tail. init_mds_fh picks
 * the narrowest tag that holds the handle type, and decode_kernel_fh reverses it. decode_mds_ref
 * rebuilds the handle without checking the packed content, so a handle taken from a reference must
 * still pass decode_kernel_fh.
 */
#include "mds/mds_fh_encoder.h"

#include <errno.h>
#include <string.h>

#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

constexpr uint8_t kTagMask = 0xC0, kTag1 = 0x40, kTag2 = 0x80, kTag4 = 0xC0;
// Room for the tag, the type and the handle bytes: bytes 12-27.
constexpr uint32_t kPackedMax = MDS_FH_MAX_USED - MDS_FH_DATA_OFF;

uint32_t tag_width(uint8_t tag) { return tag == kTag1 ? 1 : tag == kTag2 ? 2 : 4; }

int refuse(int reason) {
  qov_log(QOV_LOG_ERROR, "Cannot unpack file handle, reason=%d", reason);
  return -EINVAL;
}

}  // namespace

void mds_kernel_fh_init(struct mds_kernel_fh *kfh) { kfh->fh.handle_bytes = MDS_KERNEL_FH_CAPACITY; }

int init_mds_fh(uint64_t ino, const struct file_handle *kfh, uint32_t type, struct mds_fh *out) {
  memset(out, 0, sizeof(*out));
  out->ino = ino;
  out->type = uint8_t(type);
  int32_t t = kfh->handle_type;
  // Negative types keep their sign in 2 or 4 bytes; one byte holds 0-255.
  uint8_t tag = (t >= 0 && t <= 255) ? kTag1 : (t >= -32768 && t <= 32767) ? kTag2 : kTag4;
  uint32_t width = tag_width(tag);
  uint32_t n = kfh->handle_bytes;
  // Example: type 300 needs 2 bytes, so 13 handle bytes give 1 + 2 + 13 = 16, which fits with used
  // 28; 14 bytes give 17 and are refused.
  if (1 + width + n > kPackedMax) {
    qov_log(QOV_LOG_ERROR, "System file handle is too big: %u", n);
    return -EOVERFLOW;
  }
  out->data[0] = tag;
  // The cast keeps the bit pattern, so type -5 stored in 2 bytes is FB FF and reads back as int16
  // -5.
  uint32_t ut = uint32_t(t);
  memcpy(out->data + 1, &ut, width);  // little-endian: the low bytes
  memcpy(out->data + 1 + width, kfh->f_handle, n);
  out->used = uint8_t(MDS_FH_DATA_OFF + 1 + width + n);
  return 0;
}

int decode_kernel_fh(const struct mds_fh *fh, struct file_handle *kfh) {
  int used = fh->used;
  uint8_t tag = fh->data[0] & kTagMask;
  // The specific reasons are tested before the general range test, so each malformed shape logs
  // its own number rather than 3.
  if (used >= 12 && used <= 15) return refuse(1);  // no room for tag, type and handle
  if (tag == kTag4 && used == 16) return refuse(4);
  if (tag == kTag4 && used == 17) return refuse(2);  // no handle bytes
  if (tag == 0) return refuse(5);
  uint32_t width = tag_width(tag);
  // Handle bytes left after the 12 header bytes, the tag and the type; used 16 with a 1-byte type
  // gives n = 2.
  int n = used - 13 - int(width);
  if (used < 12 || used > int(MDS_FH_MAX_USED) || n < 0 || uint32_t(n) > kfh->handle_bytes)
    return refuse(3);
  const uint8_t *p = fh->data + 1;
  // A 1-byte type reads unsigned and wider ones signed, matching the ranges init_mds_fh uses to
  // pick the tag.
  if (width == 1) {
    kfh->handle_type = p[0];
  } else if (width == 2) {
    int16_t t;
    memcpy(&t, p, 2);
    kfh->handle_type = t;
  } else {
    int32_t t;
    memcpy(&t, p, 4);
    kfh->handle_type = t;
  }
  kfh->handle_bytes = uint32_t(n);
  memcpy(kfh->f_handle, p + width, size_t(n));
  return 0;
}

void encode_mds_ref(const struct mds_fh *fh, uint8_t tail[MDS_REF_TAIL_SIZE]) {
  QOV_ASSERT(fh->type == MDS_TYPE_REG);
  QOV_ASSERT(fh->used >= MDS_FH_DATA_OFF && fh->used <= MDS_FH_MAX_USED);
  memset(tail, 0, MDS_REF_TAIL_SIZE);
  // The assert bounds n to 16, so it fits tail[0] and the 23 bytes after it; flags are not
  // carried.
  uint32_t n = fh->used - MDS_FH_DATA_OFF;
  tail[0] = uint8_t(n);
  memcpy(tail + 1, fh->data, n);
}

int decode_mds_ref(const uint8_t tail[MDS_REF_TAIL_SIZE], uint64_t ino, struct mds_fh *out) {
  memset(out, 0, sizeof(*out));
  out->ino = ino;
  out->type = MDS_TYPE_REG;
  // Only the length is checked; a bad tag or an empty tail shows up later, in decode_kernel_fh.
  size_t n = tail[0];
  if (n > kPackedMax) {
    qov_log(QOV_LOG_ERROR, "Invalid size of MDS ref: %zu", n);
    return -EINVAL;
  }
  memcpy(out->data, tail + 1, n);
  out->used = uint8_t(n + MDS_FH_DATA_OFF);
  return 0;
}
