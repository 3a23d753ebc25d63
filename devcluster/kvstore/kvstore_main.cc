// tuvo-kvstore: the stand-in key-value service of the one-machine cluster.
//
//   tuvo-kvstore --cluster NAME [--listen A.B.C.D:PORT] [--data FILE]
//                [--key-file FILE] [--host-id HEX] [--control-stdin]
//                [--log-level N] [--help]
//
// Values follow the clients' rules: a cluster name is [A-Za-z0-9_-]+, a
// host id 1 to 16 hexadecimal digits (not 0). A bad value names itself and
// exits with 255; a start that fails (key file, data files, address) says
// why and exits with 1.
//
// Prints "listening A.B.C.D:PORT" on standard output once it accepts
// connections. With --control-stdin it reads test controls (kv_server.h)
// from standard input, one a line, answers each on standard output, and
// stops at the end of the input, so that a test that dies takes it along.
// SIGINT and SIGTERM stop it.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "devcluster/kvstore/kv_server.h"
#include "devcluster/standin_main.h"
#include "qov_auth/auth.h"
#include "qov_client/mds_client.h"
#include "qov_io/hostid.h"
#include "qov_io/log.h"

namespace {

const char kSynopsis[] =
    "Usage: tuvo-kvstore --cluster NAME [--listen A.B.C.D:PORT] [--data FILE]\n"
    "                    [--key-file FILE] [--host-id HEX] [--control-stdin] [--log-level N]\n";
const char kOptions[] =
    "\n"
    "  --cluster NAME        cluster name ([A-Za-z0-9_-]+), the authentication domain\n"
    "  --listen A.B.C.D:PORT address to serve on (default 127.0.0.1:0, any free port)\n"
    "  --data FILE           keep the store in FILE and FILE.log.N (default: memory only)\n"
    "  --key-file FILE       cluster key file (default $TUVO_CLUSTER_KEY_FILE or\n"
    "                        /etc/tarsel/tuvo/cluster.key)\n"
    "  --host-id HEX         host id of the member record (default /etc/tarsel/host_id, else 1)\n"
    "  --control-stdin       read test controls from standard input, stop at its end\n"
    "  --log-level N         0 errors ... 8 traces (default 2)\n"
    "  --help                print this text\n";

// A bad command line: says what, then the synopsis; exit status 255.
int usage_error(const std::string &what) {
  if (!what.empty()) fprintf(stderr, "tuvo-kvstore: %s\n", what.c_str());
  fprintf(stderr, "%sTry 'tuvo-kvstore --help' for the options.\n", kSynopsis);
  return 255;
}

}  // namespace

int main(int argc, char **argv) {
  kv_server_config cfg;
  bool control = false;
  std::string listen = "127.0.0.1:0";
  uint64_t host_id = 0;
  static const option opts[] = {
      {"cluster", required_argument, nullptr, 'c'}, {"listen", required_argument, nullptr, 'l'},
      {"data", required_argument, nullptr, 'd'},    {"key-file", required_argument, nullptr, 'k'},
      {"host-id", required_argument, nullptr, 'H'}, {"control-stdin", no_argument, nullptr, 's'},
      {"log-level", required_argument, nullptr, 'v'}, {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    switch (c) {
      case 'c': cfg.cluster = optarg; break;
      case 'l': listen = optarg; break;
      case 'd': cfg.data_path = optarg; break;
      case 'k': qov_auth_set_key_file(optarg); break;
      case 'H':
        if (qov_parse_host_id(optarg, &host_id) < 0 || host_id == 0)
          return usage_error(std::string("invalid --host-id (1 to 16 hexadecimal digits, not 0): ") + optarg);
        break;
      case 's': control = true; break;
      case 'v': qov_set_log_level(atoi(optarg)); break;
      case 'h': printf("%s%s", kSynopsis, kOptions); return 0;
      default: return usage_error("");  // getopt named the option
    }
  }
  if (optind != argc) return usage_error(std::string("unexpected argument: ") + argv[optind]);
  if (cfg.cluster.empty()) return usage_error("--cluster is required");
  if (!mds_client_cluster_name_ok(cfg.cluster.c_str()))
    return usage_error("invalid --cluster (letters, digits, '_' and '-'): " + cfg.cluster);
  if (qov_parse_netaddr(listen.c_str(), 0, &cfg.listen) < 0)
    return usage_error("invalid --listen (A.B.C.D:PORT): " + listen);
  if (host_id == 0 && qov_load_host_id("/etc/tarsel/host_id", &host_id) < 0) host_id = 1;  // the seed only
  char hex[17];
  snprintf(hex, sizeof(hex), "%016lx", (unsigned long)host_id);
  cfg.host_id_hex = hex;

  standin_daemon d;
  if (d.start("kvstore-evloop", "tuvo-kvstore") < 0) return 1;
  kv_server *srv = nullptr;  // loop context only
  int rc = 0;
  d.in_loop([&] {
    rc = kv_server_create(d.loop(), cfg, &srv);
    if (rc == 0) {
      char at[QOV_NETADDR_STRLEN];
      qov_netaddr a = kv_server_addr(srv);
      qov_format_netaddr(&a, at, sizeof(at));
      printf("listening %s\n", at);
      fflush(stdout);
    }
  });
  if (rc < 0) {
    fprintf(stderr, "tuvo-kvstore: cannot start: %s (errno %d)\n", strerror(-rc), -rc);
    return 1;
  }
  d.run(control, [&](const std::string &line) { return kv_server_control(srv, line); },
        [&] { kv_server_destroy(srv); });
  return 0;
}
