// Slot files (see tuvo_slot_file.h).
#include "common/tuvo_slot_file.h"

#include <endian.h>
#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <zlib.h>

#include "qov_io/file.h"

namespace {

// Mirrors the 24-byte header, with fields stored little-endian; the static_assert catches padding
// that would change the size.
struct slot_hdr {
  char magic[4];
  uint32_t len_le;
  uint32_t payload_crc_le;
  uint8_t zero[8];
  uint32_t hdr_crc_le;
};
static_assert(sizeof(slot_hdr) == TUVO_SLOT_HDR_SIZE, "slot header layout");

// The header CRC covers the magic, the length, the payload CRC and the zero bytes, but not itself.
#define SLOT_HDR_CRC_SPAN 20  // bytes 0..19

// Computes crc32 from zlib's initial value in chunks of at most 2^30 bytes, so each length fits a
// uInt; a 3 GiB buffer takes three calls.
uint32_t zcrc(const void *p, size_t len) {
  // zlib's crc32 takes a uInt length: feed large buffers in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef *b = (const Bytef *)p;
  while (len > 0) {
    uInt n = len > 0x40000000u ? 0x40000000u : (uInt)len;
    crc = crc32(crc, b, n);
    b += n;
    len -= n;
  }
  return (uint32_t)crc;
}

// preadv until the vectors are full or the file ends. Bytes read or -errno.
ssize_t preadv_all(int fd, struct iovec *iov, int iovcnt, off_t off) {
  ssize_t done = 0;
  while (iovcnt > 0) {
    ssize_t n = preadv(fd, iov, iovcnt, off + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // End of file returns a short count, and the caller decides whether it is enough.
    if (n == 0) break;
    done += n;
    // Drops the vectors this read filled, then trims the first partly filled one, so the next
    // preadv resumes where this one stopped; the caller's iov array is changed.
    while (iovcnt > 0 && (size_t)n >= iov->iov_len) {
      n -= (ssize_t)iov->iov_len;
      iov++;
      iovcnt--;
    }
    if (iovcnt > 0) {
      iov->iov_base = (char *)iov->iov_base + n;
      iov->iov_len -= (size_t)n;
    }
  }
  return done;
}

}  // namespace

int tuvo_slot_file_write_sync(int fd, const void *payload, uint32_t len) {
  // Zero-initialised, so the reserved bytes are zero before the header CRC is taken over them.
  slot_hdr h = {};
  memcpy(h.magic, TUVO_SLOT_MAGIC, 4);
  h.len_le = htole32(len);
  h.payload_crc_le = htole32(zcrc(payload, len));
  // This must come last, because the header CRC covers len_le and payload_crc_le set above.
  h.hdr_crc_le = htole32(zcrc(&h, SLOT_HDR_CRC_SPAN));
  struct iovec iov[2] = {{&h, sizeof(h)}, {(void *)payload, len}};
  ssize_t n = qov_pwritev_all(fd, iov, 2, 0);
  if (n < 0) return (int)n;
  return qov_fdatasync(fd);
}

int tuvo_slot_file_read(int fd, void *buf, uint32_t size, uint32_t *out_len) {
  slot_hdr h;
  struct iovec iov[2] = {{&h, sizeof(h)}, {buf, size}};
  ssize_t n = preadv_all(fd, iov, 2, 0);
  if (n < 0) return (int)n;
  // Fewer than 24 bytes, an empty file included, cannot hold a header.
  if ((size_t)n < sizeof(h) || memcmp(h.magic, TUVO_SLOT_MAGIC, 4) != 0 ||
      le32toh(h.hdr_crc_le) != zcrc(&h, SLOT_HDR_CRC_SPAN))
    return -ENODATA;
  uint32_t len = le32toh(h.len_le);
  // Checked before the payload CRC, so an oversize record reports -EOVERFLOW even though only size
  // payload bytes were read.
  if (len > size) return -EOVERFLOW;
  // Example: a 5-byte payload cut to a 27-byte file gives n - 24 = 3, and 3 < 5.
  if ((size_t)n - sizeof(h) < len || le32toh(h.payload_crc_le) != zcrc(buf, len)) return -ENODATA;
  *out_len = len;
  return 0;
}

int tuvo_slot_file_allocate(int fd, uint64_t payload_size) {
  int rc = qov_fallocate(fd, 0, 0, (off_t)(TUVO_SLOT_HDR_SIZE + payload_size));
  if (rc < 0) return rc;
  return qov_fsync(fd);
}
