// Random numbers (see random.h).
#include "qov_io/random.h"

#include <errno.h>
#include <sys/random.h>

#include "qov_io/time.h"

// Loops because getrandom may return fewer bytes than asked. EINTR retries; any other error
// returns -errno with buf partly filled.
int qov_random_bytes(void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom((char *)buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += (size_t)n;
  }
  return 0;
}

void qov_rng_seed(struct qov_rng *r, uint64_t seed) {
  for (uint64_t &s : r->s) {  // splitmix64
    uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    s = z ^ (z >> 31);
  }
}

int qov_rng_seed_random(struct qov_rng *r) {
  uint64_t seed;
  int rc = qov_random_bytes(&seed, sizeof seed);
  // The error is still returned after this clock-based fallback, so the caller learns that the
  // seed did not come from getrandom.
  if (rc < 0) seed = qov_time_real_us() ^ (qov_time_mono_us() << 20);
  qov_rng_seed(r, seed);
  return rc;
}

// Called only with k of 7 and 45, never 0, so the shift by 64 - k stays defined.
static inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t qov_rng_next_u64(struct qov_rng *r) {
  uint64_t *s = r->s;
  // The result is taken from s[1] before the state is stirred below.
  uint64_t result = rotl(s[1] * 5, 7) * 9;
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}
