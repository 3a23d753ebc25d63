// Records of the data journal (see ds_journal_format.h).
#include "ds/journal/ds_journal_format.h"

#include <errno.h>

#include "qov_io/assert.h"

namespace {

// put and get copy through memcpy, so a field at any offset, such as the u64 file id at 8 or the
// u16 fields from 18 on, needs no alignment in the buffer.
template <typename T>
void put(void *out, uint32_t off, T v) {
  memcpy(static_cast<uint8_t *>(out) + off, &v, sizeof v);
}

template <typename T>
T get(const void *in, uint32_t off) {
  T v;
  memcpy(&v, static_cast<const uint8_t *>(in) + off, sizeof v);
  return v;
}

// A NUL-terminated name of `len` bytes (NUL included) at `p`: the NUL is
// its last byte and no earlier one ends it.
bool name_ok(const char *p, uint32_t len) { return len >= 2 && p[len - 1] == '\0' && strlen(p) == len - 1; }

}  // namespace

void ds_jrec_put_header(uint16_t type, uint64_t file_id, void *out) {
  // Zeroing the whole header first leaves bytes 2 to 7 zero, as the format requires.
  memset(out, 0, DS_JREC_HDR_SIZE);
  put<uint16_t>(out, DS_JREC_OFF_TYPE, type);
  put<uint64_t>(out, DS_JREC_OFF_FILE, file_id);
}

void ds_jrec_encode_setattr(uint64_t file_id, const ds_wire_set_attrs *set, void *out) {
  QOV_ASSERT(!(set->mask & (DS_SET_SIZE | DS_SET_ATIME_NOW | DS_SET_MTIME_NOW)));
  ds_jrec_put_header(DS_JREC_SET_ATTR, file_id, out);
  ds_wire_set_attrs_encode(set, static_cast<uint8_t *>(out) + DS_JREC_SETATTR_OFF_ATTRS);
}

void ds_jrec_encode_setxattr_head(uint64_t file_id, uint16_t flags, uint16_t name_len, uint16_t value_len,
                                  void *out) {
  ds_jrec_put_header(DS_JREC_SET_XATTR, file_id, out);
  put<uint16_t>(out, DS_JREC_SETXATTR_OFF_FLAGS, flags);
  // Name offset 0 and value offset name_len place the value right after the name, both after byte
  // 26; the caller appends the name and value itself.
  put<uint16_t>(out, DS_JREC_SETXATTR_OFF_NAME_OFF, 0);
  put<uint16_t>(out, DS_JREC_SETXATTR_OFF_NAME_LEN, name_len);
  put<uint16_t>(out, DS_JREC_SETXATTR_OFF_VALUE_OFF, name_len);
  put<uint16_t>(out, DS_JREC_SETXATTR_OFF_VALUE_LEN, value_len);
}

int ds_jrec_decode(const void *rec, uint32_t len, ds_jrec *out) {
  *out = {};
  if (len < DS_JREC_HDR_SIZE) return -EUCLEAN;
  const auto *p = static_cast<const uint8_t *>(rec);
  out->type = get<uint16_t>(rec, DS_JREC_OFF_TYPE);
  out->file_id = get<uint64_t>(rec, DS_JREC_OFF_FILE);
  switch (out->type) {
    case DS_JREC_SET_ATTR:
      if (len != DS_JREC_SETATTR_SIZE) return -EUCLEAN;
      ds_wire_set_attrs_decode(p + DS_JREC_SETATTR_OFF_ATTRS, &out->set);
      return 0;
    case DS_JREC_SET_XATTR: {
      // Checked first, so that room below cannot wrap.
      if (len < DS_JREC_SETXATTR_HDR_SIZE) return -EUCLEAN;
      uint32_t name_off = get<uint16_t>(rec, DS_JREC_SETXATTR_OFF_NAME_OFF);
      uint32_t name_len = get<uint16_t>(rec, DS_JREC_SETXATTR_OFF_NAME_LEN);
      uint32_t value_off = get<uint16_t>(rec, DS_JREC_SETXATTR_OFF_VALUE_OFF);
      uint32_t value_len = get<uint16_t>(rec, DS_JREC_SETXATTR_OFF_VALUE_LEN);
      uint32_t room = len - DS_JREC_SETXATTR_HDR_SIZE;  // u16 fields: no sum below overflows
      // Example: a name of 2 characters plus its NUL (length 3) and a 4-byte value make len 33 and
      // room 7; the name ends at 0+3 and the value at 3+4, both within 7, while one more value
      // byte would be damage.
      if (name_off + name_len > room || value_off + value_len > room) return -EUCLEAN;
      const char *name = reinterpret_cast<const char *>(p + DS_JREC_SETXATTR_OFF_DATA + name_off);
      // name_ok tests the last byte for NUL before calling strlen, so strlen never reads past the
      // record.
      if (!name_ok(name, name_len)) return -EUCLEAN;
      out->flags = get<uint16_t>(rec, DS_JREC_SETXATTR_OFF_FLAGS);
      out->name = name;
      out->value = p + DS_JREC_SETXATTR_OFF_DATA + value_off;
      out->value_len = uint16_t(value_len);
      return 0;
    }
    case DS_JREC_REMOVE_XATTR: {
      const char *name = reinterpret_cast<const char *>(p + DS_JREC_RMXATTR_OFF_NAME);
      // len is at least 16 here, and name_ok rejects a length below 2 before reading any byte, so
      // a bare header is damage.
      if (!name_ok(name, len - DS_JREC_RMXATTR_OFF_NAME)) return -EUCLEAN;
      out->name = name;
      return 0;
    }
    case DS_JREC_REMOVE:
      return len == DS_JREC_REMOVE_SIZE ? 0 : -EUCLEAN;
    default:
      // An unknown type returns 1 with type and file id filled, so replay can skip the record.
      return 1;
  }
}
