/*
 * Converts between the client's forms and the wire forms of the metadata and data-server
 * protocols. Call results from either server become a POSIX errno and then a client status through
 * one switch. Credentials, attributes, attribute updates, wcc blocks and create or xattr modes are
 * copied field by field, with templates serving both protocols where the field names match. Where
 * the client's numeric codes are passed through unchanged, static_asserts first prove they equal
 * the protocol's codes. Most outputs are zeroed before filling, but the post-op and before blocks
 * are only written when valid.
 */
#include "client/tuvo_client_conv.h"

#include <errno.h>
#include <string.h>

#include "client/tuvo_mds_client.h"
#include "qov_io/assert.h"

// ---- Statuses ------------------------------------------------------------------------

uint32_t posix2tuvo_error(uint32_t err) {
  // Several errnos share a status: EAGAIN and ETIMEDOUT both give DELAY, and E2BIG and EOVERFLOW
  // both give TOO_LARGE. Any errno not listed, such as EACCES, falls to SERVER_FAULT.
  switch (err) {
    case 0: return TUVO_OK;
    case EPERM: return TUVO_ERR_PERM;
    case ENOENT: return TUVO_ERR_NOENT;
    case EIO: return TUVO_ERR_IO;
    case E2BIG: return TUVO_ERR_TOO_LARGE;
    case EAGAIN: return TUVO_ERR_DELAY;
    case EEXIST: return TUVO_ERR_EXIST;
    case ENODEV: return TUVO_ERR_NO_FS;
    case ENOTDIR: return TUVO_ERR_NOTDIR;
    case EINVAL: return TUVO_ERR_INVAL;
    case EFBIG: return TUVO_ERR_FBIG;
    case ENOSPC: return TUVO_ERR_NOSPC;
    case EROFS: return TUVO_ERR_ROFS;
    case ERANGE: return TUVO_ERR_BUF_TOO_SMALL;
    case ENOSYS: return TUVO_ERR_NOTSUPP;
    case ENOTEMPTY: return TUVO_ERR_NOTEMPTY;
    case EOVERFLOW: return TUVO_ERR_TOO_LARGE;
    case EREMCHG: return TUVO_ERR_CONFLICT;
    case ETIMEDOUT: return TUVO_ERR_DELAY;
    default: return TUVO_ERR_SERVER_FAULT;
  }
}

// The metadata path has no special case: its errno goes straight through the shared table.
uint32_t mds_call2tuvo_error(const mds_call_result *r) { return posix2tuvo_error(uint32_t(mds_call2posix_error(r))); }

uint32_t ds_call2tuvo_error(const ds_call_result *r) {
  // The not-mounted status is caught before the errno conversion, so it always yields DELAY
  // whatever errno it would otherwise map to.
  if (r->kind == DS_RESULT_STATUS && r->code == DS_ERR_NOT_MOUNTED) return TUVO_ERR_DELAY;
  return posix2tuvo_error(uint32_t(ds_call2posix_error(r)));
}

// ---- Credentials ------------------------------------------------------------------------

int tuvo2mds_credentials(const tuvo_cred *c, wire_credentials *out) {
  // The count is checked before out is written, so a refused record leaves out as it was.
  if (c->ngroups > TUVO_MAX_GROUPS) return -EINVAL;
  *out = wire_credentials{};
  out->uid = c->uid;
  out->gid = c->gid;
  out->ngroups = c->ngroups;
  // Only ngroups entries are copied (3 groups give 12 bytes); the remaining slots keep the zeros
  // from the reset above.
  memcpy(out->groups, c->groups, c->ngroups * sizeof(uint32_t));
  return 0;
}

// Both servers take the same wire_credentials record.
int tuvo2ds_credentials(const tuvo_cred *c, wire_credentials *out) { return tuvo2mds_credentials(c, out); }

// ---- Attributes ---------------------------------------------------------------------------

uint16_t mds2tuvo_file_type(uint16_t type) {
  // The type is returned unchanged, so the client and metadata type numbers must coincide for 0
  // through TUVO_TYPE_FIFO.
  QOV_ASSERT(type <= TUVO_TYPE_FIFO);
  return type;
}

namespace {

// The fields both servers' attributes have, under the same names.
template <typename Attrs>
void attrs2tuvo(const Attrs *in, tuvo_attr *out) {
  // Only the seconds of each time are kept.
  out->file_id = in->ino;
  out->mode = in->mode;
  out->nlink = in->nlink;
  out->uid = in->uid;
  out->gid = in->gid;
  out->size = in->size;
  out->used = in->used;
  out->atime = in->atime.sec;
  out->mtime = in->mtime.sec;
  out->ctime = in->ctime.sec;
}

}  // namespace

void mds2tuvo_attributes(const mds_wire_attrs *in, tuvo_attr *out) {
  *out = tuvo_attr{};
  out->type = mds2tuvo_file_type(in->type);
  attrs2tuvo(in, out);
  out->dev_major = in->dev_major;
  out->dev_minor = in->dev_minor;
}

void ds2tuvo_attributes(const ds_wire_attrs *in, tuvo_attr *out) {
  *out = tuvo_attr{};
  // Data-server attributes carry no type, so the file is reported as regular; the device numbers
  // stay 0 from the reset.
  out->type = TUVO_TYPE_REG;
  attrs2tuvo(in, out);
}

void tuvo2mds_attr_update(const tuvo_sattr *in, mds_wire_set_attrs *out) {
  *out = mds_wire_set_attrs{};
  static_assert(TUVO_SET_MODE == MDS_SET_MODE && TUVO_SET_UID == MDS_SET_UID && TUVO_SET_GID == MDS_SET_GID &&
                TUVO_SET_SIZE == MDS_SET_SIZE && TUVO_SET_ATIME == MDS_SET_ATIME &&
                TUVO_SET_ATIME_NOW == MDS_SET_ATIME_NOW && TUVO_SET_MTIME == MDS_SET_MTIME &&
                TUVO_SET_MTIME_NOW == MDS_SET_MTIME_NOW);
  // Because the static_assert above proves the eight flags share values, the low byte passes
  // unchanged and higher bits are dropped (mask 0x101 becomes 0x01).
  out->mask = in->mask & 0xffu;
  if (in->mask & TUVO_SET_MODE) out->mode = in->mode;
  if (in->mask & TUVO_SET_UID) out->uid = in->uid;
  if (in->mask & TUVO_SET_GID) out->gid = in->gid;
  if (in->mask & TUVO_SET_SIZE) out->size = in->size;
  // The _NOW flags carry no time, so only the explicit flags copy seconds; nanoseconds stay 0.
  if (in->mask & TUVO_SET_ATIME) out->atime.sec = in->atime;
  if (in->mask & TUVO_SET_MTIME) out->mtime.sec = in->mtime;
}

void tuvo2ds_attr_update(const tuvo_sattr *in, ds_wire_set_attrs *out) {
  // The data server's mask has a bit for the link count (never set here)
  // between mode and uid.
  static const struct {
    uint32_t tuvo, ds;
  } kBits[] = {
      {TUVO_SET_MODE, DS_SET_MODE},   {TUVO_SET_UID, DS_SET_UID},
      {TUVO_SET_GID, DS_SET_GID},     {TUVO_SET_SIZE, DS_SET_SIZE},
      {TUVO_SET_ATIME, DS_SET_ATIME}, {TUVO_SET_ATIME_NOW, DS_SET_ATIME_NOW},
      {TUVO_SET_MTIME, DS_SET_MTIME}, {TUVO_SET_MTIME_NOW, DS_SET_MTIME_NOW},
  };
  *out = ds_wire_set_attrs{};
  // The data server's bits sit at other positions, so each is translated through the table; client
  // bits absent from it are dropped. MODE|MTIME_NOW becomes DS_SET_MODE|DS_SET_MTIME_NOW.
  for (const auto &b : kBits)
    if (in->mask & b.tuvo) out->mask |= b.ds;
  if (in->mask & TUVO_SET_MODE) out->mode = in->mode;
  if (in->mask & TUVO_SET_UID) out->uid = in->uid;
  if (in->mask & TUVO_SET_GID) out->gid = in->gid;
  if (in->mask & TUVO_SET_SIZE) out->size = in->size;
  if (in->mask & TUVO_SET_ATIME) out->atime.sec = in->atime;
  if (in->mask & TUVO_SET_MTIME) out->mtime.sec = in->mtime;
}

namespace {

// The post-op block of either protocol: the same fields after the valid word.
template <typename Post>
void post_op2tuvo(const Post *in, uint64_t valid_word, tuvo_post_op_attr *out) {
  // Only bit 0 of the valid word counts; when it is clear, the return leaves every other field of
  // out untouched.
  out->valid = valid_word & 1;
  if (!out->valid) return;
  out->size = in->size;
  out->used = in->used;
  out->atime = in->atime.sec;
  out->mtime = in->mtime.sec;
  out->ctime = in->ctime.sec;
}

template <typename Pre>
void pre_op2tuvo(const Pre *in, uint64_t valid_word, tuvo_wcc_data *out) {
  // This follows the same rule for the before block: the fields are read only when bit 0 is set.
  out->before_valid = valid_word & 1;
  if (!out->before_valid) return;
  out->before_size = in->size;
  out->before_mtime = in->mtime.sec;
  out->before_ctime = in->ctime.sec;
}

}  // namespace

void mds2tuvo_post_op_wcc_data(const mds_wire_post_op_attrs *in, tuvo_post_op_attr *out) {
  post_op2tuvo(in, in->present, out);
}

void ds2tuvo_post_op_wcc_data(const ds_wcc_post *in, tuvo_post_op_attr *out) { post_op2tuvo(in, in->valid, out); }

void mds2tuvo_wcc_data(const mds_wcc_data *in, tuvo_wcc_data *out) {
  pre_op2tuvo(&in->pre, in->pre.present, out);
  mds2tuvo_post_op_wcc_data(&in->post, &out->after);
}

void ds2tuvo_wcc_data(const ds_wcc_data *in, tuvo_wcc_data *out) {
  pre_op2tuvo(&in->pre, in->pre.valid, out);
  ds2tuvo_post_op_wcc_data(&in->post, &out->after);
}

// ---- Modes ------------------------------------------------------------------------------------

int tuvo2mds_create_mode(uint32_t mode, uint32_t *out) {
  static_assert(TUVO_CREATE_UNCHECKED == MDS_CREATE_UNCHECKED && TUVO_CREATE_GUARDED == MDS_CREATE_GUARDED &&
                TUVO_CREATE_EXCLUSIVE == MDS_CREATE_EXCLUSIVE);
  // Values inside the range pass unchanged, which is valid by the static_assert; out is not
  // written on -EINVAL.
  if (mode < TUVO_CREATE_UNCHECKED || mode > TUVO_CREATE_EXCLUSIVE) return -EINVAL;
  *out = mode;
  return 0;
}

int tuvo2mds_setxattr_mode(uint32_t mode, uint16_t *out) {
  static_assert(TUVO_XATTR_SET == MDS_SETXATTR_SET && TUVO_XATTR_CREATE == MDS_SETXATTR_CREATE &&
                TUVO_XATTR_REPLACE == MDS_SETXATTR_REPLACE);
  // The mode is unsigned, so only the upper bound needs checking: mode 3 gives -EINVAL.
  if (mode > TUVO_XATTR_REPLACE) return -EINVAL;
  *out = uint16_t(mode);
  return 0;
}

int tuvo2ds_setxattr_mode(uint32_t mode, uint16_t *out) {
  static_assert(TUVO_XATTR_SET == DS_XATTR_CREATE_OR_REPLACE && TUVO_XATTR_CREATE == DS_XATTR_CREATE &&
                TUVO_XATTR_REPLACE == DS_XATTR_REPLACE);
  // The asserts prove the data server uses the same numbers, so the metadata check and copy serve
  // here too.
  return tuvo2mds_setxattr_mode(mode, out);
}
