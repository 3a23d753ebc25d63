// The configuration rules the metadata and data servers share.
#include <errno.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "common/tuvo_config_keys.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"
#include "qov_io/config.h"

namespace {

TEST(TuvoConfigKeysTest, JournalSize) {
  struct Case {
    const char *text;
    int rc;
    uint64_t bytes;
  };
  // The value 16M is 16 << 20 = 16777216 bytes. Every failing case expects the starting 7, which
  // shows that nothing was written on failure.
  for (const Case &c : {Case{"16M", 0, 16ull << 20}, Case{"4096", 0, 4096}, Case{"0", -EINVAL, 7},
                        Case{"0M", -EINVAL, 7}, Case{"-1", -EINVAL, 7}, Case{"ten", -EINVAL, 7}}) {
    uint64_t bytes = 7;
    EXPECT_EQ(tuvo_parse_journal_size(c.text, &bytes), c.rc) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(TuvoConfigKeysTest, JournalErrorModeNamesRoundTrip) {
  // Every table index names a text that parses back to the same index.
  for (uint32_t m = 0; m < 3; m++) {
    uint32_t got = 99;
    ASSERT_EQ(tuvo_parse_journal_error_mode(tuvo_journal_error_mode_name(m), &got), 0);
    EXPECT_EQ(got, m);
  }
  EXPECT_STREQ(tuvo_journal_error_mode_name(1), "read-only");
  EXPECT_STREQ(tuvo_journal_error_mode_name(3), "unknown");
  // These are wrong case, an underscore, a trailing space and the fallback name "unknown". None of
  // them is in the table, and got keeps 99.
  for (const char *bad : {"", "Reset", "read_only", "unknown", "fail "}) {
    uint32_t got = 99;
    EXPECT_EQ(tuvo_parse_journal_error_mode(bad, &got), -EINVAL) << bad;
    EXPECT_EQ(got, 99u) << bad;
  }
}

TEST(TuvoConfigKeysTest, KeyResultPassesMissingKeysAndRefusesBadOnes) {
  EXPECT_EQ(tuvo_config_key_result(0, "k", "/f"), 0);
  EXPECT_EQ(tuvo_config_key_result(QOV_CONFIG_ENOKEY, "k", "/f"), 0);
  EXPECT_EQ(tuvo_config_key_result(-EINVAL, "k", "/f"), -EINVAL);
  // Any other getter error, such as -ERANGE, becomes -EINVAL.
  EXPECT_EQ(tuvo_config_key_result(-ERANGE, "k", "/f"), -EINVAL);
}

TEST(TuvoConfigKeysTest, ReadFile) {
  QovTmpDir dir;
  std::string path = dir.path("x.config");
  tuvo_config_ptr c(nullptr, qov_config_destroy);
  // A missing file fails with -ENOENT and leaves the pointer null.
  EXPECT_EQ(tuvo_config_read_file(path.c_str(), &c), -ENOENT);
  EXPECT_EQ(c, nullptr);
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("journal_size = 2M\n", f);
  fclose(f);
  ASSERT_EQ(tuvo_config_read_file(path.c_str(), &c), 0);
  const char *text = nullptr;
  // The merged file can be read through the handle returned in c.
  ASSERT_EQ(qov_config_get_str(c.get(), "journal_size", &text), 0);
  EXPECT_STREQ(text, "2M");
}

}  // namespace
