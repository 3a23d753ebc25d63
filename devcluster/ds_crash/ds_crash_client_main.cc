// tuvo-ds-crash-client: the client of the data server's crash test. Sends a
// random mix of requests on files 1..N of one vDisk and reports each
// request before it goes and each answer (ds_crash_ops.h), until the
// server stops answering or the count is reached.
//
//   tuvo-ds-crash-client --vdisk HEX --seed N [--files N] [--ops N]
//                        [--addr A.B.C.D:PORT] [--host-id HEX]
//
// Requests go out raw (devcluster/ds_call), each on a connection of its
// own, so that none is ever resent. Exit status 0, 2 for a bad command line.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common/tuvo_conn.h"
#include "common/tuvo_ds_proto.h"
#include "common/tuvo_utils.h"
#include "devcluster/ds_call/ds_call.h"
#include "devcluster/ds_crash/ds_crash_ops.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

namespace {

struct client {
  tuvo_conn_factory *factory;
  std::string addr;
  uint64_t host_id;
  std::string vdisk;  // "vdisk=0x..."
};

std::string hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s = "hex:";
  for (unsigned char c : bytes) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Sends one request; its status, or -1 when no answer came. *created: the
// CREATE reply's flag.
int send(const client &c, std::vector<std::string> args, uint32_t *created) {
  std::vector<uint8_t> msg;
  std::string err;
  if (ds_call_build(args, &msg, &err) < 0) {
    fprintf(stderr, "tuvo-ds-crash-client: %s\n", err.c_str());
    exit(2);
  }
  ds_call_outcome out;
  if (ds_call_send(c.factory, c.addr.c_str(), c.host_id, msg, 30000, &out) < 0 || out.error) return -1;
  uint32_t status = 0;
  if (out.reply.size() >= DS_REPLY_HDR_SIZE) memcpy(&status, out.reply.data() + DS_OFF_STATUS, 4);
  if (out.reply.size() >= DS_CREATE_REPLY_OFF_CREATED + 4)
    memcpy(created, out.reply.data() + DS_CREATE_REPLY_OFF_CREATED, 4);
  return int(status);
}

// The request of `op` with its fields, as tuvo-ds-call takes it.
std::vector<std::string> request(const client &c, uint64_t seq, const std::string &op, uint64_t file, uint64_t a,
                                 uint64_t b, uint64_t cc) {
  const char *names[] = {"a", "b", "c"};
  auto n = [](uint64_t v) { return std::to_string(v); };
  std::vector<std::string> r;
  const std::string f = "file=" + n(file);
  if (op == "create") r = {"create", "ino=" + n(file), "mask=0xf", "mode=" + n(a), "nlink=1", "set_uid=" + n(b),
                           "set_gid=" + n(cc)};
  if (op == "chmod") r = {"setattr", "mask=1", "mode=" + n(a)};
  if (op == "chown") r = {"setattr", "mask=0xc", "set_uid=" + n(a), "set_gid=" + n(b)};
  if (op == "truncate") r = {"setattr", "mask=0x10", "fsize=" + n(a)};
  if (op == "setxattr") r = {"setxattr", std::string("name=") + names[a], "value=" + hex(ds_crash_payload(seq, uint32_t(b)))};
  if (op == "removexattr") r = {"removexattr", std::string("name=") + names[a]};
  if (op == "remove") r = {"remove"};
  if (op == "write") r = {"write", "offset=" + n(a), "sync=" + n(cc), "data=" + hex(ds_crash_payload(seq, uint32_t(b)))};
  if (op == "commit") r = {"commit"};
  r.insert(r.begin() + 1, {c.vdisk, f});
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  client c = {nullptr, "127.0.0.1:30720", 1, ""};
  uint64_t seed = 0, ops = 1000000, files = 4;
  static const option opts[] = {
      {"vdisk", required_argument, nullptr, 'v'}, {"seed", required_argument, nullptr, 's'},
      {"files", required_argument, nullptr, 'f'}, {"ops", required_argument, nullptr, 'n'},
      {"addr", required_argument, nullptr, 'a'},  {"host-id", required_argument, nullptr, 'H'},
      {nullptr, 0, nullptr, 0},
  };
  int o;
  while ((o = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
    switch (o) {
      case 'v': c.vdisk = std::string("vdisk=0x") + optarg; break;
      case 's': seed = strtoull(optarg, nullptr, 10); break;
      case 'f': files = strtoull(optarg, nullptr, 10); break;
      case 'n': ops = strtoull(optarg, nullptr, 10); break;
      case 'a': c.addr = optarg; break;
      case 'H': c.host_id = strtoull(optarg, nullptr, 16); break;
      default: return 2;
    }
  }
  if (c.vdisk.empty() || files == 0) {
    fprintf(stderr, "Usage: tuvo-ds-crash-client --vdisk HEX --seed N [--files N] [--ops N] [--addr ADDR] "
                    "[--host-id HEX]\n");
    return 2;
  }
  qov_set_log_level(QOV_LOG_ERROR);
  qov_process *p = nullptr;
  if (qov_process_alloc_(&p) < 0 || qov_process_start(p, "crash-client") < 0 ||
      tuvo_conn_factory_create(DS_CALL_DEFAULT_CLIENT, p, &c.factory) < 0)
    return 1;

  // Ops by weight: attribute changes and writes most.
  const std::vector<std::pair<const char *, int>> mix = {
      {"create", 3}, {"chmod", 4}, {"chown", 2}, {"truncate", 2}, {"setxattr", 4},
      {"removexattr", 2}, {"remove", 1}, {"write", 5}, {"commit", 2},
  };
  int total = 0;
  for (auto &m : mix) total += m.second;
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t n) { return rng() % n; };
  for (uint64_t seq = 1; seq <= ops; seq++) {
    int pick = int(below(uint64_t(total)));
    const char *op = mix[0].first;
    for (auto &m : mix)
      if ((pick -= m.second) < 0) {
        op = m.first;
        break;
      }
    uint64_t file = 1 + below(files), a = 0, b = 0, cc = 0;
    std::string name = op;
    if (name == "create") a = 0600 + below(0100), b = 1000 + below(3), cc = 100 + below(3);
    if (name == "chmod") a = 0400 + below(0400);
    if (name == "chown") a = 1000 + below(3), b = 100 + below(3);
    if (name == "truncate") a = below(40000);
    if (name == "setxattr") a = below(3), b = below(4) == 0 ? 2000 : 1 + below(64);
    if (name == "removexattr") a = below(3);
    if (name == "write") {
      a = below(2) ? below(8) * 4096 : below(32768);
      b = below(2) ? 4096 : 1 + below(8192);
      cc = below(2);
    }
    printf("S %lu %s %lu %lu %lu %lu\n", (unsigned long)seq, op, (unsigned long)file, (unsigned long)a,
           (unsigned long)b, (unsigned long)cc);
    fflush(stdout);
    uint32_t created = 0;
    int st = send(c, request(c, seq, name, file, a, b, cc), &created);
    printf("A %lu %d %u\n", (unsigned long)seq, st, created);
    fflush(stdout);
    if (st < 0) break;
  }
  tuvo_conn_factory_destroy(c.factory);
  qov_process_free(p);
  return 0;
}
