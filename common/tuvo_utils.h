// Small utilities of the service daemons: time, serial-number comparison,
// hexadecimal text, log formatting, thread names, the pid file and the
// descriptor limit.
//
// None of them talks to the event loop; the blocking ones (pid file, fd
// limit) run at start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// Time ----------------------------------------------------------------------

// CLOCK_MONOTONIC / CLOCK_REALTIME; a failing clock is a broken invariant.
void tuvo_get_monotonic_time(struct timespec *out);
void tuvo_get_wallclock_time(struct timespec *out);
// ts += ms, with tv_nsec kept below 1000000000.
void tuvo_add_duration(struct timespec *ts, uint32_t ms);
// -1, 0 or 1; seconds first, then nanoseconds.
int tuvo_timespec_cmp(const struct timespec *a, const struct timespec *b);
void tuvo_timespec_from_ns(struct timespec *out, uint64_t ns);
uint64_t tuvo_timespec_to_ns(const struct timespec *ts);

// Numbers -------------------------------------------------------------------

// Serial-number comparison of 32-bit revisions and epochs that wrap:
// 0 when equal, 1 when a is ahead of b by less than 0x7fffffff, else -1
// (and the mirror image when a < b). A distance of exactly 0x7fffffff
// counts as wrapped.
int tuvo_revision_cmp_u32(uint32_t a, uint32_t b);

// Hexadecimal text ------------------------------------------------------------

// Buffer size for the text of n bytes: 2 n + 1.
size_t tuvo_hex_str_size(size_t n);
// Lower-case digits of the n bytes and a NUL; size below 2 n + 1 is a
// broken invariant.
void tuvo_bin_to_hex(const void *bytes, size_t n, char *buf, size_t size);
// Exactly 2 n hex digits (either case) and the end of the text give the n
// bytes in out: 0. Anything else: -EINVAL, out untouched.
int tuvo_hex_to_bin(const char *text, void *out, size_t n);

// Log formatting ----------------------------------------------------------------

// The path behind `fd` (from /proc/self/fd) or "<Error finding path: ...>"
// for a log line. Returns buf.
const char *tuvo_fmt_fd_path(char *buf, size_t size, int fd);
// Buffer size for tuvo_fmt_bytes() of n bytes: 2 n + 1 up to 32 bytes, else 68.
size_t tuvo_fmt_bytes_str_size(size_t n);
// Hex text of the bytes; above 32 bytes the first 16, "..." and the last 16.
// size below tuvo_fmt_bytes_str_size(n) is a broken invariant. Returns buf.
const char *tuvo_fmt_bytes(char *buf, size_t size, const void *bytes, size_t n);

// Process utilities ---------------------------------------------------------------

// Names the calling thread; a name longer than 15 characters is a broken
// invariant.
void tuvo_set_current_thread_name(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens or creates the pid file (mode 0644), takes a non-blocking write
// lock on the whole file, and only then replaces its content with
// "<pid>\n" and syncs it. 0: *out_fd holds the lock for the life of the
// process. A file locked by another process is left untouched and gives
// its lock error (logged, as every failure).
int tuvo_create_locked_pidfile(const char *path, int *out_fd);
// Raises the soft open-file limit to the hard limit; on failure to raise
// (logged) the old limit stays. 0: *out_limit is the limit in force.
// A failed getrlimit is logged and returned.
int tuvo_increase_fd_limit(uint64_t *out_limit);
