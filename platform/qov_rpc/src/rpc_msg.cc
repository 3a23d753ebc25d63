// RPC messages: allocation, chunks, release. Safe from any thread.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "rpc_internal.h"

namespace {

constexpr uint32_t kDataAlign = 4096;

// Offsets at or past buf_size give a length of 0.
void *contiguous_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  *len = m->buf_size > off ? m->buf_size - off : 0;
  return static_cast<char *>(m->buf) + off;
}

// Aligned replies: the head at buf, the rest in a separate aligned buffer.
void *aligned_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  msg_state *st = msg_st(m);
  // Offsets below buf_size fall in the head. The rest map into data, for example buf_size 512,
  // data_size 4096, off 600 gives data+88 with 4008 bytes.
  if (off < m->buf_size) {
    *len = m->buf_size - off;
    return static_cast<char *>(m->buf) + off;
  }
  *len = st->data_size - (off - m->buf_size);
  return static_cast<char *>(st->data) + (off - m->buf_size);
}

// Runs from qov_free_msg before buf itself is freed.
void aligned_release(qov_rpc_msg *m) {
  msg_state *st = msg_st(m);
  free(st->data);
  st->data = nullptr;
}

// Header layout: the length word at 0, the type at 4 and a 16-byte xid at 8. A null xid writes
// zeros.
void write_hdr(void *buf, uint32_t length, uint32_t type, const uint8_t *xid) {
  auto *p = static_cast<uint8_t *>(buf);
  memcpy(p, &length, 4);
  memcpy(p + 4, &type, 4);
  if (xid)
    memcpy(p + 8, xid, 16);
  else
    memset(p + 8, 0, 16);
}

}  // namespace

// Sizes below the header are raised to the header size, and alignment is at least 16. The header
// is written with type 0 and a zero xid, and the body is left unset.
qov_rpc_msg *rpc_msg_alloc(uint32_t size, uint32_t align) {
  if (size < QOV_RPC_HDR_SIZE) size = QOV_RPC_HDR_SIZE;
  auto *full = new (std::nothrow) msg_full;
  if (!full) return nullptr;
  void *buf = nullptr;
  if (posix_memalign(&buf, align < 16 ? 16 : align, size) != 0) {
    delete full;
    return nullptr;
  }
  qov_rpc_msg *m = &full->m;
  m->size = size;
  m->buf = buf;
  m->buf_size = size;
  m->get_chunk = contiguous_chunk;
  m->impl = &full->st;
  write_hdr(buf, size, 0, nullptr);
  return m;
}

// Messages the callers fill start zeroed: the protocols send every field
// they do not name as zero, and no stale heap byte may leave the process.
static qov_rpc_msg *zeroed_msg(uint32_t size) {
  qov_rpc_msg *m = rpc_msg_alloc(size, 16);
  // Only the body is cleared, because rpc_msg_alloc has already written the header.
  if (m) memset(static_cast<char *>(m->buf) + QOV_RPC_HDR_SIZE, 0, m->buf_size - QOV_RPC_HDR_SIZE);
  return m;
}

qov_rpc_msg *qov_rpc_alloc_output_msg(uint32_t size) { return zeroed_msg(size); }

qov_rpc_msg *qov_rpc_alloc_input_msg(uint32_t size) { return zeroed_msg(size); }

qov_rpc_msg *qov_alloc_response(qov_rpc_msg *req, uint32_t size) {
  qov_rpc_msg *m = zeroed_msg(size);
  if (!m) return nullptr;
  m->req = req;
  m->ep = req->ep;
  // The reply takes the request's type plus one and its xid.
  write_hdr(m->buf, m->size, rpc_hdr_type(req) + 1, rpc_hdr_xid(req));
  return m;
}

qov_rpc_msg *qov_alloc_aligned_response(qov_rpc_msg *req, uint32_t size, uint32_t head) {
  // head must hold the header and fit in size, for example size 4608 and head 512 give a 4096-byte
  // data part.
  if (head < QOV_RPC_HDR_SIZE || head > size) return nullptr;
  qov_rpc_msg *m = zeroed_msg(head);
  if (!m) return nullptr;
  msg_state *st = msg_st(m);
  st->data_size = size - head;
  if (st->data_size && posix_memalign(&st->data, kDataAlign, st->data_size) != 0) {
    st->data = nullptr;
    // release is still unset here, so only buf and the message itself are freed.
    qov_free_msg(m);
    return nullptr;
  }
  // size spans both parts, while buf_size stays at head.
  m->size = size;
  m->get_chunk = aligned_chunk;
  m->release = aligned_release;
  m->req = req;
  m->ep = req->ep;
  write_hdr(m->buf, size, rpc_hdr_type(req) + 1, rpc_hdr_xid(req));
  return m;
}

void qov_rpc_msg_set_size(qov_rpc_msg *m, uint32_t size) {
  m->size = size;
  uint32_t len;
  // The length word is written through the chunk at offset 0, so a caller's get_chunk that maps
  // the head elsewhere gets it too.
  void *p = qov_rpc_msg_chunk(m, 0, &len);
  if (len >= 4) memcpy(p, &size, 4);
}

void *qov_rpc_msg_chunk(qov_rpc_msg *m, uint32_t off, uint32_t *len) {
  if (m->get_chunk) return m->get_chunk(m, off, len);
  return contiguous_chunk(m, off, len);
}

void qov_free_msg(qov_rpc_msg *m) {
  if (!m) return;
  msg_state *st = msg_st(m);
  // The reply goes first, through the same path.
  if (m->reply) qov_free_msg(m->reply);
  if (m->release) m->release(m);
  // The shared account outlives the engine, so the subtraction is valid after it.
  if (st->account) {
    st->account->held.fetch_sub(st->accounted, std::memory_order_relaxed);
    if (st->is_request) st->account->requests.fetch_sub(st->accounted, std::memory_order_relaxed);
  }
  if (st->holds_ep) rpc_ep_unref(m->ep);
  free(m->buf);
  // m must come from rpc_msg_alloc, where it is the first member of a msg_full.
  delete reinterpret_cast<msg_full *>(m);
}

uint32_t rpc_hdr_type(qov_rpc_msg *m) {
  uint32_t len, type;
  auto *p = static_cast<uint8_t *>(qov_rpc_msg_chunk(m, 0, &len));
  memcpy(&type, p + 4, 4);
  return type;
}

const uint8_t *rpc_hdr_xid(qov_rpc_msg *m) {
  uint32_t len;
  return static_cast<uint8_t *>(qov_rpc_msg_chunk(m, 0, &len)) + 8;
}
