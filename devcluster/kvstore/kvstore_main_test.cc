// tuvo-kvstore as a new user meets it: bad values name themselves, a start
// that cannot work says why and exits with 1 (never an abort, never a hang).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "devcluster/kvstore/kv_store_test_util.h"
#include "platform/qov_io/testing/qov_test_child.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_auth/auth.h"

// Each case runs the binary and checks its exit status. It also checks that a given text appears
// on standard error, or on standard output for status 0.
TEST(KvstoreMain, CommandLineAndStartErrors) {
  QovTmpDir dir;
  // A real key file is written, so that each failure comes from the option under test rather than
  // from authentication.
  std::string key = dir.path("cluster.key"), fifo = dir.path("fifo"), huge = dir.path("huge.data");
  ASSERT_EQ(qov_auth_write_key_file(key.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Built by kv_test_image with generation UINT64_MAX and one entry at generation 2.
  std::ofstream(huge, std::ios::binary) << kv_test_image(UINT64_MAX);
  // A valid start on any free port; each case adds or replaces one value after it.
  const std::vector<std::string> base = {"--cluster", "devc", "--key-file", key, "--listen", "127.0.0.1:0"};
  struct {
    const char *what;
    std::vector<std::string> args;  // after `base`, unless `alone`
    bool alone;
    int status;
    const char *text;  // in standard error (standard output for --help)
  } cases[] = {
      {"data directory missing", {"--data", dir.path("missing/x.data")}, false, 1, "missing/x.data.log.1"},
      {"data path a FIFO", {"--data", fifo}, false, 1, "not a regular file"},
      {"data path a link to /dev/zero", {"--data", dir.path("zero")}, false, 1, "not a regular file"},
      {"generation 2^64-1 in the data file", {"--data", huge}, false, 1, "generation out of range"},
      {"help", {"--help"}, true, 0, "--control-stdin"},
      {"bad listen address", {"--listen", "1.2.3"}, false, 255, "invalid --listen (A.B.C.D:PORT): 1.2.3"},
      {"cluster name with a space", {"--cluster", "a b"}, true, 255, "invalid --cluster"},
      {"cluster name with a slash", {"--cluster", "../x"}, true, 255, "invalid --cluster"},
      {"host id not hexadecimal", {"--host-id", "zz"}, false, 255, "invalid --host-id"},
      {"host id 0", {"--host-id", "0"}, false, 255, "invalid --host-id"},
      {"host id of 17 digits", {"--host-id", "11111111111111111"}, false, 255, "invalid --host-id"},
      {"unknown option", {"--bogus"}, false, 255, "Try 'tuvo-kvstore --help'"},
  };
  // The table holds only the link's path, so creating the link after the table is enough.
  ASSERT_EQ(symlink("/dev/zero", dir.path("zero").c_str()), 0);
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    // The case arguments come after base, so a repeated option such as --listen overrides the base
    // value, since the last value given wins.
    if (!c.alone) args.insert(args.begin(), base.begin(), base.end());
    // Each child is waited on with a bound of 20000, so a start that hangs does not block the run.
    run_result r = QovTestChild(TUVO_KVSTORE_BIN, args, {}).Wait(20000);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << c.what << "\n" << r.err;
  }
}
