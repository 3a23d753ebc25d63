// The public interface against the scripted metadata server: clients and
// file systems, arguments refused before anything is sent, statuses of the
// namespace operations. The data path: tuvo_client_data_test.cc.
#include "client/tuvo_client.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/client_test_env.h"
#include "client/tuvo_handle.h"
#include "client/tuvo_vdisk_locator.h"
#include "common/tuvo_ds_client.h"
#include "qov_auth/auth.h"
#include "platform/qov_io/testing/qov_test_log.h"

namespace {

// How many lines of the log hold `text`.
size_t lines_with(const QovLogCapture &log, const std::string &text) {
  // Counts occurrences of `text` in the whole capture rather than counting lines. Each search
  // restarts one byte past the last hit, so overlapping hits also count.
  std::string all = log.all();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
  return n;
}

// Fixture whose two handles are built locally from FakeMds::HandleOf and never fetched: a
// directory with vDisk 0, and a regular file whose vDisk is TUVO_NO_VDISK.
class PublicTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A failed base SetUp leaves no usable context, so stop before sending anything through it.
    if (HasFatalFailure()) return;
    // The server registers the client at its first request: a status 1 and
    // a resend, after which every request goes out once.
    tuvo_fs_info info;
    // Registration happens here, so the resend it causes falls before any test body counts
    // requests or log lines.
    ASSERT_EQ(tuvo_client_get_fs_info(&ctx_, &info, nullptr), TUVO_OK);
    dir_fh_ = opaque_handle(FakeMds::HandleOf("dir", MDS_TYPE_DIR), MDS_TYPE_DIR, 0);
    mds_fh file = FakeMds::HandleOf("file", MDS_TYPE_REG);
    on_mds_fh_ = opaque_handle(file, MDS_TYPE_REG, TUVO_NO_VDISK);  // attributes with the metadata server
  }

  // Opaque handles, ready to pass as pointer and length to the client calls.
  std::vector<uint8_t> dir_fh_, on_mds_fh_;
};

}  // namespace

TEST_F(PublicTest, RetryTimesOfTheConfiguration) {
  // The fourth field is the switch. With 0, both getters give TUVO_DEFAULT_RETRY_MS, and the 1 and
  // 2 in the first row are ignored. With 1, the fifth and sixth fields pass through unchanged,
  // including 0 and TUVO_RETRY_FOREVER.
  struct {
    tuvo_client_config cfg;
    uint32_t mds, ds;
  } cases[] = {
      {{1, 1, 1, 0, 1, 2}, TUVO_DEFAULT_RETRY_MS, TUVO_DEFAULT_RETRY_MS},
      {{1, 1, 1, 1, 1, 2}, 1, 2},
      {{1, 1, 1, 1, 0, TUVO_RETRY_FOREVER}, 0, TUVO_RETRY_FOREVER},
  };
  for (const auto &k : cases) {
    // The live client's configuration is replaced in place, and each getter reflects it
    // immediately with no reopen.
    client_->cfg = k.cfg;
    EXPECT_EQ(tuvo_client_get_mds_retry_timeout(&ctx_), k.mds);
    EXPECT_EQ(tuvo_client_get_ds_retry_timeout(&ctx_), k.ds);
  }
}

TEST_F(PublicTest, FileSystemsShareOneFactoryAndOnePoolOfEachKind) {
  tuvo_conn_factory *factory = client_->factory;
  tuvo_conn_pool *mds_pool = client_->mds_pool, *ds_pool = client_->ds_pool;
  ASSERT_NE(factory, nullptr);
  ASSERT_NE(mds_pool, nullptr);
  ASSERT_NE(ds_pool, nullptr);
  EXPECT_NE(mds_pool, ds_pool);
  tuvo_fs *second = nullptr;
  // A second open on the same client must reuse the factory and both pools, while its metadata
  // client and locator are new.
  ASSERT_EQ(tuvo_client_open_fs(client_, "share1", &second), 0);
  EXPECT_EQ(client_->factory, factory);
  EXPECT_EQ(client_->mds_pool, mds_pool);
  EXPECT_EQ(client_->ds_pool, ds_pool);
  EXPECT_EQ(second->mds->pool, mds_pool);
  EXPECT_EQ(second->ds->pool, ds_pool);
  EXPECT_EQ(second->locator->mds, second->mds) << "each file system has its own parts";
  EXPECT_NE(second->mds, fs_->mds);
  // A context for the second file system with empty credentials. A request through it shows that
  // the shared pools serve it too.
  tuvo_fs_ctx ctx2 = {second, {}};
  tuvo_fs_info info;
  EXPECT_EQ(tuvo_client_get_fs_info(&ctx2, &info, nullptr), TUVO_OK);
  tuvo_client_close_fs(second);
}

class NoKeyTest : public ClientTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, so that ctx_ starts with no file system and the test
    // opens one itself.
    open_fs_ = false;
    ClientTest::SetUp();
  }
};

TEST_F(NoKeyTest, OpeningWithoutTheClusterKeyFails) {
  std::string missing = dir_.path("no-such-key");
  // Authentication now points at a path in the test directory that does not exist.
  qov_auth_set_key_file(missing.c_str());
  tuvo_fs *fs = nullptr;
  int rc = tuvo_client_open_fs(client_, "share1", &fs);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(fs, nullptr);
  // A failed open leaves no factory behind.
  EXPECT_EQ(client_->factory, nullptr) << "made again at the next open";
  kv_.Use();
  // After kv_.Use(), the same client opens the share and answers a request, so the failed open did
  // not spoil it.
  ASSERT_EQ(tuvo_client_open_fs(client_, "share1", &fs_), 0);
  // ctx_ has no file system yet because the fixture skipped the open, so it must be pointed at the
  // new one before use.
  ctx_.fs = fs_;
  tuvo_fs_info info;
  EXPECT_EQ(tuvo_client_get_fs_info(&ctx_, &info, nullptr), TUVO_OK);
}

TEST_F(PublicTest, LookupFromTheRootAndIntoTheCallersBuffer) {
  uint8_t b[TUVO_HANDLE_MAX];
  tuvo_buf fh = {b, 0, sizeof(b)};
  tuvo_attr attr{};
  tuvo_post_op_attr dir{};
  // A null directory handle with length 0 starts from the root, and the name may be a path of
  // several components.
  ASSERT_EQ(tuvo_client_lookup(&ctx_, nullptr, 0, "/dir/file", &fh, &attr, &dir), TUVO_OK);
  fake_mds_bytes req = fake_->Last(MDS_LOOKUP_REQ);
  mds_fh zero{};
  EXPECT_EQ(memcmp(req.data() + 136, &zero, sizeof(zero)), 0) << "the root's all-zero handle";
  EXPECT_STREQ(reinterpret_cast<const char *>(req.data() + 168), "/dir/file");
  mds_fh want = FakeMds::HandleOf("/dir/file", MDS_TYPE_DIR);
  // The caller receives the server's used handle bytes plus two prefix bytes. For a directory both
  // prefix bytes are 0xff.
  ASSERT_EQ(fh.len, want.used + 2u);
  EXPECT_EQ(b[0], 0xff) << "a directory has no data vDisk";
  EXPECT_EQ(b[1], 0xff);
  uint64_t id;
  uint32_t type;
  // Decoding the whole buffer, prefix included, yields the server's inode number and the client's
  // directory type.
  ASSERT_EQ(tuvo_decode_file_info(b, fh.len, &id, &type), 0);
  EXPECT_EQ(id, want.ino);
  EXPECT_EQ(type, TUVO_TYPE_DIR);
  EXPECT_EQ(attr.type, TUVO_TYPE_DIR);
  EXPECT_EQ(attr.file_id, want.ino);
  EXPECT_EQ(attr.mtime, 2000u) << "whole seconds";
  EXPECT_EQ(dir.valid, 1);
  EXPECT_EQ(dir.size, FAKE_MDS_SIZE_AFTER);

  // The server answered; the handle does not fit: status 3, and the
  // directory's block is filled all the same.
  tuvo_buf small = {b, 0, 8};
  tuvo_post_op_attr dir2{};
  // A capacity of 8 cannot hold the prefix plus this handle. The call therefore returns
  // TUVO_ERR_INVAL with len still 0, even though the server answered.
  EXPECT_EQ(tuvo_client_lookup(&ctx_, dir_fh_.data(), dir_fh_.size(), "file", &small, nullptr, &dir2), TUVO_ERR_INVAL);
  EXPECT_EQ(small.len, 0u);
  EXPECT_EQ(dir2.valid, 1);

  // Scripts a NOENT reply for the next lookup only.
  fake_->Push(MDS_LOOKUP_REQ, {fake::status(MDS_ERR_NOENT)});
  tuvo_post_op_attr dir3{};
  EXPECT_EQ(tuvo_client_lookup(&ctx_, dir_fh_.data(), dir_fh_.size(), "gone", &fh, nullptr, &dir3), TUVO_ERR_NOENT);
  EXPECT_EQ(dir3.valid, 1) << "also on failure";
}

// Bad arguments are refused before anything is sent.
TEST_F(PublicTest, BadArgumentsAreRefusedWithoutARequest) {
  uint8_t b[TUVO_HANDLE_MAX];
  tuvo_buf fh = {b, 0, sizeof(b)};
  tuvo_sattr none{};
  // One length too long (31) and one too short (2). Both are refused.
  std::vector<uint8_t> long_fh(31, 1), short_fh(2, 1);
  tuvo_fs_ctx many = ctx_;
  // A copy of ctx_ whose only change is a group count of 17. It is refused by get_attr and by
  // lookup alike.
  many.cred.ngroups = 17;
  char target[16];
  struct {
    const char *what;
    std::function<uint32_t()> call;
    uint32_t status;
  } cases[] = {
      {"17 groups", [&] { return tuvo_client_get_attr(&many, dir_fh_.data(), dir_fh_.size(), nullptr); },
       TUVO_ERR_INVAL},
      {"17 groups, lookup", [&] { return tuvo_client_lookup(&many, nullptr, 0, "x", &fh, nullptr, nullptr); },
       TUVO_ERR_INVAL},
      {"a 31-byte handle", [&] { return tuvo_client_remove(&ctx_, long_fh.data(), long_fh.size(), "x", nullptr); },
       TUVO_ERR_INVAL},
      {"a 2-byte handle",
       [&] { return tuvo_client_read_symlink(&ctx_, short_fh.data(), short_fh.size(), target, 16, nullptr); },
       TUVO_ERR_INVAL},
      {"an empty handle outside lookup",
       [&] { return tuvo_client_create_dir(&ctx_, nullptr, 0, "d", &none, 0, &fh, nullptr, nullptr); },
       TUVO_ERR_INVAL},
      {"create mode 4",
       [&] {
         // Create mode 4 is refused, whereas the create test below sends the named TUVO_CREATE_*
         // modes.
         return tuvo_client_create_file(&ctx_, dir_fh_.data(), dir_fh_.size(), "f", 4, &none, 1, &fh, nullptr,
                                        nullptr, nullptr);
       },
       TUVO_ERR_INVAL},
      {"set mode 3",
       [&] { return tuvo_client_set_xattr(&ctx_, dir_fh_.data(), dir_fh_.size(), "n", "v", 1, 3); }, TUVO_ERR_INVAL},
      {"a ctime guard",
       [&] { return tuvo_client_set_attr(&ctx_, dir_fh_.data(), dir_fh_.size(), &none, 1234, nullptr); },
       TUVO_ERR_NOTSUPP},
      {"an attribute name of 246 bytes",
       [&] {
         // A name of 246 bytes is refused even though the value is a single byte.
         std::string n(246, 'n');
         return tuvo_client_set_xattr(&ctx_, dir_fh_.data(), dir_fh_.size(), n.c_str(), "v", 1, 0);
       },
       TUVO_ERR_INVAL},
      {"a value beyond the largest request",
       [&] {
         // A value of MDS_MAX_MSG_SIZE bytes cannot fit in a request once the name is added, so
         // the status is TUVO_ERR_TOO_LARGE rather than TUVO_ERR_INVAL.
         std::vector<uint8_t> v(MDS_MAX_MSG_SIZE);
         return tuvo_client_set_xattr(&ctx_, dir_fh_.data(), dir_fh_.size(), "n", v.data(), v.size(), 0);
       },
       TUVO_ERR_TOO_LARGE},
  };
  // The count from Count(0) taken here must be unchanged after all cases.
  size_t before = fake_->Count(0);
  for (const auto &k : cases) EXPECT_EQ(k.call(), k.status) << k.what;
  EXPECT_EQ(fake_->Count(0), before) << "nothing was sent";
}

TEST_F(PublicTest, ExtendedAttributeThatDoesNotFit) {
  uint8_t v[4];
  // Capacity 0 and no `needed` pointer, so only the status reports the shortfall.
  tuvo_buf value = {v, 0, 0};
  EXPECT_EQ(tuvo_client_get_xattr(&ctx_, on_mds_fh_.data(), on_mds_fh_.size(), "n", &value, nullptr),
            TUVO_ERR_BUF_TOO_SMALL);
  // Given a place for `needed`, the call reports the full length of 6 bytes against a capacity of
  // 4, and copies nothing, leaving len at 0.
  uint64_t needed = 0;
  value.cap = sizeof(v);
  EXPECT_EQ(tuvo_client_get_xattr(&ctx_, on_mds_fh_.data(), on_mds_fh_.size(), "n", &value, &needed),
            TUVO_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(needed, 6u);
  EXPECT_EQ(value.len, 0u);
}

TEST_F(PublicTest, CreatesMakeVerifiersWhenTheCallerGaveNone) {
  uint8_t b[TUVO_HANDLE_MAX];
  tuvo_buf fh = {b, 0, sizeof(b)};
  tuvo_sattr set = {TUVO_SET_MODE, 0640, 0, 0, 0, 0, 0};
  uint8_t flags = 0;
  tuvo_attr attr{};
  tuvo_wcc_data wcc{};
  struct {
    uint32_t mode;
    uint64_t verifier;
    bool made;
  } cases[] = {
      {TUVO_CREATE_GUARDED, 0, true},
      {TUVO_CREATE_UNCHECKED, 0, true},
      {TUVO_CREATE_EXCLUSIVE, 0, false},  // names the file: sent as given (the server refuses 0)
      {TUVO_CREATE_EXCLUSIVE, 42, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.mode);
    EXPECT_EQ(tuvo_client_create_file(&ctx_, dir_fh_.data(), dir_fh_.size(), "f", k.mode, &set, k.verifier, &fh,
                                      &flags, &attr, &wcc),
              TUVO_OK);
    // Reads the verifier from the last create request at its struct offset. GUARDED and UNCHECKED
    // with 0 send a made non-zero value, while EXCLUSIVE sends the caller's value as given, 0
    // included.
    uint64_t sent = fake_mds_get<uint64_t>(fake_->Last(MDS_CREATE_REQ), offsetof(mds_create_req, verifier));
    if (k.made) {
      EXPECT_NE(sent, 0u);
    } else {
      EXPECT_EQ(sent, k.verifier);
    }
    // The create mode is forwarded unchanged in every round.
    EXPECT_EQ(fake_mds_get<uint32_t>(fake_->Last(MDS_CREATE_REQ), offsetof(mds_create_req, create_mode)), k.mode);
  }
  // Each round overwrites flags, attr, wcc and b, so these checks see the last round, an EXCLUSIVE
  // create with verifier 42.
  EXPECT_EQ(flags, TUVO_CREATE_FLAG_CREATED);
  EXPECT_EQ(attr.type, TUVO_TYPE_REG);
  EXPECT_EQ(b[0], 0) << "a regular file on vDisk 0";
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[11], MDS_FH_FLAG_DS_XATTRS) << "its data flag";
  EXPECT_EQ(wcc.before_size, FAKE_MDS_SIZE_BEFORE);

  // A directory create with verifier 0 also sends a made, non-zero verifier.
  EXPECT_EQ(tuvo_client_create_dir(&ctx_, dir_fh_.data(), dir_fh_.size(), "d", &set, 0, &fh, &attr, &wcc), TUVO_OK);
  EXPECT_NE(fake_mds_get<uint64_t>(fake_->Last(MDS_MKDIR_REQ), offsetof(mds_mkdir_req, verifier)), 0u);
  EXPECT_EQ(attr.type, TUVO_TYPE_DIR);
  // A null attribute block is accepted for a symlink.
  EXPECT_EQ(tuvo_client_create_symlink(&ctx_, dir_fh_.data(), dir_fh_.size(), "l", "t", nullptr, &fh, &attr, &wcc),
            TUVO_OK);
  EXPECT_EQ(attr.type, TUVO_TYPE_LNK);
  EXPECT_EQ(tuvo_client_create_link(&ctx_, dir_fh_.data(), dir_fh_.size(), "h", on_mds_fh_.data(), on_mds_fh_.size(),
                                    &attr, &wcc),
            TUVO_OK);
  fake_mds_bytes link = fake_->Last(MDS_LINK_REQ);
  // The file's handle is rebuilt the same way SetUp built it, so its inode number can be compared
  // with the request.
  mds_fh file = FakeMds::HandleOf("file", MDS_TYPE_REG);
  EXPECT_EQ(fake_mds_get<uint64_t>(link, 136), file.ino) << "the existing file first";
  EXPECT_EQ(fake_mds_get<uint64_t>(link, 168), FakeMds::HandleOf("dir", MDS_TYPE_DIR).ino);
}

namespace {

// Collects what read_dir passes to its callback. The callback's return value decides whether the
// listing goes on.
struct entries {
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> handles;
  int with_attrs = 0;
  size_t stop_after = SIZE_MAX;

  // Copies the name and `len` handle bytes, and counts the entries that came with attributes. It
  // returns false once stop_after names are held: 1 stops after the first entry, and the default
  // SIZE_MAX never stops.
  static bool add(const char *name, const void *fh, uint64_t len, const tuvo_attr *attr, uint64_t, void *ctx) {
    auto *e = static_cast<entries *>(ctx);
    e->names.push_back(name);
    e->handles.emplace_back(static_cast<const uint8_t *>(fh), static_cast<const uint8_t *>(fh) + len);
    e->with_attrs += attr != nullptr;
    return e->names.size() < e->stop_after;
  }
};

}  // namespace

TEST_F(PublicTest, ReadDirGivesHandlesAndStopsEarly) {
  fake_->Set([](FakeMds::content &c) {
    c.dir_entries = {"one", "two", "three"};
    // A page of 3 holds all three entries, so a single reply ends the listing with eof 1.
    c.readdir_page = 3;
  });
  entries all;
  // eof starts at 9, so an unwritten value would be visible.
  uint8_t eof = 9;
  tuvo_post_op_attr dir{};
  // The 1 before entries::add asks for attributes, and all three entries arrive with one. The
  // second call passes 0 and receives none.
  ASSERT_EQ(tuvo_client_read_dir(&ctx_, dir_fh_.data(), dir_fh_.size(), 0, 1, entries::add, &all, &eof, &dir),
            TUVO_OK);
  EXPECT_EQ(all.names, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(all.with_attrs, 3);
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(dir.valid, 1);
  uint64_t id;
  uint32_t type;
  ASSERT_EQ(tuvo_decode_file_info(all.handles[1].data(), all.handles[1].size(), &id, &type), 0);
  EXPECT_EQ(id, FakeMds::HandleOf("two", MDS_TYPE_DIR).ino);

  // A page of 2 leaves "three" for a later reply, so the reply's flag is 0 even though the
  // callback stops after "one".
  fake_->Set([](FakeMds::content &c) { c.readdir_page = 2; });
  entries first;
  first.stop_after = 1;
  // A null directory-attribute pointer is accepted.
  ASSERT_EQ(tuvo_client_read_dir(&ctx_, dir_fh_.data(), dir_fh_.size(), 0, 0, entries::add, &first, &eof, nullptr),
            TUVO_OK);
  EXPECT_EQ(first.names, std::vector<std::string>{"one"});
  EXPECT_EQ(first.with_attrs, 0) << "not asked for";
  EXPECT_EQ(eof, 0) << "from the reply's flag: the page has more";
}

TEST_F(PublicTest, StatusesOfTheServerReachTheCaller) {
  char target[32];
  tuvo_post_op_attr attr{};
  EXPECT_EQ(tuvo_client_read_symlink(&ctx_, on_mds_fh_.data(), on_mds_fh_.size(), target, sizeof(target), &attr),
            TUVO_OK);
  EXPECT_STREQ(target, "the/target");
  // "the/target" needs 10 bytes plus its terminator, 11 in all, which exceeds the 5 given, so the
  // status is TUVO_ERR_TOO_LARGE.
  EXPECT_EQ(tuvo_client_read_symlink(&ctx_, on_mds_fh_.data(), on_mds_fh_.size(), target, 5, &attr),
            TUVO_ERR_TOO_LARGE);

  // Maps server statuses to client numbers. The unnamed server code 18 also yields 2, the same as
  // MDS_ERR_IO.
  struct {
    uint32_t server;
    uint32_t client;
  } cases[] = {{MDS_ERR_EXIST, 1},     {MDS_ERR_IO, 2},      {MDS_ERR_INVAL, 3},    {MDS_ERR_PERM, 4},
               {MDS_ERR_NOENT, 6},     {MDS_ERR_NOTDIR, 7},  {MDS_ERR_CONFLICT, 9}, {MDS_ERR_SERVER_FAULT, 10},
               {MDS_ERR_NOTEMPTY, 11}, {MDS_ERR_2BIG, 13},   {MDS_ERR_NOSPC, 14},   {MDS_ERR_NOTSUPP, 15},
               {MDS_ERR_ROFS, 17},     {18, 2}};
  for (const auto &k : cases) {
    fake_->Push(MDS_REMOVE_REQ, {fake::status(k.server)});
    tuvo_wcc_data wcc{};
    EXPECT_EQ(tuvo_client_remove(&ctx_, dir_fh_.data(), dir_fh_.size(), "x", &wcc), k.client) << k.server;
    EXPECT_EQ(wcc.before_valid, 1) << "the directory's block also on failure, status " << k.server;
  }
}

TEST_F(PublicTest, FileSystemInformation) {
  fake_->Set([](FakeMds::content &c) {
    mds_fs_info_reply &i = c.fs_info;
    i.fs_id = 0xab;
    i.blocks = 1000;
    i.bfree = 250;
    i.bavail = 240;
    i.files = 10;
    i.ffree = 5;
    i.favail = 4;
    i.bsize = 4096;
    i.frsize = 4096;
    i.max_read = i.max_write = MDS_FS_INFO_MAX_IO;
    i.time_res = 1000000000;
    // Of the three bits, NO_VDISK_MAP is left out of info.flags. The other two come back as
    // TUVO_FS_* bits.
    i.flags = MDS_FS_INFO_RECOVERY_RUNNING | MDS_FS_INFO_CASE_INSENSITIVE | MDS_FS_INFO_NO_VDISK_MAP;
    i.vdisk_count = 2;
    i.min_vdisk_bfree = 111;
  });
  tuvo_fs_info info{};
  ASSERT_EQ(tuvo_client_get_fs_info(&ctx_, &info, nullptr), TUVO_OK);
  EXPECT_EQ(info.fs_id, 0xabu);
  EXPECT_EQ(info.blocks, 1000u);
  EXPECT_EQ(info.bfree, 250u);
  EXPECT_EQ(info.bavail, 240u);
  EXPECT_EQ(info.files, 10u);
  EXPECT_EQ(info.ffree, 5u);
  EXPECT_EQ(info.favail, 4u);
  EXPECT_EQ(info.bsize, 4096u);
  EXPECT_EQ(info.frsize, 4096u);
  EXPECT_EQ(info.max_read, 4194304u);
  EXPECT_EQ(info.time_delta_ns, 1000000000u);
  EXPECT_EQ(info.flags, TUVO_FS_RECOVERY_RUNNING | TUVO_FS_CASE_INSENSITIVE) << "the map bit stays inside";
  EXPECT_EQ(info.vdisk_count, 2);
  EXPECT_EQ(info.min_vdisk_bfree, 111u);

  // A pointer to 0 as the last argument is the deadline 0 that the unannounced-share test uses.
  // The single scripted DELAY therefore fails the call without waiting.
  fake_->Push(MDS_GET_FS_INFO_REQ, {fake::status(MDS_ERR_DELAY)});
  uint32_t once = 0;
  EXPECT_EQ(tuvo_client_get_fs_info(&ctx_, &info, &once), TUVO_ERR_DELAY) << "usage not known yet";
}

// Rename and remove are not repeated blindly: a server that does not answer
// the first attempt gives status 8 at once.
TEST_F(PublicTest, RenameAndRemoveAreNotRetried) {
  // Captures warnings from here on. The counts below rely on one "Error from RPC" line per failed
  // attempt.
  QovLogCapture log(QOV_LOG_WARN);
  struct {
    const char *what;
    fake_mds_step step;
    std::function<uint32_t()> call;
  } cases[] = {
      {"rename, dropped connection", fake::drop(),
       [&] {
         return tuvo_client_rename(&ctx_, dir_fh_.data(), dir_fh_.size(), "a", dir_fh_.data(), dir_fh_.size(), "b",
                                   nullptr, nullptr);
       }},
      {"remove, status 10", fake::status(MDS_ERR_DELAY),
       [&] { return tuvo_client_remove(&ctx_, dir_fh_.data(), dir_fh_.size(), "a", nullptr); }},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    fake_->Push(MDS_RENAME_REQ, {k.step});
    fake_->Push(MDS_REMOVE_REQ, {k.step});
    EXPECT_EQ(k.call(), TUVO_ERR_DELAY);
  }
  // With the server stopped, a rename also fails with DELAY, which gives the second rename line.
  fake_->Stop();
  EXPECT_EQ(tuvo_client_rename(&ctx_, dir_fh_.data(), dir_fh_.size(), "a", dir_fh_.data(), dir_fh_.size(), "b",
                               nullptr, nullptr),
            TUVO_ERR_DELAY)
      << "the server is gone";
  // One line for each of the two rename calls shows that neither call was repeated.
  EXPECT_EQ(lines_with(log, "Error from RPC \"mds_client_rename\""), 2u) << "one attempt each\n" << log.all();
  EXPECT_EQ(lines_with(log, "Error from RPC \"mds_client_remove\""), 1u) << log.all();
}

// Custom timeouts with an MDS retry time of 0: no retry at all.
class NoRetryTest : public ClientTest {
 protected:
  void SetUp() override {
    // Both fields are set before the base SetUp, which builds the client from cfg_.
    cfg_.custom_timeouts = 1;
    cfg_.mds_retry_ms = 0;
    ClientTest::SetUp();
  }
};

TEST_F(NoRetryTest, ARetryableFailureFailsAtOnce) {
  QovLogCapture log(QOV_LOG_WARN);
  // Every fs-info request now gets DELAY by default, so a retry would log a second line.
  fake_->SetDefault(MDS_GET_FS_INFO_REQ, fake::status(MDS_ERR_DELAY));
  tuvo_fs_info info;
  EXPECT_EQ(tuvo_client_get_fs_info(&ctx_, &info, nullptr), TUVO_ERR_DELAY);
  // The line gives the RPC, the server with the fake's address and port, and the status text.
  EXPECT_EQ(lines_with(log, "Error from RPC \"mds_client_get_fs_info\" to MDS 0000000000000051 (127.0.0.1:" +
                                std::to_string(fake_->port()) + "): Delay"),
            1u)
      << log.all();
}

// Nobody announces the share: opening it succeeds, the first request
// waits for it and gives up with status 8.
class UnannouncedShareTest : public ClientTest {
 protected:
  void SetUp() override {
    // Both fields are set before the base SetUp, so the fake is never announced when the file
    // system opens.
    register_fake_ = false;
    time_scale_ = kFastTime;
    ClientTest::SetUp();
  }
};

TEST_F(UnannouncedShareTest, RequestsWaitAndFailWithDelay) {
  QovLogCapture log(QOV_LOG_WARN);
  uint32_t zero = 0;
  tuvo_fs_info info;
  EXPECT_EQ(tuvo_client_get_fs_info(&ctx_, &info, &zero), TUVO_ERR_DELAY);
  EXPECT_EQ(lines_with(log, "Error from RPC \"mds_client_get_fs_info\""), 1u) << "deadline 0: one resolver wait\n"
                                                                             << log.all();
  // With no deadline the call waits longer, still ends with DELAY, and logs "Still failing after".
  EXPECT_EQ(tuvo_client_get_fs_info(&ctx_, &info, nullptr), TUVO_ERR_DELAY);
  EXPECT_TRUE(log.contains("Still failing after")) << log.all();
  // Neither call reached the fake.
  EXPECT_EQ(fake_->Count(0), 0u);

  // Announced now: the next request finds it.
  ASSERT_EQ(fake_->Register(), 0);
  // The already-open file system succeeds once the server is registered, with no reopen.
  EXPECT_EQ(tuvo_client_get_fs_info(&ctx_, &info, nullptr), TUVO_OK);
}

// Opened before its server is announced: the first request waits for
// discovery and goes out as soon as the server appears, not when the
// resolver wait's timer (1000 ms) runs out.
class LateShareTest : public ClientTest {
 protected:
  void SetUp() override {
    register_fake_ = false;
    ClientTest::SetUp();
  }
};

TEST_F(LateShareTest, TheFirstRequestGoesOutWhenTheServerIsAnnounced) {
  QovLogCapture log(QOV_LOG_WARN);
  uint32_t status = 99;
  // The request runs on its own thread because it blocks until the server appears.
  std::thread t([&] {
    tuvo_fs_info info;
    status = tuvo_client_get_fs_info(&ctx_, &info, nullptr);
  });
  // 300 ms is less than the 1000 ms resolver timer. Success with no error line therefore shows the
  // wait ended on the announcement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(fake_->Register(), 0);
  t.join();
  EXPECT_EQ(status, TUVO_OK);
  EXPECT_EQ(lines_with(log, "Error from RPC \"mds_client_get_fs_info\""), 0u) << log.all();
}

// The resolver's watch cannot start (here: the loop has ended): nothing is
// made and the error comes back.
TEST(ClientCreate, FailsWithTheWatchErrorAndLeavesNothing) {
  qov_process *p = nullptr;
  ASSERT_EQ(qov_process_alloc_(&p), 0);
  ASSERT_EQ(qov_process_start(p, "test-evloop"), 0);
  // The loop is terminated and waited on, so it has ended before the client tries to start its
  // watch.
  qov_process_terminate(p);
  ASSERT_EQ(qov_process_wait(p), 0);
  discov *d = nullptr;
  discov_create("devc", nullptr, 0, p, &d);
  tuvo_client_config cfg = {1, 1, 1, 0, 0, 0};
  tuvo_client *c = nullptr;
  // Creation fails, hands back no client, and returns the negative errno.
  EXPECT_EQ(tuvo_client_create(&cfg, d, p, &c), -ESHUTDOWN);
  EXPECT_EQ(c, nullptr);
  discov_destroy(d);  // the loop has ended: its data is ours
  // The process is freed last, after everything created on it.
  qov_process_free(p);
}
