// One data-server request built from the command line, sent raw, and its
// reply decoded: the core of the test tool tuvo-ds-call, which the tests
// also link to build requests the data-server client would never send.
//
//   tuvo-ds-call [--addr A.B.C.D:PORT] [--host-id HEX] [--timeout MS]
//                [--raw HEX] TYPE [FIELD=VALUE ...]
//
// TYPE is a request name (noop, read, write, commit, create, getattr,
// setattr, getxattr, listxattrs, setxattr, removexattr, remove, modrange,
// usage, mount, unmount, replicate, recovery, test) or a type number. The
// request starts as the protocol lays it out (tuvo_ds_proto.h), zero
// filled to a multiple of 512, with client=0x7e57ca11 epoch=1 flags=1
// (register) cv=2; every field can be set by name:
//   all       client epoch flags cv
//   files     vdisk file uid gid
//   read      offset length
//   write     sync offset length data*       (length: of the data)
//   create    ino ref(hex 24 bytes) and the set-attributes below
//   setattr   mask mode nlink set_uid set_gid fsize atime mtime (SEC[.NSEC])
//             guard(hex 16 bytes)
//   usage     vdisk soft hard set
//   replicate vdisk wait limit cookie
//   recovery  vdisk ticket eod offset length data*
//   test      op crc (default: the right CRC)
//   modrange  op offset length
//   getxattr  limit name          listxattrs limit
//   removexattr name              setxattr xflags name value* name_len value_len
//   mount, unmount ids(hex, comma separated) count
// data* and value*: TEXT; "hex:" and hex digits; "fill:N" for N bytes of
// a pattern (byte i is i * 7 + 3, mod 256, of the file offset). Numbers are
// decimal or 0x-hexadecimal. Raw overrides, applied last: "@OFF:W=NUM"
// (W 1, 2, 4 or 8 bytes), "@OFF=hex:..." (bytes), "size=N" (the message's
// length). --raw sends the given bytes as they are (the length word is the
// message's).
//
// Output: one JSON line {"status", "text", "length"} and the decoded reply
// fields; a transport failure prints {"error", "text"} and exits 1. Exit 2:
// a bad command line.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct tuvo_conn_factory;

#define DS_CALL_DEFAULT_CLIENT 0x7e57ca11ull

// Builds the request of `args` (TYPE first). 0, or -EINVAL with *err
// saying what is wrong.
int ds_call_build(const std::vector<std::string> &args, std::vector<uint8_t> *msg, std::string *err);
// The reply of a request of `req_type` as one JSON object (no newline).
std::string ds_call_decode(uint32_t req_type, const uint8_t *reply, uint32_t len);

// The outcome of one send.
struct ds_call_outcome {
  uint32_t error = 0;          // RPC transport code; 0: a reply came
  std::vector<uint8_t> reply;  // the whole reply
};

// Sends `msg` to the data server at `addr` (host id `host_id`) over the
// factory's engine and waits for the reply, at most `timeout_ms` (65535 at
// most). From a thread that is not the factory's loop. 0 with *out set, or
// -errno.
int ds_call_send(struct tuvo_conn_factory *factory, const char *addr, uint64_t host_id,
                 const std::vector<uint8_t> &msg, uint32_t timeout_ms, ds_call_outcome *out);
// The JSON line of an outcome (no newline).
std::string ds_call_outcome_json(uint32_t req_type, const ds_call_outcome &o);
