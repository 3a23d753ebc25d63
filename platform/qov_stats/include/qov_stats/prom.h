// Prometheus endpoint: serves one registry over HTTP.
//
//   GET /metrics  -> 200, "text/plain; version=0.0.4; charset=utf-8",
//                    the registry after a collection (qov_stats_collect)
//   anything else -> 404 (the HTTP library's default)
//
// The endpoint listens on the address it is given, on its own threads, and
// asks for no credentials: the scrapers of the cluster read it as plain
// HTTP, so the address is the only thing that limits who can read it.
// Collections of concurrent scrapes are serialised by the registry; a
// collection that does not finish within 5 s is left to finish on its own
// and the scrape gets the values as they are.
#pragma once

#include <stdint.h>

#include "qov_io/netaddr.h"

struct qov_stats_registry;
struct qov_prom_exporter;

// Binds `addr` ("A.B.C.D:PORT"; port 0 lets the system choose) and starts
// serving `reg`, which must outlive the exporter. A port taken by another
// socket is refused (no port sharing). 0 with *out set once the endpoint
// accepts connections (caller owns; stop with qov_prom_exporter_stop);
// -EINVAL for a malformed address, the bind's -errno (-EADDRINUSE,
// -EADDRNOTAVAIL, -EACCES), -ENOMEM, or -EAGAIN when no thread can start.
int qov_prom_exporter_start(struct qov_stats_registry *reg, const char *addr,
                            struct qov_prom_exporter **out);
// The bound address, with the port the system chose for port 0.
struct qov_netaddr qov_prom_exporter_addr(const struct qov_prom_exporter *e);
// The bound port (shorthand of the above).
uint16_t qov_prom_exporter_port(const struct qov_prom_exporter *e);
// Stops listening, waits for the scrapes in progress (a scrape waiting for
// a collection gives up at once, so this is safe on the registry's loop)
// and frees the exporter. NULL is a no-op.
void qov_prom_exporter_stop(struct qov_prom_exporter *e);
