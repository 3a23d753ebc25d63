// Configuration of the lock server (see ls_config.h).
#include "ls/ls_config.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "qov_io/config.h"
#include "qov_io/hostid.h"
#include "qov_io/log.h"

namespace {

const char kProg[] = "tarsel-tuvo-ls";
// A colon after a letter marks an option that takes an argument. With opterr 0, getopt_long
// returns '?' both for an unknown option and for one missing its argument, so kNeedsArg repeats
// those letters to let the default branch tell the two apart.
const char kShortOpts[] = "c:C:d:DF:hH:L:s:r:";
const char kNeedsArg[] = "cCdFHLsr";

// Each long option returns the letter of its short form, so one switch handles both spellings.
const option kLongOpts[] = {
    {"config", required_argument, nullptr, 'c'},
    {"cluster", required_argument, nullptr, 'C'},
    {"cluster-version-file", required_argument, nullptr, 'r'},
    {"stor-dir", required_argument, nullptr, 'd'},
    {"daemon", no_argument, nullptr, 'D'},
    {"fs-id", required_argument, nullptr, 'F'},
    {"host-id", required_argument, nullptr, 'H'},
    {"listen", required_argument, nullptr, 'L'},
    {"share-name", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Prints "tarsel-tuvo-ls: <reason>" (when there is one) and the usage to
// standard error; the caller exits with status 1.
int usage(const char *fmt = nullptr, const char *arg = nullptr) {
  // fmt is printed with `arg` as its only argument, so each reason holds at most one %s.
  if (fmt) {
    fprintf(stderr, "%s: ", kProg);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
  }
  fprintf(stderr,
          "Usage: %s [options]\n"
          "  -c, --config PATH                set path to configuration file\n"
          "  -C, --cluster NAME               cluster name\n"
          "  -r, --cluster-version-file PATH  path to cluster version file\n"
          "  -d, --stor-dir PATH              set path to storage directory\n"
          "  -N, --new-storage                create new persistent storage\n"
          "  -D, --daemon                     run as a daemon\n"
          "  -F, --fs-id ID                   file system ID\n"
          "  -H, --host-id ID                 local host ID\n"
          "  -L, --listen ADDR:PORT           listen address\n"
          "  -s, --share-name NAME            share name\n"
          "  -h, --help                       print this message\n",
          kProg);
  // Returning 1 lets the parser write `return usage(...)` for every refusal and for --help alike.
  return 1;
}

}  // namespace

int ls_cli_parse_args(int argc, char **argv, ls_cli_opts *o) {
  *o = ls_cli_opts{};
  opterr = 0;  // the messages are ours
  optind = 0;  // a full rescan (glibc), also when parsed before
  int c;
  while ((c = getopt_long(argc, argv, kShortOpts, kLongOpts, nullptr)) != -1) {
    switch (c) {
      case 'c': o->config = optarg; break;
      case 'C': o->cluster = optarg; break;
      case 'r': o->cluster_version_file = optarg; break;
      case 'd': o->stor_dir = optarg; break;
      case 'D': o->daemon = true; break;
      case 's': o->share_name = optarg; break;
      case 'F':
        // The id forms accepted are those of qov_parse_host_id; a refusal returns at once, leaving
        // *o partly filled.
        if (qov_parse_host_id(optarg, &o->fs_id) < 0) return usage("Invalid file system ID");
        break;
      case 'H':
        if (qov_parse_host_id(optarg, &o->host_id) < 0) return usage("Invalid local host ID");
        break;
      case 'L':
        if (qov_parse_netaddr(optarg, 16740, &o->listen) < 0) return usage("Invalid listen address");
        // listen_set records that -L was given, because any address, port 0 included, is one the
        // command line may set; the merge copies `listen` only when this is set.
        o->listen_set = true;
        break;
      case 'h': return usage();
      default:
        // For a short option optopt holds the letter. glibc also sets it to the letter when a long
        // option lacks its argument (--cluster gives 'C'). An unknown long option leaves it 0, so
        // the message quotes the word from argv instead.
        if (optopt && strchr(kNeedsArg, optopt)) {
          char opt[2] = {char(optopt), 0};
          return usage("option requires an argument -- '%s'", opt);
        }
        if (optopt) {
          char opt[2] = {char(optopt), 0};
          return usage("invalid option -- '%s'", opt);
        }
        return usage("unrecognized option '%s'", argv[optind - 1]);
    }
  }
  // getopt_long moves operands to the end, so anything left at optind is no option, and the parse
  // refuses it.
  if (optind < argc) return usage("unexpected argument '%s'", argv[optind]);
  return 0;
}

void ls_config_merge_defaults(ls_config *cfg) {
  *cfg = ls_config{};
  // The defaults start from a value-initialised struct, so strings stay empty and ids stay 0 until
  // the file or the command line sets them. Validation later refuses the required ones still left
  // that way.
  qov_parse_netaddr("127.0.0.1:16740", 0, &cfg->listen);
  cfg->granting_interval_ms = 5000;
  cfg->granting_retry_count = 3;
  cfg->chkpt_modified_blocks_threshold = 4000;
  cfg->chkpt_timeout_ms = 10000;
  cfg->log_level = QOV_LOG_INFO;
  cfg->log_prefix = "ls";
  cfg->log_rotate_num = 3;
  // 10485760 is 10 x 1024 x 1024, ten MiB per rotated log.
  cfg->log_rotate_size = 10485760;
  cfg->rpc_memory_limit_mb = 1000;
  cfg->rpc_memory_pressure_mb = 900;
}

namespace {

// A getter's result: true to go on (read, or absent: the value stays),
// false for a value of the wrong form (logged).
bool key_ok(const char *key, int rc) {
  // An absent key leaves the field at its default. Any other nonzero result is logged with its
  // code negated and stops the merge.
  if (rc == 0 || rc == QOV_CONFIG_ENOKEY) return true;
  qov_log(QOV_LOG_ERROR, "Failed to read %s from configuration file: %d", key, -rc);
  return false;
}

bool get_string(const qov_config *c, const char *key, std::string *out) {
  const char *v = nullptr;
  int rc = qov_config_get_str(c, key, &v);
  // The string is copied only on success, so *out keeps its default for an absent key and nothing
  // points into the configuration once it is destroyed.
  if (rc == 0) *out = v;
  return key_ok(key, rc);
}

int merge_keys(const qov_config *c, ls_config *cfg) {
  std::string rotate;
  // Keys are read in groups joined by ||, so the first bad value stops the merge and the keys
  // after it are not read.
  if (!key_ok("ls.log_level", qov_config_get_u8(c, "ls.log_level", &cfg->log_level)) ||
      !get_string(c, "ls.log_compression", &cfg->log_compression) || !get_string(c, "ls.log_rotate", &rotate))
    return -EINVAL;
  // "COUNTxSIZE" is parsed only when present; "5x20M" gives 5 files of 20 << 20 bytes.
  if (!rotate.empty() && parse_logrotate_diskspace(rotate.c_str(), &cfg->log_rotate_num, &cfg->log_rotate_size) < 0) {
    qov_log(QOV_LOG_ERROR, "Failed to parse logrotate disk space");
    return -EINVAL;
  }
  if (!key_ok("ls.listen_address", qov_config_get_netaddr(c, "ls.listen_address", &cfg->listen)) ||
      !get_string(c, "ls.cluster_name", &cfg->cluster_name) ||
      !key_ok("ls.local_host_id", qov_config_get_u64(c, "ls.local_host_id", &cfg->local_host_id)))
    return -EINVAL;
  // A missing id is then caught by validation as "File system id is not set".
  key_ok("ls.fs_id", qov_config_get_u64(c, "ls.fs_id", &cfg->fs_id));  // only logged: -F may give it
  if (!key_ok("ls.lock_granting.retry_count",
              qov_config_get_u8(c, "ls.lock_granting.retry_count", &cfg->granting_retry_count)) ||
      !key_ok("ls.lock_granting.retry_interval",
              qov_config_get_u32(c, "ls.lock_granting.retry_interval", &cfg->granting_interval_ms)) ||
      !key_ok("rpc_memory.pressure", qov_config_get_u32(c, "rpc_memory.pressure", &cfg->rpc_memory_pressure_mb)) ||
      !key_ok("rpc_memory.limit", qov_config_get_u32(c, "rpc_memory.limit", &cfg->rpc_memory_limit_mb)) ||
      !key_ok("ls.bt_stor.chkpt_modified_blocks_threshold",
              qov_config_get_u32(c, "ls.bt_stor.chkpt_modified_blocks_threshold",
                                 &cfg->chkpt_modified_blocks_threshold)) ||
      !key_ok("ls.bt_stor.chkpt_timeout_ms",
              qov_config_get_u64(c, "ls.bt_stor.chkpt_timeout_ms", &cfg->chkpt_timeout_ms)))
    return -EINVAL;
  return 0;
}

}  // namespace

int ls_config_merge_config_file(ls_config *cfg, const char *path) {
  bool named = path != nullptr;
  if (!named) path = LS_CONFIG_FILE;
  qov_config *c = qov_config_create();
  int rc = qov_config_merge_file(c, path);
  // Only the default file may be missing. A named file that does not exist, like any other read
  // error, is logged with its code and turned into -EINVAL.
  if (rc == -ENOENT && !named) {
    rc = 0;  // no file: the defaults and the command line
  } else if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to read configuration file %s: %d (%s)", path, -rc, strerror(-rc));
    rc = -EINVAL;
  } else {
    rc = merge_keys(c, cfg);
  }
  // The configuration is destroyed on every path, after its values have been copied out.
  qov_config_destroy(c);
  return rc;
}

void ls_config_merge_cli_args(ls_config *cfg, const ls_cli_opts *o) {
  // Only options the command line gave replace a setting. A null option or an id of 0 keeps the
  // file's or the default value, so -H 0 keeps 0xa1 from the file.
  if (o->cluster) cfg->cluster_name = o->cluster;
  if (o->cluster_version_file) cfg->cluster_version_file = o->cluster_version_file;
  if (o->stor_dir) cfg->stor_dir = o->stor_dir;
  if (o->share_name) cfg->share_name = o->share_name;
  if (o->host_id) cfg->local_host_id = o->host_id;
  if (o->fs_id) cfg->fs_id = o->fs_id;
  if (o->listen_set) cfg->listen = o->listen;
  // The prefix is computed after the share name is merged: share "share9" gives "ls-share9", no
  // share gives "ls".
  cfg->log_prefix = cfg->share_name.empty() ? "ls" : "ls-" + cfg->share_name;
}

int ls_config_validate(const ls_config *cfg) {
  const char *fail = nullptr;
  // The log level is checked on its own, before the other rules.
  if (cfg->log_level > 9) {
    qov_log(QOV_LOG_ERROR, "Invalid log level value %u", cfg->log_level);
    return -1;
  }
  // The else-if chain reports only the first rule that fails, in this order. A configuration with
  // neither host id nor cluster name logs "Local host id is not set".
  if (cfg->granting_interval_ms == 0)
    fail = "Lock granting interval cannot be 0";
  else if (cfg->local_host_id == 0)
    fail = "Local host id is not set";
  else if (cfg->cluster_name.empty())
    fail = "Cluster name is not set";
  else if (cfg->cluster_version_file.empty())
    fail = "Path to cluster version file is not configured";
  else if (cfg->fs_id == 0)
    fail = "File system id is not set";
  else if (cfg->stor_dir.empty())
    fail = "Storage directory is not set";
  if (fail) {
    qov_log(QOV_LOG_ERROR, "%s", fail);
    return -1;
  }
  // The checkpoint timeout is checked only once all the required settings pass.
  if (cfg->chkpt_timeout_ms < LS_CHKPT_TIMEOUT_MIN_MS) {
    qov_log(QOV_LOG_ERROR, "chkpt timeout can't be less than %u", LS_CHKPT_TIMEOUT_MIN_MS);
    return -1;
  }
  return 0;
}

void ls_config_trace(const ls_config *cfg, int level) {
  char listen[QOV_NETADDR_STRLEN];
  qov_format_netaddr(&cfg->listen, listen, sizeof listen);
  qov_log(level, "TUVO LS configuration:");
  qov_log(level, "    Cluster name: %s", cfg->cluster_name.c_str());
  if (!cfg->share_name.empty()) qov_log(level, "    Share name: %s", cfg->share_name.c_str());
  qov_log(level, "    File system ID: %lx", (unsigned long)cfg->fs_id);
  qov_log(level, "    Local host ID: %lx", (unsigned long)cfg->local_host_id);
  qov_log(level, "    QOV RPC listen address: %s", listen);
  qov_log(level, "    Log level: %u", cfg->log_level);
  qov_log(level, "    Log rotate num: %lu", (unsigned long)cfg->log_rotate_num);
  qov_log(level, "    Log rotate size: %llu", (unsigned long long)cfg->log_rotate_size);
  qov_log(level, "    Lock granting interval: %u", cfg->granting_interval_ms);
  qov_log(level, "    Lock granting retry count: %u", cfg->granting_retry_count);
  qov_log(level, "    Checkpoint modified blocks threshold: %u", cfg->chkpt_modified_blocks_threshold);
  qov_log(level, "    Checkpoint timeout: %lu", (unsigned long)cfg->chkpt_timeout_ms);
}

std::string ls_config_run_instance(const ls_config *cfg) {
  if (!cfg->share_name.empty()) return cfg->share_name;
  // 17 bytes hold 16 hex digits and the terminator. %016lx pads with zeros, so fs id 0x77 gives
  // "0000000000000077".
  char buf[17];
  snprintf(buf, sizeof buf, "%016lx", (unsigned long)cfg->fs_id);
  return buf;
}
