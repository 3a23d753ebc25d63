// Test support: a scripted metadata server on loopback for the client
// library's tests and benchmarks. It runs its own event loop and the real
// RPC engine with the cluster key (the process's qov_auth key file), can
// register itself in service discovery as a metadata server does (namespace
// "tuvo/mds" of the cluster "devc", instance = share, tags "fsname:" and
// "fsid:"), records every request it receives, and answers each request
// type from a script:
//   - the next step pushed for the type (Push), else the type's default
//     step (SetDefault), else a plain success;
//   - a step gives the status, the reply (the natural one below, or any
//     bytes from its own function), a length to cut or zero-extend it to,
//     a delay, or no answer at all (silent, or the connection dropped);
//     it may change the natural content first (a map that moves a vDisk
//     when one is reported).
// Like the real server it registers clients: a request of an unseen client
// id without the register flag gets status 1 (no step is used for it), an
// older epoch than the registered one status 2.
//
// Natural replies (status 0) are well-formed: LOOKUP, CREATE, MKDIR and
// SYMLINK return a handle made from the name, READDIR pages through
// `dir_entries`, GET_VDISK_MAP returns `vdisk_map`, GET_XATTR the value
// `xattr_value` (status 14 with its size when it does not fit), and so on.
// Error statuses get the blocks the real server sends with them. Blocks a
// natural reply carries are present: a directory of size 100 before and
// 200 after (FAKE_MDS_SIZE_BEFORE, FAKE_MDS_SIZE_AFTER).
//
// Threads: every public member may be called from any thread but the
// fake's loop; the settings below are read under the fake's mutex, so set
// them before the requests that use them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/tuvo_mds_proto.h"

struct discov;
struct qov_process;
struct qov_rpc_msg;

using fake_mds_bytes = std::vector<uint8_t>;

#define FAKE_MDS_SIZE_BEFORE 100u
#define FAKE_MDS_SIZE_AFTER 200u

// What the natural replies are made of (FakeMds::Set).
struct fake_mds_content {
  std::vector<std::string> dir_entries = {"a", "b", "c"};
  uint32_t readdir_page = 2;  // entries per READDIR reply
  std::vector<mds_vdisk_map_entry> vdisk_map;
  std::string xattr_value = "value!";
  std::string xattr_names = std::string("user.a\0user.b\0", 14);
  std::string link_target = "the/target";
  mds_fs_info_reply fs_info = {};
};

struct fake_mds_step {
  uint32_t status = 0;
  uint32_t delay_ms = 0;  // answer this much later
  bool drop = false;      // reset the connection instead of answering
  bool silent = false;    // never answer
  // The whole reply from the request (the fake writes the length, type,
  // transaction id and the status word), instead of the natural one.
  std::function<fake_mds_bytes(const fake_mds_bytes &req)> reply;
  int64_t size = -1;  // the reply cut or zero-extended to this length
  // Applied to the content when the step is used, before the reply is
  // made (a server changing its mind on a request).
  std::function<void(fake_mds_content &)> change;

  fake_mds_step with_size(int64_t n) const {
    fake_mds_step c = *this;
    c.size = n;
    return c;
  }
  fake_mds_step with_delay(uint32_t ms) const {
    fake_mds_step c = *this;
    c.delay_ms = ms;
    return c;
  }
};

// Steps by what they do.
namespace fake {
inline fake_mds_step status(uint32_t s) {
  fake_mds_step x;
  x.status = s;
  return x;
}
inline fake_mds_step ok() { return fake_mds_step{}; }
inline fake_mds_step cut(int64_t n) { return ok().with_size(n); }
inline fake_mds_step drop() {
  fake_mds_step x;
  x.drop = true;
  return x;
}
inline fake_mds_step silent() {
  fake_mds_step x;
  x.silent = true;
  return x;
}
inline fake_mds_step reply(std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> fn,
                           uint32_t status = 0) {
  fake_mds_step x;
  x.status = status;
  x.reply = std::move(fn);
  return x;
}
}  // namespace fake

class FakeMds {
 public:
  struct options {
    std::string share = "share1";
    uint64_t fs_id = 0xab;
    uint64_t host_id = 0x51;
    std::string cluster = "devc";
    bool register_clients = true;
    bool record = true;  // keep every request (benchmarks turn it off)
  };

  explicit FakeMds(options o);
  FakeMds() : FakeMds(options{}) {}
  ~FakeMds();
  FakeMds(const FakeMds &) = delete;
  FakeMds &operator=(const FakeMds &) = delete;

  // Starts the loop and listens on 127.0.0.1 (a port the system chooses).
  // 0 or -errno.
  int Start();
  // Answers nothing any more; held and delayed requests are dropped.
  void Stop();
  // The record of this server in discovery (written again: a new port).
  int Register();
  int Unregister();
  // Listens on a new port, drops the old listener and its connections and,
  // when registered, updates the record. 0 or -errno.
  int Move();

  uint16_t port() const { return port_; }
  const options &opts() const { return opts_; }

  void Push(uint32_t type, std::initializer_list<fake_mds_step> steps);
  void SetDefault(uint32_t type, fake_mds_step step);
  // Every request received so far (of `type`; 0: all), as received.
  std::vector<fake_mds_bytes> Requests(uint32_t type = 0);
  fake_mds_bytes Last(uint32_t type);
  size_t Count(uint32_t type);
  // Waits until `n` requests of `type` arrived; false after `timeout`.
  bool WaitFor(uint32_t type, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Natural content, guarded by the mutex.
  using content = fake_mds_content;
  void Set(const std::function<void(content &)> &fn);
  // Runs `fn` with the handle of every file a natural CREATE reply makes,
  // before the reply goes out: where a metadata server would have made the
  // file's data file on its data vDisk. On the fake's loop thread, outside
  // the mutex; it may wait for work of other loops.
  void OnCreate(std::function<void(const mds_fh &)> fn);

  // The handle the natural replies give for `name` (inode from the name,
  // type from the request, 20 bytes in use).
  static mds_fh HandleOf(const std::string &name, uint8_t type);

  struct impl;

 private:
  options opts_;
  impl *impl_ = nullptr;
  uint16_t port_ = 0;
};

// Reads a field of a recorded message.
template <typename T>
T fake_mds_get(const fake_mds_bytes &m, size_t off) {
  T v{};
  if (off + sizeof(T) <= m.size()) memcpy(&v, m.data() + off, sizeof(T));
  return v;
}
