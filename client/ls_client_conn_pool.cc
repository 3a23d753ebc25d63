/*
 * Keeps at most capacity lock-server connections keyed by file-system id, on an LRU list with the
 * least recently used first. get_conn asks the resolver outside the mutex, then under it reuses
 * the pooled connection if it still leads to the resolved server. Otherwise it creates one,
 * replacing that file system's stale item and evicting the list head when over capacity. The pool
 * keeps one reference per item and hands the caller another.
 */
#include "client/ls_client_conn_pool.h"

#include <errno.h>

#include <new>

#include "client/ls_client.h"
#include "client/ls_client_conn.h"
#include "client/ls_resolver.h"
#include "qov_io/assert.h"

namespace {

#define LS_POOL_DEFAULT_CAPACITY 4u

// Unlinks `it` from everything and drops the pool's reference. Needs mu.
void destroy_lru_list_item_locked(ls_client_conn_pool *pool, ls_pool_item *it) {
  // Unlinks from both list and map so they stay in step; count tracks the number of items.
  qov_list_del(&it->link);
  pool->map.erase(it->fs_id);
  pool->count--;
  QOV_ASSERT(it->conn);
  ls_client_conn_unref(it->conn);
  delete it;
}

tuvo_conn *find_existing_connection_locked(ls_client_conn_pool *pool, uint64_t fs_id, const ls_addr_entry *e) {
  LS_LOG(LS_LOG_TRACE, "Looking for existing connection for fs_id %lx", (unsigned long)fs_id);
  auto found = pool->map.find(fs_id);
  if (found == pool->map.end()) {
    LS_LOG(LS_LOG_TRACE, "No connection found in the pool for fs_id %lx", (unsigned long)fs_id);
    return nullptr;
  }
  ls_pool_item *it = found->second;
  // A connection to a server the resolver no longer names is not removed here;
  // allocate_connection_locked replaces it.
  if (!ls_client_conn_matches(it->conn, e)) {
    LS_LOG(LS_LOG_TRACE, "Connection found for fs_id %lx but RPC address doesn't match", (unsigned long)fs_id);
    return nullptr;
  }
  LS_LOG(LS_LOG_TRACE, "Found matching connection for fs_id %lx", (unsigned long)fs_id);
  // Moving it to the tail marks it most recently used.
  qov_list_del(&it->link);
  qov_list_add_tail(&pool->lru, &it->link);
  return it->conn;
}

// Pools a new connection to `e` for `fs_id`. Needs mu.
int allocate_connection_locked(ls_client_conn_pool *pool, ls_client *c, uint64_t fs_id, const ls_addr_entry *e,
                               tuvo_conn **out) {
  tuvo_conn *conn = nullptr;
  int rc = ls_client_conn_create(c->factory, e, &conn);
  if (rc < 0) {
    LS_LOG(LS_LOG_ERROR, "Failed to create ls client connection");
    return rc;
  }
  // Both allocations happen before the pool is touched, so a failure leaves the pool unchanged.
  auto *it = new (std::nothrow) ls_pool_item{{}, fs_id, conn};
  if (!it) {
    ls_client_conn_unref(conn);
    return -ENOMEM;
  }
  // The connection it replaces leaves first, so that it does not count.
  auto old = pool->map.find(fs_id);
  bool replaced = old != pool->map.end();
  if (replaced) destroy_lru_list_item_locked(pool, old->second);
  // Example, capacity 4 with four items: a fifth file system raises count to 5, the list head is
  // destroyed and count returns to 4. The new item is not yet linked, so it is never the one
  // evicted.
  if (++pool->count > pool->capacity) {
    auto *lru = qov_list_entry(pool->lru.next, ls_pool_item, link);
    uint64_t evicted = lru->fs_id;
    destroy_lru_list_item_locked(pool, lru);
    LS_LOG(LS_LOG_DEBUG, "Removed connection for fs_id %lx from pool", (unsigned long)evicted);
  }
  qov_list_add_tail(&pool->lru, &it->link);
  pool->map[fs_id] = it;
  LS_LOG(LS_LOG_DEBUG, "Connection for fs_id %lx %s in the pool", (unsigned long)fs_id,
         replaced ? "replaced existing" : "added as new");
  *out = conn;
  return 0;
}

}  // namespace

int ls_client_conn_pool_create(ls_client *c, ls_client_conn_pool **out) {
  auto *pool = new (std::nothrow) ls_client_conn_pool{};
  if (!pool) return -ENOMEM;
  qov_list_init(&pool->lru);
  // A client capacity of 0 means LS_POOL_DEFAULT_CAPACITY.
  pool->capacity = c->pool_capacity ? c->pool_capacity : LS_POOL_DEFAULT_CAPACITY;
  *out = pool;
  return 0;
}

void ls_client_conn_pool_destroy(ls_client_conn_pool *pool) {
  if (!pool) return;
  {
    std::lock_guard lk(pool->mu);
    // Each pass destroys the head, so the loop ends when the list is empty.
    while (!qov_list_empty(&pool->lru))
      destroy_lru_list_item_locked(pool, qov_list_entry(pool->lru.next, ls_pool_item, link));
  }
  delete pool;
}

int ls_client_conn_pool_get_conn(ls_client_conn_pool *pool, ls_client *c, uint64_t fs_id, tuvo_conn **out) {
  ls_addr_entry e{};
  // The resolver is asked before the pool's mutex is taken; -ENOENT goes back unchanged to
  // ls_call_job, which retries.
  int rc = ls_resolver_find_ls(c->resolver, fs_id, &e);
  if (rc < 0) {
    LS_LOG(LS_LOG_DEBUG, "Failed to get tuvo ls address");
    return rc;
  }
  std::lock_guard lk(pool->mu);
  tuvo_conn *conn = find_existing_connection_locked(pool, fs_id, &e);
  if (!conn) {
    rc = allocate_connection_locked(pool, c, fs_id, &e, &conn);
    if (rc < 0) return rc;
  }
  // Taken while mu is held, so another thread's eviction cannot drop the last reference before the
  // caller holds its own.
  ls_client_conn_ref(conn);  // the caller's
  *out = conn;
  return 0;
}
