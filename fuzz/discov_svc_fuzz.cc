// Service records (discovery/discov_svc.h): a record's JSON value read as
// discovery reads every value it finds (dsc_convert_json_str_to_svc), and
// the key and address checks on the same bytes as text.
//
// Checks: a value is either refused with -EINVAL and an empty record, or
// read into a record whose own encoding (dsc_make_svc_value) reads back to
// the same record.
//
// Links: tuvo_discovery
#include <errno.h>

#include "discovery/discov_svc.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "qov_io/alloc.h"

namespace {

bool same_str(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") == 0; }

bool same_record(const discov_svc &a, const discov_svc &b) {
  if (!same_str(a.name, b.name) || !same_str(a.addr, b.addr) || a.host_id != b.host_id || a.port != b.port ||
      a.tag_count != b.tag_count)
    return false;
  for (uint32_t i = 0; i < a.tag_count; i++)
    if (!same_str(a.tags[i], b.tags[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *json = reinterpret_cast<const char *>(data);
  discov_svc s;
  discov_svc_init(&s);
  int rc = dsc_convert_json_str_to_svc(json, size, &s);
  FUZZ_CHECK(rc == 0 || rc == -EINVAL, "conversion returned %d", rc);
  if (rc < 0) {
    FUZZ_CHECK(!s.name && !s.addr && !s.tags && !s.tag_count, "a refused value leaves a record behind");
  } else {
    char *again = dsc_make_svc_value(&s);
    discov_svc t;
    discov_svc_init(&t);
    FUZZ_CHECK(dsc_convert_json_str_to_svc(again, strlen(again), &t) == 0, "own encoding refused: %s", again);
    FUZZ_CHECK(same_record(s, t), "record changes through its encoding: %s", again);
    discov_svc_fini(&t);
    qov_free(again);
  }
  discov_svc_fini(&s);

  // The same bytes as a key, an instance id and an address.
  std::string text(json, size);
  text = text.substr(0, text.find('\0'));
  bool valid = kvstore_key_is_valid_key(text.c_str());
  FUZZ_CHECK(valid == discov_is_valid_instance_id(text.c_str()), "key and instance id rules differ");
  if (valid) FUZZ_CHECK(text.front() != '/' && text.back() != '/' && text.find("//") == std::string::npos,
                        "a key with an empty part passed");
  (void)discov_is_valid_address(text.c_str());
  const char *last = nullptr;
  size_t last_len = 0;
  kvstore_key_get_last_name(text.c_str(), text.size(), &last, &last_len);
  FUZZ_CHECK(last >= text.c_str() && last + last_len == text.c_str() + text.size(), "last name outside the key");
  return 0;
}

// Values as discovery writes them, and the forms other writers use.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  discov_svc s;
  discov_svc_init(&s);
  const char *tags[] = {"fsname:share1", "fsid:00000000000000ab"};
  s.name = const_cast<char *>("tuvo-mds");
  s.addr = const_cast<char *>("198.18.0.2");
  s.port = 4100;
  s.host_id = 0x51;
  s.tags = const_cast<char **>(tags);
  s.tag_count = 2;
  char *v = dsc_make_svc_value(&s);
  out->push_back({"mds", v});
  qov_free(v);
  out->push_back({"no-tags", R"({"name":"tuvo-ds","host_id":"00000000000000a1","tags":[],"addr":"198.18.0.3","port":30720})"});
  out->push_back({"spaced", " {\"port\": 1, \"addr\": \"127.0.0.1\", \"tags\": [\"a\"], \"host_id\": \"ff\", \"name\": \"x\"}\n"});
  out->push_back({"key", "tuvo/mds/share_1-a@b.c"});
}
