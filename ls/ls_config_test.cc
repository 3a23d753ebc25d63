// Configuration merge: file over defaults, command line over file, and the
// rules of validation; the command-line parser's refusals. (The daemon's
// own exits on these are in ls_daemon_test.cc.)
#include "ls/ls_config.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/qov_io/testing/qov_test_log.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

// Parses `args` (after the program name, which is put in front); the
// parser's result. *o points into *args.
int Parse(std::vector<std::string> *args, ls_cli_opts *o) {
  // getopt_long starts at index 1, so argv[0] must be the program name. The vector is changed in
  // place so that the strings *o points into outlive the parse.
  args->insert(args->begin(), "tarsel-tuvo-ls");
  std::vector<char *> argv;
  // Each argv entry points into a string of *args, not a copy, and the list ends with a null as
  // argv must.
  for (auto &a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The usage text of a refusal goes to standard error; keep it out of
  // the test's output.
  FILE *saved = stderr;
  // The saved stream pointer is put back after the parse whatever its result, so later test output
  // reaches the real standard error.
  stderr = fopen("/dev/null", "w");
  int rc = ls_cli_parse_args(int(args->size()), argv.data(), o);
  fclose(stderr);
  stderr = saved;
  return rc;
}

// Gives the five required settings, so a case with an empty file validates.
const std::vector<std::string> kRequired = {"--cluster",  "devc",       "--host-id",
                                            "a7",         "--fs-id",    "5f5",
                                            "--stor-dir", "/stor",      "--cluster-version-file",
                                            "/cv"};

struct Merged {
  // -1 marks a stage not reached: when the parse refuses, file and valid keep it.
  int parse = -1, file = -1, valid = -1;
  ls_config cfg;
  std::vector<std::string> args;
};

// Parses `args`, merges defaults, the file with `text` (given with -c), the
// command line, and validates.
Merged Merge(const QovTmpDir &d, const std::string &text, std::vector<std::string> args) {
  Merged m;
  std::string path = d.path("ls.config");
  std::ofstream(path) << text;
  m.args = std::move(args);
  // The -c pair goes in front, so every case reads its own file as a named one, which must exist.
  m.args.insert(m.args.begin(), {"-c", path});
  ls_cli_opts o;
  m.parse = Parse(&m.args, &o);
  // Nothing is merged after a refused parse; cfg stays value-initialised.
  if (m.parse != 0) return m;
  ls_config_merge_defaults(&m.cfg);
  // o.config points into m.args, which is still alive here.
  m.file = ls_config_merge_config_file(&m.cfg, o.config);
  ls_config_merge_cli_args(&m.cfg, &o);
  m.valid = ls_config_validate(&m.cfg);
  return m;
}

TEST(LsConfigTest, MergeAndValidation) {
  QovTmpDir d;
  struct {
    const char *name;
    std::string file;
    std::vector<std::string> args;
    int file_rc, valid_rc;
    const char *log;  // expected in the log ("" for none)
  } cases[] = {
      {"defaults and the command line", "", kRequired, 0, 0, ""},
      {"log level 9", "ls.log_level = 9\n", kRequired, 0, 0, ""},
      {"log level 10", "ls.log_level = 10\n", kRequired, 0, -1, "Invalid log level value 10"},
      {"log level that is no u8", "ls.log_level = 300\n", kRequired, -EINVAL, 0,
       "Failed to read ls.log_level from configuration file: 34"},
      {"granting interval 0", "ls.lock_granting.retry_interval = 0\n", kRequired, 0, -1,
       "Lock granting interval cannot be 0"},
      {"checkpoint timeout 1999", "ls.bt_stor.chkpt_timeout_ms = 1999\n", kRequired, 0, -1,
       "chkpt timeout can't be less than 2000"},
      {"checkpoint timeout 2000", "ls.bt_stor.chkpt_timeout_ms = 2000\n", kRequired, 0, 0, ""},
      {"no cluster", "", {"--host-id", "a7", "--fs-id", "5f5", "--stor-dir", "/s", "-r", "/cv"}, 0, -1,
       "Cluster name is not set"},
      {"cluster from the file", "ls.cluster_name = filec\n",
       {"--host-id", "a7", "--fs-id", "5f5", "--stor-dir", "/s", "-r", "/cv"}, 0, 0, ""},
      {"no host id", "", {"-C", "c", "--fs-id", "5f5", "--stor-dir", "/s", "-r", "/cv"}, 0, -1,
       "Local host id is not set"},
      {"no cluster-version file", "", {"-C", "c", "-H", "1", "-F", "5f5", "-d", "/s"}, 0, -1,
       "Path to cluster version file is not configured"},
      {"no file-system id", "", {"-C", "c", "-H", "1", "-d", "/s", "-r", "/cv"}, 0, -1, "File system id is not set"},
      {"a bad ls.fs_id is only logged", "ls.fs_id = nope\n", kRequired, 0, 0,
       "Failed to read ls.fs_id from configuration file"},
      {"no storage directory", "", {"-C", "c", "-H", "1", "-F", "5f5", "-r", "/cv"}, 0, -1,
       "Storage directory is not set"},
      {"log rotation that does not parse", "ls.log_rotate = lots\n", kRequired, -EINVAL, 0,
       "Failed to parse logrotate disk space"},
      {"a line that is no setting", "just words\n", kRequired, -EINVAL, 0, "Failed to read configuration file"},
  };
  // All cases share one directory and one file path; Merge rewrites the file each time.
  for (auto &c : cases) {
    QovLogCapture log;
    Merged m = Merge(d, c.file, c.args);
    // A parse refusal would leave the other stages at -1, so it stops the test at once.
    ASSERT_EQ(m.parse, 0) << c.name;
    EXPECT_EQ(m.file, c.file_rc) << c.name << ": " << log.all();
    // Validation is compared only when the file merged; after a failed merge the valid_rc entries
    // are not checked.
    if (c.file_rc == 0) {
      EXPECT_EQ(m.valid, c.valid_rc) << c.name << ": " << log.all();
    }
    // A case with an empty log text checks no log line.
    if (*c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.all();
    }
  }
}

TEST(LsConfigTest, CommandLineOverFileOverDefaults) {
  QovTmpDir d;
  const std::string file =
      "ls.local_host_id = 0xa1\nls.fs_id = 0x77\nls.cluster_name = filec\nls.listen_address = 10.0.0.1:99\n"
      "ls.log_rotate = 5x20M\nrpc_memory.limit = 64\nls.log_compression = gzip\n";
  // 0 on the command line does not replace the file's ids.
  Merged m = Merge(d, file, {"-H", "0", "-F", "0x0", "-C", "cli", "-d", "/s", "-r", "/cv"});
  ASSERT_EQ(m.valid, 0);
  EXPECT_EQ(m.cfg.local_host_id, 0xa1u);
  EXPECT_EQ(m.cfg.fs_id, 0x77u);
  EXPECT_EQ(m.cfg.cluster_name, "cli");
  EXPECT_EQ(m.cfg.listen.port, 99);
  EXPECT_EQ(m.cfg.log_rotate_num, 5u);
  // "5x20M" parses into 5 files of 20 << 20 bytes.
  EXPECT_EQ(m.cfg.log_rotate_size, 20u << 20);
  EXPECT_EQ(m.cfg.rpc_memory_limit_mb, 64u);
  // The file sets only the limit, so the pressure keeps its default 900.
  EXPECT_EQ(m.cfg.rpc_memory_pressure_mb, 900u);
  EXPECT_EQ(m.cfg.log_compression, "gzip");
  // Without a share name the prefix stays "ls", and the run instance is fs id 0x77 padded to 16
  // hex digits.
  EXPECT_EQ(m.cfg.log_prefix, "ls");
  EXPECT_EQ(ls_config_run_instance(&m.cfg), "0000000000000077");

  // The second merge reuses the same file. "--fs-id 123" is read as hex (0x123), and -L with port
  // 0 is taken because listen_set marks it as given.
  m = Merge(d, file, {"-H", "0xB2", "--fs-id", "123", "-s", "share9", "-L", "0.0.0.0:0", "-d", "/s", "-r", "/cv"});
  ASSERT_EQ(m.valid, 0);
  EXPECT_EQ(m.cfg.local_host_id, 0xb2u);
  EXPECT_EQ(m.cfg.fs_id, 0x123u);
  EXPECT_EQ(m.cfg.listen.port, 0);
  // A share name sets both the prefix suffix and the run instance.
  EXPECT_EQ(m.cfg.log_prefix, "ls-share9");
  EXPECT_EQ(ls_config_run_instance(&m.cfg), "share9");
}

TEST(LsConfigTest, DefaultFileMayBeMissingANamedOneMayNot) {
  QovTmpDir d;
  ls_config cfg;
  ls_config_merge_defaults(&cfg);
  QovLogCapture log;
  std::string missing = d.path("missing.config");
  // A named file that is missing is an error, logged with its errno (2) and text.
  EXPECT_EQ(ls_config_merge_config_file(&cfg, missing.c_str()), -EINVAL);
  EXPECT_TRUE(log.contains("Failed to read configuration file " + missing + ": 2 (No such file or directory)"))
      << log.all();
}

// Each refusal returns 1, the value that makes the daemon exit with status 1. -N and --new-storage
// are not in the parser's option lists, so they fail like --bogus; 17 hex digits exceed 64 bits,
// while 16 parse.
TEST(LsConfigTest, ParserRefusals) {
  struct {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"--fs-id", "zz"}, 1},
      {{"--fs-id", "0x"}, 1},
      {{"--fs-id", "12345678901234567"}, 1},  // 17 digits
      {{"--fs-id", "1234567890abcdef"}, 0},
      {{"--host-id", " 1"}, 1},
      {{"--host-id", "1g"}, 1},
      {{"--listen", "1.2.3:4"}, 1},
      {{"--bogus"}, 1},
      {{"-N"}, 1},
      {{"--new-storage"}, 1},
      {{"-h"}, 1},
      {{"--cluster"}, 1},  // its argument missing
      {{"stray"}, 1},
      {{"-D", "-s", "x"}, 0},
  };
  for (auto &c : cases) {
    ls_cli_opts o;
    std::string line;
    // The arguments are joined only to name a failing case; Parse then puts the program name in
    // front of c.args itself.
    for (auto &a : c.args) line += a + " ";
    EXPECT_EQ(Parse(&c.args, &o), c.rc) << line;
  }
}

}  // namespace
