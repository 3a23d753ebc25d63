/*
 * Builds each metadata-server request of the file-system client and reads its reply. Each writer
 * puts an mds_request on its stack, which sets up an mds_call, creates a zeroed message of the
 * computed size and writes the body at the protocol's offsets. It then installs a success handler,
 * an optional error-reply handler and a small context of out-pointers copied into the call, sends,
 * and blocks until the loop finishes the call. The handlers run on the loop and check the reply's
 * length and ranges before copying anything to the caller; a broken reply fails with a protocol
 * error that is not retried. Writers that return lists copy the reply into a vector and call the
 * caller's callback only after the call is finished.
 */
#include "client/tuvo_mds_client_ops.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/tuvo_xattr.h"
#include "qov_io/assert.h"
#include "qov_io/crc.h"
#include "qov_io/log.h"
#include "qov_rpc/rpc.h"

// The public name limit leaves room for TUVO_XATTR_PREFIX_LEN prefix bytes and a NUL inside
// MDS_XATTR_NAME_MAX, so a name accepted by mds_client_set_xattr fits the protocol's full name
// field.
static_assert(MDS_XATTR_PUBLIC_NAME_MAX == MDS_XATTR_NAME_MAX - 1 - TUVO_XATTR_PREFIX_LEN);

namespace {

// ---- Building and running a request -------------------------------------------------------

// One request of a writer: init, the name, the message and its body, the
// handlers and their context, send, wait; fini when it goes out of scope.
class mds_request {
 public:
  // mds_call_init leaves the name unset, and the assert checks that. The name is kept as a
  // pointer, so it must outlive the call; the writers pass __func__, which has static storage.
  mds_request(tuvo_mds_client *c, const mds_call_opts *o, const char *name) {
    mds_call_init(&call_, c, o);
    QOV_ASSERT(call_.name == nullptr);
    call_.name = name;
  }
  // Runs on every path, including an early return after a failed create, so the call's connection
  // and waiting primitives are always released when the writer's scope ends.
  ~mds_request() { mds_call_fini(&call_); }
  mds_request(const mds_request &) = delete;
  mds_request &operator=(const mds_request &) = delete;

  // The message of `size` bytes with its header. 0, -E2BIG above the
  // protocol's largest message, or -ENOMEM.
  int create(uint64_t size, uint32_t type) {
    // The size arrives as 64 bits so that sums of strlen results and entry counts are checked
    // before they are narrowed to uint32_t. An oversized request therefore fails with -E2BIG
    // instead of wrapping to a small message.
    if (size > MDS_MAX_MSG_SIZE) return -E2BIG;
    msg_ = mds_call_create_req(&call_, uint32_t(size), type);
    if (!msg_) return -ENOMEM;
    // The message comes zeroed, so any field a writer leaves unwritten (an absent guard, padding,
    // the tail of a short xattr name) goes out as zeros.
    p_ = static_cast<uint8_t *>(msg_->buf);
    return 0;
  }

  template <typename T>
  void put(size_t off, const T &v) {
    // memcpy writes at any offset without needing alignment. No bounds are checked, so `off +
    // sizeof(T)` must stay within the size given to create.
    memcpy(p_ + off, &v, sizeof(T));
  }
  void put_bytes(size_t off, const void *data, size_t len) {
    if (len) memcpy(p_ + off, data, len);
  }
  // The string with its NUL at `off`; returns the offset after it.
  size_t put_str(size_t off, const char *s) {
    // For example "ab" copies 3 bytes and returns off + 3. Chained calls lay strings back to back:
    // the rename writer puts "a" and "bc" at NAME_OFF and NAME_OFF + 2 and ends at NAME_OFF + 5,
    // matching its size of NAME_OFF + 2 + 3.
    size_t n = strlen(s) + 1;
    memcpy(p_ + off, s, n);
    return off + n;
  }

  template <typename Ctx>
  void handlers(mds_reply_fn ok, mds_reply_fn failed, const Ctx &ctx) {
    // The context is copied by value into the call's 32-byte hctx, and this assert rejects
    // oversized or over-aligned contexts at compile time. The pointers inside it must stay valid
    // until run returns, because the handlers write through them on the loop.
    static_assert(sizeof(Ctx) <= sizeof(call_.hctx) && alignof(Ctx) <= 8);
    call_.on_reply = ok;
    call_.on_error_reply = failed;
    mds_call_set_resp_handler_ctx(&call_, &ctx, sizeof(ctx));
  }

  // Sends and waits: 0, or the negative errno of the call's result.
  int run() {
    // By E2 the wait ends in state 2 or 3. Only state 3 is mapped to an errno: a status becomes
    // that status's errno, a retryable result becomes EAGAIN.
    mds_call_send(msg_);
    mds_call_wait_for_result(&call_);
    return call_.state == MDS_CALL_FAILED ? -mds_call2posix_error(&call_.result) : 0;
  }

  bool failed_with_status(uint32_t status) const {
    return call_.state == MDS_CALL_FAILED && call_.result.cls == MDS_RESULT_STATUS && call_.result.code == status;
  }
  // The connection went away or the answer never came (transport codes
  // 10-14).
  bool dropped() const {
    // The range test depends on the RPC engine numbering the codes from QOV_RPC_ECONNTIMEOUT to
    // QOV_RPC_EABORTED contiguously.
    return call_.state == MDS_CALL_FAILED && call_.result.cls == MDS_RESULT_TRANSPORT &&
           call_.result.code >= QOV_RPC_ECONNTIMEOUT && call_.result.code <= QOV_RPC_EABORTED;
  }

 private:
  mds_call call_;
  qov_rpc_msg *msg_ = nullptr;
  uint8_t *p_ = nullptr;
};

template <typename Ctx>
Ctx *hctx(mds_call *call) {
  // Returns the call's hctx as a Ctx. A handler must read it as the type its writer stored, or as
  // a type whose first field has the same offset; the static_asserts on the context structs pin
  // that offset.
  return static_cast<Ctx *>(mds_call_get_resp_handler_ctx(call));
}

// ---- Reading replies ------------------------------------------------------------------------
// Replies of the library's allocation are contiguous: r->buf holds r->size
// bytes.

const uint8_t *bytes(const qov_rpc_msg *r) { return static_cast<const uint8_t *>(r->buf); }

template <typename T>
T get(const qov_rpc_msg *r, size_t off) {
  T v;
  // memcpy avoids unaligned reads from the reply buffer. The caller must already have checked `off
  // + sizeof(T)` against r->size.
  memcpy(&v, bytes(r) + off, sizeof(T));
  return v;
}

template <typename T>
void copy_out(T *out, const qov_rpc_msg *r, size_t off) {
  // A NULL out-pointer means the caller does not want that part, so the copy is skipped.
  if (out) memcpy(out, bytes(r) + off, sizeof(T));
}

// What a broken reply fails the call with: EIO, not retried.
constexpr mds_call_result kBadReply = {QOV_RPC_EPROTO, MDS_RESULT_TRANSPORT, 0};

// Returns true when the reply is shorter than `min`; the handler then returns false so that the
// call fails with kBadReply.
bool too_short(const qov_rpc_msg *r, size_t min, mds_call_result *err) {
  // At or above `min` the reply is accepted; bytes beyond the fixed part are allowed.
  if (r->size >= min) return false;
  qov_log(QOV_LOG_WARN, "Response is too short: %u < %zu", r->size, min);
  *err = kBadReply;
  return true;
}

// Fails the call for a reply that breaks the protocol. Returns false (the
// handler's answer).
bool malformed(const qov_rpc_msg *r, const char *what, mds_call_result *err) {
  // Logs the reason and returns false, so `return malformed(...)` both sets the error and gives
  // the handler's answer in one statement.
  qov_log(QOV_LOG_WARN, "Malformed response: %s (length %u)", what, r->size);
  *err = kBadReply;
  return false;
}

// A handle whose used length exceeds MDS_FH_MAX_USED, or whose type lies above MDS_TYPE_FIFO, is
// rejected before anything reaches the caller.
bool fh_ok(const mds_fh &fh) { return fh.used <= MDS_FH_MAX_USED && fh.type <= MDS_TYPE_FIFO; }
bool attrs_ok(const mds_wire_attrs &a) { return a.type <= MDS_TYPE_FIFO; }

// The handle and attributes at `off` and `off + 32` of a reply.
bool reply_fh_ok(const qov_rpc_msg *r, size_t off, mds_call_result *err) {
  // The attributes are read MDS_FH_SIZE bytes after the handle. Both lie within the reply because
  // each caller first checked the reply's length.
  if (!fh_ok(get<mds_fh>(r, off)) || !attrs_ok(get<mds_wire_attrs>(r, off + MDS_FH_SIZE)))
    return malformed(r, "handle or file type out of range", err);
  return true;
}

// The NUL-terminated text at `off`: its length, or -1 when it has no NUL
// inside the reply.
int64_t text_len(const qov_rpc_msg *r, size_t off) {
  // An offset at or past the end has no text. For example, with size 100 and off 90, a NUL at byte
  // 95 gives 5; with no NUL in bytes 90 to 99 the result is -1.
  if (off >= r->size) return -1;
  auto *nul = static_cast<const uint8_t *>(memchr(bytes(r) + off, 0, r->size - off));
  return nul ? nul - (bytes(r) + off) : -1;
}

void invalidate(mds_wire_post_op_attrs *p) {
  // The writers clear these blocks before sending, so a call that fails before any usable reply
  // leaves the caller with blocks marked absent rather than stale ones.
  if (p) p->present = 0;
}
void invalidate(mds_wcc_data *w) {
  if (w) w->pre.present = w->post.present = 0;
}

// ---- Handlers ---------------------------------------------------------------------------------

// The error replies that carry the directory's block when long enough.
struct post_op_ctx {
  mds_wire_post_op_attrs *post;
};

bool post_op_error_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *) {
  // Returning true lets the server's status stand. The directory block is copied only when the
  // error reply is long enough to hold it; otherwise it stays invalidated.
  if (r->size >= MDS_POST_OP_REPLY_SIZE) copy_out(hctx<post_op_ctx>(call)->post, r, offsetof(mds_post_op_reply, post));
  return true;
}

struct wcc_ctx {
  mds_wcc_data *wcc;
};

bool wcc_error_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *) {
  // Same rule as post_op_error_handler, for replies that carry before-and-after (wcc) blocks.
  if (r->size >= MDS_WCC_REPLY_SIZE) copy_out(hctx<wcc_ctx>(call)->wcc, r, offsetof(mds_wcc_reply, wcc));
  return true;
}

struct lookup_ctx {
  // post_op_error_handler reads this first field as post_op_ctx::post, which the static_assert
  // below relies on.
  mds_wire_post_op_attrs *dir;  // first: shared with post_op_error_handler
  mds_fh *fh;
  mds_wire_attrs *attrs;
};
static_assert(offsetof(lookup_ctx, dir) == offsetof(post_op_ctx, post));

bool lookup_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  auto *h = hctx<lookup_ctx>(call);
  if (too_short(r, MDS_LOOKUP_REPLY_SIZE, err)) return false;
  // The handle and type are validated before any copy, so a rejected reply writes nothing except
  // the block the writer already cleared.
  if (!reply_fh_ok(r, offsetof(mds_lookup_reply, fh), err)) return false;
  copy_out(h->fh, r, offsetof(mds_lookup_reply, fh));
  copy_out(h->attrs, r, offsetof(mds_lookup_reply, attrs));
  copy_out(h->dir, r, offsetof(mds_lookup_reply, dir));
  return true;
}

struct readdir_ctx {
  mds_wire_post_op_attrs *dir;
  std::vector<uint8_t> *copy;
};
static_assert(offsetof(readdir_ctx, dir) == offsetof(post_op_ctx, post));

bool readdir_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  auto *h = hctx<readdir_ctx>(call);
  if (too_short(r, MDS_READDIR_HEAD_SIZE, err)) return false;
  uint32_t count = get<uint32_t>(r, offsetof(mds_readdir_reply, count));
  // The product is computed in 64 bits so that a huge count cannot wrap. For example, count 2
  // needs HEAD_SIZE + 2 * ENTRY_SIZE bytes, or the reply is malformed.
  if (MDS_READDIR_HEAD_SIZE + uint64_t(MDS_READDIR_ENTRY_SIZE) * count > r->size)
    return malformed(r, "directory entries beyond the reply", err);
  for (uint32_t i = 0; i < count; i++) {
    size_t off = MDS_READDIR_HEAD_SIZE + size_t(i) * MDS_READDIR_ENTRY_SIZE;
    if (!reply_fh_ok(r, off + offsetof(mds_readdir_entry, fh), err)) return false;
    // Each entry's name offset must point at text that ends with a NUL inside the reply; the walk
    // in mds_client_readdir relies on this.
    if (text_len(r, get<uint32_t>(r, off + offsetof(mds_readdir_entry, name_off))) < 0)
      return malformed(r, "entry name outside the reply", err);
  }
  // The whole reply is copied only after every entry passed, so the vector is filled only with a
  // checked reply.
  h->copy->assign(bytes(r), bytes(r) + r->size);
  copy_out(h->dir, r, offsetof(mds_readdir_reply, dir));
  return true;
}

struct readlink_ctx {
  mds_wire_post_op_attrs *post;
  char *buf;
  size_t size;
};
static_assert(offsetof(readlink_ctx, post) == offsetof(post_op_ctx, post));

bool readlink_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  auto *h = hctx<readlink_ctx>(call);
  if (too_short(r, MDS_POST_OP_REPLY_SIZE, err)) return false;
  // The target must end with a NUL inside the reply. Its length n excludes that NUL.
  int64_t n = text_len(r, MDS_READLINK_TARGET_OFF);
  if (n < 0) return malformed(r, "link target without its end", err);
  // The attributes are copied before the size check, so the caller still gets them when the call
  // fails with EOVERFLOW.
  copy_out(h->post, r, offsetof(mds_post_op_reply, post));
  size_t need = size_t(n) + 1;
  // The target plus its NUL must fit. For "abc", n is 3 and need is 4: a buffer of size 4
  // succeeds, size 3 fails with a local EOVERFLOW.
  if (need > h->size) {
    qov_log(QOV_LOG_WARN, "Buffer is too small: %zu < %zu", h->size, need);
    *err = mds_call_error(EOVERFLOW, MDS_RESULT_ERRNO, 0);
    return false;
  }
  memcpy(h->buf, bytes(r) + MDS_READLINK_TARGET_OFF, need);
  return true;
}

struct attrs_ctx {
  mds_wire_attrs *attrs;
};

bool getattr_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  // There is no error handler for GETATTR (the writer passes nullptr), so failures keep their
  // status unchanged and only the success path writes *attrs.
  if (too_short(r, MDS_GETATTR_REPLY_SIZE, err)) return false;
  if (!attrs_ok(get<mds_wire_attrs>(r, offsetof(mds_getattr_reply, attrs))))
    return malformed(r, "file type out of range", err);
  copy_out(hctx<attrs_ctx>(call)->attrs, r, offsetof(mds_getattr_reply, attrs));
  return true;
}

bool setattr_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  // REMOVE also uses this handler, since its reply carries the same single wcc block.
  if (too_short(r, MDS_WCC_REPLY_SIZE, err)) return false;
  copy_out(hctx<wcc_ctx>(call)->wcc, r, offsetof(mds_wcc_reply, wcc));
  return true;
}

// CREATE, MKDIR and SYMLINK: a new object in a directory.
struct create_ctx {
  mds_wcc_data *dir;  // first: shared with wcc_error_handler
  mds_fh *fh;
  mds_wire_attrs *attrs;
  uint8_t *flags;     // CREATE only
};
static_assert(offsetof(create_ctx, dir) == offsetof(wcc_ctx, wcc));

// CREATE, MKDIR and SYMLINK replies share the mkdir layout, which the static_assert after this
// function guarantees. `min` differs per request, because CREATE's reply also carries flags.
bool new_object_reply(mds_call *call, qov_rpc_msg *r, size_t min, mds_call_result *err) {
  auto *h = hctx<create_ctx>(call);
  if (too_short(r, min, err)) return false;
  if (!reply_fh_ok(r, offsetof(mds_mkdir_reply, fh), err)) return false;
  copy_out(h->fh, r, offsetof(mds_mkdir_reply, fh));
  copy_out(h->attrs, r, offsetof(mds_mkdir_reply, attrs));
  copy_out(h->dir, r, offsetof(mds_mkdir_reply, dir));
  return true;
}
static_assert(offsetof(mds_create_reply, fh) == offsetof(mds_mkdir_reply, fh) &&
              offsetof(mds_create_reply, attrs) == offsetof(mds_mkdir_reply, attrs) &&
              offsetof(mds_create_reply, dir) == offsetof(mds_mkdir_reply, dir));

bool create_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  if (!new_object_reply(call, r, MDS_CREATE_REPLY_SIZE, err)) return false;
  auto *h = hctx<create_ctx>(call);
  // Only the MDS_CREATE_FLAG_CREATED bit is kept; every other flag bit is cleared before the
  // caller sees the value.
  if (h->flags) *h->flags = get<uint32_t>(r, offsetof(mds_create_reply, flags)) & MDS_CREATE_FLAG_CREATED;
  return true;
}

bool mkdir_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  return new_object_reply(call, r, MDS_MKDIR_REPLY_SIZE, err);
}

struct link_ctx {
  mds_wcc_data *dir;
  mds_wire_attrs *attrs;
};
static_assert(offsetof(link_ctx, dir) == offsetof(wcc_ctx, wcc));

// Only the attributes' type is checked, because a LINK reply carries no handle.
bool link_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  auto *h = hctx<link_ctx>(call);
  if (too_short(r, MDS_LINK_REPLY_SIZE, err)) return false;
  if (!attrs_ok(get<mds_wire_attrs>(r, offsetof(mds_link_reply, attrs))))
    return malformed(r, "file type out of range", err);
  copy_out(h->attrs, r, offsetof(mds_link_reply, attrs));
  copy_out(h->dir, r, offsetof(mds_link_reply, dir));
  return true;
}

struct rename_ctx {
  mds_wcc_data *src;
  mds_wcc_data *dst;
};

void copy_rename_blocks(mds_call *call, const qov_rpc_msg *r) {
  auto *h = hctx<rename_ctx>(call);
  copy_out(h->src, r, offsetof(mds_rename_reply, src_dir));
  copy_out(h->dst, r, offsetof(mds_rename_reply, dst_dir));
}

bool rename_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  if (too_short(r, MDS_RENAME_REPLY_SIZE, err)) return false;
  copy_rename_blocks(call, r);
  return true;
}

bool rename_error_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *) {
  // Both directory blocks are copied only when the error reply has the full rename size; a shorter
  // reply leaves both cleared.
  if (r->size >= MDS_RENAME_REPLY_SIZE) copy_rename_blocks(call, r);
  return true;
}

struct fs_info_ctx {
  mds_fs_info_reply *out;
};

bool getfsinfo_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  if (too_short(r, MDS_FS_INFO_REPLY_SIZE, err)) return false;
  mds_fs_info_reply *out = hctx<fs_info_ctx>(call)->out;
  // Copies the whole reply from offset 0 into the caller's struct, then zeroes its header so the
  // caller does not see the response header's fields.
  copy_out(out, r, 0);
  out->hdr = {};
  return true;
}

struct vdisk_map_ctx {
  mds_vdisk_map **map;
};

bool getvdiskmap_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  if (too_short(r, MDS_VDISK_MAP_HEAD_SIZE, err)) return false;
  uint32_t count = get<uint32_t>(r, offsetof(mds_vdisk_map_reply, count));
  // Computed in 64 bits, so the second length check cannot be defeated by a count that wraps.
  // Count 0 yields an empty array and a zero-byte copy.
  uint64_t need = MDS_VDISK_MAP_HEAD_SIZE + uint64_t(MDS_VDISK_MAP_ENTRY_SIZE) * count;
  if (too_short(r, need, err)) return false;
  // The map and its entries are owned by the caller after success and are freed with
  // mds_client_free_vdisk_map.
  auto *map = new mds_vdisk_map{count, new mds_vdisk_map_entry[count]};
  memcpy(map->entries, bytes(r) + MDS_VDISK_MAP_HEAD_SIZE, size_t(count) * MDS_VDISK_MAP_ENTRY_SIZE);
  *hctx<vdisk_map_ctx>(call)->map = map;
  return true;
}

struct names_ctx {
  std::vector<uint8_t> *copy;
};

bool listxattrs_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  if (too_short(r, MDS_RESP_HDR_SIZE, err)) return false;
  // Keeps only the payload after the response header. A reply of exactly MDS_RESP_HDR_SIZE bytes
  // gives an empty list.
  hctx<names_ctx>(call)->copy->assign(bytes(r) + MDS_RESP_HDR_SIZE, bytes(r) + r->size);
  return true;
}

struct getxattr_ctx {
  void *buf;
  uint64_t announced;  // the largest value the request said it could take
  uint64_t *size;
};

bool getxattr_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *err) {
  auto *h = hctx<getxattr_ctx>(call);
  if (too_short(r, MDS_RESP_HDR_SIZE, err)) return false;
  // The value's length is whatever follows the response header. It is checked against the length
  // the request announced before it is copied into the caller's buffer.
  uint64_t n = r->size - MDS_RESP_HDR_SIZE;
  if (n > h->announced) return malformed(r, "value longer than the buffer announced", err);
  if (n) memcpy(h->buf, bytes(r) + MDS_RESP_HDR_SIZE, n);
  *h->size = n;
  return true;
}

bool getxattr_error_response_handler(mds_call *call, qov_rpc_msg *r, mds_call_result *) {
  // On an error status the server may report the value's size, which the caller then reads through
  // *size.
  if (r->size >= MDS_XATTR_SIZE_REPLY_SIZE)
    *hctx<getxattr_ctx>(call)->size = get<uint32_t>(r, offsetof(mds_xattr_size_reply, size));
  return true;
}

}  // namespace

// ---- Writers ------------------------------------------------------------------------------------

int mds_client_noop(tuvo_mds_client *c, const mds_call_opts *o) {
  // The request is the header alone, so there is no body and no handler.
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_REQ_HDR_SIZE, MDS_NOOP_REQ);
  return rc < 0 ? rc : q.run();
}

int mds_client_lookup(tuvo_mds_client *c, const mds_fh *dir, const char *name, mds_fh *fh, mds_wire_attrs *attrs,
                      mds_wire_post_op_attrs *dir_attrs, const mds_call_opts *o) {
  invalidate(dir_attrs);
  mds_request q(c, o, __func__);
  // The name goes at MDS_LOOKUP_PATH_OFF with its NUL, and the message size counts that NUL.
  int rc = q.create(MDS_LOOKUP_PATH_OFF + strlen(name) + 1, MDS_LOOKUP_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_fh_req, fh), *dir);
  q.put_str(MDS_LOOKUP_PATH_OFF, name);
  q.handlers(lookup_response_handler, post_op_error_handler, lookup_ctx{dir_attrs, fh, attrs});
  return q.run();
}

int mds_client_readdir(tuvo_mds_client *c, const mds_fh *dir, uint64_t cookie, mds_readdir_cb cb, void *cb_ctx,
                       uint8_t *eof, mds_wire_post_op_attrs *dir_attrs, const mds_call_opts *o) {
  invalidate(dir_attrs);
  // The reply is copied here so that the caller's callback runs on this thread after the call is
  // finished and released, not on the loop.
  std::vector<uint8_t> reply;
  {
    mds_request q(c, o, __func__);
    int rc = q.create(MDS_READDIR_REQ_SIZE, MDS_READDIR_REQ);
    if (rc < 0) return rc;
    q.put(offsetof(mds_readdir_req, dir), *dir);
    q.put(offsetof(mds_readdir_req, cookie), cookie);
    // The server is asked for a reply no longer than one message.
    q.put(offsetof(mds_readdir_req, max_size), uint32_t(MDS_MAX_MSG_SIZE));
    q.handlers(readdir_response_handler, post_op_error_handler, readdir_ctx{dir_attrs, &reply});
    rc = q.run();
    // The inner scope ends here, which finalizes the call before any callback runs.
    if (rc < 0) return rc;
  }
  // The handler checked every entry and name against the reply's length.
  mds_readdir_reply head;
  memcpy(&head, reply.data(), sizeof(head));
  *eof = (head.more & 1) == 0;
  for (uint32_t i = 0; i < head.count; i++) {
    mds_readdir_entry e;
    memcpy(&e, reply.data() + MDS_READDIR_HEAD_SIZE + size_t(i) * MDS_READDIR_ENTRY_SIZE, sizeof(e));
    // The callback returns false to stop the walk early, and the call still returns 0. Names sit
    // inside `reply`, so the pointers are valid only during the callback.
    if (!cb(reinterpret_cast<const char *>(reply.data() + e.name_off), &e.fh, &e.attrs, e.cookie, cb_ctx)) break;
  }
  return 0;
}

int mds_client_readlink(tuvo_mds_client *c, const mds_fh *fh, char *buf, size_t size,
                        mds_wire_post_op_attrs *attrs, const mds_call_opts *o) {
  invalidate(attrs);
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_FH_REQ_SIZE, MDS_READ_LINK_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_fh_req, fh), *fh);
  q.handlers(readlink_response_handler, post_op_error_handler, readlink_ctx{attrs, buf, size});
  return q.run();
}

int mds_client_get_attrs(tuvo_mds_client *c, const mds_fh *fh, mds_wire_attrs *attrs, const mds_call_opts *o) {
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_FH_REQ_SIZE, MDS_GET_ATTR_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_fh_req, fh), *fh);
  q.handlers(getattr_response_handler, nullptr, attrs_ctx{attrs});
  return q.run();
}

int mds_client_set_attrs(tuvo_mds_client *c, const mds_fh *fh, const mds_wire_set_attrs *set,
                         const uint64_t *guard_sec, mds_wcc_data *wcc, const mds_call_opts *o) {
  invalidate(wcc);
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_SETATTR_REQ_SIZE, MDS_SET_ATTR_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_setattr_req, fh), *fh);
  q.put(offsetof(mds_setattr_req, attrs), *set);
  // Without a guard, the field keeps the zeros of the fresh message.
  if (guard_sec) q.put(offsetof(mds_setattr_req, guard_sec), *guard_sec);  // nanoseconds 0
  q.handlers(setattr_response_handler, wcc_error_handler, wcc_ctx{wcc});
  return q.run();
}

int mds_client_create_file(tuvo_mds_client *c, const mds_fh *dir, const char *name, uint32_t create_mode,
                           const mds_wire_set_attrs *set, uint64_t verifier, mds_fh *fh, mds_wire_attrs *attrs,
                           uint8_t *flags, mds_wcc_data *dir_wcc, const mds_call_opts *o) {
  invalidate(dir_wcc);
  mds_request q(c, o, __func__);
  // The size is the fixed part plus the name and its NUL. A name too long for one message gives
  // -E2BIG from create.
  int rc = q.create(MDS_CREATE_NAME_OFF + strlen(name) + 1, MDS_CREATE_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_create_req, create_mode), create_mode);
  q.put(offsetof(mds_create_req, attrs), *set);
  q.put(offsetof(mds_create_req, verifier), verifier);
  q.put(offsetof(mds_create_req, dir), *dir);
  q.put_str(MDS_CREATE_NAME_OFF, name);
  q.handlers(create_response_handler, wcc_error_handler, create_ctx{dir_wcc, fh, attrs, flags});
  return q.run();
}

int mds_client_mkdir(tuvo_mds_client *c, const mds_fh *dir, const char *name, const mds_wire_set_attrs *set,
                     uint64_t verifier, mds_fh *fh, mds_wire_attrs *attrs, mds_wcc_data *dir_wcc,
                     const mds_call_opts *o) {
  invalidate(dir_wcc);
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_MKDIR_NAME_OFF + strlen(name) + 1, MDS_MKDIR_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_mkdir_req, dir), *dir);
  q.put(offsetof(mds_mkdir_req, attrs), *set);
  q.put(offsetof(mds_mkdir_req, verifier), verifier);
  q.put_str(MDS_MKDIR_NAME_OFF, name);
  // MKDIR has no flags, so flags is NULL and the shared create_ctx leaves that part unused.
  q.handlers(mkdir_response_handler, wcc_error_handler, create_ctx{dir_wcc, fh, attrs, nullptr});
  return q.run();
}

int mds_client_link(tuvo_mds_client *c, const mds_fh *fh, const mds_fh *dir, const char *name, mds_wire_attrs *attrs,
                    mds_wcc_data *dir_wcc, const mds_call_opts *o) {
  invalidate(dir_wcc);
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_LINK_NAME_OFF + strlen(name) + 1, MDS_LINK_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_link_req, fh), *fh);
  q.put(offsetof(mds_link_req, dir), *dir);
  q.put_str(MDS_LINK_NAME_OFF, name);
  q.handlers(link_response_handler, wcc_error_handler, link_ctx{dir_wcc, attrs});
  return q.run();
}

int mds_client_symlink(tuvo_mds_client *c, const mds_fh *dir, const char *name, const char *target,
                       const mds_wire_set_attrs *set, mds_fh *fh, mds_wire_attrs *attrs, mds_wcc_data *dir_wcc,
                       const mds_call_opts *o) {
  invalidate(dir_wcc);
  mds_request q(c, o, __func__);
  // The name and target are laid back to back, each with its NUL, and the size counts both NULs.
  int rc = q.create(MDS_SYMLINK_NAME_OFF + strlen(name) + 1 + strlen(target) + 1, MDS_SYMLINK_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_symlink_req, dir), *dir);
  q.put(offsetof(mds_symlink_req, attrs), *set);
  q.put_str(q.put_str(MDS_SYMLINK_NAME_OFF, name), target);
  // SYMLINK reuses the mkdir handler, since its reply has the same layout and minimum size.
  q.handlers(mkdir_response_handler, wcc_error_handler, create_ctx{dir_wcc, fh, attrs, nullptr});
  return q.run();
}

int mds_client_rename(tuvo_mds_client *c, const mds_fh *src_dir, const char *src_name, const mds_fh *dst_dir,
                      const char *dst_name, mds_wcc_data *src_wcc, mds_wcc_data *dst_wcc, const mds_call_opts *o) {
  invalidate(src_wcc);
  invalidate(dst_wcc);
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_RENAME_NAME_OFF + strlen(src_name) + 1 + strlen(dst_name) + 1, MDS_RENAME_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_rename_req, src_dir), *src_dir);
  q.put(offsetof(mds_rename_req, dst_dir), *dst_dir);
  q.put_str(q.put_str(MDS_RENAME_NAME_OFF, src_name), dst_name);
  q.handlers(rename_response_handler, rename_error_response_handler, rename_ctx{src_wcc, dst_wcc});
  return q.run();
}

int mds_client_remove(tuvo_mds_client *c, const mds_fh *dir, const char *name, mds_wcc_data *dir_wcc,
                      const mds_call_opts *o) {
  invalidate(dir_wcc);
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_REMOVE_NAME_OFF + strlen(name) + 1, MDS_REMOVE_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_fh_req, fh), *dir);
  q.put_str(MDS_REMOVE_NAME_OFF, name);
  // REMOVE replies with one directory wcc block, so it shares the setattr handlers and wcc_ctx.
  q.handlers(setattr_response_handler, wcc_error_handler, wcc_ctx{dir_wcc});
  return q.run();
}

int mds_client_get_fs_info(tuvo_mds_client *c, mds_fs_info_reply *out, const mds_call_opts *o) {
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_REQ_HDR_SIZE, MDS_GET_FS_INFO_REQ);
  if (rc < 0) return rc;
  q.handlers(getfsinfo_response_handler, nullptr, fs_info_ctx{out});
  return q.run();
}

int mds_client_get_vdisk_map(tuvo_mds_client *c, mds_vdisk_map **map, const mds_call_opts *o) {
  *map = nullptr;
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_REQ_HDR_SIZE, MDS_GET_VDISK_MAP_REQ);
  if (rc < 0) return rc;
  q.handlers(getvdiskmap_response_handler, nullptr, vdisk_map_ctx{map});
  return q.run();
}

void mds_client_free_vdisk_map(mds_vdisk_map *map) {
  // NULL is a no-op. Otherwise this frees both allocations made by getvdiskmap_response_handler.
  if (!map) return;
  delete[] map->entries;
  delete map;
}

int mds_client_report_vdisk(tuvo_mds_client *c, const mds_vdisk_report *reports, uint32_t count,
                            const mds_call_opts *o) {
  mds_request q(c, o, __func__);
  // Computed in 64 bits, so a large count fails in create with -E2BIG instead of wrapping. There
  // is no handler: the reply's body is not read.
  int rc = q.create(MDS_REPORT_VDISK_ENTRIES_OFF + uint64_t(MDS_VDISK_REPORT_SIZE) * count, MDS_REPORT_VDISK_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_report_vdisk_req, count), count);
  for (uint32_t i = 0; i < count; i++)
    q.put(MDS_REPORT_VDISK_ENTRIES_OFF + size_t(i) * MDS_VDISK_REPORT_SIZE, reports[i]);
  return q.run();
}

int mds_client_list_xattrs(tuvo_mds_client *c, const mds_fh *fh, mds_xattr_name_cb cb, void *cb_ctx,
                           const mds_call_opts *o) {
  std::vector<uint8_t> names;
  {
    mds_request q(c, o, __func__);
    int rc = q.create(MDS_LIST_XATTRS_REQ_SIZE, MDS_LIST_XATTRS_REQ);
    if (rc < 0) return rc;
    q.put(offsetof(mds_list_xattrs_req, fh), *fh);
    q.put(offsetof(mds_list_xattrs_req, max_size), uint32_t(MDS_MAX_MSG_SIZE));
    q.handlers(listxattrs_response_handler, nullptr, names_ctx{&names});
    rc = q.run();
    if (rc < 0) return rc;
  }
  // NUL-terminated names; bytes after the last NUL are no name.
  const char *p = reinterpret_cast<const char *>(names.data());
  const char *end = p + names.size();
  // Bytes after the last NUL are not a name. For example "a\0bc\0x" gives callbacks for "a" and
  // "bc" only. The callback returns false to stop the walk.
  while (p < end) {
    auto *nul = static_cast<const char *>(memchr(p, 0, size_t(end - p)));
    if (!nul || !cb(p, cb_ctx)) break;
    p = nul + 1;
  }
  return 0;
}

int mds_client_get_xattr(tuvo_mds_client *c, const mds_fh *fh, const char *name, void *buf, uint64_t capacity,
                         uint64_t *size, const mds_call_opts *o) {
  // For example, with capacity 100 the request allows 100 + MDS_RESP_HDR_SIZE bytes and the
  // handler accepts at most 100. Larger capacities are clamped to one message, and capacity 0 asks
  // for a reply with no value.
  uint64_t max_reply = std::min<uint64_t>(capacity + MDS_RESP_HDR_SIZE, MDS_MAX_MSG_SIZE);
  mds_request q(c, o, __func__);
  // The server takes no request below its fixed part: a 1- or 2-byte name
  // is padded with zeros to it.
  int rc = q.create(std::max<uint64_t>(MDS_GET_XATTR_NAME_OFF + strlen(name) + 1, sizeof(mds_get_xattr_req)),
                    MDS_GET_XATTR_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_get_xattr_req, fh), *fh);
  q.put(offsetof(mds_get_xattr_req, max_size), uint32_t(max_reply));
  q.put_str(MDS_GET_XATTR_NAME_OFF, name);
  q.handlers(getxattr_response_handler, getxattr_error_response_handler,
             getxattr_ctx{buf, max_reply - MDS_RESP_HDR_SIZE, size});
  rc = q.run();
  // -ERANGE is returned only when the caller's buffer was smaller than the largest value a message
  // can carry. When the buffer was already at that limit, the status's own errno is returned
  // instead.
  if (q.failed_with_status(MDS_ERR_2BIG) && capacity < MDS_MAX_MSG_SIZE - MDS_RESP_HDR_SIZE + 1) {
    qov_log(QOV_LOG_DEBUG, "Buffer is too small");
    return -ERANGE;
  }
  return rc;
}

int mds_client_set_xattr(tuvo_mds_client *c, const mds_fh *fh, const char *name, const void *value, uint64_t len,
                         uint32_t mode, const mds_call_opts *o) {
  size_t name_len = strlen(name);
  // The name is checked here before building, since its length also sets value_off, which the
  // request stores in 16 bits.
  if (name_len > MDS_XATTR_PUBLIC_NAME_MAX) return -EINVAL;
  // The value follows the name's NUL. For example, with the name "ab", value_off is NAME_OFF + 3
  // and the message size is value_off + len.
  uint32_t value_off = MDS_SET_XATTR_NAME_OFF + uint32_t(name_len) + 1;
  mds_request q(c, o, __func__);
  int rc = q.create(value_off + len, MDS_SET_XATTR_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_set_xattr_req, fh), *fh);
  // The mode and value offset are stored as 16-bit fields and the length as 32 bits, so wider
  // values are truncated.
  q.put(offsetof(mds_set_xattr_req, mode), uint16_t(mode));
  q.put(offsetof(mds_set_xattr_req, value_off), uint16_t(value_off));
  q.put(offsetof(mds_set_xattr_req, value_size), uint32_t(len));
  q.put_str(MDS_SET_XATTR_NAME_OFF, name);
  q.put_bytes(value_off, value, size_t(len));
  return q.run();
}

int mds_client_remove_xattr(tuvo_mds_client *c, const mds_fh *fh, const char *name, const mds_call_opts *o) {
  mds_request q(c, o, __func__);
  // There is no handler, so a success reply is not read and a failure's status stands unchanged.
  int rc = q.create(MDS_RM_XATTR_NAME_OFF + strlen(name) + 1, MDS_RM_XATTR_REQ);
  if (rc < 0) return rc;
  q.put(offsetof(mds_fh_req, fh), *fh);
  q.put_str(MDS_RM_XATTR_NAME_OFF, name);
  return q.run();
}

int mds_client_test(tuvo_mds_client *c, uint32_t opcode, bool expect_drop, const mds_call_opts *o) {
  mds_request q(c, o, __func__);
  int rc = q.create(MDS_TEST_REQ_SIZE, MDS_TEST_REQ);
  if (rc < 0) return rc;
  // The checksum covers MDS_TEST_CRC_LEN bytes: the opcode's 4 bytes in host order followed by
  // zeros.
  uint8_t crc_span[MDS_TEST_CRC_LEN] = {};
  memcpy(crc_span, &opcode, 4);
  q.put(offsetof(mds_test_req, opcode), opcode);
  q.put(offsetof(mds_test_req, crc), qov_crc32(0, crc_span, sizeof(crc_span)));
  rc = q.run();
  // When the caller expects the server to drop the request, a transport failure in the dropped()
  // range counts as success. Any other failure is still returned.
  if (rc < 0 && expect_drop && q.dropped()) return 0;
  return rc;
}
