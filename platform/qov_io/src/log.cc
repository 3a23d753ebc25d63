// Process-wide logger (see log.h).
//
// Line format: "YYYY-MM-DD HH:MM:SS.uuuuuu L text\n", local time, L one of
// E (0), W (1), I (2-3), D (4-6), T (7 and above).
//
// Each line is formatted into a private buffer and then written with one
// write(2) under `mu`, so lines of concurrent threads never interleave and
// nothing sits in a user-space buffer when the process dies.
//
// Rotation (file "<dir>/<name>.log", keep `count` files in all):
//   before a line would take the file past `bytes`: drop the oldest
//   "<name>.log.<count-1>[.gz]", rename "<name>.log.<i>[.gz]" to ".<i+1>",
//   rename "<name>.log" to "<name>.log.1", gzip it when asked (into
//   "<name>.log.1.gz.tmp", renamed over "<name>.log.1.gz", then the plain file
//   is removed: a failed compression leaves the plain file, nothing is lost),
//   and open a fresh "<name>.log".
// The compression runs under `mu` at zlib's fastest level: it stalls other
// loggers for a moment once per rotated file, which is cheaper to reason
// about than a background compressor racing the next rotation.
#include "qov_io/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>

#include "qov_io/file.h"

int __qov_log_level = QOV_LOG_INFO;

namespace {

constexpr uint64_t kDefaultRotateBytes = 10ull << 20;
constexpr uint64_t kDefaultRotateCount = 3;

struct log_state {
  std::mutex mu;
  // Guarded by mu.
  int fd = -1;            // log file, -1 while lines go to stderr
  std::string path;       // "<dir>/<name>.log"
  bool gzip = false;
  uint64_t size = 0;      // bytes in the current file
  uint64_t rotate_bytes = kDefaultRotateBytes;
  uint64_t rotate_count = kDefaultRotateCount;
};

log_state &state() {
  // Never destroyed: threads may still log while static destructors run.
  static log_state *s = new log_state;
  return *s;
}

std::atomic<qov_log_handler_fn> g_handler{nullptr};

char level_letter(int level) {
  if (level <= QOV_LOG_ERROR) return 'E';
  if (level == QOV_LOG_WARN) return 'W';
  if (level < QOV_LOG_DEBUG) return 'I';
  if (level < QOV_LOG_TRACE) return 'D';
  return 'T';
}

void write_fully(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    p += n;
    len -= (size_t)n;
  }
}

std::string numbered(const std::string &base, uint64_t i, bool gz) {
  std::string s = base + "." + std::to_string(i);
  if (gz) s += ".gz";
  return s;
}

// Compresses `src` into `dst` (through a temporary name). 0 or -1.
int gzip_file(const std::string &src, const std::string &dst) {
  std::string tmp = dst + ".tmp";
  int in = qov_open(src.c_str(), O_RDONLY, 0);
  if (in < 0) return -1;
  int out = qov_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    qov_close(in);
    return -1;
  }
  int rc = -1;
  gzFile gz = gzdopen(out, "wb1");
  if (!gz) {
    qov_close(out);
    qov_close(in);
    unlink(tmp.c_str());
    return -1;
  }
  static char buf[1 << 16];  // guarded by the log mutex
  off_t off = 0;
  for (;;) {
    ssize_t n = qov_pread(in, buf, sizeof buf, off);
    if (n < 0) break;
    if (n == 0) {
      rc = 0;
      break;
    }
    if (gzwrite(gz, buf, (unsigned)n) != (int)n) break;
    off += n;
  }
  if (gzflush(gz, Z_FINISH) != Z_OK) rc = -1;
  if (rc == 0 && qov_fdatasync(out) < 0) rc = -1;
  if (gzclose(gz) != Z_OK) rc = -1;  // closes `out`
  qov_close(in);
  if (rc == 0 && rename(tmp.c_str(), dst.c_str()) < 0) rc = -1;
  if (rc < 0) unlink(tmp.c_str());
  return rc;
}

int open_log_locked(log_state &s) {
  int fd = qov_open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return fd;
  struct stat st;
  s.size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
  s.fd = fd;
  return 0;
}

void rotate_locked(log_state &s) {
  const std::string &base = s.path;
  qov_close(s.fd);
  s.fd = -1;
  // Find the run of older files actually present, so that a huge count
  // costs nothing; shift from the top down so no name is overwritten.
  auto present = [&](uint64_t i) {
    return access(numbered(base, i, false).c_str(), F_OK) == 0 ||
           access(numbered(base, i, true).c_str(), F_OK) == 0;
  };
  uint64_t top = 0;
  while (top + 1 < s.rotate_count && present(top + 1)) top++;
  for (uint64_t i = top; i >= 1; i--) {
    for (bool gz : {false, true}) {
      std::string from = numbered(base, i, gz);
      if (i + 1 >= s.rotate_count)
        unlink(from.c_str());
      else
        rename(from.c_str(), numbered(base, i + 1, gz).c_str());
    }
  }
  if (s.rotate_count > 1) {
    std::string first = numbered(base, 1, false);
    if (rename(base.c_str(), first.c_str()) == 0 && s.gzip &&
        gzip_file(first, numbered(base, 1, true)) == 0)
      unlink(first.c_str());
  } else {
    unlink(base.c_str());
  }
  if (open_log_locked(s) < 0) {
    // Keep logging somewhere rather than losing lines.
    static const char msg[] = "log: cannot reopen log file after rotation, using stderr\n";
    write_fully(STDERR_FILENO, msg, sizeof msg - 1);
  }
}

void emit(int level, const char *text, size_t len) {
  while (len > 0 && text[len - 1] == '\n') len--;

  qov_log_handler_fn h = g_handler.load(std::memory_order_acquire);
  if (h) {
    h(level, text, len);
    return;
  }

  char prefix[48];
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  size_t plen = strftime(prefix, sizeof prefix, "%Y-%m-%d %H:%M:%S", &tm);
  plen += (size_t)snprintf(prefix + plen, sizeof prefix - plen, ".%06ld %c ",
                           ts.tv_nsec / 1000, level_letter(level));

  std::string line;
  line.reserve(plen + len + 1);
  line.append(prefix, plen).append(text, len).push_back('\n');

  log_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.fd < 0) {
    write_fully(STDERR_FILENO, line.data(), line.size());
    return;
  }
  if (s.rotate_bytes > 0 && s.rotate_count > 0 && s.size > 0 &&
      s.size + line.size() > s.rotate_bytes)
    rotate_locked(s);
  int fd = s.fd >= 0 ? s.fd : STDERR_FILENO;
  write_fully(fd, line.data(), line.size());
  s.size += line.size();
}

}  // namespace

void qov_set_log_level(int level) {
  __atomic_store_n(&__qov_log_level, level, __ATOMIC_RELAXED);
}

int qov_get_log_level(void) { return __atomic_load_n(&__qov_log_level, __ATOMIC_RELAXED); }

void qov_log(int level, const char *fmt, ...) {
  if (!QOV_LOG_ENABLED(level)) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if ((size_t)n < sizeof small) {
    va_end(ap2);
    emit(level, small, (size_t)n);
    return;
  }
  std::string big((size_t)n + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  emit(level, big.data(), (size_t)n);
}

void qov_log_str(int level, const char *text) {
  if (!QOV_LOG_ENABLED(level)) return;
  emit(level, text, strlen(text));
}

void qov_set_log_handler(qov_log_handler_fn fn) {
  g_handler.store(fn, std::memory_order_release);
}

namespace {

// mkdir -p with mode 0755. 0 or -errno.
int make_dirs(const std::string &dir) {
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) return -errno;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) < 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

}  // namespace

int qov_log_open_file(const char *dir, const char *name, const char *compression) {
  bool gzip;
  if (!compression || !*compression)
    gzip = false;
  else if (strcmp(compression, "gzip") == 0)
    gzip = true;
  else
    return -EINVAL;
  if (!dir || !*dir || !name || !*name) return -EINVAL;

  int rc = make_dirs(dir);
  if (rc < 0) return rc;
  std::string path = std::string(dir) + "/" + name + ".log";

  log_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  int old_fd = s.fd;
  std::string old_path = std::move(s.path);
  uint64_t old_size = s.size;
  s.path = path;
  rc = open_log_locked(s);
  if (rc < 0) {
    s.fd = old_fd;
    s.path = std::move(old_path);
    s.size = old_size;
    return rc;
  }
  if (old_fd >= 0) qov_close(old_fd);
  s.gzip = gzip;
  return 0;
}

void qov_set_logrotate_size(uint64_t bytes) {
  log_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.rotate_bytes = bytes;
}

void qov_set_logrotate_filenum(uint64_t count) {
  log_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.rotate_count = count;
}

void qov_log_flush(void) {
  // Lines are written through at once; what is left is to make them durable.
  log_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.fd >= 0) qov_fdatasync(s.fd);
}

void qov_log_close(void) {
  log_state &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.fd < 0) return;
  qov_fdatasync(s.fd);
  qov_close(s.fd);
  s.fd = -1;
  s.path.clear();
  s.size = 0;
}
