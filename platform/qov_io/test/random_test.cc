#include "qov_io/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Rng, KnownSequenceAndSeedDeterminism) {
  // Reference outputs of xoshiro256** from the state {1, 2, 3, 4}.
  qov_rng r = {{1, 2, 3, 4}};
  EXPECT_EQ(qov_rng_next_u64(&r), 11520u);
  EXPECT_EQ(qov_rng_next_u64(&r), 0u);
  EXPECT_EQ(qov_rng_next_u64(&r), 1509978240u);
  EXPECT_EQ(qov_rng_next_u64(&r), 1215971899390074240ull);

  qov_rng a, b, c;
  qov_rng_seed(&a, 0);  // a zero seed must not give the all-zero (stuck) state
  qov_rng_seed(&b, 0);
  qov_rng_seed(&c, 1);
  uint64_t x = qov_rng_next_u64(&a);
  EXPECT_EQ(x, qov_rng_next_u64(&b));
  EXPECT_NE(x, qov_rng_next_u64(&c));
  EXPECT_NE(x, qov_rng_next_u64(&a));
}

TEST(Rng, RandomBytesFillTheBuffer) {
  std::vector<unsigned char> buf(4096, 0);
  ASSERT_EQ(qov_random_bytes(buf.data(), buf.size()), 0);
  size_t zeros = 0;
  for (auto b : buf) zeros += b == 0;
  EXPECT_LT(zeros, 100u);  // about 16 expected; an unfilled tail would show
  ASSERT_EQ(qov_random_bytes(buf.data(), 0), 0);
  qov_rng r;
  EXPECT_EQ(qov_rng_seed_random(&r), 0);
}

}  // namespace
