// The stand-in key-value store of the one-machine cluster: the state and
// the rules behind the cluster key-value message (kvstore_msg_format.h),
// without the transport. kv_server.h puts it on the RPC engine.
//
// State: one store generation G and, per key, its latest state: a live
// item or a tombstone (deleted or expired; it keeps the last value).
// Invariants:
//  (I1) G never goes backwards, across restarts too (persistence file).
//  (I2) Every successful put, delete and expiry raises G by one and stamps
//       the item or tombstone with the new G; nothing else changes G.
//  (I3) No item carries generation 1 (a put with item generation 1 means
//       "create"), so the first write is stamped 2 or more.
//  (I4) A refused request (non-zero status) changes nothing.
//  (I5) floor <= G; watches from below the floor (tombstones dropped by a
//       compaction) or from above G are refused with 203.
//  (I6) The items of one put or delete apply in order, each against the
//       state the earlier items left (a second create of one key writes
//       nothing, a second delete of one key is "not found").
//
// Persistence (optional): an image and change logs, kv_persist.h. Every
// change is on disk before it is answered; TTL deadlines are not kept: after
// a restart every TTL runs afresh.
//
// Not thread-safe: the server uses it from its loop only.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class kv_persist;
struct kv_checkpoint;

struct kv_req_item {
  uint64_t gen = 0, ttl = 0;
  uint32_t flags = 0;
  std::string key, value;
};

struct kv_request {
  uint32_t op = 0, flags = 0;
  uint64_t stor_gen = 0;
  uint32_t max_reply = 0;
  std::vector<kv_req_item> items;
};

struct kv_out_item {
  std::string key, value;
  uint64_t gen = 0, ttl = 0;
  uint32_t flags = 0;
};

struct kv_reply {
  uint32_t status = 0;
  uint32_t flags = 0;
  uint64_t stor_gen = 0;
  std::vector<kv_out_item> items;
};

// Parses a request message (`len` bytes, header included). 0 or 29 (the
// reasons the message format gives for an invalid request).
uint32_t kv_parse_request(const uint8_t *msg, uint32_t len, kv_request *out);
// Bytes of the reply body from offset 24 on (the caller adds the transport
// header): the 80 header bytes after it and the items.
std::vector<uint8_t> kv_encode_reply(uint32_t op, const kv_reply &r);
// Reply size of `items` with the 104-byte header.
uint64_t kv_reply_size(const std::vector<kv_out_item> &items);

// The server's own largest reply.
constexpr uint32_t KV_SERVER_MAX_REPLY = 1048576;

struct kv_entry {
  std::string value;
  uint64_t gen = 0, ttl = 0;
  uint32_t flags = 0;
  bool tombstone = false;
  uint64_t deadline = 0;  // TTL clock seconds; 0 = none
};

class kv_store {
 public:
  // `path` empty: memory only. load() reads its files (none is an empty
  // store). 0 or -errno; -EUCLEAN for a damaged file (the store refuses to
  // start rather than lose or rewind it), -EINVAL for a path that is not a
  // regular file.
  explicit kv_store(std::string path);
  ~kv_store();
  int load();

  // Requests other than a watch; watch() evaluates one without waiting.
  // A change that cannot be written to the persistence file stops the
  // process: answering it could let the generation go back after a restart.
  void exec(const kv_request &rq, kv_reply *r);
  // Changes in the request's range after its generation. Returns false
  // when there are none (the caller waits or answers per the no-wait flag);
  // a refused watch returns true with r->status set.
  bool watch(const kv_request &rq, kv_reply *r);
  // True when `key` lies in the request's range.
  static bool in_range(const kv_request &rq, const std::string &key, bool strictly_after);

  // Expires live items whose TTL ran out. True when something changed.
  bool expire();
  // Seeds the membership records unless present. 0, or the -errno of
  // writing them (at start-up, so nothing was answered yet).
  int seed_membership(const std::string &host_id_hex, const std::string &ipaddr);
  // Rewrites the master record (to member `id`, or unchanged content) and
  // expires every item flagged expire-on-master-change.
  void master_change(uint64_t id);
  // Drops every tombstone; watches from before now are refused.
  void compact();
  void advance_clock(uint64_t seconds) { clock_offset_ += seconds; }
  void set_page_cap(uint32_t n) { page_cap_ = n; }
  void set_watch_cap(uint32_t n) { watch_cap_ = n; }

  // Checkpoints of the persistence files (kv_persist.h), run by the owner
  // off the loop: begin and end on the loop, kv_persist_run_checkpoint
  // between them on any thread. Without a path nothing is ever due.
  bool checkpoint_due() const;
  kv_checkpoint *begin_checkpoint();
  void end_checkpoint(kv_checkpoint *c, int rc);
  void set_checkpoint_min(uint64_t bytes);

  uint64_t generation() const { return gen_; }
  uint64_t floor() const { return floor_; }
  const std::map<std::string, kv_entry> &entries() const { return map_; }

 private:
  uint64_t now_s() const;
  uint64_t deadline_after(uint64_t ttl) const;
  void set_deadline(const std::string &key, kv_entry &e, uint64_t d);
  uint64_t stamp(const std::string &key, kv_entry e);
  void exec_put(const kv_request &rq, kv_reply *r);
  void exec_delete(const kv_request &rq, kv_reply *r);
  void exec_get(const kv_request &rq, kv_reply *r);
  void exec_range(const kv_request &rq, kv_reply *r);
  void exec_keepalive(const kv_request &rq, kv_reply *r);
  uint32_t reply_limit(const kv_request &rq) const;
  int flush();
  void save();

  std::unique_ptr<kv_persist> persist_;  // NULL: memory only
  std::vector<std::string> dirty_;       // keys stamped since the last flush
  std::map<std::string, kv_entry> map_;  // bytewise key order
  std::set<std::pair<uint64_t, std::string>> deadlines_;  // (deadline, key) of live items with a TTL
  uint64_t gen_ = 1;
  uint64_t floor_ = 0;
  uint64_t clock_offset_ = 0;
  uint32_t page_cap_ = 0, watch_cap_ = 0;  // 0 = none
};
