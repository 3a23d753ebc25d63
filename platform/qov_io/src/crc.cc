// CRC-32C and CRC-64/XZ (see crc.h), table driven, slicing by 8; CRC-32C
// uses the SSE4.2 crc32 instruction when the processor has it (checked
// once at start-up), which is several times faster on the storage
// engine's 32 KiB blocks.
//
// Both are reflected CRCs: table[0] is the classic byte-at-a-time table and
// table[k][b] is the CRC of byte b followed by k zero bytes, so eight input
// bytes fold into the register with eight lookups and no carried dependency
// between them. Tables are computed at compile time.
#include "qov_io/crc.h"

#include <string.h>

#include <array>

#include <nmmintrin.h>

namespace {

template <typename T>
using crc_tables = std::array<std::array<T, 256>, 8>;

template <typename T>
constexpr crc_tables<T> make_tables(T poly) {
  crc_tables<T> t{};
  for (unsigned b = 0; b < 256; b++) {
    T c = (T)b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[0][b] = c;
  }
  for (unsigned b = 0; b < 256; b++)
    for (int k = 1; k < 8; k++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  return t;
}

constexpr crc_tables<uint32_t> kCrc32c = make_tables<uint32_t>(0x82F63B78u);
constexpr crc_tables<uint64_t> kCrc64xz = make_tables<uint64_t>(0xC96C5795D7870F42ull);

// Runs the reflected register `c` (already inverted) over the data.
template <typename T>
T crc_update(const crc_tables<T> &t, T c, const unsigned char *p, size_t len) {
  while (len >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);  // little-endian host (x86-64)
    w ^= (uint64_t)c;  // a 32-bit register covers only the first 4 bytes
    c = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^
        t[4][(w >> 24) & 0xff] ^ t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^
        t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

// The same register update as crc_update(kCrc32c, ...), in hardware.
//
// One crc32 instruction has a latency of three cycles but the processor can
// start one every cycle, so long buffers run as three independent streams
// over consecutive thirds of a block and are then joined. The register
// update is linear: running register r over n bytes D gives
// shift_n(r) ^ crc(0, D), where shift_n is r run over n zero bytes; so
// crc(r, A|B|C) = shift_n(shift_n(crc(r, A)) ^ crc(0, B)) ^ crc(0, C).
// shift_n is a table lookup per byte of r, for the two stream lengths used.
constexpr size_t kLongStream = 8192, kShortStream = 256;

struct crc32c_shift {
  uint32_t t[4][256];
};

__attribute__((target("sse4.2"))) crc32c_shift make_shift(size_t n) {
  crc32c_shift s;
  for (int k = 0; k < 4; k++)
    for (uint32_t b = 0; b < 256; b++) {
      uint64_t r = b << (8 * k);
      for (size_t i = 0; i < n; i += 8) r = _mm_crc32_u64(r, 0);
      s.t[k][b] = uint32_t(r);
    }
  return s;
}

inline uint32_t shift(const crc32c_shift &s, uint32_t c) {
  return s.t[0][c & 0xff] ^ s.t[1][(c >> 8) & 0xff] ^ s.t[2][(c >> 16) & 0xff] ^ s.t[3][c >> 24];
}

inline uint64_t load64(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

// Runs whole blocks of three streams of n bytes each.
__attribute__((target("sse4.2"))) uint32_t crc32c_hw_streams(uint32_t c, const unsigned char **pp, size_t *len,
                                                             size_t n, const crc32c_shift &s) {
  const unsigned char *p = *pp;
  for (; *len >= 3 * n; p += 3 * n, *len -= 3 * n) {
    uint64_t c0 = c, c1 = 0, c2 = 0;
    for (size_t i = 0; i < n; i += 8) {
      c0 = _mm_crc32_u64(c0, load64(p + i));
      c1 = _mm_crc32_u64(c1, load64(p + n + i));
      c2 = _mm_crc32_u64(c2, load64(p + 2 * n + i));
    }
    c = shift(s, shift(s, uint32_t(c0)) ^ uint32_t(c1)) ^ uint32_t(c2);
  }
  *pp = p;
  return c;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_hw(uint32_t c, const unsigned char *p, size_t len) {
  static const crc32c_shift long_shift = make_shift(kLongStream), short_shift = make_shift(kShortStream);
  c = crc32c_hw_streams(c, &p, &len, kLongStream, long_shift);
  c = crc32c_hw_streams(c, &p, &len, kShortStream, short_shift);
  uint64_t r = c;
  for (; len >= 8; p += 8, len -= 8) r = _mm_crc32_u64(r, load64(p));
  c = uint32_t(r);
  for (; len; len--) c = _mm_crc32_u8(c, *p++);
  return c;
}

uint32_t crc32c_sw(uint32_t c, const unsigned char *p, size_t len) { return crc_update<uint32_t>(kCrc32c, c, p, len); }

using crc32c_fn = uint32_t (*)(uint32_t, const unsigned char *, size_t);

// Chosen at the first call, so callers in static initialisers work too.
crc32c_fn crc32c_impl() {
  static const crc32c_fn fn = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") ? crc32c_hw : crc32c_sw;
  }();
  return fn;
}

}  // namespace

uint32_t qov_crc32(uint32_t seed, const void *data, size_t len) {
  return ~crc32c_impl()(~seed, (const unsigned char *)data, len);
}

uint32_t qov_crc32_portable(uint32_t seed, const void *data, size_t len) {
  return ~crc32c_sw(~seed, (const unsigned char *)data, len);
}

uint64_t qov_crc64(uint64_t seed, const void *data, size_t len) {
  return ~crc_update<uint64_t>(kCrc64xz, ~seed, (const unsigned char *)data, len);
}
