// The client and opened file-system objects behind the public interface
// (client/tuvo_client.h), and the callbacks a file system hands its parts.
//
// A client owns the metadata-server resolver and, made at the first open
// and kept until the client goes, the RPC connection factory and the two
// connection pools (one connection per host each); its mutex guards only
// their lazy creation. A file system owns its metadata-server client, its
// vDisk locator and its data-server client; they are made in that order
// and destroyed in the reverse.
#pragma once

#include <stdint.h>

#include <mutex>

#include "client/tuvo_client.h"

struct ds_client;
struct mds_resolver;
struct tuvo_conn_factory;
struct tuvo_conn_pool;
struct tuvo_mds_client;
struct tuvo_rpc_addr;
struct tuvo_vdisk_locator;

struct tuvo_client {
  tuvo_client_config cfg;
  mds_resolver *resolver;  // owned
  qov_process *loop;       // borrowed
  std::mutex mu;           // guards the three below
  tuvo_conn_pool *ds_pool;
  tuvo_conn_pool *mds_pool;
  tuvo_conn_factory *factory;
  // Test hook: the time scale of the metadata-server and data-server
  // clients of the file systems opened from now on
  // (tuvo_mds_client::time_scale, ds_client::time_scale); 1.
  uint32_t time_scale;
};

struct tuvo_fs {
  tuvo_client *client;  // borrowed
  ds_client *ds;
  tuvo_mds_client *mds;
  tuvo_vdisk_locator *locator;
};

// The configured client epoch: 0. `client` is the tuvo_client.
int epoch_provider_cb(void *client, uint32_t *epoch);
// The data server of vDisk `index` now, without waiting: 0, -EAGAIN
// before the first map, -EINVAL for an index outside the map. `locator`
// is the file system's.
int find_vdisk_host(void *locator, uint16_t index, tuvo_rpc_addr *out);
void report_vdisk_unmounted(void *locator, uint16_t index, uint64_t host_id);
void report_host_unreachable(void *locator, uint16_t index, uint64_t host_id);
