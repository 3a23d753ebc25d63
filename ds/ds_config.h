// Configuration of tarsel-tuvo-ds: its command line, its configuration file
// and their merge.
//
//   tarsel-tuvo-ds [-c PATH] [-D] [-H HOSTID] [-L ADDR:PORT] [-r PATH] [-h]
//
// Order (ds_config_load): built-in defaults, the command line, the
// configuration file (-c, else DS_DEFAULT_CONFIG_PATH, which may be
// missing), the command line again so that it wins; then validation.
//
// Configuration file keys ("key = value", qov_io/config.h):
//   key                              value                         default
//   listen_address                   A.B.C.D[:PORT]                0.0.0.0:16742
//   log_level                        unsigned                      2
//   log_compression                  text ("gzip")                 none
//   log_rotate                       COUNTxSIZE                    3x10M
//   direct_io                        unsigned, non-zero = on       1
//   cache_fd_limit_percent_hard      unsigned, 1-100               95
//   cache_fd_limit_percent_soft      unsigned, at most 99 and hard 85
//   replication_total_qlen_limit     unsigned, not 0               100000
//   replication_vdisk_qlen_limit     unsigned, not 0               10000
//   rpc_memory_limit_mb              unsigned                      1000
//   rpc_memory_pressure_mb           unsigned                      900
//   journal_size                     size with unit, not 0         1M
//   journal_checkpoint_interval_ms   unsigned                      2000
//   journal_error_mode               "fail", "read-only", "reset"  read-only
// The host id and the cluster-version file come from the command line only.
#pragma once

#include <stdint.h>

#include <string>

#include "ds/ds_vdisk_mgr.h"
#include "qov_io/netaddr.h"

#define DS_DEFAULT_CONFIG_PATH "/etc/tarsel/tuvo/ds.config"
#define DS_DEFAULT_PORT 16742

struct ds_config {
  std::string config_path;            // empty: none given
  std::string cluster_version_path;   // empty: not configured
  struct qov_netaddr listen;
  uint64_t local_host_id;
  uint32_t log_level;
  std::string log_compression;  // empty: none
  struct {
    uint64_t count, size;
  } log_rotate;
  bool direct_io;
  uint32_t cache_fd_limit_percent_soft;
  uint32_t cache_fd_limit_percent_hard;
  uint32_t replication_total_qlen_limit;
  uint32_t replication_vdisk_qlen_limit;
  uint32_t rpc_memory_limit_mb;
  uint32_t rpc_memory_pressure_mb;
  uint64_t journal_size;  // bytes
  uint32_t journal_checkpoint_interval_ms;
  uint32_t journal_error_mode;  // ds_journal_error_mode
};

// What the command line gave.
struct ds_cli_args {
  std::string config_path;
  bool daemon = false;
  bool has_host_id = false;
  uint64_t host_id = 0;
  bool has_listen = false;
  struct qov_netaddr listen = {};
  std::string cluster_version_path;
};

// Parses the command line. 0, or the exit status 255 after the usage text
// (and "ERROR: <message>" for a bad host id or listen address) went to
// standard error: a bad option, --help, an argument left over.
int parse_cli_args(int argc, char **argv, struct ds_cli_args *cli);
void usage(void);

void ds_config_init(struct ds_config *cfg);
void ds_config_merge_defaults(struct ds_config *cfg);
void ds_config_merge_cli_args(struct ds_config *cfg, const struct ds_cli_args *cli);
// Merges the keys of the file at `path`: 0 or -errno (logged; -ENOENT for
// a missing file).
int ds_config_merge_config_file(struct ds_config *cfg, const char *path);
// 0, or -EINVAL with the reason logged.
int ds_config_validate(const struct ds_config *cfg);
// Logs the configuration at `level`, one "  key: value" line each.
void ds_config_trace(const struct ds_config *cfg, int level);
void ds_config_fini(struct ds_config *cfg);

// The whole order above: 0 or -errno (logged).
int ds_config_load(struct ds_config *cfg, const struct ds_cli_args *cli);
