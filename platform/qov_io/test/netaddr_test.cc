/*
 * Table tests for reading and writing IPv4 "a.b.c.d[:port]" text, for converting between
 * qov_netaddr and sockaddr_in, and for loading a hex host id from a file. Each failing case must
 * return a negative errno and leave the output exactly as it was before the call.
 */
#include "qov_io/netaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qov_io/hostid.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

TEST(Netaddr, ParseTable) {
  struct {
    const char *text;
    int rc;
    const char *formatted;  // expected qov_format_netaddr() text on success
  } cases[] = {
      {"0.0.0.0:30720", 0, "0.0.0.0:30720"},
      {"127.0.0.1:16740", 0, "127.0.0.1:16740"},
      {"0.0.0.0:0", 0, "0.0.0.0:0"},
      {"10.20.30.40", 0, "10.20.30.40:555"},  // default port
      {"255.255.255.255:65535", 0, "255.255.255.255:65535"},
      {"1.2.3.4:65536", -EINVAL, nullptr},
      {"1.2.3.4:", -EINVAL, nullptr},
      {"1.2.3.4:-1", -EINVAL, nullptr},
      {"1.2.3.4:80x", -EINVAL, nullptr},
      {"1.2.3.4:8 0", -EINVAL, nullptr},
      {"1.2.3.4:99999999999999999999", -EINVAL, nullptr},
      {"1.2.3:80", -EINVAL, nullptr},
      {"1.2.3.256:80", -EINVAL, nullptr},
      {"010.1.1.1:80", -EINVAL, nullptr},  // no octal
      {"host.example:80", -EINVAL, nullptr},
      {":80", -EINVAL, nullptr},
      {"", -EINVAL, nullptr},
      {" 1.2.3.4:80", -EINVAL, nullptr},
      {"::1:80", -EINVAL, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The sentinel ip and port are set before each parse so that a failing parse which still
    // writes to the output is caught.
    qov_netaddr a = {0xdeadbeef, 7};
    EXPECT_EQ(qov_parse_netaddr(c.text, 555, &a), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(a.ip, 0xdeadbeefu);
      EXPECT_EQ(a.port, 7);
      continue;
    }
    char buf[QOV_NETADDR_STRLEN];
    // The formatter returns the text length without the terminating NUL.
    EXPECT_EQ(qov_format_netaddr(&a, buf, sizeof buf), (int)strlen(c.formatted));
    EXPECT_STREQ(buf, c.formatted);
  }
  // A null text with a null output must be refused rather than dereferenced.
  EXPECT_EQ(qov_parse_netaddr(nullptr, 1, nullptr), -EINVAL);
}

// After parsing, ip matches inet_addr (network order) while port stays in host order. The
// sockaddr_in round trip must preserve both fields.
TEST(Netaddr, ByteOrderAndBufferBoundary) {
  qov_netaddr a;
  ASSERT_EQ(qov_parse_netaddr("192.168.1.2:8080", 0, &a), 0);
  EXPECT_EQ(a.ip, inet_addr("192.168.1.2"));  // network byte order
  EXPECT_EQ(a.port, 8080);                    // host byte order
  sockaddr_in sin = qov_netaddr_to_sockaddr(&a);
  EXPECT_EQ(sin.sin_port, htons(8080));
  qov_netaddr back = qov_netaddr_from_sockaddr(&sin);
  EXPECT_EQ(back.ip, a.ip);
  EXPECT_EQ(back.port, a.port);

  const char *text = "192.168.1.2:8080";
  size_t n = strlen(text);
  char buf[64];
  // The 16-character text needs 17 bytes. A size of exactly n leaves no room for the NUL and gives
  // -ERANGE, as does 0.
  EXPECT_EQ(qov_format_netaddr(&a, buf, n + 1), (int)n);  // exact fit
  EXPECT_EQ(qov_format_netaddr(&a, buf, n), -ERANGE);     // no room for NUL
  EXPECT_EQ(qov_format_netaddr(&a, buf, 0), -ERANGE);
}

// Ids are hex with an optional 0x prefix and optional surrounding whitespace and newlines, at most
// 16 digits. Any failure leaves the caller's id at 42.
TEST(HostId, GoodGarbageAndMissing) {
  QovTmpDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string &dir = tmp.path();
  std::string path = tmp.path("host_id");
  struct {
    const char *content;
    int rc;
    uint64_t id;
  } cases[] = {
      {"00000000000000ab\n", 0, 0xab},
      {"0x1F", 0, 0x1f},
      {"  DEADbeef00000001  \n\n", 0, 0xdeadbeef00000001ull},
      {"ffffffffffffffff", 0, UINT64_MAX},
      {"0", 0, 0},
      {"", -EINVAL, 0},
      {"\n", -EINVAL, 0},
      {"0x", -EINVAL, 0},
      {"xyz", -EINVAL, 0},
      {"12zz", -EINVAL, 0},
      {"12 34", -EINVAL, 0},
      {"1ffffffffffffffff", -EINVAL, 0},  // 17 digits
      {"-1", -EINVAL, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.content);
    // Each case truncates and rewrites the same file, so no earlier content can leak into the next
    // case.
    std::ofstream(path, std::ios::trunc) << c.content;
    uint64_t id = 42;
    EXPECT_EQ(qov_load_host_id(path.c_str(), &id), c.rc);
    EXPECT_EQ(id, c.rc == 0 ? c.id : 42);
  }
  uint64_t id = 42;
  EXPECT_EQ(qov_load_host_id((dir + "/missing").c_str(), &id), -ENOENT);
  // A directory path is refused with -EISDIR and a missing file with -ENOENT, both without
  // touching id.
  EXPECT_EQ(qov_load_host_id(dir.c_str(), &id), -EISDIR);
  EXPECT_EQ(id, 42u);
}

}  // namespace
