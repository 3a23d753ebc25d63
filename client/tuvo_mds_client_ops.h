// Metadata request writers: one blocking function per request of the
// metadata protocol (common/tuvo_mds_proto.h), sent through the call engine
// (tuvo_mds_client.h), and the reply handlers that copy the parts of each
// reply its caller asked for.
//
// Every writer takes the client first and the call options last, returns 0
// or a negative errno (the engine's result through mds_call2posix_error),
// and may be called from any thread outside the loop. Outputs that may be
// NULL are skipped when NULL. Every post-op or before/after block the
// writer may fill is marked invalid before sending, so a reply without it
// leaves it invalid; error replies fill them only when long enough.
//
// Replies are read only inside their bytes. A reply shorter than its fixed
// part is logged ("Response is too short: %u < %zu") and fails the call
// with EIO, unretried; so does a reply whose content would overrun the
// caller's buffer or the reply itself, or carry what no server sends:
//   - a handle with more than MDS_FH_MAX_USED bytes in use, a file type
//     above 7 (in a handle or in attributes);
//   - READDIR: entries or names outside the reply, a name without its NUL;
//   - READ_LINK: a target without its NUL inside the reply;
//   - GET_XATTR: a value longer than the capacity the request announced;
//   - GET_VDISK_MAP: fewer entries than the count says.
// Requests are checked before sending: a request above MDS_MAX_MSG_SIZE is
// -E2BIG, an attribute name longer than MDS_XATTR_PUBLIC_NAME_MAX -EINVAL.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "client/tuvo_mds_client.h"

// The longest public attribute name: its stored form ("user.tuvo." + name)
// and NUL fill MDS_XATTR_NAME_MAX bytes.
#define MDS_XATTR_PUBLIC_NAME_MAX 245u

// A READDIR entry, on the caller's thread after the call; true to go on.
typedef bool (*mds_readdir_cb)(const char *name, const mds_fh *fh, const mds_wire_attrs *attrs, uint64_t cookie,
                               void *ctx);
// An extended-attribute name, on the caller's thread after the call.
typedef bool (*mds_xattr_name_cb)(const char *name, void *ctx);

// The vDisk map of a file system: entries in vDisk-index order.
struct mds_vdisk_map {
  uint32_t count;
  mds_vdisk_map_entry *entries;
};

int mds_client_noop(tuvo_mds_client *c, const mds_call_opts *o);
// An all-zero `dir` makes `name` an absolute path from the share's root.
int mds_client_lookup(tuvo_mds_client *c, const mds_fh *dir, const char *name, mds_fh *fh, mds_wire_attrs *attrs,
                      mds_wire_post_op_attrs *dir_attrs, const mds_call_opts *o);
// The entries of one reply from `cookie`; *eof set on success.
int mds_client_readdir(tuvo_mds_client *c, const mds_fh *dir, uint64_t cookie, mds_readdir_cb cb, void *cb_ctx,
                       uint8_t *eof, mds_wire_post_op_attrs *dir_attrs, const mds_call_opts *o);
// The target with its NUL into buf; -EOVERFLOW when it does not fit.
int mds_client_readlink(tuvo_mds_client *c, const mds_fh *fh, char *buf, size_t size,
                        mds_wire_post_op_attrs *attrs, const mds_call_opts *o);
int mds_client_get_attrs(tuvo_mds_client *c, const mds_fh *fh, mds_wire_attrs *attrs, const mds_call_opts *o);
// `guard_sec` NULL: no ctime guard.
int mds_client_set_attrs(tuvo_mds_client *c, const mds_fh *fh, const mds_wire_set_attrs *set,
                         const uint64_t *guard_sec, mds_wcc_data *wcc, const mds_call_opts *o);
// *flags gets MDS_CREATE_FLAG_* of the reply.
int mds_client_create_file(tuvo_mds_client *c, const mds_fh *dir, const char *name, uint32_t create_mode,
                           const mds_wire_set_attrs *set, uint64_t verifier, mds_fh *fh, mds_wire_attrs *attrs,
                           uint8_t *flags, mds_wcc_data *dir_wcc, const mds_call_opts *o);
int mds_client_mkdir(tuvo_mds_client *c, const mds_fh *dir, const char *name, const mds_wire_set_attrs *set,
                     uint64_t verifier, mds_fh *fh, mds_wire_attrs *attrs, mds_wcc_data *dir_wcc,
                     const mds_call_opts *o);
int mds_client_link(tuvo_mds_client *c, const mds_fh *fh, const mds_fh *dir, const char *name, mds_wire_attrs *attrs,
                    mds_wcc_data *dir_wcc, const mds_call_opts *o);
int mds_client_symlink(tuvo_mds_client *c, const mds_fh *dir, const char *name, const char *target,
                       const mds_wire_set_attrs *set, mds_fh *fh, mds_wire_attrs *attrs, mds_wcc_data *dir_wcc,
                       const mds_call_opts *o);
int mds_client_rename(tuvo_mds_client *c, const mds_fh *src_dir, const char *src_name, const mds_fh *dst_dir,
                      const char *dst_name, mds_wcc_data *src_wcc, mds_wcc_data *dst_wcc, const mds_call_opts *o);
int mds_client_remove(tuvo_mds_client *c, const mds_fh *dir, const char *name, mds_wcc_data *dir_wcc,
                      const mds_call_opts *o);
// The reply's fixed part (its header zeroed).
int mds_client_get_fs_info(tuvo_mds_client *c, mds_fs_info_reply *out, const mds_call_opts *o);
// *map on success; free it with mds_client_free_vdisk_map.
int mds_client_get_vdisk_map(tuvo_mds_client *c, mds_vdisk_map **map, const mds_call_opts *o);
void mds_client_free_vdisk_map(mds_vdisk_map *map);
int mds_client_report_vdisk(tuvo_mds_client *c, const mds_vdisk_report *reports, uint32_t count,
                            const mds_call_opts *o);
int mds_client_list_xattrs(tuvo_mds_client *c, const mds_fh *fh, mds_xattr_name_cb cb, void *cb_ctx,
                           const mds_call_opts *o);
// The value into buf and its length into *size. Status 14 ("Value too
// big"): the value's size into *size, and -ERANGE for a capacity the
// protocol could have answered (below MDS_MAX_MSG_SIZE - 32 + 1).
int mds_client_get_xattr(tuvo_mds_client *c, const mds_fh *fh, const char *name, void *buf, uint64_t capacity,
                         uint64_t *size, const mds_call_opts *o);
// `mode` is MDS_SETXATTR_*.
int mds_client_set_xattr(tuvo_mds_client *c, const mds_fh *fh, const char *name, const void *value, uint64_t len,
                         uint32_t mode, const mds_call_opts *o);
int mds_client_remove_xattr(tuvo_mds_client *c, const mds_fh *fh, const char *name, const mds_call_opts *o);
// MDS_TEST_*. With `expect_drop`, a connection that goes away counts as
// success (the server stopped itself).
int mds_client_test(tuvo_mds_client *c, uint32_t opcode, bool expect_drop, const mds_call_opts *o);
