// Opaque blocks of the lock store (see ls_bt_stor_opaque.h).
#include "ls/bt_stor/ls_bt_stor_opaque.h"

#include <stddef.h>
#include <string.h>

#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/bt_stor/ls_bt_stor_req.h"
#include "ls/ls_rpc.h"
#include "qov_io/log.h"
#include "stor/qov_stor_data.h"

namespace {

// Every opaque block is allocated, looked up and released through the server's tree-store data
// allocator, with the request's store client.
qov_stor_data_allocator *pools(ls_bt_stor_req *r) { return &ls_bt_stor_btree_stor(r->srv)->data; }

// The holder's items (`ref`, its opaque block `b`) into a reply of the
// size they need. False when the block is malformed or no reply can be
// had; the 128-byte reply stays then.
bool reply_with_items(ls_bt_stor_req *r, const ls_opaque_ref &ref, const qov_stor_blk *b) {
  // The block's own descriptors must stay inside the size it was given:
  // data blocks carry no checksum.
  if (ref.opaque_cnt > LS_OPAQUE_MAX_ITEMS || ref.opaque_size > b->len || 8ull * ref.opaque_cnt > ref.opaque_size) {
    qov_log(QOV_LOG_ERROR, "Invalid opaque block #%llx: %u items, %u bytes", (unsigned long long)ref.data_ref,
            ref.opaque_cnt, ref.opaque_size);
    return false;
  }
  // The block starts with `opaque_cnt` descriptors of 8 bytes each, and the item bytes follow
  // them.
  const auto *descs = reinterpret_cast<const ls_opaque_desc *>(b->image);
  // The size must be exactly the descriptors plus their item bytes, and every item must lie inside
  // the block. For example, 2 items whose ls_opaque_bytes is 10 need an opaque_size of 26.
  if (8ull * ref.opaque_cnt + ls_opaque_bytes(descs, ref.opaque_cnt) != ref.opaque_size ||
      !ls_opaque_inside(b->image, ref.opaque_size, descs, ref.opaque_cnt)) {
    qov_log(QOV_LOG_ERROR, "Invalid opaque block #%llx: items outside its %u bytes", (unsigned long long)ref.data_ref,
            ref.opaque_size);
    return false;
  }
  ls_req *req = r->req;
  // ls_alloc_response replaces req->reply. On failure the small reply is put back, so
  // ls_bt_stor_test_end still has a buffer to write the status into.
  qov_rpc_msg *small = req->reply;
  if (!ls_alloc_response(req, LS_TEST_REPLY_SIZE + ref.opaque_size)) {
    req->reply = small;
    return false;
  }
  // The small reply is freed only once the larger one is in place.
  qov_free_msg(small);
  auto *reply = static_cast<ls_test_reply *>(req->reply->buf);
  reply->opaque_cnt = uint8_t(ref.opaque_cnt);
  // The third argument is where the item bytes begin in the reply: behind the fixed reply and its
  // 8-byte descriptors.
  ls_copy_opaque(reply, reply->opaque, LS_TEST_REPLY_SIZE + 8 * ref.opaque_cnt, descs, b->image, ref.opaque_cnt);
  return true;
}

}  // namespace

// Every byte-range request has its lock info at 32.
static_assert(offsetof(ls_lock_req, li) == offsetof(ls_test_req, li) &&
              offsetof(ls_blocking_lock_req, li) == offsetof(ls_test_req, li));

const ls_lock_info *ls_bt_stor_lock_info(const ls_bt_stor_req *r) {
  // The static_assert above makes this offset hold for lock, blocking lock and test requests
  // alike.
  return reinterpret_cast<const ls_lock_info *>(static_cast<const char *>(r->req->data) + offsetof(ls_test_req, li));
}

const char *ls_bt_stor_owner_name(const ls_bt_stor_req *r) {
  // name_off counts from the start of the request message.
  return static_cast<const char *>(r->req->data) + ls_bt_stor_lock_info(r)->name_off;
}

bool ls_bt_stor_opaque_fill(ls_bt_stor_req *r, const ls_opaque_desc *items, uint32_t count, ls_opaque_ref *ref) {
  *ref = {};
  // Without items no block is made, and the zeroed ref marks that for release and test_conflict.
  if (count == 0) return true;
  uint32_t size = 8 * count + uint32_t(ls_opaque_bytes(items, count));
  qov_stor_blk *b = qov_stor_data_alloc(pools(r), &r->clnt, size, LS_OPAQUE_BLK_SIZE, 0);
  if (!b) return false;
  auto *descs = reinterpret_cast<ls_opaque_desc *>(b->image);
  uint32_t end = ls_copy_opaque(b->image, descs, 8 * count, items, r->req->data, count);
  // The end of the block behind the copied items is zeroed, so no earlier contents stay in it.
  memset(b->image + end, 0, b->len - end);
  *ref = {count, size, b->id};
  return true;
}

void ls_bt_stor_opaque_release(ls_bt_stor_req *r, const ls_opaque_ref &ref) {
  // A count of 0 means the ref has no block.
  if (ref.opaque_cnt) qov_stor_data_release(pools(r), &r->clnt, ref.data_ref);
}

void ls_bt_stor_test_end(ls_bt_stor_req *r, uint32_t status, uint32_t err) {
  static_cast<ls_test_reply *>(r->req->reply->buf)->status = status;
  ls_bt_stor_req_end(r, status, err);
}

void ls_bt_stor_test_conflict(ls_bt_stor_req *r, const ls_opaque_ref &ref) {
  if (ref.opaque_cnt) {
    qov_stor_blk *b = qov_stor_data_lookup(pools(r), &r->clnt, ref.data_ref, LS_OPAQUE_BLK_SIZE);
    // While the block is being read, the test returns without ending, and the client callback
    // reruns it from its start.
    if (!b && r->clnt.status == QOV_STOR_CLNT_PENDING) return;
    if (!b) return ls_bt_stor_test_end(r, LS_STATUS_FAILED, ls_bt_stor_req_error(r));
    if (!reply_with_items(r, ref, b)) return ls_bt_stor_test_end(r, LS_STATUS_FAILED, QOV_STOR_ERR_IO);
  }
  // Reached with no items, or with the holder's items already in the reply.
  ls_bt_stor_test_end(r, LS_STATUS_CONFLICT);
}
