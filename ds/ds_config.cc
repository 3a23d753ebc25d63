// Configuration of tarsel-tuvo-ds (see ds_config.h).
#include "ds/ds_config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "common/tuvo_config_keys.h"
#include "qov_io/config.h"
#include "qov_io/hostid.h"
#include "qov_io/log.h"

namespace {

// Prints "ERROR: <message>", a blank line and then the usage text to standard error, and returns
// 255, which parse_cli_args hands back unchanged as the exit status for a host id or listen
// address it cannot parse.
int bad_value(const char *message) {
  fprintf(stderr, "ERROR: %s\n\n", message);
  usage();
  return 255;
}

// Reads one unsigned key, and tuvo_config_key_result turns the getter's 0 or -errno into this
// function's result, with the key and the file's path for its message.
int get_u32(const qov_config *c, const char *key, const char *path, uint32_t *v) {
  return tuvo_config_key_result(qov_config_get_u32(c, key, v), key, path);
}

// A text value parsed by `parse` (0 or -errno) into the caller's fields.
template <typename F>
int get_parsed(const qov_config *c, const char *key, const char *path, F parse) {
  // `parse` runs only when the key's text was found, and its result goes through the same
  // tuvo_config_key_result as a failed lookup. So a value the parser rejects, such as journal_size
  // = 0, is reported in the same way as a key that cannot be read.
  const char *text = nullptr;
  int rc = qov_config_get_str(c, key, &text);
  if (rc == 0) rc = parse(text);
  return tuvo_config_key_result(rc, key, path);
}

// Reads the keys in a fixed order into fields that already hold the defaults and the command-line
// values. The first non-zero rc skips every later key, so only one bad key is reported. A file
// that lacks a key still loads, as a file holding only log_level does, and the earlier value
// stands for the missing key.
int merge_keys(ds_config *cfg, const qov_config *c, const char *path) {
  int rc = tuvo_config_key_result(qov_config_get_netaddr(c, "listen_address", &cfg->listen), "listen_address", path);
  if (rc == 0) rc = get_u32(c, "log_level", path, &cfg->log_level);
  if (rc == 0)
    rc = get_parsed(c, "log_compression", path, [&](const char *t) {
      cfg->log_compression = t;
      return 0;
    });
  if (rc == 0)
    rc = get_parsed(c, "log_rotate", path, [&](const char *t) {
      return parse_logrotate_diskspace(t, &cfg->log_rotate.count, &cfg->log_rotate.size);
    });
  // direct_io is a bool, but the file holds an unsigned number. It is read into a copy seeded with
  // the current value, and any non-zero number becomes true: 2 turns it on and 0 turns it off. The
  // conversion also runs after an earlier failure, and then it only rewrites the unchanged value.
  uint32_t direct_io = cfg->direct_io;
  if (rc == 0) rc = get_u32(c, "direct_io", path, &direct_io);
  cfg->direct_io = direct_io != 0;
  if (rc == 0) rc = get_u32(c, "cache_fd_limit_percent_hard", path, &cfg->cache_fd_limit_percent_hard);
  if (rc == 0) rc = get_u32(c, "cache_fd_limit_percent_soft", path, &cfg->cache_fd_limit_percent_soft);
  if (rc == 0) rc = get_u32(c, "replication_total_qlen_limit", path, &cfg->replication_total_qlen_limit);
  if (rc == 0) rc = get_u32(c, "replication_vdisk_qlen_limit", path, &cfg->replication_vdisk_qlen_limit);
  if (rc == 0) rc = get_u32(c, "rpc_memory_limit_mb", path, &cfg->rpc_memory_limit_mb);
  if (rc == 0) rc = get_u32(c, "rpc_memory_pressure_mb", path, &cfg->rpc_memory_pressure_mb);
  if (rc == 0)
    rc = get_parsed(c, "journal_size", path, [&](const char *t) { return tuvo_parse_journal_size(t, &cfg->journal_size); });
  if (rc == 0) rc = get_u32(c, "journal_checkpoint_interval_ms", path, &cfg->journal_checkpoint_interval_ms);
  // Unlike get_parsed, this key's lookup and its parse take separate paths. Only a failed lookup
  // reaches tuvo_config_key_result; a rejected text returns -EINVAL straight away.
  if (rc == 0) {
    // Another text fails the start without a line of its own.
    const char *t = nullptr;
    int r = qov_config_get_str(c, "journal_error_mode", &t);
    if (r == 0) {
      if (tuvo_parse_journal_error_mode(t, &cfg->journal_error_mode) < 0) return -EINVAL;
    } else {
      rc = tuvo_config_key_result(r, "journal_error_mode", path);
    }
  }
  return rc;
}

}  // namespace

// Lists the options that parse_cli_args accepts. -h and --help have no case of their own and reach
// this text through the default branch.
void usage(void) {
  fprintf(stderr,
          "Usage:\n"
          "  tarsel-tuvo-ds [OPTIONS]\n"
          "Options:\n"
          "  -c, --config PATH                 path to configuration file\n"
          "  -D, --daemon                      run as a daemon\n"
          "  -H, --host-id HOSTID              local host ID\n"
          "  -L, --listen ADDR:PORT            listen address\n"
          "  -r, --cluster-version-file PATH   path to cluster version file\n"
          "  -h, --help                        print this message\n");
}

int parse_cli_args(int argc, char **argv, ds_cli_args *cli) {
  // Each long option returns the same letter as its short form, so one switch handles both. The
  // all-zero entry ends the table for getopt_long.
  static const option opts[] = {
      {"config", required_argument, nullptr, 'c'},
      {"daemon", no_argument, nullptr, 'D'},
      {"host-id", required_argument, nullptr, 'H'},
      {"listen", required_argument, nullptr, 'L'},
      {"cluster-version-file", required_argument, nullptr, 'r'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // With opterr at 0, an unknown option yields '?' silently and falls into the default branch.
  opterr = 0;  // an unknown option gets the usage text only
  int c;
  // 'h' is in the option string but has no case. So --help, like an unknown option, prints the
  // usage text and returns 255 without an ERROR line.
  while ((c = getopt_long(argc, argv, "c:DH:hL:r:", opts, nullptr)) != -1) {
    switch (c) {
      case 'c':
        cli->config_path = optarg;
        break;
      case 'D':
        cli->daemon = true;
        break;
      case 'H':
        // has_host_id records that -H was given, because ds_config_merge_cli_args copies host_id
        // only when this flag is set.
        if (qov_parse_host_id(optarg, &cli->host_id) < 0) return bad_value("Invalid local host ID");
        cli->has_host_id = true;
        break;
      case 'L':
        if (qov_parse_netaddr(optarg, DS_DEFAULT_PORT, &cli->listen) < 0) return bad_value("Invalid listen address");
        cli->has_listen = true;
        break;
      case 'r':
        cli->cluster_version_path = optarg;
        break;
      default:
        usage();
        return 255;
    }
  }
  // A non-option argument is left over, as in "-H 1 extra", and is refused with the usage text and
  // 255.
  if (optind != argc) {
    usage();
    return 255;
  }
  return 0;
}

// Value-initialization leaves the strings empty and the numbers zero. An empty
// cluster_version_path and a local_host_id of 0 then stand for "not configured" in
// ds_config_validate.
void ds_config_init(ds_config *cfg) {
  *cfg = ds_config{};
}

// 10ull << 20 is 10485760 bytes per log file, with 3 kept; the journal default is 1ull << 20, or
// 1048576 bytes. INADDR_ANY is stored in network byte order. The paths and local_host_id are left
// as they were.
void ds_config_merge_defaults(ds_config *cfg) {
  cfg->listen.ip = htonl(INADDR_ANY);
  cfg->listen.port = DS_DEFAULT_PORT;
  cfg->log_level = QOV_LOG_INFO;
  cfg->log_compression.clear();
  cfg->log_rotate.count = 3;
  cfg->log_rotate.size = 10ull << 20;
  cfg->direct_io = true;
  cfg->cache_fd_limit_percent_hard = 95;
  cfg->cache_fd_limit_percent_soft = 85;
  cfg->replication_total_qlen_limit = 100000;
  cfg->replication_vdisk_qlen_limit = 10000;
  cfg->rpc_memory_limit_mb = 1000;
  cfg->rpc_memory_pressure_mb = 900;
  cfg->journal_size = 1ull << 20;
  cfg->journal_checkpoint_interval_ms = 2000;
  cfg->journal_error_mode = DS_JOURNAL_READ_ONLY;
}

// Overwrites only what the command line gave. Empty paths and clear has_ flags leave the config's
// own values, so calling this a second time is harmless.
void ds_config_merge_cli_args(ds_config *cfg, const ds_cli_args *cli) {
  if (!cli->config_path.empty()) cfg->config_path = cli->config_path;
  if (!cli->cluster_version_path.empty()) cfg->cluster_version_path = cli->cluster_version_path;
  if (cli->has_host_id) cfg->local_host_id = cli->host_id;
  if (cli->has_listen) cfg->listen = cli->listen;
}

int ds_config_merge_config_file(ds_config *cfg, const char *path) {
  // The unique pointer releases any parsed file through qov_config_destroy when the function
  // returns, whether the read or the merge decided the result.
  tuvo_config_ptr c(nullptr, qov_config_destroy);
  int rc = tuvo_config_read_file(path, &c);
  return rc < 0 ? rc : merge_keys(cfg, c.get(), path);
}

// The checks run in order, and only the first failure is logged. With hard 100 and soft 100, the
// soft range check fires before the soft-versus-hard check. With hard 95 and soft 96, the range
// checks pass and the soft-greater-than-hard check fails. The accepted values are hard 1–100, and
// soft 0–99 and no more than hard.
int ds_config_validate(const ds_config *cfg) {
  const char *err = nullptr;
  if (cfg->cluster_version_path.empty())
    err = "Path to cluster version file is not configured";
  else if (cfg->local_host_id == 0)
    err = "Local host ID is not configured";
  else if (cfg->cache_fd_limit_percent_hard < 1 || cfg->cache_fd_limit_percent_hard > 100)
    err = "cache_fd_limit_percent_hard is out of range";
  else if (cfg->cache_fd_limit_percent_soft > 99)
    err = "cache_fd_limit_percent_soft is out of range";
  else if (cfg->cache_fd_limit_percent_soft > cfg->cache_fd_limit_percent_hard)
    err = "cache_fd_limit_percent_soft is greater than cache_fd_limit_percent_hard";
  else if (cfg->replication_total_qlen_limit == 0)
    err = "replication_total_qlen_limit is not configured";
  else if (cfg->replication_vdisk_qlen_limit == 0)
    err = "replication_vdisk_qlen_limit is not configured";
  if (!err) return 0;
  qov_log(QOV_LOG_ERROR, "%s", err);
  return -EINVAL;
}

// The listen address falls back to "?" when it cannot be formatted. log_compression and the two
// paths are not logged.
void ds_config_trace(const ds_config *cfg, int level) {
  char listen[QOV_NETADDR_STRLEN];
  if (qov_format_netaddr(&cfg->listen, listen, sizeof listen) < 0) snprintf(listen, sizeof listen, "?");
  const char *mode = tuvo_journal_error_mode_name(cfg->journal_error_mode);
  qov_log(level, "Configuration:");
  qov_log(level, "  listen_address: %s", listen);
  qov_log(level, "  local_host_id: %" PRIx64, cfg->local_host_id);
  qov_log(level, "  log_level: %u", cfg->log_level);
  qov_log(level, "  log_rotate: %" PRIu64 "x%" PRIu64, cfg->log_rotate.count, cfg->log_rotate.size);
  qov_log(level, "  direct_io: %d", int(cfg->direct_io));
  qov_log(level, "  cache_fd_limit_percent_hard: %u", cfg->cache_fd_limit_percent_hard);
  qov_log(level, "  cache_fd_limit_percent_soft: %u", cfg->cache_fd_limit_percent_soft);
  qov_log(level, "  replication_total_qlen_limit: %u", cfg->replication_total_qlen_limit);
  qov_log(level, "  replication_vdisk_qlen_limit: %u", cfg->replication_vdisk_qlen_limit);
  qov_log(level, "  rpc_memory_limit_mb: %u", cfg->rpc_memory_limit_mb);
  qov_log(level, "  rpc_memory_presure_mb: %u", cfg->rpc_memory_pressure_mb);
  qov_log(level, "  journal_size: %" PRIu64, cfg->journal_size);
  qov_log(level, "  journal_checkpoint_interval_ms: %u", cfg->journal_checkpoint_interval_ms);
  qov_log(level, "  journal_error_mode: %s", mode);
}

// Leaves cfg in the same value-initialized state as ds_config_init.
void ds_config_fini(ds_config *cfg) { *cfg = ds_config{}; }

int ds_config_load(ds_config *cfg, const ds_cli_args *cli) {
  ds_config_init(cfg);
  ds_config_merge_defaults(cfg);
  ds_config_merge_cli_args(cfg, cli);
  // named is true only when -c was given; otherwise DS_DEFAULT_CONFIG_PATH is read.
  bool named = !cli->config_path.empty();
  int rc = ds_config_merge_config_file(cfg, named ? cli->config_path.c_str() : DS_DEFAULT_CONFIG_PATH);
  // Only the default file may be missing. A file named by -c that is missing keeps -ENOENT and
  // fails the start.
  if (rc == -ENOENT && !named) rc = 0;  // no file: the defaults
  if (rc < 0) return rc;
  ds_config_merge_cli_args(cfg, cli);
  return ds_config_validate(cfg);
}
