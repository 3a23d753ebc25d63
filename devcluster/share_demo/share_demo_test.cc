// tuvo-share-demo as scripts/demo.sh runs it: every step succeeds, and
// whether they do or a step fails, step 6 leaves no host, no mount and no
// loop device behind.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/qov_io/testing/qov_test_child.h"

#ifndef TUVO_SHARE_DEMO_BIN
#error "TUVO_SHARE_DEMO_BIN must name the tuvo-share-demo program"
#endif

namespace {

// The cluster's state directory the demo printed in step 1.
std::string state_dir(const std::string &out) {
  size_t at = out.find(" in /tmp/");
  if (at == std::string::npos) return "";
  at += 4;
  return out.substr(at, out.find(',', at) - at);
}

std::string loop_devices_under(const std::string &dir) {
  std::string all;
  FILE *p = popen("losetup -a -n -O NAME,BACK-FILE", "r");
  char line[512];
  while (p && fgets(line, sizeof line, p))
    if (strstr(line, dir.c_str())) all += line;
  if (p) pclose(p);
  return all;
}

}  // namespace

TEST(ShareDemo, StepsRunAndStepSixCleansUp) {
  const struct {
    const char *fail_after;  // "0": no failure asked for
    int status;
    const char *last_line;
  } cases[] = {
      {"0", 0, "demo done"},
      {"2", 1, "demo FAILED"},  // the data server up, its vDisks not yet mounted
      {"3", 1, "demo FAILED"},  // the metadata server up and registered, the data vDisks mounted
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string("--fail-after ") + k.fail_after);
    run_result r = QovTestChild(TUVO_SHARE_DEMO_BIN, {"--mib", "8", "--fail-after", k.fail_after},
                                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"})
                       .Wait();
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(k.last_line) + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("  nothing mounted, no loop device left\n"), std::string::npos) << r.out << r.err;
    std::string dir = state_dir(r.out);
    ASSERT_FALSE(dir.empty()) << r.out;
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "the cluster's state directory is gone";
    EXPECT_EQ(loop_devices_under(dir), "");
  }
}
