// A share served on one machine, in host "host1" of the devcluster helper
// (host/devhost.h), brought up and taken down as the start programs would
// do it. tuvo-share-demo runs the steps in order; the end-to-end tests run
// them and then use the share with the real daemons.
//   1. served_share_store: the stand-in key-value store; the cluster key,
//      the cluster configuration, /etc/tarsel/host_id and
//      "/run/tarsel/tuvo/cluster_version" holding "2\n" (the helper);
//   2. served_share_data_server: the data server with two data vDisks on
//      loop-mounted images (mount hooks through the
//      "/run/tarsel/tuvo/ds/scripts" link), registered first as its start
//      program does: tuvo/ds, name "ds", the host id in 16 hexadecimal
//      digits as instance id, port 30720;
//   3. served_share_metadata_server: the share's metadata vDisk, its
//      "volume.conf" and "data_vdisk_list", tarsel-tuvo-mds, its record in
//      tuvo/mds;
//   4. served_share_ready: sharereportctl polled until the share is ready;
//   5. served_share_example: tuvo-example on the share;
//   6. served_share_down: everything taken down as the start programs'
//      cleanups do, whatever the steps before gave; then no mount and no
//      loop device is left.
// Each step prints what it did on standard output, what failed on
// standard error, and returns true when it succeeded.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "devcluster/host/devhost.h"

#define SERVED_SHARE_HOST "host1"
#define SERVED_SHARE_CLUSTER "demo"
#define SERVED_SHARE_NAME "demoshare"
#define SERVED_SHARE_DS_PID_FILE "/run/tarsel-tuvo-ds.pid"

struct served_share {
  DevCluster cluster{DevCluster::Options{SERVED_SHARE_CLUSTER, "", 2, ""}};
  uint64_t fs_id = 0x5eed;
  uint64_t mib = 64;     // what tuvo-example writes
  bool journal = false;  // the share's storage has a journal directory
  std::string images;  // image directory the mount hooks read
  uint64_t host_id = 0;
  bool ds_registered = false, mds_registered = false;
};

bool served_share_store(served_share *s);
bool served_share_data_server(served_share *s);
bool served_share_metadata_server(served_share *s);
bool served_share_ready(served_share *s);
bool served_share_example(served_share *s);
bool served_share_down(served_share *s);

// tarsel-tuvo-ds as its start program runs it (detached); also to restart
// it after it died.
bool served_share_start_data_server(served_share *s);
// The numbers of `sharereportctl --format json` for the share (empty when
// it failed); its whole output in `output`.
std::map<std::string, uint64_t> served_share_report(served_share *s, std::string *output = nullptr);
// tarsel-tuvo-mds as its start program runs it (detached), registered in
// tuvo/mds once its ".service_port" is locked; also to restart it.
bool served_share_start_metadata_server(served_share *s);
// The process id of the metadata server in `host` (0: no process holds
// its ".service_port") and its port.
pid_t served_share_metadata_server_pid(served_share *s, const char *host = SERVED_SHARE_HOST, int *port = nullptr);
// Sends `sig` to the metadata server and waits (30 s at most) until it is
// gone; true also when none runs.
bool served_share_kill_metadata_server(served_share *s, int sig);
// A power loss of the metadata vDisk and of the journal's file system
// (nothing more reaches their images), the metadata server killed, both
// mounted again as after a reboot.
bool served_share_power_loss_metadata_vdisk(served_share *s);
// Where the metadata vDisk is mounted, in the host.
std::string served_share_metadata_mount();
// Where "volume.conf" is, in the host.
std::string served_share_volume_conf();

// Runs `argv` in the host; its output in `out`, and on standard error
// when it failed. True when it exited 0.
bool served_share_run(served_share *s, const std::vector<std::string> &argv, std::string *out = nullptr);
// A shell command in the host, the same way.
bool served_share_sh(served_share *s, const std::string &cmd, std::string *out = nullptr);
