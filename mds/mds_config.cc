// Configuration of tarsel-tuvo-mds (see mds_config.h).
#include "mds/mds_config.h"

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

// Prints the message and the usage text and returns 255, the same value mds_parse_cli_args returns
// for an unknown option or a stray argument, so every bad command line ends with one exit value.
int bad_value(const char *message) {
  fprintf(stderr, "ERROR: %s\n\n", message);
  mds_usage();
  return 255;
}

// One file's keys, each failure logged with the key and the file.
class key_reader {
 public:
  key_reader(const qov_config *c, const char *path) : c_(c), path_(path) {}

  // The getter's result of one key: 0 or a missing key go on.
  int result(int rc, const char *key) const { return tuvo_config_key_result(rc, key, path_); }
  // Only a presence test: the text is thrown away. The numeric readers pass a missing key on as
  // success, so this is how absence is told apart from a value.
  bool has(const char *key) const {
    const char *t = nullptr;
    return qov_config_get_str(c_, key, &t) == 0;
  }
  // The numeric getter's code goes through result, so the key and the file are logged with any
  // failure.
  int u32(const char *key, uint32_t *v) const { return result(qov_config_get_u32(c_, key, v), key); }
  int u64(const char *key, uint64_t *v) const { return result(qov_config_get_u64(c_, key, v), key); }
  // An unsigned value that must not be 0 (a pool or a worker count).
  int positive(const char *key, uint32_t *v) const {
    // Reads into a local, so neither a failed read nor a 0 ever overwrites *v. A 0 becomes
    // -EINVAL, which result then reports with the key and the path.
    uint32_t x = 0;
    int rc = qov_config_get_u32(c_, key, &x);
    if (rc == 0 && x == 0) rc = -EINVAL;
    if (rc == 0) *v = x;
    return result(rc, key);
  }
  // *v is assigned only on success, so a missing key keeps whatever the field held before, such as
  // a default from mds_config_merge_defaults.
  int text(const char *key, std::string *v) const {
    const char *t = nullptr;
    int rc = qov_config_get_str(c_, key, &t);
    if (rc == 0) *v = t;
    return result(rc, key);
  }
  // A key that must be there.
  int required(int rc, const char *key) const {
    // Wraps a read that already returned 0 for a missing key, and tests presence again. For
    // example, with fs_id absent, u64 gives 0, has is false, and result gets -EINVAL.
    if (rc == 0 && !has(key)) return result(-EINVAL, key);
    return rc;
  }
  int tunables(mds_volume_tunables *t) const;

 private:
  const qov_config *c_;
  const char *path_;
};

int key_reader::tunables(mds_volume_tunables *t) const {
  // Reads stop at the first failure. A key absent from the file leaves its field as *t held it:
  // the daemon's defaults, or, for a volume, the daemon's values copied in first.
  int rc = u32("cache_max_entries", &t->cache_max_entries);
  if (rc == 0) rc = u32("cache_max_size_mb", &t->cache_max_size_mb);
  // Both keys fill the same field. create_ahead_file_pool_size wins, and create_ahead_pool_size is
  // read only when it is absent.
  if (rc == 0)
    rc = has("create_ahead_file_pool_size") ? positive("create_ahead_file_pool_size", &t->create_ahead_file_pool_size)
                                            : positive("create_ahead_pool_size", &t->create_ahead_file_pool_size);
  if (rc == 0) rc = positive("create_ahead_dir_pool_size", &t->create_ahead_dir_pool_size);
  return rc;
}

// The journal keys, read after the others of the daemon file.
int read_journal_keys(const key_reader &r, const qov_config *c, mds_volume_tunables *t) {
  const char *text = nullptr;
  int rc = qov_config_get_str(c, "journal_size", &text);
  if (rc == 0) rc = tuvo_parse_journal_size(text, &t->journal_size);
  // Called whatever rc is, so a missing key and a parse failure both pass through result under the
  // name journal_size.
  rc = r.result(rc, "journal_size");
  if (rc == 0) rc = r.u32("journal_checkpoint_interval_ms", &t->journal_checkpoint_interval_ms);
  if (rc == 0) {
    // A separate code keeps the earlier rc out of this read; only result's verdict on this key
    // decides rc.
    int g = qov_config_get_str(c, "journal_error_mode", &text);
    if (g == 0) g = tuvo_parse_journal_error_mode(text, &t->journal_error_mode);
    rc = r.result(g, "journal_error_mode");
  }
  return rc;
}

// Keys are read in this order, and the first failure ends the reading. Fields read before it stay
// written, so cfg can be partly updated when this fails.
int merge_keys(mds_config *cfg, const qov_config *c, const char *path) {
  key_reader r(c, path);
  // A listen address from the file is replaced later by one from the command line when -L was
  // given.
  int rc = r.result(qov_config_get_netaddr(c, "listen_address", &cfg->listen), "listen_address");
  if (rc == 0) rc = r.u32("log_level", &cfg->log_level);
  if (rc == 0) {
    const char *t = nullptr;
    int g = qov_config_get_str(c, "log_rotate", &t);
    if (g == 0) g = parse_logrotate_diskspace(t, &cfg->log_rotate.count, &cfg->log_rotate.size);
    rc = r.result(g, "log_rotate");
  }
  if (rc == 0) rc = r.text("log_compression", &cfg->log_compression);
  if (rc == 0) rc = r.u32("rpc_memory_limit_mb", &cfg->rpc_memory_limit_mb);
  if (rc == 0) rc = r.u32("rpc_memory_pressure_mb", &cfg->rpc_memory_pressure_mb);
  if (rc == 0) rc = r.tunables(&cfg->vol);
  if (rc == 0) rc = r.positive("create_ahead_workers", &cfg->create_ahead_workers);
  if (rc == 0) rc = read_journal_keys(r, c, &cfg->vol);
  return rc;
}

}  // namespace

const char *mds_journal_error_mode_name(uint32_t mode) {
  return tuvo_journal_error_mode_name(mode);
}

void mds_usage(void) {
  fprintf(stderr,
          "Usage:\n"
          "  tarsel-tuvo-mds [OPTIONS]\n"
          "Options:\n"
          "  -c, --config PATH               path to configuration file\n"
          "  -C, --cluster CLUSTER           cluster name\n"
          "  -D, --daemon                    run as a daemon\n"
          "  -H, --host-id HOSTID            local host ID\n"
          "  -L, --listen ADDR:PORT          listen address\n"
          "  -V, --volume-config PATH        path to volume configuration file\n"
          "  -r, --cluster-version-file PATH path to cluster version file\n"
          "  -h, --help                      print this message\n");
}

int mds_parse_cli_args(int argc, char **argv, mds_cli_args *cli) {
  static const option opts[] = {
      {"config", required_argument, nullptr, 'c'},
      {"cluster", required_argument, nullptr, 'C'},
      {"daemon", no_argument, nullptr, 'D'},
      {"host-id", required_argument, nullptr, 'H'},
      {"listen", required_argument, nullptr, 'L'},
      {"volume-config", required_argument, nullptr, 'V'},
      {"cluster-version-file", required_argument, nullptr, 'r'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // an unknown option gets the usage text only
  optind = 0;  // glibc: start afresh (tests parse more than once)
  int c;
  // 'h' has no case of its own: it reaches the default case, which prints the usage and returns
  // 255.
  while ((c = getopt_long(argc, argv, "c:C:DH:hL:V:r:", opts, nullptr)) != -1) {
    switch (c) {
      case 'c':
        cli->config_path = optarg;
        break;
      case 'C':
        cli->cluster_name = optarg;
        break;
      case 'D':
        cli->daemon = true;
        break;
      case 'H':
        // Returns before has_host_id is set, so a bad ID is never marked as given.
        if (qov_parse_host_id(optarg, &cli->host_id) < 0) return bad_value("Invalid local host ID");
        cli->has_host_id = true;
        break;
      case 'L':
        if (qov_parse_netaddr(optarg, MDS_DEFAULT_PORT, &cli->listen) < 0) return bad_value("Invalid listen address");
        cli->has_listen = true;
        break;
      case 'V':
        cli->volume_config_path = optarg;
        break;
      case 'r':
        cli->cluster_version_path = optarg;
        break;
      default:
        mds_usage();
        return 255;
    }
  }
  // Positional arguments are not accepted: any argument left after the options fails the parse.
  if (optind != argc) {
    mds_usage();
    return 255;
  }
  return 0;
}

// Value-initialises every field, clearing the strings and zeroing local_host_id, which
// mds_config_validate treats as unset.
void mds_config_init(mds_config *cfg) { *cfg = mds_config{}; }

// With these defaults the cache limit comes from the size alone: 256 MiB / 296 bytes is 906,876
// objects, since cache_max_entries 0 sets no limit.
void mds_config_merge_defaults(mds_config *cfg) {
  cfg->listen.ip = htonl(INADDR_ANY);
  cfg->listen.port = MDS_DEFAULT_PORT;
  cfg->log_level = QOV_LOG_INFO;
  cfg->log_compression.clear();
  cfg->log_rotate.count = 3;
  // Rotation keeps 3 files of 10 MiB (10 << 20 bytes).
  cfg->log_rotate.size = 10ull << 20;
  cfg->ds_conns_per_host = 1;
  cfg->aux_threads = 8;
  cfg->rpc_memory_limit_mb = 1000;
  cfg->rpc_memory_pressure_mb = 900;
  cfg->vol.cache_max_entries = 0;
  cfg->vol.cache_max_size_mb = 256;
  cfg->vol.create_ahead_file_pool_size = 1024;
  cfg->vol.create_ahead_dir_pool_size = 1024;
  cfg->create_ahead_workers = 8;
  // The journal is 16 MiB (16 << 20 bytes).
  cfg->vol.journal_size = 16ull << 20;
  cfg->vol.journal_checkpoint_interval_ms = 10000;
  cfg->vol.journal_error_mode = MDS_JOURNAL_ERROR_READ_ONLY;
}

void mds_config_merge_cli_args(mds_config *cfg, const mds_cli_args *cli) {
  // An empty string means the option was not given. The host ID and the address use the has_ flags
  // instead, since any value of theirs could be real.
  if (!cli->config_path.empty()) cfg->config_path = cli->config_path;
  if (!cli->cluster_name.empty()) cfg->cluster_name = cli->cluster_name;
  if (!cli->cluster_version_path.empty()) cfg->cluster_version_path = cli->cluster_version_path;
  if (!cli->volume_config_path.empty()) cfg->volume_config_path = cli->volume_config_path;
  if (cli->has_host_id) cfg->local_host_id = cli->host_id;
  if (cli->has_listen) cfg->listen = cli->listen;
}

int mds_config_merge_config_file(mds_config *cfg, const char *path) {
  // The parsed file is owned here and is released by qov_config_destroy when the function returns.
  tuvo_config_ptr c(nullptr, qov_config_destroy);
  int rc = tuvo_config_read_file(path, &c);
  return rc < 0 ? rc : merge_keys(cfg, c.get(), path);
}

// Checks run in this order, and only the first missing setting is logged.
int mds_config_validate(const mds_config *cfg) {
  const char *err = nullptr;
  if (cfg->cluster_name.empty())
    err = "Cluster name is not configured";
  else if (cfg->cluster_version_path.empty())
    err = "Path to cluster version file is not configured";
  else if (cfg->local_host_id == 0)
    err = "Local host ID is not configured";
  else if (cfg->volume_config_path.empty())
    err = "Volume configuration path is not configured";
  if (!err) return 0;
  qov_log(QOV_LOG_ERROR, "%s", err);
  return -EINVAL;
}

void mds_config_trace(const mds_config *cfg, int level) {
  char listen[QOV_NETADDR_STRLEN];
  // On a formatting failure "?" stands in, so the listen line is still logged.
  if (qov_format_netaddr(&cfg->listen, listen, sizeof listen) < 0) snprintf(listen, sizeof listen, "?");
  qov_log(level, "Configuration:");
  qov_log(level, "  listen_address: %s", listen);
  qov_log(level, "  cluster_name: %s", cfg->cluster_name.c_str());
  qov_log(level, "  local_host_id: %" PRIx64, cfg->local_host_id);
  qov_log(level, "  log_level: %u", cfg->log_level);
  qov_log(level, "  log_rotate: %" PRIu64 "x%" PRIu64, cfg->log_rotate.count, cfg->log_rotate.size);
  qov_log(level, "  create_ahead_file_pool_size: %u", cfg->vol.create_ahead_file_pool_size);
  qov_log(level, "  create_ahead_dir_pool_size: %u", cfg->vol.create_ahead_dir_pool_size);
  qov_log(level, "  create_ahead_workers: %u", cfg->create_ahead_workers);
  qov_log(level, "  journal_size: %" PRIu64, cfg->vol.journal_size);
  qov_log(level, "  journal_checkpoint_interval_ms: %u", cfg->vol.journal_checkpoint_interval_ms);
  qov_log(level, "  journal_error_mode: %s", mds_journal_error_mode_name(cfg->vol.journal_error_mode));
}

void mds_config_fini(mds_config *cfg) { *cfg = mds_config{}; }

// Merge order: defaults, the command line, the file, then the command line again. The last merge
// makes command-line values win over the file's.
int mds_config_load(mds_config *cfg, const mds_cli_args *cli) {
  mds_config_init(cfg);
  mds_config_merge_defaults(cfg);
  mds_config_merge_cli_args(cfg, cli);
  bool named = !cli->config_path.empty();
  int rc = mds_config_merge_config_file(cfg, named ? cli->config_path.c_str() : MDS_DEFAULT_CONFIG_PATH);
  if (rc == -ENOENT && !named) rc = 0;  // no file: the defaults
  if (rc < 0) return rc;
  mds_config_merge_cli_args(cfg, cli);
  return mds_config_validate(cfg);
}

// out starts from the daemon's tunables, so the volume file overrides them key by key and a key it
// lacks keeps the daemon's value.
int tuvo_volume_config_load(const char *path, tuvo_volume_config *out, const mds_config *daemon) {
  *out = tuvo_volume_config{};
  out->vol = daemon->vol;
  tuvo_config_ptr c(nullptr, qov_config_destroy);
  int rc = tuvo_config_read_file(path, &c);
  if (rc < 0) return rc;
  key_reader r(c.get(), path);
  rc = r.text("volume_name", &out->name);
  // fs_id, size and ds_vdisk_list_path must be present. The other keys may be missing and keep
  // their zero or empty values.
  if (rc == 0) rc = r.required(r.u64("fs_id", &out->fs_id), "fs_id");
  // A volume of 0 bytes has no block to hand out: its usage limits divide
  // by nothing.
  if (rc == 0) rc = r.required(r.u64("size", &out->size), "size");
  if (rc == 0 && out->size == 0) rc = r.result(-EINVAL, "size");
  if (rc == 0) rc = r.u64("mds_vdisk_id", &out->mds_vdisk_id);
  if (rc == 0) rc = r.text("mds_journal_path", &out->journal_path);
  std::string list_path;
  if (rc == 0) rc = r.required(r.text("ds_vdisk_list_path", &list_path), "ds_vdisk_list_path");
  if (rc == 0) {
    uint32_t ci = 0;
    // Any nonzero value turns case-insensitivity on.
    rc = r.u32("case_insensitive", &ci);
    out->case_insensitive = ci != 0;
  }
  if (rc == 0) rc = r.tunables(&out->vol);
  if (rc == 0) rc = read_journal_keys(r, c.get(), &out->vol);
  if (rc < 0) return rc;
  // The vDisk list is loaded only after every key has been read. On failure the fields read so far
  // stay in out, and the negative code is returned after being logged with its errno text.
  rc = tuvo_vdisk_list_load(list_path.c_str(), &out->vdisks);
  if (rc < 0)
    qov_log(QOV_LOG_ERROR, "Failed to load DS vDisk list from %s: %s (errno %d)", list_path.c_str(), strerror(-rc),
            -rc);
  return rc;
}
