// Random numbers: bytes from the kernel, and a fast seedable generator.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fills buf with `len` bytes from getrandom(2) (blocks only until the
// kernel's pool is first initialised). 0 or -errno.
int qov_random_bytes(void *buf, size_t len);

// xoshiro256**: not for secrets; the same seed gives the same sequence.
// Not thread-safe: one generator per owner.
struct qov_rng {
  uint64_t s[4];
};

// Seeds from a 64-bit value (expanded with splitmix64; any value is fine).
void qov_rng_seed(struct qov_rng *r, uint64_t seed);
// Seeds from qov_random_bytes(). 0 or -errno (then seeded from the clock).
int qov_rng_seed_random(struct qov_rng *r);
uint64_t qov_rng_next_u64(struct qov_rng *r);
