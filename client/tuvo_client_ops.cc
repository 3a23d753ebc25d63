// The public file operations: each converts the caller's identity, handles
// and attributes into the protocol's forms, runs one request writer on the
// server the handle names, and turns the outcome into a client status.
//
// Metadata-server operations, in order:
//   1. credentials and call options (the deadline: the MDS retry time, or
//      0 for rename and remove, which must not be repeated blindly);
//   2. handles parsed (3 to 30 bytes; an empty directory handle of a
//      lookup is the root);
//   3. attributes and modes converted;
//   4. the writer;
//   5. the directory's blocks converted whether or not the call succeeded
//      (the writer marked them invalid first);
//   6. on success the new handle encoded into the caller's buffer and the
//      attributes converted.
// Arguments are checked before anything is sent: a bad handle, more than
// 16 groups, a create or set mode outside its set, a missing name give
// status 3.
//
// Data-server operations (data, and what the handle routes there:
// attributes of a file on a data vDisk, extended attributes of a file whose
// handle carries the data flag), in order:
//   1. the handle parsed, the caller's identity converted;
//   2. the location of the handle's vDisk awaited (the MDS retry time:
//      status 8; an index the map lacks, 65535 included: status 3);
//   3. a call to that vDisk index with the DS retry time: every attempt
//      asks the locator for the vDisk's server now, and a server that
//      answers "not mounted" makes the locator report the vDisk, so that
//      a later attempt finds it remounted;
//   4. the writer with the vDisk id and the file id; wait;
//   5. the blocks converted whether or not the call succeeded.
// Data travels between the caller's buffer and the connection: the
// writers send from it and receive into it.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/tuvo_client_conv.h"
#include "client/tuvo_client_internal.h"
#include "client/tuvo_client_utils.h"
#include "client/tuvo_handle.h"
#include "client/tuvo_mds_client_ops.h"
#include "client/tuvo_vdisk_locator.h"
#include "common/tuvo_ds_client.h"
#include "qov_io/assert.h"

namespace {

// Steps 1 and 2 of every metadata-server operation.
struct mds_op {
  tuvo_mds_client *mds;
  wire_credentials creds;
  mds_call_opts opts;
  tuvo_handle h;  // the operation's (first) handle
};

uint32_t status_of(int rc) { return rc < 0 ? posix2tuvo_error(uint32_t(-rc)) : TUVO_OK; }

uint32_t parse_handle(const void *fh, uint64_t len, tuvo_handle *h) {
  return tuvo_handle_from_opaque(fh, len, h) < 0 ? TUVO_ERR_INVAL : TUVO_OK;
}

// Without a handle.
uint32_t mds_op_begin(const tuvo_fs_ctx *ctx, uint32_t deadline_ms, mds_op *op) {
  if (tuvo2mds_credentials(&ctx->cred, &op->creds) < 0) return TUVO_ERR_INVAL;
  op->mds = ctx->fs->mds;
  op->opts = {deadline_ms, nullptr, &op->creds};
  return TUVO_OK;
}

uint32_t mds_op_begin(const tuvo_fs_ctx *ctx, const void *fh, uint64_t len, uint32_t deadline_ms, mds_op *op) {
  if (uint32_t s = mds_op_begin(ctx, deadline_ms, op)) return s;
  return parse_handle(fh, len, &op->h);
}

// With the MDS retry time.
uint32_t mds_op_begin(const tuvo_fs_ctx *ctx, const void *fh, uint64_t len, mds_op *op) {
  return mds_op_begin(ctx, fh, len, tuvo_client_get_mds_retry_timeout(ctx), op);
}

// Step 6: the new object's handle into the caller's buffer, its attributes.
uint32_t new_object(const mds_fh &fh, const mds_wire_attrs &wa, tuvo_buf *out, tuvo_attr *attr) {
  tuvo_handle h;
  tuvo_handle_init(&h, &fh, &wa);
  if (tuvo_handle_to_opaque(&h, out) < 0) return TUVO_ERR_INVAL;
  if (attr) mds2tuvo_attributes(&wa, attr);
  return TUVO_OK;
}

void post_op_out(const mds_wire_post_op_attrs &in, tuvo_post_op_attr *out) {
  if (out) mds2tuvo_post_op_wcc_data(&in, out);
}

void wcc_out(const mds_wcc_data &in, tuvo_wcc_data *out) {
  if (out) mds2tuvo_wcc_data(&in, out);
}

const tuvo_sattr kNoChange = {};

// ---- Data-server calls ----

// One request to the data server of a file's vDisk (steps 2 to 4).
struct ds_op {
  tuvo_handle h;
  wire_credentials creds;
  uint64_t vdisk_id;
  ds_call call;
};

// Steps 1 to 3 for a parsed handle: 0 with op->call ready for its writer,
// or the status to return (nothing sent).
uint32_t ds_op_begin(const tuvo_fs_ctx *ctx, const tuvo_handle &h, ds_op *op) {
  op->h = h;
  if (tuvo2ds_credentials(&ctx->cred, &op->creds) < 0) return TUVO_ERR_INVAL;
  tuvo_vdisk_location loc;
  int rc = tuvo_vdisk_locator_wait_for_location(ctx->fs->locator, h.vdisk_index,
                                                tuvo_client_get_mds_retry_timeout(ctx), &loc);
  if (rc == -ETIMEDOUT) return TUVO_ERR_DELAY;
  if (rc < 0) return TUVO_ERR_INVAL;  // no such vDisk in the map
  op->vdisk_id = loc.vdisk_id;
  ds_call_target t = {};
  t.kind = DS_TARGET_VDISK;
  t.vdisk_index = h.vdisk_index;
  ds_call_init(&op->call, ctx->fs->ds, tuvo_client_get_ds_retry_timeout(ctx), &t);
  return TUVO_OK;
}

uint32_t ds_op_begin(const tuvo_fs_ctx *ctx, const void *fh, uint64_t len, ds_op *op) {
  tuvo_handle h;
  if (uint32_t s = parse_handle(fh, len, &h)) return s;
  return ds_op_begin(ctx, h, op);
}

// Step 4's end: waits for the call sent by the writer and releases it.
uint32_t ds_op_end(ds_op *op) {
  ds_call_wait_for_result(&op->call);
  uint32_t s = op->call.state == DS_CALL_DONE ? TUVO_OK : ds_call2tuvo_error(&op->call.result);
  ds_call_fini(&op->call);
  return s;
}

// An attribute name the data server can hold (the kernel's limit).
bool ds_xattr_name_ok(const char *name) { return strlen(name) < DS_XATTR_NAME_MAX; }

void ds_wcc_out(const ds_wcc_data &in, tuvo_wcc_data *out) {
  if (out) ds2tuvo_wcc_data(&in, out);
}

uint32_t on_ds_get_attr(const tuvo_fs_ctx *ctx, const tuvo_handle &h, tuvo_attr *out) {
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, h, &op)) return s;
  ds_wire_attrs wa;
  ds_get_attrs_async(&op.call, op.vdisk_id, h.fh.ino, &op.creds, &wa);
  if (uint32_t s = ds_op_end(&op)) return s;
  ds2tuvo_attributes(&wa, out);
  return TUVO_OK;
}

uint32_t on_ds_set_attr(const tuvo_fs_ctx *ctx, const tuvo_handle &h, const tuvo_sattr *sattr, tuvo_wcc_data *wcc) {
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, h, &op)) return s;
  ds_wire_set_attrs set;
  tuvo2ds_attr_update(sattr, &set);
  ds_wcc_data w;
  ds_set_attrs_async(&op.call, op.vdisk_id, h.fh.ino, &op.creds, &set, nullptr, &w);
  uint32_t s = ds_op_end(&op);
  ds_wcc_out(w, wcc);
  return s;
}

// The names arrive on the loop; the caller's callback runs on its own
// thread afterwards, as for the metadata server.
uint32_t on_ds_list_xattrs(const tuvo_fs_ctx *ctx, const tuvo_handle &h, tuvo_xattr_name_cb cb, void *cb_ctx) {
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, h, &op)) return s;
  std::vector<std::string> names;
  ds_list_xattrs(&op.call, op.vdisk_id, h.fh.ino, &op.creds,
                 [](const char *name, void *arg) {
                   static_cast<std::vector<std::string> *>(arg)->emplace_back(name);
                   return true;
                 },
                 &names);
  if (uint32_t s = ds_op_end(&op)) return s;
  for (const std::string &n : names)
    if (!cb(n.c_str(), cb_ctx)) break;
  return TUVO_OK;
}

// The value's size comes back with status 12 when it does not fit; without
// a place for it, a buffer of capacity 0 asked for the size alone.
uint32_t on_ds_get_xattr(const tuvo_fs_ctx *ctx, const tuvo_handle &h, const char *name, tuvo_buf *value,
                      uint64_t *needed) {
  if (!ds_xattr_name_ok(name)) return TUVO_ERR_INVAL;
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, h, &op)) return s;
  // No value is larger than one reply holds; a capacity beyond that must
  // not wrap to a small one.
  uint32_t cap = uint32_t(std::min<uint64_t>(value->cap, DS_MAX_MSG_SIZE - DS_GETXATTR_REPLY_HDR));
  uint32_t size = 0;
  ds_get_xattr_async(&op.call, op.vdisk_id, h.fh.ino, &op.creds, name, value->data, cap, &size);
  uint32_t s = ds_op_end(&op);
  if (s == TUVO_OK) {
    value->len = size;
  } else if (s == TUVO_ERR_BUF_TOO_SMALL && needed) {
    *needed = size;
  } else if (s == TUVO_ERR_BUF_TOO_SMALL && value->cap == 0) {
    value->len = size;
    s = TUVO_OK;
  }
  return s;
}

uint32_t on_ds_set_xattr(const tuvo_fs_ctx *ctx, const tuvo_handle &h, const char *name, const void *value,
                      uint64_t len, uint16_t mode) {
  if (!ds_xattr_name_ok(name)) return TUVO_ERR_INVAL;
  // Refused before sending: the request would not fit in a message.
  if (DS_SETXATTR_HDR_SIZE + strlen(name) + 1 + len > DS_MAX_MSG_SIZE) return TUVO_ERR_TOO_LARGE;
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, h, &op)) return s;
  ds_set_xattr_async(&op.call, op.vdisk_id, h.fh.ino, &op.creds, name, value, uint32_t(len), mode);
  return ds_op_end(&op);
}

uint32_t on_ds_remove_xattr(const tuvo_fs_ctx *ctx, const tuvo_handle &h, const char *name) {
  if (!ds_xattr_name_ok(name)) return TUVO_ERR_INVAL;
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, h, &op)) return s;
  ds_remove_xattr_async(&op.call, op.vdisk_id, h.fh.ino, &op.creds, name);
  return ds_op_end(&op);
}

}  // namespace

// ---- Namespace ------------------------------------------------------------------------------

uint32_t tuvo_client_lookup(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name, tuvo_buf *fh,
                            tuvo_attr *attr, tuvo_post_op_attr *dir_attr) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, tuvo_client_get_mds_retry_timeout(ctx), &op)) return s;
  if (tuvo_handle_from_optional_opaque(dir, dir_len, &op.h) < 0 || !name || !fh) return TUVO_ERR_INVAL;
  mds_fh nfh;
  mds_wire_attrs wa;
  mds_wire_post_op_attrs post;
  int rc = mds_client_lookup(op.mds, &op.h.fh, name, &nfh, &wa, &post, &op.opts);
  post_op_out(post, dir_attr);
  return rc < 0 ? status_of(rc) : new_object(nfh, wa, fh, attr);
}

uint32_t tuvo_client_create_file(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                 uint32_t mode, const tuvo_sattr *sattr, uint64_t verifier, tuvo_buf *fh,
                                 uint8_t *flags, tuvo_attr *attr, tuvo_wcc_data *dir_wcc) {
  mds_op op;
  uint32_t wire_mode;
  if (uint32_t s = mds_op_begin(ctx, dir, dir_len, &op)) return s;
  if (tuvo2mds_create_mode(mode, &wire_mode) < 0 || !name || !fh) return TUVO_ERR_INVAL;
  // An exclusive create names its file by the caller's verifier; the
  // others take any verifier that is not 0.
  if (verifier == 0 && mode != TUVO_CREATE_EXCLUSIVE) verifier = tuvo_make_default_verifier();
  mds_wire_set_attrs set;
  tuvo2mds_attr_update(sattr ? sattr : &kNoChange, &set);
  mds_fh nfh;
  mds_wire_attrs wa;
  mds_wcc_data wcc;
  uint8_t created = 0;
  int rc =
      mds_client_create_file(op.mds, &op.h.fh, name, wire_mode, &set, verifier, &nfh, &wa, &created, &wcc, &op.opts);
  wcc_out(wcc, dir_wcc);
  if (rc < 0) return status_of(rc);
  if (flags) *flags = created;
  return new_object(nfh, wa, fh, attr);
}

uint32_t tuvo_client_create_dir(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                const tuvo_sattr *sattr, uint64_t verifier, tuvo_buf *fh, tuvo_attr *attr,
                                tuvo_wcc_data *dir_wcc) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, dir, dir_len, &op)) return s;
  if (!name || !fh) return TUVO_ERR_INVAL;
  if (verifier == 0) verifier = tuvo_make_default_verifier();
  mds_wire_set_attrs set;
  tuvo2mds_attr_update(sattr ? sattr : &kNoChange, &set);
  mds_fh nfh;
  mds_wire_attrs wa;
  mds_wcc_data wcc;
  int rc = mds_client_mkdir(op.mds, &op.h.fh, name, &set, verifier, &nfh, &wa, &wcc, &op.opts);
  wcc_out(wcc, dir_wcc);
  return rc < 0 ? status_of(rc) : new_object(nfh, wa, fh, attr);
}

uint32_t tuvo_client_create_symlink(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                    const char *target, const tuvo_sattr *sattr, tuvo_buf *fh, tuvo_attr *attr,
                                    tuvo_wcc_data *dir_wcc) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, dir, dir_len, &op)) return s;
  if (!name || !target || !fh) return TUVO_ERR_INVAL;
  mds_wire_set_attrs set;
  tuvo2mds_attr_update(sattr ? sattr : &kNoChange, &set);
  mds_fh nfh;
  mds_wire_attrs wa;
  mds_wcc_data wcc;
  int rc = mds_client_symlink(op.mds, &op.h.fh, name, target, &set, &nfh, &wa, &wcc, &op.opts);
  wcc_out(wcc, dir_wcc);
  return rc < 0 ? status_of(rc) : new_object(nfh, wa, fh, attr);
}

uint32_t tuvo_client_create_link(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                                 const void *fh, uint64_t fh_len, tuvo_attr *attr, tuvo_wcc_data *dir_wcc) {
  mds_op op;
  tuvo_handle f;
  if (uint32_t s = mds_op_begin(ctx, dir, dir_len, &op)) return s;
  if (uint32_t s = parse_handle(fh, fh_len, &f)) return s;
  if (!name) return TUVO_ERR_INVAL;
  mds_wire_attrs wa;
  mds_wcc_data wcc;
  int rc = mds_client_link(op.mds, &f.fh, &op.h.fh, name, &wa, &wcc, &op.opts);
  wcc_out(wcc, dir_wcc);
  if (rc < 0) return status_of(rc);
  if (attr) mds2tuvo_attributes(&wa, attr);
  return TUVO_OK;
}

uint32_t tuvo_client_rename(const tuvo_fs_ctx *ctx, const void *src_dir, uint64_t src_dir_len, const char *src_name,
                            const void *dst_dir, uint64_t dst_dir_len, const char *dst_name, tuvo_wcc_data *src_wcc,
                            tuvo_wcc_data *dst_wcc) {
  mds_op op;
  tuvo_handle d;
  if (uint32_t st = mds_op_begin(ctx, src_dir, src_dir_len, 0, &op)) return st;
  if (uint32_t st = parse_handle(dst_dir, dst_dir_len, &d)) return st;
  if (!src_name || !dst_name) return TUVO_ERR_INVAL;
  mds_wcc_data sw, dw;
  int rc = mds_client_rename(op.mds, &op.h.fh, src_name, &d.fh, dst_name, &sw, &dw, &op.opts);
  wcc_out(sw, src_wcc);
  wcc_out(dw, dst_wcc);
  return status_of(rc);
}

uint32_t tuvo_client_remove(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, const char *name,
                            tuvo_wcc_data *dir_wcc) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, dir, dir_len, 0, &op)) return s;
  if (!name) return TUVO_ERR_INVAL;
  mds_wcc_data wcc;
  int rc = mds_client_remove(op.mds, &op.h.fh, name, &wcc, &op.opts);
  wcc_out(wcc, dir_wcc);
  return status_of(rc);
}

namespace {

struct readdir_adapter {
  tuvo_readdir_cb cb;
  void *ctx;
  bool want_attrs;
};

bool readdir_entry(const char *name, const mds_fh *fh, const mds_wire_attrs *wa, uint64_t cookie, void *arg) {
  auto *a = static_cast<readdir_adapter *>(arg);
  tuvo_handle h;
  tuvo_handle_init(&h, fh, wa);
  uint8_t opaque[TUVO_HANDLE_MAX];
  tuvo_buf buf = {opaque, 0, sizeof(opaque)};
  QOV_ASSERT(tuvo_handle_to_opaque(&h, &buf) == 0);
  tuvo_attr attr;
  if (a->want_attrs) mds2tuvo_attributes(wa, &attr);
  return a->cb(name, opaque, buf.len, a->want_attrs ? &attr : nullptr, cookie, a->ctx);
}

}  // namespace

uint32_t tuvo_client_read_dir(const tuvo_fs_ctx *ctx, const void *dir, uint64_t dir_len, uint64_t cookie,
                              uint8_t want_attrs, tuvo_readdir_cb cb, void *cb_ctx, uint8_t *eof,
                              tuvo_post_op_attr *dir_attr) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, dir, dir_len, &op)) return s;
  if (!cb) return TUVO_ERR_INVAL;
  readdir_adapter a = {cb, cb_ctx, want_attrs != 0};
  uint8_t end = 0;
  mds_wire_post_op_attrs post;
  int rc = mds_client_readdir(op.mds, &op.h.fh, cookie, readdir_entry, &a, &end, &post, &op.opts);
  post_op_out(post, dir_attr);
  if (rc == 0 && eof) *eof = end;
  return status_of(rc);
}

uint32_t tuvo_client_read_symlink(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, char *buf,
                                  uint64_t size, tuvo_post_op_attr *attr) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, fh, fh_len, &op)) return s;
  if (!buf) return TUVO_ERR_INVAL;
  mds_wire_post_op_attrs post;
  int rc = mds_client_readlink(op.mds, &op.h.fh, buf, size, &post, &op.opts);
  post_op_out(post, attr);
  return status_of(rc);
}

uint32_t tuvo_client_get_fs_info(const tuvo_fs_ctx *ctx, tuvo_fs_info *out, const uint32_t *deadline_ms) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, deadline_ms ? *deadline_ms : tuvo_client_get_mds_retry_timeout(ctx), &op))
    return s;
  mds_fs_info_reply r;
  int rc = mds_client_get_fs_info(op.mds, &r, &op.opts);
  if (rc < 0) return status_of(rc);
  *out = tuvo_fs_info{};
  out->fs_id = r.fs_id;
  out->blocks = r.blocks;
  out->bfree = r.bfree;
  out->bavail = r.bavail;
  out->files = r.files;
  out->ffree = r.ffree;
  out->favail = r.favail;
  out->bsize = r.bsize;
  out->frsize = r.frsize;
  out->max_read = r.max_read;
  out->max_write = r.max_write;
  out->time_delta_ns = r.time_res;
  // The server's "no vDisk map yet" bit stays inside.
  out->flags = r.flags & (TUVO_FS_RECOVERY_RUNNING | TUVO_FS_RECOVERY_FAILED | TUVO_FS_CASE_INSENSITIVE);
  out->vdisk_count = r.vdisk_count;
  out->min_vdisk_bfree = r.min_vdisk_bfree;
  return TUVO_OK;
}

// ---- Attributes --------------------------------------------------------------------------

uint32_t tuvo_client_get_attr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, tuvo_attr *out) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, fh, fh_len, &op)) return s;
  if (tuvo_handle_attrs_on_ds(&op.h)) return on_ds_get_attr(ctx, op.h, out);
  mds_wire_attrs wa;
  int rc = mds_client_get_attrs(op.mds, &op.h.fh, &wa, &op.opts);
  if (rc < 0) return status_of(rc);
  mds2tuvo_attributes(&wa, out);
  return TUVO_OK;
}

uint32_t tuvo_client_set_attr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const tuvo_sattr *sattr,
                              uint64_t ctime_guard, tuvo_wcc_data *wcc) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, fh, fh_len, &op)) return s;
  if (!sattr) return TUVO_ERR_INVAL;
  // Neither server checks a guard in whole seconds (the metadata server
  // skips one without nanoseconds, the data server refuses all): sending it
  // would change the file unconditionally and report success.
  if (ctime_guard != 0) return TUVO_ERR_NOTSUPP;
  if (tuvo_handle_attrs_on_ds(&op.h)) return on_ds_set_attr(ctx, op.h, sattr, wcc);
  mds_wire_set_attrs set;
  tuvo2mds_attr_update(sattr, &set);
  mds_wcc_data w;
  int rc = mds_client_set_attrs(op.mds, &op.h.fh, &set, nullptr, &w, &op.opts);
  wcc_out(w, wcc);
  return status_of(rc);
}

uint32_t tuvo_client_list_xattrs(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, tuvo_xattr_name_cb cb,
                                 void *cb_ctx) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, fh, fh_len, &op)) return s;
  if (!cb) return TUVO_ERR_INVAL;
  if (tuvo_handle_xattrs_on_ds(&op.h)) return on_ds_list_xattrs(ctx, op.h, cb, cb_ctx);
  return status_of(mds_client_list_xattrs(op.mds, &op.h.fh, cb, cb_ctx, &op.opts));
}

uint32_t tuvo_client_get_xattr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const char *name,
                               tuvo_buf *value, uint64_t *needed) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, fh, fh_len, &op)) return s;
  if (!name || !value) return TUVO_ERR_INVAL;
  if (tuvo_handle_xattrs_on_ds(&op.h)) return on_ds_get_xattr(ctx, op.h, name, value, needed);
  uint64_t size = 0;
  int rc = mds_client_get_xattr(op.mds, &op.h.fh, name, value->data, value->cap, &size, &op.opts);
  if (rc == 0) value->len = size;
  if (rc == -ERANGE && needed) *needed = size;
  return status_of(rc);
}

uint32_t tuvo_client_set_xattr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const char *name,
                               const void *value, uint64_t len, uint32_t mode) {
  mds_op op;
  uint16_t wire_mode;
  if (uint32_t s = mds_op_begin(ctx, fh, fh_len, &op)) return s;
  if (!name || (!value && len)) return TUVO_ERR_INVAL;
  if (tuvo_handle_xattrs_on_ds(&op.h)) {
    if (tuvo2ds_setxattr_mode(mode, &wire_mode) < 0) return TUVO_ERR_INVAL;
    return on_ds_set_xattr(ctx, op.h, name, value, len, wire_mode);
  }
  if (tuvo2mds_setxattr_mode(mode, &wire_mode) < 0) return TUVO_ERR_INVAL;
  return status_of(mds_client_set_xattr(op.mds, &op.h.fh, name, value, len, wire_mode, &op.opts));
}

uint32_t tuvo_client_remove_xattr(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, const char *name) {
  mds_op op;
  if (uint32_t s = mds_op_begin(ctx, fh, fh_len, &op)) return s;
  if (!name) return TUVO_ERR_INVAL;
  if (tuvo_handle_xattrs_on_ds(&op.h)) return on_ds_remove_xattr(ctx, op.h, name);
  return status_of(mds_client_remove_xattr(op.mds, &op.h.fh, name, &op.opts));
}

// ---- Data ---------------------------------------------------------------------------------

uint32_t tuvo_client_read(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t offset, void *buf,
                          uint32_t length, uint32_t *bytes_read, uint8_t *eof, tuvo_post_op_attr *attr) {
  if ((!buf && length) || !bytes_read || !eof) return TUVO_ERR_INVAL;
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, fh, fh_len, &op)) return s;
  // A longer read would not fit in one reply; asking for it would fail
  // every time, a short read lets the caller go on.
  uint32_t ask = std::min(length, TUVO_MAX_IO);
  uint32_t n = 0;
  bool end = false;
  ds_wcc_post post;
  ds_read_async(&op.call, op.vdisk_id, op.h.fh.ino, &op.creds, offset, buf, ask, &n, &end, &post);
  uint32_t s = ds_op_end(&op);
  if (attr) ds2tuvo_post_op_wcc_data(&post, attr);
  if (s != TUVO_OK) return s;
  *bytes_read = n;
  // The server does not flag the end of a file; with reads it answers in
  // full, a short one is the end.
  *eof = end || n < ask;
  return TUVO_OK;
}

uint32_t tuvo_client_write(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t offset, const void *data,
                           uint32_t length, uint32_t stable, uint32_t *bytes_written, uint64_t *verifier,
                           tuvo_wcc_data *wcc) {
  // Longer writes do not fit in a request; the engine would fail them as
  // its own fault.
  if ((!data && length) || !bytes_written || length > TUVO_MAX_IO) return TUVO_ERR_INVAL;
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, fh, fh_len, &op)) return s;
  uint32_t n = 0;
  ds_wcc_data w;
  ds_write_async(&op.call, op.vdisk_id, op.h.fh.ino, &op.creds, offset, data, length, stable != 0, &n, verifier, &w);
  uint32_t s = ds_op_end(&op);
  ds_wcc_out(w, wcc);
  if (s == TUVO_OK) *bytes_written = n;
  return s;
}

uint32_t tuvo_client_sync(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t *verifier,
                          tuvo_wcc_data *wcc) {
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, fh, fh_len, &op)) return s;
  ds_wcc_data w;
  ds_commit_async(&op.call, op.vdisk_id, op.h.fh.ino, &op.creds, verifier, &w);
  uint32_t s = ds_op_end(&op);
  ds_wcc_out(w, wcc);
  return s;
}

uint32_t tuvo_client_fallocate(const tuvo_fs_ctx *ctx, const void *fh, uint64_t fh_len, uint64_t offset,
                               uint64_t length) {
  tuvo_handle h;
  if (uint32_t s = parse_handle(fh, fh_len, &h)) return s;
  if (h.vdisk_index == TUVO_NO_VDISK) return TUVO_ERR_INVAL;  // no data: nothing to wait for
  ds_op op;
  if (uint32_t s = ds_op_begin(ctx, h, &op)) return s;
  ds_modify_range_async(&op.call, op.vdisk_id, h.fh.ino, &op.creds, DS_MODRANGE_ALLOCATE, offset, length, 0);
  return ds_op_end(&op);
}
