// The configuration reader of the service daemons (qov_io/config.h): the
// bytes as a configuration file, merged as the data server and the lock
// server merge theirs (their defaults, the file, validation), and read with
// every getter; the same bytes as the size and rotation texts the settings
// take.
//
// Checks: a merge gives 0 or a clear error, never a crash; a file the
// reader took merges again to the same settings; a size that parses prints
// back (in bytes) to the same size.
//
// Links: tuvo_common qov_io qov_rpc
// Also compiles: ds/ds_config.cc ls/ls_config.cc
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>

#include "ds/ds_config.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"
#include "ls/ls_config.h"
#include "qov_io/config.h"
#include "qov_io/log.h"

namespace {

// Keys the daemons read, and some any file may hold.
const char *const kKeys[] = {"listen_address", "log_level", "journal_size", "log_rotate", "ls.listen_address",
                             "ls.local_host_id", "ls.fs_id", "rpc_memory.limit", "kv_address", "a", ""};

std::string path() { return fuzz_scratch_dir() + "/fuzz.config"; }

// Every getter on every key: the values as one text, for comparing merges.
std::string read_all(const qov_config *cfg) {
  std::string out;
  for (const char *k : kKeys) {
    const char *s = nullptr;
    uint8_t u8 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    qov_netaddr a{};
    char line[256];
    int r1 = qov_config_get_str(cfg, k, &s), r2 = qov_config_get_u8(cfg, k, &u8);
    int r3 = qov_config_get_u32(cfg, k, &u32), r4 = qov_config_get_u64(cfg, k, &u64);
    int r5 = qov_config_get_netaddr(cfg, k, &a);
    snprintf(line, sizeof line, "%s %d %d %u %d %u %d %" PRIu64 " %d %u:%u\n", k, r1, r2, u8, r3, u32, r4, u64, r5,
             a.ip, a.port);
    out += line;
    if (r1 == 0) out += std::string(s) + "\n";
  }
  return out;
}

void check_sizes(const std::string &text) {
  uint64_t bytes = 0, count = 0;
  int rc = parse_diskspace(text.c_str(), &bytes);
  FUZZ_CHECK(rc == 0 || rc == -EINVAL, "parse_diskspace returned %d", rc);
  if (rc == 0) {
    uint64_t again = 0;
    FUZZ_CHECK(parse_diskspace(std::to_string(bytes).c_str(), &again) == 0 && again == bytes,
               "%" PRIu64 " bytes do not read back", bytes);
  }
  rc = parse_logrotate_diskspace(text.c_str(), &count, &bytes);
  FUZZ_CHECK(rc == 0 || rc == -EINVAL, "parse_logrotate_diskspace returned %d", rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (fuzz_write_file(path(), bytes) < 0) fuzz_fail("cannot write %s", path().c_str());

  qov_config *cfg = qov_config_create();
  int rc = qov_config_merge_file(cfg, path().c_str());
  FUZZ_CHECK(rc == 0 || rc == -EINVAL, "merge returned %d", rc);
  std::string first = read_all(cfg);
  if (rc == 0) {
    FUZZ_CHECK(qov_config_merge_file(cfg, path().c_str()) == 0, "a file merged once is refused the second time");
    FUZZ_CHECK(read_all(cfg) == first, "merging a file again changes the settings");
  } else {
    FUZZ_CHECK(first == [] {
      qov_config *empty = qov_config_create();
      std::string s = read_all(empty);
      qov_config_destroy(empty);
      return s;
    }(), "a refused file left settings behind");
  }
  qov_config_destroy(cfg);

  ds_config dc;
  ds_config_init(&dc);
  ds_config_merge_defaults(&dc);
  if (ds_config_merge_config_file(&dc, path().c_str()) == 0) {
    (void)ds_config_validate(&dc);
    ds_config_trace(&dc, QOV_LOG_DEBUG);
  }
  ds_config_fini(&dc);

  ls_config lc;
  ls_config_merge_defaults(&lc);
  if (ls_config_merge_config_file(&lc, path().c_str()) == 0) {
    (void)ls_config_validate(&lc);
    ls_config_trace(&lc, QOV_LOG_DEBUG);
    (void)ls_config_run_instance(&lc);
  }

  check_sizes(bytes.substr(0, bytes.find('\0')));
  return 0;
}

// Files as the start programs write them, and the value forms.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  out->push_back({"ds", "# data server\nlisten_address = 0.0.0.0:30720\nlog_level = 4\nlog_rotate = 3x10M\n"
                        "journal_size = 1MiB\njournal_error_mode = read-only\ndirect_io = 0\n"
                        "cache_fd_limit_percent_soft = 80\n"});
  out->push_back({"ls", "ls.cluster_name = devc\nls.local_host_id = 0x51\nls.fs_id = 00000000000000ab\n"
                        "ls.listen_address = 127.0.0.1\nls.bt_stor.chkpt_timeout_ms = 3000\n"
                        "rpc_memory.limit = 1000\nrpc_memory.pressure = 900\nls.log_rotate = 2 x 1 G\n"});
  out->push_back({"size", "10 MiB"});
  out->push_back({"rotate", "3x10M"});
}
