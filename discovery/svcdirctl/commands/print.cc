// Output of find and watch: the table and the JSON array.
//
// Table: "# ID\tNAME\tHOST\tADDR\tTAGS", then one line a record:
//   id \t name \t %016lx host \t addr[:port] [\t tag,tag...]
// with the port only when not 0 and the tags sorted in byte order. The
// change lines of watch put "DELETED\t" or "UPDATED\t" before a record
// line, under "# DIFF\t" and the same column names. Texts from the store
// are shown escaped, so that no record can fake a column, a line or a tag:
// "\n", "\t", "\r", "\\" and "\xNN" for other control bytes, and in tags
// also "\x2c" for the comma that separates them.
//
// JSON (find --json): json-c's pretty form of an array of objects with, in
// order, "id", "name", "host" (%016lx), "addr", "port" (only when not 0),
// "tags" (record order, only when there are tags), "generation" (%016lx).
#include <errno.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "discovery/discov.h"
#include "discovery/svcdirctl/svcdirctl.h"

namespace {

#define COLUMNS "ID\tNAME\tHOST\tADDR\tTAGS"

// `s` as the table shows it (see above).
std::string shown(const char *s, bool tag = false) {
  std::string out;
  for (; s && *s; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f || (tag && c == ',')) {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string hex16(uint64_t v) {
  char b[17];
  snprintf(b, sizeof(b), "%016" PRIx64, v);
  return b;
}

// Adds `v` under `key`; false when json-c ran out of memory (v is freed).
bool add(json_object *o, const char *key, json_object *v) {
  if (!v) return false;
  if (json_object_object_add(o, key, v) == 0) return true;
  json_object_put(v);
  return false;
}

json_object *record_to_json(const discov_svc *s) {
  json_object *o = json_object_new_object();
  if (!o) return nullptr;
  bool ok = add(o, "id", json_object_new_string(s->instance_id)) && add(o, "name", json_object_new_string(s->name)) &&
            add(o, "host", json_object_new_string(hex16(s->host_id).c_str())) &&
            add(o, "addr", json_object_new_string(s->addr ? s->addr : ""));
  if (ok && s->port) ok = add(o, "port", json_object_new_int(s->port));
  if (ok && s->tag_count) {
    json_object *tags = json_object_new_array();
    ok = add(o, "tags", tags);
    for (uint32_t i = 0; ok && i < s->tag_count; i++) {
      json_object *t = json_object_new_string(s->tags[i]);
      ok = t && json_object_array_add(tags, t) == 0;
      if (!ok) json_object_put(t);
    }
  }
  if (ok) ok = add(o, "generation", json_object_new_string(hex16(s->generation).c_str()));
  if (!ok) {
    json_object_put(o);
    return nullptr;
  }
  return o;
}

}  // namespace

void svcdirctl_print_header(bool diff) { fputs(diff ? "# DIFF\t" COLUMNS "\n" : "# " COLUMNS "\n", stdout); }

void svcdirctl_print_record(const discov_svc *s, const char *prefix) {
  printf("%s%s\t%s\t%016" PRIx64 "\t%s", prefix ? prefix : "", shown(s->instance_id).c_str(), shown(s->name).c_str(),
         s->host_id, shown(s->addr).c_str());
  if (s->port) printf(":%d", s->port);
  std::vector<std::string> tags(s->tags, s->tags + s->tag_count);
  std::sort(tags.begin(), tags.end());
  for (size_t i = 0; i < tags.size(); i++) printf("%s%s", i ? "," : "\t", shown(tags[i].c_str(), true).c_str());
  putchar('\n');
}

std::vector<const discov_svc *> svcdirctl_sorted(const discov_svc_map *m) {
  std::vector<const discov_svc *> v;
  for (uint32_t i = 0; i < m->count; i++) v.push_back(&m->records[i]);
  std::sort(v.begin(), v.end(),
            [](const discov_svc *a, const discov_svc *b) { return strcmp(a->instance_id, b->instance_id) < 0; });
  return v;
}

void svcdirctl_print_table(const discov_svc_map *m) {
  svcdirctl_print_header(false);
  for (const discov_svc *s : svcdirctl_sorted(m)) svcdirctl_print_record(s, nullptr);
  fflush(stdout);
}

int svcdirctl_print_json(const std::vector<const discov_svc *> &recs) {
  json_object *arr = json_object_new_array();
  bool ok = arr != nullptr;
  for (size_t i = 0; ok && i < recs.size(); i++) {
    json_object *o = record_to_json(recs[i]);
    ok = o && json_object_array_add(arr, o) == 0;
    if (!ok) json_object_put(o);
  }
  const char *text = ok ? json_object_to_json_string_ext(arr, JSON_C_TO_STRING_PRETTY) : nullptr;
  if (text) printf("%s\n", text);
  json_object_put(arr);
  if (!text) {
    svcdirctl_fail("Cannot convert to JSON", -ENOMEM);
    return -ENOMEM;
  }
  return 0;
}
