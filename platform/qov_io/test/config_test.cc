/*
 * Tests the key = value config loader, its typed getters and the disk-space parsers. Each
 * ConfigTest gets a fresh temp directory and config object, and the config is destroyed in
 * TearDown. write() stores text there and returns a path to merge. The tests check that later
 * merges override earlier values, that a failing file merges nothing, and that getters and parsers
 * leave their outputs untouched on error.
 */
#include "qov_io/config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

class ConfigTest : public testing::Test {
 protected:
  // Stops each test up front if tmp_ gives an empty path, since every file path is built from it.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { qov_config_destroy(cfg_); }
  // The ofstream is a temporary, so the text is flushed and closed at the end of that statement,
  // before the path is returned.
  std::string write(const char *name, const std::string &text) {
    std::string p = tmp_.path(name);
    std::ofstream(p) << text;
    return p;
  }
  QovTmpDir tmp_;
  // This works only because tmp_ is declared first and members are built in declaration order.
  const std::string &dir_ = tmp_.path();
  qov_config *cfg_ = qov_config_create();
};

TEST_F(ConfigTest, FileErrorsAreToldApart) {
  EXPECT_EQ(qov_config_merge_file(cfg_, (dir_ + "/none").c_str()), -ENOENT);
  EXPECT_EQ(qov_config_merge_file(cfg_, dir_.c_str()), -EISDIR);
  // A malformed line fails the file and merges none of it.
  std::string bad = write("bad", "a = 1\njust words\n");
  EXPECT_EQ(qov_config_merge_file(cfg_, bad.c_str()), -EINVAL);
  std::string noval = write("nokey", " = 5\n");
  EXPECT_EQ(qov_config_merge_file(cfg_, noval.c_str()), -EINVAL);
  // v starts at 77 so the check shows a failed lookup leaves it alone. Key a, valid in the bad
  // file, being absent shows none of that file went in.
  uint32_t v = 77;
  EXPECT_EQ(qov_config_get_u32(cfg_, "a", &v), QOV_CONFIG_ENOKEY);
  EXPECT_EQ(v, 77u);
}

TEST_F(ConfigTest, LinesTrimAndLaterValuesWin) {
  std::string f1 = write("one",
                         "# comment\n"
                         "\n"
                         "  log_level =  4  \r\n"
                         "   # indented comment = ignored\n"
                         "name=first\n"
                         "name = second\n"
                         "url = a=b#c\n"
                         "empty =\n"
                         "last = no newline at end");
  std::string f2 = write("two", "log_level = 7\n");
  // Blank and comment lines are skipped, and spaces and the trailing \r are trimmed. The value
  // splits at the first '=' only, and a '#' inside a value stays part of it.
  ASSERT_EQ(qov_config_merge_file(cfg_, f1.c_str()), 0);
  uint8_t lvl = 0;
  ASSERT_EQ(qov_config_get_u8(cfg_, "log_level", &lvl), 0);
  EXPECT_EQ(lvl, 4);
  ASSERT_EQ(qov_config_merge_file(cfg_, f2.c_str()), 0);
  ASSERT_EQ(qov_config_get_u8(cfg_, "log_level", &lvl), 0);
  EXPECT_EQ(lvl, 7);
  const char *s = nullptr;
  ASSERT_EQ(qov_config_get_str(cfg_, "name", &s), 0);  // the file's later line wins
  EXPECT_STREQ(s, "second");
  ASSERT_EQ(qov_config_get_str(cfg_, "url", &s), 0);
  EXPECT_STREQ(s, "a=b#c");
  ASSERT_EQ(qov_config_get_str(cfg_, "empty", &s), 0);
  EXPECT_STREQ(s, "");
  ASSERT_EQ(qov_config_get_str(cfg_, "last", &s), 0);
  EXPECT_STREQ(s, "no newline at end");
  // The indented comment is skipped whole, even though it holds an '='.
  EXPECT_EQ(qov_config_get_str(cfg_, "# indented comment", &s), QOV_CONFIG_ENOKEY);
}

TEST_F(ConfigTest, TypedGettersTellMissingFromBad) {
  std::string f = write("vals",
                        "u8max = 255\nu8over = 256\nneg = -1\nword = abc\nempty =\n"
                        "hex = 0x1F\nhexbad = 0x\nu32max = 4294967295\nu32over = 4294967296\n"
                        "u64max = 18446744073709551615\nu64over = 18446744073709551616\n"
                        "space = 1 2\naddr = 10.1.2.3:99\naddr_noport = 10.1.2.3\naddr_bad = 10.1.2:99\n");
  ASSERT_EQ(qov_config_merge_file(cfg_, f.c_str()), 0);
  // The width picks which getter runs, and want is checked only on success. For example, u32over
  // (2^32) is -ERANGE as u32 yet 4294967296 as u64. neg is -EINVAL rather than wrapping, and 0x1F
  // reads as 31 while a bare 0x fails.
  struct {
    const char *key;
    int width;  // 8, 32 or 64
    int rc;
    uint64_t want;
  } cases[] = {
      {"u8max", 8, 0, 255},         {"u8over", 8, -ERANGE, 0},
      {"neg", 32, -EINVAL, 0},      {"word", 32, -EINVAL, 0},
      {"empty", 32, -EINVAL, 0},    {"hex", 32, 0, 31},
      {"hexbad", 32, -EINVAL, 0},   {"u32max", 32, 0, 4294967295u},
      {"u32over", 32, -ERANGE, 0},  {"u32over", 64, 0, 4294967296ull},
      {"u64max", 64, 0, UINT64_MAX}, {"u64over", 64, -ERANGE, 0},
      {"space", 64, -EINVAL, 0},    {"missing", 8, QOV_CONFIG_ENOKEY, 0},
      {"missing", 32, QOV_CONFIG_ENOKEY, 0}, {"missing", 64, QOV_CONFIG_ENOKEY, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " u" << c.width);
    const uint64_t sentinel = 0xA5;
    uint64_t got = sentinel;
    int rc;
    if (c.width == 8) {
      uint8_t v = (uint8_t)sentinel;
      rc = qov_config_get_u8(cfg_, c.key, &v);
      got = v;
    } else if (c.width == 32) {
      uint32_t v = (uint32_t)sentinel;
      rc = qov_config_get_u32(cfg_, c.key, &v);
      got = v;
    } else {
      rc = qov_config_get_u64(cfg_, c.key, &got);
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(got, rc == 0 ? c.want : sentinel);  // untouched on any error
  }

  qov_netaddr a = {htonl(0x7f000001), 16741};
  ASSERT_EQ(qov_config_get_netaddr(cfg_, "addr_noport", &a), 0);
  EXPECT_EQ(a.ip, htonl(0x0a010203));
  EXPECT_EQ(a.port, 16741);  // kept
  ASSERT_EQ(qov_config_get_netaddr(cfg_, "addr", &a), 0);
  EXPECT_EQ(a.port, 99);
  EXPECT_EQ(qov_config_get_netaddr(cfg_, "addr_bad", &a), -EINVAL);
  EXPECT_EQ(qov_config_get_netaddr(cfg_, "nope", &a), QOV_CONFIG_ENOKEY);
  EXPECT_EQ(a.port, 99);
}

// Units are powers of 1024 in either case, with an optional B or iB. 16384P is 2^14 × 2^50 = 2^64,
// one past UINT64_MAX, so it fails with -EINVAL. Hex is refused here.
TEST(DiskSpace, ParsesUnitsAndRejectsJunk) {
  struct {
    const char *text;
    int rc;
    uint64_t bytes;
  } cases[] = {
      {"0", 0, 0},
      {"4096", 0, 4096},
      {"100B", 0, 100},
      {"1k", 0, 1024},
      {"10M", 0, 10485760},
      {"10MB", 0, 10485760},
      {"10MiB", 0, 10485760},
      {" 10 mib ", 0, 10485760},
      {"16m", 0, 16777216},
      {"2G", 0, 2ull << 30},
      {"3T", 0, 3ull << 40},
      {"5P", 0, 5ull << 50},
      {"16383P", 0, 16383ull << 50},
      {"18446744073709551615", 0, UINT64_MAX},
      {"16384P", -EINVAL, 0},  // 2^64
      {"18446744073709551616", -EINVAL, 0},
      {"", -EINVAL, 0},
      {"M", -EINVAL, 0},
      {"1.5G", -EINVAL, 0},
      {"-1", -EINVAL, 0},
      {"10X", -EINVAL, 0},
      {"10MBB", -EINVAL, 0},
      {"10Mi", -EINVAL, 0},
      {"10 M 5", -EINVAL, 0},
      {"0x10", -EINVAL, 0},
  };
  for (auto &c : cases) {
    uint64_t b = 12345;
    EXPECT_EQ(parse_diskspace(c.text, &b), c.rc) << "'" << c.text << "'";
    EXPECT_EQ(b, c.rc == 0 ? c.bytes : 12345) << "'" << c.text << "'";
  }
}

// The text is a count, an x in either case, then a size as in parse_diskspace. A missing side,
// another separator or a sign fails.
TEST(DiskSpace, LogRotateIsCountTimesSize) {
  struct {
    const char *text;
    int rc;
    uint64_t count, bytes;
  } cases[] = {
      {"3x10M", 0, 3, 10485760},  {"2x10M", 0, 2, 10485760}, {" 5 X 1g ", 0, 5, 1ull << 30},
      {"1x4096", 0, 1, 4096},     {"3x", -EINVAL, 0, 0},      {"x10M", -EINVAL, 0, 0},
      {"10M", -EINVAL, 0, 0},     {"3*10M", -EINVAL, 0, 0},   {"3x10Mx2", -EINVAL, 0, 0},
      {"-3x10M", -EINVAL, 0, 0},  {"3x-10M", -EINVAL, 0, 0},  {"", -EINVAL, 0, 0},
  };
  for (auto &c : cases) {
    uint64_t n = 9, b = 9;
    EXPECT_EQ(parse_logrotate_diskspace(c.text, &n, &b), c.rc) << "'" << c.text << "'";
    EXPECT_EQ(n, c.rc == 0 ? c.count : 9) << "'" << c.text << "'";
    EXPECT_EQ(b, c.rc == 0 ? c.bytes : 9) << "'" << c.text << "'";
  }
}

}  // namespace
