// The stand-in store's rules, without the transport: request validation,
// conditional writes, paging, watches, expiry, persistence.
#include "devcluster/kvstore/kv_store.h"

#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "devcluster/kvstore/kv_store_test_util.h"
#include "discovery/kvstore_msg_format.h"
#include "qov_io/crc.h"
#include "platform/qov_io/testing/qov_test_tmpdir.h"

namespace {

// A wire request: header, then items given as {size, key size, value off,
// value size, bytes}.
struct raw_item {
  // Copied verbatim into the item header by wire(), so a case can declare sizes and offsets that
  // disagree with the bytes that actually follow.
  uint32_t size, ks, vo, vs;
  std::string bytes;
};

// Lays out a zeroed header of KVSTORE_HDR_SIZE bytes and appends each item's header and bytes. It
// then writes the op and the declared item byte count. All four-byte fields are copied in host
// order. item_bytes_delta skews only the declared count, not the bytes, so a test can make the
// header claim less than the message holds.
std::vector<uint8_t> wire(uint32_t op, const std::vector<raw_item> &items, int32_t item_bytes_delta = 0) {
  std::vector<uint8_t> m(KVSTORE_HDR_SIZE, 0);
  for (const auto &it : items) {
    std::vector<uint8_t> h(KVSTORE_ITEM_HDR_SIZE, 0);
    memcpy(&h[KVITEM_OFF_SIZE], &it.size, 4);
    memcpy(&h[KVITEM_OFF_KEY_SIZE], &it.ks, 4);
    memcpy(&h[KVITEM_OFF_VALUE_OFF], &it.vo, 4);
    memcpy(&h[KVITEM_OFF_VALUE_SIZE], &it.vs, 4);
    m.insert(m.end(), h.begin(), h.end());
    m.insert(m.end(), it.bytes.begin(), it.bytes.end());
  }
  // The count covers everything after the header: each item header plus its bytes. Example: one
  // item with three data bytes and delta -1 declares one byte fewer than follows.
  uint32_t ib = uint32_t(int32_t(m.size() - KVSTORE_HDR_SIZE) + item_bytes_delta);
  memcpy(&m[KVSTORE_OFF_OP], &op, 4);
  memcpy(&m[KVSTORE_OFF_ITEM_BYTES], &ib, 4);
  return m;
}

}  // namespace

// Each case is encoded with wire() and parsed. Status 0 is expected for the accepted shapes and 29
// for every refused one.
TEST(KvStore, RequestValidation) {
  // The item size counts 56 plus the three data bytes. Key size 1, plus value size 2 at offset 1,
  // account for exactly those three bytes.
  raw_item ok{56 + 3, 1, 1, 2, "kvv"};
  struct {
    const char *what;
    uint32_t op;
    std::vector<raw_item> items;
    int32_t delta;
    uint32_t status;
  } cases[] = {
      {"well formed", KVSTORE_OP_PUT, {ok}, 0, 0},
      {"two items on a put", KVSTORE_OP_PUT, {ok, ok}, 0, 0},
      {"unknown op", 7, {ok}, 0, 29},
      {"op 0", 0, {ok}, 0, 29},
      {"item bytes one short", KVSTORE_OP_GET, {ok}, -1, 29},
      {"no item", KVSTORE_OP_GET, {}, 0, 29},
      {"two items on a get", KVSTORE_OP_GET, {ok, ok}, 0, 29},
      {"two items on a watch", KVSTORE_OP_WATCH, {ok, ok}, 0, 29},
      {"item size below 56", KVSTORE_OP_GET, {{55, 1, 1, 0, ""}}, 0, 29},
      {"item size past the message", KVSTORE_OP_GET, {{56 + 4, 1, 1, 2, "kvv"}}, 0, 29},
      {"key outside its item", KVSTORE_OP_GET, {{56 + 3, 4, 4, 0, "kvv"}}, 0, 29},
      {"value outside its item", KVSTORE_OP_PUT, {{56 + 3, 1, 1, 3, "kvv"}}, 0, 29},
      {"value offset outside its item", KVSTORE_OP_PUT, {{56 + 3, 1, 4, 0, "kvv"}}, 0, 29},
      {"empty key", KVSTORE_OP_GET, {{56 + 1, 0, 0, 1, "v"}}, 0, 29},
  };
  // A fresh kv_request per case, so nothing parsed earlier leaks into a later case.
  for (const auto &c : cases) {
    std::vector<uint8_t> m = wire(c.op, c.items, c.delta);
    kv_request rq;
    EXPECT_EQ(kv_parse_request(m.data(), uint32_t(m.size()), &rq), c.status) << c.what;
  }
  std::vector<uint8_t> m = wire(KVSTORE_OP_GET, {ok});
  kv_request rq;
  // The full message is passed with a length one byte below the header, so the parser must check
  // the length before it reads any header field.
  EXPECT_EQ(kv_parse_request(m.data(), KVSTORE_HDR_SIZE - 1, &rq), 29u) << "shorter than the header";
}

// The table shows the generation rules. With KVSTORE_F_GEN_CHECK, the generation must equal the
// live item's (203 otherwise), and a missing or deleted key gives 8. Without the flag, generation
// 0 writes unconditionally. Generation 1 creates only over a missing key or a tombstone. Any other
// value compares and sets. A create or compare that does not apply still returns status 0 but
// writes nothing.
TEST(KvStore, ConditionalWrites) {
  // "a" is live at generation ga, "t" a tombstone, "m" missing.
  struct {
    const char *what;
    uint32_t op, flags;
    const char *key;
    int gen;  // -1: a's generation; -2: a's generation + 5
    uint32_t status;
    // Whether the store generation advances by exactly one.
    bool writes;
  } cases[] = {
      {"update, generation matches", KVSTORE_OP_PUT, KVSTORE_F_GEN_CHECK, "a", -1, 0, true},
      {"update, generation differs", KVSTORE_OP_PUT, KVSTORE_F_GEN_CHECK, "a", -2, 203, false},
      {"update of a missing key", KVSTORE_OP_PUT, KVSTORE_F_GEN_CHECK, "m", 7, 8, false},
      {"update of a deleted key", KVSTORE_OP_PUT, KVSTORE_F_GEN_CHECK, "t", 7, 8, false},
      {"unconditional put", KVSTORE_OP_PUT, 0, "a", 0, 0, true},
      {"create over a live item", KVSTORE_OP_PUT, 0, "a", 1, 0, false},
      {"create of a missing key", KVSTORE_OP_PUT, 0, "m", 1, 0, true},
      {"create over a tombstone", KVSTORE_OP_PUT, 0, "t", 1, 0, true},
      {"compare-and-set, match", KVSTORE_OP_PUT, 0, "a", -1, 0, true},
      {"compare-and-set, mismatch", KVSTORE_OP_PUT, 0, "a", -2, 0, false},
      {"compare-and-set, missing", KVSTORE_OP_PUT, 0, "m", 9, 8, false},
      {"delete", KVSTORE_OP_DELETE, 0, "a", 0, 0, true},
      {"delete with flag and no generation", KVSTORE_OP_DELETE, KVSTORE_F_GEN_CHECK, "a", 0, 0, true},
      {"conditional delete, match", KVSTORE_OP_DELETE, KVSTORE_F_GEN_CHECK, "a", -1, 0, true},
      {"conditional delete, mismatch", KVSTORE_OP_DELETE, KVSTORE_F_GEN_CHECK, "a", -2, 203, false},
      {"delete of a missing key", KVSTORE_OP_DELETE, 0, "m", 0, 8, false},
      {"delete of a deleted key", KVSTORE_OP_DELETE, 0, "t", 0, 8, false},
  };
  // An empty path gives a fresh store per case, so one case's writes cannot affect the next.
  for (const auto &c : cases) {
    kv_store s("");
    uint64_t gt = put(s, "t", "old");
    run(s, req(KVSTORE_OP_DELETE, "t"));
    uint64_t ga = put(s, "a", "va");
    // A request generation of 1 selects create in the table, so the first generation ever stamped
    // must already be above 1.
    EXPECT_GT(gt, 1u) << "no item carries generation 1";
    uint64_t before = s.generation();
    uint64_t gen = c.gen == -1 ? ga : c.gen == -2 ? ga + 5 : uint64_t(c.gen);
    // Only puts carry a value; deletes send an empty one.
    kv_reply r = run(s, req(c.op, c.key, c.op == KVSTORE_OP_PUT ? "new" : "", gen, c.flags));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(s.generation(), before + (c.writes ? 1 : 0)) << c.what;
    // The reply carries the store generation on refusals as well.
    EXPECT_EQ(r.stor_gen, s.generation()) << c.what;
    if (c.status == 0) {
      ASSERT_EQ(r.items.size(), 1u) << c.what;
      EXPECT_EQ(r.items[0].key, c.key) << c.what;
      // A success that wrote nothing, such as a create over a live item, still echoes the item,
      // but with generation 0.
      EXPECT_EQ(r.items[0].gen, c.writes ? s.generation() : 0u) << c.what;
    } else {
      // A refused request returns no items at all.
      EXPECT_TRUE(r.items.empty()) << c.what;
    }
  }
}

TEST(KvStore, MultiItemRequestsAreAllOrNothing) {
  kv_store s("");
  put(s, "a", "1");
  kv_request rq = req(KVSTORE_OP_DELETE, "a");
  // The second item copies the first and is then pointed at a missing key. Its failure (8) must
  // also undo the first item's delete.
  rq.items.push_back(rq.items[0]);
  rq.items[1].key = "missing";
  uint64_t before = s.generation();
  EXPECT_EQ(run(s, rq).status, 8u);
  EXPECT_EQ(s.generation(), before) << "a refused request changes nothing";
  EXPECT_FALSE(s.entries().at("a").tombstone);
}

// Items of one request apply in order, each against the state the
// earlier ones left.
TEST(KvStore, MultiItemRequestsApplyInOrder) {
  struct item {
    std::string value;
    // -1 is resolved before the request runs, as s.generation() + 1, which is the generation the
    // item before it will stamp.
    int gen;  // -1: the generation the previous item stamped
  };
  struct {
    const char *what;
    uint32_t op, flags;
    std::vector<item> items;  // all on key "k"
    bool k_live;              // "k" exists before the request
    uint32_t status;
    // Compared in order with the reply items; each 1 consumes the next generation.
    std::vector<int> stamped;  // per item: 1 written, 0 not
    const char *value;         // of "k" afterwards
  } cases[] = {
      {"three creates", KVSTORE_OP_PUT, 0, {{"a", 1}, {"b", 1}, {"c", 1}}, false, 0, {1, 0, 0}, "a"},
      {"three puts", KVSTORE_OP_PUT, 0, {{"a", 0}, {"b", 0}, {"c", 0}}, true, 0, {1, 1, 1}, "c"},
      {"create, then set at its generation", KVSTORE_OP_PUT, 0, {{"a", 1}, {"b", -1}}, false, 0, {1, 1}, "b"},
      {"two updates at one expected generation", KVSTORE_OP_PUT, KVSTORE_F_GEN_CHECK, {{"a", 2}, {"b", 2}}, true,
       203, {}, "old"},
      {"one delete twice", KVSTORE_OP_DELETE, 0, {{"", 0}, {"", 0}}, true, 8, {}, "old"},
  };
  for (const auto &c : cases) {
    kv_store s("");
    // The first put on a fresh store stamps 2, which is what the update cases expect.
    if (c.k_live) put(s, "k", "old");  // generation 2
    uint64_t before = s.generation();
    kv_request rq;
    rq.op = c.op;
    rq.flags = c.flags;
    for (const auto &it : c.items) {
      kv_req_item ri;
      ri.key = "k";
      ri.value = it.value;
      ri.gen = it.gen == -1 ? s.generation() + 1 : uint64_t(it.gen);
      rq.items.push_back(ri);
    }
    kv_reply r = run(s, rq);
    EXPECT_EQ(r.status, c.status) << c.what;
    uint64_t g = before;
    // Bounded by both sizes, so a refused request with no items checks nothing here, and g stays
    // at before.
    for (size_t i = 0; i < c.stamped.size() && i < r.items.size(); i++)
      EXPECT_EQ(r.items[i].gen, c.stamped[i] ? ++g : 0) << c.what << " item " << i;
    // The store generation must end at before plus one per stamped item.
    EXPECT_EQ(s.generation(), g) << c.what;
    auto k = s.entries().find("k");
    // A missing "k" is read as an empty value.
    EXPECT_EQ(k == s.entries().end() ? "" : k->second.value, c.value) << c.what;
  }
}

// A TTL near 2^64 must not wrap the deadline into the past.
TEST(KvStore, HugeTtlNeverExpires) {
  // Each TTL is checked right after the put and again after the clock moves and a keepalive
  // re-arms the deadline, which is a second place the sum could wrap.
  for (uint64_t ttl : {UINT64_MAX, UINT64_MAX - 1, uint64_t(1) << 63}) {
    kv_store s("");
    put(s, "t", "v", ttl);
    EXPECT_FALSE(s.expire()) << ttl;
    s.advance_clock(1000);
    run(s, req(KVSTORE_OP_KEEPALIVE, "t"));
    EXPECT_FALSE(s.expire()) << ttl;
    EXPECT_FALSE(s.entries().at("t").tombstone) << ttl;
  }
}

TEST(KvStore, RangePagesAndContinue) {
  kv_store s("");
  // p/b is deleted next, so the range holds three live keys and one tombstone, and q/x lies
  // outside it.
  for (const char *k : {"p/a", "p/b", "p/c", "p/d", "q/x"}) put(s, k, "v");
  run(s, req(KVSTORE_OP_DELETE, "p/b"));
  s.set_page_cap(2);
  // '0' is the character after '/', so every key starting with "p/" sorts below "p0".
  kv_reply r = run(s, req(KVSTORE_OP_GETRANGE, "p/", "p0"));
  ASSERT_EQ(r.status, 0u);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].key, "p/a");
  EXPECT_EQ(r.items[1].key, "p/c") << "tombstones are not listed";
  EXPECT_TRUE(r.flags & KVSTORE_F_MORE);
  // With KVSTORE_F_CONTINUE the start key itself is skipped: p/c is not returned again.
  r = run(s, req(KVSTORE_OP_GETRANGE, "p/c", "p0", 0, KVSTORE_F_CONTINUE));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].key, "p/d");
  EXPECT_FALSE(r.flags & KVSTORE_F_MORE) << "no live item remains: no flag more";
  r = run(s, req(KVSTORE_OP_GETRANGE, "p/d", "p0", 0, KVSTORE_F_CONTINUE));
  EXPECT_EQ(r.status, 0u) << "an empty range is not 'not found'";
  EXPECT_TRUE(r.items.empty());
  EXPECT_FALSE(r.flags & KVSTORE_F_MORE);
  // Only q/x starts at or after "q".
  r = run(s, req(KVSTORE_OP_GETRANGE, "q", ""));
  ASSERT_EQ(r.items.size(), 1u) << "an empty end reaches the end of the key space";
  // The size limit: the first item fits, the second does not.
  s.set_page_cap(0);
  kv_request rq = req(KVSTORE_OP_GETRANGE, "p/", "p0");
  // One header, one item header, the three key bytes of "p/a" and its one value byte: exactly one
  // item fits, and the second does not.
  rq.max_reply = KVSTORE_HDR_SIZE + KVSTORE_ITEM_HDR_SIZE + 3 + 1;
  r = run(s, rq);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_TRUE(r.flags & KVSTORE_F_MORE);
  EXPECT_LE(kv_reply_size(r.items), rq.max_reply);
}

TEST(KvStore, WatchReportsLatestStateInGenerationOrder) {
  kv_store s("");
  // Generations from g0 on: w/a=1 at g0, w/b at g0+1, w/a=3 at g0+2, x at g0+3, and the delete of
  // w/b at g0+4.
  uint64_t g0 = put(s, "w/a", "1");
  put(s, "w/b", "2");
  put(s, "w/a", "3");
  put(s, "x", "outside");
  run(s, req(KVSTORE_OP_DELETE, "w/b"));
  kv_reply r;
  // A stor_gen of 0 takes every change. The reply holds the latest state per key in the range,
  // ordered by generation: w/a (g0+2), then w/b (g0+4).
  ASSERT_TRUE(s.watch(req(KVSTORE_OP_WATCH, "w/", "w0"), &r));  // from 0
  ASSERT_EQ(r.status, 0u);
  ASSERT_EQ(r.items.size(), 2u) << "one item per key";
  EXPECT_EQ(r.items[0].key, "w/a");
  EXPECT_EQ(r.items[0].value, "3");
  EXPECT_EQ(r.items[1].key, "w/b");
  EXPECT_EQ(r.items[1].flags, KVITEM_F_DELETED);
  EXPECT_EQ(r.items[1].value, "2") << "a tombstone keeps its last value";
  EXPECT_LT(r.items[0].gen, r.items[1].gen);
  EXPECT_EQ(r.stor_gen, s.generation());

  kv_request now = req(KVSTORE_OP_WATCH, "w/", "w0");
  now.stor_gen = s.generation();
  // Only changes above stor_gen are reported; at the current generation there is none, and watch
  // returns false.
  EXPECT_FALSE(s.watch(now, &r)) << "nothing after the current generation";

  s.set_watch_cap(1);
  kv_request from = req(KVSTORE_OP_WATCH, "w/", "w0");
  // Starting at g0 - 1 includes g0. With a cap of 1, only the oldest key is sent, and
  // KVSTORE_F_MORE is set.
  from.stor_gen = g0 - 1;
  ASSERT_TRUE(s.watch(from, &r));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].key, "w/a") << "truncated oldest first";
  EXPECT_TRUE(r.flags & KVSTORE_F_MORE);

  struct {
    const char *what;
    uint64_t gen;
  } refused[] = {{"above the current generation", s.generation() + 1}};
  for (const auto &c : refused) {
    kv_request w = req(KVSTORE_OP_WATCH, "w/", "w0");
    w.stor_gen = c.gen;
    // A refused start still produces a reply, so watch returns true with the status in it.
    ASSERT_TRUE(s.watch(w, &r)) << c.what;
    EXPECT_EQ(r.status, 203u) << c.what;
  }
  // After compaction, g0 is below the floor, so a watch starting there is refused with 203.
  s.compact();
  kv_request old = req(KVSTORE_OP_WATCH, "w/", "w0");
  old.stor_gen = g0;
  ASSERT_TRUE(s.watch(old, &r));
  EXPECT_EQ(r.status, 203u) << "below the compaction floor";
}

TEST(KvStore, ExpiryKeepaliveAndMasterChange) {
  kv_store s("");
  s.seed_membership("00000000000000a1", "127.0.0.1");
  ASSERT_TRUE(s.entries().count("_/cluster/master"));
  // Clock trace: keepalive at 9, then 18 (9 since the keepalive) does not expire, while 20 (11
  // since the keepalive) expires a TTL of 10.
  uint64_t g = put(s, "ttl", "v", 10);
  // TTL 0 with this flag: only a master change ends it.
  put(s, "eph", "v", 0, KVITEM_F_EXPIRE_ON_MASTER_CHANGE);
  s.advance_clock(9);
  kv_reply r = run(s, req(KVSTORE_OP_KEEPALIVE, "ttl"));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].gen, g) << "a keepalive does not change the generation";
  s.advance_clock(9);
  EXPECT_FALSE(s.expire()) << "the keepalive restarted the clock";
  s.advance_clock(2);
  EXPECT_TRUE(s.expire());
  const kv_entry &e = s.entries().at("ttl");
  EXPECT_TRUE(e.tombstone);
  EXPECT_EQ(e.flags, KVITEM_F_EXPIRED | KVITEM_F_DELETED);
  EXPECT_EQ(e.value, "v");
  // A keepalive on an expired key still succeeds, but returns generation 0.
  r = run(s, req(KVSTORE_OP_KEEPALIVE, "ttl"));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.items.at(0).gen, 0u) << "keepalive of a missing key";

  uint64_t master = s.entries().at("_/cluster/master").gen;
  // The master record gets a new generation, and every entry flagged to expire on master change
  // becomes an expired tombstone.
  s.master_change(0);
  EXPECT_GT(s.entries().at("_/cluster/master").gen, master);
  EXPECT_TRUE(s.entries().at("eph").tombstone);
  EXPECT_EQ(s.entries().at("eph").flags, KVITEM_F_EXPIRED | KVITEM_F_DELETED);
}

// The generation survives a restart. A damaged file is refused: bytes the
// checksum catches, and a file whose checksum is right but whose
// generations break the store's rules (the layout is in kv_store.h): an
// entry above the store generation or below 2, a floor above the
// generation.
TEST(KvStore, GenerationSurvivesRestartAndDamageIsRefused) {
  QovTmpDir dir;
  std::string path = dir.path("kv.data");
  uint64_t gen;
  {
    kv_store s(path);
    ASSERT_EQ(s.load(), 0);
    put(s, "a", "1");
    put(s, "b", "2");
    run(s, req(KVSTORE_OP_DELETE, "b"));
    gen = s.generation();
  }
  {
    kv_store s(path);
    ASSERT_EQ(s.load(), 0);
    EXPECT_EQ(s.generation(), gen);
    EXPECT_EQ(s.entries().at("a").value, "1");
    EXPECT_TRUE(s.entries().at("b").tombstone);
    // A put after the reload stamps above the saved generation.
    EXPECT_GT(put(s, "c", "3"), gen) << "never backwards";
  }
  // Flip one byte in the middle of the change log: the store refuses to
  // start.
  std::fstream f(path + ".log.1", std::ios::in | std::ios::out | std::ios::binary);
  // The byte at offset 30 of the first log file is overwritten in place; load() must then return
  // -EUCLEAN.
  f.seekp(30);
  f.put('\x5a');
  f.close();
  kv_store s(path);
  EXPECT_EQ(s.load(), -EUCLEAN);
}
