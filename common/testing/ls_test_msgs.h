// Test support: lock-protocol requests as bytes, laid out as a client
// lays them out (tuvo_ls_proto.h): the fixed part, the descriptors, then
// the owner host name, the owner handle (share requests) and the opaque
// item bytes, so that every request has its exact length. Tests change
// fields afterwards through the request structs (LsReq<T>).
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "common/tuvo_ls_proto.h"

struct LsLockArgs {
  std::string owner = "client-1.example";  // the NUL is added
  ls_addr owner_addr{LS_ADDR_IPV4, 0x0100007f, 700, {}};
  uint64_t fs_id = 0x5f5;
  uint64_t file_id = 11;
  uint64_t owner_id = 1;
  uint64_t start = 0;
  uint64_t len = 100;
  uint32_t type = LS_LOCK_READ;
  uint32_t semantics = LS_SEM_WINDOWS;
  uint32_t client_epoch = 1;
  std::vector<std::string> items;
  // Share requests.
  std::string handle = "open-handle-1";
  uint32_t mode = 0, access = 1;
  uint32_t cluster_version = 2;
};

using LsBytes = std::vector<uint8_t>;

template <typename T>
T *LsReq(LsBytes &b) {
  return reinterpret_cast<T *>(b.data());
}

// A request of `type` with only its header: length `size`, the cluster
// version at 24.
inline LsBytes LsHeaderOnly(uint32_t type, uint32_t size, uint32_t cluster_version = 2) {
  LsBytes b(size, 0);
  memcpy(b.data(), &size, 4);
  if (size >= 8) memcpy(b.data() + 4, &type, 4);
  if (size >= 28) memcpy(b.data() + 24, &cluster_version, 4);
  return b;
}

namespace ls_test_msgs_detail {

// Appends `bytes` at the end of `b`; their offset.
inline uint32_t Put(LsBytes &b, const void *bytes, size_t n) {
  uint32_t off = uint32_t(b.size());
  b.insert(b.end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
  return off;
}

// The fixed part `fixed` long, room for the descriptors from `desc_off`
// up to fixed + 8n, the name; the descriptors filled by PutItems.
inline LsBytes Start(uint32_t type, uint32_t fixed, const LsLockArgs &a) {
  return LsHeaderOnly(type, uint32_t(fixed + 8 * a.items.size()), a.cluster_version);
}

inline void PutItems(LsBytes &b, uint32_t desc_off, const LsLockArgs &a) {
  for (size_t i = 0; i < a.items.size(); i++) {
    ls_opaque_desc d{uint32_t(a.items[i].size()), Put(b, a.items[i].data(), a.items[i].size())};
    memcpy(b.data() + desc_off + 8 * i, &d, 8);
  }
}

inline void Finish(LsBytes &b) {
  uint32_t size = uint32_t(b.size());
  memcpy(b.data(), &size, 4);
}

inline ls_lock_info LockInfo(const LsLockArgs &a) {
  ls_lock_info li{};
  li.name_len = uint32_t(a.owner.size() + 1);
  li.owner_addr = a.owner_addr;
  li.fs_id = a.fs_id;
  li.file_id = a.file_id;
  li.owner_id = a.owner_id;
  li.start = a.start;
  li.len = a.len;
  li.type = a.type;
  li.semantics = a.semantics;
  return li;
}

template <typename T>
LsBytes ByteRange(uint32_t type, const LsLockArgs &a, void (*fill)(T *, const LsLockArgs &)) {
  LsBytes b = Start(type, sizeof(T), a);
  ls_lock_info li = LockInfo(a);
  li.name_off = Put(b, a.owner.c_str(), a.owner.size() + 1);
  PutItems(b, offsetof(T, opaque), a);
  Finish(b);
  T *m = LsReq<T>(b);
  m->li = li;
  m->opaque_cnt = uint8_t(a.items.size());
  if (fill) fill(m, a);
  return b;
}

}  // namespace ls_test_msgs_detail

// LS_TEST_REQ, LS_UNLOCK_REQ or LS_CANCEL_REQ.
inline LsBytes LsTestReq(uint32_t type, const LsLockArgs &a) {
  return ls_test_msgs_detail::ByteRange<ls_test_req>(type, a, nullptr);
}

inline LsBytes LsLockReq(const LsLockArgs &a) {
  return ls_test_msgs_detail::ByteRange<ls_lock_req>(
      LS_LOCK_REQ, a, [](ls_lock_req *m, const LsLockArgs &x) { m->client_epoch = x.client_epoch; });
}

inline LsBytes LsBlockingLockReq(const LsLockArgs &a, ls_addr cb_addr) {
  LsBytes b = ls_test_msgs_detail::ByteRange<ls_blocking_lock_req>(
      LS_BLOCKING_LOCK_REQ, a, [](ls_blocking_lock_req *m, const LsLockArgs &x) { m->client_epoch = x.client_epoch; });
  LsReq<ls_blocking_lock_req>(b)->cb_addr = cb_addr;
  return b;
}

// LS_SHARE_REQ or LS_UNSHARE_REQ.
inline LsBytes LsShareReq(uint32_t type, const LsLockArgs &a) {
  using namespace ls_test_msgs_detail;
  LsBytes b = Start(type, sizeof(ls_share_req), a);
  ls_share_info si{};
  si.name_len = uint32_t(a.owner.size() + 1);
  si.name_off = Put(b, a.owner.c_str(), a.owner.size() + 1);
  si.owner_addr = a.owner_addr;
  si.fs_id = a.fs_id;
  si.file_id = a.file_id;
  si.handle_len = uint32_t(a.handle.size());
  si.handle_off = Put(b, a.handle.data(), a.handle.size());
  si.mode = a.mode;
  si.access = a.access;
  PutItems(b, offsetof(ls_share_req, opaque), a);
  Finish(b);
  LsReq<ls_share_req>(b)->si = si;
  LsReq<ls_share_req>(b)->opaque_cnt = uint8_t(a.items.size());
  return b;
}

inline LsBytes LsFreeAllReq(const LsLockArgs &a) {
  using namespace ls_test_msgs_detail;
  LsBytes b = Start(LS_FREE_ALL_REQ, sizeof(ls_free_all_req), a);
  uint32_t off = Put(b, a.owner.c_str(), a.owner.size() + 1);
  Finish(b);
  auto *m = LsReq<ls_free_all_req>(b);
  m->client_epoch = a.client_epoch;
  m->name_len = uint32_t(a.owner.size() + 1);
  m->name_off = off;
  return b;
}

inline LsBytes LsSearchReq(uint64_t file_id, uint32_t batch, const std::string &cookie = "",
                           uint32_t semantics = LS_SEM_WINDOWS) {
  LsBytes b = LsHeaderOnly(CTRL_SEARCH_BRLOCKS_REQ, sizeof(ls_ctrl_search_req));
  uint32_t off = ls_test_msgs_detail::Put(b, cookie.data(), cookie.size());
  ls_test_msgs_detail::Finish(b);
  auto *m = LsReq<ls_ctrl_search_req>(b);
  m->filter.flags = file_id ? LS_SEARCH_FILTER_BY_FILE : 0;
  m->filter.file_id = file_id;
  m->semantics = semantics;
  m->batch = batch;
  m->cookie_len = uint32_t(cookie.size());
  m->cookie_off = cookie.empty() ? 0 : off;
  return b;
}

inline LsBytes LsRemoveReq(uint32_t epoch, uint64_t lock_id, uint32_t semantics = LS_SEM_WINDOWS) {
  LsBytes b = LsHeaderOnly(LS_CTRL_REMOVE_BRLOCK_REQ, sizeof(ls_ctrl_remove_req));
  auto *m = LsReq<ls_ctrl_remove_req>(b);
  m->epoch = epoch;
  m->lock_id = lock_id;
  m->semantics = semantics;
  return b;
}

// The arguments of a byte-range request of host `owner` (its owner
// `owner_id`) on `len` bytes of `file` from `start`.
inline LsLockArgs LsLock(const std::string &owner, uint64_t file, uint64_t start, uint64_t len, uint32_t type,
                         uint64_t owner_id = 1, std::vector<std::string> items = {}) {
  LsLockArgs a;
  a.owner = owner;
  a.file_id = file;
  a.start = start;
  a.len = len;
  a.type = type;
  a.owner_id = owner_id;
  a.items = std::move(items);
  return a;
}

// The same with POSIX semantics.
inline LsLockArgs LsPosixLock(const std::string &owner, uint64_t file, uint64_t start, uint64_t len, uint32_t type,
                              std::vector<std::string> items = {}, uint64_t owner_id = 1) {
  LsLockArgs a = LsLock(owner, file, start, len, type, owner_id, std::move(items));
  a.semantics = LS_SEM_POSIX;
  return a;
}

// The arguments of a share request of opener `handle` of host `owner` on
// `file`.
inline LsLockArgs LsShare(const std::string &owner, const std::string &handle, uint64_t file, uint32_t access,
                          uint32_t mode) {
  LsLockArgs a;
  a.owner = owner;
  a.handle = handle;
  a.file_id = file;
  a.access = access;
  a.mode = mode;
  return a;
}

// The opaque items a test reply hands back (count at 120, descriptors at
// 124); one "(outside the reply)" for an item that does not lie in it.
inline std::vector<std::string> LsTestReplyItems(const LsBytes &b) {
  std::vector<std::string> out;
  if (b.size() < LS_TEST_REPLY_SIZE) return out;
  for (uint32_t i = 0; i < b[120]; i++) {
    ls_opaque_desc d;
    if (124 + 8 * size_t(i) + 8 > b.size()) return {"(outside the reply)"};
    memcpy(&d, b.data() + 124 + 8 * i, 8);
    if (uint64_t(d.off) + d.len > b.size()) return {"(outside the reply)"};
    out.emplace_back(reinterpret_cast<const char *>(b.data() + d.off), d.len);
  }
  return out;
}
