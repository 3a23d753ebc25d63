// The services of tarsel-tuvo-ds on its event loop: built in dependency
// order, torn down in reverse, the vDisks left mounted.
//
// Start (ds_service_co_init):
//   cluster version, hook program dir, vDisk mount dir, direct I/O
//   descriptor limit -> file cache manager
//   replication manager, delayed replication manager, replication recovery
//   metrics (created and started before anything registers with them)
//   vDisk manager
//   RPC server, last: no request finds a service missing
// Shutdown (ds_service_co_fini), each step for what exists:
//   metrics endpoint stopped
//   every vDisk read-only: modifying requests get status 9 from now on
//   delayed changes drained into the queues, then the queues drained: the
//     metadata servers pull and acknowledge what is left (the RPC server
//     still serves them); one budget of DS_DRAIN_MS for both
//   RPC server destroyed (waits for its handlers)
//   vDisk manager destroyed: every vDisk deactivated, "replicated" made
//     where its queue is empty; the vDisks stay mounted
//   recovery, file cache, delayed replication and replication managers
//
// (S1) Shutdown runs once: a second call does nothing.
//
// Both run in a coroutine on the service's loop and suspend.
#pragma once

#include "common/tuvo_co_permit.h"
#include "ds/ds_config.h"

struct qov_process;
struct ds_file_cache_mgr;
struct ds_repl_mgr;
struct ds_async_repl_mgr;
struct ds_vdisk_mgr;
struct ds_rpc_server;

// Scans and pre-heating of vDisks at once on the host.
#define DS_PERMITS 4
// Descriptors the process keeps for itself beyond the file cache.
#define DS_RESERVED_FDS 128u

struct ds_service {
  // Borrowed; outlive the service.
  const struct ds_config *cfg = nullptr;
  struct qov_process *p = nullptr;
  // Owned, NULL (false) until built.
  tuvo_co_permit_pool permits = {};
  struct ds_file_cache_mgr *cache_mgr = nullptr;
  struct ds_repl_mgr *repl_mgr = nullptr;
  struct ds_async_repl_mgr *async_repl_mgr = nullptr;
  bool recovery = false;
  bool stats = false;
  struct ds_vdisk_mgr *vdisk_mgr = nullptr;
  struct ds_rpc_server *rpc = nullptr;
  bool finished = false;  // (S1)
};

// 0, or -errno ("Service initialization failed" logged) with what was
// built left for ds_service_co_fini.
int ds_service_co_init(struct ds_service *s);
void ds_service_co_fini(struct ds_service *s);
