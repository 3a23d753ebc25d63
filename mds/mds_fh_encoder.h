// File handles of the metadata server and their reference form.
//
// An mds_fh (layout: common/tuvo_mds_proto.h) packs a kernel file handle
// (name_to_handle_at) behind the object's inode and type, so that the
// server can reopen any object of the tree with open_by_handle_at after a
// restart, without a path. The packed part at byte 12:
//   tag (1 byte: 0x40 / 0x80 / 0xC0 = handle type in 1 / 2 / 4 bytes)
//   | handle type (little-endian; a 2-byte type is signed) | handle bytes
// and byte 31 holds the used length 12 + 1 + width + n (at most 28), so tag,
// type and handle bytes never exceed 16 bytes.
//
// mds_ref is the compact form of a regular file's handle that data servers
// keep: the inode, then the 24-byte tail
//   off 0 u8 n (= used length - 12, at most 16) | 1 n bytes (handle bytes
//   12 .. 12 + n - 1) | zero up to 23.
#pragma once

#include <fcntl.h>
#include <stdint.h>

#include "common/tuvo_mds_proto.h"

#define MDS_REF_TAIL_SIZE 24u
// Capacity of the kernel handle buffers (MAX_HANDLE_SZ).
#define MDS_KERNEL_FH_CAPACITY 128u

// A kernel file handle with room for MDS_KERNEL_FH_CAPACITY bytes.
struct mds_kernel_fh {
  struct file_handle fh;
  unsigned char bytes[MDS_KERNEL_FH_CAPACITY];
};

// Sets handle_bytes to the full capacity, ready for name_to_handle_at.
void mds_kernel_fh_init(struct mds_kernel_fh *kfh);

// Builds the handle of object `ino` of `type` around the kernel handle.
// 0, or -EOVERFLOW (logged) when the kernel handle does not fit.
int init_mds_fh(uint64_t ino, const struct file_handle *kfh, uint32_t type, struct mds_fh *out);
// Unpacks the kernel handle into `kfh`, whose handle_bytes gives its
// capacity. 0, or -EINVAL (logged with the reason) for a malformed handle.
int decode_kernel_fh(const struct mds_fh *fh, struct file_handle *kfh);
// The reference tail of a regular file's handle; any other type is a broken
// invariant.
void encode_mds_ref(const struct mds_fh *fh, uint8_t tail[MDS_REF_TAIL_SIZE]);
// The regular file's handle of a reference. 0, or -EINVAL (logged) for a
// tail longer than 16 bytes.
int decode_mds_ref(const uint8_t tail[MDS_REF_TAIL_SIZE], uint64_t ino, struct mds_fh *out);
