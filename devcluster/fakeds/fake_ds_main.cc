// tuvo-fake-ds: the stand-in data server (fake_ds.h) as a program, for
// tests that run metadata servers as processes.
//
//   tuvo-fake-ds --host-id HEX [--listen A.B.C.D:PORT] [--key-file FILE]
//                [--mount ID[,ID...]] [--max-wait MS] [--no-epoch-check]
//                [--control-stdin] [--log-level N]
//
// Prints "listening A.B.C.D:PORT" once it listens (default 127.0.0.1:30720,
// the data servers' port, on any loopback address of its network). With
// --control-stdin it reads the controls of fake_ds_control from standard
// input, one a line, answers each on standard output and stops at the end
// of its input; otherwise it stops on SIGINT or SIGTERM. TEST opcode 2
// ends it at once with status 1, as it ends a data server.
#include <arpa/inet.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "devcluster/fakeds/fake_ds.h"
#include "devcluster/standin_main.h"
#include "qov_auth/auth.h"
#include "qov_io/hostid.h"
#include "qov_io/log.h"

namespace {

const char kSynopsis[] =
    "Usage: tuvo-fake-ds --host-id HEX [--listen A.B.C.D:PORT] [--key-file FILE]\n"
    "                    [--mount ID[,ID...]] [--max-wait MS] [--no-epoch-check]\n"
    "                    [--control-stdin] [--log-level N]\n";
const char kOptions[] =
    "  --host-id HEX       the data server's host id (not 0)\n"
    "  --listen ADDR       where to listen (default 127.0.0.1:30720)\n"
    "  --key-file FILE     the cluster key (default /etc/tarsel/tuvo/cluster.key)\n"
    "  --mount IDS         vDisks mounted from the start (hexadecimal, comma-separated)\n"
    "  --max-wait MS       longest wait of a REPLICATE request for changes\n"
    "  --no-epoch-check    serve every client without registration\n"
    "  --control-stdin     read test controls from standard input, stop at its end\n";

int usage_error(const std::string &what) {
  if (!what.empty()) fprintf(stderr, "tuvo-fake-ds: %s\n", what.c_str());
  fprintf(stderr, "%sTry 'tuvo-fake-ds --help' for the options.\n", kSynopsis);
  return 255;
}

}  // namespace

int main(int argc, char **argv) {
  fake_ds_config cfg;
  cfg.exit_on_crash = true;
  cfg.host_id = 0;
  bool control = false;
  std::string listen = "127.0.0.1:30720", mounts;
  static const option opts[] = {
      {"host-id", required_argument, nullptr, 'H'}, {"listen", required_argument, nullptr, 'l'},
      {"key-file", required_argument, nullptr, 'k'}, {"mount", required_argument, nullptr, 'm'},
      {"max-wait", required_argument, nullptr, 'w'}, {"no-epoch-check", no_argument, nullptr, 'n'},
      {"control-stdin", no_argument, nullptr, 's'}, {"log-level", required_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    char *end = nullptr;
    switch (c) {
      case 'H':
        if (qov_parse_host_id(optarg, &cfg.host_id) < 0 || cfg.host_id == 0)
          return usage_error(std::string("invalid --host-id (1 to 16 hexadecimal digits, not 0): ") + optarg);
        break;
      case 'l': listen = optarg; break;
      case 'k': qov_auth_set_key_file(optarg); break;
      case 'm': mounts = optarg; break;
      case 'w':
        cfg.max_wait_ms = uint32_t(strtoul(optarg, &end, 10));
        if (!*optarg || *end) return usage_error(std::string("invalid --max-wait: ") + optarg);
        break;
      case 'n': cfg.check_epochs = false; break;
      case 's': control = true; break;
      case 'v': qov_set_log_level(atoi(optarg)); break;
      case 'h': printf("%s%s", kSynopsis, kOptions); return 0;
      default: return usage_error("");
    }
  }
  if (optind != argc) return usage_error(std::string("unexpected argument: ") + argv[optind]);
  if (cfg.host_id == 0) return usage_error("--host-id is required");
  if (qov_parse_netaddr(listen.c_str(), 0, &cfg.listen) < 0)
    return usage_error("invalid --listen (A.B.C.D:PORT): " + listen);
  std::string mount_cmd = "mount";
  for (size_t pos = 0; !mounts.empty() && pos <= mounts.size();) {
    size_t comma = mounts.find(',', pos);
    std::string id = mounts.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    uint64_t v;
    if (qov_parse_host_id(id.c_str(), &v) < 0) return usage_error("invalid vDisk id in --mount: " + id);
    mount_cmd += " " + id;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }

  standin_daemon d;
  if (d.start("fakeds-evloop", "tuvo-fake-ds") < 0) return 1;
  fake_ds *ds = nullptr;  // loop context only
  int rc = 0;
  d.in_loop([&] {
    rc = fake_ds_create(d.loop(), cfg, &ds);
    if (rc == 0 && !mounts.empty()) fake_ds_control(ds, mount_cmd);
    if (rc == 0) {
      char at[QOV_NETADDR_STRLEN];
      tuvo_rpc_addr a = fake_ds_addr(ds);
      qov_netaddr na = {htonl(a.ip), a.port};
      qov_format_netaddr(&na, at, sizeof(at));
      printf("listening %s\n", at);
      fflush(stdout);
    }
  });
  if (rc < 0) {
    fprintf(stderr, "tuvo-fake-ds: cannot start: %s (errno %d)\n", strerror(-rc), -rc);
    return 1;
  }
  d.run(control, [&](const std::string &line) { return fake_ds_control(ds, line); },
        [&] { fake_ds_destroy(ds); });
  return 0;
}
