// The pool of lock-server connections of one client: at most `capacity`
// connections, one per file system, the least recently used evicted first.
// The pool holds one reference on each pooled connection; a caller gets
// one of its own, so an evicted connection lives until its calls end.
//
// The mutex guards the map, the list and the count; it is never held while
// waiting for the loop (dropping a connection only posts its close).
#pragma once

#include <stdint.h>

#include <mutex>
#include <unordered_map>

#include "qov_io/list.h"

struct ls_client;
struct tuvo_conn;

struct ls_pool_item {
  qov_list link;  // in lru, least recently used first
  uint64_t fs_id;
  tuvo_conn *conn;  // the pool's reference
};

struct ls_client_conn_pool {
  std::mutex mu;
  std::unordered_map<uint64_t, ls_pool_item *> map;  // fs id -> item
  qov_list lru;
  uint32_t capacity;
  uint32_t count;
};

// An empty pool of the client's capacity (0: 4). 0 or -ENOMEM.
int ls_client_conn_pool_create(ls_client *c, ls_client_conn_pool **out);
// Drops every pooled connection. NULL is a no-op.
void ls_client_conn_pool_destroy(ls_client_conn_pool *pool);
// A connection to the lock server of `fs_id` with a reference for the
// caller: the pooled one when it still leads to the server the resolver
// names, else a new one that takes its place. 0, -ENOENT (no lock server
// known), or -ENOMEM.
int ls_client_conn_pool_get_conn(ls_client_conn_pool *pool, ls_client *c, uint64_t fs_id, tuvo_conn **out);
