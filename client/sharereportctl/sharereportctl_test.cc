// sharereportctl: both output formats from a table of figures, and the
// program as a child process against the scripted metadata server: the
// command line's errors and exit statuses, the figures the server gives,
// a share nobody serves.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "client/sharereportctl/cli.h"
#include "client/testing/fake_mds.h"
#include "client/tuvo_client.h"
#include "devcluster/kvstore/kv_daemon.h"
#include "platform/qov_io/testing/qov_test_child.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_auth/auth.h"

#ifndef SHAREREPORTCTL_BIN
#error "SHAREREPORTCTL_BIN must name the sharereportctl program"
#endif

namespace {

using args_t = std::vector<std::string>;

template <typename F>
std::string printed(F print) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  print(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

tuvo_fs_info figures() {
  tuvo_fs_info i = {};
  i.fs_id = 0xab;
  i.blocks = 1000;
  i.bfree = 250;
  i.bavail = 200;
  i.files = 0;
  i.bsize = 65536;
  i.frsize = 4096;
  i.max_read = 4194304;
  i.max_write = 4194304;
  i.time_delta_ns = 1;
  i.flags = TUVO_FS_RECOVERY_RUNNING | TUVO_FS_CASE_INSENSITIVE;
  return i;
}

const char *const kKeys[] = {"share_name",  "fs_id",      "total_space",   "free_space", "avail_space",
                             "total_files", "free_files", "avail_files",   "block_size", "fragment_size",
                             "max_read",    "max_write",  "time_delta_ns", "flags"};

// The JSON as json-c reads it, with its keys in the order written.
void expect_json(const std::string &text, const std::string &share, const tuvo_fs_info &i) {
  json_object *o = json_tokener_parse(text.c_str());
  ASSERT_NE(o, nullptr) << text;
  ASSERT_TRUE(json_object_is_type(o, json_type_object)) << text;
  std::vector<std::string> keys;
  json_object_object_foreach(o, key, val) {
    (void)val;
    keys.push_back(key);
  }
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
  json_object *v;
  ASSERT_TRUE(json_object_object_get_ex(o, "share_name", &v));
  EXPECT_EQ(json_object_get_string(v), share);
  const struct {
    const char *key;
    uint64_t want;
  } numbers[] = {{"fs_id", i.fs_id}, {"total_space", i.blocks}, {"free_space", i.bfree}, {"flags", i.flags}};
  for (const auto &n : numbers) {
    ASSERT_TRUE(json_object_object_get_ex(o, n.key, &v)) << n.key;
    EXPECT_EQ(json_object_get_uint64(v), n.want) << n.key;
  }
  json_object_put(o);
}

}  // namespace

TEST(SharereportctlOutput, PlainLinesCountFragments) {
  std::string text = printed([](FILE *f) { sharereportctl_print_plain(f, "s1", figures()); });
  EXPECT_EQ(text,
            "Share Statistics for 's1':\n"
            "  Filesystem ID: 171\n"
            "  Total Space: 1000 blocks (4096000 bytes)\n"
            "  Free Space: 250 blocks (1024000 bytes)\n"
            "  Available Space: 200 blocks (819200 bytes)\n"
            "  Used Space: 750 blocks (3072000 bytes)\n"
            "  Total Files: 0\n"
            "  Free Files: 0\n"
            "  Available Files: 0\n"
            "  Used Files: 0\n"
            "  Block Size: 65536 bytes\n"
            "  Fragment Size: 4096 bytes\n"
            "  Max Read: 4194304 bytes\n"
            "  Max Write: 4194304 bytes\n"
            "  Time Delta: 1 nanoseconds\n"
            "  Space Usage: 75.00%\n"
            "  File Usage: 0.00%\n");
}

// Any share name gives valid JSON: quotes, backslashes, control characters
// and slashes come back as they went in.
TEST(SharereportctlOutput, JsonParsesForAnyName) {
  const char *names[] = {"plain", "q\"uote", "back\\slash", "tab\tnew\nline\x01", "a/b", "ünï"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string text = printed([&](FILE *f) { sharereportctl_print_json(f, name, figures()); });
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    expect_json(text, name, figures());
  }
}

namespace {

class SharereportctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kv_.Start(), 0);
    kv_.Use();
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
    fake_.reset();
    KvDaemon::Unuse();
    kv_.Stop();
  }

  void StartFake() {
    fake_ = std::make_unique<FakeMds>(FakeMds::options{});
    ASSERT_EQ(fake_->Start(), 0);
    ASSERT_EQ(fake_->Register(), 0);
  }

  // The tool with the store's configuration and key (or `key_file`).
  run_result Run(const args_t &args, const std::string &key_file = "") {
    std::vector<std::string> env = {std::string(SHAREREPORTCTL_CONF_DIR_ENV) + "=" + kv_.conf_dir(),
                                    std::string(QOV_AUTH_KEY_FILE_ENV) + "=" + (key_file.empty() ? kv_.key_file() : key_file)};
    return QovTestChild(SHAREREPORTCTL_BIN, args, env).Wait();
  }

  QovTmpDir dir_;
  KvDaemon kv_{TUVO_KVSTORE_BIN, dir_.path(), "devc"};
  std::unique_ptr<FakeMds> fake_;
};

}  // namespace

// Wrong command lines: the message, a blank line and the usage on standard
// error, exit 255; unknown options and -H exit 1.
TEST_F(SharereportctlTest, CommandLineErrors) {
  const struct {
    args_t args;
    int status;
    const char *first_line;  // of standard error; "" for getopt's own text
  } cases[] = {
      {{"-c", "devc"}, 255, "ERROR: Share name is required"},
      {{}, 255, "ERROR: Share name is required"},  // the name is checked first
      {{"-n", "s1"}, 255, "ERROR: Cluster is required"},
      {{"-n", "s1", "-c", "devc", "-f", "xml"}, 255, "ERROR: Invalid format: xml. Use 'plain' or 'json'"},
      {{"-n", "s1", "--format=json", "-f", "yaml", "-c", "devc"}, 255,
       "ERROR: Invalid format: yaml. Use 'plain' or 'json'"},  // the later value counts
      {{"-h"}, 255, "Share statistics command-line tool."},
      {{"-n", "s1", "-c", "devc", "--bogus"}, 1, ""},
      {{"-n", "s1", "-c", "devc", "-H", "x"}, 1, ""},
  };
  for (const auto &k : cases) {
    std::string line;
    for (const std::string &a : k.args) line += a + " ";
    SCOPED_TRACE(line);
    run_result r = Run(k.args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, "");
    if (!*k.first_line) continue;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), k.first_line);
    if (r.err.rfind("ERROR: ", 0) == 0) {
      size_t blank = r.err.find("\n\n");
      EXPECT_EQ(r.err.substr(blank + 2, 35), "Share statistics command-line tool.");
    }
    EXPECT_NE(r.err.find("  sharereportctl -n myshare -c mycluster\n\n"), std::string::npos) << "the whole usage";
  }
}

// The figures of the metadata server's reply, in both formats.
TEST_F(SharereportctlTest, ReportsWhatTheMetadataServerGives) {
  StartFake();
  tuvo_fs_info want = figures();
  mds_fs_info_reply r = {};
  r.fs_id = want.fs_id;
  r.blocks = want.blocks;
  r.bfree = want.bfree;
  r.frsize = want.frsize;
  r.flags = want.flags;
  fake_->Set([&](FakeMds::content &c) { c.fs_info = r; });

  run_result plain = Run({"--name", "share1", "--cluster", "devc"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("  Used Space: 750 blocks (3072000 bytes)\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("  Space Usage: 75.00%\n"), std::string::npos);
  EXPECT_NE(plain.out.find("  File Usage: 0.00%\n"), std::string::npos);

  run_result json = Run({"-n", "share1", "-c", "devc", "-f", "json", "-v"});
  ASSERT_EQ(json.status, 0) << json.err;
  expect_json(json.out, "share1", want);
  EXPECT_GE(fake_->Count(MDS_GET_FS_INFO_REQ), 2u);
}

// A status of the server is the exit status.
TEST_F(SharereportctlTest, StatusOfTheServerIsTheExitStatus) {
  StartFake();
  fake_->SetDefault(MDS_GET_FS_INFO_REQ, fake::status(MDS_ERR_NOENT));
  run_result r = Run({"-n", "share1", "-c", "devc", "-f", "json"});
  EXPECT_EQ(r.status, int(TUVO_ERR_NOENT));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(std::string("ERROR: Failed to get filesystem info: ") + tuvo_get_err_msg(TUVO_ERR_NOENT) + "\n"),
            std::string::npos)
      << r.err;
}

// Nobody serves the share: status 8 once the retry time and the resolver's
// waits have passed (about 20 s).
TEST_F(SharereportctlTest, ShareNobodyServesGivesDelay) {
  run_result r = Run({"-n", "share1", "-c", "devc", "-f", "json"});
  EXPECT_EQ(r.status, int(TUVO_ERR_DELAY));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: Failed to get filesystem info: Delay, try again later\n"), std::string::npos) << r.err;
}

// Without a cluster key the share cannot be opened: a status outside the
// client's, which the control plane reports as an unknown code.
TEST_F(SharereportctlTest, ShareThatCannotBeOpenedGivesEighteen) {
  StartFake();
  run_result r = Run({"-n", "share1", "-c", "devc"}, dir_.path("no-such-key"));
  EXPECT_EQ(r.status, SHAREREPORTCTL_EXIT_NO_CLIENT);
  EXPECT_GT(r.status, int(TUVO_STATUS_MAX));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: Failed to open filesystem 'share1': "), std::string::npos) << r.err;
  EXPECT_EQ(fake_->Count(0), 0u);
}
