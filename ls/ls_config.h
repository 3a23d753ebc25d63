// Configuration of the lock server: the command line, the configuration
// file and the merged settings.
//
// Merge order: the command line is parsed first (it names the file), then
// the settings start from the defaults, the file is merged over them, and
// the command line over that. Validation comes last.
//
//   setting                          default          file key / option
//   listen address                   127.0.0.1:16740  ls.listen_address / -L
//   cluster name                     (required)       ls.cluster_name / -C
//   cluster-version file             (required)       -r
//   share name                       none             -s
//   storage directory                (required)       -d
//   local host id                    (required, != 0) ls.local_host_id / -H
//   file-system id                   (required, != 0) ls.fs_id / -F
//   lock-granting interval (ms)      5000, not 0      ls.lock_granting.retry_interval
//   lock-granting retry count        3                ls.lock_granting.retry_count
//   checkpoint modified blocks       4000             ls.bt_stor.chkpt_modified_blocks_threshold
//   checkpoint timeout (ms)          10000, >= 2000   ls.bt_stor.chkpt_timeout_ms
//   log level                        2, <= 9          ls.log_level
//   log compression                  none             ls.log_compression
//   log rotation                     3 x 10 MiB       ls.log_rotate ("COUNTxSIZE")
//   RPC memory limit / pressure MiB  1000 / 900       rpc_memory.limit / .pressure
//
// The file is "/etc/tarsel/tuvo/ls.config" unless -c names another. The
// default file may be missing (the start program passes none and writes
// none); a file that -c names must exist.
#pragma once

#include <stdint.h>

#include <string>

#include "qov_io/netaddr.h"

#define LS_CONFIG_FILE "/etc/tarsel/tuvo/ls.config"
#define LS_CHKPT_TIMEOUT_MIN_MS 2000u
#define LS_LOG_DIR "/var/log/tarsel/tuvo"

// The command line as given; NULL / unset for what it does not name.
struct ls_cli_opts {
  const char *config = nullptr;
  const char *cluster = nullptr;
  const char *cluster_version_file = nullptr;
  const char *stor_dir = nullptr;
  const char *share_name = nullptr;
  bool daemon = false;
  uint64_t host_id = 0;  // 0: not given (a 0 never replaces the file's)
  uint64_t fs_id = 0;
  bool listen_set = false;
  qov_netaddr listen{};
};

struct ls_config {
  qov_netaddr listen{};
  std::string cluster_name;
  std::string cluster_version_file;
  std::string share_name;
  std::string stor_dir;
  uint64_t local_host_id = 0;
  uint64_t fs_id = 0;
  uint32_t granting_interval_ms = 0;
  uint8_t granting_retry_count = 0;
  uint32_t chkpt_modified_blocks_threshold = 0;
  uint64_t chkpt_timeout_ms = 0;
  uint8_t log_level = 0;
  std::string log_prefix;
  std::string log_compression;
  uint64_t log_rotate_num = 0;
  uint64_t log_rotate_size = 0;
  uint32_t rpc_memory_limit_mb = 0;
  uint32_t rpc_memory_pressure_mb = 0;
};

// Parses the command line into *o. 0; 1 when the program must exit with
// status 1: a bad option or argument ("tarsel-tuvo-ls: <reason>" first),
// --help or -N, after the usage text went to standard error.
int ls_cli_parse_args(int argc, char **argv, ls_cli_opts *o);

void ls_config_merge_defaults(ls_config *cfg);
// Merges the file at `path` (NULL: the default file, which may be
// missing). 0, or -EINVAL with the reason logged: the file cannot be read,
// or a key holds a value of the wrong form (a bad ls.fs_id is only logged).
int ls_config_merge_config_file(ls_config *cfg, const char *path);
void ls_config_merge_cli_args(ls_config *cfg, const ls_cli_opts *o);
// 0, or -1 with the first failing rule logged.
int ls_config_validate(const ls_config *cfg);
// Logs the settings, one line each, at `level`.
void ls_config_trace(const ls_config *cfg, int level);
// The last component of the run directory "/var/run/tarsel/tuvo/ls/<this>":
// the share name, or without one the file-system id in 16 hex digits.
std::string ls_config_run_instance(const ls_config *cfg);
