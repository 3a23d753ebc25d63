// Service records and keys; see discov_svc.h.
#include "discovery/discov_svc.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "discovery/kvstore_msg.h"
#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/netaddr.h"

namespace {

// Characters allowed inside one key part; the caller handles '/' as the separator.
bool key_char_ok(char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '_' || c == '-' ||
         c == '@' || c == '.';
}

// Copies n bytes into a NUL-terminated buffer, for key bytes from reply items, which carry a
// length rather than a terminator.
char *dup_n(const char *s, size_t n) {
  char *d = static_cast<char *>(qov_malloc(n + 1));
  memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

// json-c constructors return null only when allocation fails, which is fatal here rather than
// reported.
json_object *must(json_object *o) {
  if (!o) qov_fatal("allocation failed");
  return o;
}

// Logs the specific reason, then the raw text, and empties the record so the caller gets it back
// as it was on entry.
int bad_value(const char *json, size_t len, const char *why, discov_svc *s) {
  qov_log(QOV_LOG_ERROR, "%s", why);
  qov_log(QOV_LOG_ERROR, "Cannot parse JSON \"%.*s\"", int(len), json);
  discov_svc_fini(s);
  return -EINVAL;
}

}  // namespace

void discov_svc_init(discov_svc *s) { memset(s, 0, sizeof(*s)); }

void discov_svc_fini(discov_svc *s) {
  qov_free(s->name);
  qov_free(s->instance_id);
  for (uint32_t i = 0; i < s->tag_count; i++) qov_free(s->tags[i]);
  qov_free(s->tags);
  qov_free(s->addr);
  discov_svc_init(s);
}

// part_empty is true at the start and after each '/', so a leading '/', "a//b" and a trailing '/'
// are all rejected. "a/b.c" passes, and "a b" fails on the space.
bool kvstore_key_is_valid_key(const char *t) {
  if (!t || !*t) return false;
  bool part_empty = true;
  for (; *t; t++) {
    if (*t == '/') {
      if (part_empty) return false;
      part_empty = true;
    } else if (key_char_ok(*t)) {
      part_empty = false;
    } else {
      return false;
    }
  }
  return !part_empty;
}

bool discov_is_valid_instance_id(const char *t) { return kvstore_key_is_valid_key(t); }

// Requires the parsed port to stay 0, so text whose parse yields a nonzero port is rejected.
bool discov_is_valid_address(const char *t) {
  qov_netaddr a{};
  return t && qov_parse_netaddr(t, 0, &a) == 0 && a.port == 0;
}

// In ASCII, '0' (0x30) to '{' (0x7B) covers digits, '@', upper case, '_' and lower case, but not
// '-' (0x2D) or '.' (0x2E).
const char *kvstore_key_name_range_begin(void) { return "0"; }
const char *kvstore_key_name_range_end(void) { return "{"; }

// Scans back from len. "a/b/c" with len 5 gives "c" of length 1, and a key ending in '/' gives an
// empty name.
void kvstore_key_get_last_name(const char *key, size_t len, const char **out, size_t *out_len) {
  size_t i = len;
  while (i > 0 && key[i - 1] != '/') i--;
  *out = key + i;
  *out_len = len - i;
}

// Neither part is validated here. ns "a" and id "x" give "/discov/services/a/x".
char *dsc_make_svc_key(const char *ns, const char *instance_id) {
  std::string k = DISCOV_KEY_ROOT;
  if (ns) k += std::string(ns) + "/";
  k += instance_id;
  return qov_strdup(k.c_str());
}

char *dsc_convert_svc_to_json_str(const discov_svc *s) {
  // Sixteen hex digits plus the terminator, so host_id 0x2a is written as "000000000000002a".
  char host[17];
  snprintf(host, sizeof(host), "%016lx", (unsigned long)s->host_id);
  json_object *o = must(json_object_new_object());
  json_object *tags = must(json_object_new_array());
  for (uint32_t i = 0; i < s->tag_count; i++) json_object_array_add(tags, must(json_object_new_string(s->tags[i])));
  // Members are added in the order the header documents; a null name or addr is written as an
  // empty string.
  json_object_object_add(o, "name", must(json_object_new_string(s->name ? s->name : "")));
  json_object_object_add(o, "host_id", must(json_object_new_string(host)));
  // The object takes ownership of the tags array, so the single json_object_put below frees the
  // whole tree.
  json_object_object_add(o, "tags", tags);
  json_object_object_add(o, "addr", must(json_object_new_string(s->addr ? s->addr : "")));
  json_object_object_add(o, "port", must(json_object_new_int(s->port)));
  // The text belongs to o, so it is copied before o is released.
  char *out = qov_strdup(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN));
  json_object_put(o);
  return out;
}

char *dsc_make_svc_value(const discov_svc *s) { return dsc_convert_svc_to_json_str(s); }

int dsc_convert_json_str_to_svc(const char *json, size_t len, discov_svc *s) {
  json_tokener *tok = json_tokener_new();
  if (!tok) qov_fatal("allocation failed");
  json_object *o = json_tokener_parse_ex(tok, json, int(len));
  json_tokener_error jerr = json_tokener_get_error(tok);
  // strchr also matches the terminator, which is why the explicit check is needed to count an
  // embedded NUL byte as unexpected.
  if (o && jerr == json_tokener_success) {
    // Exactly one value: only white space may follow it.
    for (size_t i = json_tokener_get_parse_end(tok); i < len; i++)
      if (!strchr(" \t\r\n", json[i]) || json[i] == '\0') jerr = json_tokener_error_parse_unexpected;
  }
  json_tokener_free(tok);
  if (!o || jerr != json_tokener_success) {
    // When a value parsed but trailing text followed, the tokener's status is still success, so
    // the unexpected-token message is used instead.
    qov_log(QOV_LOG_ERROR, "Cannot parse JSON \"%.*s\": %s", int(len), json,
            json_tokener_error_desc(o ? json_tokener_error_parse_unexpected : jerr));
    json_object_put(o);
    return -EINVAL;
  }
  const char *why = nullptr;
  json_object *v = nullptr;
  if (!json_object_is_type(o, json_type_object)) {
    why = "JSON must be an object";
  } else if (!json_object_object_get_ex(o, "name", &v) || !json_object_is_type(v, json_type_string)) {
    why = "name must be a string";
  } else {
    // Fields are filled as they are checked, and on a later failure bad_value frees whatever was
    // already copied.
    s->name = qov_strdup(json_object_get_string(v));
    if (!json_object_object_get_ex(o, "host_id", &v) || !json_object_is_type(v, json_type_string)) {
      why = "host_id must be a string";
    } else {
      unsigned long id = 0;
      // Reads hex as the encoder writes it. sscanf stops at the first non-hex character, so
      // "2axyz" reads as 42.
      if (sscanf(json_object_get_string(v), "%lx", &id) != 1) why = "Invalid host_id";
      s->host_id = id;
    }
  }
  if (!why) {
    if (!json_object_object_get_ex(o, "tags", &v) || !json_object_is_type(v, json_type_array)) {
      why = "tags must be an array";
    } else {
      size_t n = json_object_array_length(v);
      // All tags are checked before any is copied. An empty array leaves tags null and tag_count
      // 0.
      for (size_t i = 0; i < n && !why; i++)
        if (!json_object_is_type(json_object_array_get_idx(v, i), json_type_string)) why = "Tags must be strings";
      if (!why && n) {
        s->tags = static_cast<char **>(qov_calloc(n, sizeof(char *)));
        for (size_t i = 0; i < n; i++)
          s->tags[s->tag_count++] = qov_strdup(json_object_get_string(json_object_array_get_idx(v, i)));
      }
    }
  }
  if (!why) {
    if (!json_object_object_get_ex(o, "addr", &v) || !json_object_is_type(v, json_type_string))
      why = "addr must be a string";
    else
      s->addr = qov_strdup(json_object_get_string(v));
  }
  if (!why) {
    if (!json_object_object_get_ex(o, "port", &v) || !json_object_is_type(v, json_type_int))
      why = "port must be an integer";
    else
      s->port = uint16_t(json_object_get_int64(v));
  }
  json_object_put(o);
  return why ? bad_value(json, len, why, s) : 0;
}

int dsc_convert_msg_item_to_svc(const qov_mds_kvstore_msg_item *item, const char *ns, discov_svc *s) {
  uint32_t ks = 0, vs = 0;
  const char *key = kvstore_msg_get_key(item, &ks);
  const char *val = kvstore_msg_get_value(item, &vs);
  if (ks == 0 || vs == 0) return -EPROTO;
  int rc = dsc_convert_json_str_to_svc(val, vs, s);
  if (rc < 0) {
    // The reason is logged already; which record it is, only here.
    qov_log(QOV_LOG_ERROR, "Invalid service record key=%.*s", int(ks), key);
    return rc;
  }
  std::string prefix = DISCOV_KEY_ROOT;
  if (ns) prefix += std::string(ns) + "/";
  // The key must be longer than the prefix, so the instance id is non-empty. With ns "a" the
  // prefix is "/discov/services/a/" (19 bytes), and key "/discov/services/a/x" yields id "x",
  // while "/discov/services/a/b/x" yields "b/x".
  if (ks <= prefix.size() || memcmp(key, prefix.data(), prefix.size()) != 0) {
    discov_svc_fini(s);
    return -EPROTO;
  }
  s->instance_id = dup_n(key + prefix.size(), ks - prefix.size());
  s->generation = kvstore_msg_item_gen(item);
  // The flag bit becomes true or false when assigned to the bool.
  s->deleted = kvstore_msg_item_flags(item) & KVITEM_F_DELETED;
  return 0;
}

int load_current_host_id(const char *path, uint64_t *id) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before fprintf, which may overwrite it.
    int e = errno;
    fprintf(stderr, "Cannot open %s: %s (errno %d)\n", path, strerror(e), e);
    return -e;
  }
  FILE *f = fdopen(fd, "r");
  if (!f) {
    int e = errno;
    // fdopen failed, so no FILE took the descriptor and it is closed here; on success fclose
    // closes it instead.
    close(fd);
    return -e;
  }
  unsigned long v = 0;
  // Reads hex, so "2a\n" gives 42. Leading white space is skipped and anything after the number is
  // ignored.
  int n = fscanf(f, "%lx", &v);
  fclose(f);
  if (n != 1) {
    fprintf(stderr, "Unexpected data in %s\n", path);
    return -EINVAL;
  }
  *id = v;
  return 0;
}
