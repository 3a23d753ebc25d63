// What the request handlers share: reading a request's fixed part, holding
// the request's volume and pinned objects for the length of a handler,
// filling replies, and the handles the server sends.
//
// Every handler runs on a file-job thread (mds_rpc_server.h) with the
// request contiguous in memory; its length word is the bytes received and
// at least the dispatch table's minimum for its type.
#pragma once

#include <stdint.h>
#include <string.h>

#include "common/tuvo_mds_proto.h"
#include "mds/mds_fs_object.h"
#include "mds/mds_rpc_server.h"
#include "qov_io/assert.h"
#include "qov_rpc/rpc.h"

struct tuvo_volume;
struct tuvo_volume_mgr;

// The request's bytes and its length.
inline const uint8_t *mds_req_bytes(const qov_rpc_msg *req) {
  return static_cast<const uint8_t *>(req->buf);
}
inline uint32_t mds_req_len(const qov_rpc_msg *req) { return req->size; }

// A copy of the request's fixed part T (a struct of tuvo_mds_proto.h): its
// first `n` bytes, the rest zero. The dispatch table's minimum lengths
// cover every fixed part (GET_XATTR's is 172 bytes, its struct 176).
template <class T>
T mds_req_get(const qov_rpc_msg *req, size_t n = sizeof(T)) {
  QOV_ASSERT(n <= sizeof(T) && req->size >= n);
  T t{};
  memcpy(&t, req->buf, n);
  return t;
}

// Copies the body of `fixed` (a reply struct, its 32-byte header left
// out: the server writes it) into the reply.
template <class T>
void mds_resp_put(qov_rpc_msg *reply, const T &fixed) {
  QOV_ASSERT(reply->buf_size >= sizeof(T));
  memcpy(static_cast<uint8_t *>(reply->buf) + MDS_RESP_HDR_SIZE,
         reinterpret_cast<const uint8_t *>(&fixed) + MDS_RESP_HDR_SIZE, sizeof(T) - MDS_RESP_HDR_SIZE);
}

// A reply of T's size holding `fixed`, stored in *reply; false (reply
// NULL) when memory is exhausted.
template <class T>
bool mds_resp_make(qov_rpc_msg *req, qov_rpc_msg **reply, const T &fixed) {
  *reply = mds_alloc_resp(req, sizeof(T));
  if (!*reply) return false;
  mds_resp_put(*reply, fixed);
  return true;
}

// The request's volume, held for the holder's scope; NULL (logged) when no
// volume has the request's file-system id.
class mds_volume_hold {
 public:
  mds_volume_hold(tuvo_volume_mgr *mgr, const mds_req_hdr &hdr);
  ~mds_volume_hold();
  mds_volume_hold(const mds_volume_hold &) = delete;
  mds_volume_hold &operator=(const mds_volume_hold &) = delete;

  tuvo_volume *get() const { return v_; }

 private:
  tuvo_volume_mgr *mgr_;
  tuvo_volume *v_;
};

// A pinned object, unpinned when the holder goes.
class mds_obj_pin {
 public:
  mds_obj_pin() = default;
  ~mds_obj_pin() { reset(); }
  mds_obj_pin(const mds_obj_pin &) = delete;
  mds_obj_pin &operator=(const mds_obj_pin &) = delete;

  mds_fs_object **out() { return &obj_; }
  mds_fs_object *get() const { return obj_; }
  mds_fs_object *operator->() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  void reset() {
    if (obj_) mds_fs_object_unpin(obj_);
    obj_ = nullptr;
  }

 private:
  mds_fs_object *obj_ = nullptr;
};

// The object's mutex for the holder's scope.
class mds_obj_lock {
 public:
  explicit mds_obj_lock(mds_fs_object *obj) : obj_(obj) { mds_fs_object_lock(obj_); }
  ~mds_obj_lock() { mds_fs_object_unlock(obj_); }
  mds_obj_lock(const mds_obj_lock &) = delete;
  mds_obj_lock &operator=(const mds_obj_lock &) = delete;

 private:
  mds_fs_object *obj_;
};

// The handle the server sends for `obj`, whose attributes `attrs` hold the
// own flags when it is a regular file. A regular file whose own flags say
// that its extended attributes live at its data server gets the handle
// flag that says so, in the cached handle too, so that every handle of the
// file the server sends sends its extended attributes to the same place.
// The caller holds the object's mutex.
void mds_reply_fh_locked(mds_fs_object *obj, const struct mds_attrs *attrs, mds_fh *out);

// The directory's post-op attributes, zero when they cannot be read
// (logged). Takes the directory's mutex.
void mds_dir_post_op(mds_fs_object *dir, mds_wire_post_op_attrs *out);
// The same with the caller holding the object's mutex.
void mds_post_op_locked(mds_fs_object *obj, mds_wire_post_op_attrs *out);

// ---- Extended attributes ------------------------------------------------------------------
// Clients see the attributes "user.tuvo." + N by their public name N
// (common/tuvo_xattr.h); no other attribute is listed, read or written
// through the protocol.

// True (logged) when the handle says that the file's extended attributes
// are stored at its data server: the request went to the wrong server.
bool mds_xattrs_at_ds(const mds_fh *fh);

// The public name at `off` of the request: its NUL inside the message,
// and its stored form with the NUL within MDS_XATTR_NAME_MAX bytes. 0 with
// *name pointing into the request and `stored` filled, or status 5
// (logged).
uint32_t mds_xattr_name(const qov_rpc_msg *req, uint32_t off, const char **name,
                        char stored[MDS_XATTR_NAME_MAX]);

// User attributes exist only on regular files and directories: the kernel
// refuses them on every other type (reads find none, writes are not
// permitted), and those objects are held by O_PATH descriptors, which the
// f*xattr calls refuse outright. The -errno such a call would give, or 0
// for an object whose descriptor serves them.
int mds_xattr_unsupported(const mds_fs_object *obj, bool write);
