// The stand-in key-value store; see kv_store.h.
#include "devcluster/kvstore/kv_store.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "devcluster/kvstore/kv_persist.h"
#include "discovery/kvstore_msg_format.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "qov_io/time.h"

namespace {

// Length of kMasterKey. master_change matches only keys longer than this, so the master record,
// whose value also names a member id, never points at itself.
constexpr uint64_t kMasterKeyLen = 16;
const char *const kMasterKey = "_/cluster/master";

// Appends the bytes of `v` as they lie in memory, in the machine's byte order.
template <typename T>
void put(std::vector<uint8_t> &b, T v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  b.insert(b.end(), p, p + sizeof(v));
}

// Copies an entry's reply fields; `with_value` false leaves the value empty, which also shrinks
// item_size.
kv_out_item out_of(const std::string &key, const kv_entry &e, bool with_value) {
  kv_out_item o;
  o.key = key;
  if (with_value) o.value = e.value;
  o.gen = e.gen;
  o.ttl = e.ttl;
  o.flags = e.flags;
  return o;
}

// Wire size of one reply item. For example, key "k" with value "v" costs the item header plus 2
// bytes.
uint64_t item_size(const kv_out_item &o) { return KVSTORE_ITEM_HDR_SIZE + o.key.size() + o.value.size(); }

// Member records use this exact layout. master_change finds a member by the text "\"id\":N," that
// this function produces.
std::string member_json(uint64_t id, const std::string &host, const std::string &ip) {
  return "{\"id\":" + std::to_string(id) + ",\"host_id\":\"" + host + "\",\"ipaddr\":\"" + ip + "\"}";
}

}  // namespace

// Checks the header before looking at the items. item_bytes must equal everything after the
// header, and each item's size field moves `off` to the next item. kvstore_item_is_whole keeps
// every item within the remaining bytes.
uint32_t kv_parse_request(const uint8_t *m, uint32_t len, kv_request *out) {
  if (len < KVSTORE_HDR_SIZE) return KVSTORE_S_INVALID;
  out->op = kvstore_ld32(m + KVSTORE_OFF_OP);
  out->flags = kvstore_ld32(m + KVSTORE_OFF_FLAGS);
  out->stor_gen = kvstore_ld64(m + KVSTORE_OFF_STOR_GEN);
  out->max_reply = kvstore_ld32(m + KVSTORE_OFF_MAX_REPLY);
  uint32_t item_bytes = kvstore_ld32(m + KVSTORE_OFF_ITEM_BYTES);
  if (out->op < KVSTORE_OP_PUT || out->op > KVSTORE_OP_DELETE) return KVSTORE_S_INVALID;
  if (item_bytes != len - KVSTORE_HDR_SIZE || item_bytes == 0) return KVSTORE_S_INVALID;
  uint32_t off = KVSTORE_HDR_SIZE;
  while (off < len) {
    const uint8_t *it = m + off;
    if (!kvstore_item_is_whole(it, len - off)) return KVSTORE_S_INVALID;
    uint32_t size = kvstore_ld32(it + KVITEM_OFF_SIZE);
    uint32_t ks = kvstore_ld32(it + KVITEM_OFF_KEY_SIZE);
    uint32_t vo = kvstore_ld32(it + KVITEM_OFF_VALUE_OFF);
    uint32_t vs = kvstore_ld32(it + KVITEM_OFF_VALUE_SIZE);
    if (ks == 0) return KVSTORE_S_INVALID;
    kv_req_item ri;
    ri.gen = kvstore_ld64(it + KVITEM_OFF_GEN);
    ri.ttl = kvstore_ld64(it + KVITEM_OFF_TTL);
    ri.flags = kvstore_ld32(it + KVITEM_OFF_FLAGS);
    ri.key.assign(reinterpret_cast<const char *>(it + KVSTORE_ITEM_HDR_SIZE), ks);
    // The value offset counts from the end of the item header, as kv_encode_reply writes it: there
    // the value directly follows the key.
    ri.value.assign(reinterpret_cast<const char *>(it + KVSTORE_ITEM_HDR_SIZE + vo), vs);
    out->items.push_back(std::move(ri));
    off += size;
  }
  // Get, getrange, keepalive and watch name one key or range, so they need exactly one item. Put
  // and delete may carry many.
  bool single = out->op >= KVSTORE_OP_GET && out->op <= KVSTORE_OP_WATCH;
  if (single && out->items.size() != 1) return KVSTORE_S_INVALID;
  return KVSTORE_S_OK;
}

uint64_t kv_reply_size(const std::vector<kv_out_item> &items) {
  uint64_t n = KVSTORE_HDR_SIZE;
  for (const auto &o : items) n += item_size(o);
  return n;
}

std::vector<uint8_t> kv_encode_reply(uint32_t op, const kv_reply &r) {
  // The buffer starts at message byte 24, so every header offset below is shifted by 24.
  std::vector<uint8_t> b(KVSTORE_HDR_SIZE - 24, 0);  // from byte 24
  uint64_t item_bytes = kv_reply_size(r.items) - KVSTORE_HDR_SIZE;
  kvstore_st32(&b[KVSTORE_OFF_OP - 24], op);
  kvstore_st32(&b[KVSTORE_OFF_FLAGS - 24], r.flags);
  kvstore_st64(&b[KVSTORE_OFF_STOR_GEN - 24], r.stor_gen);
  kvstore_st32(&b[KVSTORE_OFF_ITEM_BYTES - 24], uint32_t(item_bytes));
  // Item layout: gen, ttl, 16 zero bytes, flags, total size, key size, value offset, value size, 4
  // zero bytes, then the key and the value.
  for (const auto &o : r.items) {
    put<uint64_t>(b, o.gen);
    put<uint64_t>(b, o.ttl);
    b.insert(b.end(), 16, 0);
    put<uint32_t>(b, o.flags);
    put<uint32_t>(b, uint32_t(item_size(o)));
    put<uint32_t>(b, uint32_t(o.key.size()));
    put<uint32_t>(b, uint32_t(o.key.size()));  // value offset
    put<uint32_t>(b, uint32_t(o.value.size()));
    b.insert(b.end(), 4, 0);
    b.insert(b.end(), o.key.begin(), o.key.end());
    b.insert(b.end(), o.value.begin(), o.value.end());
  }
  return b;
}

// ---- Store ------------------------------------------------------------------------

kv_store::kv_store(std::string path) {
  if (!path.empty()) persist_ = std::make_unique<kv_persist>(std::move(path));
}

kv_store::~kv_store() = default;

// Monotonic seconds plus whatever "advance" added, so tests can move TTLs without waiting.
uint64_t kv_store::now_s() const { return qov_time_mono_us() / 1000000 + clock_offset_; }

// A TTL near 2^64 must not wrap the deadline into the past (the item would
// expire at once): it saturates, and the item lives for good.
uint64_t kv_store::deadline_after(uint64_t ttl) const {
  // Example: with now = 100 and ttl = UINT64_MAX - 50, now + ttl would wrap. Because ttl >
  // UINT64_MAX - 100, the deadline saturates instead.
  uint64_t now = now_s();
  return ttl > UINT64_MAX - now ? UINT64_MAX : now + ttl;
}

// Gives the entry of `key` the deadline `d` (0: none) in the entry and in
// the index of deadlines.
void kv_store::set_deadline(const std::string &key, kv_entry &e, uint64_t d) {
  // The index is keyed by (deadline, key), so the old pair must go before the deadline changes, or
  // a stale pair would later expire the key.
  if (e.deadline) deadlines_.erase({e.deadline, key});
  e.deadline = d;
  if (d) deadlines_.emplace(d, key);
}

// (I2): raises G and puts `e` under `key` with the new generation.
uint64_t kv_store::stamp(const std::string &key, kv_entry e) {
  // gen_ starts at 1, so the first stamp yields 2 (I3). Only live items with a TTL get a deadline;
  // tombstones never enter the index.
  e.gen = ++gen_;
  uint64_t d = !e.tombstone && e.ttl ? deadline_after(e.ttl) : 0;
  // The old slot's pair is removed first, then the entry moves in with deadline 0. This way
  // set_deadline never erases a pair by a deadline copied from elsewhere.
  e.deadline = 0;
  kv_entry &slot = map_[key];
  set_deadline(key, slot, 0);
  slot = std::move(e);
  set_deadline(key, slot, d);
  // Duplicates are allowed here; flush sorts them out.
  if (persist_) dirty_.push_back(key);
  return gen_;
}

// Half-open range [start, end), where an empty end means no upper bound. Example: start "w/", end
// "w0" holds "w/new" but not "z".
bool kv_store::in_range(const kv_request &rq, const std::string &key, bool strictly_after) {
  const kv_req_item &it = rq.items[0];
  int c = key.compare(it.key);
  if (c < 0 || (c == 0 && strictly_after)) return false;
  return it.value.empty() || key < it.value;
}

uint32_t kv_store::reply_limit(const kv_request &rq) const {
  // A max_reply of 0 means the server's own largest reply. Larger requests are capped to it.
  return rq.max_reply == 0 ? KV_SERVER_MAX_REPLY : std::min<uint32_t>(rq.max_reply, KV_SERVER_MAX_REPLY);
}

void kv_store::exec(const kv_request &rq, kv_reply *r) {
  // Expiring first lets every request see ran-out items as tombstones, with their generations
  // already stamped.
  expire();
  r->status = KVSTORE_S_OK;
  r->flags = 0;
  r->items.clear();
  if (reply_limit(rq) < KVSTORE_HDR_SIZE) {
    r->status = KVSTORE_S_INVALID;
    return;
  }
  // Watches have their own entry point, watch(), and land in the default case here.
  switch (rq.op) {
    case KVSTORE_OP_PUT: exec_put(rq, r); break;
    case KVSTORE_OP_DELETE: exec_delete(rq, r); break;
    case KVSTORE_OP_GET: exec_get(rq, r); break;
    case KVSTORE_OP_GETRANGE: exec_range(rq, r); break;
    case KVSTORE_OP_KEEPALIVE: exec_keepalive(rq, r); break;
    default: r->status = KVSTORE_S_INVALID; break;
  }
  // Refused requests answer with no items; stor_gen always reports the current generation.
  if (r->status != KVSTORE_S_OK) r->items.clear();
  r->stor_gen = gen_;
}

void kv_store::exec_put(const kv_request &rq, kv_reply *r) {
  // The items apply in order, each against the state the earlier ones
  // left, and any status refuses the whole request (I4): decide every item
  // first, against the stored state with the earlier items' writes on top.
  std::map<std::string, uint64_t> written;  // key -> generation an earlier item stamps
  // `next` predicts the generations stamp will hand out, since only writing items are stamped and
  // in order. Example: with gen_ = 5, items (a, gen 0) and (a, gen 6): the first is predicted 6,
  // so the second matches and gets 7.
  uint64_t next = gen_;
  std::vector<bool> write(rq.items.size());
  for (size_t i = 0; i < rq.items.size(); i++) {
    const kv_req_item &it = rq.items[i];
    // An item that would not fit even alone in the largest reply could never be read back by get
    // or range.
    if (KVSTORE_HDR_SIZE + KVSTORE_ITEM_HDR_SIZE + it.key.size() + it.value.size() > KV_SERVER_MAX_REPLY) {
      r->status = KVSTORE_S_INVALID;  // could never be read back
      return;
    }
    bool live = false;
    uint64_t cur = 0;
    if (auto w = written.find(it.key); w != written.end()) {
      live = true;
      cur = w->second;
    } else if (auto f = map_.find(it.key); f != map_.end() && !f->second.tombstone) {
      live = true;
      cur = f->second.gen;
    }
    // With the gen-check flag, a missing key or a generation mismatch refuses the whole request.
    // Without it, a create of a live key or a mismatching generation silently skips the item,
    // which answers with generation 0.
    if (rq.flags & KVSTORE_F_GEN_CHECK) {
      if (!live) r->status = KVSTORE_S_NOT_FOUND;
      else if (cur != it.gen) r->status = KVSTORE_S_GEN_MISMATCH;
      write[i] = true;
    } else if (it.gen == 0) {
      write[i] = true;
    } else if (it.gen == 1) {
      write[i] = !live;
    } else if (!live) {
      r->status = KVSTORE_S_NOT_FOUND;
    } else {
      write[i] = cur == it.gen;
    }
    if (r->status) return;
    if (write[i]) written[it.key] = ++next;
  }
  for (size_t i = 0; i < rq.items.size(); i++) {
    const kv_req_item &it = rq.items[i];
    kv_out_item o;
    o.key = it.key;
    if (write[i]) {
      kv_entry e;
      e.value = it.value;
      e.ttl = it.ttl;
      // Of the client's item flags only expire-on-master-change is stored.
      e.flags = it.flags & KVITEM_F_EXPIRE_ON_MASTER_CHANGE;
      o.gen = stamp(it.key, std::move(e));
    }
    r->items.push_back(std::move(o));
  }
  // Saving happens before the reply leaves exec; a write failure ends the process instead.
  save();
}

void kv_store::exec_delete(const kv_request &rq, kv_reply *r) {
  // In order, as for puts: a key an earlier item deleted is gone.
  std::set<std::string> deleted;
  for (const auto &it : rq.items) {
    auto f = map_.find(it.key);
    // A key deleted by an earlier item of this request counts as gone (I6). An item generation of
    // 0 deletes whatever generation is stored.
    if (f == map_.end() || f->second.tombstone || deleted.count(it.key)) r->status = KVSTORE_S_NOT_FOUND;
    else if (it.gen != 0 && f->second.gen != it.gen) r->status = KVSTORE_S_GEN_MISMATCH;
    if (r->status) return;
    deleted.insert(it.key);
  }
  for (const auto &it : rq.items) {
    // The tombstone keeps the last value and TTL. stamp gives it no deadline, so it never expires
    // again.
    kv_entry e = map_[it.key];
    e.tombstone = true;
    e.flags = KVITEM_F_DELETED;
    kv_out_item o;
    o.key = it.key;
    o.gen = stamp(it.key, std::move(e));
    r->items.push_back(std::move(o));
  }
  save();
}

void kv_store::exec_get(const kv_request &rq, kv_reply *r) {
  auto f = map_.find(rq.items[0].key);
  if (f == map_.end() || f->second.tombstone) {
    r->status = KVSTORE_S_NOT_FOUND;
    return;
  }
  r->items.push_back(out_of(f->first, f->second, true));
  // Even a single item must fit the client's limit; there is no partial get.
  if (kv_reply_size(r->items) > reply_limit(rq)) r->status = KVSTORE_S_INVALID;
}

void kv_store::exec_range(const kv_request &rq, kv_reply *r) {
  bool after = rq.flags & KVSTORE_F_CONTINUE;
  uint64_t size = KVSTORE_HDR_SIZE, limit = reply_limit(rq);
  // Keys start at lower_bound, so the only keys out of range are the start key itself under
  // continue, and keys at or past the end. Past the end, break is enough because the map is
  // ordered.
  for (auto f = map_.lower_bound(rq.items[0].key); f != map_.end(); ++f) {
    if (!in_range(rq, f->first, after)) {
      if (f->first == rq.items[0].key) continue;  // the continue key itself
      break;
    }
    // Tombstones are skipped and neither count toward the page cap nor toward the size.
    if (f->second.tombstone) continue;
    kv_out_item o = out_of(f->first, f->second, true);
    bool full = (page_cap_ && r->items.size() >= page_cap_) || size + item_size(o) > limit;
    if (full) {
      // The client continues by sending the last returned key with the continue flag, which
      // excludes that key.
      if (r->items.empty()) r->status = KVSTORE_S_INVALID;  // limit below one item
      else r->flags |= KVSTORE_F_MORE;
      return;
    }
    size += item_size(o);
    r->items.push_back(std::move(o));
  }
}

// A missing or deleted key is still answered with status OK, with generation and TTL 0. The
// refresh stamps nothing and is not saved, because deadlines are not persisted.
void kv_store::exec_keepalive(const kv_request &rq, kv_reply *r) {
  auto f = map_.find(rq.items[0].key);
  kv_out_item o;
  o.key = rq.items[0].key;
  if (f != map_.end() && !f->second.tombstone) {
    if (f->second.ttl) set_deadline(f->first, f->second, deadline_after(f->second.ttl));
    o.gen = f->second.gen;
    o.ttl = f->second.ttl;
  }
  r->items.push_back(std::move(o));
}

bool kv_store::watch(const kv_request &rq, kv_reply *r) {
  expire();
  r->status = KVSTORE_S_OK;
  r->flags = 0;
  r->items.clear();
  r->stor_gen = gen_;
  // A start below floor_ may miss tombstones dropped by compaction; a start above gen_ names
  // changes that never happened.
  if (rq.stor_gen < floor_ || rq.stor_gen > gen_) {
    r->status = KVSTORE_S_GEN_MISMATCH;
    return true;
  }
  if (reply_limit(rq) < KVSTORE_HDR_SIZE) {
    r->status = KVSTORE_S_INVALID;
    return true;
  }
  std::vector<kv_out_item> all;
  // Tombstones are included, so deletions and expiries are reported too. Each key appears once, in
  // its latest state, so earlier changes to the same key are folded into one.
  for (auto f = map_.lower_bound(rq.items[0].key); f != map_.end() && in_range(rq, f->first, false); ++f)
    if (f->second.gen > rq.stor_gen) all.push_back(out_of(f->first, f->second, true));
  if (all.empty()) return false;
  std::sort(all.begin(), all.end(), [](const kv_out_item &a, const kv_out_item &b) { return a.gen < b.gen; });
  // Oldest first; a cut never falls between items of one generation.
  uint64_t size = KVSTORE_HDR_SIZE, limit = reply_limit(rq);
  size_t n = 0;
  while (n < all.size() && size + item_size(all[n]) <= limit && !(watch_cap_ && n >= watch_cap_)) {
    size += item_size(all[n]);
    n++;
  }
  if (n < all.size()) {
    while (n > 0 && all[n - 1].gen == all[n].gen) n--;
    r->flags |= KVSTORE_F_MORE;
  }
  all.resize(n);
  r->items = std::move(all);
  return true;
}

// Every request starts here: the index of deadlines makes it cost the
// items that expire, not the size of the store.
bool kv_store::expire() {
  // Each pass takes the earliest deadline. stamp removes its pair from the index, so the loop
  // always advances.
  uint64_t now = now_s();
  bool changed = false;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    std::string key = deadlines_.begin()->second;
    kv_entry t = map_.at(key);
    t.tombstone = true;
    t.flags = KVITEM_F_EXPIRED | KVITEM_F_DELETED;
    stamp(key, std::move(t));  // takes its deadline out of the index
    changed = true;
  }
  if (changed) save();
  return changed;
}

int kv_store::seed_membership(const std::string &host, const std::string &ip) {
  // One member, id 1, which is also the master.
  for (const char *key : {"_/cluster/local/mds/m1", kMasterKey}) {
    auto f = map_.find(key);
    if (f != map_.end() && !f->second.tombstone) continue;
    kv_entry e;
    e.value = member_json(1, host, ip);
    stamp(key, std::move(e));
  }
  // Returns the error instead of stopping, because nothing has been answered at start-up.
  return flush();
}

void kv_store::master_change(uint64_t id) {
  expire();
  auto f = map_.find(kMasterKey);
  kv_entry e;
  // Without an id, the master record keeps its content but is stamped anew, so watchers see a
  // change.
  if (f != map_.end()) e.value = f->second.value;
  if (id) {
    // Point the master record at the member record that names `id`.
    for (const auto &[key, m] : map_)
      if (!m.tombstone && key.rfind("_/cluster/", 0) == 0 && key.size() > kMasterKeyLen &&
          m.value.find("\"id\":" + std::to_string(id) + ",") != std::string::npos)
        e.value = m.value;
  }
  stamp(kMasterKey, std::move(e));
  // stamp only rewrites keys already in the map, so no entry is added during this loop.
  for (auto &[key, it] : map_) {
    if (it.tombstone || !(it.flags & KVITEM_F_EXPIRE_ON_MASTER_CHANGE)) continue;
    kv_entry t = it;
    t.tombstone = true;
    t.flags = KVITEM_F_EXPIRED | KVITEM_F_DELETED;
    stamp(key, std::move(t));
  }
  save();
}

void kv_store::compact() {
  // Afterwards, watches from any earlier generation are refused (I5). The test's watch from 1 gets
  // 203.
  for (auto f = map_.begin(); f != map_.end();) f = f->second.tombstone ? map_.erase(f) : std::next(f);
  floor_ = gen_;
  if (persist_ && persist_->append_compaction(gen_) < 0)
    qov_fatal_exit(1, "kvstore: cannot write the change log, stopping rather than forget a compaction");
}

// ---- Persistence ----------------------------------------------------------------

// Writes the keys stamped since the last flush as one change (kv_persist.h).
int kv_store::flush() {
  if (!persist_ || dirty_.empty()) return 0;
  // A key stamped several times since the last flush is written once, in its latest state.
  std::sort(dirty_.begin(), dirty_.end());
  dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
  int rc = persist_->append_changes(map_, gen_, dirty_);
  dirty_.clear();
  return rc;
}

// A change that is not on disk must not be answered: after a restart its
// generation would be handed out again. Stop instead; the change log holds
// every change answered so far.
void kv_store::save() {
  if (flush() < 0) qov_fatal_exit(1, "kvstore: cannot write the change log, stopping before answering the change");
}

int kv_store::load() {
  if (!persist_) return 0;
  // Deadlines are not on disk, so every live TTL restarts from the current clock.
  int rc = persist_->load(&map_, &gen_, &floor_);
  if (rc < 0) return rc;
  deadlines_.clear();
  for (auto &[key, e] : map_)
    if (!e.tombstone && e.ttl) set_deadline(key, e, deadline_after(e.ttl));
  return 0;
}

bool kv_store::checkpoint_due() const { return persist_ && persist_->checkpoint_due(); }

kv_checkpoint *kv_store::begin_checkpoint() { return persist_ ? persist_->begin_checkpoint() : nullptr; }

// Requires a persistence path, which is the only case in which begin_checkpoint hands out a
// checkpoint.
void kv_store::end_checkpoint(kv_checkpoint *c, int rc) { persist_->end_checkpoint(c, rc); }

void kv_store::set_checkpoint_min(uint64_t bytes) {
  if (persist_) persist_->set_checkpoint_min(bytes);
}
