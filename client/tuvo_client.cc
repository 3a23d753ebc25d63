/*
 * Joins a client's configuration, metadata-server resolver and shared connection pools to the file
 * systems opened on it. tuvo_client_create makes only the resolver; the first tuvo_client_open_fs
 * makes the connection factory and the metadata pool, and the data pool follows in the same open.
 * Each file system chains three parts: a metadata client, a vDisk locator built on it, and a data
 * client that finds and reports vDisk hosts through the locator callbacks below. Pools and factory
 * belong to the client and outlive every file system.
 */
#include <errno.h>

#include "client/tuvo_client_internal.h"
#include "client/tuvo_mds_client.h"
#include "client/tuvo_mds_resolver.h"
#include "client/tuvo_vdisk_locator.h"
#include "common/tuvo_conn.h"
#include "common/tuvo_ds_client.h"
#include "qov_io/assert.h"

// ---- Callbacks of a file system's parts -------------------------------------------------

int epoch_provider_cb(void *client, uint32_t *epoch) {
  *epoch = static_cast<tuvo_client *>(client)->cfg.client_epoch;
  // Never fails: servers always see the epoch copied into the config at creation.
  return 0;
}

int find_vdisk_host(void *locator, uint16_t index, tuvo_rpc_addr *out) {
  tuvo_vdisk_location loc;
  // On a locator error, `out` is left untouched and the negative code passes through unchanged.
  int rc = tuvo_vdisk_locator_get_location(static_cast<tuvo_vdisk_locator *>(locator), index, &loc);
  if (rc < 0) return rc;
  tuvo_vdisk_location_addr(&loc, out);
  return 0;
}

void report_vdisk_unmounted(void *locator, uint16_t index, uint64_t host_id) {
  tuvo_vdisk_locator_on_vdisk_unmounted(static_cast<tuvo_vdisk_locator *>(locator), index, host_id);
}

void report_host_unreachable(void *locator, uint16_t index, uint64_t host_id) {
  tuvo_vdisk_locator_on_host_unreachable(static_cast<tuvo_vdisk_locator *>(locator), index, host_id);
}

// ---- Client -------------------------------------------------------------------------------

int tuvo_client_create(const tuvo_client_config *cfg, discov *d, qov_process *loop, tuvo_client **out) {
  mds_resolver *resolver = nullptr;
  // The resolver comes first, so a failure here returns before anything needs freeing.
  int rc = mds_resolver_create(d, loop, &resolver);
  if (rc < 0) return rc;
  auto *c = new tuvo_client{};
  c->cfg = *cfg;
  c->resolver = resolver;
  c->loop = loop;
  // Copied into each file system's metadata and data clients when it is opened.
  c->time_scale = 1;
  *out = c;
  return 0;
}

void tuvo_client_destroy(tuvo_client *c) {
  if (!c) return;
  // The pools' connections close in jobs on the loop, which run before the
  // factory's engine is finalised there.
  tuvo_conn_pool_destroy(c->ds_pool);
  tuvo_conn_pool_destroy(c->mds_pool);
  tuvo_conn_factory_destroy(c->factory);
  mds_resolver_destroy(c->resolver);
  delete c;
}

uint32_t tuvo_client_get_mds_retry_timeout(const tuvo_fs_ctx *ctx) {
  const tuvo_client_config &cfg = ctx->fs->client->cfg;
  // Without custom_timeouts the configured values are ignored: mds_retry_ms 0 still gives 15000,
  // not "never retry".
  return cfg.custom_timeouts ? cfg.mds_retry_ms : TUVO_DEFAULT_RETRY_MS;
}

uint32_t tuvo_client_get_ds_retry_timeout(const tuvo_fs_ctx *ctx) {
  const tuvo_client_config &cfg = ctx->fs->client->cfg;
  return cfg.custom_timeouts ? cfg.ds_retry_ms : TUVO_DEFAULT_RETRY_MS;
}

// ---- File systems -------------------------------------------------------------------------

namespace {

// The pool at `*pool`, made with the factory at the first call. Under the
// client's mutex. 0, or the factory's error (no cluster key, ...).
int get_rpc_conn_pool_instance(tuvo_client *c, tuvo_conn_pool **pool) {
  if (!c->factory) {
    int rc = tuvo_conn_factory_create(c->cfg.client_id, c->loop, &c->factory);
    if (rc < 0) {
      // Reset to null so a later open tries to make the factory again.
      c->factory = nullptr;
      return rc;
    }
  }
  // An existing pool is returned as it is, so each pool is made at most once per client.
  if (!*pool) return tuvo_conn_pool_create(1, c->factory, create_rpc_conn, pool);
  return 0;
}

int get_rpc_conn_pool_instance_mds(tuvo_client *c, tuvo_conn_pool **out) {
  std::lock_guard lk(c->mu);
  int rc = get_rpc_conn_pool_instance(c, &c->mds_pool);
  *out = c->mds_pool;
  return rc;
}

int get_rpc_conn_pool_instance_ds(tuvo_client *c, tuvo_conn_pool **out) {
  std::lock_guard lk(c->mu);
  QOV_ASSERT(c->cfg.ds_pool_size != 0);
  int rc = get_rpc_conn_pool_instance(c, &c->ds_pool);
  *out = c->ds_pool;
  return rc;
}

void destroy_parts(tuvo_fs *fs) {
  ds_client_destroy(fs->ds);
  tuvo_vdisk_locator_destroy(fs->locator);
  mds_client_destroy(fs->mds);
}

}  // namespace

int tuvo_client_open_fs(tuvo_client *c, const char *share, tuvo_fs **out) {
  tuvo_conn_pool *mds_pool = nullptr, *ds_pool = nullptr;
  int rc = get_rpc_conn_pool_instance_mds(c, &mds_pool);
  if (rc < 0) return rc;
  auto *fs = new tuvo_fs{};
  fs->client = c;
  rc = mds_client_create(share, mds_pool, c->cfg.client_id, epoch_provider_cb, c, c->resolver, c->loop, &fs->mds);
  if (rc == 0) {
    fs->mds->time_scale = c->time_scale;
    // The locator needs the metadata client, and the data client needs the locator, so the order
    // is fixed.
    rc = tuvo_vdisk_locator_create(fs->mds, &fs->locator);
  }
  if (rc == 0) rc = get_rpc_conn_pool_instance_ds(c, &ds_pool);
  if (rc == 0)
    rc = ds_client_create(ds_pool, c->cfg.client_id, epoch_provider_cb, c, c->loop, &fs->ds, fs->locator,
                          find_vdisk_host, report_vdisk_unmounted, report_host_unreachable);
  if (rc == 0) fs->ds->time_scale = c->time_scale;
  // Any failing step tears down every part made so far; the client's pools stay for later opens.
  if (rc < 0) {
    destroy_parts(fs);
    delete fs;
    return rc;
  }
  *out = fs;
  return 0;
}

void tuvo_client_close_fs(tuvo_fs *fs) {
  if (!fs) return;
  destroy_parts(fs);
  delete fs;
}
