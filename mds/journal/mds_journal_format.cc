// Records of the metadata journal (see mds_journal_format.h).
#include "mds/journal/mds_journal_format.h"

#include <endian.h>
#include <errno.h>
#include <string.h>

#include "qov_io/assert.h"
#include "qov_io/log.h"

static_assert(sizeof(wire_credentials) == 80);
static_assert(sizeof(mds_fh) == MDS_FH_SIZE);
static_assert(sizeof(mds_wire_set_attrs) == MDS_WIRE_SET_ATTRS_SIZE);
// The fixed fields follow the two-entry part table (88 + 8 = 96), and the 120 bytes of attributes
// end at 216, which is where CREATE's mode and MKDIR's verifier begin.
static_assert(MDS_JREC_OFF_PARTS + 8 + MDS_WIRE_SET_ATTRS_SIZE == MDS_JREC_CREATE_OFF_MODE);
static_assert(MDS_JREC_OFF_PARTS + 8 + MDS_WIRE_SET_ATTRS_SIZE == MDS_JREC_MKDIR_OFF_VERIFIER);
// CREATE's 240 fixed bytes plus its 32-byte parent handle fill head exactly. RENAME needs 104 + 64
// = 168 bytes and MKDIR 264, so no builder writes past head.
static_assert(MDS_JREC_CREATE_FIXED + MDS_FH_SIZE == MDS_JREC_HEAD_MAX);

namespace {

// The record is little-endian whatever the host order is, and memcpy allows unaligned offsets such
// as 92 or 216.
void put16(uint8_t *p, uint16_t v) {
  v = htole16(v);
  memcpy(p, &v, 2);
}
void put32(uint8_t *p, uint32_t v) {
  v = htole32(v);
  memcpy(p, &v, 4);
}
void put64(uint8_t *p, uint64_t v) {
  v = htole64(v);
  memcpy(p, &v, 8);
}
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return le16toh(v);
}
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return le32toh(v);
}
uint64_t get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return le64toh(v);
}

// Starts a record of `type` whose fixed part is `fixed` bytes: header,
// credentials, the handles after the fixed part.
void begin(mds_jrec *r, uint16_t type, const wire_credentials *creds, uint32_t fixed) {
  // Zeroing covers the six bytes after the type and CREATE's four bytes after the mode, which the
  // layout requires to be zero.
  memset(r->head, 0, sizeof r->head);
  put16(r->head + MDS_JREC_OFF_TYPE, type);
  wire_credentials_encode(creds, r->head + MDS_JREC_OFF_CREDS);
  // len starts at the end of the fixed part so that the first handle lands right after it, for
  // example at 240 for CREATE.
  r->len = fixed;
  // Slot 0 of parts is kept for the head and is only filled in by seal_head once every handle is
  // in.
  r->nparts = 1;
}

// Appends a handle to the head and its entry to the part table.
void add_handle(mds_jrec *r, unsigned int slot, const mds_fh *fh) {
  // Handles are copied into head, so only the names depend on the caller's memory.
  memcpy(r->head + r->len, fh, MDS_FH_SIZE);
  put16(r->head + MDS_JREC_OFF_PARTS + 4 * slot, uint16_t(r->len));
  put16(r->head + MDS_JREC_OFF_PARTS + 4 * slot + 2, MDS_FH_SIZE);
  r->len += MDS_FH_SIZE;
}

// Appends a name part. False when the record would exceed the limit (R1);
// the lengths then stay unchecked and unused.
bool add_name(mds_jrec *r, unsigned int slot, const char *name) {
  size_t n = strlen(name) + 1;
  // CREATE's head is 272 bytes, so a 751-character name plus its NUL makes 1024 and passes, while
  // 752 characters make 1025 and fail. On refusal neither the table nor parts nor len changes.
  if (r->len + n > MDS_JOURNAL_MAX_RECORD) return false;
  // The uint16_t casts keep every bit, because len + n stays at or below 1024.
  put16(r->head + MDS_JREC_OFF_PARTS + 4 * slot, uint16_t(r->len));
  put16(r->head + MDS_JREC_OFF_PARTS + 4 * slot + 2, uint16_t(n));
  // The iovec points at the caller's string and does not copy it. The const_cast is there only
  // because iov_base is non-const.
  r->parts[r->nparts++] = {const_cast<char *>(name), n};
  r->len += uint32_t(n);
  return true;
}

// Closes the head part once the handles are in.
void seal_head(mds_jrec *r, uint32_t head_len) { r->parts[0] = {r->head, head_len}; }

// ---- Parsing -------------------------------------------------------------------------

// The part `slot` of the table: bounds checked against the record.
bool part(const uint8_t *rec, size_t len, unsigned int slot, uint32_t *off, uint32_t *plen) {
  *off = get16(rec + MDS_JREC_OFF_PARTS + 4 * slot);
  *plen = get16(rec + MDS_JREC_OFF_PARTS + 4 * slot + 2);
  // A zero-length part passes here, and a part reaching past len fails. For example, offset 96
  // with length 32 fits a 128-byte record.
  return uint64_t(*off) + *plen <= len;
}

// A handle part shorter than 32 bytes is accepted and zero-padded into out; only one longer than
// mds_fh is refused.
int get_handle(const uint8_t *rec, size_t len, unsigned int slot, mds_fh *out) {
  uint32_t off, n;
  if (!part(rec, len, slot, &off, &n)) {
    qov_log(QOV_LOG_WARN, "Invalid journal record (vardata out of bounds)");
    return -EINVAL;
  }
  if (n > MDS_FH_SIZE) {
    qov_log(QOV_LOG_WARN, "Invalid journal record (vardata too big for destination)");
    return -EINVAL;
  }
  memset(out, 0, sizeof *out);
  memcpy(out, rec + off, n);
  return 0;
}

// The name points into rec, so it is valid only as long as the record buffer lives.
int get_name(const uint8_t *rec, size_t len, unsigned int slot, const char **out) {
  uint32_t off, n;
  if (!part(rec, len, slot, &off, &n)) {
    qov_log(QOV_LOG_WARN, "Invalid journal record (cstr out of bounds)");
    return -EINVAL;
  }
  // n == 0 is tested first so that rec[off - 1] is never read. Only the last byte of the part must
  // be NUL, so an earlier NUL inside it would just shorten the string.
  if (n == 0 || rec[off + n - 1] != '\0') {
    qov_log(QOV_LOG_WARN, "Invalid journal record (cstr not zero terminated)");
    return -EINVAL;
  }
  *out = reinterpret_cast<const char *>(rec + off);
  return 0;
}

// These are the minimum lengths per type, which also cover the part table. Any other type trips
// the assertion, so callers must pass only the four record types.
uint32_t fixed_size(uint16_t type) {
  switch (type) {
    case MDS_JREC_CREATE:
      return MDS_JREC_CREATE_FIXED;
    case MDS_JREC_MKDIR:
      return MDS_JREC_MKDIR_FIXED;
    case MDS_JREC_REMOVE:
      return MDS_JREC_REMOVE_FIXED;
    case MDS_JREC_RENAME:
      return MDS_JREC_RENAME_FIXED;
  }
  QOV_ASSERT(!"no record type with a fixed part");
  return 0;
}

}  // namespace

// The order is fixed: begin sets len to 240, the parent handle fills 240 to 272, seal_head closes
// part 0 at 272, and the name part then starts at offset 272.
int mds_jrec_build_create(struct mds_jrec *r, const wire_credentials *creds,
                          const struct mds_fh *parent, const char *name,
                          const struct mds_wire_set_attrs *attrs, uint32_t mode,
                          uint64_t verifier, uint64_t ino) {
  begin(r, MDS_JREC_CREATE, creds, MDS_JREC_CREATE_FIXED);
  memcpy(r->head + MDS_JREC_CREATE_OFF_ATTRS, attrs, MDS_WIRE_SET_ATTRS_SIZE);
  put32(r->head + MDS_JREC_CREATE_OFF_MODE, mode);
  put64(r->head + MDS_JREC_CREATE_OFF_VERIFIER, verifier);
  put64(r->head + MDS_JREC_CREATE_OFF_INO, ino);
  add_handle(r, 0, parent);
  seal_head(r, r->len);
  // On -E2BIG, r holds only the sealed head part, with no name part.
  return add_name(r, 1, name) ? 0 : -E2BIG;
}

int mds_jrec_build_mkdir(struct mds_jrec *r, const wire_credentials *creds,
                         const struct mds_fh *parent, const char *name,
                         const struct mds_wire_set_attrs *attrs, uint64_t verifier, uint64_t ino) {
  begin(r, MDS_JREC_MKDIR, creds, MDS_JREC_MKDIR_FIXED);
  memcpy(r->head + MDS_JREC_MKDIR_OFF_ATTRS, attrs, MDS_WIRE_SET_ATTRS_SIZE);
  put64(r->head + MDS_JREC_MKDIR_OFF_VERIFIER, verifier);
  put64(r->head + MDS_JREC_MKDIR_OFF_INO, ino);
  add_handle(r, 0, parent);
  seal_head(r, r->len);
  return add_name(r, 1, name) ? 0 : -E2BIG;
}

int mds_jrec_build_remove(struct mds_jrec *r, const wire_credentials *creds,
                          const struct mds_fh *parent, const char *name) {
  begin(r, MDS_JREC_REMOVE, creds, MDS_JREC_REMOVE_FIXED);
  add_handle(r, 0, parent);
  seal_head(r, r->len);
  return add_name(r, 1, name) ? 0 : -E2BIG;
}

// Both handles go in before sealing, so the head is 104 + 64 = 168 bytes and the source name
// starts at 168.
int mds_jrec_build_rename(struct mds_jrec *r, const wire_credentials *creds,
                          const struct mds_fh *src, const char *src_name,
                          const struct mds_fh *dst, const char *dst_name) {
  begin(r, MDS_JREC_RENAME, creds, MDS_JREC_RENAME_FIXED);
  add_handle(r, 0, src);
  add_handle(r, 1, dst);
  seal_head(r, r->len);
  // && stops at the first refusal. With two 500-character names, the source takes the record to
  // 168 + 501 = 669, then the target would make 1170 > 1024, so the result is -E2BIG.
  return add_name(r, 2, src_name) && add_name(r, 3, dst_name) ? 0 : -E2BIG;
}

// Only the first two bytes are read; the caller must guarantee at least MDS_JREC_HDR_SIZE bytes.
uint16_t mds_jrec_type(const void *rec) {
  return get16(static_cast<const uint8_t *>(rec) + MDS_JREC_OFF_TYPE);
}

int mds_jrec_parse(const void *data, size_t len, struct mds_jrec_view *out) {
  const uint8_t *rec = static_cast<const uint8_t *>(data);
  // Clearing out first gives fields that a type lacks their zero value, and leaves zeros behind
  // after an error.
  memset(out, 0, sizeof *out);
  // The 8-byte check comes first so that reading the type is in bounds. The fixed-size check then
  // places the credentials and every part-table entry inside the record.
  if (len < MDS_JREC_HDR_SIZE) {
    qov_log(QOV_LOG_WARN, "Journal record is too small");
    return -EINVAL;
  }
  out->type = mds_jrec_type(rec);
  if (len < fixed_size(out->type)) {
    qov_log(QOV_LOG_WARN, "Journal record is too small");
    return -EINVAL;
  }
  wire_credentials_decode(rec + MDS_JREC_OFF_CREDS, &out->creds);
  int rc;
  // Only CREATE and MKDIR have fields beyond the part table; REMOVE and RENAME have nothing to
  // copy here.
  switch (out->type) {
    case MDS_JREC_CREATE:
      memcpy(&out->attrs, rec + MDS_JREC_CREATE_OFF_ATTRS, MDS_WIRE_SET_ATTRS_SIZE);
      out->mode = get32(rec + MDS_JREC_CREATE_OFF_MODE);
      out->verifier = get64(rec + MDS_JREC_CREATE_OFF_VERIFIER);
      out->ino = get64(rec + MDS_JREC_CREATE_OFF_INO);
      break;
    case MDS_JREC_MKDIR:
      memcpy(&out->attrs, rec + MDS_JREC_MKDIR_OFF_ATTRS, MDS_WIRE_SET_ATTRS_SIZE);
      out->verifier = get64(rec + MDS_JREC_MKDIR_OFF_VERIFIER);
      out->ino = get64(rec + MDS_JREC_MKDIR_OFF_INO);
      break;
  }
  // Each step runs only while rc is 0, so the first -EINVAL is returned and the later fields stay
  // zero.
  if (out->type == MDS_JREC_RENAME) {
    rc = get_handle(rec, len, 0, &out->dir);
    if (rc == 0) rc = get_handle(rec, len, 1, &out->dir2);
    if (rc == 0) rc = get_name(rec, len, 2, &out->name);
    if (rc == 0) rc = get_name(rec, len, 3, &out->name2);
  } else {
    rc = get_handle(rec, len, 0, &out->dir);
    if (rc == 0) rc = get_name(rec, len, 1, &out->name);
  }
  return rc;
}
