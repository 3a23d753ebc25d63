// The metadata-protocol test client: one request with any header field or
// raw bytes, sent through the authenticated RPC engine, and its reply
// described field by field. The program tuvo-mds-call (mdscall_main.cc)
// and the tests of the metadata server use it; it is no client library
// (no retries, no registration on status 1, no routing): it sends what it
// is told.
//
// Requests are built from "key=value" fields (mdscall_build). Numbers are
// decimal or 0x-hexadecimal; handles are 64 hexadecimal digits (the 32
// bytes of an mds_fh) or "root" (all zero); times are SEC or SEC.NSEC.
//   header  cluster_version (2), client_id (1), epoch (1), flags (1:
//           register), uid, gid, groups (comma list; sets the count),
//           ngroups, fs_id, length (the message's final size: cut or
//           zero-filled; the length word follows it)
//   body    fh, fh2 (the second handle of LINK and RENAME), path or name,
//           name2 or target (the second string), cookie, max (263168),
//           mode (SET_XATTR), create_mode (2), verifier (1), opcode (1),
//           crc (computed), count (the number of reports), report
//           (TYPE:INDEX:HOST, repeatable), value, value_hex, value_off
//           (after the name), value_size (the value's), set_mask,
//           set_mode, set_uid, set_gid, set_size, set_atime, set_mtime,
//           guard
// Fields a request type does not have are refused.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qov_io/netaddr.h"

struct qov_process;

// What came back: a reply, or the engine's error (13: none in time).
struct mdscall_result {
  uint32_t rpc_error = 0;
  std::vector<uint8_t> reply;

  // The status word; UINT32_MAX without a reply of at least 32 bytes.
  uint32_t status() const;
  // The reply's bytes [off, off + sizeof(T)) as T; zero beyond its end.
  template <class T>
  T at(size_t off) const {
    T t{};
    if (off < reply.size())
      memcpy(&t, reply.data() + off, std::min(sizeof t, reply.size() - off));
    return t;
  }
};

class mdscall_client {
 public:
  // An engine on the started process `p` with the identity of the
  // metadata/data family, for requests to `server`; it reads the cluster
  // key (qov_auth). 0, or -errno.
  static int create(qov_process *p, const qov_netaddr &server, std::unique_ptr<mdscall_client> *out);
  ~mdscall_client();
  mdscall_client(const mdscall_client &) = delete;
  mdscall_client &operator=(const mdscall_client &) = delete;

  // Sends the message (its transaction id is filled in) and waits up to
  // timeout_ms (at most 65535; 0: 60 s) for the reply. Any thread but the
  // process's loop; calls from several threads run at once.
  mdscall_result call(const std::vector<uint8_t> &msg, uint32_t timeout_ms) const;

  struct impl;

 private:
  explicit mdscall_client(impl *i) : impl_(i) {}
  impl *impl_;
};

// The request of `type` (a label such as "lookup", or a number: any type)
// built from the fields, or "raw" with hex=BYTES, sent as given (its
// length word set to its size). 0, or -EINVAL with *err saying why.
int mdscall_build(const std::string &type, const std::vector<std::string> &fields,
                  std::vector<uint8_t> *msg, std::string *err);
// One line of JSON: the engine's error, the status and its text, the
// length, and the reply's fields for a request of `req_type`.
std::string mdscall_describe(uint32_t req_type, const mdscall_result &r);
