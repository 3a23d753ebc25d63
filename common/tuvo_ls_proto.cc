// The lock protocol (see tuvo_ls_proto.h).
#include "common/tuvo_ls_proto.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qov_io/log.h"

// The identifier is exactly sixteen bytes with no terminating NUL, so it must always be read by
// its length and never as a C string.
const uint8_t tuvo_ls_cluster_id[16] = {'t', 'u', 'v', 'o', '-', 'l', 'o', 'c',
                                        'k', '-', 's', 'e', 'r', 'v', 'e', 'r'};

ls_addr ls_addr_from_netaddr(const qov_netaddr *a) {
  // Value-initialization zeroes the 14 trailing bytes of the record, which the protocol requires
  // to be zero on the wire.
  ls_addr r{};
  r.kind = LS_ADDR_IPV4;
  r.ip = a->ip;
  r.port = a->port;
  return r;
}

int ls_addr_to_netaddr(const ls_addr *a, qov_netaddr *out) {
  // Only an IPv4 record converts. For any other kind, including LS_ADDR_NONE from a zeroed record,
  // *out is left untouched.
  if (a->kind != LS_ADDR_IPV4) return -EAFNOSUPPORT;
  out->ip = a->ip;
  out->port = a->port;
  return 0;
}

const char *ls_addr_format(const ls_addr *a, char *buf, size_t size) {
  qov_netaddr n;
  // A non-IPv4 record and a formatting failure both fall back to "none", so with a nonzero size
  // the caller always gets text back in buf.
  if (ls_addr_to_netaddr(a, &n) < 0 || qov_format_netaddr(&n, buf, size) < 0) snprintf(buf, size, "none");
  return buf;
}

// ---- Bounded readers --------------------------------------------------------------------

const void *ls_msg_bytes(const void *msg, uint32_t size, uint32_t off, uint32_t len) {
  // The sum is taken in 64 bits, so an offset near 2^32 plus a length cannot wrap back inside. An
  // offset equal to size with len 0 passes and yields the end of the message.
  if (uint64_t(off) + len > size) return nullptr;
  return static_cast<const char *>(msg) + off;
}

const char *ls_msg_name(const void *msg, uint32_t size, uint32_t off, uint32_t len) {
  // The limit is checked before any byte is touched, so a 2049-byte name is refused by its length
  // field alone.
  if (len > LS_NAME_MAX) {
    qov_log(QOV_LOG_ERROR, "Host name too long: %u bytes", len);
    return nullptr;
  }
  // The NUL is part of the length: a name of length 0 has none.
  if (len == 0) {
    qov_log(QOV_LOG_ERROR, "Host name without its NUL: length 0");
    return nullptr;
  }
  // This bounds check runs before the NUL check below, because that check reads the name's last
  // byte.
  auto *name = static_cast<const char *>(ls_msg_bytes(msg, size, off, len));
  if (!name) {
    qov_log(QOV_LOG_ERROR, "Host name outside the message: offset %u, length %u, message %u bytes", off, len,
            size);
    return nullptr;
  }
  // Here len is at least 1 and the bytes lie inside the message, so name[len - 1] is readable.
  // Requiring a NUL there means any string scan of the name stops inside the message.
  if (name[len - 1] != '\0') {
    qov_log(QOV_LOG_ERROR, "Host name not terminated: offset %u, length %u", off, len);
    return nullptr;
  }
  return name;
}

uint64_t ls_opaque_bytes(const ls_opaque_desc *d, uint32_t count) {
  uint64_t sum = 0;
  // Even 255 lengths of up to 2^32-1 each cannot overflow a 64-bit sum.
  for (uint32_t i = 0; i < count; i++) sum += d[i].len;
  return sum;
}

bool ls_opaque_inside(const void *msg, uint32_t size, const ls_opaque_desc *d, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    // Each item is checked for containment only; items may overlap one another. The first failing
    // index is logged and the rest are not examined.
    if (!ls_msg_bytes(msg, size, d[i].off, d[i].len)) {
      qov_log(QOV_LOG_ERROR, "Opaque item %u outside the message: offset %u, length %u, message %u bytes", i,
              d[i].off, d[i].len, size);
      return false;
    }
  }
  return true;
}

// ---- Validators ---------------------------------------------------------------------------

namespace {

// The opaque descriptors of a request: `count` of them at `desc_off`, or
// NULL when the message does not hold them all.
const ls_opaque_desc *descs_of(const void *msg, uint32_t size, uint32_t desc_off, uint32_t count) {
  // The callers shown pass a u8 count or 0, so 8 * count is at most 2040.
  return static_cast<const ls_opaque_desc *>(ls_msg_bytes(msg, size, desc_off, 8 * count));
}

// Checks `size` against base + 8 count + the items' bytes + `extra`, all
// in 64 bits. A message too short for its descriptors fails against the
// length without the items (it is shorter than that too).
bool exact_size_valid(const char *what, const void *msg, uint32_t size, uint32_t base, uint32_t desc_off,
                      uint32_t count, uint64_t extra) {
  // A null d means the descriptors do not fit. The expected length then leaves out the item bytes,
  // and the check below fails with the same message.
  const ls_opaque_desc *d = descs_of(msg, size, desc_off, count);
  // For example, a lock request with items "a", "bb", "ccc" and an N-byte name expects 120 + 24 +
  // 6 + N. The comparison is in 64 bits, so item lengths that wrap in 32 bits cannot match.
  uint64_t expected = base + 8ull * count + extra + (d ? ls_opaque_bytes(d, count) : 0);
  if (d && expected == size) return true;
  qov_log(QOV_LOG_ERROR, "Invalid %s msg size: %u, expected: %lu", what, size, (unsigned long)expected);
  return false;
}

}  // namespace

namespace {

// TEST, UNLOCK and CANCEL share their layout.
bool test_layout_size_valid(const char *what, const ls_test_req *m, uint32_t size) {
  // The descriptors start at 116, but base counts the full 120-byte struct, as the header's layout
  // gives. The extra part is the owner name.
  return exact_size_valid(what, m, size, sizeof(*m), offsetof(ls_test_req, opaque), m->opaque_cnt, m->li.name_len);
}

}  // namespace

// The three wrappers differ only in the request name that appears in the log text.
bool ls_testmsg_size_valid(const ls_test_req *m, uint32_t size) { return test_layout_size_valid("lock test", m, size); }
bool ls_unlockmsg_size_valid(const ls_test_req *m, uint32_t size) { return test_layout_size_valid("unlock", m, size); }
bool ls_cancelmsg_size_valid(const ls_test_req *m, uint32_t size) {
  return test_layout_size_valid("lock cancel", m, size);
}

bool ls_brlock_msg_size_valid(const ls_lock_req *m, uint32_t size) {
  return exact_size_valid("lock", m, size, sizeof(*m), offsetof(ls_lock_req, opaque), m->opaque_cnt,
                          m->li.name_len);
}

bool ls_blocking_brlock_msg_size_valid(const ls_blocking_lock_req *m, uint32_t size) {
  return exact_size_valid("blocking lock", m, size, sizeof(*m), offsetof(ls_blocking_lock_req, opaque),
                          m->opaque_cnt, m->li.name_len);
}

bool ls_sharemsg_size_valid(const ls_share_req *m, uint32_t size) {
  // The name and handle lengths are widened before they are added, so their sum cannot wrap.
  return exact_size_valid("share", m, size, sizeof(*m), offsetof(ls_share_req, opaque), m->opaque_cnt,
                          uint64_t(m->si.name_len) + m->si.handle_len);
}

bool ls_freeallmsg_size_valid(const ls_free_all_req *m, uint32_t size) {
  // With no descriptors, desc_off is the end of the fixed part and count is 0, so the exact length
  // is 48 + N. A message under 48 bytes fails through descs_of.
  return exact_size_valid("free all", m, size, sizeof(*m), sizeof(*m), 0, m->name_len);
}

bool ls_ctrl_searchmsg_size_valid(const ls_ctrl_search_req *m, uint32_t size) {
  // The exact length is 64 + cookie_len. Where the cookie sits is checked separately just below.
  if (!exact_size_valid("lock ctrl search", m, size, sizeof(*m), sizeof(*m), 0, m->cookie_len)) return false;
  // A zero cookie_len skips the placement check. Otherwise the cookie must start at or after byte
  // 64 and lie inside the message; 48 bytes at offset 65 in a 112-byte message ends at 113 and is
  // refused.
  if (m->cookie_len != 0 && (m->cookie_off < sizeof(*m) || !ls_msg_bytes(m, size, m->cookie_off, m->cookie_len))) {
    qov_log(QOV_LOG_ERROR, "Cookie tag offset/length out of bounds");
    return false;
  }
  return true;
}

bool ls_ctrl_remove_brlock_msg_size_valid(const ls_ctrl_remove_req *m, uint32_t size) {
  // This request has no variable part, so it must be exactly 56 bytes.
  return exact_size_valid("lock ctrl remove", m, size, sizeof(*m), sizeof(*m), 0, 0);
}

bool ls_lock_info_valid(const ls_lock_info *li, const void *msg, uint32_t size) {
  if (li->file_id == 0) {
    qov_log(QOV_LOG_ERROR, "Invalid file handle in lock info");
    return false;
  }
  // The last byte, start + len - 1, must not wrap; length 0 has none.
  if (li->len != 0 && li->start + (li->len - 1) < li->start) {
    qov_log(QOV_LOG_ERROR, "Invalid lock range: start %lu, len %lu", (unsigned long)li->start,
            (unsigned long)li->len);
    return false;
  }
  // The name is checked last, after the cheap fixed-field checks.
  return ls_msg_name(msg, size, li->name_off, li->name_len) != nullptr;
}

bool ls_opaque_data_valid(uint32_t count, const ls_opaque_desc *d) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (d[i].len == 0) {
      qov_log(QOV_LOG_ERROR, "Invalid opaque data length: %u", d[i].len);
      return false;
    }
    // Each item also counts its 8-byte descriptor. Items of 4000 and 4176 bytes total 8192 and
    // pass; one more byte fails.
    total += uint64_t(d[i].len) + 8;
  }
  if (total > LS_OPAQUE_MAX_BYTES) {
    qov_log(QOV_LOG_ERROR, "Total opaque data size exceeds limit");
    return false;
  }
  return true;
}

bool ls_share_info_valid(const ls_share_info *si, const void *msg, uint32_t size) {
  if (si->file_id == 0) {
    qov_log(QOV_LOG_ERROR, "Invalid file handle in share info");
    return false;
  }
  if (!ls_msg_name(msg, size, si->name_off, si->name_len)) return false;
  // Unlike the host name, the handle may be empty and needs no terminator. An empty handle at any
  // offset up to size passes ls_msg_bytes.
  if (si->handle_len > LS_NAME_MAX) {
    qov_log(QOV_LOG_ERROR, "Owner handle too long: %u bytes", si->handle_len);
    return false;
  }
  if (!ls_msg_bytes(msg, size, si->handle_off, si->handle_len)) {
    qov_log(QOV_LOG_ERROR, "Owner handle outside the message: offset %u, length %u, message %u bytes",
            si->handle_off, si->handle_len, size);
    return false;
  }
  return true;
}

bool ls_ctrl_search_filter_valid(const ls_ctrl_search_filter *f) {
  // The file id matters only when the by-file flag is set; the other flag bits are not examined.
  if ((f->flags & LS_SEARCH_FILTER_BY_FILE) && f->file_id == 0) {
    qov_log(QOV_LOG_ERROR, "Invalid file handle in control search filter");
    return false;
  }
  return true;
}

// ---- Whole requests -------------------------------------------------------------------------
// The size validators have checked that the descriptors lie inside the
// message before anything reads them.

bool ls_test_req_valid(const ls_test_req *m, uint32_t size) {
  bool sized;
  // The type chooses only the text logged. Any type other than UNLOCK or CANCEL is logged as a
  // lock test.
  switch (m->hdr.type) {
    case LS_UNLOCK_REQ: sized = ls_unlockmsg_size_valid(m, size); break;
    case LS_CANCEL_REQ: sized = ls_cancelmsg_size_valid(m, size); break;
    default: sized = ls_testmsg_size_valid(m, size); break;
  }
  // The size check runs first because it proves the descriptors lie inside the message before
  // ls_opaque_inside reads them. This chain applies no zero-length or total-limit check to the
  // items.
  return sized && ls_lock_info_valid(&m->li, m, size) && ls_opaque_inside(m, size, m->opaque, m->opaque_cnt);
}

bool ls_lock_req_valid(const ls_lock_req *m, uint32_t size) {
  // ls_opaque_data_valid reads the descriptors, so it must follow the size check. Short-circuit
  // evaluation keeps that order.
  return ls_brlock_msg_size_valid(m, size) && ls_lock_info_valid(&m->li, m, size) &&
         ls_opaque_data_valid(m->opaque_cnt, m->opaque) && ls_opaque_inside(m, size, m->opaque, m->opaque_cnt);
}

bool ls_blocking_lock_req_valid(const ls_blocking_lock_req *m, uint32_t size) {
  return ls_blocking_brlock_msg_size_valid(m, size) && ls_lock_info_valid(&m->li, m, size) &&
         ls_opaque_data_valid(m->opaque_cnt, m->opaque) && ls_opaque_inside(m, size, m->opaque, m->opaque_cnt);
}

bool ls_share_req_valid(const ls_share_req *m, uint32_t size) {
  // The name and handle are checked for content; the items are checked only for containment.
  return ls_sharemsg_size_valid(m, size) && ls_share_info_valid(&m->si, m, size) &&
         ls_opaque_inside(m, size, m->opaque, m->opaque_cnt);
}

bool ls_free_all_req_valid(const ls_free_all_req *m, uint32_t size) {
  // The size check fixes the total at 48 + N. The name check still verifies its own offset and its
  // NUL.
  return ls_freeallmsg_size_valid(m, size) && ls_msg_name(m, size, m->name_off, m->name_len) != nullptr;
}

bool ls_ctrl_search_req_valid(const ls_ctrl_search_req *m, uint32_t size) {
  // The cookie's placement was already checked in the size validator. Semantics and batch are not
  // examined here.
  return ls_ctrl_searchmsg_size_valid(m, size) && ls_ctrl_search_filter_valid(&m->filter);
}

// ---- Opaque items ----------------------------------------------------------------------------

uint32_t ls_copy_opaque(void *dst, ls_opaque_desc *out, uint32_t first, const ls_opaque_desc *in, const void *src,
                        uint32_t count) {
  // Items are packed back to back from first, with no gap or alignment between them.
  uint32_t pos = first;
  for (uint32_t i = 0; i < count; i++) {
    // in[i] is read in full before out[i] is written, so out may be the very same array as in.
    ls_opaque_desc d{in[i].len, pos};
    memcpy(static_cast<char *>(dst) + pos, static_cast<const char *>(src) + in[i].off, d.len);
    out[i] = d;
    pos += d.len;
  }
  // For example, items of 5, 1 and 10 bytes copied from first 24 end at 40, which is returned.
  return pos;
}
