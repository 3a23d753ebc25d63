// Small utilities (see tuvo_utils.h).
#include "common/tuvo_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qov_io/assert.h"
#include "qov_io/file.h"
#include "qov_io/log.h"

#define NSEC_PER_SEC 1000000000ULL

// Time ----------------------------------------------------------------------

void tuvo_get_monotonic_time(struct timespec *out) {
  int rc = clock_gettime(CLOCK_MONOTONIC, out);
  QOV_ASSERT(rc == 0);
}

void tuvo_get_wallclock_time(struct timespec *out) {
  int rc = clock_gettime(CLOCK_REALTIME, out);
  QOV_ASSERT(rc == 0);
}

void tuvo_add_duration(struct timespec *ts, uint32_t ms) {
  // Only the leftover milliseconds touch tv_nsec. With tv_nsec below 1000000000 the sum stays
  // below 2000000000, so the carry is 0 or 1. Example: {1, 999999999} plus 1 ms gives nsec
  // 1000999999, so tv_sec becomes 2 and tv_nsec 999999.
  uint64_t nsec = (uint64_t)ts->tv_nsec + (uint64_t)(ms % 1000) * 1000000ULL;
  ts->tv_sec += ms / 1000 + (time_t)(nsec / NSEC_PER_SEC);
  ts->tv_nsec = (long)(nsec % NSEC_PER_SEC);
}

int tuvo_timespec_cmp(const struct timespec *a, const struct timespec *b) {
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
  if (a->tv_nsec != b->tv_nsec) return a->tv_nsec < b->tv_nsec ? -1 : 1;
  return 0;
}

void tuvo_timespec_from_ns(struct timespec *out, uint64_t ns) {
  out->tv_sec = (time_t)(ns / NSEC_PER_SEC);
  out->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

uint64_t tuvo_timespec_to_ns(const struct timespec *ts) {
  return (uint64_t)ts->tv_sec * NSEC_PER_SEC + (uint64_t)ts->tv_nsec;
}

// Numbers -------------------------------------------------------------------

int tuvo_revision_cmp_u32(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  // Unsigned subtraction gives the forward distance modulo 2^32. Example: a = 1, b = 0xffffffff
  // takes the branch below, where b - a = 0xfffffffe is not below 0x7fffffff, so the result is 1:
  // a is ahead across the wrap.
  if (a > b) return a - b < 0x7fffffffu ? 1 : -1;
  return b - a < 0x7fffffffu ? -1 : 1;
}

// Hexadecimal text ------------------------------------------------------------

namespace {

// Indexed by a nibble 0 to 15; only lower-case digits are written.
const char k_hex_digits[] = "0123456789abcdef";

// Returns -1 for any other character, including the terminating NUL.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the digits of n bytes at `out` (no NUL).
void put_hex(const unsigned char *p, size_t n, char *out) {
  for (size_t i = 0; i < n; i++) {
    // High nibble first: byte 0xab gives "ab".
    out[2 * i] = k_hex_digits[p[i] >> 4];
    out[2 * i + 1] = k_hex_digits[p[i] & 0xf];
  }
}

}  // namespace

size_t tuvo_hex_str_size(size_t n) { return 2 * n + 1; }

void tuvo_bin_to_hex(const void *bytes, size_t n, char *buf, size_t size) {
  QOV_ASSERT(size >= tuvo_hex_str_size(n));
  put_hex((const unsigned char *)bytes, n, buf);
  // The size assert above guarantees room for this NUL after the 2 n digits.
  buf[2 * n] = '\0';
}

int tuvo_hex_to_bin(const char *text, void *out, size_t n) {
  // Check the whole text first: out stays untouched on -EINVAL.
  for (size_t i = 0; i < 2 * n; i++)
    if (hex_value(text[i]) < 0) return -EINVAL;  // also stops at an early NUL
  // The loop above proved the first 2 n characters are not NUL, so reading text[2 n] stays inside
  // the string; a longer text fails here.
  if (text[2 * n] != '\0') return -EINVAL;
  unsigned char *o = (unsigned char *)out;
  for (size_t i = 0; i < n; i++)
    o[i] = (unsigned char)(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  return 0;
}

// Log formatting ----------------------------------------------------------------

#define TUVO_FMT_BYTES_FULL_MAX 32
#define TUVO_FMT_BYTES_EDGE 16

const char *tuvo_fmt_fd_path(char *buf, size_t size, int fd) {
  char proc[64];
  snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
  // readlink neither writes a NUL nor reports truncation; a result that fills the whole buffer may
  // be a cut path.
  ssize_t n = readlink(proc, buf, size);
  int err = n < 0 ? errno : 0;
  // n equal to size leaves no byte for the NUL and may hide a longer path, so it is reported as
  // EOVERFLOW.
  if (n >= 0 && (size_t)n >= size) err = EOVERFLOW;
  if (!err) {
    buf[n] = '\0';
    return buf;
  }
  int len = snprintf(buf, size, "<Error finding path: %s (errno %d)>", strerror(err), err);
  // Falls back to the fixed 20-character message when the detailed one would be cut; that needs
  // size of at least 21.
  if (len < 0 || (size_t)len >= size) {
    static const char k_short[] = "<Error finding path>";
    QOV_ASSERT(size >= sizeof(k_short));
    memcpy(buf, k_short, sizeof(k_short));
  }
  return buf;
}

size_t tuvo_fmt_bytes_str_size(size_t n) {
  // Above 32 bytes the output is 32 digits for each edge (64), "..." (3) and the NUL: 68.
  return n <= TUVO_FMT_BYTES_FULL_MAX ? tuvo_hex_str_size(n) : 4 * TUVO_FMT_BYTES_EDGE + 4;
}

const char *tuvo_fmt_bytes(char *buf, size_t size, const void *bytes, size_t n) {
  QOV_ASSERT(size >= tuvo_fmt_bytes_str_size(n));
  const unsigned char *p = (const unsigned char *)bytes;
  if (n <= TUVO_FMT_BYTES_FULL_MAX) {
    tuvo_bin_to_hex(p, n, buf, size);
    return buf;
  }
  char *o = buf;
  put_hex(p, TUVO_FMT_BYTES_EDGE, o);
  o += 2 * TUVO_FMT_BYTES_EDGE;
  memcpy(o, "...", 3);
  o += 3;
  // The last 16 bytes start at n - 16. Because n exceeds 32 here, the two edges never overlap.
  put_hex(p + n - TUVO_FMT_BYTES_EDGE, TUVO_FMT_BYTES_EDGE, o);
  o[2 * TUVO_FMT_BYTES_EDGE] = '\0';
  return buf;
}

// Process utilities ---------------------------------------------------------------

void tuvo_set_current_thread_name(const char *fmt, ...) {
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the full length even when it cuts at 63 characters, so the assert below also
  // catches very long names. Linux limits thread names to 15 characters plus NUL.
  int n = vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);
  QOV_ASSERT(n >= 0 && n <= 15);
  pthread_setname_np(pthread_self(), name);
}

int tuvo_create_locked_pidfile(const char *path, int *out_fd) {
  char text[32];
  int len;
  struct flock lk = {};
  // qov_open returns a negative errno on failure, which is why -fd is passed to strerror.
  int fd = qov_open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to open %s: %s (errno %d)", path, strerror(-fd), -fd);
    return fd;
  }
  int rc;
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;  // l_start = l_len = 0: the whole file, also as it grows
  // F_SETLK fails at once instead of waiting when another process holds a conflicting lock. Such
  // locks belong to the process, and closing any of its descriptors for the file drops them.
  if (fcntl(fd, F_SETLK, &lk) < 0) {
    rc = -errno;
    qov_log(QOV_LOG_ERROR, "Cannot lock %s, another instance is running? Error: %s (errno %d)",
            path, strerror(-rc), -rc);
    goto out;
  }
  // Truncate only now that the file is ours: opening with O_TRUNC would wipe
  // the running instance's pid, and without truncation a shorter pid would
  // leave digits of the old one behind.
  len = snprintf(text, sizeof(text), "%d\n", (int)getpid());
  rc = qov_ftruncate(fd, 0);
  // The pid text goes to offset 0 of the now empty file; any negative result stops the sequence
  // before fsync.
  if (rc == 0) rc = (int)qov_pwrite_all(fd, text, (size_t)len, 0);
  if (rc >= 0) rc = qov_fsync(fd);
  if (rc < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to write to %s: %s (errno %d)", path, strerror(-rc), -rc);
    goto out;
  }
  *out_fd = fd;
  return 0;
out:
  // Closing the descriptor also releases the lock if it was taken.
  qov_close(fd);
  return rc;
}

int tuvo_increase_fd_limit(uint64_t *out_limit) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
    int rc = -errno;
    qov_log(QOV_LOG_ERROR, "Failed to get file descriptor limit: %s (errno %d)", strerror(-rc),
            -rc);
    return rc;
  }
  // Raises only when the soft limit is below the hard limit; both fields are set to the hard
  // value.
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = {rl.rlim_max, rl.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) < 0)
      qov_log(QOV_LOG_WARN, "Failed to increase file descriptor limit to %lu: %s (errno %d)",
              (unsigned long)rl.rlim_max, strerror(errno), errno);
    else
      rl.rlim_cur = rl.rlim_max;
  }
  qov_log(QOV_LOG_INFO, "File descriptor limit: %lu", (unsigned long)rl.rlim_cur);
  *out_limit = rl.rlim_cur;
  return 0;
}
