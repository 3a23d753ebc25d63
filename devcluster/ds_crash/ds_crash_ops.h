// The report of tuvo-ds-crash-client (ds_crash_client_main.cc), shared with
// the crash test that reads it (ds/ds_crash_test.cc).
//
// The client sends a random mix of data-server requests on the files of one
// vDisk, each once (no retries), and writes one line to standard output
// before it sends a request and one when its answer came:
//   S <seq> <op> <file> <a> <b> <c>     sent (fields by op below)
//   A <seq> <status> <created>          answered: the reply's status, and for
//                                       CREATE whether it made the file
//   A <seq> -1 0                        no answer (the server went away);
//                                       the client stops here
// ops and their fields (0 where none):
//   create       mode uid gid
//   chmod        mode
//   chown        uid gid
//   truncate     size                   SETATTR with a size
//   setxattr     name len               value: ds_crash_payload(seq, len)
//   removexattr  name
//   remove
//   write        offset len sync        data: ds_crash_payload(seq, len)
//   commit
// Names are "a", "b" or "c". Every line is flushed when written, so that a
// reader sees what was sent before the answer comes.
#pragma once

#include <stdint.h>

#include <string>

// The bytes request `seq` writes: n bytes no other request writes alike.
inline std::string ds_crash_payload(uint64_t seq, uint32_t n) {
  std::string s(n, '\0');
  for (uint32_t i = 0; i < n; i++) s[i] = char(uint8_t(seq * 131 + i * 7 + 1 + (i >> 8)));
  return s;
}
