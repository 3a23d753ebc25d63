/*
 * Checks the logger writing to files in a temporary directory. An unknown compression name is
 * rejected and missing directories are created. Lines below the level are filtered out. Files
 * rotate by size, keep a fixed count and are gzip-compressed when asked. Concurrent lines never
 * interleave, and a handler sees each line without its newline. Level, rotation size and file
 * count are set through functions with no handle, so SetUp and TearDown reset them for every test.
 */
#include "qov_io/log.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    qov_set_log_level(QOV_LOG_INFO);
  }
  void TearDown() override {
    qov_log_close();
    qov_set_logrotate_size(10 << 20);
    qov_set_logrotate_filenum(3);
  }
  bool exists(const std::string &name) { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }
  std::string read_plain(const std::string &name) {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // gzread returns 0 at the end and a negative value on error, so n must finish at 0 for a whole,
  // valid stream.
  std::string read_gz(const std::string &name) {
    gzFile gz = gzopen((dir_ + "/" + name).c_str(), "rb");
    EXPECT_NE(gz, nullptr) << name;
    if (!gz) return "";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    EXPECT_EQ(n, 0) << name << " does not decompress";
    gzclose(gz);
    return out;
  }
  // The text of each line, without the time stamp and level prefix.
  static std::vector<std::string> bodies(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // "YYYY-MM-DD HH:MM:SS.uuuuuu L "
      EXPECT_GT(line.size(), 27u) << line;
      // The prefix "YYYY-MM-DD HH:MM:SS.uuuuuu " is 10 + 1 + 8 + 1 + 6 + 1 = 27 characters, so
      // each body begins with the level letter, as in "W hello 7".
      if (line.size() > 27) out.push_back(line.substr(27));
    }
    return out;
  }
  QovTmpDir tmp_;
  const std::string &dir_ = tmp_.path();
};

TEST_F(LogTest, OpenRejectsUnknownCompressionAndMissingDirIsMade) {
  EXPECT_EQ(qov_log_open_file(dir_.c_str(), "x", "bzip9"), -EINVAL);
  std::string sub = dir_ + "/a/b";
  ASSERT_EQ(qov_log_open_file(sub.c_str(), "svc", nullptr), 0);
  qov_log(QOV_LOG_WARN, "hello %d", 7);
  qov_log(QOV_LOG_DEBUG, "filtered out");
  qov_log_flush();
  auto lines = bodies(read_plain("a/b/svc.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "W hello 7");
}

// Rotation before a line would pass the size, at most `count` files, older
// ones gzip-compressed, and together they hold the newest lines in order.
TEST_F(LogTest, RotatesBySizeKeepsCountAndCompresses) {
  struct {
    const char *compression;
    const char *suffix;
  } cases[] = {{"gzip", ".gz"}, {nullptr, ""}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.compression ? c.compression : "plain");
    std::string name = std::string("rot-") + (c.compression ? "gz" : "plain");
    ASSERT_EQ(qov_log_open_file(dir_.c_str(), name.c_str(), c.compression), 0);
    // A size of 1000 with 3 files should leave name.log, .1 and .2, and never .3.
    qov_set_logrotate_size(1000);
    qov_set_logrotate_filenum(3);
    for (int i = 0; i < 200; i++) qov_log(QOV_LOG_INFO, "line %04d %s", i, "padding-padding");
    qov_log_close();

    std::string cur = name + ".log", r1 = cur + ".1" + c.suffix, r2 = cur + ".2" + c.suffix;
    EXPECT_TRUE(exists(cur));
    EXPECT_TRUE(exists(r1));
    EXPECT_TRUE(exists(r2));
    EXPECT_FALSE(exists(cur + ".3"));
    EXPECT_FALSE(exists(cur + ".3.gz"));
    if (c.compression) {
      EXPECT_FALSE(exists(cur + ".1"));  // the plain copy is gone once compressed
      EXPECT_FALSE(exists(r1 + ".tmp"));
    }
    std::string t2 = c.compression ? read_gz(r2) : read_plain(r2);
    std::string t1 = c.compression ? read_gz(r1) : read_plain(r1);
    std::string t0 = read_plain(cur);
    for (auto *t : {&t0, &t1, &t2}) EXPECT_LE(t->size(), 1000u);
    auto lines = bodies(t2 + t1 + t0);
    ASSERT_FALSE(lines.empty());
    int first = atoi(lines[0].c_str() + 7);
    for (size_t k = 0; k < lines.size(); k++) {
      char want[64];
      snprintf(want, sizeof want, "I line %04d padding-padding", first + (int)k);
      ASSERT_EQ(lines[k], want) << "k=" << k;
    }
    // The last line written is 199, so first + count == 200 shows the kept lines run without a gap
    // up to the newest.
    EXPECT_EQ(first + (int)lines.size(), 200);
  }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  ASSERT_EQ(qov_log_open_file(dir_.c_str(), "mt", ""), 0);
  qov_set_logrotate_size(0);  // no rotation: every line stays in one file
  const int threads = 8, per = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t] {
      // Each thread pads with its own letter and length, 100 + 37·t, so a line torn by another
      // writer shows a wrong tail.
      std::string pad(100 + t * 37, (char)('a' + t));
      for (int i = 0; i < per; i++) qov_log(QOV_LOG_INFO, "t=%d i=%d %s", t, i, pad.c_str());
    });
  for (auto &th : ts) th.join();
  qov_log_close();
  std::map<int, int> next;
  auto lines = bodies(read_plain("mt.log"));
  ASSERT_EQ(lines.size(), (size_t)threads * per);
  for (auto &l : lines) {
    int t, i;
    ASSERT_EQ(sscanf(l.c_str(), "I t=%d i=%d", &t, &i), 2) << l;
    // next[t] tracks the index expected from thread t, so each thread's lines must appear in its
    // own order.
    ASSERT_EQ(i, next[t]++) << l;
    std::string pad(100 + t * 37, (char)('a' + t));
    ASSERT_EQ(l.substr(l.size() - pad.size()), pad) << l;
  }
}

// The handler is a plain function with no user argument, so captured lines go to this global,
// which each test clears.
std::vector<std::pair<int, std::string>> g_seen;
void capture(int level, const char *text, size_t len) { g_seen.emplace_back(level, std::string(text, len)); }

TEST_F(LogTest, HandlerGetsFilteredLinesWithoutNewline) {
  g_seen.clear();
  qov_set_log_handler(capture);
  qov_set_log_level(QOV_LOG_DEBUG);
  qov_log(QOV_LOG_DEBUG, "one\n");
  qov_log(QOV_LOG_TRACE, "dropped");
  qov_log_str(QOV_LOG_ERROR, "two");
  std::string long_text(5000, 'z');
  // A 5000-character line must reach the handler in full.
  qov_log(QOV_LOG_INFO, "%s", long_text.c_str());
  qov_set_log_handler(nullptr);
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0], std::make_pair(QOV_LOG_DEBUG, std::string("one")));
  EXPECT_EQ(g_seen[1], std::make_pair(QOV_LOG_ERROR, std::string("two")));
  EXPECT_EQ(g_seen[2].second, long_text);
}

}  // namespace
