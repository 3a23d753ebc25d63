#include "mds/mds_utils.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/qov_io/testing/qov_test_log.h"

namespace {

TEST(MdsUtils, NameFolding) {
  struct Case {
    const char *name;
    std::string in;
    size_t size;
    int rc;
    std::string out;
  };
  // "ẞ" (U+1E9E, 3 bytes) folds to "ß" (2 bytes); "Ⱥ" (U+023A, 2 bytes)
  // folds to "ⱥ" (U+2C65, 3 bytes): a folded name may grow.
  const Case cases[] = {
      {"ASCII", "Hello.TXT", 1024, 0, "hello.txt"},
      {"non-ASCII", "ÄÖÜ-Straße", 1024, 0, "äöü-straße"},
      {"folded form shrinks", "\xE1\xBA\x9E", 1024, 0, "\xC3\x9F"},
      {"already lower case", "a", 1024, 0, "a"},
      {"exact fit with the NUL", "ABC", 4, 0, "abc"},
      {"one byte short for the NUL", "ABC", 3, -E2BIG, ""},
      {"folded form grows out of the buffer", "\xC8\xBA", 3, -E2BIG, ""},
      {"folded form grows and fits", "\xC8\xBA", 4, 0, "\xE2\xB1\xA5"},
      {"1023 bytes that need 1024 when folded", std::string(1021, 'a') + "\xC8\xBA", 1024, -E2BIG,
       ""},
      {"no UTF-8: distinct bad bytes would fold alike", "\xFF\xFE", 1024, -EINVAL, ""},
  };
  for (const Case &c : cases) {
    std::string buf(c.size, '\x7f');
    int rc = utf8_to_lower_case(c.in.c_str(), buf.data(), c.size);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0) {
      EXPECT_STREQ(buf.c_str(), c.out.c_str()) << c.name;
    }
  }
}

TEST(MdsUtils, MakeFsNameLogsTheOutcome) {
  QovLogCapture log(QOV_LOG_WARN);
  char buf[4];
  EXPECT_EQ(mds_make_fs_name("ABCD", buf, sizeof buf), -E2BIG);
  EXPECT_TRUE(log.contains("Failed to convert filename \"ABCD\" to lower case"));
}

TEST(MdsUtils, MessageStrings) {
  // The message is the last five bytes of the buffer, so that a string
  // starting before it still points into the buffer.
  const char buf[] = {'x', 'a', 'b', '\0', 'c', 'd'};
  const char *msg = buf + 1;
  const size_t len = sizeof buf - 1;
  EXPECT_TRUE(mds_check_msg_str(msg, msg, len));
  EXPECT_TRUE(mds_check_msg_str(msg + 2, msg, len));   // the empty string
  EXPECT_FALSE(mds_check_msg_str(msg + 3, msg, len));  // no NUL before the end
  EXPECT_FALSE(mds_check_msg_str(msg + 5, msg, len));  // starts at the end
  EXPECT_FALSE(mds_check_msg_str(buf, msg, len));      // starts before
  EXPECT_FALSE(mds_check_msg_str(msg, msg, 2));        // NUL beyond the length
}

TEST(MdsUtils, CriticalErrorsReturnDuringReplay) {
  {
    QovLogCapture log(QOV_LOG_ERROR);
    mds_set_crit_error_mode(MDS_CRIT_RETURN);
    mds_critical("Failed to sync parent after CREATE: %s (errno %d)", "I/O error", 5);
    mds_set_crit_error_mode(MDS_CRIT_FATAL);
    EXPECT_TRUE(log.contains("Failed to sync parent after CREATE: I/O error (errno 5)"));
  }
  EXPECT_DEATH(mds_critical("Failed to sync parent after MKDIR"), "Fatal error encountered");
}

}  // namespace
