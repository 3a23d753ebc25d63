// The stand-in key-value service: kv_store on the RPC engine, with the
// cluster-key authentication of the metadata-service client (domain = the
// cluster name, cluster id mds_client_cluster_id).
//
// Requests (type 576) are answered with type 577. A status decided while
// the request arrives travels as an RPC error frame; one decided later (a
// watch whose wait ended, a delayed request) as the status reply of
// mds_client.h. Many requests may be in flight per connection; a held
// watch never blocks other requests.
//
// Test controls (kv_server_control): one text command a call, answered
// with "ok[ value]" or "error <reason>":
//   page-cap N | watch-cap N       items per range page / watch reply (0 off)
//   inject OP STATUS COUNT         next COUNT requests of OP (1-6) get STATUS
//                                  and have no effect
//   delay MS                       hold every later request MS ms (0 off)
//   drop                           reset every client connection
//   compact                        drop tombstones, raise the watch floor
//   advance SECONDS                move the TTL clock forward
//   master-change [ID]             rewrite the master record, expire every
//                                  item flagged expire-on-master-change
//   gen                            "ok <store generation>"
//   checkpoint-min BYTES           fold the change logs into a new image
//                                  once they pass BYTES (and the image)
#pragma once

#include <stdint.h>

#include <string>

#include "qov_io/netaddr.h"

struct qov_process;
struct kv_server;

struct kv_server_config {
  std::string cluster;      // authentication domain name
  qov_netaddr listen{};     // port 0 = ephemeral
  std::string data_path;    // persistence file, empty = memory only
  std::string host_id_hex;  // membership seed
};

// Runs on `p`'s loop (call inside a coroutine of it). 0 with *out, or
// -errno (the key file, the persistence file, the listen address).
int kv_server_create(struct qov_process *p, const kv_server_config &cfg, kv_server **out);
// The bound address.
qov_netaddr kv_server_addr(const kv_server *s);
// One test control (see above); inside a coroutine of the loop.
std::string kv_server_control(kv_server *s, const std::string &line);
// Answers nothing more, closes every connection and frees the server.
void kv_server_destroy(kv_server *s);
