// Broken invariants and fatal exits.
//
// A broken invariant is reported with its source file, line and function,
// the log is flushed and the process aborts. These are for our own
// invariants only: bad bytes from disk or network are errors, not asserts.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
[[noreturn]]
#endif
void qov_bug_at(const char *file, int line, const char *func, const char *expr);

// Logs the message at level 0, flushes the log and exits with `status`.
#ifdef __cplusplus
[[noreturn]]
#endif
void qov_fatal_exit(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs the message at level 0 and aborts (a fatal report of the library).
#ifdef __cplusplus
[[noreturn]]
#endif
void qov_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define QOV_ASSERT(cond)                                               \
  do {                                                                 \
    if (__builtin_expect(!(cond), 0))                                  \
      qov_bug_at(__FILE__, __LINE__, __func__, #cond);                 \
  } while (0)

#define QOV_BUG() qov_bug_at(__FILE__, __LINE__, __func__, "BUG")
