// Broken invariants and fatal exits (see assert.h).
#include "qov_io/assert.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qov_io/log.h"

namespace {

void log_fatal(const char *fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  std::string msg(n > 0 ? (size_t)n + 1 : 1, '\0');
  if (n > 0) vsnprintf(msg.data(), msg.size(), fmt, ap2);
  va_end(ap2);
  qov_log_str(QOV_LOG_ERROR, msg.c_str());
}

// Makes what was reported durable before the process goes away.
void flush_all() {
  qov_log_flush();
  fflush(stdout);
  fflush(stderr);
}

}  // namespace

void qov_bug_at(const char *file, int line, const char *func, const char *expr) {
  qov_log(QOV_LOG_ERROR, "%s:%d %s: assertion `%s` failed", file, line, func, expr);
  flush_all();
  abort();
}

void qov_fatal_exit(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_fatal(fmt, ap);
  va_end(ap);
  flush_all();
  // _exit, not exit: other threads (event loop, file jobs) may still run, and
  // static destructors under them would turn a clean exit into a crash.
  _exit(status);
}

void qov_fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_fatal(fmt, ap);
  va_end(ap);
  flush_all();
  abort();
}
