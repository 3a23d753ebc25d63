/*
 * Checks the qov allocator's bookkeeping: live byte and block counts, measured from a starting
 * baseline, rise with each allocation and fall back after the frees. It also checks that contents
 * survive realloc, that aligned blocks honour each requested alignment and can be grown, and that
 * a calloc whose size product overflows dies with an out-of-memory message.
 */
#include "qov_io/alloc.h"

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

TEST(Alloc, CountsLiveBlocksAndKeepsContents) {
  size_t bytes0 = qov_alloc_live_bytes(), blocks0 = qov_alloc_live_blocks();
  char *a = (char *)qov_malloc(100);
  char *b = (char *)qov_calloc(10, 30);
  for (int i = 0; i < 300; i++) EXPECT_EQ(b[i], 0);
  // 100 bytes from malloc plus 10 × 30 = 300 from calloc gives 400 above the baseline.
  EXPECT_EQ(qov_alloc_live_bytes(), bytes0 + 400);
  EXPECT_EQ(qov_alloc_live_blocks(), blocks0 + 2);
  memset(a, 'q', 100);
  a = (char *)qov_realloc(a, 5000);
  for (int i = 0; i < 100; i++) ASSERT_EQ(a[i], 'q');
  // The realloc'd block now counts as 5000, so 5000 + 300 = 5300. The strdup below is not yet
  // made.
  EXPECT_EQ(qov_alloc_live_bytes(), bytes0 + 5300);
  char *s = qov_strdup("hello");
  EXPECT_STREQ(s, "hello");
  qov_alloc_dump(0);
  qov_free(a);
  qov_free(b);
  qov_free(s);
  qov_free(nullptr);
  EXPECT_EQ(qov_alloc_live_bytes(), bytes0);
  EXPECT_EQ(qov_alloc_live_blocks(), blocks0);
}

TEST(Alloc, AlignedBlocksAreAlignedAndReallocatable) {
  for (size_t align : {1, 8, 16, 64, 512, 4096}) {
    char *p = (char *)qov_aligned_alloc(align, 1000);
    EXPECT_EQ((uintptr_t)p % align, 0u) << align;
    memset(p, 'x', 1000);
    p = (char *)qov_realloc(p, 2000);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(p[i], 'x');
    qov_free(p);
  }
}

TEST(AllocDeathTest, OverflowingCallocIsFatal) {
  EXPECT_DEATH(qov_calloc(SIZE_MAX / 2, 4), "out of memory");
}

}  // namespace
