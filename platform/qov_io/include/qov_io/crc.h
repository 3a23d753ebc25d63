// Checksums fixed for every writer and reader of the system's files and
// messages.
//
// qov_crc32: CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial
//   value and final xor 0xFFFFFFFF); check value of "123456789" is
//   0xE3069283. `seed` is the CRC of the data before (0 to start), so
//   qov_crc32(qov_crc32(0, a), b) == qov_crc32 of a followed by b.
// qov_crc64: CRC-64/XZ (ECMA-182 polynomial, reflected 0xC96C5795D7870F42,
//   initial value and final xor all ones); check value of "123456789" is
//   0x995DC9BBDF1939FA. Chained through `seed` the same way.
//
// Slot files use zlib's crc32() instead; that is deliberate and fixed too.
#pragma once

#include <stddef.h>
#include <stdint.h>

uint32_t qov_crc32(uint32_t seed, const void *data, size_t len);
uint64_t qov_crc64(uint64_t seed, const void *data, size_t len);
// qov_crc32 without the processor's crc32 instruction (what qov_crc32 runs
// on machines without SSE4.2); the same results.
uint32_t qov_crc32_portable(uint32_t seed, const void *data, size_t len);
