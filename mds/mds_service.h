// The services of tarsel-tuvo-mds, created in dependency order and torn
// down in reverse.
//
// Start (mds_service_co_init, a coroutine on the loop): cluster version,
// vDisk mount directory, credentials, descriptor limit, coroutine permits,
// replication recovery, service discovery, data-server tracker, the pools
// "mds-aux" and "mds-ca", the data-server client factory, the volume
// manager, the volume (on a file-job thread: it mounts the volume and
// starts its recovery), metrics, the RPC server last, so that no request
// finds a service missing; then ".service_port", locked for the process's
// life.
//
// Shutdown (mds_service_co_fini): the RPC server first (no new request is
// answered), then the volume manager (the volume is stopped and
// unmounted), the factory, the pools, the tracker, discovery, replication
// recovery, the credentials and the metrics. Only what exists is torn down.
//
// (S1) fini runs at most once; a second call (a failed start's and the
//      shutdown's) does nothing.
#pragma once

#include "common/tuvo_co_permit.h"
#include "mds/mds_config.h"

struct discov;
struct ds_client_factory;
struct ds_tracker;
struct mds_metrics;
struct mds_rpc_server;
struct qov_process;
struct tuvo_tpool;
struct tuvo_volume_mgr;

#define MDS_VDISK_MOUNT_DIR "/mnt/vdisks/tarsel/tuvo/mds"
#define MDS_LOG_DIR "/var/log/tarsel/tuvo"
#define MDS_FILE_JOBS 64
#define MDS_PERMITS 4
// The start-up's code for a failure its step has logged itself.
#define MDS_ERR_REPORTED (-195936478)

struct mds_service {
  const mds_config *cfg = nullptr;        // borrowed
  const tuvo_volume_config *vcfg = nullptr;  // borrowed
  qov_process *p = nullptr;
  // Each made by init, NULL (false) until then.
  bool creds = false;
  bool repl_recovery = false;
  tuvo_co_permit_pool permits;
  discov *discovery = nullptr;
  ds_tracker *tracker = nullptr;
  tuvo_tpool *aux = nullptr;
  tuvo_tpool *ca = nullptr;
  ds_client_factory *factory = nullptr;
  tuvo_volume_mgr *volumes = nullptr;
  mds_metrics *metrics = nullptr;
  mds_rpc_server *rpc = nullptr;
  int port_fd = -1;       // ".service_port", locked
  bool finished = false;  // (S1)
};

// 0, or -errno (logged): the caller runs mds_service_co_fini.
int mds_service_co_init(mds_service *s);
void mds_service_co_fini(mds_service *s);
