// IPv4 address text (see netaddr.h).
#include "qov_io/netaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

// Accepts "a.b.c.d" or "a.b.c.d:port" and takes default_port when there is no colon. Both fields
// of *addr are written only after every check passes, so on -EINVAL it is left unchanged.
int qov_parse_netaddr(const char *text, uint16_t default_port, struct qov_netaddr *addr) {
  if (!text) return -EINVAL;
  const char *colon = strchr(text, ':');
  size_t hostlen = colon ? (size_t)(colon - text) : strlen(text);
  char host[INET_ADDRSTRLEN];
  // The longest dotted quad is 15 characters, so anything that cannot fit INET_ADDRSTRLEN with its
  // NUL is rejected.
  if (hostlen == 0 || hostlen >= sizeof host) return -EINVAL;
  memcpy(host, text, hostlen);
  host[hostlen] = '\0';
  struct in_addr in;
  // inet_pton takes only the strict dotted quad (no octal, no short forms).
  if (inet_pton(AF_INET, host, &in) != 1) return -EINVAL;

  uint32_t port = default_port;
  if (colon) {
    const char *p = colon + 1;
    if (*p == '\0') return -EINVAL;
    port = 0;
    for (; *p; p++) {
      if (*p < '0' || *p > '9') return -EINVAL;
      port = port * 10 + (uint32_t)(*p - '0');
      // Checked after every digit, so a long run of digits stops before the uint32 can wrap. For
      // example, "65536" fails on its last digit.
      if (port > 65535) return -EINVAL;
    }
  }
  addr->ip = in.s_addr;
  addr->port = (uint16_t)port;
  return 0;
}

int qov_format_netaddr(const struct qov_netaddr *addr, char *buf, size_t len) {
  // ip holds inet_pton's network-order bytes, which lie in memory in the printed octet order.
  const unsigned char *b = (const unsigned char *)&addr->ip;
  int n = snprintf(buf, len, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], (unsigned)addr->port);
  if (n < 0 || (size_t)n >= len) return -ERANGE;
  return n;
}
