// The metadata request writers and reply handlers against the scripted
// metadata server: every request byte for byte, and replies of every
// length and content the handlers must take or refuse.
#include "client/tuvo_mds_client_ops.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/testing/client_test_env.h"
#include "qov_io/crc.h"
#include "platform/qov_io/testing/qov_test_log.h"

namespace {

// Call options without credentials: a request sent with them carries an all-zero credentials
// record, as the last check of RequestsByteForByte shows.
const mds_call_opts kOpts = {15000, nullptr, nullptr};

class OpsTest : public MdsEnvTest {
 protected:
  void SetUp() override {
    fake_opts_.register_clients = false;  // every request goes out once, flags 0
    MdsEnvTest::SetUp();
    // A fatal failure in the base setup ends the fixture here, so no client is made after it.
    if (HasFatalFailure()) return;
    c_ = NewClient();
    // Credentials with two groups: every request in RequestsByteForByte must carry this whole
    // record in its header, compared with memcmp.
    creds_.uid = 1000;
    creds_.gid = 100;
    creds_.ngroups = 2;
    creds_.groups[0] = 5;
    creds_.groups[1] = 6;
    opts_ = {15000, nullptr, &creds_};
  }

  tuvo_mds_client *c_ = nullptr;
  wire_credentials creds_{};
  mds_call_opts opts_{};
};

// The fake's handle of "x" of the given type, with only the inode replaced, so a test picks the
// inode and the fake supplies every other byte.
mds_fh fh_of(uint64_t ino, uint8_t type = MDS_TYPE_DIR) {
  mds_fh fh = FakeMds::HandleOf("x", type);
  fh.ino = ino;
  return fh;
}

// A set-attributes block whose mask selects the mode alone; every other field stays zero.
mds_wire_set_attrs set_mode(uint32_t mode) {
  mds_wire_set_attrs s{};
  s.mask = MDS_SET_MODE;
  s.mode = mode;
  return s;
}

// A field of a request: `len` bytes at `off` equal to `want`.
struct field {
  size_t off;
  // The exact bytes expected; their count is the field's length.
  std::vector<uint8_t> want;
};

// The raw object bytes of `v`, copied with memcpy, so padding inside a struct is compared too and
// numbers are in host byte order.
template <typename T>
field at(size_t off, const T &v) {
  std::vector<uint8_t> b(sizeof(T));
  memcpy(b.data(), &v, sizeof(T));
  return {off, b};
}

// The string with its trailing NUL, so a match also proves that the terminator was sent.
field text(size_t off, const std::string &s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  return {off, b};
}

}  // namespace

TEST_F(OpsTest, RequestsByteForByte) {
  const mds_fh d = fh_of(0x1111), f = fh_of(0x2222, MDS_TYPE_REG);
  const mds_wire_set_attrs sa = set_mode(0750);
  mds_fh out;
  mds_wire_attrs attrs;
  uint64_t size;
  char buf[64];
  mds_vdisk_map *map = nullptr;
  mds_fs_info_reply info;
  // Two 16-byte reports; the report case expects them back to back at 144 and 160.
  const mds_vdisk_report reports[2] = {{1, 2, 0x33}, {1, 5, 0x44}};
  auto names = [](const char *, void *) { return true; };
  auto entries = [](const char *, const mds_fh *, const mds_wire_attrs *, uint64_t, void *) { return true; };
  uint8_t eof;
  uint64_t guard = 1234;
  uint32_t test_crc = 0;
  {
    // The first byte is MDS_TEST_NOOP and the rest is zero-filled. The test case expects the CRC
    // of this span at offset 144 of the test request.
    uint8_t span[MDS_TEST_CRC_LEN] = {MDS_TEST_NOOP};
    test_crc = qov_crc32(0, span, sizeof(span));
  }
  // Each case names a request type, its expected total size, the call that sends it, and the
  // fields to check. Sizes are the fixed part plus each string with its NUL. For example, symlink
  // is 288 + 3 ("sl") + 7 ("target") = 298, written 290 + 2 + 6; names follow one another with no
  // gap.
  struct {
    const char *what;
    uint32_t type;
    size_t size;
    std::function<int()> call;
    std::vector<field> fields;
  } cases[] = {
      {"noop", MDS_NOOP_REQ, 136, [&] { return mds_client_noop(c_, &opts_); }, {}},
      {"lookup", MDS_LOOKUP_REQ, 169 + 4,
       [&] { return mds_client_lookup(c_, &d, "a/bc", &out, nullptr, nullptr, &opts_); },
       {at(136, d), text(168, "a/bc")}},
      {"readdir", MDS_READDIR_REQ, 184,
       [&] { return mds_client_readdir(c_, &d, 77, entries, nullptr, &eof, nullptr, &opts_); },
       {at(136, d), at(168, uint64_t(77)), at(176, uint64_t(263168))}},
      {"readlink", MDS_READ_LINK_REQ, 168,
       [&] { return mds_client_readlink(c_, &f, buf, sizeof(buf), nullptr, &opts_); }, {at(136, f)}},
      {"get attributes", MDS_GET_ATTR_REQ, 168, [&] { return mds_client_get_attrs(c_, &f, &attrs, &opts_); },
       {at(136, f)}},
      {"set attributes with a guard", MDS_SET_ATTR_REQ, 304,
       [&] { return mds_client_set_attrs(c_, &f, &sa, &guard, nullptr, &opts_); },
       {at(136, f), at(168, sa), at(288, guard), at(296, uint64_t(0))}},
      {"set attributes without a guard", MDS_SET_ATTR_REQ, 304,
       [&] { return mds_client_set_attrs(c_, &f, &sa, nullptr, nullptr, &opts_); },
       {at(288, uint64_t(0)), at(296, uint64_t(0))}},
      {"create", MDS_CREATE_REQ, 305 + 3,
       [&] {
         // The create mode goes in a 32-bit field at 136, ahead of the directory handle at 272,
         // unlike the other writers, which start with the handle.
         return mds_client_create_file(c_, &d, "new", MDS_CREATE_GUARDED, &sa, 0x99, &out, nullptr, nullptr,
                                       nullptr, &opts_);
       },
       {at(136, uint32_t(2)), at(140, uint32_t(0)), at(144, sa), at(264, uint64_t(0x99)), at(272, d),
        text(304, "new")}},
      {"mkdir", MDS_MKDIR_REQ, 297 + 3,
       [&] { return mds_client_mkdir(c_, &d, "dir", &sa, 0x98, &out, nullptr, nullptr, &opts_); },
       {at(136, d), at(168, sa), at(288, uint64_t(0x98)), text(296, "dir")}},
      {"link", MDS_LINK_REQ, 201 + 4, [&] { return mds_client_link(c_, &f, &d, "link", nullptr, nullptr, &opts_); },
       {at(136, f), at(168, d), text(200, "link")}},
      {"symlink", MDS_SYMLINK_REQ, 290 + 2 + 6,
       [&] { return mds_client_symlink(c_, &d, "sl", "target", &sa, &out, nullptr, nullptr, &opts_); },
       {at(136, d), at(168, sa), text(288, "sl"), text(291, "target")}},
      {"rename", MDS_RENAME_REQ, 202 + 3 + 4,
       [&] { return mds_client_rename(c_, &d, "old", &f, "newn", nullptr, nullptr, &opts_); },
       {at(136, d), at(168, f), text(200, "old"), text(204, "newn")}},
      {"remove", MDS_REMOVE_REQ, 169 + 4, [&] { return mds_client_remove(c_, &d, "gone", nullptr, &opts_); },
       {at(136, d), text(168, "gone")}},
      {"file-system information", MDS_GET_FS_INFO_REQ, 136, [&] { return mds_client_get_fs_info(c_, &info, &opts_); },
       {}},
      {"vDisk map", MDS_GET_VDISK_MAP_REQ, 136,
       [&] {
         // The map is freed at once so the loop does not leak it; this case checks only the
         // request.
         int rc = mds_client_get_vdisk_map(c_, &map, &opts_);
         mds_client_free_vdisk_map(map);
         return rc;
       },
       {}},
      {"report two vDisks", MDS_REPORT_VDISK_REQ, 176, [&] { return mds_client_report_vdisk(c_, reports, 2, &opts_); },
       {at(136, uint32_t(2)), at(140, uint32_t(0)), at(144, reports[0]), at(160, reports[1])}},
      {"list extended attributes", MDS_LIST_XATTRS_REQ, 176,
       [&] { return mds_client_list_xattrs(c_, &f, names, nullptr, &opts_); },
       {at(136, f), at(168, uint64_t(263168))}},
      {"get an extended attribute, 1-byte name: padded to the fixed part", MDS_GET_XATTR_REQ, 176,
       [&] { return mds_client_get_xattr(c_, &f, "n", buf, 40, &size, &opts_); },
       {at(136, f), at(168, uint32_t(72)), text(172, "n"), at(174, uint16_t(0))}},
      {"get an extended attribute, 5-byte name", MDS_GET_XATTR_REQ, 173 + 5,
       [&] {
         int rc = mds_client_get_xattr(c_, &f, "name5", buf, 0, &size, &opts_);
         // A zero capacity asks only for the size, which never fits, so -ERANGE is the expected
         // result and is turned into 0 for the loop's check.
         return rc == -ERANGE ? 0 : -1;  // a size query: the value does not fit
       },
       {at(168, uint32_t(32)), text(172, "name5")}},
      {"set an extended attribute, 3-byte name: the value at 180", MDS_SET_XATTR_REQ, 177 + 3 + 4,
       [&] { return mds_client_set_xattr(c_, &f, "abc", "VVVV", 4, MDS_SETXATTR_REPLACE, &opts_); },
       {at(136, f), at(168, uint16_t(2)), at(170, uint16_t(180)), at(172, uint32_t(4)), text(176, "abc"),
        {180, {'V', 'V', 'V', 'V'}}}},
      {"remove an extended attribute", MDS_RM_XATTR_REQ, 169 + 3,
       [&] { return mds_client_remove_xattr(c_, &f, "xyz", &opts_); }, {at(136, f), text(168, "xyz")}},
      {"test", MDS_TEST_REQ, 152, [&] { return mds_client_test(c_, MDS_TEST_NOOP, false, &opts_); },
       {at(136, uint32_t(1)), at(140, uint32_t(0)), at(144, test_crc)}},
  };
  // Each case runs against the fake's default answers, and Last(type) then returns the bytes of
  // the request just sent.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(k.call(), 0);
    fake_mds_bytes req = fake_->Last(k.type);
    ASSERT_EQ(req.size(), k.size);
    // The header fields below hold for every request: the length equals the bytes sent, flags are
    // 0 because clients are not registered, and the other values come from the test environment's
    // client.
    mds_req_hdr h = fake_mds_get<mds_req_hdr>(req, 0);
    EXPECT_EQ(h.length, k.size);
    EXPECT_EQ(h.type, k.type);
    EXPECT_EQ(h.cluster_version, 2u);
    EXPECT_EQ(h.zero, 0u);
    EXPECT_EQ(h.client_id, 0xc1u);
    EXPECT_EQ(h.epoch, 7u);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(memcmp(&h.creds, &creds_, sizeof(creds_)), 0);
    EXPECT_EQ(h.fs_id, 0xabu);
    // The bounds check keeps a too-short request from being read past its end before the bytes are
    // compared.
    for (const field &fl : k.fields) {
      ASSERT_LE(fl.off + fl.want.size(), req.size()) << "field at " << fl.off;
      EXPECT_EQ(std::vector<uint8_t>(req.begin() + long(fl.off), req.begin() + long(fl.off + fl.want.size())), fl.want)
          << "field at " << fl.off;
    }
  }
  // Without credentials the record is zeros.
  ASSERT_EQ(mds_client_noop(c_, &kOpts), 0);
  // A zero record to compare against, because kOpts sends no credentials.
  wire_credentials zero{};
  mds_req_hdr h = fake_mds_get<mds_req_hdr>(fake_->Last(MDS_NOOP_REQ), 0);
  EXPECT_EQ(memcmp(&h.creds, &zero, sizeof(zero)), 0);
}

TEST_F(OpsTest, OversizedRequestsAreRefusedBeforeSending) {
  mds_fh f = fh_of(5, MDS_TYPE_REG);
  // 245 is MDS_XATTR_PUBLIC_NAME_MAX, so 246 is one byte over it.
  std::string name245(245, 'n'), name246(246, 'n');
  std::vector<uint8_t> value(MDS_MAX_MSG_SIZE, 'v');
  struct {
    const char *what;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"an attribute name of 246 bytes",
       [&] { return mds_client_set_xattr(c_, &f, name246.c_str(), "v", 1, 0, &kOpts); }, -EINVAL},
      {"a request one byte above the largest message",
       [&] {
         // For the name "abc" the value starts at 180, as the byte-for-byte test shows, so this
         // length makes the message MDS_MAX_MSG_SIZE + 1 bytes.
         return mds_client_set_xattr(c_, &f, "abc", value.data(), MDS_MAX_MSG_SIZE - 180 + 1, 0, &kOpts);
       },
       -E2BIG},
      {"a path beyond the largest message",
       [&] {
         // The path alone is as long as the largest message, so the request with its fixed part
         // and NUL exceeds it.
         std::string path(MDS_MAX_MSG_SIZE, 'p');
         mds_fh out;
         return mds_client_lookup(c_, &f, path.c_str(), &out, nullptr, nullptr, &kOpts);
       },
       -E2BIG},
  };
  for (const auto &k : cases) EXPECT_EQ(k.call(), k.rc) << k.what;
  EXPECT_EQ(fake_->Count(0), 0u) << "nothing was sent";

  // The limits themselves go out.
  EXPECT_EQ(mds_client_set_xattr(c_, &f, name245.c_str(), "v", 1, 0, &kOpts), 0);
  // 180 + (MDS_MAX_MSG_SIZE - 180) is exactly the largest message, which is accepted and sent
  // whole.
  EXPECT_EQ(mds_client_set_xattr(c_, &f, "abc", value.data(), MDS_MAX_MSG_SIZE - 180, 0, &kOpts), 0);
  EXPECT_EQ(fake_->Last(MDS_SET_XATTR_REQ).size(), MDS_MAX_MSG_SIZE);
}

// Replies of every length: a handler takes one only when it holds its
// fixed part; an error reply fills the caller's blocks only when it is long
// enough for them.
TEST_F(OpsTest, LookupAndRemoveRepliesByLength) {
  // An all-zero directory handle makes "/dir/file" an absolute path from the share's root.
  mds_fh root{};
  QovLogCapture log;
  struct {
    const char *what;
    fake_mds_step step;
    bool want_attrs;
    int rc;
  } lookups[] = {
      {"247 bytes: too short", fake::cut(247), true, -EIO},
      {"248 bytes, everything asked", fake::cut(248), true, 0},
      {"248 bytes, only the handle asked", fake::cut(248), false, 0},
  };
  for (const auto &k : lookups) {
    SCOPED_TRACE(k.what);
    fake_->Push(MDS_LOOKUP_REQ, {k.step});
    mds_fh fh{};
    mds_wire_attrs a{};
    mds_wire_post_op_attrs dir{};
    // A value the writer never sets itself: when the block is asked for, it is reset to 0
    // (invalid) before sending and set to 1 only by a successful reply; when it is not asked for,
    // it must stay 9.
    dir.present = 9;
    EXPECT_EQ(mds_client_lookup(c_, &root, "/dir/file", &fh, k.want_attrs ? &a : nullptr,
                                k.want_attrs ? &dir : nullptr, &kOpts),
              k.rc);
    mds_fh want = FakeMds::HandleOf("/dir/file", MDS_TYPE_DIR);
    EXPECT_EQ(memcmp(&fh, &want, sizeof(fh)) == 0, k.rc == 0);
    // `a` starts zeroed and gets the handle's inode only when it was asked for and the reply was
    // accepted.
    EXPECT_EQ(a.ino, k.rc == 0 && k.want_attrs ? want.ino : 0u);
    if (k.want_attrs) {
      EXPECT_EQ(dir.present, k.rc == 0 ? 1u : 0u) << "marked invalid before sending";
    } else {
      EXPECT_EQ(dir.present, 9u) << "not asked, not touched";
    }
  }
  EXPECT_TRUE(log.has("Response is too short: 247 < 248")) << log.all();

  struct {
    const char *what;
    int64_t size;
    uint64_t present;
  } removes[] = {
      {"152-byte error reply: the directory's block", 152, 1},
      {"100-byte error reply: no block", 100, 0},
      {"151-byte error reply: no block", 151, 0},
  };
  for (const auto &k : removes) {
    SCOPED_TRACE(k.what);
    // Error replies cut to given sizes: 152 bytes is the first length that holds the directory's
    // before/after block.
    fake_->Push(MDS_REMOVE_REQ, {fake::status(MDS_ERR_NOENT).with_size(k.size)});
    mds_wcc_data w;
    // The 0xee fill shows that a short error reply leaves both parts marked invalid rather than
    // holding stale bytes.
    memset(&w, 0xee, sizeof(w));
    EXPECT_EQ(mds_client_remove(c_, &root, "x", &w, &kOpts), -ENOENT);
    EXPECT_EQ(w.pre.present, k.present);
    EXPECT_EQ(w.post.present, k.present);
    if (k.present) {
      EXPECT_EQ(w.pre.size, FAKE_MDS_SIZE_BEFORE);
      EXPECT_EQ(w.post.size, FAKE_MDS_SIZE_AFTER);
    }
  }
}

namespace {

// Collects each name and its cookie, and stops the walk by returning false once `stop_after` names
// have been gathered.
struct listing {
  std::vector<std::string> names;
  std::vector<uint64_t> cookies;
  size_t stop_after = SIZE_MAX;

  static bool add(const char *name, const mds_fh *, const mds_wire_attrs *, uint64_t cookie, void *ctx) {
    auto *l = static_cast<listing *>(ctx);
    l->names.push_back(name);
    l->cookies.push_back(cookie);
    return l->names.size() < l->stop_after;
  }
};

}  // namespace

TEST_F(OpsTest, ReaddirPagesByCookieAndStopsWhenTheCallbackSays) {
  // Five entries served two per reply, so a full listing takes 2 + 2 + 1 entries in three calls.
  fake_->Set([](FakeMds::content &c) {
    c.dir_entries = {"a", "bb", "ccc", "dddd", "e"};
    c.readdir_page = 2;
  });
  mds_fh dir = fh_of(3);
  listing all;
  uint64_t cookie = 0;
  uint8_t eof = 0;
  int pages = 0;
  while (!eof) {
    // Bounds the loop in case eof is never set.
    ASSERT_LT(pages++, 10);
    size_t before = all.names.size();
    ASSERT_EQ(mds_client_readdir(c_, &dir, cookie, listing::add, &all, &eof, nullptr, &kOpts), 0);
    ASSERT_GT(all.names.size(), before);
    // The next call resumes from the last cookie received: the requests carry 0, 2 and 4, as
    // checked below.
    cookie = all.cookies.back();
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all.names, (std::vector<std::string>{"a", "bb", "ccc", "dddd", "e"}));
  std::vector<fake_mds_bytes> reqs = fake_->Requests(MDS_READDIR_REQ);
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(fake_mds_get<uint64_t>(reqs[i], 168), 2 * i) << "page " << i;

  listing one;
  one.stop_after = 1;
  // A value no reply sends, so the check proves that eof was written from the reply even though
  // the callback stopped early.
  eof = 7;
  ASSERT_EQ(mds_client_readdir(c_, &dir, 0, listing::add, &one, &eof, nullptr, &kOpts), 0);
  EXPECT_EQ(one.names, std::vector<std::string>{"a"});
  EXPECT_EQ(eof, 0) << "the reply's flag: more entries follow";

  // An empty directory: no callback, eof 1 and the directory's post-op block filled.
  fake_->Set([](FakeMds::content &c) { c.dir_entries.clear(); });
  listing none;
  mds_wire_post_op_attrs post{};
  ASSERT_EQ(mds_client_readdir(c_, &dir, 0, listing::add, &none, &eof, &post, &kOpts), 0);
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(post.present, 1u);
}

namespace {

// Replies that break the protocol, built from the natural reply of the
// request by `patch`.
fake_mds_bytes natural_lookup(const fake_mds_bytes &) {
  // A lookup reply sized to its fixed part: the handle at 32, after the 32-byte reply header, and
  // the attributes' 16-bit file type at 64. Patches change one field: byte 32 + 31 holds the
  // handle's count of bytes in use, byte 32 + 8 its file type.
  fake_mds_bytes b(MDS_LOOKUP_REPLY_SIZE, 0);
  mds_fh fh = FakeMds::HandleOf("f", MDS_TYPE_REG);
  memcpy(b.data() + 32, &fh, sizeof(fh));
  uint16_t type = MDS_TYPE_REG;
  memcpy(b.data() + 64, &type, 2);
  return b;
}

// One READDIR entry: the count at 108, the entry's handle at 112 and its 32-bit name offset at 112
// + 152. The offset points just past the fixed bytes, where the name and its NUL are appended.
fake_mds_bytes readdir_one(const char *name) {
  fake_mds_bytes b(MDS_READDIR_HEAD_SIZE + MDS_READDIR_ENTRY_SIZE, 0);
  uint32_t count = 1, name_off = uint32_t(b.size());
  memcpy(b.data() + 108, &count, 4);
  mds_fh fh = FakeMds::HandleOf(name, MDS_TYPE_REG);
  memcpy(b.data() + 112, &fh, sizeof(fh));
  memcpy(b.data() + 112 + 152, &name_off, 4);
  b.insert(b.end(), name, name + strlen(name) + 1);
  return b;
}

template <typename T>
fake_mds_bytes with(fake_mds_bytes b, size_t off, T v) {
  // Overwrites `sizeof(T)` bytes at `off` of a copy; the caller keeps its reply unchanged.
  memcpy(b.data() + off, &v, sizeof(T));
  return b;
}

}  // namespace

// Server data never overruns a buffer or stops the process: each of these
// fails the call with EIO, unretried.
TEST_F(OpsTest, MalformedRepliesFailWithIoError) {
  mds_fh f = fh_of(9, MDS_TYPE_REG);
  char buf[64];
  uint64_t size = 0;
  mds_vdisk_map *map = nullptr;
  listing l;
  uint8_t eof;
  auto lookup = [&] {
    mds_fh out;
    mds_wire_attrs a;
    return mds_client_lookup(c_, &f, "f", &out, &a, nullptr, &kOpts);
  };
  auto readdir = [&] { return mds_client_readdir(c_, &f, 0, listing::add, &l, &eof, nullptr, &kOpts); };
  struct {
    const char *what;
    uint32_t type;
    std::function<fake_mds_bytes(const fake_mds_bytes &)> reply;
    std::function<int()> call;
  } cases[] = {
      {"a handle with 29 bytes in use", MDS_LOOKUP_REQ,
       [](const fake_mds_bytes &r) { return with(natural_lookup(r), 32 + 31, uint8_t(29)); }, lookup},
      {"a handle of type 8", MDS_LOOKUP_REQ,
       [](const fake_mds_bytes &r) { return with(natural_lookup(r), 32 + 8, uint8_t(8)); }, lookup},
      {"attributes of type 8", MDS_LOOKUP_REQ,
       [](const fake_mds_bytes &r) { return with(natural_lookup(r), 64, uint16_t(8)); }, lookup},
      {"get attributes of type 9", MDS_GET_ATTR_REQ,
       [](const fake_mds_bytes &) { return with(fake_mds_bytes(144, 0), 32, uint16_t(9)); },
       [&] {
         mds_wire_attrs a;
         return mds_client_get_attrs(c_, &f, &a, &kOpts);
       }},
      {"readdir: the count goes past the reply", MDS_READDIR_REQ,
       [](const fake_mds_bytes &) { return with(readdir_one("x"), 108, uint32_t(2)); }, readdir},
      {"readdir: a name offset past the reply", MDS_READDIR_REQ,
       [](const fake_mds_bytes &) { return with(readdir_one("x"), 112 + 152, uint32_t(100000)); }, readdir},
      {"readdir: a name without its NUL", MDS_READDIR_REQ,
       [](const fake_mds_bytes &) {
         fake_mds_bytes b = readdir_one("name");
         // Dropping the last byte removes the name's NUL, so the name runs to the end of the
         // reply.
         b.pop_back();
         return b;
       },
       readdir},
      {"readdir: an entry's handle with 30 bytes in use", MDS_READDIR_REQ,
       [](const fake_mds_bytes &) { return with(readdir_one("x"), 112 + 31, uint8_t(30)); }, readdir},
      {"readlink: a target without its NUL", MDS_READ_LINK_REQ,
       [](const fake_mds_bytes &) {
         // A 104-byte fixed part followed by "ab" with no NUL.
         fake_mds_bytes b(104, 0);
         b.insert(b.end(), {'a', 'b'});
         return b;
       },
       [&] { return mds_client_readlink(c_, &f, buf, sizeof(buf), nullptr, &kOpts); }},
      {"get_xattr: a value longer than the buffer announced", MDS_GET_XATTR_REQ,
       [](const fake_mds_bytes &) { return fake_mds_bytes(32 + 11, 'v'); },
       [&] { return mds_client_get_xattr(c_, &f, "n", buf, 10, &size, &kOpts); }},
      {"vDisk map: fewer entries than counted", MDS_GET_VDISK_MAP_REQ,
       [](const fake_mds_bytes &) { return with(fake_mds_bytes(40 + 24, 0), 32, uint32_t(2)); },
       [&] { return mds_client_get_vdisk_map(c_, &map, &kOpts); }},
  };
  QovLogCapture log;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    size_t before = fake_->Count(k.type);
    fake_->Push(k.type, {fake::reply(k.reply)});
    // Reset so that names from an earlier case cannot mask an entry passed on from a refused
    // reply.
    l = listing{};
    EXPECT_EQ(k.call(), -EIO);
    EXPECT_TRUE(l.names.empty()) << "no entry of a refused reply";
    // Exactly one more request of the type proves that EIO is not retried.
    EXPECT_EQ(fake_->Count(k.type), before + 1) << "not retried";
  }
  // No case leaves a map behind: a refused GET_VDISK_MAP reply keeps *map NULL.
  EXPECT_EQ(map, nullptr);
  EXPECT_FALSE(log.contains("Scheduled retry")) << log.all();
}

TEST_F(OpsTest, ReadlinkIntoTheCallersBuffer) {
  fake_->Set([](FakeMds::content &c) { c.link_target = "0123456789"; });
  mds_fh f = fh_of(4, MDS_TYPE_LNK);
  char buf[32];
  mds_wire_post_op_attrs post{};
  // Ten characters plus the NUL need 11 bytes, so 11 is the smallest buffer that works.
  ASSERT_EQ(mds_client_readlink(c_, &f, buf, 11, &post, &kOpts), 0) << "the target and its NUL fit exactly";
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(post.present, 1u);
  QovLogCapture log;
  memset(buf, 'x', sizeof(buf));
  // One byte short: the call fails, leaves the buffer untouched and logs the target's size with
  // its NUL.
  EXPECT_EQ(mds_client_readlink(c_, &f, buf, 10, &post, &kOpts), -EOVERFLOW);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_TRUE(log.has("Buffer is too small: 10 < 11")) << log.all();
  // Two requests: the too-small buffer is found only after the reply, and that failure is not
  // retried.
  EXPECT_EQ(fake_->Count(MDS_READ_LINK_REQ), 2u);
}

TEST_F(OpsTest, GetXattrAnnouncesItsBufferAndReportsTheSize) {
  mds_fh f = fh_of(4, MDS_TYPE_REG);
  fake_->Set([](FakeMds::content &c) { c.xattr_value = "0123456789"; });
  std::vector<char> buf(300000);
  struct {
    uint64_t capacity;
    uint32_t announced;
    int rc;
  } cases[] = {
      {0, 32, -ERANGE},  // asks for the size only
      {9, 41, -ERANGE},
      {10, 42, 0},
      {300000, 263168, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.capacity);
    uint64_t size = 0;
    EXPECT_EQ(mds_client_get_xattr(c_, &f, "name", buf.data(), k.capacity, &size, &kOpts), k.rc);
    EXPECT_EQ(fake_mds_get<uint32_t>(fake_->Last(MDS_GET_XATTR_REQ), 168), k.announced);
    // On -ERANGE the value's size still reaches *size, so a caller can retry with enough room.
    EXPECT_EQ(size, 10u) << "the value's size, also when it did not fit";
    if (k.rc == 0) {
      EXPECT_EQ(std::string(buf.data(), 10), "0123456789");
    }
  }
  // A "value too big" for a buffer the protocol could not answer anyway is
  // no buffer problem.
  fake_->Push(MDS_GET_XATTR_REQ, {fake::status(MDS_ERR_2BIG)});
  uint64_t size = 0;
  // With the capacity at the cap, a "value too big" status is not the -ERANGE of a small buffer
  // and comes back as -EOVERFLOW.
  EXPECT_EQ(mds_client_get_xattr(c_, &f, "name", buf.data(), 263168, &size, &kOpts), -EOVERFLOW);
}

TEST_F(OpsTest, ListXattrsGivesEachNameUntilTheCallbackStops) {
  mds_fh f = fh_of(4, MDS_TYPE_REG);
  std::vector<std::string> got;
  auto add = [](const char *name, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(name);
    return true;
  };
  // Twelve bytes: "one" and "two" each end in a NUL, but "tail" has none and is not passed to the
  // callback.
  fake_->Set([](FakeMds::content &c) { c.xattr_names = std::string("one\0two\0tail", 12); });
  ASSERT_EQ(mds_client_list_xattrs(c_, &f, add, &got, &kOpts), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << "bytes after the last NUL are no name";

  // Returning false after the first name ends the walk there, and the call still succeeds.
  auto first = [](const char *name, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(name);
    return false;
  };
  got.clear();
  ASSERT_EQ(mds_client_list_xattrs(c_, &f, first, &got, &kOpts), 0);
  EXPECT_EQ(got, std::vector<std::string>{"one"});

  fake_->Set([](FakeMds::content &c) { c.xattr_names.clear(); });
  got.clear();
  ASSERT_EQ(mds_client_list_xattrs(c_, &f, add, &got, &kOpts), 0);
  EXPECT_TRUE(got.empty());
}

TEST_F(OpsTest, NewObjectsAndTheirDirectoryBlocks) {
  mds_fh d = fh_of(3);
  mds_wire_set_attrs sa{};
  mds_fh fh;
  mds_wire_attrs a;
  mds_wcc_data w;
  uint8_t flags = 0;
  // An exclusive create that the fake carries out: the reply's flags report the object as created,
  // and the directory block holds the fake's sizes before and after.
  ASSERT_EQ(mds_client_create_file(c_, &d, "file", MDS_CREATE_EXCLUSIVE, &sa, 5, &fh, &a, &flags, &w, &kOpts), 0);
  EXPECT_EQ(flags, MDS_CREATE_FLAG_CREATED);
  EXPECT_EQ(a.type, MDS_TYPE_REG);
  EXPECT_EQ(fh.ino, FakeMds::HandleOf("file", MDS_TYPE_REG).ino);
  EXPECT_EQ(w.pre.size, FAKE_MDS_SIZE_BEFORE);
  EXPECT_EQ(w.post.size, FAKE_MDS_SIZE_AFTER);

  // Error replies: the directory's block from 152 bytes on.
  fake_->Push(MDS_MKDIR_REQ, {fake::status(MDS_ERR_EXIST)});
  EXPECT_EQ(mds_client_mkdir(c_, &d, "dir", &sa, 5, &fh, &a, &w, &kOpts), -EEXIST);
  EXPECT_EQ(w.pre.present, 1u);
  // 271 bytes is too short for rename to fill either block, so both stay marked invalid.
  fake_->Push(MDS_RENAME_REQ, {fake::status(MDS_ERR_NOTEMPTY).with_size(271)});
  mds_wcc_data s2, d2;
  EXPECT_EQ(mds_client_rename(c_, &d, "a", &d, "b", &s2, &d2, &kOpts), -ENOTEMPTY);
  EXPECT_EQ(s2.pre.present | d2.pre.present, 0u) << "a 271-byte error reply carries neither block";
  fake_->Push(MDS_RENAME_REQ, {fake::status(MDS_ERR_NOTEMPTY)});
  EXPECT_EQ(mds_client_rename(c_, &d, "a", &d, "b", &s2, &d2, &kOpts), -ENOTEMPTY);
  // At full length, both before parts are present (each is 1).
  EXPECT_EQ(s2.pre.present & d2.pre.present, 1u);

  // The create reply's fixed part is longer than 303 bytes, so this cut fails with EIO.
  fake_->Push(MDS_CREATE_REQ, {fake::cut(303)});
  EXPECT_EQ(mds_client_create_file(c_, &d, "f", MDS_CREATE_GUARDED, &sa, 5, &fh, &a, &flags, &w, &kOpts), -EIO);
}

TEST_F(OpsTest, FileSystemInformationAndVdiskMap) {
  fake_->Set([](FakeMds::content &c) {
    c.fs_info.fs_id = 0xab;
    c.fs_info.blocks = 1000;
    c.fs_info.bfree = 250;
    c.fs_info.flags = MDS_FS_INFO_NO_VDISK_MAP | MDS_FS_INFO_CASE_INSENSITIVE;
    c.fs_info.vdisk_count = 2;
    c.fs_info.min_vdisk_bfree = 77;
    // Two map entries; the checks read the second one, so entries keep their order.
    c.vdisk_map = {{0x10, 0x20, 0x7f000001, 30720, 0}, {0x11, 0x21, 0x7f000002, 30721, 0}};
  });
  mds_fs_info_reply info;
  ASSERT_EQ(mds_client_get_fs_info(c_, &info, &kOpts), 0);
  EXPECT_EQ(info.fs_id, 0xabu);
  EXPECT_EQ(info.blocks, 1000u);
  EXPECT_EQ(info.bfree, 250u);
  EXPECT_EQ(info.flags, MDS_FS_INFO_NO_VDISK_MAP | MDS_FS_INFO_CASE_INSENSITIVE);
  EXPECT_EQ(info.vdisk_count, 2u);
  EXPECT_EQ(info.min_vdisk_bfree, 77u);
  mds_vdisk_map *map = nullptr;
  ASSERT_EQ(mds_client_get_vdisk_map(c_, &map, &kOpts), 0);
  ASSERT_EQ(map->count, 2u);
  EXPECT_EQ(map->entries[1].vdisk_id, 0x11u);
  EXPECT_EQ(map->entries[1].host_id, 0x21u);
  EXPECT_EQ(map->entries[1].port, 30721);
  mds_client_free_vdisk_map(map);

  // 135 bytes is short of the file-system information reply's fixed part, so the call fails with
  // EIO.
  fake_->Push(MDS_GET_FS_INFO_REQ, {fake::cut(135)});
  EXPECT_EQ(mds_client_get_fs_info(c_, &info, &kOpts), -EIO);
}

// The test request's result: with expect_drop, a connection that went away
// (the server stopped itself) is a success.
TEST_F(OpsTest, TestRequestExpectingTheServerToStop) {
  // Options with 0 in their first field and no credentials, used with each call getting its own
  // scripted drop.
  mds_call_opts once = {0, nullptr, nullptr};
  fake_->Push(MDS_TEST_REQ, {fake::drop(), fake::drop()});
  // With expect_drop, a connection that goes away counts as success; without it, the same drop
  // gives -EAGAIN.
  EXPECT_EQ(mds_client_test(c_, MDS_TEST_CRASH, true, &once), 0);
  EXPECT_EQ(mds_client_test(c_, MDS_TEST_CRASH, false, &once), -EAGAIN);
  fake_->Push(MDS_TEST_REQ, {fake::status(MDS_ERR_INVAL)});
  // expect_drop forgives only a dropped connection: an error status is still returned as its
  // errno.
  EXPECT_EQ(mds_client_test(c_, MDS_TEST_NOOP, true, &once), -EINVAL);
}
