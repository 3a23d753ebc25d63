// Service records: key rules, the JSON value both ways, reply items.
#include "discovery/discov_svc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "discovery/kvstore_msg.h"
#include "qov_io/alloc.h"
#include "qov_rpc/rpc.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

// A reply with one item {key, value, gen, flags}.
qov_rpc_msg *one_item(const std::string &key, const std::string &value, uint64_t gen = 9, uint32_t flags = 0) {
  // The size of the one item counts its header plus the key and value bytes, which follow that
  // header.
  uint32_t isz = KVSTORE_ITEM_HDR_SIZE + uint32_t(key.size() + value.size());
  // The buffer is zero-filled and sized for the store header and one item header; the key and then
  // the value are appended after it.
  std::vector<uint8_t> b(KVSTORE_HDR_SIZE + KVSTORE_ITEM_HDR_SIZE, 0);
  uint8_t *it = &b[KVSTORE_HDR_SIZE];
  uint32_t ks = uint32_t(key.size()), vs = uint32_t(value.size());
  memcpy(it + KVITEM_OFF_GEN, &gen, 8);
  memcpy(it + KVITEM_OFF_FLAGS, &flags, 4);
  memcpy(it + KVITEM_OFF_SIZE, &isz, 4);
  memcpy(it + KVITEM_OFF_KEY_SIZE, &ks, 4);
  // The value offset equals the key size, so the value is read right after the key's bytes.
  memcpy(it + KVITEM_OFF_VALUE_OFF, &ks, 4);
  memcpy(it + KVITEM_OFF_VALUE_SIZE, &vs, 4);
  // The store header's item-byte count holds this single item's full size, which is what lets a
  // reader find exactly one item.
  memcpy(&b[KVSTORE_OFF_ITEM_BYTES], &isz, 4);
  b.insert(b.end(), key.begin(), key.end());
  b.insert(b.end(), value.begin(), value.end());
  // The message is allocated at the final size and filled by one copy of the built bytes.
  qov_rpc_msg *m = qov_rpc_alloc_input_msg(uint32_t(b.size()));
  memcpy(m->buf, b.data(), b.size());
  return m;
}

}  // namespace

TEST(DiscovSvc, KeyRules) {
  struct {
    const char *key;
    bool ok;
  } cases[] = {
      {"tuvo/ds", true}, {"0", true},     {"aZ9_-@.x", true}, {"-x", true},   {"", false},
      {"/a", false},     {"a/", false},   {"a//b", false},    {"a b", false}, {"a:b", false},
  };
  // A leading '-' and the characters '_', '@' and '.' pass, while an empty key, a leading,
  // trailing or doubled slash, a space or a colon is refused.
  for (const auto &c : cases) EXPECT_EQ(kvstore_key_is_valid_key(c.key), c.ok) << c.key;
  EXPECT_FALSE(kvstore_key_is_valid_key(nullptr));
  EXPECT_TRUE(discov_is_valid_address("10.1.2.3"));
  EXPECT_FALSE(discov_is_valid_address("10.1.2.3:80"));
  EXPECT_FALSE(discov_is_valid_address("host"));
  // The host id 0xa1 is written as 16 zero-padded hex digits, placed under the prefix and the
  // namespace.
  char *k = dsc_make_svc_key("tuvo/ds", "00000000000000a1");
  EXPECT_STREQ(k, "/discov/services/tuvo/ds/00000000000000a1");
  qov_free(k);
  // With no namespace, the id comes straight after the prefix.
  k = dsc_make_svc_key(nullptr, "x");
  EXPECT_STREQ(k, "/discov/services/x");
  qov_free(k);
  struct {
    const char *key, *last;
  } names[] = {{"/discov/services/tuvo/ds/h1", "h1"}, {"plain", "plain"}, {"a/", ""}, {"", ""}};
  for (const auto &c : names) {
    const char *out;
    size_t n;
    // The last name is the text after the final slash, so a trailing slash gives an empty name and
    // a key with no slash gives the whole key.
    kvstore_key_get_last_name(c.key, strlen(c.key), &out, &n);
    EXPECT_EQ(std::string(out, n), c.last) << c.key;
  }
}

TEST(DiscovSvc, JsonRoundTripAndRefusals) {
  discov_svc s;
  discov_svc_init(&s);
  s.name = qov_strdup("mds");
  s.host_id = 0xa1;
  s.addr = qov_strdup("10.0.0.1");
  s.port = 4000;
  char *json = dsc_make_svc_value(&s);
  // Empty tags come out as [], and the host id comes out as a zero-padded hex string, not a
  // number.
  EXPECT_STREQ(json, R"({"name":"mds","host_id":"00000000000000a1","tags":[],"addr":"10.0.0.1","port":4000})");
  discov_svc back;
  discov_svc_init(&back);
  ASSERT_EQ(dsc_convert_json_str_to_svc(json, strlen(json), &back), 0);
  EXPECT_EQ(back.tag_count, 0u);
  EXPECT_EQ(back.host_id, 0xa1u);
  discov_svc_fini(&back);
  qov_free(json);
  discov_svc_fini(&s);

  // Host ids parse as hex with or without 0x, and unknown members are ignored. The port keeps its
  // low 16 bits, so 70000 - 65536 = 4464.
  struct {
    const char *what, *json;
    int rc;
    uint16_t port;
  } cases[] = {
      {"tags and an extra member",
       R"({"name":"n","host_id":"0xA1","tags":["a","b"],"addr":"1.2.3.4","port":1,"x":2})", 0, 1},
      {"port keeps its low 16 bits", R"({"name":"n","host_id":"a1","tags":[],"addr":"","port":70000})", 0, 4464},
      {"not JSON", R"({"name":)", -EINVAL, 0},
      {"trailing bytes", R"({"name":"n","host_id":"1","tags":[],"addr":"","port":1}x)", -EINVAL, 0},
      {"not an object", R"([1])", -EINVAL, 0},
      {"name not a string", R"({"name":1,"host_id":"1","tags":[],"addr":"","port":1})", -EINVAL, 0},
      {"bad host id", R"({"name":"n","host_id":"zz","tags":[],"addr":"","port":1})", -EINVAL, 0},
      {"tag not a string", R"({"name":"n","host_id":"1","tags":[1],"addr":"","port":1})", -EINVAL, 0},
      {"no addr", R"({"name":"n","host_id":"1","tags":[],"port":1})", -EINVAL, 0},
      {"port not an integer", R"({"name":"n","host_id":"1","tags":[],"addr":"","port":"1"})", -EINVAL, 0},
  };
  for (const auto &c : cases) {
    discov_svc r;
    discov_svc_init(&r);
    EXPECT_EQ(dsc_convert_json_str_to_svc(c.json, strlen(c.json), &r), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(r.port, c.port) << c.what;
    } else {
      // A refused value leaves the record with a null name instead of partly filled.
      EXPECT_EQ(r.name, nullptr) << c.what << ": emptied";
    }
    discov_svc_fini(&r);
  }
}

TEST(DiscovSvc, ReplyItems) {
  std::string v = R"({"name":"n","host_id":"1","tags":[],"addr":"a","port":1})";
  // The instance id is the key after "/discov/services/<ns>/", so "tuvo/ds/h1" with namespace tuvo
  // gives "ds/h1". Key or namespace mismatches and an empty value give -EPROTO, and an unparsable
  // value gives -EINVAL.
  struct {
    const char *what;
    std::string key, value;
    const char *ns;
    int rc;
    const char *id;
  } cases[] = {
      {"child namespace record", "/discov/services/tuvo/ds/h1", v, "tuvo", 0, "ds/h1"},
      {"no namespace", "/discov/services/x", v, nullptr, 0, "x"},
      {"key equals the prefix", "/discov/services/tuvo/", v, "tuvo", -EPROTO, nullptr},
      {"key of another namespace", "/discov/services/other/x", v, "tuvo", -EPROTO, nullptr},
      {"empty value", "/discov/services/tuvo/x", "", "tuvo", -EPROTO, nullptr},
      {"bad value", "/discov/services/tuvo/x", "{", "tuvo", -EINVAL, nullptr},
  };
  for (const auto &c : cases) {
    // Each item is built at generation 9 with the deleted flag, so a successful conversion must
    // carry both.
    qov_rpc_msg *m = one_item(c.key, c.value, 9, KVITEM_F_DELETED);
    discov_svc s;
    discov_svc_init(&s);
    EXPECT_EQ(dsc_convert_msg_item_to_svc(kvstore_msg_get_first_item(m), c.ns, &s), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_STREQ(s.instance_id, c.id) << c.what;
      EXPECT_EQ(s.generation, 9u);
      EXPECT_TRUE(s.deleted);
    } else {
      EXPECT_EQ(s.name, nullptr) << c.what;
    }
    discov_svc_fini(&s);
    qov_free_msg(m);
  }
}

TEST(DiscovSvc, HostIdFile) {
  QovTmpDir dir;
  struct {
    const char *text;
    int rc;
    uint64_t id;
  } cases[] = {{"00000000000000a1\n", 0, 0xa1}, {"  0xFF", 0, 0xff}, {"zz", -EINVAL, 0}, {"", -EINVAL, 0}};
  for (const auto &c : cases) {
    std::string p = dir.path("host_id");
    // Each case overwrites the same file; "e" opens it with close-on-exec.
    FILE *f = fopen(p.c_str(), "we");
    fputs(c.text, f);
    fclose(f);
    // The id is reset on each pass so that a stale value from the last case cannot satisfy the
    // check.
    uint64_t id = 0;
    EXPECT_EQ(load_current_host_id(p.c_str(), &id), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(id, c.id);
    }
  }
  uint64_t id;
  // A file that does not exist gives -ENOENT, not -EINVAL.
  EXPECT_EQ(load_current_host_id(dir.path("none").c_str(), &id), -ENOENT);
}
