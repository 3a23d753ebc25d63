// Test support: tarsel-tuvo-ls in a host of a devcluster (devhost.h), run
// as its start program runs it:
//   tarsel-tuvo-ls --cluster C --host-id HOSTID --share-name NAME --fs-id FSID
//       --listen 0.0.0.0:0 --stor-dir DIR --cluster-version-file
//       /run/tarsel/tuvo/cluster_version [--daemon]
// (ids in 16 hexadecimal digits). The server counts as up once another
// process holds the write lock of its ".service_port", as the start
// program sees it; the holder is the server's pid (the detached child with
// --daemon). Its log is its output, or with --daemon the log file.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "devcluster/host/devhost.h"

struct LsDaemonArgs {
  std::string share = "share1";
  uint64_t host_id = 0xa7;
  uint64_t fs_id = 0x5f5;
  std::string stor_dir = "/mnt/vdisks/tarsel/tuvo/ls/00000000000000a7";
  bool daemon = false;
};

// The start program's command line for `args` (argv[0] the build's binary).
std::vector<std::string> LsStartArgv(const DevCluster &c, const LsDaemonArgs &args);

// The locked port file `file` of the run directory of `share` in `host`:
// 0 with *port and *holder (the locking process, in the test's pid
// namespace) set, -EAGAIN while it is missing or unlocked.
int LsReadPortFile(DevCluster &c, const std::string &host, const std::string &share, const char *file,
                   uint16_t *port, pid_t *holder);

class LsDaemon {
 public:
  LsDaemon(DevCluster &c, std::string host, LsDaemonArgs args = {}) : c_(c), host_(std::move(host)), args_(args) {}
  ~LsDaemon();  // kills what still runs
  LsDaemon(const LsDaemon &) = delete;
  LsDaemon &operator=(const LsDaemon &) = delete;

  // Starts the server and waits until it is up. 0, or -1 when it ended
  // (or the detaching parent failed) first or took too long.
  int Start();
  // Sends `sig` to the server and waits for its end: its exit status
  // (without --daemon), 0 (with --daemon: it has ended), or -ETIMEDOUT.
  int Stop(int sig = SIGTERM);
  int Signal(int sig);

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  uint16_t prometheus_port() const { return prom_port_; }
  const LsDaemonArgs &args() const { return args_; }
  // Everything it logged so far.
  std::string Log();

 private:
  DevCluster &c_;
  std::string host_;
  LsDaemonArgs args_;
  std::unique_ptr<DevHostProcess> proc_;  // the server, or its detaching parent
  pid_t pid_ = 0;
  uint16_t port_ = 0, prom_port_ = 0;
};
