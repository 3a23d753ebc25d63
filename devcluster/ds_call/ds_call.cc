// Requests built from text and replies decoded (see ds_call.h).
#include "devcluster/ds_call/ds_call.h"

#include <arpa/inet.h>
#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>

#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"
#include "common/tuvo_utils.h"
#include "qov_io/crc.h"
#include "qov_rpc/rpc.h"

namespace {

// ---- Building ------------------------------------------------------------------------

struct type_def {
  // The word accepted as the request type in the first argument. find_type also accepts the
  // numeric wire type.
  const char *name;
  uint32_t type;
  // finish starts the message as this many zero bytes before appending any variable part.
  uint32_t head;  // fixed part; bulk data or names follow
  // When true, the "file" scope of kFields (vdisk, file, uid, gid) applies to this type.
  bool file;      // carries the file header
};

// find_type scans this table in order, so the first entry whose name or wire type matches wins.
const type_def kTypes[] = {
    {"remove", DS_REMOVE, DS_FILE_HDR_SIZE, true},
    {"noop", DS_NOOP, DS_REQ_HDR_SIZE, false},
    {"mount", DS_MOUNT, DS_MOUNT_HDR_SIZE, false},
    {"unmount", DS_UNMOUNT, DS_MOUNT_HDR_SIZE, false},
    {"read", DS_READ, DS_READ_REQ_SIZE, true},
    {"write", DS_WRITE, DS_WRITE_HDR_SIZE, true},
    {"commit", DS_COMMIT, DS_FILE_HDR_SIZE, true},
    {"getattr", DS_GETATTR, DS_FILE_HDR_SIZE, true},
    {"setattr", DS_SETATTR, DS_SETATTR_REQ_SIZE, true},
    {"create", DS_CREATE, DS_CREATE_REQ_SIZE, true},
    {"usage", DS_VDISK_USAGE_CTL, DS_USAGE_REQ_SIZE, false},
    {"replicate", DS_REPLICATE, DS_REPLICATE_REQ_SIZE, false},
    {"recovery", DS_REPL_RECOVERY, DS_RECOVERY_HDR_SIZE, false},
    {"test", DS_TEST, DS_TEST_REQ_SIZE, false},
    {"modrange", DS_MODRANGE, DS_MODRANGE_REQ_SIZE, true},
    {"getxattr", DS_GETXATTR, DS_GETXATTR_HDR_SIZE, true},
    {"listxattrs", DS_LISTXATTRS, DS_LISTXATTRS_REQ_SIZE, true},
    {"removexattr", DS_REMOVEXATTR, DS_REMOVEXATTR_HDR_SIZE, true},
    {"setxattr", DS_SETXATTR, DS_SETXATTR_HDR_SIZE, true},
};

// A numeric field: its offset and width in bytes.
struct num_field {
  uint32_t off;
  uint8_t width;
};

// Numeric fields by type ("*" for all).
const std::multimap<std::string, std::pair<std::string, num_field>> kFields = {
    {"*", {"client", {DS_OFF_CLIENT_ID, 8}}},
    {"*", {"epoch", {DS_OFF_EPOCH, 4}}},
    {"*", {"flags", {DS_OFF_FLAGS, 4}}},
    {"*", {"cv", {DS_OFF_CLUSTER_VERSION, 4}}},
    {"file", {"vdisk", {DS_OFF_VDISK, 8}}},
    {"usage", {"vdisk", {DS_USAGE_OFF_VDISK, 8}}},
    {"replicate", {"vdisk", {DS_REPLICATE_OFF_VDISK, 8}}},
    {"recovery", {"vdisk", {DS_RECOVERY_OFF_VDISK, 8}}},
    {"file", {"file", {DS_OFF_FILE, 8}}},
    {"file", {"uid", {DS_OFF_CREDS, 4}}},
    {"file", {"gid", {DS_OFF_CREDS + 4, 4}}},
    {"read", {"offset", {DS_READ_OFF_OFFSET, 8}}},
    {"read", {"length", {DS_READ_OFF_LENGTH, 4}}},
    {"write", {"sync", {DS_WRITE_OFF_FLAGS, 4}}},
    {"write", {"offset", {DS_WRITE_OFF_OFFSET, 8}}},
    {"write", {"length", {DS_WRITE_OFF_LENGTH, 4}}},
    {"create", {"ino", {DS_CREATE_OFF_INO, 8}}},
    {"usage", {"soft", {DS_USAGE_OFF_SOFT, 8}}},
    {"usage", {"hard", {DS_USAGE_OFF_HARD, 8}}},
    {"usage", {"set", {DS_USAGE_OFF_FLAGS, 4}}},
    {"replicate", {"wait", {DS_REPLICATE_OFF_WAIT, 4}}},
    {"replicate", {"limit", {DS_REPLICATE_OFF_LIMIT, 4}}},
    {"replicate", {"cookie", {DS_REPLICATE_OFF_COOKIE, 8}}},
    {"recovery", {"ticket", {DS_RECOVERY_OFF_TICKET, 4}}},
    {"recovery", {"eod", {DS_RECOVERY_OFF_EOD, 4}}},
    {"recovery", {"offset", {DS_RECOVERY_OFF_OFFSET, 8}}},
    {"recovery", {"length", {DS_RECOVERY_OFF_SIZE, 4}}},
    {"test", {"op", {DS_TEST_OFF_OP, 4}}},
    {"test", {"crc", {DS_TEST_OFF_CRC, 4}}},
    {"modrange", {"op", {DS_MODRANGE_OFF_OP, 4}}},
    {"modrange", {"offset", {DS_MODRANGE_OFF_OFFSET, 8}}},
    {"modrange", {"length", {DS_MODRANGE_OFF_LENGTH, 8}}},
    {"getxattr", {"limit", {DS_GETXATTR_OFF_LIMIT, 4}}},
    {"listxattrs", {"limit", {DS_LISTXATTRS_OFF_LIMIT, 4}}},
    {"setxattr", {"xflags", {DS_SETXATTR_OFF_FLAGS, 2}}},
    {"setxattr", {"name_len", {DS_SETXATTR_OFF_NAME_LEN, 4}}},
    {"setxattr", {"value_len", {DS_SETXATTR_OFF_VALUE_LEN, 4}}},
    {"mount", {"count", {DS_MOUNT_OFF_COUNT, 4}}},
    {"unmount", {"count", {DS_MOUNT_OFF_COUNT, 4}}},
};

// Set-attribute fields of SETATTR and CREATE, relative to the record.
const std::map<std::string, num_field> kSetFields = {
    {"mask", {0, 4}}, {"mode", {16, 4}}, {"nlink", {20, 4}}, {"set_uid", {24, 4}}, {"set_gid", {28, 4}},
    {"fsize", {32, 8}},
};
// Offsets of atime and mtime in the set-attribute record. put_time writes each as 8 bytes of
// seconds and then 4 bytes of nanoseconds.
constexpr uint32_t kSetAtime = 48, kSetMtime = 64;

// Base 0 accepts decimal, "0x" hex and leading-zero octal: "0x10" gives 16 and "010" gives 8.
// Empty text, trailing characters, overflow (errno set) and a leading '-' are rejected; strtoull
// would otherwise wrap "-1" to the maximum.
bool parse_num(const std::string &s, uint64_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-') return false;
  *out = v;
  return true;
}

// Odd lengths are rejected. An empty string gives an empty vector without calling the converter.
bool parse_hex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2) return false;
  out->resize(s.size() / 2);
  return s.empty() || tuvo_hex_to_bin(s.c_str(), out->data(), out->size()) == 0;
}

// TEXT, "hex:..." or "fill:N" (file offset `base` for the pattern).
bool parse_bytes(const std::string &s, uint64_t base, std::vector<uint8_t> *out) {
  // "fill:N" makes N bytes where byte i is the low 8 bits of (base + i) * 7 + 3. From base 0 that
  // is 3, 10, 17, ...; the pattern depends on the file offset, so a later read at that offset can
  // be checked. Any other text, empty included, is taken literally.
  if (s.rfind("hex:", 0) == 0) return parse_hex(s.substr(4), out);
  if (s.rfind("fill:", 0) == 0) {
    uint64_t n = 0;
    if (!parse_num(s.substr(5), &n) || n > DS_MAX_MSG_SIZE) return false;
    out->resize(n);
    for (uint64_t i = 0; i < n; i++) (*out)[i] = uint8_t((base + i) * 7 + 3);
    return true;
  }
  out->assign(s.begin(), s.end());
  return true;
}

// Grows the message with zeros when the field reaches past its end, then copies the low `width`
// bytes of v. For example put(m, 4, 0x1234, 2) writes 34 12 at offset 4.
void put(std::vector<uint8_t> &m, uint32_t off, uint64_t v, uint8_t width) {
  if (off + width > m.size()) m.resize(off + width, 0);
  memcpy(m.data() + off, &v, width);  // little-endian host
}

// "SEC[.NSEC]" into a wire time at `off`.
bool put_time(std::vector<uint8_t> &m, uint32_t off, const std::string &s) {
  // "5" gives 5 s and 0 ns. "5.7" gives 7 ns, not 0.7 s, and nanoseconds above 999999999 are
  // rejected.
  size_t dot = s.find('.');
  uint64_t sec = 0, nsec = 0;
  if (!parse_num(s.substr(0, dot), &sec)) return false;
  if (dot != std::string::npos && (!parse_num(s.substr(dot + 1), &nsec) || nsec > 999999999)) return false;
  put(m, off, sec, 8);
  put(m, off + 8, nsec, 4);
  return true;
}

const type_def *find_type(const std::string &s) {
  uint64_t n = 0;
  bool numeric = parse_num(s, &n);
  for (const auto &t : kTypes)
    if (s == t.name || (numeric && n == t.type)) return &t;
  return nullptr;
}

const num_field *find_field(const type_def *t, const std::string &name) {
  // Looks in "*" first, then "file" for types with the file header ("" matches nothing), then the
  // type's own scope. The first match wins. For example "vdisk" resolves to DS_OFF_VDISK for
  // "read", but to DS_USAGE_OFF_VDISK for "usage".
  for (const char *scope : {"*", t->file ? "file" : "", t->name}) {
    auto range = kFields.equal_range(scope);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.first == name) return &it->second.second;
  }
  return nullptr;
}

// Collects FIELD=VALUE arguments in field(); finish() lays out the message from them.
struct builder {
  const type_def *t;
  std::vector<uint8_t> m;
  std::string data_spec;      // WRITE, REPL_RECOVERY data; SETXATTR value
  std::vector<uint8_t> data;
  std::string name;           // xattr name
  std::vector<uint64_t> ids;  // MOUNT, UNMOUNT
  // "size" and "@..." keys are applied last, in the order given, after everything else is built.
  std::vector<std::pair<std::string, std::string>> late;  // overrides, in order
  // Keyed by name, so a repeated key keeps its last value. Entries are applied in name order, not
  // argument order.
  std::map<std::string, std::string> set;                 // named numeric fields

  int field(const std::string &key, const std::string &value, std::string *err) {
    if (key == "data" || key == "value") {
      data_spec = value;
      return 0;
    }
    if (key == "name") {
      name = value;
      return 0;
    }
    if (key == "ids") {
      size_t pos = 0;
      // Comma-separated hex ids: "1,a" gives 1 and 10. The loop also visits the item after a
      // trailing comma, so "1," or an empty value fails on the empty item.
      while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string one = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char *end = nullptr;
        uint64_t id = strtoull(one.c_str(), &end, 16);
        if (one.empty() || *end) return bad(err, key, value);
        ids.push_back(id);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      return 0;
    }
    if (key[0] == '@' || key == "size") {
      late.emplace_back(key, value);
      return 0;
    }
    // Any other key is kept unchecked here. Unknown names and bad numbers are reported only by
    // finish.
    set[key] = value;
    return 0;
  }

  static int bad(std::string *err, const std::string &key, const std::string &value) {
    *err = "bad value for " + key + ": " + value;
    return -EINVAL;
  }

  // The variable part, then the named fields, then the overrides.
  int finish(std::string *err) {
    uint32_t type = t->type;
    uint64_t base = 0;  // the pattern of "fill:" follows the file offset
    // The fill base comes from the "offset" field. An unparsable offset leaves base 0 here and is
    // rejected later in the field loop.
    auto off = set.find("offset");
    if (off != set.end()) parse_num(off->second, &base);
    // Parsed for every type. An absent spec is empty and gives no bytes.
    if (!parse_bytes(data_spec, base, &data)) return bad(err, "data", data_spec);
    m.assign(t->head, 0);
    if (type == DS_WRITE || type == DS_REPL_RECOVERY) {
      m.insert(m.end(), data.begin(), data.end());
      // The length field gets the data size. A named "length" applied later can still overwrite it
      // with a mismatching value.
      put(m, type == DS_WRITE ? DS_WRITE_OFF_LENGTH : DS_RECOVERY_OFF_SIZE, data.size(), 4);
    } else if (type == DS_MOUNT || type == DS_UNMOUNT) {
      put(m, DS_MOUNT_OFF_COUNT, ids.size(), 4);
      // Count first, then each id as 8 bytes appended after the fixed part.
      for (uint64_t id : ids) put(m, uint32_t(m.size()), id, 8);
    } else if (type == DS_GETXATTR || type == DS_REMOVEXATTR) {
      m.insert(m.end(), name.begin(), name.end());
      m.push_back(0);
      // The read limit defaults to the largest message, so any value size fits in the reply.
      if (type == DS_GETXATTR) put(m, DS_GETXATTR_OFF_LIMIT, DS_MAX_MSG_SIZE, 4);
    } else if (type == DS_SETXATTR) {
      m.insert(m.end(), name.begin(), name.end());
      m.push_back(0);
      m.insert(m.end(), data.begin(), data.end());
      // The name length counts the NUL: name "user.a" gives 7. The value follows the name's NUL
      // directly.
      put(m, DS_SETXATTR_OFF_NAME_LEN, name.size() + 1, 4);
      put(m, DS_SETXATTR_OFF_VALUE_LEN, data.size(), 4);
    } else if (type == DS_LISTXATTRS) {
      put(m, DS_LISTXATTRS_OFF_LIMIT, DS_LISTXATTRS_LIMIT, 4);
    } else if (type == DS_REPLICATE) {
      // The default limit leaves room for the reply header plus 100 change records.
      put(m, DS_REPLICATE_OFF_LIMIT, DS_REPLICATE_REPLY_HDR + 100 * DS_REPLICATED_CHANGE_SIZE, 4);
    }
    // Padding comes before the header fields so they land in an already sized buffer. The
    // overrides below may still resize it.
    m.resize(ds_req_padded_size(m.size()), 0);
    // The defaults are written before the named fields, so client, epoch, flags and cv given as
    // arguments replace them.
    put(m, QOV_RPC_OFF_TYPE, type, 4);
    put(m, DS_OFF_CLIENT_ID, DS_CALL_DEFAULT_CLIENT, 8);
    put(m, DS_OFF_EPOCH, 1, 4);
    put(m, DS_OFF_FLAGS, DS_REQ_FLAG_REGISTER, 4);
    put(m, DS_OFF_CLUSTER_VERSION, DS_CLUSTER_VERSION, 4);
    // Set-attribute fields are placed relative to the record of the type in hand. Only SETATTR and
    // CREATE reach this base.
    uint32_t set_base = type == DS_CREATE ? DS_CREATE_OFF_ATTRS : DS_SETATTR_OFF_ATTRS;
    bool crc_given = false;
    for (const auto &[key, value] : set) {
      uint64_t v = 0;
      const num_field *f = find_field(t, key);
      auto sf = kSetFields.find(key);
      // kFields is checked before kSetFields; their names do not overlap. A set-attribute name on
      // any other type counts as an unknown field.
      if (f || sf != kSetFields.end()) {
        if (!parse_num(value, &v)) return bad(err, key, value);
        if (f)
          put(m, f->off, v, f->width);
        else if (type == DS_SETATTR || type == DS_CREATE)
          put(m, set_base + sf->second.off, v, sf->second.width);
        else
          return unknown(err, key);
        // An explicit crc stops the automatic one below, so a wrong checksum can be sent on
        // purpose.
        crc_given |= key == "crc";
      } else if ((key == "atime" || key == "mtime") && (type == DS_SETATTR || type == DS_CREATE)) {
        if (!put_time(m, set_base + (key == "atime" ? kSetAtime : kSetMtime), value)) return bad(err, key, value);
      } else if ((key == "ref" && type == DS_CREATE) || (key == "guard" && type == DS_SETATTR)) {
        std::vector<uint8_t> b;
        size_t want = key == "ref" ? DS_CREATE_REF_TAIL_SIZE : DS_SETATTR_GUARD_SIZE;
        // ref and guard are raw hex of exactly the wire size; any other length is rejected before
        // the copy.
        if (!parse_hex(value, &b) || b.size() != want) return bad(err, key, value);
        memcpy(m.data() + (key == "ref" ? DS_CREATE_OFF_REF_TAIL : DS_SETATTR_OFF_GUARD), b.data(), want);
      } else {
        return unknown(err, key);
      }
    }
    // Computed after all named fields, so the checksum covers the given op and its span. Overrides
    // applied afterwards change bytes without updating it.
    if (type == DS_TEST && !crc_given)
      put(m, DS_TEST_OFF_CRC, qov_crc32(0, m.data() + DS_TEST_OFF_OP, DS_TEST_CRC_SPAN), 4);
    // Overrides come after padding and crc, so they can produce deliberately malformed messages.
    // The first failing one stops the build.
    for (const auto &[key, value] : late)
      if (int rc = override_field(key, value, err)) return rc;
    // Written last, so the length field always equals the final buffer size. An override of these
    // bytes does not survive.
    put(m, QOV_RPC_OFF_LENGTH, m.size(), 4);
    return 0;
  }

  int unknown(std::string *err, const std::string &key) {
    *err = std::string("no field ") + key + " in " + t->name;
    return -EINVAL;
  }

  // "size=N", "@OFF:W=NUM", "@OFF=hex:...".
  int override_field(const std::string &key, const std::string &value, std::string *err) {
    uint64_t v = 0;
    if (key == "size") {
      // "size=N" truncates or zero-extends the message to N, which must lie between the RPC header
      // size and the largest message.
      if (!parse_num(value, &v) || v < QOV_RPC_HDR_SIZE || v > DS_MAX_MSG_SIZE) return bad(err, key, value);
      m.resize(v, 0);
      return 0;
    }
    size_t colon = key.find(':');
    uint64_t off = 0, width = 0;
    // The offset is the text after '@' up to any colon. A bare "@" parses as empty and is
    // rejected.
    if (!parse_num(key.substr(1, colon == std::string::npos ? std::string::npos : colon - 1), &off) ||
        off > DS_MAX_MSG_SIZE)
      return bad(err, key, value);
    if (colon == std::string::npos) {
      std::vector<uint8_t> b;
      // The bytes form writes raw bytes at the offset, growing the buffer; a fill pattern here
      // always starts from base 0.
      if (!parse_bytes(value, 0, &b) || off + b.size() > DS_MAX_MSG_SIZE) return bad(err, key, value);
      if (off + b.size() > m.size()) m.resize(off + b.size(), 0);
      memcpy(m.data() + off, b.data(), b.size());
      return 0;
    }
    // The numeric form takes widths 1, 2, 4 or 8 only. "@8:2=0x1" writes 01 00 at offset 8.
    if (!parse_num(key.substr(colon + 1), &width) || (width != 1 && width != 2 && width != 4 && width != 8) ||
        !parse_num(value, &v))
      return bad(err, key, value);
    put(m, uint32_t(off), v, uint8_t(width));
    return 0;
  }
};

// ---- Decoding ------------------------------------------------------------------------

json_object *u64(uint64_t v) { return json_object_new_uint64(v); }

// An object of the given members, in order.
json_object *object(std::initializer_list<std::pair<const char *, json_object *>> members) {
  // Members are added in the given order. Each value's reference passes to the new object, so
  // callers pass freshly made values.
  json_object *o = json_object_new_object();
  for (const auto &[k, v] : members) json_object_object_add(o, k, v);
  return o;
}

json_object *wire_time(const ds_wire_time &t) { return object({{"sec", u64(t.sec)}, {"nsec", u64(t.nsec)}}); }

// The converter needs room for a NUL, so the buffer has 2n + 1 bytes and is then trimmed to the 2n
// hex digits.
json_object *hex(const uint8_t *p, size_t n) {
  std::string s(2 * n + 1, '\0');
  tuvo_bin_to_hex(p, n, s.data(), s.size());
  s.resize(2 * n);
  return json_object_new_string(s.c_str());
}

json_object *attrs_json(const uint8_t *p) {
  ds_wire_attrs a;
  ds_wire_attrs_decode(p, &a);
  return object({{"ino", u64(a.ino)}, {"mode", u64(a.mode)}, {"nlink", u64(a.nlink)}, {"uid", u64(a.uid)},
                 {"gid", u64(a.gid)}, {"size", u64(a.size)}, {"used", u64(a.used)}, {"atime", wire_time(a.atime)},
                 {"mtime", wire_time(a.mtime)}, {"ctime", wire_time(a.ctime)}});
}

json_object *wcc_json(const uint8_t *p) {
  ds_wcc_data w;
  ds_wcc_data_decode(p, &w);
  return object({{"pre", object({{"valid", u64(w.pre.valid)}, {"size", u64(w.pre.size)},
                                 {"mtime", wire_time(w.pre.mtime)}, {"ctime", wire_time(w.pre.ctime)}})},
                 {"post", object({{"valid", u64(w.post.valid)}, {"size", u64(w.post.size)},
                                  {"used", u64(w.post.used)}, {"mtime", wire_time(w.post.mtime)},
                                  {"ctime", wire_time(w.post.ctime)}})}});
}

json_object *change_json(const uint8_t *p) {
  ds_replicated_change c;
  ds_replicated_change_decode(p, &c);
  return object({{"ino", u64(c.ino)}, {"ref", hex(c.ref_tail, sizeof c.ref_tail)}, {"mask", u64(c.mask)},
                 {"mode", u64(c.mode)}, {"uid", u64(c.uid)}, {"gid", u64(c.gid)}, {"size", u64(c.size)},
                 {"used", u64(c.used)}, {"mtime", wire_time(c.mtime)}, {"ctime", wire_time(c.ctime)}});
}

// Reads `width` little-endian bytes, zero-extended. Callers check that the reply is long enough
// first.
uint64_t get(const uint8_t *r, uint32_t off, uint8_t width) {
  uint64_t v = 0;
  memcpy(&v, r + off, width);
  return v;
}

// The body fields of a reply of `req_type` that its length holds.
void decode_body(json_object *o, uint32_t req_type, const uint8_t *r, uint32_t len) {
  // Every field is emitted only if the reply reaches its end, so a short or error reply just omits
  // fields instead of reading past it.
  auto has = [&](uint32_t end) { return len >= end; };
  auto num = [&](const char *k, uint32_t off, uint8_t w) {
    if (has(off + w)) json_object_object_add(o, k, u64(get(r, off, w)));
  };
  switch (req_type) {
    case DS_READ:
      num("count", DS_READ_REPLY_OFF_COUNT, 4);
      num("read_flags", DS_READ_REPLY_OFF_FLAGS, 2);
      // Reported only when the whole post-operation attribute block fits, not merely its first
      // word.
      if (has(DS_READ_REPLY_OFF_POST + DS_WCC_POST_SIZE)) num("post_valid", DS_READ_REPLY_OFF_POST, 4);
      if (has(DS_READ_REPLY_OFF_DATA))
        json_object_object_add(o, "data", hex(r + DS_READ_REPLY_OFF_DATA, len - DS_READ_REPLY_OFF_DATA));
      break;
    case DS_WRITE:
      // A full write reply carries count, epoch and wcc. A shorter failure reply, when long
      // enough, carries only wcc at its own offset.
      if (has(DS_WRITE_REPLY_SIZE)) {
        num("written", DS_WRITE_REPLY_OFF_WRITTEN, 4);
        num("epoch", DS_WRITE_REPLY_OFF_EPOCH, 8);
        json_object_object_add(o, "wcc", wcc_json(r + DS_WRITE_REPLY_OFF_WCC));
      } else if (has(DS_WCC_FAIL_SIZE)) {
        json_object_object_add(o, "wcc", wcc_json(r + DS_WCC_REPLY_OFF_WCC));
      }
      break;
    case DS_COMMIT:
      num("epoch", DS_COMMIT_REPLY_OFF_EPOCH, 8);
      // COMMIT adds its epoch and then decodes wcc like SETATTR.
      [[fallthrough]];
    case DS_SETATTR:
      if (has(DS_WCC_FAIL_SIZE)) json_object_object_add(o, "wcc", wcc_json(r + DS_WCC_REPLY_OFF_WCC));
      break;
    case DS_GETATTR:
      if (has(DS_GETATTR_REPLY_SIZE)) json_object_object_add(o, "attrs", attrs_json(r + DS_GETATTR_REPLY_OFF_ATTRS));
      break;
    case DS_CREATE:
      num("created", DS_CREATE_REPLY_OFF_CREATED, 4);
      if (has(DS_CREATE_REPLY_SIZE)) json_object_object_add(o, "attrs", attrs_json(r + DS_CREATE_REPLY_OFF_ATTRS));
      break;
    case DS_VDISK_USAGE_CTL:
      if (has(DS_USAGE_REPLY_SIZE)) {
        ds_vdisk_usage u;
        ds_vdisk_usage_decode(r + DS_USAGE_REPLY_OFF_USAGE, &u);
        const std::pair<const char *, uint64_t> fields[] = {
            {"blocks", u.blocks}, {"bfree", u.bfree}, {"bavail", u.bavail}, {"files", u.files},
            {"ffree", u.ffree},   {"favail", u.favail}, {"bsize", u.bsize}, {"frsize", u.frsize},
            {"max_read", u.const1}, {"max_write", u.const2}, {"time_ns", u.const3}};
        for (const auto &[k, v] : fields) json_object_object_add(o, k, u64(v));
        num("usage_flags", DS_USAGE_REPLY_OFF_FLAGS, 4);
      }
      break;
    case DS_REPLICATE:
      if (has(DS_REPLICATE_REPLY_HDR)) {
        // "0x", 16 hex digits and the NUL need exactly 19 bytes.
        char cookie[19];
        snprintf(cookie, sizeof cookie, "0x%016llx", (unsigned long long)get(r, DS_REPLICATE_REPLY_OFF_COOKIE, 8));
        json_object_object_add(o, "cookie", json_object_new_string(cookie));
        num("ticket", DS_REPLICATE_REPLY_OFF_TICKET, 4);
        num("count", DS_REPLICATE_REPLY_OFF_COUNT, 4);
        json_object *arr = json_object_new_array();
        // Lists as many whole change records as the length holds, whatever the count field says. A
        // partial trailing record is ignored.
        for (uint32_t off = DS_REPLICATE_REPLY_OFF_CHANGES; off + DS_REPLICATED_CHANGE_SIZE <= len;
             off += DS_REPLICATED_CHANGE_SIZE)
          json_object_array_add(arr, change_json(r + off));
        json_object_object_add(o, "changes", arr);
      }
      break;
    case DS_GETXATTR:
      num("value_len", DS_GETXATTR_REPLY_OFF_LEN, 4);
      // The value is shown only for a DS_OK status; otherwise those bytes are not a value.
      if (has(DS_GETXATTR_REPLY_OFF_VALUE) && get(r, DS_OFF_STATUS, 4) == DS_OK)
        json_object_object_add(o, "value", hex(r + DS_GETXATTR_REPLY_OFF_VALUE, len - DS_GETXATTR_REPLY_OFF_VALUE));
      break;
    case DS_LISTXATTRS: {
      json_object *arr = json_object_new_array();
      const char *p = reinterpret_cast<const char *>(r), *end = p + len;
      // Splits the bytes after the names offset into NUL-terminated names. An unterminated tail is
      // dropped.
      for (const char *s = p + DS_LISTXATTRS_REPLY_OFF_NAMES; s < end;) {
        const char *nul = static_cast<const char *>(memchr(s, 0, size_t(end - s)));
        if (!nul) break;
        json_object_array_add(arr, json_object_new_string(s));
        s = nul + 1;
      }
      json_object_object_add(o, "names", arr);
      break;
    }
  }
}

// Serialises the object on one line and releases it, so the caller must not use `o` afterwards.
std::string to_line(json_object *o) {
  std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return s;
}

// ---- Sending -------------------------------------------------------------------------

const qov_rpc_params kParams = {QOV_RPC_HDR_SIZE, DS_MAX_MSG_SIZE, 5000, 50, 60000, 1, 0};
// Empty ops, as for the demo's client side.
const qov_rpc_ops kOps = {};
const tuvo_conn_ep_desc kDesc = {&kParams, &kOps};

// Lets the sending thread block until the RPC layer completes the call.
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void on_complete(qov_rpc_msg *m) {
  auto *w = static_cast<waiter *>(m->priv);
  // done is set under the mutex, so the waiter's predicate cannot miss the notification.
  std::lock_guard<std::mutex> lk(w->mu);
  w->done = true;
  w->cv.notify_all();
}

}  // namespace

int ds_call_build(const std::vector<std::string> &args, std::vector<uint8_t> *msg, std::string *err) {
  if (args.empty()) {
    *err = "no request type";
    return -EINVAL;
  }
  builder b;
  b.t = find_type(args[0]);
  if (!b.t) {
    *err = "unknown request type " + args[0];
    return -EINVAL;
  }
  for (size_t i = 1; i < args.size(); i++) {
    // Splits at the first '=', so values may contain '='. An empty field name is rejected, and the
    // first failing argument ends the build.
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      *err = "not FIELD=VALUE: " + args[i];
      return -EINVAL;
    }
    if (int rc = b.field(args[i].substr(0, eq), args[i].substr(eq + 1), err)) return rc;
  }
  // *msg is assigned only on success and is left untouched on any error.
  if (int rc = b.finish(err)) return rc;
  *msg = std::move(b.m);
  return 0;
}

std::string ds_call_decode(uint32_t req_type, const uint8_t *reply, uint32_t len) {
  json_object *o = json_object_new_object();
  // A reply shorter than the reply header reports status 0, with the text for 0.
  uint32_t status = len >= DS_REPLY_HDR_SIZE ? uint32_t(get(reply, DS_OFF_STATUS, 4)) : 0;
  json_object_object_add(o, "status", u64(status));
  json_object_object_add(o, "text", json_object_new_string(ds_status_text(status)));
  json_object_object_add(o, "length", u64(len));
  decode_body(o, req_type, reply, len);
  return to_line(o);
}

// Opens a fresh connection for this one call and releases it afterwards. The outcome's error is
// the only sign of a failed call; the return value signals only bad input and setup failures.
int ds_call_send(tuvo_conn_factory *factory, const char *addr, uint64_t host_id,
                 const std::vector<uint8_t> &msg, uint32_t timeout_ms, ds_call_outcome *out) {
  qov_netaddr a{};
  if (qov_parse_netaddr(addr, 0, &a) < 0 || msg.size() < QOV_RPC_HDR_SIZE || msg.size() > DS_MAX_MSG_SIZE)
    return -EINVAL;
  tuvo_rpc_addr peer = {host_id, ntohl(a.ip), a.port, {}};
  tuvo_conn *conn = nullptr;
  int rc = tuvo_conn_create(factory, &peer, &kDesc, &conn);
  if (rc < 0) return rc;
  qov_rpc_msg *m = qov_rpc_alloc_output_msg(uint32_t(msg.size()));
  if (!m) {
    tuvo_conn_unref(conn);
    return -ENOMEM;
  }
  memcpy(m->buf, msg.data(), msg.size());
  waiter w;
  m->priv = &w;
  m->complete = on_complete;
  // The message's timeout field is 16 bits, so longer timeouts are capped at 65535 ms.
  m->timeout = uint16_t(timeout_ms < 65535 ? timeout_ms : 65535);
  tuvo_conn_send_call(conn, m);
  {
    std::unique_lock<std::mutex> lk(w.mu);
    w.cv.wait(lk, [&] { return w.done; });
  }
  // Reply bytes are gathered only for a call without error that has a reply; otherwise the reply
  // stays empty.
  out->error = m->error;
  out->reply.clear();
  if (m->error == 0 && m->reply) {
    qov_rpc_msg *r = m->reply;
    out->reply.resize(r->size);
    // The reply may be split into chunks. Each chunk is clamped to the remaining size, and a
    // zero-length chunk stops the copy, leaving the rest zero.
    for (uint32_t off = 0; off < r->size;) {
      uint32_t n = 0;
      const void *p = qov_rpc_msg_chunk(r, off, &n);
      if (n == 0) break;
      n = std::min(n, r->size - off);
      memcpy(out->reply.data() + off, p, n);
      off += n;
    }
  }
  qov_free_msg(m);
  tuvo_conn_unref(conn);
  return 0;
}

// A transport error gives an error object with its text; otherwise the reply is decoded as for
// `req_type`.
std::string ds_call_outcome_json(uint32_t req_type, const ds_call_outcome &o) {
  if (o.error) {
    json_object *j = json_object_new_object();
    json_object_object_add(j, "error", u64(o.error));
    json_object_object_add(j, "text", json_object_new_string(qov_strerror(o.error)));
    return to_line(j);
  }
  return ds_call_decode(req_type, o.reply.data(), uint32_t(o.reply.size()));
}
