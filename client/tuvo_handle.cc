/*
 * Converts client handles between the in-memory form and the opaque bytes handed to callers, and
 * reads the file id and type back out of opaque bytes. tuvo_handle_init fixes opaque_len from
 * fh->used, tuvo_handle_to_opaque writes exactly that many bytes, and tuvo_handle_from_opaque
 * rebuilds used and opaque_len from the byte count alone, so a round trip keeps both.
 */
#include "client/tuvo_handle.h"

#include <endian.h>
#include <errno.h>
#include <string.h>

#include "client/tuvo_client.h"
#include "qov_io/assert.h"

static_assert(TUVO_HANDLE_MAX_LEN <= TUVO_HANDLE_MAX);

void tuvo_handle_init(tuvo_handle *h, const mds_fh *fh, const mds_wire_attrs *attrs) {
  QOV_ASSERT(fh->used <= MDS_FH_MAX_USED);
  // Only a regular file keeps the attributes' vDisk index; a directory whose attributes carry
  // index 3 still gets TUVO_NO_VDISK.
  h->vdisk_index = attrs->type == MDS_TYPE_REG ? attrs->vdisk_index : uint16_t(TUVO_NO_VDISK);
  h->fh = *fh;
  h->opaque_len = uint8_t(fh->used + 2);
}

int tuvo_handle_to_opaque(const tuvo_handle *h, tuvo_buf *buf) {
  if (buf->cap < h->opaque_len) return -EINVAL;
  mds_fh be = h->fh;
  // Only the file id is swapped; the other mds_fh bytes go out as they are in memory.
  be.ino = htobe64(h->fh.ino);
  uint16_t index = htobe16(h->vdisk_index);
  auto *out = static_cast<uint8_t *>(buf->data);
  memcpy(out, &index, 2);
  memcpy(out + 2, &be, h->opaque_len - 2u);
  buf->len = h->opaque_len;
  return 0;
}

int tuvo_handle_from_opaque(const void *bytes, uint64_t len, tuvo_handle *h) {
  if (len < TUVO_HANDLE_MIN_LEN || len > TUVO_HANDLE_MAX_LEN) return -EINVAL;
  auto *in = static_cast<const uint8_t *>(bytes);
  tuvo_handle out{};
  uint16_t index;
  memcpy(&index, in, 2);
  out.vdisk_index = be16toh(index);
  // Bytes of fh past len - 2 stay zero from out{}; e.g. len 10 copies only the 8-byte file id,
  // leaving type and flags 0.
  memcpy(&out.fh, in + 2, len - 2);
  out.fh.ino = be64toh(out.fh.ino);
  out.fh.used = uint8_t(len - 2);
  out.opaque_len = uint8_t(len);
  *h = out;
  return 0;
}

int tuvo_handle_from_optional_opaque(const void *bytes, uint64_t len, tuvo_handle *h) {
  if (len == 0) {
    *h = tuvo_handle{};
    return 0;
  }
  return tuvo_handle_from_opaque(bytes, len, h);
}

int tuvo_decode_file_info(const void *fh, uint64_t len, uint64_t *file_id, uint32_t *type) {
  tuvo_handle h;
  int rc = tuvo_handle_from_opaque(fh, len, &h);
  if (rc < 0) return rc;
  *file_id = h.fh.ino;
  *type = h.fh.type;
  return 0;
}
