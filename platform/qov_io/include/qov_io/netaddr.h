// IPv4 network addresses with a port, and their text form "A.B.C.D:PORT".
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// A plain value: copy it, compare it field by field.
struct qov_netaddr {
  uint32_t ip;    // IPv4 address in network byte order (as in struct in_addr)
  uint16_t port;  // port in host byte order
};

// Room for the longest text, "255.255.255.255:65535", and its terminator.
#define QOV_NETADDR_STRLEN 22

// Parses "A.B.C.D:PORT" or "A.B.C.D" (then the port is `default_port`).
// The address is a strict dotted quad of decimal numbers; PORT is 0 to 65535
// in decimal. 0 with *addr set, or -EINVAL with *addr untouched.
int qov_parse_netaddr(const char *text, uint16_t default_port, struct qov_netaddr *addr);

// Writes "A.B.C.D:PORT" and a terminator into buf. Returns the text length,
// or -ERANGE when it does not fit in `len` bytes (buf then holds nothing
// useful).
int qov_format_netaddr(const struct qov_netaddr *addr, char *buf, size_t len);

// Conversions to and from the socket form.
static inline struct sockaddr_in qov_netaddr_to_sockaddr(const struct qov_netaddr *a) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = a->ip;
  sin.sin_port = htons(a->port);
  return sin;
}

static inline struct qov_netaddr qov_netaddr_from_sockaddr(const struct sockaddr_in *sin) {
  struct qov_netaddr a;
  a.ip = sin->sin_addr.s_addr;
  a.port = ntohs(sin->sin_port);
  return a;
}
