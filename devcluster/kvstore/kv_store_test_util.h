// Test support: requests to a kv_store without the transport.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devcluster/kvstore/kv_store.h"
#include "discovery/kvstore_msg_format.h"

inline kv_request req(uint32_t op, const std::string &key, const std::string &value = "", uint64_t gen = 0,
                      uint32_t flags = 0) {
  kv_request r;
  r.op = op;
  r.flags = flags;
  kv_req_item it;
  it.key = key;
  it.value = value;
  it.gen = gen;
  r.items.push_back(it);
  return r;
}

inline kv_reply run(kv_store &s, const kv_request &rq) {
  kv_reply r;
  s.exec(rq, &r);
  return r;
}

// An unconditional put that must succeed; the generation it stamped.
inline uint64_t put(kv_store &s, const std::string &k, const std::string &v, uint64_t ttl = 0,
                    uint32_t iflags = 0) {
  kv_request rq = req(KVSTORE_OP_PUT, k, v);
  rq.items[0].ttl = ttl;
  rq.items[0].flags = iflags;
  kv_reply r = run(s, rq);
  EXPECT_EQ(r.status, 0u);
  return r.items.at(0).gen;
}
