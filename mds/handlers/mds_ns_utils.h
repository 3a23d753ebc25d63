// What the namespace-changing handlers share (CREATE, MKDIR, LINK,
// SYMLINK, RENAME, REMOVE): the names of a request, the caller's identity
// around a change, the on-disk form of a name, and the caller's right to
// add a name to a directory.
//
// Who checks permissions. RENAME, REMOVE (a rename into the 0777 removal
// queue) and SYMLINK run under the caller's identity, so the file system
// checks them. CREATE, MKDIR and LINK move an entry out of a directory of
// the server's (a pool or "mds/tmp": root, 0755) into the parent: that
// move runs as the server, after mds_ns_may_add_name() has asked the file
// system, under the caller's identity and with the parent locked, whether
// the caller may add a name to the parent. A replay checks nothing: the
// change was allowed when it was made.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "common/tuvo_mds_proto.h"
#include "mds/handlers/mds_handler_utils.h"
#include "mds/mds_utils.h"
#include "mds/sys_creds.h"
#include "qov_rpc/rpc.h"

struct ca_entry;
struct ca_pool;
struct mds_attrs;
struct mds_fs_object;
struct mds_jrec_view;
struct mds_ns_replay;
struct tuvo_volume;

// The NUL-terminated string at `off` of the request: 0 with *str pointing
// into the request and *next (optional) just past its NUL, or status 5
// (logged "Malformed request: no zero terminator").
uint32_t mds_ns_req_str(const qov_rpc_msg *req, uint32_t off, const char **str, uint32_t *next);
// A name a client may give: not empty, no '/', neither "." nor "..".
// 0, or status 5 for the first two and `dot_status` for the dot names
// (logged as warnings).
uint32_t mds_ns_check_name(const char *name, uint32_t dot_status);

// The name as it lies on disk: folded to lower case on a case-insensitive
// volume (into buf, MDS_NAME_BUF bytes), else the name itself. 0 with
// *out, or -errno.
int mds_ns_fs_name(const struct tuvo_volume *v, const char *name, char *buf, const char **out);

// The directory's pre-op attributes, zero when they cannot be read. Takes
// the directory's mutex.
void mds_dir_pre_op(struct mds_fs_object *dir, struct mds_wire_pre_op_attrs *out);

// The reply of CREATE, MKDIR, LINK and SYMLINK: `rp` on success, else the
// directory's attributes alone (mds_wcc_reply). The status, or 12 when
// the reply cannot be allocated.
template <class R>
uint32_t mds_ns_reply(qov_rpc_msg *req, qov_rpc_msg **reply, uint32_t st, const R &rp, const mds_wcc_data &dir) {
  if (st == MDS_OK) return mds_resp_make(req, reply, rp) ? MDS_OK : MDS_ERR_SERVER_FAULT;
  mds_wcc_reply err{};
  err.wcc = dir;
  return mds_resp_make(req, reply, err) ? st : MDS_ERR_SERVER_FAULT;
}

// The caller's identity on this thread for the holder's scope.
class mds_user_creds {
 public:
  explicit mds_user_creds(const wire_credentials *creds) : rc_(mds_set_user_creds(creds)) {}
  ~mds_user_creds() { restore(); }
  mds_user_creds(const mds_user_creds &) = delete;
  mds_user_creds &operator=(const mds_user_creds &) = delete;

  // 0, or the -errno of taking the identity (the thread kept its own).
  int rc() const { return rc_; }
  void restore() {
    if (rc_ == 0) mds_restore_default_creds();
    rc_ = -1;
  }

 private:
  int rc_;
};

// Whether the caller may add a name to `dir` (write and search permission,
// as the file system decides for its identity). 0, or -EACCES, or the
// -errno of taking the identity. The caller holds dir's mutex.
int mds_ns_may_add_name(const wire_credentials *creds, struct mds_fs_object *dir);

// A ready entry of `pool` for CREATE or MKDIR ("file" or "directory" in
// the message), waiting up to 15 s: 0 with *out, -EAGAIN when none came
// in time, or the pool's -errno (logged).
int mds_ns_reserve(ca_pool *pool, const char *what, struct ca_entry **out);
// A CREATE or MKDIR found its name taken: the object there is this
// request's own result when it is of `type` (MDS_TYPE_*) and carries
// `verifier` (an earlier send made it). 0 with *fh and *attrs; -EEXIST
// otherwise; another -errno (logged). The caller holds the parent's
// mutex, which this releases.
int mds_ns_existing(tuvo_volume *v, mds_fs_object *parent, const char *fs_name, uint32_t type, uint64_t verifier,
                    mds_fh *fh, mds_attrs *attrs);

// The replay of a record that took an entry of `pool` (CREATE, MKDIR):
// the record parsed, its parent found and its revision tested, the entry
// taken back (none: the change reached the disk, nothing to do), then
// redo(record, parent, {lsn, entry}, out handle), whose object must be the
// recorded one. `op` ("CREATE") and `what` ("file") name them in the
// messages. 0 or -errno (logged).
using mds_ns_redo_fn = std::function<int(const mds_jrec_view &, mds_fs_object *, const mds_ns_replay &, mds_fh *)>;
int mds_ns_replay_from_pool(const void *rec, size_t len, uint64_t lsn, tuvo_volume *v, ca_pool *pool, const char *op,
                            const char *what, const mds_ns_redo_fn &redo);
