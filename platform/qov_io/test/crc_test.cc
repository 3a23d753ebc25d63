#include "qov_io/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Bit-at-a-time reference of a reflected CRC with all-ones init and xorout.
template <typename T>
T crc_bitwise(T poly, const unsigned char *p, size_t len) {
  T c = ~(T)0;
  for (size_t i = 0; i < len; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
  }
  return ~c;
}

TEST(Crc, PublishedCheckValues) {
  const char *s = "123456789";
  EXPECT_EQ(qov_crc32(0, s, 9), 0xE3069283u);
  EXPECT_EQ(qov_crc64(0, s, 9), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(qov_crc32(0, "", 0), 0u);
  EXPECT_EQ(qov_crc64(0, "", 0), 0u);
  // iSCSI test vectors for CRC-32C: 32 zero bytes and 32 bytes of 0xff.
  std::vector<unsigned char> zeros(32, 0), ones(32, 0xff);
  EXPECT_EQ(qov_crc32(0, zeros.data(), 32), 0x8A9136AAu);
  EXPECT_EQ(qov_crc32(0, ones.data(), 32), 0x62A8AB43u);
}

// The sliced loop and the hardware one must agree with the plain definition at every length and
// alignment, and chaining through the seed at every split point.
TEST(Crc, SlicedMatchesBitwiseAndChains) {
  std::mt19937 rng(7);
  std::vector<unsigned char> buf(300);
  for (auto &b : buf) b = (unsigned char)rng();
  for (size_t start = 0; start < 8; start++) {
    for (size_t len = 0; start + len <= buf.size(); len += 13) {
      const unsigned char *p = buf.data() + start;
      SCOPED_TRACE(testing::Message() << "start=" << start << " len=" << len);
      uint32_t c32 = qov_crc32(0, p, len);
      uint64_t c64 = qov_crc64(0, p, len);
      ASSERT_EQ(c32, crc_bitwise<uint32_t>(0x82F63B78u, p, len));
      ASSERT_EQ(qov_crc32_portable(0, p, len), c32);
      ASSERT_EQ(c64, crc_bitwise<uint64_t>(0xC96C5795D7870F42ull, p, len));
      for (size_t cut : {size_t(0), len / 3, len / 2 + 1, len}) {
        if (cut > len) continue;
        ASSERT_EQ(qov_crc32(qov_crc32(0, p, cut), p + cut, len - cut), c32) << "cut=" << cut;
        ASSERT_EQ(qov_crc32_portable(qov_crc32_portable(0, p, cut), p + cut, len - cut), c32) << "cut=" << cut;
        ASSERT_EQ(qov_crc64(qov_crc64(0, p, cut), p + cut, len - cut), c64) << "cut=" << cut;
      }
    }
  }
}

// Long buffers run as three interleaved streams that are joined at the
// end of each block: every length around the block sizes (three streams of
// 256 and of 8192 bytes), at unaligned starts and with a seed, must give
// what the byte-wise table form gives.
TEST(Crc, StreamsJoinAtEveryBlockBoundary) {
  std::mt19937 rng(11);
  std::vector<unsigned char> buf(3 * 8192 * 2 + 3 * 256 * 3 + 64);
  for (auto &b : buf) b = (unsigned char)rng();
  std::vector<size_t> lens;
  for (size_t base : {size_t(768), size_t(2 * 768), size_t(24576), size_t(24576 + 768), size_t(2 * 24576)})
    for (size_t d : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9)}) {
      lens.push_back(base + d);
      lens.push_back(base - d);
    }
  lens.push_back(32768);
  lens.push_back(buf.size() - 3);
  for (size_t start : {size_t(0), size_t(1), size_t(3)})
    for (size_t len : lens) {
      SCOPED_TRACE(testing::Message() << "start=" << start << " len=" << len);
      const unsigned char *p = buf.data() + start;
      ASSERT_EQ(qov_crc32(0x12345678u, p, len), qov_crc32_portable(0x12345678u, p, len));
    }
}

}  // namespace
