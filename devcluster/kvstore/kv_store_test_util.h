// Test support: requests to a kv_store without the transport.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devcluster/kvstore/kv_store.h"
#include "discovery/kvstore_msg_format.h"
#include "qov_io/crc.h"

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

template <typename T>
void kv_test_put_le(std::string &b, T v) {
  b.append(reinterpret_cast<const char *>(&v), sizeof(v));
}

// One entry of an image or a log record (kv_persist.h): live, no TTL.
inline void kv_test_put_entry(std::string &b, uint64_t gen, const std::string &key, const std::string &value) {
  kv_test_put_le<uint64_t>(b, gen);  // gen, ttl, flags, tombstone, sizes, key, value
  kv_test_put_le<uint64_t>(b, 0);
  kv_test_put_le<uint32_t>(b, 0);
  b.push_back(0);
  kv_test_put_le<uint32_t>(b, uint32_t(key.size()));
  kv_test_put_le<uint32_t>(b, uint32_t(value.size()));
  b += key + value;
}

// The bytes of an image file (kv_persist.h, version 2) at generation `gen`
// holding one live entry "k" = "v" at generation `entry_gen`.
inline std::string kv_test_image(uint64_t gen, uint64_t first_log = 1, uint64_t floor = 0, uint64_t entry_gen = 2) {
  std::string b = "TUVOKV02";
  kv_test_put_le<uint64_t>(b, gen);
  kv_test_put_le<uint64_t>(b, floor);
  kv_test_put_le<uint64_t>(b, first_log);
  kv_test_put_le<uint32_t>(b, 1);
  kv_test_put_entry(b, entry_gen, "k", "v");
  kv_test_put_le<uint32_t>(b, qov_crc32(0, b.data(), b.size()));
  return b;
}
