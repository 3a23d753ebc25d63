/*
 * Encodes and decodes the data-server wire records, maps status codes to text and errno, and
 * checks the variable-length parts of incoming requests. The static_asserts fix struct sizes and
 * offsets to the wire layout, so records move with a plain memcpy. Encoders build a local copy
 * with reserved words and invalid blocks zeroed, then copy it out. Several decoders run the
 * encoder on a copy of the input, so both directions share one clean-up. Request readers return
 * pointers into the caller's message buffer, so those pointers live only as long as the buffer.
 */
#include "common/tuvo_ds_proto.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "qov_io/crc.h"
#include "qov_rpc/rpc.h"

// The structs mirror the wire layout; the platform is little-endian x86-64,
// so a record's fields are copied at these offsets as they are.
static_assert(sizeof(wire_credentials) == DS_WIRE_CREDENTIALS_SIZE);
// ngroups sits at 14, right after the six reserved bytes, so groups starts 4-byte aligned at 16
// with no padding.
static_assert(offsetof(wire_credentials, ngroups) == 14 && offsetof(wire_credentials, groups) == 16);
static_assert(sizeof(ds_wire_time) == DS_WIRE_TIME_SIZE);
static_assert(sizeof(ds_wire_attrs) == DS_WIRE_ATTRS_SIZE);
static_assert(offsetof(ds_wire_attrs, size) == 24 && offsetof(ds_wire_attrs, atime) == 40 &&
              offsetof(ds_wire_attrs, ctime) == 72);
static_assert(sizeof(ds_wire_set_attrs) == DS_WIRE_SET_ATTRS_SIZE);
static_assert(offsetof(ds_wire_set_attrs, mode) == 16 && offsetof(ds_wire_set_attrs, size) == 32 &&
              offsetof(ds_wire_set_attrs, atime) == 48 && offsetof(ds_wire_set_attrs, mtime) == 64);
static_assert(sizeof(ds_wcc_pre) == DS_WCC_PRE_SIZE && sizeof(ds_wcc_post) == DS_WCC_POST_SIZE);
static_assert(sizeof(ds_wcc_data) == DS_WCC_DATA_SIZE && offsetof(ds_wcc_data, post) == 48);
static_assert(offsetof(ds_wcc_post, atime) == 24);
static_assert(sizeof(ds_vdisk_usage) == DS_USAGE_SIZE && offsetof(ds_vdisk_usage, bsize) == 48 &&
              offsetof(ds_vdisk_usage, const1) == 56 && offsetof(ds_vdisk_usage, const3) == 72);
static_assert(sizeof(ds_replicated_change) == DS_REPLICATED_CHANGE_SIZE);
static_assert(offsetof(ds_replicated_change, mask) == 32 && offsetof(ds_replicated_change, size) == 48 &&
              offsetof(ds_replicated_change, mtime) == 64);

namespace {

struct status_row {
  const char *text;
  int err;
};

// Index = status. Statuses 1, 7 and 9 are retried by the client.
const status_row kStatus[] = {
    {"Success", 0},
    {"The current client epoch is unknown to the server", EAGAIN},
    {"The request is from the past", EIO},
    {"The file already exists", EEXIST},
    {"I/O error", EIO},
    {"Invalid argument", EINVAL},
    {"Operation not permitted", EPERM},
    {"Vdisk is not mounted", EAGAIN},
    {"File not found", ENOENT},
    {"Delay, try again later", EAGAIN},
    {"Conflicting change detected", EREMCHG},
    {"Server fault", EREMOTE},
    {"Not enough space", ENOSPC},
    {"File too large", EFBIG},
    {"Value too big", E2BIG},
    {"Buffer too small", ERANGE},
};
// One row per status from 0 to DS_STATUS_MAX, so indexing with a range-checked status never reads
// past the table.
static_assert(sizeof(kStatus) / sizeof(kStatus[0]) == DS_STATUS_MAX + 1);

// Clears the reserved word so it is zero on the wire and ignored when read back.
ds_wire_time clean_time(ds_wire_time t) {
  t.zero = 0;
  return t;
}

// The offset may be unaligned; memcpy avoids an unaligned or aliasing load.
uint32_t get_u32(const void *p, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
  return v;
}

// Writes the low `bytes` bytes of v, most significant first: v = 0x0102 with bytes = 4 gives 00 00
// 01 02.
void put_be(uint8_t *p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace

const char *ds_status_text(uint32_t status) {
  return status <= DS_STATUS_MAX ? kStatus[status].text : "Unknown error code";
}

int ds_status_errno(uint32_t status) {
  // Status 0 is not a failure and also falls to EIO; 9 gives EAGAIN, and 16 gives EIO.
  return status >= 1 && status <= DS_STATUS_MAX ? kStatus[status].err : EIO;
}

// ---- Records ------------------------------------------------------------------------

void wire_credentials_encode(const wire_credentials *c, void *out) {
  // Value-initialising zeroes the reserved bytes and every group slot the copy below leaves
  // untouched.
  wire_credentials w{};
  w.uid = c->uid;
  w.gid = c->gid;
  // Clamping keeps the memcpy inside groups: an ngroups of 20 is sent as 16.
  w.ngroups = c->ngroups > 16 ? 16 : c->ngroups;
  memcpy(w.groups, c->groups, w.ngroups * sizeof(uint32_t));
  memcpy(out, &w, sizeof(w));
}

void wire_credentials_decode(const void *in, wire_credentials *c) {
  memcpy(c, in, sizeof(*c));
  memset(c->zero, 0, sizeof(c->zero));
  // The count comes from the sender, so it is clamped and later slots are cleared even if the
  // sender left other bytes there.
  if (c->ngroups > 16) c->ngroups = 16;
  for (uint32_t i = c->ngroups; i < 16; i++) c->groups[i] = 0;
}

void ds_wire_attrs_encode(const ds_wire_attrs *a, void *out) {
  // Only the three times carry reserved words, so copying the whole struct and cleaning them is
  // enough.
  ds_wire_attrs w = *a;
  w.atime = clean_time(w.atime);
  w.mtime = clean_time(w.mtime);
  w.ctime = clean_time(w.ctime);
  memcpy(out, &w, sizeof(w));
}

void ds_wire_attrs_decode(const void *in, ds_wire_attrs *a) {
  memcpy(a, in, sizeof(*a));
  a->atime.zero = a->mtime.zero = a->ctime.zero = 0;
}

void ds_wire_set_attrs_encode(const ds_wire_set_attrs *s, void *out) {
  // Fields are copied one by one into a zeroed struct, so zero1 to zero3 go out as zeros whatever
  // the caller left in them.
  ds_wire_set_attrs w{};
  w.mask = s->mask;
  w.mode = s->mode;
  w.nlink = s->nlink;
  w.uid = s->uid;
  w.gid = s->gid;
  w.size = s->size;
  w.atime = clean_time(s->atime);
  w.mtime = clean_time(s->mtime);
  memcpy(out, &w, sizeof(w));
}

void ds_wire_set_attrs_decode(const void *in, ds_wire_set_attrs *s) {
  ds_wire_set_attrs w;
  memcpy(&w, in, sizeof(w));
  // Encoding a copy of the input into *s zeroes the same reserved fields on receipt as on sending.
  ds_wire_set_attrs_encode(&w, s);  // the same clean-up
}

void ds_wcc_post_encode(const ds_wcc_post *p, void *out) {
  ds_wcc_post w{};
  // An invalid block stays all 72 zero bytes (P2); any nonzero valid is normalised to 1.
  if (p->valid) {
    w = *p;
    w.valid = 1;
    w.zero = 0;
    w.atime = clean_time(w.atime);
    w.mtime = clean_time(w.mtime);
    w.ctime = clean_time(w.ctime);
  }
  memcpy(out, &w, sizeof(w));
}

void ds_wcc_post_decode(const void *in, ds_wcc_post *p) {
  ds_wcc_post w;
  memcpy(&w, in, sizeof(w));
  ds_wcc_post_encode(&w, p);
}

void ds_wcc_data_encode(const ds_wcc_data *d, void *out) {
  // The pre block is built field by field, so an invalid one is 48 zero bytes; the post block
  // follows at offset 48.
  ds_wcc_pre w{};
  if (d->pre.valid) {
    w.valid = 1;
    w.size = d->pre.size;
    w.mtime = clean_time(d->pre.mtime);
    w.ctime = clean_time(d->pre.ctime);
  }
  memcpy(out, &w, sizeof(w));
  ds_wcc_post_encode(&d->post, static_cast<uint8_t *>(out) + DS_WCC_PRE_SIZE);
}

void ds_wcc_data_decode(const void *in, ds_wcc_data *d) {
  ds_wcc_data w;
  memcpy(&w, in, sizeof(w));
  ds_wcc_data_encode(&w, d);
}

// The usage record has no reserved words, so both directions copy it unchanged.
void ds_vdisk_usage_encode(const ds_vdisk_usage *u, void *out) { memcpy(out, u, sizeof(*u)); }

void ds_vdisk_usage_decode(const void *in, ds_vdisk_usage *u) { memcpy(u, in, sizeof(*u)); }

void ds_replicated_change_encode(const ds_replicated_change *c, void *out) {
  // ref_tail and the other fields pass unchanged; only the times' reserved words are cleared.
  ds_replicated_change w = *c;
  w.mtime = clean_time(w.mtime);
  w.ctime = clean_time(w.ctime);
  memcpy(out, &w, sizeof(w));
}

void ds_replicated_change_decode(const void *in, ds_replicated_change *c) {
  memcpy(c, in, sizeof(*c));
  c->mtime.zero = c->ctime.zero = 0;
}

void ds_recovery_header_encode(uint64_t vdisk_id, void *out) {
  auto *p = static_cast<uint8_t *>(out);
  uint32_t len = DS_RECOVERY_HEADER_SIZE;
  memcpy(p + DS_RECOVERY_HEADER_OFF_VDISK, &vdisk_id, 8);
  memcpy(p + DS_RECOVERY_HEADER_OFF_LEN, &len, 4);
  // The CRC covers bytes 0 to 11 (vDisk id and length), so it must be computed after both are
  // written; out must hold 16 bytes.
  uint32_t crc = qov_crc32(0, p, DS_RECOVERY_HEADER_OFF_CRC);
  memcpy(p + DS_RECOVERY_HEADER_OFF_CRC, &crc, 4);
}

int ds_recovery_header_decode(const void *in, size_t len, ds_recovery_header *h) {
  // Checked before any read, so a short buffer is never touched past len.
  if (len < DS_RECOVERY_HEADER_SIZE) return -EBADMSG;
  ds_recovery_header r;
  memcpy(&r.vdisk_id, static_cast<const uint8_t *>(in) + DS_RECOVERY_HEADER_OFF_VDISK, 8);
  r.hdr_len = get_u32(in, DS_RECOVERY_HEADER_OFF_LEN);
  r.crc = get_u32(in, DS_RECOVERY_HEADER_OFF_CRC);
  // A header length above 16 is accepted; only a smaller one is rejected.
  if (r.crc != qov_crc32(0, in, DS_RECOVERY_HEADER_OFF_CRC) || r.hdr_len < DS_RECOVERY_HEADER_SIZE) return -EBADMSG;
  *h = r;
  return 0;
}

uint64_t ds_recovery_fingerprint(const ds_wire_time *mtime, const ds_wire_time *ctime) {
  // Packing big-endian gives every host the same 24 bytes: mtime sec 0-7, nsec 8-11, ctime sec
  // 12-19, nsec 20-23. The reserved words are left out.
  uint8_t b[24];
  put_be(b, mtime->sec, 8);
  put_be(b + 8, mtime->nsec, 4);
  put_be(b + 12, ctime->sec, 8);
  put_be(b + 20, ctime->nsec, 4);
  return qov_crc64(0, b, sizeof(b));
}

// ---- Reading requests ------------------------------------------------------------------

int ds_req_mount_ids(const void *msg, uint32_t len, uint32_t *n, const uint8_t **ids) {
  if (len < DS_MOUNT_HDR_SIZE) return -EINVAL;
  uint32_t count = get_u32(msg, DS_MOUNT_OFF_COUNT);
  // Formed in 64 bits so a huge count cannot wrap; three ids need 56 + 24 = 80 bytes.
  if (DS_MOUNT_OFF_IDS + 8 * uint64_t(count) > len) return -EINVAL;
  *n = count;
  *ids = static_cast<const uint8_t *>(msg) + DS_MOUNT_OFF_IDS;
  return 0;
}

int ds_req_xattr_name(const void *msg, uint32_t len, uint32_t off, const char **name) {
  // Rejects an offset with no bytes left to search, which also keeps len - off from underflowing.
  if (off >= len) return -EINVAL;
  const char *s = static_cast<const char *>(msg) + off;
  const void *nul = memchr(s, 0, len - off);
  // No NUL before the end of the message, or a NUL at the first byte (an empty name), is rejected.
  if (!nul || nul == s) return -EINVAL;
  *name = s;
  return 0;
}

int ds_req_setxattr(const void *msg, uint32_t len, uint16_t *flags, const char **name, const void **value,
                    uint32_t *value_len) {
  if (len < DS_SETXATTR_HDR_SIZE) return -EINVAL;
  auto *p = static_cast<const uint8_t *>(msg);
  uint32_t name_len = get_u32(msg, DS_SETXATTR_OFF_NAME_LEN), vlen = get_u32(msg, DS_SETXATTR_OFF_VALUE_LEN);
  // name_len counts the NUL, so 2 is the shortest, a one-character name.
  if (name_len < 2 || name_len > DS_XATTR_NAME_MAX) return -EINVAL;
  // A 64-bit sum, so a name_len and vlen that together exceed 32 bits cannot wrap past the check.
  if (uint64_t(DS_SETXATTR_OFF_NAME) + name_len + vlen > len) return -EINVAL;
  const char *s = reinterpret_cast<const char *>(p + DS_SETXATTR_OFF_NAME);
  // The NUL must sit exactly at the declared end and nowhere before it: "user" is sent with
  // name_len 5.
  if (s[name_len - 1] != 0 || memchr(s, 0, name_len - 1)) return -EINVAL;
  memcpy(flags, p + DS_SETXATTR_OFF_FLAGS, 2);
  *name = s;
  *value = p + DS_SETXATTR_OFF_NAME + name_len;
  *value_len = vlen;
  return 0;
}

int ds_req_bulk(const void *msg, uint32_t len, const void **data, uint32_t *size) {
  if (len < DS_REQ_HDR_SIZE) return -EINVAL;
  uint32_t type = get_u32(msg, QOV_RPC_OFF_TYPE);
  // The size field's offset depends on the type: 160 for WRITE, 72 for REPL_RECOVERY, and 0
  // (rejected) for any other type.
  uint32_t off = type == DS_WRITE ? DS_WRITE_OFF_LENGTH : type == DS_REPL_RECOVERY ? DS_RECOVERY_OFF_SIZE : 0;
  // Both bulk requests start their data at 512, so even a zero-size request must reach 512 bytes.
  if (off == 0 || len < DS_WRITE_OFF_DATA) return -EINVAL;
  uint32_t n = get_u32(msg, off);
  // For example, n = 4096 needs len of at least 4608.
  if (uint64_t(DS_WRITE_OFF_DATA) + n > len) return -EINVAL;
  *data = static_cast<const uint8_t *>(msg) + DS_WRITE_OFF_DATA;
  *size = n;
  return 0;
}
