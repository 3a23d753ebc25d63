// tuvo-ds-call: sends one data-server request and prints the reply as one
// JSON line (ds_call.h says how requests are written).
//
//   tuvo-ds-call [--addr A.B.C.D:PORT] [--host-id HEX] [--timeout MS]
//                [--key-file PATH] [--raw HEX] TYPE [FIELD=VALUE ...]
//
// --addr defaults to 127.0.0.1:30720, the data server of this host. The
// cluster key is the host's (/etc/tarsel/tuvo/cluster.key) unless
// --key-file names another. Exit status: 0 when a reply came (whatever
// its status), 1 for a transport failure, 2 for a bad command line.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"
#include "common/tuvo_utils.h"
#include "devcluster/ds_call/ds_call.h"
#include "qov_auth/auth.h"
#include "qov_io/process.h"

namespace {

void usage() {
  fprintf(stderr,
          "Usage: tuvo-ds-call [--addr A.B.C.D:PORT] [--host-id HEX] [--timeout MS] [--key-file PATH]\n"
          "                    [--raw HEX] TYPE [FIELD=VALUE ...]\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::string addr = "127.0.0.1:30720", raw;
  uint64_t host_id = 1;
  uint32_t timeout_ms = 30000;
  static const option opts[] = {
      {"addr", required_argument, nullptr, 'a'},    {"host-id", required_argument, nullptr, 'H'},
      {"timeout", required_argument, nullptr, 't'}, {"key-file", required_argument, nullptr, 'k'},
      {"raw", required_argument, nullptr, 'r'},     {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "+", opts, nullptr)) != -1) {
    switch (c) {
      case 'a': addr = optarg; break;
      case 'H': host_id = strtoull(optarg, nullptr, 16); break;
      case 't': timeout_ms = uint32_t(strtoul(optarg, nullptr, 10)); break;
      case 'k': qov_auth_set_key_file(optarg); break;
      case 'r': raw = optarg; break;
      default: usage(); return 2;
    }
  }
  std::vector<std::string> args(argv + optind, argv + argc);
  std::vector<uint8_t> msg;
  std::string err;
  uint32_t type = 0;
  if (!raw.empty()) {
    msg.resize(raw.size() / 2);
    if (raw.size() % 2 || msg.size() < QOV_RPC_HDR_SIZE || tuvo_hex_to_bin(raw.c_str(), msg.data(), msg.size()) < 0) {
      fprintf(stderr, "tuvo-ds-call: --raw needs at least 24 bytes in hexadecimal\n");
      return 2;
    }
    uint32_t len = uint32_t(msg.size());
    memcpy(msg.data() + QOV_RPC_OFF_LENGTH, &len, 4);
  } else if (ds_call_build(args, &msg, &err) < 0) {
    fprintf(stderr, "tuvo-ds-call: %s\n", err.c_str());
    usage();
    return 2;
  }
  memcpy(&type, msg.data() + QOV_RPC_OFF_TYPE, 4);

  qov_process *p = nullptr;
  tuvo_conn_factory *factory = nullptr;
  int rc = qov_process_alloc_(&p);
  if (rc == 0) rc = qov_process_start(p, "ds-call-evloop");
  if (rc == 0) rc = tuvo_conn_factory_create(DS_CALL_DEFAULT_CLIENT, p, &factory);
  ds_call_outcome out;
  if (rc == 0) rc = ds_call_send(factory, addr.c_str(), host_id, msg, timeout_ms, &out);
  tuvo_conn_factory_destroy(factory);
  qov_process_free(p);
  if (rc < 0) {
    fprintf(stderr, "tuvo-ds-call: %s (errno %d)\n", strerror(-rc), -rc);
    return rc == -EINVAL ? 2 : 1;
  }
  printf("%s\n", ds_call_outcome_json(type, out).c_str());
  return out.error ? 1 : 0;
}
