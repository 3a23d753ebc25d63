// Host-id file (see hostid.h).
#include "qov_io/hostid.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "qov_io/file.h"

int qov_load_host_id(const char *path, uint64_t *id) {
  int fd = qov_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  char buf[128];
  // Reads at most 127 bytes; a read that fills all 127 is taken as too long.
  ssize_t n = qov_pread_all(fd, buf, sizeof buf - 1, 0);
  qov_close(fd);
  if (n < 0) return (int)n;
  if (n == (ssize_t)sizeof buf - 1) return -EINVAL;  // far longer than any id
  buf[n] = '\0';

  char *p = buf;
  while (isspace((unsigned char)*p)) p++;
  // Strips surrounding whitespace, the trailing newline included.
  char *end = p + strlen(p);
  while (end > p && isspace((unsigned char)end[-1])) end--;
  *end = '\0';
  return qov_parse_host_id(p, id);
}

int qov_parse_host_id(const char *text, uint64_t *id) {
  const char *p = text;
  // Accepts an optional 0x or 0X prefix and then 1 to 16 hex digits: "0x1F" gives 31, while a bare
  // "0x", trailing text or a 17th digit gives -EINVAL and leaves *id untouched.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t v = 0;
  int digits = 0;
  for (; isxdigit((unsigned char)*p); p++, digits++) {
    int d = isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10);
    v = (v << 4) | (uint64_t)d;
  }
  if (digits == 0 || digits > 16 || *p != '\0') return -EINVAL;
  *id = v;
  return 0;
}
