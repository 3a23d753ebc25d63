// What travels on an RPC connection, below the transport header.
//
// Handshake, once per connection, before any frame. Both sides send a
// hello at once; then the client sends its proof, and the server answers
// with its own proof only when the client's checked out, else with 32 zero
// bytes (refused; no reason is given) and closes:
//   hello (72 bytes, little-endian):
//     off 0  u8[8]  magic "TUVORPC1"
//     off 8  u32    version (1)
//     off 12 u32    engine kind
//     off 16 u64    node id
//     off 24 u8[16] cluster id (the server's is the one both proofs cover)
//     off 40 u8[32] nonce
//   proof (32 bytes): qov_auth_proof(role, server cluster id, client nonce,
//     server nonce); 'C' from the client, 'S' from the server.
//
// Frame, for every message afterwards:
//   off 0  u8     kind: 1 request, 2 reply, 3 error reply
//   off 1  u8[3]  zero
//   off 4  u32    error code (kind 3), else 0
//   off 8  the message: transport header (length >= 24) and body. An error
//          reply carries only the 24-byte header (type + 1, the xid).
#pragma once

#include <stdint.h>

namespace qov_rpc_wire {

constexpr char kMagic[8] = {'T', 'U', 'V', 'O', 'R', 'P', 'C', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHelloSize = 72;
constexpr uint32_t kProofSize = 32;
constexpr uint32_t kPrefixSize = 8;

enum frame_kind : uint8_t { kRequest = 1, kReply = 2, kError = 3 };

struct hello {
  char magic[8];
  uint32_t version;
  uint32_t kind;
  uint64_t node_id;
  uint8_t cluster_id[16];
  uint8_t nonce[32];
};
static_assert(sizeof(hello) == kHelloSize);

struct prefix {
  uint8_t kind;
  uint8_t zero[3];
  uint32_t error;
};
static_assert(sizeof(prefix) == kPrefixSize);

}  // namespace qov_rpc_wire
