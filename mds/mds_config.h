// Configuration of tarsel-tuvo-mds: its command line, its daemon
// configuration file, the volume configuration "volume.conf" and their
// merge.
//
//   tarsel-tuvo-mds [-c PATH] [-C CLUSTER] [-D] [-H HOSTID] [-L ADDR:PORT]
//                   [-V PATH] [-r PATH] [-h]
//
// Order (mds_config_load): built-in defaults, the command line, the
// configuration file (-c, else MDS_DEFAULT_CONFIG_PATH, which may be
// missing), the command line again so that it wins; then validation.
//
// Daemon file keys ("key = value", qov_io/config.h), read in this order:
//   key                             value                         default
//   listen_address                  A.B.C.D[:PORT]                0.0.0.0:16741
//   log_level                       unsigned                      2
//   log_rotate                      COUNTxSIZE                    3x10M
//   log_compression                 text                          none
//   rpc_memory_limit_mb             unsigned                      1000
//   rpc_memory_pressure_mb          unsigned                      900
//   cache_max_entries               unsigned (0: no limit)        0
//   cache_max_size_mb               unsigned                      256
//   create_ahead_file_pool_size     unsigned, not 0 (*)           1024
//   create_ahead_dir_pool_size      unsigned, not 0               1024
//   create_ahead_workers            unsigned, not 0               8
//   journal_size                    size with unit, not 0         16M
//   journal_checkpoint_interval_ms  unsigned                      10000
//   journal_error_mode              "fail", "read-only", "reset"  read-only
// (*) only when that key is absent, "create_ahead_pool_size" is read.
// A pool of 0 entries or 0 workers could never hand out an entry; such a
// value is refused like one that does not parse.
//
// Volume file keys ("volume.conf", written by the start program):
//   volume_name (text), fs_id (u64, required), size (u64, required, not 0),
//   mds_vdisk_id (u64; the metadata vDisk, mounted under the metadata
//   server's mount directory; 0 or absent: the fs_id names it),
//   mds_journal_path (text; none: no journal), ds_vdisk_list_path (text,
//   required; the data vDisk list, loaded at once), case_insensitive
//   (unsigned, non-zero: names folded), and the per-volume values
//   cache_max_entries, cache_max_size_mb, create_ahead_file_pool_size (else
//   create_ahead_pool_size), create_ahead_dir_pool_size, journal_size,
//   journal_checkpoint_interval_ms, journal_error_mode, which default to
//   the daemon configuration's.
//
// Every failure of a file is logged once, where it is found:
// "Failed to find or parse \"KEY\" in config file PATH" for a key.
#pragma once

#include <stdint.h>

#include <string>

#include "mds/vdisk_list.h"
#include "qov_io/netaddr.h"

#define MDS_DEFAULT_CONFIG_PATH "/etc/tarsel/tuvo/mds.config"
#define MDS_DEFAULT_PORT 16741

// journal_error_mode: what recovery does with a journal it cannot replay.
enum mds_journal_error_mode {
  MDS_JOURNAL_ERROR_FAIL = 0,       // the process stops
  MDS_JOURNAL_ERROR_READ_ONLY = 1,  // the volume stays read-only
  MDS_JOURNAL_ERROR_RESET = 2,      // the journal is made anew
};
// The mode's name, "unknown" outside the table.
const char *mds_journal_error_mode_name(uint32_t mode);

// The values a volume configuration may override.
struct mds_volume_tunables {
  uint32_t cache_max_entries;
  uint32_t cache_max_size_mb;
  uint32_t create_ahead_file_pool_size;
  uint32_t create_ahead_dir_pool_size;
  uint64_t journal_size;  // bytes
  uint32_t journal_checkpoint_interval_ms;
  uint32_t journal_error_mode;  // mds_journal_error_mode
};

struct mds_config {
  std::string config_path;           // empty: none given
  std::string volume_config_path;    // empty: not configured
  struct qov_netaddr listen;
  std::string cluster_name;          // empty: not configured
  std::string cluster_version_path;  // empty: not configured
  uint64_t local_host_id;
  uint32_t log_level;
  std::string log_compression;  // empty: none
  struct {
    uint64_t count, size;
  } log_rotate;
  uint32_t ds_conns_per_host;  // no key
  uint32_t aux_threads;        // "mds-aux"; no key
  uint32_t rpc_memory_limit_mb;
  uint32_t rpc_memory_pressure_mb;
  struct mds_volume_tunables vol;  // the defaults of every volume
  uint32_t create_ahead_workers;
};

// What the command line gave.
struct mds_cli_args {
  std::string config_path;
  std::string cluster_name;
  bool daemon = false;
  bool has_host_id = false;
  uint64_t host_id = 0;
  bool has_listen = false;
  struct qov_netaddr listen = {};
  std::string volume_config_path;
  std::string cluster_version_path;
};

// The volume configuration (volume.conf).
struct tuvo_volume_config {
  std::string name;  // empty when absent
  uint64_t fs_id = 0;
  uint64_t size = 0;          // bytes
  uint64_t mds_vdisk_id = 0;  // 0: absent
  std::string journal_path;   // empty: no journal
  tuvo_vdisk_list vdisks;
  bool case_insensitive = false;
  struct mds_volume_tunables vol = {};
};

// Parses the command line. 0, or the exit status 255 after the usage text
// (and "ERROR: <message>" for a bad host id or listen address) went to
// standard error: a bad option, --help, an argument left over.
int mds_parse_cli_args(int argc, char **argv, struct mds_cli_args *cli);
void mds_usage(void);

void mds_config_init(struct mds_config *cfg);
void mds_config_merge_defaults(struct mds_config *cfg);
void mds_config_merge_cli_args(struct mds_config *cfg, const struct mds_cli_args *cli);
// Merges the keys of the file at `path`: 0 or -errno (logged; -ENOENT for
// a missing file).
int mds_config_merge_config_file(struct mds_config *cfg, const char *path);
// 0, or -EINVAL with the first missing item logged.
int mds_config_validate(const struct mds_config *cfg);
// Logs the configuration at `level`, one "  key: value" line each.
void mds_config_trace(const struct mds_config *cfg, int level);
void mds_config_fini(struct mds_config *cfg);
// The whole order above: 0 or -errno (logged).
int mds_config_load(struct mds_config *cfg, const struct mds_cli_args *cli);

// Reads `path` into *out, the per-volume values starting from `daemon`'s.
// 0, or -errno (logged): -EINVAL for a missing required key or a value
// that does not parse, the list's error when the data vDisk list cannot be
// loaded.
int tuvo_volume_config_load(const char *path, struct tuvo_volume_config *out,
                            const struct mds_config *daemon);
