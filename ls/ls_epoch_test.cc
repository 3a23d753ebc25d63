// The epoch file: the states a start can find it in, what each start
// makes of it, and that damage fails the start instead of starting the
// epoch over (which would reuse host and lock ids the store still holds).
#include "ls/ls_epoch.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/tuvo_slot_file.h"
#include "platform/qov_io/testing/qov_test_log.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

// Writes `bytes` as the whole content of copy `name` (".a" or ".b").
void WriteRaw(const QovTmpDir &d, const char *copy, const std::string &bytes) {
  int fd = open(d.path(std::string(LS_EPOCH_FILE) + copy).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
}

// Writes a valid record holding `payload` into copy `name`.
void WriteRecord(const QovTmpDir &d, const char *copy, const std::string &payload) {
  int fd = open(d.path(std::string(LS_EPOCH_FILE) + copy).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tuvo_slot_file_write_sync(fd, payload.data(), uint32_t(payload.size())), 0);
  close(fd);
}

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

TEST(LsEpochTest, StartsFromWhatTheFileHolds) {
  const std::string zeros(28, '\0');
  const std::string garbage = "SLOT-not-a-record-at-all-xyz";
  struct {
    const char *name;
    std::function<void(const QovTmpDir &)> prepare;
    int rc;
    uint32_t epoch;    // when rc is 0
    const char *log;   // when rc is not 0
  } cases[] = {
      {"no file", [](const QovTmpDir &) {}, 0, 1, ""},
      {"empty copies", [](const QovTmpDir &d) { WriteRaw(d, ".a", ""), WriteRaw(d, ".b", ""); }, 0, 1, ""},
      {"all-zero copies (preallocated, never written)",
       [&](const QovTmpDir &d) { WriteRaw(d, ".a", zeros), WriteRaw(d, ".b", zeros); }, 0, 1, ""},
      {"both copies hold 41", [](const QovTmpDir &d) { WriteRecord(d, ".a", U32(41)), WriteRecord(d, ".b", U32(41)); },
       0, 42, ""},
      {"a torn by a crash, b holds the last epoch",
       [&](const QovTmpDir &d) { WriteRaw(d, ".a", garbage), WriteRecord(d, ".b", U32(7)); }, 0, 8, ""},
      {"a written, the crash before b", [&](const QovTmpDir &d) { WriteRecord(d, ".a", U32(9)), WriteRaw(d, ".b", zeros); },
       0, 10, ""},
      {"the counter wraps", [](const QovTmpDir &d) { WriteRecord(d, ".a", U32(0xffffffffu)); }, 0, 0, ""},
      {"two damaged copies", [&](const QovTmpDir &d) { WriteRaw(d, ".a", garbage), WriteRaw(d, ".b", garbage); },
       -EUCLEAN, 0, "Cannot read epoch from file fd="},
      {"a all zero, b damaged", [&](const QovTmpDir &d) { WriteRaw(d, ".a", zeros), WriteRaw(d, ".b", garbage); },
       -EUCLEAN, 0, "Structure needs cleaning"},
      {"a 2-byte payload", [](const QovTmpDir &d) { WriteRecord(d, ".a", "ab"), WriteRecord(d, ".b", "ab"); }, -EIO, 0,
       "/ls_epoch: unexpected size 2"},
      {"a 5-byte payload", [](const QovTmpDir &d) { WriteRecord(d, ".a", "abcde"); }, -EIO, 0, "unexpected size 5"},
  };
  for (auto &c : cases) {
    QovTmpDir d;
    c.prepare(d);
    QovLogCapture log;
    uint32_t epoch = 12345;
    ASSERT_EQ(ls_epoch_start_new(d.path().c_str(), &epoch), c.rc) << c.name << ": " << log.all();
    if (c.rc != 0) {
      EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.all();
      continue;
    }
    EXPECT_EQ(epoch, c.epoch) << c.name;
    // Both copies hold it now: the next start takes the one after.
    ASSERT_EQ(ls_epoch_start_new(d.path().c_str(), &epoch), 0) << c.name;
    EXPECT_EQ(epoch, c.epoch + 1) << c.name;
    WriteRaw(d, ".a", garbage);
    ASSERT_EQ(ls_epoch_start_new(d.path().c_str(), &epoch), 0) << c.name << ": b alone";
    EXPECT_EQ(epoch, c.epoch + 2) << c.name;
  }
}

TEST(LsEpochTest, MissingDirectoryFails) {
  QovTmpDir d;
  QovLogCapture log;
  uint32_t epoch = 0;
  std::string missing = d.path("nothing-here");
  EXPECT_EQ(ls_epoch_start_new(missing.c_str(), &epoch), -ENOENT);
  EXPECT_TRUE(log.contains("Cannot open " + missing)) << log.all();
}

}  // namespace
