// What runs of the in-memory model: the last byte of a POSIX range (length
// 0 reaches the end of the file; a range past 2^64 - 1 is refused) and the
// parameters read from a lock info.
#include "ls/in_memory_handlers/ls_in_memory.h"

#include <gtest/gtest.h>

#include "platform/qov_io/testing/qov_test_log.h"

namespace {

TEST(LsInMemoryTest, PosixRangeEnd) {
  struct {
    uint64_t start, len;
    bool ok;
    uint64_t end;
  } cases[] = {
      {0, 0, true, UINT64_MAX},     // the whole file
      {1000, 0, true, UINT64_MAX},  // from 1000 to its end
      {0, 100, true, 99},
      {1, UINT64_MAX, true, UINT64_MAX},
      {2, UINT64_MAX, false, 0},
      {UINT64_MAX, 1, true, UINT64_MAX},
      {UINT64_MAX, 2, false, 0},
  };
  for (auto &c : cases) {
    QovLogCapture log;
    uint64_t end = 7;
    EXPECT_EQ(ls_posix_brlock_calc_end(c.start, c.len, &end), c.ok) << c.start << "+" << c.len;
    if (c.ok) {
      EXPECT_EQ(end, c.end) << c.start << "+" << c.len;
    } else {
      EXPECT_TRUE(log.contains("POSIX brlock overflow: start")) << log.all();
    }
  }
}

TEST(LsInMemoryTest, LockParams) {
  ls_lock_info li{};
  li.file_id = 9;
  li.owner_id = 4;
  li.start = 50;
  li.len = 100;
  li.type = LS_LOCK_WRITE;
  li.semantics = LS_SEM_POSIX;
  ls_lock_params p{};
  ASSERT_TRUE(ls_read_lock_params(&li, &p));
  EXPECT_EQ(p.file_id, 9u);
  EXPECT_EQ(p.owner_id, 4u);
  EXPECT_EQ(p.end, 149u);
  EXPECT_EQ(p.type, LS_LOCK_WRITE);
  EXPECT_EQ(p.semantics, LS_SEM_POSIX);
  li.semantics = 3;
  QovLogCapture log;
  EXPECT_FALSE(ls_read_lock_params(&li, &p));
  EXPECT_TRUE(log.contains("Unsupported lock semantics: 3")) << log.all();
}

}  // namespace
