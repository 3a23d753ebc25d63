// The command line of tarsel-tuvo-lockctl:
//   tarsel-tuvo-lockctl search-locks  -c CLUSTER -f SHARE [-i FID | -p PATH] [-b N]
//   tarsel-tuvo-lockctl remove-brlock -c CLUSTER -f SHARE -l ID [-e EPOCH] [-s posix|windows]
// The command word is the only positional argument and comes first.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

enum lockctl_cmd : uint32_t {
  LOCKCTL_CMD_NONE = 0,
  LOCKCTL_CMD_SEARCH_LOCKS = 1,
  LOCKCTL_CMD_REMOVE_BRLOCK = 2,
};

struct lockctl_args {
  lockctl_cmd cmd = LOCKCTL_CMD_NONE;
  std::string cluster;
  std::string share;
  uint64_t file_id = 0;  // 0: none
  std::string file_path;
  uint32_t batch = 10;
  uint32_t ls_epoch = 0;
  uint64_t lock_id = 0;  // 0: none
  uint32_t semantics = 2;  // 1 POSIX, 2 Windows
};

// What parse_args decided.
enum lockctl_parse : int {
  LOCKCTL_PARSE_OK = 0,
  LOCKCTL_PARSE_ERROR = 1,  // *error holds the message
  LOCKCTL_PARSE_HELP = 2,
};

// Parses argv into *a (defaults first). Prints nothing.
lockctl_parse parse_args(int argc, char **argv, lockctl_args *a, std::string *error);
// The usage of `cmd` (the general one for NONE), on `out`.
void print_usage(FILE *out, lockctl_cmd cmd);
