// Configuration reader (see config.h).
#include "qov_io/config.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <string_view>

#include "qov_io/file.h"
#include "qov_io/log.h"

struct qov_config {
  // std::less<> makes lookups by string_view work without building a temporary std::string.
  std::map<std::string, std::string, std::less<>> kv;
};

namespace {

// A string made only of whitespace yields an empty view.
std::string_view trim(std::string_view s) {
  const char *ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Reads with positional reads until one returns 0; returns the negative error from open or read,
// or 0, and closes the descriptor on both paths.
int read_file(const char *path, std::string *out) {
  int fd = qov_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  char buf[16384];
  int rc = 0;
  for (off_t off = 0;;) {
    ssize_t n = qov_pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      rc = (int)n;
      break;
    }
    if (n == 0) break;
    out->append(buf, (size_t)n);
    off += n;
  }
  qov_close(fd);
  return rc;
}

// Unsigned number, decimal or "0x" hexadecimal, of at most `max`.
int parse_unsigned(std::string_view s, uint64_t max, uint64_t *out) {
  unsigned base = 10;
  // A bare "0x" is not taken as a prefix, so it fails on 'x' with -EINVAL; "0x1F" yields 31.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return -EINVAL;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = (unsigned)(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = (unsigned)(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = (unsigned)(c - 'A' + 10);
    else
      return -EINVAL;
    // Scanning continues after an overflow, so a bad character later in the string still gives
    // -EINVAL rather than -ERANGE.
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) overflow = true;
  }
  // Example: "256" with a max of 255 gives -ERANGE.
  if (overflow || v > max) return -ERANGE;
  *out = v;
  return 0;
}

const std::string *find(const qov_config *cfg, const char *key) {
  auto it = cfg->kv.find(std::string_view(key));
  return it == cfg->kv.end() ? nullptr : &it->second;
}

int get_unsigned(const qov_config *cfg, const char *key, uint64_t max, uint64_t *out) {
  const std::string *v = find(cfg, key);
  // A missing key gives QOV_CONFIG_ENOKEY, distinct from the parse errors.
  if (!v) return QOV_CONFIG_ENOKEY;
  return parse_unsigned(*v, max, out);
}

}  // namespace

struct qov_config *qov_config_create(void) { return new qov_config; }

void qov_config_destroy(struct qov_config *cfg) { delete cfg; }

// Keys in the file replace existing values; keys not in the file are kept.
int qov_config_merge_file(struct qov_config *cfg, const char *path) {
  std::string text;
  int rc = read_file(path, &text);
  if (rc < 0) return rc;

  // Parse everything first so a bad line leaves cfg as it was.
  std::map<std::string, std::string, std::less<>> parsed;
  std::string_view rest(text);
  for (unsigned lineno = 1; !rest.empty(); lineno++) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim(line);
    // Only lines whose first non-blank character is '#' are comments, so "a=b # c" has the value
    // "b # c".
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // The key ends at the first '=', so the value may itself contain '='; a line without '=' gets
    // an empty key and is rejected.
    std::string_view key = eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
    // Embedded NULs are refused because values are handed out as C strings.
    if (key.empty() || line.find('\0') != std::string_view::npos) {
      qov_log(QOV_LOG_WARN, "config: malformed line path=%s line=%u", path, lineno);
      return -EINVAL;
    }
    // Within one file, the last line for a key wins.
    parsed[std::string(key)] = std::string(trim(line.substr(eq + 1)));
  }
  for (auto &kv : parsed) cfg->kv[kv.first] = std::move(kv.second);
  return 0;
}

int qov_config_get_str(const struct qov_config *cfg, const char *key, const char **value) {
  const std::string *v = find(cfg, key);
  if (!v) return QOV_CONFIG_ENOKEY;
  *value = v->c_str();
  return 0;
}

int qov_config_get_u8(const struct qov_config *cfg, const char *key, uint8_t *value) {
  uint64_t v;
  int rc = get_unsigned(cfg, key, UINT8_MAX, &v);
  // The range check against UINT8_MAX means this cast never truncates.
  if (rc == 0) *value = (uint8_t)v;
  return rc;
}

int qov_config_get_u32(const struct qov_config *cfg, const char *key, uint32_t *value) {
  uint64_t v;
  int rc = get_unsigned(cfg, key, UINT32_MAX, &v);
  if (rc == 0) *value = (uint32_t)v;
  return rc;
}

int qov_config_get_u64(const struct qov_config *cfg, const char *key, uint64_t *value) {
  return get_unsigned(cfg, key, UINT64_MAX, value);
}

int qov_config_get_netaddr(const struct qov_config *cfg, const char *key, struct qov_netaddr *addr) {
  const std::string *v = find(cfg, key);
  if (!v) return QOV_CONFIG_ENOKEY;
  return qov_parse_netaddr(v->c_str(), addr->port, addr);
}

namespace {

// At least one decimal digit and nothing else, at most 2^64-1.
bool parse_decimal(std::string_view s, uint64_t *out) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char ch : s) {
    // Signs, spaces and prefixes are all rejected; overflow also returns false.
    if (ch < '0' || ch > '9') return false;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, (unsigned)(ch - '0'), &n))
      return false;
  }
  *out = n;
  return true;
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Examples: "10" is 10 bytes; "4k", "4 KB" and "4KiB" are 4096; "1g" is 1 << 30.
int diskspace(std::string_view s, uint64_t *bytes) {
  s = trim(s);
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') digits++;
  uint64_t n;
  if (!parse_decimal(s.substr(0, digits), &n)) return -EINVAL;
  std::string_view unit = trim(s.substr(digits));
  unsigned shift = 0;
  if (!unit.empty() && !ieq(unit, "b")) {
    static const char kUnits[] = "kmgtp";
    const char *u = strchr(kUnits, tolower((unsigned char)unit[0]));
    // strchr matches the terminator for a zero character, which the second test rejects.
    if (!u || !*u) return -EINVAL;
    // The unit's position gives the shift: 'k' is 10 and 'g' is 30.
    shift = 10 * (unsigned)(u - kUnits + 1);
    std::string_view tail = unit.substr(1);
    if (!tail.empty() && !ieq(tail, "b") && !ieq(tail, "ib")) return -EINVAL;
  }
  // Rejects values that would lose bits when shifted; with 'p' (shift 50), 16383 is the largest
  // count allowed.
  if (shift && n > (UINT64_MAX >> shift)) return -EINVAL;
  *bytes = n << shift;
  return 0;
}

}  // namespace

int parse_diskspace(const char *text, uint64_t *bytes) {
  if (!text) return -EINVAL;
  return diskspace(text, bytes);
}

// Parses "COUNTxSIZE" split at the first 'x' or 'X'; for example, "5x10M" gives a count of 5 and
// 10485760 bytes.
int parse_logrotate_diskspace(const char *text, uint64_t *count, uint64_t *bytes) {
  if (!text) return -EINVAL;
  std::string_view s(text);
  size_t x = s.find_first_of("xX");
  if (x == std::string_view::npos) return -EINVAL;
  uint64_t n, b;
  if (!parse_decimal(trim(s.substr(0, x)), &n) || diskspace(s.substr(x + 1), &b) < 0) return -EINVAL;
  *count = n;
  *bytes = b;
  return 0;
}
