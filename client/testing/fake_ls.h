// Test support: a scripted lock server on 127.0.0.1 (of the network
// namespace of the thread that starts it) for the lock-server client's
// tests. It runs its own event loop and the real RPC engine with the lock
// server's identity (kind SERVER, the lock protocol's cluster id, the
// cluster's authentication domain), records every request and answers each
// type from a script: the handler set for the type, else a 40-byte status
// reply with status 0. A handler returns the whole reply (the fake writes
// the length, type and transaction id over its first 24 bytes; a reply
// shorter than 24 bytes is sent as 24), or nothing to refuse the request
// with an RPC error.
//
// Threads: every member from any thread but the fake's loop.
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/tuvo_ls_proto.h"

struct discov;

using fake_ls_bytes = std::vector<uint8_t>;
using fake_ls_handler = std::function<std::optional<fake_ls_bytes>(const fake_ls_bytes &req)>;

class FakeLs {
 public:
  explicit FakeLs(std::string cluster = "devc", uint64_t host_id = 0x61) : cluster_(std::move(cluster)), host_id_(host_id) {}
  ~FakeLs() { Stop(); }
  FakeLs(const FakeLs &) = delete;
  FakeLs &operator=(const FakeLs &) = delete;

  // Starts the loop and listens on 127.0.0.1 (a port the system chooses).
  // The cluster key: the process's qov_auth key file. 0 or -errno.
  int Start();
  void Stop();

  uint16_t port() const { return port_; }
  uint64_t host_id() const { return host_id_; }

  void SetHandler(uint32_t type, fake_ls_handler h);
  size_t Count(uint32_t type);
  fake_ls_bytes Last(uint32_t type);

  struct impl;

 private:
  std::string cluster_;
  uint64_t host_id_;
  uint16_t port_ = 0;
  impl *impl_ = nullptr;
};

// A field of a recorded message (0 beyond its end).
template <typename T>
T fake_ls_get(const fake_ls_bytes &m, size_t off) {
  T v{};
  if (off + sizeof(T) <= m.size()) memcpy(&v, m.data() + off, sizeof(T));
  return v;
}

// A reply of `size` bytes (>= 40) with `status` at 32.
fake_ls_bytes fake_ls_status_reply(uint32_t status, size_t size = 40);

// A lock as a search reply lists it; `owner` empty: no owner host.
struct fake_ls_lock {
  ls_ctrl_search_entry e;
  std::string owner;
};
// A CTRL_SEARCH_BRLOCKS reply as the server lays it out: the fixed part,
// the entries, the owner names with their NUL, then the cookie.
fake_ls_bytes fake_ls_search_reply(const std::vector<fake_ls_lock> &locks, bool more, const std::string &cookie,
                                   uint32_t status = 0);

// Registers a lock-server record in "tuvo/ls" through `d` (a client of the
// cluster without namespace): instance `instance`, service "ls", address
// `addr`:`port`, host `host_id`, the given tags. In a coroutine of d's loop.
int fake_ls_co_register(discov *d, const std::string &instance, const std::string &addr, uint16_t port,
                        uint64_t host_id, const std::vector<std::string> &tags, const char *name = "ls");
int fake_ls_co_unregister(discov *d, const std::string &instance);
