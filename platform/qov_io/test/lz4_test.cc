#include "qov_io/lz4.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string make_data(size_t n, bool compressible, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Compressible: a repeating text with a random byte every 64.
  for (size_t i = 0; i < n; i++)
    s[i] = compressible && i % 64 ? "journal record "[i % 15] : (char)rng();
  return s;
}

// Both compressors, sizes around the 16 KiB switch point and the edges, and
// data that does and does not compress: every block must decompress to the
// input with the exact-size output buffer.
TEST(Lz4, RoundTripAcrossSizes) {
  const size_t sizes[] = {0, 1, 12, 13, 100, 4096, 16383, 16384, 16385, 65536, 1 << 20};
  for (bool compressible : {true, false}) {
    for (size_t n : sizes) {
      for (int small : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " compressible=" << compressible
                                        << (small ? " LZ4t" : " LZ4"));
        std::string in = make_data(n, compressible, (unsigned)n);
        std::vector<char> blk(LZ4_compressBound((int)n));
        int c = small ? LZ4t_compress_fast(in.data(), blk.data(), (int)n, (int)blk.size(), 25)
                      : LZ4_compress_fast(in.data(), blk.data(), (int)n, (int)blk.size(), 25);
        ASSERT_GT(c, 0);
        if (compressible && n >= 4096) {
          EXPECT_LT(c, (int)n / 2);
        }
        std::string out(n, '\0');
        ASSERT_EQ(LZ4_decompress_safe(blk.data(), out.data(), c, (int)n), (int)n);
        ASSERT_EQ(out, in);
      }
    }
  }
}

TEST(Lz4, SmallVariantMatchesStandardBlock) {
  // Same algorithm and acceleration from a fresh table: the very same bytes.
  for (size_t n : {100, 5000, 16383}) {
    std::string in = make_data(n, true, 3);
    std::vector<char> a(LZ4_compressBound((int)n)), b(a.size());
    int ca = LZ4t_compress_fast(in.data(), a.data(), (int)n, (int)a.size(), 25);
    int cb = LZ4_compress_fast(in.data(), b.data(), (int)n, (int)b.size(), 25);
    ASSERT_EQ(ca, cb) << n;
    EXPECT_EQ(0, memcmp(a.data(), b.data(), (size_t)ca)) << n;
  }
}

TEST(Lz4, RefusesTruncatedCorruptAndOversizedBlocks) {
  const int n = 16384;
  std::string in = make_data(n, true, 9);
  std::vector<char> blk(LZ4_compressBound(n));
  int c = LZ4t_compress_fast(in.data(), blk.data(), n, (int)blk.size(), 1);
  ASSERT_GT(c, 0);
  std::string out(n, '\0');
  // A cut block fails or decodes short (a block may end after any literal
  // run), so a caller comparing with the expected length refuses it.
  for (int cut = 0; cut < c; cut++) {
    int r = LZ4_decompress_safe(blk.data(), out.data(), cut, n);
    ASSERT_TRUE(r < n) << "cut=" << cut << " r=" << r;
  }
  // Output buffer one byte short.
  EXPECT_LT(LZ4_decompress_safe(blk.data(), out.data(), c, n - 1), 0);
  // Damaged bytes: never a crash, a read or write past the buffers (ASan
  // watches) or more output than room. LZ4 has no checksum of its own: a
  // flipped literal decodes "fine", which is why callers checksum blocks.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; i++) {
    std::vector<char> bad(blk.begin(), blk.begin() + c);
    bad[rng() % (unsigned)c] ^= (char)(1 + rng() % 255);
    int r = LZ4_decompress_safe(bad.data(), out.data(), c, n);
    EXPECT_LE(r, n);
  }
  // Too small a destination makes compression fail with 0, not overflow.
  std::vector<char> tiny(16);
  EXPECT_EQ(LZ4t_compress_fast(in.data(), tiny.data(), n, (int)tiny.size(), 1), 0);
}

}  // namespace
