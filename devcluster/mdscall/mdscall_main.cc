// tuvo-mds-call: sends one metadata-protocol request and prints what came
// back as one line of JSON (devcluster/mdscall/mdscall.h). A test tool,
// not installed.
//
//   tuvo-mds-call -s ADDR:PORT [-t MS] [-k KEYFILE] TYPE [FIELD=VALUE ...]
//   tuvo-mds-call -s ADDR:PORT [-t MS] [-k KEYFILE] raw hex=BYTES
//
// Exit status: 0 when a reply came, whatever its status; 1 when none came
// (the line says the engine's error); 2 for a bad command line.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/tuvo_mds_proto.h"
#include "devcluster/mdscall/mdscall.h"
#include "qov_auth/auth.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  tuvo-mds-call -s ADDR:PORT [-t MS] [-k KEYFILE] TYPE [FIELD=VALUE ...]\n"
    "  tuvo-mds-call -s ADDR:PORT [-t MS] [-k KEYFILE] raw hex=BYTES\n"
    "TYPE is a request label (noop, lookup, readdir, read_link, get_attr, set_attr, create,\n"
    "mkdir, link, symlink, rename, remove, get_fs_info, get_vdisk_map, report_vdisk,\n"
    "list_xattrs, get_xattr, set_xattr, rm_xattr, test, sync) or a type number.\n"
    "Fields: see devcluster/mdscall/mdscall.h. -t: reply timeout in ms (default 10000).\n";

int usage(const char *why) {
  if (why) fprintf(stderr, "ERROR: %s\n\n", why);
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  static const option kOpts[] = {{"server", required_argument, nullptr, 's'},
                                 {"timeout", required_argument, nullptr, 't'},
                                 {"key-file", required_argument, nullptr, 'k'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  qov_netaddr server{};
  bool have_server = false;
  unsigned long timeout = 10000;
  int c;
  // The leading "+" stops option parsing at the first non-option, so TYPE and every FIELD=VALUE
  // after it stay in argv in their order, even one that begins with "-".
  while ((c = getopt_long(argc, argv, "+s:t:k:h", kOpts, nullptr)) != -1) {
    switch (c) {
      case 's':
        if (qov_parse_netaddr(optarg, 0, &server) < 0 || server.port == 0) return usage("bad server address");
        have_server = true;
        break;
      case 't': {
        char *end = nullptr;
        timeout = strtoul(optarg, &end, 10);
        // An empty argument also lands here: strtoul gives 0 with nothing left over. Zero is
        // refused because call() would read it as 60 s, and the cap matches call()'s limit.
        if (*end || timeout == 0 || timeout > 65535) return usage("bad timeout (1 to 65535 ms)");
        break;
      }
      case 'k':
        // Only the path is set here; mdscall_client::create reads the key later.
        qov_auth_set_key_file(optarg);
        break;
      default:
        return usage(nullptr);
    }
  }
  if (!have_server) return usage("no server (-s ADDR:PORT)");
  if (optind >= argc) return usage("no request type");
  std::string type = argv[optind++];
  std::vector<std::string> fields(argv + optind, argv + argc);
  std::vector<uint8_t> msg;
  std::string err;
  // The request is built before any event loop starts, so a bad field costs nothing and exits 2
  // with the reason.
  if (mdscall_build(type, fields, &msg, &err) < 0) return usage(err.c_str());

  qov_set_log_level(QOV_LOG_WARN);
  qov_process *p = nullptr;
  if (qov_process_alloc_(&p) < 0 || qov_process_start(p, "mds-call") < 0) {
    fprintf(stderr, "ERROR: cannot start the event loop\n");
    return 2;
  }
  std::unique_ptr<mdscall_client> client;
  int rc = mdscall_client::create(p, server, &client);
  if (rc < 0) {
    fprintf(stderr, "ERROR: cannot set up the RPC engine (errno %d); is the cluster key readable?\n", -rc);
    qov_process_free(p);
    return 2;
  }
  // The type word is read from the built header rather than from TYPE, so a raw or numeric request
  // is still described by the type it actually carries.
  uint32_t req_type = 0;
  memcpy(&req_type, msg.data() + offsetof(mds_req_hdr, type), 4);
  mdscall_result r = client->call(msg, uint32_t(timeout));
  // The client goes before the process it was created on is freed.
  client.reset();
  qov_process_free(p);
  printf("%s\n", mdscall_describe(req_type, r).c_str());
  // A reply of any status exits 0. Only the engine's error, such as 13 for no reply in time, gives
  // 1.
  return r.rpc_error ? 1 : 0;
}
